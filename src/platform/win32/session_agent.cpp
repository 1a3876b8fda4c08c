// Agent processes in the console session: the service's own token is
// duplicated as a primary token, moved to the console session and used to
// start the agent on the interactive desktop. Every handle is closed on every
// path; close failures are ignored.
#include "platform/session_agent.h"

#include <windows.h>

#include <memory>
#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

HANDLE as_handle(std::uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

}  // namespace

uint32_t active_console_session_id() { return WTSGetActiveConsoleSessionId(); }

std::string current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw win32::os_error(GetLastError());
        if (n < buffer.size()) return win32::to_utf8(std::wstring_view(buffer.data(), n), false).value_or("");
        if (buffer.size() >= 32768) throw win32::os_error(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

bool AgentProcess::has_exited() {
    return process_ && WaitForSingleObject(as_handle(process_), 0) == WAIT_OBJECT_0;
}

void AgentProcess::terminate() {
    if (process_) TerminateProcess(as_handle(process_), 0);
    close();
}

void AgentProcess::close() {
    if (process_) CloseHandle(as_handle(process_));
    if (thread_) CloseHandle(as_handle(thread_));
    process_ = thread_ = 0;
}

AgentProcess start_process_in_session(uint32_t session, const std::string& command_line,
                                      const std::string& desktop) {
    auto command = win32::to_wide(command_line);
    auto desktop_name = win32::to_wide(desktop);
    if (!command || !desktop_name) throw win32::os_error(ERROR_NO_UNICODE_TRANSLATION);

    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw)) throw win32::os_error(GetLastError());
    OwnedHandle process_token(raw);

    HANDLE duplicated = nullptr;
    BOOL ok = DuplicateTokenEx(process_token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                               &duplicated);
    DWORD err = GetLastError();
    process_token.reset();
    if (!ok) throw win32::os_error(err);
    OwnedHandle token(duplicated);

    DWORD session_id = session;
    if (!SetTokenInformation(token.get(), TokenSessionId, &session_id, sizeof session_id)) {
        err = GetLastError();
        throw std::runtime_error(std::string("SetTokenInformation(TokenSessionId) failed: ") +
                                 win32::os_error(err).what());
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop_name->data();
    PROCESS_INFORMATION info{};
    BOOL created = CreateProcessAsUserW(token.get(), nullptr, command->data(), nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | HIGH_PRIORITY_CLASS,
                                        nullptr, nullptr, &startup, &info);
    err = GetLastError();
    token.reset();
    if (!created)
        throw std::runtime_error(std::string("CreateProcessAsUserW failed: ") + win32::os_error(err).what());
    return AgentProcess(reinterpret_cast<std::uintptr_t>(info.hProcess), reinterpret_cast<std::uintptr_t>(info.hThread),
                        info.dwProcessId);
}

}  // namespace mirovex::platform
