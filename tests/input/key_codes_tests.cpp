#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "input/key_codes.h"

using namespace mirovex::input;

namespace {

// The table written as runs of consecutive scan codes.
struct Run {
    uint16_t first;
    bool extended;
    const char* names;  // separated by spaces
};
const Run kRuns[] = {
    {0x01, false, "Escape Digit1 Digit2 Digit3 Digit4 Digit5 Digit6 Digit7 Digit8 Digit9 Digit0 Minus Equal "
                  "Backspace Tab KeyQ KeyW KeyE KeyR KeyT KeyY KeyU KeyI KeyO KeyP BracketLeft BracketRight Enter "
                  "ControlLeft KeyA KeyS KeyD KeyF KeyG KeyH KeyJ KeyK KeyL Semicolon Quote Backquote ShiftLeft "
                  "Backslash KeyZ KeyX KeyC KeyV KeyB KeyN KeyM Comma Period Slash ShiftRight NumpadMultiply "
                  "AltLeft Space CapsLock F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 NumLock"},
    {0x47, false, "Numpad7 Numpad8 Numpad9 NumpadSubtract Numpad4 Numpad5 Numpad6 NumpadAdd Numpad1 Numpad2 "
                  "Numpad3 Numpad0 NumpadDecimal"},
    {0x56, false, "IntlBackslash F11 F12"},
    {0x1C, true, "NumpadEnter ControlRight"},
    {0x35, true, "NumpadDivide"},
    {0x38, true, "AltRight"},
    {0x47, true, "Home ArrowUp PageUp"},
    {0x4B, true, "ArrowLeft"},
    {0x4D, true, "ArrowRight"},
    {0x4F, true, "End ArrowDown PageDown Insert Delete"},
    {0x5B, true, "MetaLeft MetaRight ContextMenu"},
};

std::map<std::string, ScanCode> expected_names() {
    std::map<std::string, ScanCode> names;
    for (const Run& run : kRuns) {
        std::istringstream in(run.names);
        uint16_t code = run.first;
        for (std::string name; in >> name; ++code) names.emplace(name, ScanCode{code, run.extended});
    }
    return names;
}

}  // namespace

TEST(KeyCodes, EveryNameRoundTrips) {
    const auto names = expected_names();
    ASSERT_EQ(names.size(), 102u);
    for (const auto& [name, key] : names) {
        EXPECT_EQ(w3c_code_to_scan_code(name), key) << name;
        EXPECT_EQ(scan_code_to_w3c_code(key.code, key.extended), name) << name;
    }
}

TEST(KeyCodes, EveryKeyOutsideTheTableHasNoName) {
    std::map<std::pair<uint16_t, bool>, std::string> expected;
    for (const auto& [name, key] : expected_names()) expected[{key.code, key.extended}] = name;
    // Named in this direction only.
    expected[{0x36, true}] = "ShiftRight";
    expected[{0x45, true}] = "NumLock";
    expected[{0x72, false}] = "Lang1";
    expected[{0x72, true}] = "Lang1";
    expected[{0xF2, false}] = "Lang1";
    for (uint32_t code = 0; code <= 0x1FF; ++code) {
        for (bool extended : {false, true}) {
            auto it = expected.find({static_cast<uint16_t>(code), extended});
            auto name = scan_code_to_w3c_code(static_cast<uint16_t>(code), extended);
            if (it == expected.end()) {
                EXPECT_EQ(name, std::nullopt) << std::hex << code << " extended " << extended;
            } else {
                EXPECT_EQ(name, it->second) << std::hex << code << " extended " << extended;
            }
        }
    }
    EXPECT_EQ(scan_code_to_w3c_code(0xFFFF, false), std::nullopt);
    EXPECT_EQ(scan_code_to_w3c_code(0x011E, false), std::nullopt);  // KeyA's code with a high byte
}

TEST(KeyCodes, OneWayKeysAndUnknownNames) {
    EXPECT_EQ(w3c_code_to_scan_code("ShiftRight"), (ScanCode{0x36, false}));
    EXPECT_EQ(w3c_code_to_scan_code("NumLock"), (ScanCode{0x45, false}));
    for (const char* name : {"Lang1", "KanaMode", "Pause", "escape", "Esc", "", "KeyA ", " KeyA", "keya", "KEYA",
                             "ArrowUP", "Digit10"}) {
        EXPECT_EQ(w3c_code_to_scan_code(name), std::nullopt) << '"' << name << '"';
    }
    EXPECT_EQ(w3c_code_to_scan_code(std::string_view("KeyA\0", 5)), std::nullopt);
}
