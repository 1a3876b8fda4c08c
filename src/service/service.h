// The Windows service: install and uninstall, the dispatcher that "--service"
// runs, and the Session 0 supervisor that keeps one agent ("--agent") alive in
// the active console session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/session_agent.h"

namespace mirovex {

inline constexpr const char* kServiceName = "BrenlowMirovexHost";
inline constexpr const char* kServiceDisplayName = "Brenlow Mirovex Zero-Trust Host Service";
inline constexpr std::chrono::milliseconds kSupervisorPoll{1200};

// Registers the service (not started). Throws.
void install_service();
// Deletes the registration; "Service not found" when it cannot be opened.
void uninstall_service();
// Blocks while the service runs; fails with "Windows Service dispatcher
// failed: IO error in winapi call" outside the service manager.
void run_service_dispatcher();
// The service main.
void run_session0_supervisor();

// Control handler to supervisor: empty messages, never blocking the sender.
class StopChannel {
public:
    // False when the channel is closed (the message is dropped).
    bool send();
    // True when a message arrived within `timeout`, consuming it.
    bool wait_for(std::chrono::milliseconds timeout);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    unsigned pending_ = 0;
    bool closed_ = false;
};

// The control handler's rule: stop and shutdown send on `stop`; the result is
// the code the service manager gets back.
uint32_t handle_service_control(uint32_t control, StopChannel& stop);

// Starts "--agent" in console session `session` on "winsta0\default". Throws.
platform::AgentProcess start_agent(const std::string& executable_path, uint32_t session);
// Ends the agent without waiting for it; failures are ignored.
void stop_agent(platform::AgentProcess agent);

}  // namespace mirovex
