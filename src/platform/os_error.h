// An operating-system failure: the system's error code and, when the system
// has one, its message text. Shown as "{text} (0x0000000D)" or "0x0000000D".
// Self-contained (standard library only) so the Windows layer builds alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace mirovex::platform {

inline std::string format_os_error(uint32_t code, const std::string& text) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return text.empty() ? std::string(hex) : text + " (" + hex + ")";
}

class OsError : public std::runtime_error {
public:
    OsError(uint32_t code, std::string text)
        : std::runtime_error(format_os_error(code, text)), code_(code), text_(std::move(text)) {}
    uint32_t code() const { return code_; }
    const std::string& system_text() const { return text_; }

private:
    uint32_t code_;
    std::string text_;
};

}  // namespace mirovex::platform
