#include "viewer_gui/viewer_keys.h"

#include "input/key_codes.h"

namespace mirovex::viewer {

std::optional<KeyEvent> decode_key_message(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    KeyEvent k;
    switch (message) {
    case gui::kWmKeyDown: k.down = true; break;
    case kWmKeyUp: break;
    case kWmSysKeyDown: k.down = k.system = true; break;
    case kWmSysKeyUp: k.system = true; break;
    default: return std::nullopt;
    }
    uint32_t bits = uint32_t(uintptr_t(lparam));
    k.virtual_key = uint16_t(wparam & 0xFFFF);
    k.scan_code = uint8_t((bits >> 16) & 0xFF);
    k.extended = (bits >> 24) & 1;
    k.alt_context = (bits >> 29) & 1;
    k.repeat = k.down && ((bits >> 30) & 1);
    return k;
}

KeyOutcome map_viewer_key(const KeyEvent& key, const KeyContext& context) {
    if (key.system && key.down && key.alt_context && key.virtual_key == kVkF4) return KeyDefault{};
    if (key.down && !key.repeat && key.virtual_key == kVkF11) return KeyToggleFullscreen{};
    if (!context.screen) return KeyIgnored{};

    if (*context.screen == Screen::Streaming) {
        bool ime_key = key.virtual_key == kVkHangul || (key.scan_code & 0x7F) == 0x72 ||
                       (key.virtual_key == kVkSpace && context.control_held && !context.alt_held);
        if (ime_key) return key.down && !key.repeat ? KeyOutcome(KeyToggleIme{}) : KeyOutcome(KeyIgnored{});
        auto name = input::scan_code_to_w3c_code(key.scan_code, key.extended);
        if (!name) return KeyIgnored{};
        std::string code(*name);
        if (context.mac_swap) {
            if (code == "ControlLeft") code = "MetaLeft";
            else if (code == "MetaLeft") code = "ControlLeft";
            else if (code == "ControlRight") code = "MetaRight";
            else if (code == "MetaRight") code = "ControlRight";
        }
        return KeySend{code, key.down, key.repeat};
    }

    if (*context.screen == Screen::PinEntry && key.down) {
        uint16_t vk = key.virtual_key;
        if (vk == kVkEscape) return KeyPinClose{};
        if (vk == kVkBack) return KeyPinBackspace{};
        if (vk >= '0' && vk <= '9') return KeyPinDigit{char(vk)};
        if (vk >= kVkNumpad0 && vk <= kVkNumpad0 + 9) return KeyPinDigit{char('0' + (vk - kVkNumpad0))};
    }
    return KeyIgnored{};
}

}  // namespace mirovex::viewer
