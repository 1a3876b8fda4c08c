// The executable's path, the session's named mutex and the current user's
// Run key.
#include "platform/desktop_session.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring wide(const std::string& text) { return win32::to_wide(text).value_or(std::wstring()); }

RunKeyFailure failure(RunKeyStep step, LSTATUS code) {
    return RunKeyFailure{step, uint32_t(code), win32::system_message(DWORD(code))};
}

}  // namespace

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) throw win32::os_error(GetLastError());
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::to_utf8(buffer, false).value_or(std::string());
        }
        if (buffer.size() >= 32768) throw win32::os_error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

InstanceMutex::InstanceMutex(const std::string& name) {
    HANDLE h = CreateMutexW(nullptr, TRUE, wide(name).c_str());
    DWORD error = GetLastError();
    if (!h || h == INVALID_HANDLE_VALUE) throw win32::os_error(error);
    handle_ = reinterpret_cast<std::uintptr_t>(h);
    already_exists_ = error == ERROR_ALREADY_EXISTS;
}

InstanceMutex::~InstanceMutex() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool run_value_exists(const std::string& name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    LSTATUS rc = RegQueryValueExW(key, wide(name).c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

std::optional<RunKeyFailure> write_run_value(const std::string& name, const std::string& data) {
    HKEY key;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
    if (rc != ERROR_SUCCESS) return failure(RunKeyStep::Open, rc);
    std::wstring value = wide(data);
    DWORD bytes = DWORD((value.size() + 1) * sizeof(wchar_t));
    rc = RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return failure(RunKeyStep::Write, rc);
    return std::nullopt;
}

std::optional<RunKeyFailure> delete_run_value(const std::string& name) {
    HKEY key;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) return failure(RunKeyStep::Open, rc);
    rc = RegDeleteValueW(key, wide(name).c_str());
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return failure(RunKeyStep::Delete, rc);
    return std::nullopt;
}

}  // namespace mirovex::platform
