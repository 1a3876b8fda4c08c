// Helpers shared by the Windows implementations: UTF-8/UTF-16 conversion,
// system error texts, and ownership of buffers the system allocates with
// LocalAlloc.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace mirovex::platform::win32 {

// UTF-8 to UTF-16; none when `utf8` is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view utf8);

// UTF-16 to UTF-8. When `strict`, none for an unpaired surrogate; otherwise
// each unpaired surrogate becomes U+FFFD.
std::optional<std::string> to_utf8(std::wstring_view wide, bool strict);

// The system's message text for `code` with its trailing CR/LF removed, or
// an empty text when the system has none.
std::string system_message(DWORD code);

// An OsError carrying `code` and its system message text.
OsError os_error(DWORD code);

struct LocalFreeDeleter {
    void operator()(void* p) const {
        if (p) LocalFree(p);
    }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

}  // namespace mirovex::platform::win32
