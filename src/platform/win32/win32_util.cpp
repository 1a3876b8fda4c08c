#include "platform/win32/win32_util.h"

#include <climits>

namespace mirovex::platform::win32 {

std::optional<std::wstring> to_wide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > INT_MAX) return std::nullopt;
    int in = static_cast<int>(utf8.size());
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
        return std::nullopt;
    return out;
}

std::optional<std::string> to_utf8(std::wstring_view wide, bool strict) {
    if (wide.empty()) return std::string();
    if (wide.size() > INT_MAX) return std::nullopt;
    DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    int in = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, flags, wide.data(), in, out.data(), n, nullptr, nullptr) != n)
        return std::nullopt;
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* raw = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    LocalPtr<wchar_t> owned(raw);
    if (n == 0 || !raw) return {};
    std::wstring_view text(raw, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
    return to_utf8(text, false).value_or(std::string());
}

OsError os_error(DWORD code) { return OsError(code, system_message(code)); }

}  // namespace mirovex::platform::win32
