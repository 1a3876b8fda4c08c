#include "viewer_session/video_receiver.h"

#include "common/log.h"

namespace mirovex::viewer {

Task<> send_picture_loss_indication(std::weak_ptr<rtc::PeerConnection> pc, uint32_t media_ssrc) {
    auto conn = pc.lock();
    if (!conn) co_return;
    try {
        co_await conn->write_rtcp(rtc::rtcp::picture_loss_indication(0, media_ssrc));
    } catch (const std::exception&) {
        // A request that cannot be written is not retried; the next loss or
        // retry asks again.
    }
}

PliSender pli_sender(std::weak_ptr<rtc::PeerConnection> pc, uint32_t media_ssrc) {
    return [pc = std::move(pc), media_ssrc]() { return send_picture_loss_indication(pc, media_ssrc); };
}

Task<> retry_keyframe_requests(PliSender send_pli, std::shared_ptr<FrameSlot> frame,
                               std::vector<std::chrono::milliseconds> delays) {
    for (const auto delay : delays) {
        co_await sleep_for(delay);
        {
            auto slot = frame->picture.lock_unless_poisoned();
            if (!slot || (*slot)->frame_count != 0) co_return;
        }
        co_await send_pli();
    }
}

Task<> retry_keyframe_requests(std::weak_ptr<rtc::PeerConnection> pc, std::shared_ptr<FrameSlot> frame,
                               uint32_t ssrc) {
    return retry_keyframe_requests(pli_sender(std::move(pc), ssrc), std::move(frame),
                                   {kKeyframeRequestDelays.begin(), kKeyframeRequestDelays.end()});
}

TrackReader::TrackReader(AccessUnitSender units, Clock::time_point start)
    : units_(std::move(units)), last_loss_request_(start - std::chrono::seconds(2)) {
    buffer_.reserve(kAccessUnitReserve);
}

bool TrackReader::loss_request_due(Clock::time_point now) {
    if (now - last_loss_request_ < kLossPliInterval) return false;
    last_loss_request_ = now;
    return true;
}

void TrackReader::discard_partial() {
    depacketizer_.reset();
    buffer_.clear();
}

void TrackReader::hand_over() {
    // A full or closed channel drops the unit; the decoder recovers at the
    // next key frame.
    units_.try_send(std::move(buffer_));
    buffer_ = AccessUnit{};
}

bool TrackReader::handle_packet(const rtc::RtpPacket& packet, Clock::time_point now) {
    const auto& h = packet.header;
    bool request = false;
    if (prev_sequence_ && !rtc::rtp::sequence_follows(*prev_sequence_, h.sequence_number)) {
        discard_partial();
        request = loss_request_due(now);
    }
    prev_sequence_ = h.sequence_number;
    if (packet.payload.empty()) return request;

    if (prev_timestamp_ && *prev_timestamp_ != h.timestamp && !buffer_.empty()) hand_over();
    prev_timestamp_ = h.timestamp;

    try {
        // Appends straight into the unit under construction.
        depacketizer_.depacketize(packet.payload, buffer_);
    } catch (const rtc::H264AccessUnitTooLarge&) {
        // A unit over the limit is lost; later packets of it start a new one.
        discard_partial();
        return request;
    } catch (const rtc::H264DepacketizeError&) {
        discard_partial();
        return loss_request_due(now) || request;
    }
    if (h.marker && !buffer_.empty()) hand_over();
    return request;
}

Task<> on_viewer_track(std::weak_ptr<rtc::PeerConnection> pc, std::shared_ptr<rtc::RemoteTrack> track,
                       std::shared_ptr<ViewerUiState> ui, std::shared_ptr<FrameSlot> frame, StateNotifier on_state,
                       FrameNotifier on_frame, std::shared_ptr<VideoIntake> intake) {
    const uint32_t ssrc = track->ssrc();
    log::info(log::kViewerSession, "Viewer on_track started (H.264 SSRC={}) -> requesting immediate IDR via PLI", ssrc);
    co_await send_picture_loss_indication(pc, ssrc);

    auto retries = [pc, frame, ssrc]() { return retry_keyframe_requests(pc, frame, ssrc); };
    spawn_detached(co_await asio::this_coro::executor, std::move(retries));

    std::optional<AccessUnitSender> sender;
    if (intake) sender = intake->take_sender();
    intake.reset();
    if (!sender) {
        auto channel = make_access_unit_channel();
        start_decoder_thread(std::move(channel.receiver), std::move(frame), std::move(ui), std::move(on_state),
                             std::move(on_frame));
        sender.emplace(std::move(channel.sender));
    }
    TrackReader reader(std::move(*sender), Clock::now());
    for (;;) {
        rtc::RtpPacket packet;
        try {
            packet = co_await track->read_rtp();
        } catch (const std::exception&) {
            co_return;  // the track ended; dropping the sender ends the decoder thread
        }
        if (reader.handle_packet(packet, Clock::now())) co_await send_picture_loss_indication(pc, ssrc);
    }
}

rtc::Handler<std::shared_ptr<rtc::RemoteTrack>> on_viewer_track_callback(std::weak_ptr<rtc::PeerConnection> pc,
                                                                        std::shared_ptr<ViewerUiState> ui,
                                                                        std::shared_ptr<FrameSlot> frame,
                                                                        StateNotifier on_state,
                                                                        FrameNotifier on_frame,
                                                                        std::shared_ptr<VideoIntake> intake) {
    return [pc = std::move(pc), ui = std::move(ui), frame = std::move(frame), on_state = std::move(on_state),
            on_frame = std::move(on_frame), intake = std::move(intake)](std::shared_ptr<rtc::RemoteTrack> track) {
        return on_viewer_track(pc, std::move(track), ui, frame, on_state, on_frame, intake);
    };
}

}  // namespace mirovex::viewer
