// Clipboard text between host and viewer: the clipboard's text as UTF-8, and
// the host's watcher that sends changed text to the viewer. The clipboard
// slot ("clip") holds the last text read, sent or received from the viewer,
// so that text the viewer set is not sent back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_mutex.h"
#include "common/runtime.h"
#include "webrtc_session/control_channel.h"

namespace mirovex::webrtc_session {

inline constexpr std::chrono::milliseconds kClipboardPollInterval{600};
// Texts the host's watcher sends, or written to the clipboard: 1 byte to
// 2 MiB of UTF-8. The viewer sends at most 1 MiB (its own limit).
inline constexpr size_t kMaxClipboardTextBytes = 2'097'152;
// The longest clipboard text that is read, in UTF-16 code units.
inline constexpr size_t kMaxClipboardReadUnits = 1'048'576;

// The clipboard's text as UTF-8 (unpaired surrogates become U+FFFD), possibly
// empty. None when the clipboard holds no text, cannot be read, or holds a
// text longer than kMaxClipboardReadUnits (never a cut text).
std::optional<std::string> read_clipboard_text();

// Replaces the clipboard content with the text; a text of 0 bytes or more
// than kMaxClipboardTextBytes leaves the clipboard untouched.
void write_clipboard_text(std::string_view text);

// The clipboard and its slot change together under the slot's lock, so that
// no watcher read falls between the two steps and takes the text the
// clipboard held before for new.
//
// Stores the peer's text in the slot and writes it to the clipboard (which a
// text of 0 bytes or over 2 MiB leaves untouched). With `only_if_new`, a text
// equal to the slot is neither stored nor written. True when stored. Throws
// PoisonedLock when the slot's lock is poisoned.
bool adopt_peer_clipboard_text(ClipboardSlot& slot, const std::string& text, bool only_if_new = false);

// Reads the clipboard: a text of 1 to `max_bytes` bytes that differs from
// the slot, which then holds it; none otherwise (the slot keeps its text).
// Each side passes its own limit. Throws PoisonedLock when the slot's lock
// is poisoned.
std::optional<std::string> take_new_clipboard_text(ClipboardSlot& slot, size_t max_bytes);

// Polls the clipboard every 0.6 s until `stop_stream` is set and sends each
// changed text (1 byte to 2 MiB, different from the slot) as one
// "clipboard_sync". The text found at the start is stored in the slot and not
// sent. Throws PoisonedLock when the slot's lock is poisoned.
Task<> watch_clipboard(std::shared_ptr<ClipboardSlot> clip, std::shared_ptr<const std::atomic<bool>> stop_stream,
                       ControlSend send);

}  // namespace mirovex::webrtc_session
