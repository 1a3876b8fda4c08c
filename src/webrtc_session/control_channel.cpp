#include "webrtc_session/control_channel.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "capture/capture_thread.h"
#include "common/log.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "identity/pin.h"
#include "webrtc_session/clipboard_sync.h"

namespace mirovex::webrtc_session {
namespace {

Task<> send_on_channel(std::shared_ptr<rtc::DataChannel> channel, Json message) {
    try {
        auto op = channel->send_text(to_compact_json(message));
        co_await std::move(op);
    } catch (const std::exception&) {
        // The channel is closing: the reply is lost, nothing is retried.
    }
}

Task<> write_video_sample(std::shared_ptr<rtc::LocalSampleTrack> track, capture::VideoSample sample) {
    rtc::Sample out{Bytes(std::move(sample.data)), sample.timestamp, sample.duration};
    try {
        auto op = track->write_sample(std::move(out));
        co_await std::move(op);
    } catch (const std::exception&) {
        // The connection has ended; the capture thread learns of it from the stop flag.
    }
}

Json pin_failed_locked(uint64_t seconds) {
    return Json{{"type", "pin_failed"}, {"attemptsRemaining", 0}, {"lockedRemainingSec", seconds}};
}

Json screen_fields(Json message) {
    auto size = capture::logical_screen_size();
    message["logicalWidth"] = size.width;
    message["logicalHeight"] = size.height;
    message["platform"] = "windows";
    return message;
}

Task<> handle_pin_response(const ControlContext& ctx, const Json& message) {
    std::string proof = json_string(message, "proof").value_or("");
    std::optional<std::string> nonce = std::exchange(ctx.gate->lock()->nonce, std::nullopt);
    if (!nonce) co_return;  // no challenge outstanding
    std::string host_fp = *ctx.host_fingerprint->lock();

    auto check = [&ctx, &nonce, &host_fp, &proof] {
        HostStateStore store = ctx.store;
        return check_pin_proof(store, *nonce, ctx.session_id, ctx.viewer_dtls_fingerprint, host_fp, proof);
    };
    PinCheckOutcome outcome = co_await run_blocking(std::move(check));

    if (std::holds_alternative<PinVerified>(outcome)) {
        ctx.gate->lock()->verified = true;
        ctx.pin_passed->exchange(true);
        {
            auto op = ctx.send(screen_fields(Json{{"type", "pin_ok"}}));
            co_await std::move(op);
        }
        log::info(log::kWebrtcSession, "6-digit SCRAM-v2 PIN verified -> starting DXGI H.264 stream!");
        ctx.stream->start([capture = ctx.start_capture, rt = ctx.runtime_handle, clip = ctx.clip,
                           send = ctx.send](std::shared_ptr<const std::atomic<bool>> stop) {
            capture(stop);
            spawn_detached(rt, [clip, stop, send]() { return watch_clipboard(clip, stop, send); });
        });
        co_return;
    }
    if (const auto* locked = std::get_if<PinLockedOut>(&outcome)) {
        {
            auto op = ctx.send(pin_failed_locked(locked->seconds_left));
            co_await std::move(op);
        }
        co_await ctx.close_session();
        co_return;
    }
    const auto& failed = std::get<PinFailed>(outcome);
    if (failed.lock_seconds > 0 || failed.attempts_remaining == 0) {
        {
            auto op = ctx.send(pin_failed_locked(std::max(failed.lock_seconds, kMinReportedLockSeconds)));
            co_await std::move(op);
        }
        log::warn(log::kWebrtcSession, "PIN failed -> locking out & closing WebRTC session");
        co_await ctx.close_session();
        co_return;
    }
    auto challenge = make_pin_challenge(ctx.store);
    if (!challenge) {
        co_await ctx.close_session();
        co_return;
    }
    ctx.gate->lock()->nonce = challenge->nonce;
    {
        auto op = ctx.send(Json{
            {"type", "pin_failed"}, {"attemptsRemaining", failed.attempts_remaining}, {"nonce", challenge->nonce}});
        co_await std::move(op);
    }
}

Task<> dispatch_verified(const ControlContext& ctx, const Json& message) {
    std::optional<std::string> type = message.is_object() ? json_string(message, "type") : std::nullopt;
    if (type == "ping") {
        auto ts = message.find("ts");
        {
            auto op = ctx.send(Json{{"type", "pong"}, {"ts", ts != message.end() ? *ts : Json(0)}});
            co_await std::move(op);
        }
    } else if (type == "file_start" || type == "file_chunk" || type == "file_end") {
        // File writes, folder creation and renames stay off the event loop.
        auto handle = [&ctx, &type, &message] { return handle_file_message(*ctx.file_rx, *type, message); };
        std::optional<Json> reply = co_await run_blocking(std::move(handle));
        if (reply) {
            auto op = ctx.send(std::move(*reply));
            co_await std::move(op);
        }
    } else if (type == "clipboard_set") {
        auto text = json_string(message, "text");
        if (!text || text->size() > kMaxClipboardSetBytes) co_return;
        // Slot and clipboard change together, so the watcher does not echo it.
        adopt_peer_clipboard_text(*ctx.clip, *text);
        input::apply_input_command(*ctx.held_keys, message);
    } else {
        input::apply_input_command(*ctx.held_keys, message);
    }
}

Task<> drain_then_close(std::shared_ptr<rtc::DataChannel> channel, std::function<Task<>()> close) {
    co_await drain_channel(std::move(channel));
    co_await close();
}

// A session's share, closed when its stream ends: a session that goes
// releases its encoder at once, whoever still holds the share.
std::shared_ptr<capture::CaptureShare> new_capture_share(const std::shared_ptr<MediaStream>& stream,
                                                         std::shared_ptr<capture::IntraRequests> intra_requests) {
    auto share = std::make_shared<capture::CaptureShare>(std::move(intra_requests));
    stream->on_end([weak = std::weak_ptr<capture::CaptureShare>(share)] {
        if (auto s = weak.lock()) s->close();
    });
    return share;
}

void prepare_for_screen(const std::shared_ptr<capture::CaptureShare>& share) {
    auto size = capture::logical_screen_size();
    capture::EncoderPreparer::process().prepare(share, size.width, size.height);
}

// The session's file transfers. Their release closes and deletes the files
// of unfinished transfers, which is file work: it runs on the blocking pool,
// not on whichever runtime thread drops the last reference.
std::shared_ptr<NamedMutex<FileReceiver>> make_file_receiver() {
    return std::shared_ptr<NamedMutex<FileReceiver>>(
        new NamedMutex<FileReceiver>("file_rx", FileReceiver(downloads_folder())), [](NamedMutex<FileReceiver>* p) {
            std::unique_ptr<NamedMutex<FileReceiver>> owned(p);
            if (Runtime* rt = Runtime::current())
                asio::post(rt->blocking_pool(), [owned = std::move(owned)]() mutable { owned.reset(); });
        });
}

Task<> run_pin_gate(std::shared_ptr<const ControlContext> ctx) { co_await host_pin_gate(*ctx); }

Task<> run_message(std::shared_ptr<const ControlContext> ctx, rtc::DataChannelMessage message) {
    co_await handle_host_message(*ctx, message.is_string, message.text());
}

}  // namespace

ControlSend channel_sender(std::shared_ptr<rtc::DataChannel> channel) {
    return [channel = std::move(channel)](Json message) { return send_on_channel(channel, std::move(message)); };
}

Task<> drain_channel(std::shared_ptr<rtc::DataChannel> channel) {
    const auto deadline = std::chrono::steady_clock::now() + kLastMessageDrainLimit;
    while (channel->ready_state() == rtc::DataChannelState::Open && channel->buffered_amount() > 0 &&
           std::chrono::steady_clock::now() < deadline)
        co_await sleep_for(std::chrono::milliseconds(10));
    if (channel->ready_state() == rtc::DataChannelState::Open) co_await sleep_for(kLastMessageGrace);
}

Task<> host_pin_gate(const ControlContext& ctx) {
    uint64_t locked = pin_lockout_seconds_left(ctx.store, unix_now_secs());
    if (locked > 0) {
        {
            auto op = ctx.send(pin_failed_locked(locked));
            co_await std::move(op);
        }
        co_await ctx.close_session();
        co_return;
    }
    std::string host_fp = *ctx.host_fingerprint->lock();
    std::optional<PinChallenge> challenge;
    if (!host_fp.empty()) challenge = make_pin_challenge(ctx.store);
    if (!challenge) {
        {
            auto op = ctx.send(Json{{"type", "pin_not_configured"}, {"error", kPinNotConfiguredText}});
            co_await std::move(op);
        }
        co_await ctx.close_session();
        co_return;
    }
    ctx.gate->lock()->nonce = challenge->nonce;
    if (ctx.prepare_capture) ctx.prepare_capture();
    {
        auto op = ctx.send(screen_fields(Json{{"type", "pin_challenge"},
                                         {"scheme", "scram_v2"},
                                         {"salt", challenge->salt},
                                         {"nonce", challenge->nonce},
                                         {"iterations", challenge->iterations},
                                         {"sessionId", ctx.session_id},
                                         {"viewerDtlsFp", ctx.viewer_dtls_fingerprint},
                                         {"hostDtlsFp", host_fp}}));
        co_await std::move(op);
    }
}

Task<> handle_host_message(const ControlContext& ctx, bool is_text, std::string_view data) {
    if (!is_text) co_return;
    const bool verified = ctx.gate->lock()->verified;
    if (data.size() > (verified ? kVerifiedMessageLimit : kGateMessageLimit)) co_return;
    if (!is_valid_utf8(data)) co_return;
    std::optional<Json> message = parse_json(data);
    if (!message) co_return;
    if (verified) {
        co_await dispatch_verified(ctx, *message);
    } else if (message->is_object() && json_string(*message, "type") == "pin_response") {
        co_await handle_pin_response(ctx, *message);
    }
}

std::shared_ptr<capture::CaptureShare> start_encoder_preparation(
    const std::shared_ptr<MediaStream>& stream, std::shared_ptr<capture::IntraRequests> intra_requests) {
    auto share = new_capture_share(stream, std::move(intra_requests));
    prepare_for_screen(share);
    return share;
}

Task<> adopt_control_channel(HostChannelContext ctx, std::shared_ptr<rtc::DataChannel> channel) {
    bool expected = false;
    if (channel->label() != kControlLabel || !ctx.control_adopted->compare_exchange_strong(expected, true)) {
        channel->close();
        co_return;
    }
    *ctx.control_channel->lock() = channel;

    auto share = ctx.capture_share ? ctx.capture_share : new_capture_share(ctx.stream, ctx.intra_requests);
    auto start_capture = [track = ctx.video_track, share, ex = ctx.runtime_handle](
                             std::shared_ptr<const std::atomic<bool>> stop) {
        capture::spawn_capture_thread(
            [track](capture::VideoSample sample) { return write_video_sample(track, std::move(sample)); },
            std::move(stop), ex, share);
    };
    std::function<void()> prepare_capture;
    if (!ctx.capture_share) prepare_capture = [share] { prepare_for_screen(share); };
    auto control = std::make_shared<const ControlContext>(ControlContext{
        .runtime_handle = ctx.runtime_handle,
        .store = ctx.store,
        .session_id = ctx.session_id,
        .viewer_dtls_fingerprint = ctx.viewer_dtls_fingerprint,
        .host_fingerprint = ctx.host_fingerprint,
        .gate = std::make_shared<PinGate>("gate"),
        .stream = ctx.stream,
        .pin_passed = ctx.pin_passed,
        .held_keys = ctx.held_keys,
        .file_rx = make_file_receiver(),
        .clip = std::make_shared<ClipboardSlot>("clip"),
        .send = channel_sender(channel),
        .close_session = [channel, close = ctx.close_session]() { return drain_then_close(channel, close); },
        .start_capture = std::move(start_capture),
        .prepare_capture = std::move(prepare_capture),
    });
    channel->on_open([control]() { return run_pin_gate(control); });
    channel->on_message([control](rtc::DataChannelMessage m) { return run_message(control, std::move(m)); });
}

}  // namespace mirovex::webrtc_session
