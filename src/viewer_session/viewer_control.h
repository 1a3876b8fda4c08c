// The viewer's reader of the "control" data channel: the PIN challenge with
// its binding check, the verdicts on a PIN, pongs, clipboard text, file
// results, screen size and keyboard mode, and the end of the granted time.
// Also the state the session's handlers share: the slots "vfp", "hfp", "ch"
// and "clip", the PIN-verified flag and the session-end channel, and the
// watch that ends the session when the host closes the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/named_mutex.h"
#include "common/runtime.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "viewer_session/viewer_model.h"

namespace mirovex::viewer {

inline constexpr size_t kMaxControlMessageBytes = 3'145'728;
inline constexpr size_t kMaxClipboardTextBytes = 1'048'576;
// The toast shows one line: a longer notice is cut to this many characters
// and an ellipsis.
inline constexpr size_t kMaxNoticeChars = 120;
// Remote screen sizes taken from a host: at least 640 x 480, at most 16384
// per side; others are malformed. Odd sides are real displays' sizes too.
inline constexpr uint32_t kMinRemoteWidth = 640;
inline constexpr uint32_t kMinRemoteHeight = 480;
inline constexpr uint32_t kMaxRemoteSide = 16'384;

inline constexpr const char* kBindingFailedText = "보안 채널 인증서 바인딩 검증에 실패했습니다.";
inline constexpr const char* kHostSessionExpiredText = "원격 세션 이용 시간이 종료되었습니다.";
inline constexpr const char* kPinNotConfiguredText = "대상 컴퓨터에 6자리 비밀번호가 아직 설정되지 않았습니다.";
inline constexpr const char* kHostEndedText = "대상 컴퓨터에서 원격 연결을 종료했습니다.";

// A watch value holding the text with which the session is to end. A later
// text replaces an earlier one; the listener (the session loop) is told of
// every change, and once it is gone texts are kept but nobody reads them.
class SessionEndChannel {
public:
    void send(std::string text);
    // Sends the text only while the channel holds none, so that the host's
    // close after its last message ("session_expired", a lockout) keeps
    // that message's text.
    void send_if_empty(std::string text);
    std::optional<std::string> current() const;
    void set_listener(std::function<void()> listener);

private:
    void put(std::string text, bool replace);

    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::function<void()> listener_;
};

// The session's shared slots, each behind a lock named after it.
struct ViewerSlots {
    NamedMutex<std::string> vfp{"vfp"};
    NamedMutex<std::string> hfp{"hfp"};
    NamedMutex<std::optional<Json>> ch{"ch"};
    NamedMutex<std::string> clip{"clip"};
    std::atomic<bool> pin_verified{false};
};

// Sends one text message on the control channel; failures are ignored.
using ControlTextSend = std::function<Task<>(std::string)>;
Task<> send_control_text(std::weak_ptr<rtc::DataChannel> channel, std::string text);
ControlTextSend control_text_sender(std::weak_ptr<rtc::DataChannel> channel);

struct ViewerControlContext {
    std::string session_id;
    std::shared_ptr<ViewerSlots> slots;
    std::shared_ptr<ViewerUiState> ui;
    StateNotifier on_state;
    std::shared_ptr<SessionEndChannel> session_end;
    ControlTextSend send;
    // Told the screen size that the PIN challenge announces (optional).
    std::function<void(uint32_t width, uint32_t height)> on_screen_size;
};

// Ends the session with kHostEndedText when the host closes the peer
// connection or, once it was open, the control channel. A close of ours, a
// failed connection and a lost SCTP association end nothing here.
void end_on_host_close(rtc::PeerConnection& pc, const std::shared_ptr<rtc::DataChannel>& channel,
                       std::shared_ptr<SessionEndChannel> end);

// Handles one message of the control channel. Messages that are not text,
// longer than 3 MiB, not UTF-8, not one JSON object with a string "type", or
// of an unknown type are dropped without effect. Throws PoisonedLock for a
// poisoned "vfp", "hfp", "clip" (or "ch" outside the nonce update).
Task<> handle_viewer_message(ViewerControlContext ctx, rtc::DataChannelMessage message);
// Its synchronous part: every effect but the answer, which it returns
// ("set_quality" for "pin_ok").
std::optional<std::string> apply_viewer_message(const ViewerControlContext& ctx,
                                                const rtc::DataChannelMessage& message);

// A notice cut to kMaxNoticeChars characters (valid UTF-8 in, valid out).
std::string bounded_notice(std::string text);

// Sets the phase unless the session has ended: once Ended, only the end of
// the session writes the phase.
void advance_phase(ViewerUiFields& f, ViewerPhase next);

// Milliseconds since the Unix epoch; 0 for a clock before it.
uint64_t unix_now_millis();

// Writes one change under the model's lock; a poisoned lock skips it. The
// notifier is always called afterwards, with no lock held.
template <typename F>
void update_ui(ViewerUiState& ui, const StateNotifier& notify, F&& change) {
    if (auto guard = ui.fields.lock_unless_poisoned()) change(**guard);
    if (notify) notify();
}

}  // namespace mirovex::viewer
