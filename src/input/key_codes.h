// The key-code table: W3C UI Events "code" names ("KeyA", "Digit1",
// "Escape", ...) to PC/AT scan code set 1 make codes as Windows reports them,
// with the extended flag standing for the E0 prefix, and back.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirovex::input {

// One physical key: its set-1 scan code and whether it carries the E0 prefix.
struct ScanCode {
    uint16_t code = 0;
    bool extended = false;
    auto operator<=>(const ScanCode&) const = default;
};

// The key of a code name (exact, case-sensitive match); none for a name the
// table does not hold. "Lang1" has no key: callers handle it before the lookup.
std::optional<ScanCode> w3c_code_to_scan_code(std::string_view name);

// The code name of a key; none for a key the table does not hold. Besides the
// names above, 0x36 and 0x45 with the extended flag give "ShiftRight" and
// "NumLock", and 0x72 (either flag) and 0xF2 (not extended) give "Lang1".
std::optional<std::string_view> scan_code_to_w3c_code(uint16_t scan_code, bool extended);

}  // namespace mirovex::input
