#include "input/input_injection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/input.h"

namespace mirovex::input {
namespace {

using platform::InputRecord;

constexpr uint16_t kVkHangul = 0x15;  // the IME toggle key (Hangul / Kana)
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxTextRecords = 4096;
constexpr uint32_t kMouseBase = platform::kMouseAbsolute | platform::kMouseVirtualDesk | platform::kMouseMove;

void send(std::span<const InputRecord> records) {
    if (!records.empty()) platform::send_input(records);
}
void send_one(const InputRecord& record) { platform::send_input(std::span(&record, 1)); }

uint32_t key_flags(ScanCode key, bool up) {
    return platform::kKeyScanCode | (key.extended ? platform::kKeyExtended : 0) | (up ? platform::kKeyUp : 0);
}
InputRecord key_down(ScanCode key) { return InputRecord::key_by_scan_code(key.code, key_flags(key, false)); }
InputRecord key_up(ScanCode key) { return InputRecord::key_by_scan_code(key.code, key_flags(key, true)); }

// The IME toggle as one press and release, by virtual key.
void tap_ime_toggle() {
    const InputRecord pair[] = {InputRecord::key_by_virtual_key(kVkHangul, 0),
                                InputRecord::key_by_virtual_key(kVkHangul, platform::kKeyUp)};
    send(pair);
}

bool is_true(const Json& message, const char* key) { return json_bool(message, key).value_or(false); }

std::optional<double> json_number(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (std::isnan(v)) return std::nullopt;
    return v;
}

std::optional<uint64_t> json_non_negative_integer(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// Rounds half away from zero into a signed 32-bit number, saturating.
int32_t round_saturated(double v) {
    double r = std::round(v);
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Modifiers whose member is the boolean true, in the order Ctrl, Alt, Shift,
// Windows key ("meta" or "cmd").
std::vector<ScanCode> parse_modifiers(const Json& message) {
    std::vector<ScanCode> mods;
    if (is_true(message, "ctrl")) mods.push_back({0x1D, false});
    if (is_true(message, "alt")) mods.push_back({0x38, false});
    if (is_true(message, "shift")) mods.push_back({0x2A, false});
    if (is_true(message, "meta") || is_true(message, "cmd")) mods.push_back({0x5B, true});
    return mods;
}

// Modifiers down in order, the key down and up, modifiers up in reverse;
// each record in a call of its own.
void press_key_combo(const std::vector<ScanCode>& mods, ScanCode key) {
    for (ScanCode m : mods) send_one(key_down(m));
    send_one(key_down(key));
    send_one(key_up(key));
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) send_one(key_up(*it));
}

// Key codes of viewers that send no known "code" name.
std::optional<ScanCode> key_for_key_code(uint64_t key_code) {
    switch (key_code) {
        case 36: return ScanCode{0x1C, false};   // Enter
        case 48: return ScanCode{0x0F, false};   // Tab
        case 49: return ScanCode{0x39, false};   // Space
        case 51: return ScanCode{0x0E, false};   // Backspace
        case 53: return ScanCode{0x01, false};   // Escape
        case 117: return ScanCode{0x53, true};   // Delete
        case 123: return ScanCode{0x4B, true};   // ArrowLeft
        case 124: return ScanCode{0x4D, true};   // ArrowRight
        case 125: return ScanCode{0x50, true};   // ArrowDown
        case 126: return ScanCode{0x48, true};   // ArrowUp
        default: return std::nullopt;
    }
}

void inject_key(HeldKeys& held_keys, const Json& message) {
    const auto code = json_string(message, "code");
    const std::string action = json_string(message, "action").value_or("tap");
    if (code == "KanaMode" || code == "Lang1") {
        if (action == "tap" || action == "down") tap_ime_toggle();
        return;
    }
    std::optional<ScanCode> key = code ? w3c_code_to_scan_code(*code) : std::nullopt;
    if (!key) {
        if (auto key_code = json_non_negative_integer(message, "keyCode")) key = key_for_key_code(*key_code);
    }
    if (!key) return;
    const std::vector<ScanCode> mods = parse_modifiers(message);
    if (action == "down") {
        held_keys.lock()->insert(*key);
        send_one(key_down(*key));
    } else if (action == "up") {
        held_keys.lock()->erase(*key);
        send_one(key_up(*key));
    } else {
        press_key_combo(mods, *key);
    }
}

// Button flags of a mouse message, one entry per record; empty for an
// unknown action.
std::vector<uint32_t> mouse_button_flags(const std::string& action, const std::string& button, uint64_t clicks) {
    using namespace platform;
    uint32_t down = kMouseLeftDown, up = kMouseLeftUp;
    if (button == "right") {
        down = kMouseRightDown;
        up = kMouseRightUp;
    } else if (button == "middle") {
        down = kMouseMiddleDown;
        up = kMouseMiddleUp;
    }
    if (action == "move" || action == "drag") return {0};
    if (action == "down") return {down};
    if (action == "up") return {up};
    if (action == "click") {
        // Only the left button repeats: a right or middle click is single.
        std::vector<uint32_t> flags;
        const uint64_t pairs = down == kMouseLeftDown ? clicks : 1;
        for (uint64_t i = 0; i < pairs; ++i) {
            flags.push_back(down);
            flags.push_back(up);
        }
        return flags;
    }
    return {};
}

std::mutex g_output_mutex;
std::optional<platform::DesktopRect> g_output;

// A point of the picture (0 ... 1 each way) in absolute coordinates over the
// virtual desktop (0 ... 65535), on the captured output.
std::pair<int32_t, int32_t> absolute_position(double x, double y) {
    x = std::clamp(x, 0.0, 1.0);
    y = std::clamp(y, 0.0, 1.0);
    std::optional<platform::DesktopRect> output;
    {
        std::lock_guard lock(g_output_mutex);
        output = g_output;
    }
    const platform::DesktopRect desk = platform::virtual_desktop_rect();
    if (output && desk.width > 0 && desk.height > 0 && !(*output == desk)) {
        x = std::clamp((output->left - desk.left + x * output->width) / desk.width, 0.0, 1.0);
        y = std::clamp((output->top - desk.top + y * output->height) / desk.height, 0.0, 1.0);
    }
    return {round_saturated(x * 65535.0), round_saturated(y * 65535.0)};
}

void inject_mouse(HeldKeys& held_keys, const Json& message) {
    const double x = json_number(message, "x").value_or(0.5);
    const double y = json_number(message, "y").value_or(0.5);
    const std::string action = json_string(message, "action").value_or("move");
    const std::string button = json_string(message, "button").value_or("left");
    const uint64_t clicks = std::clamp<uint64_t>(json_non_negative_integer(message, "clicks").value_or(1), 1, 3);

    std::set<ScanCode> held;
    if (auto guard = held_keys.lock_unless_poisoned()) held = **guard;
    std::vector<ScanCode> pressed;
    for (ScanCode m : parse_modifiers(message)) {
        if (!held.contains(m)) pressed.push_back(m);
    }
    for (ScanCode m : pressed) send_one(key_down(m));

    const auto [dx, dy] = absolute_position(x, y);
    std::vector<InputRecord> records;
    for (uint32_t button_flags : mouse_button_flags(action, button, clicks)) {
        records.push_back(InputRecord::mouse(dx, dy, 0, kMouseBase | button_flags));
    }
    send(records);

    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) send_one(key_up(*it));
}

void inject_scroll(const Json& message) {
    const int32_t wheel = round_saturated(json_number(message, "dy").value_or(0.0) * 4.0);
    const int32_t hwheel = round_saturated(json_number(message, "dx").value_or(0.0) * 4.0);
    std::vector<InputRecord> records;
    if (wheel != 0) records.push_back(InputRecord::mouse(0, 0, wheel, platform::kMouseWheel));
    if (hwheel != 0) records.push_back(InputRecord::mouse(0, 0, hwheel, platform::kMouseHWheel));
    send(records);
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// Types the text as UTF-16 key events in one call: at most 2048 code units.
// A surrogate pair that does not fit whole is left out with the rest, so the
// cut never leaves half a character.
void type_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxTextBytes) return;
    const std::u16string units = utf8_to_utf16(text);
    std::vector<InputRecord> records;
    for (size_t i = 0; i < units.size(); ++i) {
        const bool pair = is_high_surrogate(units[i]) && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                          units[i + 1] <= 0xDFFF;
        if (records.size() + (pair ? 4 : 2) > kMaxTextRecords) break;
        for (size_t j = i; j <= i + (pair ? 1 : 0); ++j) {
            records.push_back(InputRecord::key_by_scan_code(units[j], platform::kKeyUnicode));
            records.push_back(InputRecord::key_by_scan_code(units[j], platform::kKeyUnicode | platform::kKeyUp));
        }
        if (pair) ++i;
    }
    send(records);
}

void run_macro(const Json& message) {
    const auto name = json_string(message, "name");
    if (!name) return;
    constexpr ScanCode ctrl{0x1D, false}, alt{0x38, false}, shift{0x2A, false};
    if (*name == "cut") press_key_combo({ctrl}, {0x2D, false});
    else if (*name == "copy") press_key_combo({ctrl}, {0x2E, false});
    else if (*name == "paste") press_key_combo({ctrl}, {0x2F, false});
    else if (*name == "undo") press_key_combo({ctrl}, {0x2C, false});
    else if (*name == "select_all") press_key_combo({ctrl}, {0x1E, false});
    else if (*name == "alt_tab" || *name == "app_switch") press_key_combo({alt}, {0x0F, false});
    else if (*name == "task_manager" || *name == "ctrl_alt_del") press_key_combo({ctrl, shift}, {0x01, false});
    else if (*name == "win_start" || *name == "spotlight") {
        constexpr ScanCode windows_key{0x5B, true};
        send_one(key_down(windows_key));
        send_one(key_up(windows_key));
    }
}

}  // namespace

void set_captured_output(const std::optional<platform::DesktopRect>& output) {
    std::lock_guard lock(g_output_mutex);
    g_output = output;
}

void release_held_keys(HeldKeys& held_keys) {
    std::set<ScanCode> keys;
    {
        auto guard = held_keys.lock();
        keys.swap(*guard);
    }
    if (keys.empty()) return;
    // The keys went down on the input desktop; a secure desktop may have
    // taken over since.
    platform::switch_to_input_desktop();
    for (ScanCode key : keys) send_one(key_up(key));
}

void apply_input_command(HeldKeys& held_keys, const Json& message) {
    const auto type = json_string(message, "type");
    if (!type) return;
    platform::switch_to_input_desktop();
    if (*type == "key") {
        inject_key(held_keys, message);
    } else if (*type == "text") {
        if (auto text = json_string(message, "text")) type_text(*text);
    } else if (*type == "mouse") {
        inject_mouse(held_keys, message);
    } else if (*type == "macro") {
        run_macro(message);
    } else if (*type == "scroll") {
        inject_scroll(message);
    } else if (*type == "toggle_ime") {
        tap_ime_toggle();
    } else if (*type == "release_all_keys") {
        release_held_keys(held_keys);
    }
}

}  // namespace mirovex::input
