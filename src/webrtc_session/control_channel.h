// The host's "control" data channel: adoption of the viewer's first
// "control" channel, the PIN gate (challenge, proof check, lockout), the
// intake limits of incoming messages and the dispatch of messages once the
// gate has been passed (ping, clipboard, files, input).
//
// Every message sent is one compact JSON object with sorted keys; send
// failures are ignored everywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_thread.h"
#include "common/json.h"
#include "common/named_mutex.h"
#include "common/runtime.h"
#include "identity/host_state.h"
#include "input/input_injection.h"
#include "rtc/data_channel.h"
#include "rtc/media_track.h"
#include "webrtc_session/file_receive.h"
#include "webrtc_session/media_stream.h"

namespace mirovex::capture {
class IntraRequests;
}

namespace mirovex::webrtc_session {

inline constexpr const char* kControlLabel = "control";
// Largest message taken while the PIN gate is closed, and once it is passed.
inline constexpr size_t kGateMessageLimit = 8'192;
inline constexpr size_t kVerifiedMessageLimit = 3'145'728;
inline constexpr size_t kMaxClipboardSetBytes = 2'097'152;
// A proof that starts a lockout reports at least this many seconds.
inline constexpr uint64_t kMinReportedLockSeconds = 60;
inline constexpr const char* kPinNotConfiguredText =
    "대상 Windows PC에 6자리 로컬 보안 PIN이 아직 설정되지 않았습니다.";

// Sends one control message on the channel; a failed send is swallowed.
using ControlSend = std::function<Task<>(Json)>;

// The PIN gate of one channel, under the lock "gate".
struct PinGateState {
    std::optional<std::string> nonce;  // the outstanding challenge's nonce
    bool verified = false;             // a proof was verified; never cleared
};
using PinGate = NamedMutex<PinGateState>;
// The last clipboard text seen or set, under the lock "clip".
using ClipboardSlot = NamedMutex<std::string>;
// The host's DTLS fingerprint list of the session, under the lock "host_fp".
using FingerprintSlot = NamedMutex<std::string>;
// The adopted control channel, under the lock "dc_slot".
using ChannelSlot = NamedMutex<std::shared_ptr<rtc::DataChannel>>;

// What the handlers of one adopted channel act on.
struct ControlContext {
    Executor runtime_handle;  // the runtime's executor (not a strand)
    HostStateStore store;
    std::string session_id;
    std::string viewer_dtls_fingerprint;
    std::shared_ptr<FingerprintSlot> host_fingerprint;
    std::shared_ptr<PinGate> gate;
    std::shared_ptr<MediaStream> stream;
    std::shared_ptr<std::atomic<bool>> pin_passed;
    std::shared_ptr<input::HeldKeys> held_keys;
    std::shared_ptr<NamedMutex<FileReceiver>> file_rx;
    std::shared_ptr<ClipboardSlot> clip;
    ControlSend send;
    // Ends the host session (idempotent).
    std::function<Task<>()> close_session;
    // Starts a capture thread that ends when the flag is set (each run of
    // the stream, from the verified PIN on).
    std::function<void(std::shared_ptr<const std::atomic<bool>>)> start_capture;
    // Makes the encoder in the background while the viewer answers the
    // challenge; may be empty.
    std::function<void()> prepare_capture;
};

// What the offer handler gives the data-channel callback.
struct HostChannelContext {
    Executor runtime_handle;
    HostStateStore store;
    std::string viewer_dtls_fingerprint;
    std::string session_id;
    std::shared_ptr<MediaStream> stream;
    std::shared_ptr<std::atomic<bool>> pin_passed;
    std::shared_ptr<std::atomic<bool>> control_adopted;
    std::shared_ptr<ChannelSlot> control_channel;
    std::shared_ptr<FingerprintSlot> host_fingerprint;
    std::shared_ptr<rtc::LocalSampleTrack> video_track;
    std::shared_ptr<input::HeldKeys> held_keys;
    std::function<Task<>()> close_session;
    std::shared_ptr<capture::IntraRequests> intra_requests;  // from the video sender's RTCP
    // The session's encoder, being made since the offer was accepted; none:
    // the PIN challenge starts making it.
    std::shared_ptr<capture::CaptureShare> capture_share;
};

// Makes a session's capture share, closed (its encoder released) when the
// session's stream ends, and starts making its encoder for the screen's
// current size, so that it is ready when the PIN gate opens the stream (one
// preparation in flight in the process: the newest session's); its capture
// threads answer `intra_requests`.
std::shared_ptr<capture::CaptureShare> start_encoder_preparation(
    const std::shared_ptr<MediaStream>& stream, std::shared_ptr<capture::IntraRequests> intra_requests);

// A ControlSend that writes to the channel.
ControlSend channel_sender(std::shared_ptr<rtc::DataChannel> channel);

// Closing the peer connection aborts its SCTP association and drops what is
// still queued, so a last message before a close ("pin_failed",
// "pin_not_configured", "session_expired") first waits here: until the
// channel has handed everything to SCTP (at most 1 s), then a short grace
// for the transmission.
inline constexpr std::chrono::milliseconds kLastMessageDrainLimit{1000};
inline constexpr std::chrono::milliseconds kLastMessageGrace{200};
Task<> drain_channel(std::shared_ptr<rtc::DataChannel> channel);

// Adopts the session's first channel labelled "control" (its open handler
// runs the PIN gate, its message handler handle_host_message) and closes
// every other channel the viewer opens.
Task<> adopt_control_channel(HostChannelContext ctx, std::shared_ptr<rtc::DataChannel> channel);

// Runs when the channel opens: a running lockout gets "pin_failed" and the
// close; a host without a PIN (or without a host fingerprint)
// "pin_not_configured" and the close; otherwise "pin_challenge", and the
// encoder is made while the viewer answers.
Task<> host_pin_gate(const ControlContext& ctx);

// One incoming message (text flag and bytes), handled in arrival order:
// intake limits, then the PIN branch before the gate is passed, or the
// dispatch after it.
Task<> handle_host_message(const ControlContext& ctx, bool is_text, std::string_view data);

}  // namespace mirovex::webrtc_session
