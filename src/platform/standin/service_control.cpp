// A service manager for tests. The registry is the JSON file "services.json"
// in the folder named by MIROVEX_STANDIN_ROOT (without that variable the
// manager cannot be opened). A test plays the manager that starts a service:
// it runs the program with MIROVEX_STANDIN_SERVICE_DIR naming a folder that
// holds a FIFO "control" (each line written there is one control code). The
// dispatcher appends every status report to "status.log" there (one JSON
// object a line) and every handled control with its result to "controls.log".
// Without that variable the dispatcher fails as it does outside the manager.
// Windows may end a service's process as soon as it reports STOPPED; with
// MIROVEX_STANDIN_SERVICE_EXIT_AT_STOP=1 the stand-in does so at once.
#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/os_error.h"

namespace mirovex::platform {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr uint32_t kNotConnected = 1063;
constexpr uint32_t kServiceNotInExe = 1083;
constexpr uint32_t kServiceExists = 1073;

OsError os_error(uint32_t code) {
    switch (code) {
    case kAccessDenied: return OsError(code, "Access is denied.");
    case kServiceDoesNotExist: return OsError(code, "The specified service does not exist as an installed service.");
    case kNotConnected: return OsError(code, "The service process could not connect to the service controller.");
    case kServiceNotInExe: return OsError(code, "The executable program that this service is configured to run in does not implement the service.");
    case kServiceExists: return OsError(code, "The specified service already exists.");
    default: return OsError(code, "");
    }
}

fs::path registry_path() {
    auto root = env_var("MIROVEX_STANDIN_ROOT");
    if (!root || root->empty()) throw os_error(kAccessDenied);
    return fs::path(*root) / "services.json";
}

nlohmann::json read_registry(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    auto j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

void write_registry(const fs::path& path, const nlohmann::json& registry) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << registry.dump(2) << '\n';
    if (!out) throw os_error(kAccessDenied);
}

void append_line(const fs::path& path, const std::string& line) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << '\n';
}

// The one running dispatcher of the process.
struct Dispatcher {
    std::string name;
    fs::path dir;
    std::mutex mutex;
    bool stopped = false;
    ServiceControlHandler* handler = nullptr;
};
std::mutex g_mutex;
Dispatcher* g_dispatcher = nullptr;
std::list<ServiceControlHandler> g_handlers;  // kept for the rest of the process

void deliver_controls(Dispatcher& d, std::string& pending) {
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        uint32_t control = 0;
        std::istringstream(line) >> control;
        ServiceControlHandler* handler;
        {
            std::lock_guard lock(d.mutex);
            handler = d.handler;
        }
        uint32_t result = handler ? (*handler)(control) : kCallNotImplemented;
        append_line(d.dir / "controls.log", std::to_string(control) + " " + std::to_string(result));
    }
}

}  // namespace

void create_service(const ServiceRegistration& registration) {
    fs::path path = registry_path();
    nlohmann::json registry = read_registry(path);
    if (registry.contains(registration.name)) throw os_error(kServiceExists);
    registry[registration.name] = {
        {"displayName", registration.display_name},
        {"binaryPath", registration.binary_path},
        {"serviceType", "SERVICE_WIN32_OWN_PROCESS"},
        {"startType", "SERVICE_AUTO_START"},
        {"errorControl", "SERVICE_ERROR_NORMAL"},
        {"account", "LocalSystem"},
    };
    write_registry(path, registry);
}

bool delete_service(const std::string& name) {
    fs::path path = registry_path();
    nlohmann::json registry = read_registry(path);
    if (!registry.contains(name)) return false;
    registry.erase(name);
    write_registry(path, registry);
    return true;
}

void run_service_control_dispatcher(const std::string& name, std::function<void()> service_main) {
    auto dir = env_var("MIROVEX_STANDIN_SERVICE_DIR");
    if (!dir || dir->empty()) throw os_error(kNotConnected);
    int fd = ::open((fs::path(*dir) / "control").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw os_error(kNotConnected);

    Dispatcher d;
    d.name = name;
    d.dir = *dir;
    {
        std::lock_guard lock(g_mutex);
        g_dispatcher = &d;
    }
    std::thread service_thread(std::move(service_main));
    std::string pending;
    for (;;) {
        {
            std::lock_guard lock(d.mutex);
            if (d.stopped) break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
            deliver_controls(d, pending);
        }
    }
    service_thread.join();
    {
        std::lock_guard lock(g_mutex);
        g_dispatcher = nullptr;
    }
    ::close(fd);
}

ServiceStatusHandle register_service_control_handler(const std::string& name, ServiceControlHandler handler) {
    std::lock_guard lock(g_mutex);
    if (!g_dispatcher) throw os_error(kNotConnected);
    if (g_dispatcher->name != name) throw os_error(kServiceNotInExe);
    ServiceControlHandler* kept = &g_handlers.emplace_back(std::move(handler));
    std::lock_guard dlock(g_dispatcher->mutex);
    g_dispatcher->handler = kept;
    return ServiceStatusHandle{reinterpret_cast<std::uintptr_t>(g_dispatcher)};
}

void report_service_status(ServiceStatusHandle handle, ServiceState state, uint32_t win32_exit_code,
                           uint32_t service_specific_exit_code) {
    auto* d = reinterpret_cast<Dispatcher*>(handle.value);
    bool running = state == ServiceState::Running;
    nlohmann::json record = {
        {"serviceType", "SERVICE_WIN32_OWN_PROCESS"},
        {"state", running ? "SERVICE_RUNNING" : "SERVICE_STOPPED"},
        {"controlsAccepted", running ? "SERVICE_ACCEPT_STOP|SERVICE_ACCEPT_SHUTDOWN" : ""},
        {"win32ExitCode", win32_exit_code},
        {"serviceSpecificExitCode", service_specific_exit_code},
        {"checkPoint", 0},
        {"waitHint", 0},
    };
    append_line(d->dir / "status.log", record.dump());
    if (!running && env_var("MIROVEX_STANDIN_SERVICE_EXIT_AT_STOP").value_or("") == "1") ::_exit(0);
    if (!running) {
        std::lock_guard lock(d->mutex);
        d->stopped = true;
    }
}

}  // namespace mirovex::platform
