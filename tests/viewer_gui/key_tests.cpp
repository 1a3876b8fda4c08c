// Key messages of the viewer window as what they send or do.
#include <gtest/gtest.h>

#include "viewer_gui/viewer_keys.h"

namespace mirovex::viewer {
namespace {

constexpr uint8_t kScanA = 0x1E, kScanC = 0x2E, kScanSpace = 0x39, kScanCtrl = 0x1D, kScanAlt = 0x38,
                  kScanEscape = 0x01, kScanF11 = 0x57, kScanF4 = 0x3E;

KeyEvent key(bool down, uint16_t vk, uint8_t scan, bool repeat = false, bool extended = false) {
    return KeyEvent{down, false, vk, scan, extended, false, repeat};
}

struct Step {
    KeyEvent key;
    bool ctrl = false, alt = false;
};

// What a sequence of keys sends in the streaming phase, as short texts.
std::vector<std::string> streamed(const std::vector<Step>& steps, bool mac_swap = false) {
    std::vector<std::string> out;
    for (const Step& s : steps) {
        KeyOutcome o = map_viewer_key(s.key, KeyContext{Screen::Streaming, mac_swap, s.ctrl, s.alt});
        if (auto* k = std::get_if<KeySend>(&o))
            out.push_back(k->code + (k->down ? " down" : " up") + (k->repeat ? " repeat" : ""));
        else if (std::holds_alternative<KeyToggleIme>(o))
            out.push_back("toggle_ime");
        else if (std::holds_alternative<KeyToggleFullscreen>(o))
            out.push_back("fullscreen");
        else if (std::holds_alternative<KeyDefault>(o))
            out.push_back("default");
    }
    return out;
}

TEST(ViewerKeys, DecodesTheMessageParameters) {
    // Scan code 0x1D, extended, repeat (previous state down).
    auto k = decode_key_message(0x0100, 0x11, intptr_t((1u << 30) | (1u << 24) | (0x1Du << 16) | 1));
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->down && k->extended && k->repeat && !k->system);
    EXPECT_EQ(k->scan_code, 0x1D);
    // A release never counts as a repeat; Alt context on a system key.
    k = decode_key_message(kWmSysKeyUp, 0x41, intptr_t((3u << 30) | (1u << 29) | (0x1Eu << 16) | 1));
    EXPECT_TRUE(k && !k->down && k->system && k->alt_context && !k->repeat);
    EXPECT_FALSE(decode_key_message(0x0102, 'a', 0));  // WM_CHAR
}

TEST(ViewerKeys, StreamingKeySequences) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool mac_swap;
        std::vector<std::string> sent;
    } cases[] = {
        {"held A",
         {{key(true, 'A', kScanA)}, {key(true, 'A', kScanA, true)}, {key(true, 'A', kScanA, true)}, {key(false, 'A', kScanA)}},
         false,
         {"KeyA down", "KeyA down repeat", "KeyA down repeat", "KeyA up"}},
        {"Hangul key", {{key(true, kVkHangul, 0x72)}, {key(true, kVkHangul, 0x72, true)}, {key(false, kVkHangul, 0xF2)}},
         false, {"toggle_ime"}},
        {"Hangul by scan code only", {{key(true, 0xFF, 0xF2)}, {key(false, 0xFF, 0xF2)}}, false, {"toggle_ime"}},
        {"Ctrl+Space",
         {{key(true, 0x11, kScanCtrl)},
          {key(true, kVkSpace, kScanSpace), true},
          {key(false, kVkSpace, kScanSpace), true},
          {key(false, 0x11, kScanCtrl), true}},
         false,
         {"ControlLeft down", "toggle_ime", "ControlLeft up"}},
        {"Ctrl+Alt+Space",
         {{key(true, 0x11, kScanCtrl)},
          {key(true, 0x12, kScanAlt), true},
          {key(true, kVkSpace, kScanSpace), true, true}},
         false,
         {"ControlLeft down", "AltLeft down", "Space down"}},
        {"Ctrl+C to a Mac",
         {{key(true, 0x11, kScanCtrl)}, {key(true, 'C', kScanC), true}, {key(false, 'C', kScanC), true}, {key(false, 0x11, kScanCtrl)}},
         true,
         {"MetaLeft down", "KeyC down", "KeyC up", "MetaLeft up"}},
        {"Ctrl+C without the swap",
         {{key(true, 0x11, kScanCtrl)}, {key(true, 'C', kScanC), true}, {key(false, 'C', kScanC), true}, {key(false, 0x11, kScanCtrl)}},
         false,
         {"ControlLeft down", "KeyC down", "KeyC up", "ControlLeft up"}},
        {"right Ctrl and Windows keys swap on a Mac",
         {{key(true, 0x11, kScanCtrl, false, true)}, {key(true, 0x5B, 0x5B, false, true)}},
         true,
         {"MetaRight down", "ControlLeft down"}},
        {"F11 toggles once, its repeats and release are keys",
         {{key(true, kVkF11, kScanF11)}, {key(true, kVkF11, kScanF11, true)}, {key(false, kVkF11, kScanF11)}},
         false,
         {"fullscreen", "F11 down repeat", "F11 up"}},
        {"Escape goes to the host", {{key(true, kVkEscape, kScanEscape)}}, false, {"Escape down"}},
        {"unknown scan code", {{key(true, 0xE8, 0x00)}}, false, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(streamed(c.steps, c.mac_swap), c.sent) << c.name;

    KeyEvent alt_f4{true, true, kVkF4, kScanF4, false, true, false};
    EXPECT_EQ(streamed({{alt_f4, false, true}}), (std::vector<std::string>{"default"}));
}

TEST(ViewerKeys, PinPadKeysAndOtherPhases) {
    auto pin = [](KeyEvent k) { return map_viewer_key(k, KeyContext{Screen::PinEntry}); };
    EXPECT_TRUE(std::holds_alternative<KeyPinClose>(pin(key(true, kVkEscape, kScanEscape))));
    EXPECT_TRUE(std::holds_alternative<KeyPinBackspace>(pin(key(true, kVkBack, 0x0E, true))));
    EXPECT_EQ(std::get<KeyPinDigit>(pin(key(true, '7', 0x08))).digit, '7');
    EXPECT_EQ(std::get<KeyPinDigit>(pin(key(true, kVkNumpad0 + 4, 0x4B))).digit, '4');
    EXPECT_EQ(std::get<KeyPinDigit>(pin(key(true, '7', 0x08, true))).digit, '7');  // repeats count
    EXPECT_TRUE(std::holds_alternative<KeyIgnored>(pin(key(false, '7', 0x08))));
    EXPECT_TRUE(std::holds_alternative<KeyIgnored>(pin(key(true, 'A', kScanA))));

    for (Screen s : {Screen::Preparing, Screen::PhoneApproval, Screen::Connecting, Screen::Ended})
        EXPECT_TRUE(std::holds_alternative<KeyIgnored>(map_viewer_key(key(true, 'A', kScanA), KeyContext{s})));
    // An unreadable model ignores keys, but F11 still works.
    EXPECT_TRUE(std::holds_alternative<KeyIgnored>(map_viewer_key(key(true, 'A', kScanA), KeyContext{})));
    EXPECT_TRUE(std::holds_alternative<KeyToggleFullscreen>(map_viewer_key(key(true, kVkF11, kScanF11), KeyContext{})));
}

}  // namespace
}  // namespace mirovex::viewer
