// What a key message of the viewer window does, as a pure function of the
// message, the phase and the modifier state: a "key" message with the W3C
// code for the host (with the Mac shortcut swap), an input-mode toggle, full
// screen, or a PIN pad key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "viewer_gui/viewer_layout.h"

namespace mirovex::viewer {

inline constexpr uint32_t kWmKeyUp = 0x0101;
inline constexpr uint32_t kWmSysKeyDown = 0x0104;
inline constexpr uint32_t kWmSysKeyUp = 0x0105;

inline constexpr uint16_t kVkBack = 0x08;
inline constexpr uint16_t kVkHangul = 0x15;
inline constexpr uint16_t kVkEscape = 0x1B;
inline constexpr uint16_t kVkSpace = 0x20;
inline constexpr uint16_t kVkF4 = 0x73;
inline constexpr uint16_t kVkF11 = 0x7A;
inline constexpr uint16_t kVkNumpad0 = 0x60;
inline constexpr int kVkControl = 0x11;
inline constexpr int kVkMenu = 0x12;

// One key message, decoded from its parameters.
struct KeyEvent {
    bool down = false;
    bool system = false;       // WM_SYSKEYDOWN or WM_SYSKEYUP
    uint16_t virtual_key = 0;  // low word of wParam
    uint8_t scan_code = 0;     // lParam bits 16..23
    bool extended = false;     // bit 24
    bool alt_context = false;  // bit 29
    bool repeat = false;       // bit 30, key-downs only
};
// None for a message that is not a key message.
std::optional<KeyEvent> decode_key_message(uint32_t message, uintptr_t wparam, intptr_t lparam);

struct KeyContext {
    std::optional<Screen> screen;  // none when the model could not be read
    bool mac_swap = false;         // a Mac host with the shortcut swap on
    bool control_held = false;
    bool alt_held = false;
};

struct KeyDefault {};  // handled by the system (Alt+F4)
struct KeyIgnored {};
struct KeyToggleFullscreen {};
struct KeyToggleIme {};
struct KeySend {
    std::string code;
    bool down = false;
    bool repeat = false;
    bool operator==(const KeySend&) const = default;
};
struct KeyPinClose {};
struct KeyPinBackspace {};
struct KeyPinDigit {
    char digit = '0';
};
using KeyOutcome = std::variant<KeyDefault, KeyIgnored, KeyToggleFullscreen, KeyToggleIme, KeySend, KeyPinClose,
                                KeyPinBackspace, KeyPinDigit>;

KeyOutcome map_viewer_key(const KeyEvent& key, const KeyContext& context);

}  // namespace mirovex::viewer
