// Input injection: turns the viewer's verified control messages into
// synthetic keyboard and mouse input on the host's input desktop.
//
// Keys go by hardware scan code (the key-code table), typed text as UTF-16
// key events, the mouse as absolute moves over the whole virtual desktop
// (0 ... 65535 on each axis), the wheel in steps of the viewer's delta × 4.
// Keys pressed with action "down" are remembered in HeldKeys so that they can
// be released when the viewer asks, when the connection drops and when the
// session closes.
#pragma once

#include <optional>
#include <set>

#include "common/json.h"
#include "common/named_mutex.h"
#include "input/key_codes.h"
#include "platform/screen_metrics.h"

namespace mirovex::input {

// The keys a session's viewer holds down, under the lock "scans". The lock is
// held only to change or copy the set, never while input is sent.
class HeldKeys : public NamedMutex<std::set<ScanCode>> {
public:
    HeldKeys() : NamedMutex("scans") {}
};

// Carries out one verified control message (any JSON value). Acts on the
// types "key", "mouse", "scroll", "text", "macro", "toggle_ime" and
// "release_all_keys"; every other type ("set_quality", "clipboard_set", ...)
// sends nothing. For every message with a string "type" the calling thread is
// first moved onto the current input desktop; the whole message is then sent
// from that thread before the call returns.
//
// Malformed members fall back to their defaults and nothing is reported,
// except that a "key" or "release_all_keys" message throws PoisonedLock
// (message beginning "scans") when a previous holder of the lock failed.
void apply_input_command(HeldKeys& held_keys, const Json& message);

// The picture the viewer sees: the captured output's place in the virtual
// desktop. Mouse coordinates (0 ... 1 over the picture) land on it; until it
// is set, or after it is set to nothing, they span the whole virtual desktop.
// Set by the capture thread whenever it opens a duplication.
void set_captured_output(const std::optional<platform::DesktopRect>& output);

// Empties the set and sends a key-up for every key that was in it, each in a
// call of its own, from the current input desktop (the calling thread moves
// there first). Throws PoisonedLock when the lock is poisoned.
void release_held_keys(HeldKeys& held_keys);

}  // namespace mirovex::input
