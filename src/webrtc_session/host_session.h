// The host side of one WebRTC session: the offer handler that builds the
// peer connection with its H.264 track, answers with a signed answer and
// trickles ICE candidates, and the session's end (close, expiry, a failed or
// closed connection).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/runtime.h"
#include "input/input_injection.h"
#include "rtc/media_track.h"
#include "rtc/peer_connection.h"
#include "signaling/host_offer_handler.h"
#include "webrtc_session/control_channel.h"
#include "webrtc_session/media_stream.h"

namespace mirovex::webrtc_session {

inline constexpr std::chrono::milliseconds kIceGatheringTimeout{900};
inline constexpr uint32_t kMinSessionLifetimeSecs = 5;
inline constexpr uint32_t kMaxSessionLifetimeSecs = 86'400;
inline constexpr const char* kVideoFmtpLine =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr const char* kSessionExpiredReason = "원격 제어 티켓 이용 시간이 종료되었습니다.";
inline constexpr const char* kMissingHostFingerprint = "Missing DTLS fingerprint in local Answer SDP";

// Closes a peer connection exactly once, whoever asks first: the session's
// close or the connection-state handler after a failure.
struct ConnectionCloser {
    explicit ConnectionCloser(std::weak_ptr<rtc::PeerConnection> pc) : peer_connection(std::move(pc)) {}
    std::weak_ptr<rtc::PeerConnection> peer_connection;
    std::atomic<bool> started{false};
};
Task<> close_connection_once(std::shared_ptr<ConnectionCloser> closer);

// One session's shared state. The gateway session keeps it as its current
// session; the callbacks and tasks hold the flags they use.
class HostSession : public HostSessionLink {
public:
    HostSession(std::string session_id, std::string viewer_device_id, std::shared_ptr<rtc::PeerConnection> pc);
    // A session dropped without a close still stops its stream and releases
    // held keys; the peer connection closes with its last owner.
    ~HostSession() override;

    std::string session_id() const override { return session_id_; }
    std::string viewer_device_id() const override { return viewer_device_id_; }
    bool pin_passed() const override { return pin_passed_flag->load(); }
    bool closed() const override { return closed_flag->load(); }
    // Added in the background; a candidate the connection refuses is dropped.
    void add_ice_candidate(const IceCandidateInit& candidate) override;
    Task<> close() override;

    const std::string session_id_;
    const std::string viewer_device_id_;
    const std::shared_ptr<rtc::PeerConnection> peer_connection;
    // The capture thread and clipboard watcher (started by the PIN gate).
    const std::shared_ptr<MediaStream> stream = std::make_shared<MediaStream>();
    const std::shared_ptr<std::atomic<bool>> pin_passed_flag = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> closed_flag = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<input::HeldKeys> held_keys = std::make_shared<input::HeldKeys>();
    const std::shared_ptr<ConnectionCloser> connection_closer;
};

// Builds the session for an accepted offer and puts the signed "rtc_answer"
// into the offer's outbox. Throws the stack's or the signer's error, or
// kMissingHostFingerprint; on every error after the peer connection exists,
// the session is closed first.
Task<std::shared_ptr<HostSession>> handle_rtc_offer(AcceptedOffer offer);

// Ends the session: stream ended, held keys released, peer connection closed
// (once, also after a failed connection set the closed flag). Safe to call
// any number of times from any task.
Task<> close_session(HostSession& session);

// Sleeps the lifetime, then (unless the session is closed) sends
// "session_expired" on the adopted channel, if any, and closes the session.
Task<> expire_session(uint32_t lifetime_secs, std::weak_ptr<HostSession> session,
                      std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<ChannelSlot> control_channel);

// Reads the sender's RTCP into one 1500-byte buffer until the sender
// stops; a picture loss indication or a full intra request for the track
// asks the capture thread for an intra picture, the rest is discarded.
Task<> drain_rtcp(std::shared_ptr<rtc::RtpSender> sender, std::shared_ptr<capture::IntraRequests> intra_requests);

// The connection-state handler: logs the state; disconnected stops the
// stream and releases held keys; connected starts the stream again when the
// PIN gate had started it; failed and closed end the stream, release held
// keys, set the closed flag and close the connection (once).
Task<> on_peer_state_change(std::string viewer_name, std::shared_ptr<MediaStream> stream,
                            std::shared_ptr<input::HeldKeys> held_keys, std::shared_ptr<std::atomic<bool>> closed,
                            std::shared_ptr<ConnectionCloser> closer, rtc::PeerConnectionState state);

// The offer handler the engine installs.
std::shared_ptr<HostOfferHandler> make_host_offer_handler();

}  // namespace mirovex::webrtc_session
