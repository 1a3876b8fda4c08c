// The service control manager: registering and deleting a service, the
// control dispatcher, the control handler and status reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mirovex::platform {

// A service registered as its own process, started automatically, with
// normal error control, running as the local system account; no load-order
// group, dependencies, description or recovery actions.
struct ServiceRegistration {
    std::string name;
    std::string display_name;
    std::string binary_path;  // the command line the manager starts
};

// Registers the service (not started). Throws OsError: the manager cannot be
// opened, or the service cannot be created (for example it exists already).
void create_service(const ServiceRegistration& registration);

// Deletes the service's registration. Returns false when the service cannot
// be opened, whatever the reason; throws OsError when the manager cannot be
// opened or the deletion fails.
bool delete_service(const std::string& name);

// Control codes and handler results, as the service manager numbers them.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kServiceSpecificError = 1066;

// Connects the process to the service manager as the one service `name`
// whose service main is `service_main` (run on a thread of its own). Blocks
// until the service has reported that it stopped. Throws OsError when the
// process was not started by the service manager.
void run_service_control_dispatcher(const std::string& name, std::function<void()> service_main);

// Receives a control code and returns the code the manager gets back. It
// runs on the dispatcher's thread and must not block.
using ServiceControlHandler = std::function<uint32_t(uint32_t control)>;

struct ServiceStatusHandle {
    std::uintptr_t value = 0;  // owned by the manager; never closed
};

// Registers the control handler of service `name`; the handler is kept for
// the rest of the process, since the manager may call it until then.
// Throws OsError.
ServiceStatusHandle register_service_control_handler(const std::string& name, ServiceControlHandler handler);

enum class ServiceState { Running, Stopped };

// Reports the service's state: own-process type, check point and wait hint 0;
// RUNNING accepts stop and shutdown, STOPPED accepts nothing. Throws OsError.
void report_service_status(ServiceStatusHandle handle, ServiceState state, uint32_t win32_exit_code = 0,
                           uint32_t service_specific_exit_code = 0);

}  // namespace mirovex::platform
