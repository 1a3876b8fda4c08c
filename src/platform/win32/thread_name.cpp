#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {

// SetThreadDescription (Windows 10 1607 and later) is looked up at run time:
// the mingw-w64 headers do not declare it and older systems lack it.
void set_current_thread_name(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    auto wide = win32::to_wide(name);
    if (set && wide) set(GetCurrentThread(), wide->c_str());
}

}  // namespace mirovex::platform
