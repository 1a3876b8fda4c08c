#include "viewer_session/viewer_control.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/text.h"
#include "webrtc_session/clipboard_sync.h"

namespace mirovex::viewer {
namespace {

constexpr const char* kPinMismatchText = "비밀번호가 일치하지 않습니다 (남은 기회 {}회)";
constexpr const char* kPinLockedText = "6자리 비밀번호 불일치로 연결이 차단되었습니다 ({}초 잠금).";
constexpr uint8_t kInitialPinAttempts = 5;

bool flag(const Json& obj, const char* key) { return json_bool(obj, key).value_or(false); }

// Both members as integers in the range a host announces; none otherwise.
std::optional<std::pair<uint32_t, uint32_t>> logical_size(const Json& m) {
    auto w = json_uint(m, "logicalWidth");
    auto h = json_uint(m, "logicalHeight");
    if (!w || !h) return std::nullopt;
    if (*w < kMinRemoteWidth || *h < kMinRemoteHeight || *w > kMaxRemoteSide || *h > kMaxRemoteSide) return std::nullopt;
    return std::pair{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

void set_remote_size(ViewerUiFields& f, std::pair<uint32_t, uint32_t> size) {
    f.remote_width = size.first;
    f.remote_height = size.second;
}

// A file name keeps at least this many characters beside an error.
constexpr size_t kMinNameChars = 24;

size_t utf8_chars(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The text after `keep` characters replaced by an ellipsis; unchanged when
// it is no longer.
std::string cut_after_chars(std::string text, size_t keep) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (++chars > keep) {
            text.resize(i);
            text += "…";
            break;
        }
    }
    return text;
}

// The text in at most `room` characters (at least 1), the ellipsis included.
std::string fit_chars(std::string text, size_t room) {
    if (utf8_chars(text) <= room) return text;
    return cut_after_chars(std::move(text), room - 1);
}

// The notice's fixed parts around one shortened text (the name or the error)
// in at most kMaxNoticeChars characters.
std::string around(std::string_view before, std::string text, std::string_view after) {
    const size_t fixed = utf8_chars(before) + utf8_chars(after);
    return std::string(before) + fit_chars(std::move(text), kMaxNoticeChars - fixed) + std::string(after);
}

// The notice of a "file_result". A long file name is shortened to what the
// rest of the notice leaves of the toast, so the outcome and an error text
// always show.
std::string file_result_notice(const Json& m) {
    std::string name = json_string(m, "fileName").value_or("파일");
    if (auto error = json_string(m, "error"); error && !error->empty()) {
        // The error keeps its room first; the name takes what is left.
        constexpr std::string_view kBefore = "⚠️ 전송 실패 (", kBetween = "): ";
        const size_t fixed = utf8_chars(kBefore) + utf8_chars(kBetween);
        std::string shown_error = fit_chars(std::move(*error), kMaxNoticeChars - fixed - kMinNameChars);
        return around(kBefore, std::move(name), std::string(kBetween) + shown_error);
    }
    if (auto saved = json_string(m, "savedPath"))
        return bounded_notice(fmt::format("✓ 파일 전송 완료: {}", bounded_notice(std::move(*saved))));
    return around("✓ ", std::move(name), " 전송 완료 (Downloads/Mirovex)");
}

// The challenge binds the PIN exchange to the verified DTLS connection.
bool challenge_is_bound(const ViewerControlContext& ctx, const Json& m) {
    std::string vfp = *ctx.slots->vfp.lock();
    std::string hfp = *ctx.slots->hfp.lock();
    if (vfp.empty() || hfp.empty()) return false;
    auto matches = [&m](const char* key, const std::string& expected) {
        auto value = json_string(m, key);
        return !value || *value == expected;
    };
    return matches("sessionId", ctx.session_id) && matches("viewerDtlsFp", vfp) && matches("hostDtlsFp", hfp);
}

std::string on_pin_ok(const ViewerControlContext& ctx, const Json& m) {
    ctx.slots->pin_verified.store(true);
    auto size = logical_size(m);
    const bool korean = flag(m, "isKorean");
    update_ui(*ctx.ui, ctx.on_state, [&](ViewerUiFields& f) {
        if (size) set_remote_size(f, *size);
        f.ime_korean = korean;
        advance_phase(f, Streaming{});
    });
    Json quality{{"type", "set_quality"},
                 {"fps", 60u},
                 {"maxBitrateKbps", 14000u},
                 {"maxSide", 2560u},
                 {"showsCursor", false}};
    return to_compact_json(quality);
}

void on_pin_failed(const ViewerControlContext& ctx, const Json& m) {
    const uint8_t attempts = static_cast<uint8_t>(json_uint(m, "attemptsRemaining").value_or(0));
    const uint64_t locked = json_uint(m, "lockedRemainingSec").value_or(0);
    if (auto nonce = json_string(m, "nonce")) {
        if (auto guard = ctx.slots->ch.lock_unless_poisoned(); guard && **guard) (***guard)["nonce"] = *nonce;
    }
    if (attempts == 0 || locked != 0) {
        ctx.session_end->send(fmt::format(kPinLockedText, locked));
        return;
    }
    update_ui(*ctx.ui, ctx.on_state, [&](ViewerUiFields& f) {
        advance_phase(f, PinEntry{attempts, fmt::format(kPinMismatchText, attempts)});
    });
}

void on_pin_challenge(const ViewerControlContext& ctx, Json m) {
    if (!challenge_is_bound(ctx, m)) {
        ctx.session_end->send(kBindingFailedText);
        return;
    }
    if (auto size = logical_size(m)) {
        if (auto guard = ctx.ui->fields.lock_unless_poisoned()) set_remote_size(**guard, *size);
        if (ctx.on_screen_size) ctx.on_screen_size(size->first, size->second);
    }
    *ctx.slots->ch.lock() = std::move(m);
    update_ui(*ctx.ui, ctx.on_state,
              [](ViewerUiFields& f) { advance_phase(f, PinEntry{kInitialPinAttempts, std::nullopt}); });
}

void on_clipboard_sync(const ViewerControlContext& ctx, const Json& m) {
    auto text = json_string(m, "text");
    if (!text || text->empty() || text->size() > kMaxClipboardTextBytes) return;
    webrtc_session::adopt_peer_clipboard_text(ctx.slots->clip, *text, /*only_if_new=*/true);
}

}  // namespace

std::string bounded_notice(std::string text) { return cut_after_chars(std::move(text), kMaxNoticeChars); }

void advance_phase(ViewerUiFields& f, ViewerPhase next) {
    if (!std::holds_alternative<Ended>(f.phase)) f.phase = std::move(next);
}

void SessionEndChannel::send(std::string text) { put(std::move(text), true); }

void SessionEndChannel::send_if_empty(std::string text) { put(std::move(text), false); }

void SessionEndChannel::put(std::string text, bool replace) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (text_ && !replace) return;
        text_ = std::move(text);
        listener = listener_;
    }
    if (listener) listener();
}

std::optional<std::string> SessionEndChannel::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void SessionEndChannel::set_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void end_on_host_close(rtc::PeerConnection& pc, const std::shared_ptr<rtc::DataChannel>& channel,
                       std::shared_ptr<SessionEndChannel> end) {
    pc.on_closed_by_peer([end] { end->send_if_empty(kHostEndedText); });
    channel->on_close([end, weak = std::weak_ptr<rtc::DataChannel>(channel)] {
        auto ch = weak.lock();
        if (ch && ch->closed_by_peer()) end->send_if_empty(kHostEndedText);
    });
}

Task<> send_control_text(std::weak_ptr<rtc::DataChannel> channel, std::string text) {
    auto dc = channel.lock();
    if (!dc) co_return;
    try {
        auto op = dc->send_text(std::move(text));
        co_await std::move(op);
    } catch (const std::exception&) {
        // A closed channel or a refused message: ignored.
    }
}

ControlTextSend control_text_sender(std::weak_ptr<rtc::DataChannel> channel) {
    // The coroutine takes its arguments by value: the closure may be gone
    // before the task first runs.
    return [channel](std::string text) { return send_control_text(channel, std::move(text)); };
}

uint64_t unix_now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Task<> handle_viewer_message(ViewerControlContext ctx, rtc::DataChannelMessage message) {
    std::optional<std::string> answer = apply_viewer_message(ctx, message);
    if (!answer) co_return;
    auto op = ctx.send(std::move(*answer));
    co_await std::move(op);
}

std::optional<std::string> apply_viewer_message(const ViewerControlContext& ctx,
                                                const rtc::DataChannelMessage& message) {
    if (!message.is_string || message.data.size() > kMaxControlMessageBytes) return std::nullopt;
    std::string_view text = message.text();
    if (!is_valid_utf8(text)) return std::nullopt;
    auto parsed = parse_typed_object(text);
    if (!parsed) return std::nullopt;
    Json& m = *parsed;
    const std::string type = m["type"].get<std::string>();

    if (type == "pong") {
        auto ts = json_uint(m, "ts");
        if (!ts) return std::nullopt;
        const uint64_t now = unix_now_millis();
        const uint64_t rtt = std::max<uint64_t>(now > *ts ? now - *ts : 0, 1);
        update_ui(*ctx.ui, ctx.on_state, [rtt](ViewerUiFields& f) { f.rtt_ms = static_cast<uint32_t>(rtt); });
    } else if (type == "pin_ok") {
        return on_pin_ok(ctx, m);
    } else if (type == "ime_state") {
        const bool korean = flag(m, "isKorean");
        update_ui(*ctx.ui, ctx.on_state, [korean](ViewerUiFields& f) { f.ime_korean = korean; });
    } else if (type == "pin_failed") {
        on_pin_failed(ctx, m);
    } else if (type == "file_result") {
        std::string notice = file_result_notice(m);
        update_ui(*ctx.ui, ctx.on_state, [&notice](ViewerUiFields& f) { f.notice = std::move(notice); });
    } else if (type == "display_info") {
        if (auto size = logical_size(m))
            update_ui(*ctx.ui, ctx.on_state, [size](ViewerUiFields& f) { set_remote_size(f, *size); });
    } else if (type == "pin_challenge") {
        on_pin_challenge(ctx, std::move(m));
    } else if (type == "clipboard_sync") {
        on_clipboard_sync(ctx, m);
    } else if (type == "session_expired") {
        ctx.session_end->send(kHostSessionExpiredText);
    } else if (type == "pin_not_configured") {
        ctx.session_end->send(json_string(m, "error").value_or(kPinNotConfiguredText));
    }
    return std::nullopt;
}

}  // namespace mirovex::viewer
