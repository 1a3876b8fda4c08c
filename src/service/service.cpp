#include "service/service.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.h"
#include "common/log.h"
#include "platform/folder_acl.h"
#include "platform/os_error.h"
#include "platform/service_control.h"

namespace mirovex {
namespace {

void refuse_quote(const std::string& executable_path) {
    if (executable_path.find('"') != std::string::npos) throw Error("Unsafe quote character in executable path");
}

// The folder part of an executable's path; a root keeps its separator ("C:\" or "/").
std::string folder_of(const std::string& path) {
    size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) return ".";
    if (sep == 0 || path[sep - 1] == ':') return path.substr(0, sep + 1);
    return path.substr(0, sep);
}

// What a refusal advises: moving the program into a safe folder or, when the
// cause is the program file's owner, copying it there, since a moved file
// keeps its owner (a program downloaded and then moved into Program Files
// stays its user's).
constexpr const char* kMoveAdvice =
    "Move the program into a folder only administrators can change, such as Program Files, and install it from "
    "there.";
constexpr const char* kCopyAdvice =
    "A file that is moved keeps its owner, even inside Program Files: copy the program into a folder only "
    "administrators can change, such as Program Files, instead of moving it, and install the copy.";

// The accounts but the administrators' that may change `path`, as `who` reads it.
platform::OtherAccounts others_who_may(platform::OtherAccounts (*who)(const std::string&), const std::string& path) {
    try {
        return who(path);
    } catch (const platform::OsError& e) {
        throw Error::format("Could not read who may change \"{}\": {}", path, e.what());
    }
}

// The refusal: where the install was asked from, why, and what to do.
[[noreturn]] void refuse(const std::string& folder, const std::string& cause, const char* advice) {
    throw Error::format("Refusing to install the service from \"{}\": {}, and the service would run the program as "
                        "SYSTEM. {}",
                        folder, cause, advice);
}

// Throws the refusal when `accounts` names anyone: they may change what
// `what` names.
void refuse_if_any(const platform::OtherAccounts& accounts, const std::string& folder, const std::string& what) {
    if (accounts.empty()) return;
    refuse(folder, fmt::format("{} can be changed by {}", what, fmt::join(accounts.names, ", ")), kMoveAdvice);
}

// The service runs the executable as SYSTEM at every boot: whoever may change
// the file or its folder, or move any folder above it aside and put one of
// their own in its place, could have their own program run instead.
void refuse_changeable_location(const std::string& executable_path) {
    using platform::accounts_that_may_change, platform::accounts_that_may_move;
    const std::string folder = folder_of(executable_path);
    const std::string program = fmt::format("the program file \"{}\"", executable_path);
    const platform::OtherAccounts file = others_who_may(accounts_that_may_change, executable_path);
    if (file.owner_first) {
        std::string cause = fmt::format("{} belongs to {}, who can change it", program, file.names.front());
        if (file.names.size() > 1)
            cause += fmt::format(", as can {}", fmt::join(file.names.begin() + 1, file.names.end(), ", "));
        refuse(folder, cause, kCopyAdvice);
    }
    refuse_if_any(file, folder, program);
    refuse_if_any(others_who_may(accounts_that_may_change, folder), folder, "this folder");
    // Renaming a folder takes a right on the folder itself or on its parent:
    // each folder above, up to the root, is asked who may move it or its entries.
    for (std::string below = folder, above = folder_of(folder); above != below; below = above, above = folder_of(above))
        refuse_if_any(others_who_may(accounts_that_may_move, above), folder,
                      fmt::format("the folder \"{}\" above it", above));
}

struct RunningAgent {
    platform::AgentProcess process;
    uint32_t session;
};

// One round every poll period until a stop message: keep one agent in the
// active console session, replacing it when it exits or the session changes.
void supervise(const std::string& executable_path, StopChannel& stop) {
    std::optional<RunningAgent> agent;
    while (!stop.wait_for(kSupervisorPoll)) {
        uint32_t active = platform::active_console_session_id();
        if (active == platform::kNoConsoleSession) continue;
        if (agent) {
            if (!agent->process.has_exited() && agent->session == active) continue;
            log::info(log::kService, "Console session changed ({} -> {}) or agent exited; cycling worker",
                      agent->session, active);
            stop_agent(std::move(agent->process));
            agent.reset();
        }
        try {
            platform::AgentProcess started = start_agent(executable_path, active);
            log::info(log::kService, "Spawned headless SYSTEM DXGI agent (PID {}) in console session {}",
                      started.pid(), active);
            agent = RunningAgent{std::move(started), active};
        } catch (const std::exception& e) {
            log::warn(log::kService, "Failed to spawn agent in session {}: {}", active, e.what());
        }
    }
    if (agent) stop_agent(std::move(agent->process));
}

// The Win32 exit code of a STOPPED report after an error: the system's code
// when there is one, otherwise a service-specific code 1.
std::pair<uint32_t, uint32_t> exit_codes_for(const std::exception& e) {
    if (auto* os = dynamic_cast<const platform::OsError*>(&e); os && os->code() != 0) return {os->code(), 0};
    return {platform::kServiceSpecificError, 1};
}

}  // namespace

bool StopChannel::send() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++pending_;
    }
    arrived_.notify_one();
    return true;
}

bool StopChannel::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return pending_ > 0; })) return false;
    --pending_;
    return true;
}

void StopChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

uint32_t handle_service_control(uint32_t control, StopChannel& stop) {
    switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown: stop.send(); return platform::kNoError;
    case platform::kControlInterrogate: return platform::kNoError;
    default: return platform::kCallNotImplemented;
    }
}

void install_service() {
    std::string exe = platform::current_executable_path();
    refuse_quote(exe);
    refuse_changeable_location(exe);
    platform::create_service({kServiceName, kServiceDisplayName, fmt::format("\"{}\" --service", exe)});
}

void uninstall_service() {
    if (!platform::delete_service(kServiceName)) throw Error("Service not found");
}

void run_service_dispatcher() {
    try {
        platform::run_service_control_dispatcher(kServiceName, [] { run_session0_supervisor(); });
    } catch (const platform::OsError&) {
        throw Error("Windows Service dispatcher failed: IO error in winapi call");
    }
}

void run_session0_supervisor() {
    // The handler may outlive this function, so it shares the channel.
    auto stop = std::make_shared<StopChannel>();
    std::optional<platform::ServiceStatusHandle> status;
    try {
        status = platform::register_service_control_handler(
            kServiceName, [stop](uint32_t control) { return handle_service_control(control, *stop); });
        platform::report_service_status(*status, platform::ServiceState::Running);
        std::string exe = platform::current_executable_path();
        log::info(log::kService, "Session 0 supervisor active. Binary: {}", exe);
        supervise(exe, *stop);
        platform::report_service_status(*status, platform::ServiceState::Stopped);
    } catch (const std::exception& e) {
        // The line goes out first: once STOPPED is reported the manager may
        // end the process before anything after the report runs.
        log::error(log::kService, "Session 0 supervisor exited with error: {}", e.what());
        // Once the handler is registered the manager must hear that the
        // service stopped, or it stays RUNNING and the dispatcher never returns.
        if (status) {
            auto [win32_code, specific_code] = exit_codes_for(e);
            try {
                platform::report_service_status(*status, platform::ServiceState::Stopped, win32_code, specific_code);
            } catch (const std::exception&) {
            }
        }
    }
    stop->close();
}

platform::AgentProcess start_agent(const std::string& executable_path, uint32_t session) {
    refuse_quote(executable_path);
    return platform::start_process_in_session(
        session, fmt::format("\"{}\" --agent --session {}", executable_path, session), "winsta0\\default");
}

void stop_agent(platform::AgentProcess agent) { agent.terminate(); }

}  // namespace mirovex
