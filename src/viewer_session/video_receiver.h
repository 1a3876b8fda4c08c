// The viewer's video track reader: RTP packets of the host's H.264 track are
// checked for gaps, depacketised into access units and handed to the decoder
// thread; key frames are requested at once, a few times while no picture has
// been decoded, and after a loss (at most every 400 ms).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/runtime.h"
#include "rtc/h264.h"
#include "rtc/handler.h"
#include "rtc/media_track.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"
#include "viewer_session/video_decoder.h"
#include "viewer_session/viewer_model.h"

namespace mirovex::viewer {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLossPliInterval{400};
constexpr std::array<std::chrono::milliseconds, 3> kKeyframeRequestDelays{
    std::chrono::milliseconds{280}, std::chrono::milliseconds{750}, std::chrono::milliseconds{1600}};
constexpr size_t kAccessUnitReserve = 128 * 1024;

// Sends one picture-loss request for the track; failures are ignored.
using PliSender = std::function<Task<>()>;

// One RTCP Picture Loss Indication (sender SSRC 0) for `media_ssrc`, written
// through the peer connection; a failed write (or a connection already gone)
// is ignored.
Task<> send_picture_loss_indication(std::weak_ptr<rtc::PeerConnection> pc, uint32_t media_ssrc);
PliSender pli_sender(std::weak_ptr<rtc::PeerConnection> pc, uint32_t media_ssrc);

// Waits 280 ms, 750 ms and 1,600 ms in turn; after each wait asks for a key
// frame unless a picture has been published (or the slot's lock is poisoned),
// which ends the task.
Task<> retry_keyframe_requests(std::weak_ptr<rtc::PeerConnection> pc, std::shared_ptr<FrameSlot> frame, uint32_t ssrc);
Task<> retry_keyframe_requests(PliSender send_pli, std::shared_ptr<FrameSlot> frame,
                               std::vector<std::chrono::milliseconds> delays);

// The per-track reassembly state: sequence and timestamp checks, the
// depacketiser, the unit under construction and the loss-request timer.
class TrackReader {
public:
    TrackReader(AccessUnitSender units, Clock::time_point start);

    // Processes one packet; true when a picture-loss request is due now (a
    // loss or a depacketising error, at most once per kLossPliInterval).
    bool handle_packet(const rtc::RtpPacket& packet, Clock::time_point now);

    size_t buffered_bytes() const { return buffer_.size(); }

private:
    bool loss_request_due(Clock::time_point now);
    void discard_partial();
    void hand_over();

    AccessUnitSender units_;
    rtc::H264Depacketizer depacketizer_;
    AccessUnit buffer_;
    std::optional<uint16_t> prev_sequence_;
    std::optional<uint32_t> prev_timestamp_;
    Clock::time_point last_loss_request_;
};

// The track task: logs the start, requests a key frame, starts the retries,
// takes the decoder thread of the intake (or starts one when there is none or
// its sender was taken), then reads packets until the track ends. Only a weak
// reference to the peer connection is kept, so the task does not keep the
// connection alive.
Task<> on_viewer_track(std::weak_ptr<rtc::PeerConnection> pc, std::shared_ptr<rtc::RemoteTrack> track,
                       std::shared_ptr<ViewerUiState> ui, std::shared_ptr<FrameSlot> frame, StateNotifier on_state,
                       FrameNotifier on_frame, std::shared_ptr<VideoIntake> intake = nullptr);

// The peer connection's track handler: `pc->on_track(on_viewer_track_callback(pc, ...))`.
// With an intake, its decoder thread (started and prepared before the track)
// decodes the track; the handler keeps the intake until the connection drops
// it.
rtc::Handler<std::shared_ptr<rtc::RemoteTrack>> on_viewer_track_callback(std::weak_ptr<rtc::PeerConnection> pc,
                                                                        std::shared_ptr<ViewerUiState> ui,
                                                                        std::shared_ptr<FrameSlot> frame,
                                                                        StateNotifier on_state,
                                                                        FrameNotifier on_frame,
                                                                        std::shared_ptr<VideoIntake> intake = nullptr);

}  // namespace mirovex::viewer
