#include "input/key_codes.h"

#include <iterator>

namespace mirovex::input {
namespace {

struct Entry {
    uint16_t code;
    bool extended;
    std::string_view name;
};

// Names in the order of their scan codes; both directions.
constexpr Entry kTable[] = {
    {0x01, false, "Escape"},
    {0x02, false, "Digit1"}, {0x03, false, "Digit2"}, {0x04, false, "Digit3"}, {0x05, false, "Digit4"},
    {0x06, false, "Digit5"}, {0x07, false, "Digit6"}, {0x08, false, "Digit7"}, {0x09, false, "Digit8"},
    {0x0A, false, "Digit9"}, {0x0B, false, "Digit0"},
    {0x0C, false, "Minus"}, {0x0D, false, "Equal"}, {0x0E, false, "Backspace"}, {0x0F, false, "Tab"},
    {0x10, false, "KeyQ"}, {0x11, false, "KeyW"}, {0x12, false, "KeyE"}, {0x13, false, "KeyR"},
    {0x14, false, "KeyT"}, {0x15, false, "KeyY"}, {0x16, false, "KeyU"}, {0x17, false, "KeyI"},
    {0x18, false, "KeyO"}, {0x19, false, "KeyP"},
    {0x1A, false, "BracketLeft"}, {0x1B, false, "BracketRight"}, {0x1C, false, "Enter"},
    {0x1D, false, "ControlLeft"},
    {0x1E, false, "KeyA"}, {0x1F, false, "KeyS"}, {0x20, false, "KeyD"}, {0x21, false, "KeyF"},
    {0x22, false, "KeyG"}, {0x23, false, "KeyH"}, {0x24, false, "KeyJ"}, {0x25, false, "KeyK"},
    {0x26, false, "KeyL"},
    {0x27, false, "Semicolon"}, {0x28, false, "Quote"}, {0x29, false, "Backquote"},
    {0x2A, false, "ShiftLeft"}, {0x2B, false, "Backslash"},
    {0x2C, false, "KeyZ"}, {0x2D, false, "KeyX"}, {0x2E, false, "KeyC"}, {0x2F, false, "KeyV"},
    {0x30, false, "KeyB"}, {0x31, false, "KeyN"}, {0x32, false, "KeyM"},
    {0x33, false, "Comma"}, {0x34, false, "Period"}, {0x35, false, "Slash"}, {0x36, false, "ShiftRight"},
    {0x37, false, "NumpadMultiply"}, {0x38, false, "AltLeft"}, {0x39, false, "Space"},
    {0x3A, false, "CapsLock"},
    {0x3B, false, "F1"}, {0x3C, false, "F2"}, {0x3D, false, "F3"}, {0x3E, false, "F4"},
    {0x3F, false, "F5"}, {0x40, false, "F6"}, {0x41, false, "F7"}, {0x42, false, "F8"},
    {0x43, false, "F9"}, {0x44, false, "F10"},
    {0x45, false, "NumLock"},
    {0x47, false, "Numpad7"}, {0x48, false, "Numpad8"}, {0x49, false, "Numpad9"},
    {0x4A, false, "NumpadSubtract"}, {0x4B, false, "Numpad4"}, {0x4C, false, "Numpad5"},
    {0x4D, false, "Numpad6"}, {0x4E, false, "NumpadAdd"}, {0x4F, false, "Numpad1"},
    {0x50, false, "Numpad2"}, {0x51, false, "Numpad3"}, {0x52, false, "Numpad0"},
    {0x53, false, "NumpadDecimal"},
    {0x56, false, "IntlBackslash"}, {0x57, false, "F11"}, {0x58, false, "F12"},
    {0x1C, true, "NumpadEnter"}, {0x1D, true, "ControlRight"},
    {0x35, true, "NumpadDivide"},
    {0x38, true, "AltRight"},
    {0x47, true, "Home"}, {0x48, true, "ArrowUp"}, {0x49, true, "PageUp"},
    {0x4B, true, "ArrowLeft"}, {0x4D, true, "ArrowRight"},
    {0x4F, true, "End"}, {0x50, true, "ArrowDown"}, {0x51, true, "PageDown"},
    {0x52, true, "Insert"}, {0x53, true, "Delete"},
    {0x5B, true, "MetaLeft"}, {0x5C, true, "MetaRight"}, {0x5D, true, "ContextMenu"},
};
static_assert(std::size(kTable) == 102);

}  // namespace

std::optional<ScanCode> w3c_code_to_scan_code(std::string_view name) {
    for (const Entry& e : kTable) {
        if (e.name == name) return ScanCode{e.code, e.extended};
    }
    return std::nullopt;
}

std::optional<std::string_view> scan_code_to_w3c_code(uint16_t scan_code, bool extended) {
    // Keys named in this direction only: Windows reports Num Lock, and right
    // Shift on some keyboards, with the extended bit, and the Hangul key as
    // 0x72 or 0xF2.
    if (extended && (scan_code == 0x36 || scan_code == 0x45)) extended = false;
    if (scan_code == 0x72 || (scan_code == 0xF2 && !extended)) return "Lang1";
    for (const Entry& e : kTable) {
        if (e.code == scan_code && e.extended == extended) return e.name;
    }
    return std::nullopt;
}

}  // namespace mirovex::input
