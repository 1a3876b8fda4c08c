// The service control manager through the Win32 service interface. Every
// manager and service handle is closed on every path; close failures are
// ignored.
#include "platform/service_control.h"

#include <windows.h>

#include <list>
#include <memory>
#include <mutex>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

struct ServiceHandleCloser {
    void operator()(SC_HANDLE h) const {
        if (h) CloseServiceHandle(h);
    }
};
using OwnedServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

std::wstring wide_or_throw(const std::string& text) {
    auto wide = win32::to_wide(text);
    if (!wide) throw win32::os_error(ERROR_NO_UNICODE_TRANSLATION);
    return *wide;
}

OwnedServiceHandle open_manager() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) throw win32::os_error(GetLastError());
    return OwnedServiceHandle(scm);
}

// The dispatcher calls a plain function: the service main of this process's
// one dispatcher lives here while it runs.
std::function<void()>* g_service_main = nullptr;

void WINAPI service_main_entry(DWORD, LPWSTR*) {
    if (g_service_main) (*g_service_main)();
}

// Handlers stay alive for the rest of the process: the manager may call one
// until the process ends.
std::mutex g_handlers_mutex;
std::list<ServiceControlHandler> g_handlers;

DWORD WINAPI handler_entry(DWORD control, DWORD, LPVOID, LPVOID context) {
    try {
        return (*static_cast<ServiceControlHandler*>(context))(control);
    } catch (...) {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace

void create_service(const ServiceRegistration& registration) {
    std::wstring name = wide_or_throw(registration.name);
    std::wstring display = wide_or_throw(registration.display_name);
    std::wstring binary = wide_or_throw(registration.binary_path);
    OwnedServiceHandle manager = open_manager();
    SC_HANDLE service = CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    DWORD err = GetLastError();
    manager.reset();
    if (!service) throw win32::os_error(err);
    CloseServiceHandle(service);
}

bool delete_service(const std::string& name) {
    std::wstring wide = wide_or_throw(name);
    OwnedServiceHandle manager = open_manager();
    OwnedServiceHandle service(OpenServiceW(manager.get(), wide.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return false;
    BOOL deleted = DeleteService(service.get());
    DWORD err = GetLastError();
    service.reset();
    manager.reset();
    if (!deleted) throw win32::os_error(err);
    return true;
}

void run_service_control_dispatcher(const std::string& name, std::function<void()> service_main) {
    std::wstring wide = wide_or_throw(name);
    g_service_main = &service_main;
    SERVICE_TABLE_ENTRYW table[] = {{wide.data(), &service_main_entry}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherW(table);
    DWORD err = GetLastError();
    g_service_main = nullptr;
    if (!ok) throw win32::os_error(err);
}

ServiceStatusHandle register_service_control_handler(const std::string& name, ServiceControlHandler handler) {
    std::wstring wide = wide_or_throw(name);
    ServiceControlHandler* kept;
    {
        std::lock_guard lock(g_handlers_mutex);
        kept = &g_handlers.emplace_back(std::move(handler));
    }
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(wide.c_str(), &handler_entry, kept);
    if (!h) throw win32::os_error(GetLastError());
    return ServiceStatusHandle{reinterpret_cast<std::uintptr_t>(h)};
}

void report_service_status(ServiceStatusHandle handle, ServiceState state, uint32_t win32_exit_code,
                           uint32_t service_specific_exit_code) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state == ServiceState::Running ? SERVICE_RUNNING : SERVICE_STOPPED;
    status.dwControlsAccepted = state == ServiceState::Running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = win32_exit_code;
    status.dwServiceSpecificExitCode = service_specific_exit_code;
    if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &status))
        throw win32::os_error(GetLastError());
}

}  // namespace mirovex::platform
