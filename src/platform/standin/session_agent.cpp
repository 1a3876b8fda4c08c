// Agent processes for tests. The active console session is the number in the
// file "console-session" of the folder named by MIROVEX_STANDIN_SERVICE_DIR
// (1 when the file is missing or unreadable), so a test can switch sessions.
// An agent is a child process started from the command line's quoted program
// path and its blank-separated arguments; the session is not otherwise used.
// MIROVEX_STANDIN_EXECUTABLE_PATH, when set, replaces the executable's own
// path; an empty value makes the path unavailable.
#include "platform/session_agent.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/environment.h"
#include "platform/os_error.h"

extern char** environ;

namespace mirovex::platform {
namespace {

constexpr uint32_t kFileNotFound = 2;

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        size_t close = line.find('"', 1);
        if (close == std::string::npos) return {};
        args.push_back(line.substr(1, close - 1));
        i = close + 1;
    }
    std::istringstream rest(line.substr(i));
    for (std::string word; rest >> word;) args.push_back(word);
    return args;
}

}  // namespace

uint32_t active_console_session_id() {
    auto dir = env_var("MIROVEX_STANDIN_SERVICE_DIR");
    if (!dir) return 1;
    std::ifstream in(std::filesystem::path(*dir) / "console-session");
    unsigned long long id = 1;
    if (!(in >> id)) return 1;
    return static_cast<uint32_t>(id);
}

std::string current_executable_path() {
    if (auto forced = env_var("MIROVEX_STANDIN_EXECUTABLE_PATH")) {
        if (forced->empty()) throw OsError(kFileNotFound, "The system cannot find the file specified.");
        return *forced;
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw OsError(static_cast<uint32_t>(ec.value()), ec.message());
    return path.string();
}

// process_ holds the child's pid until it has been reaped; thread_ is unused.
bool AgentProcess::has_exited() {
    if (!process_) return false;
    int status = 0;
    if (::waitpid(static_cast<pid_t>(process_), &status, WNOHANG) != static_cast<pid_t>(process_)) return false;
    process_ = 0;  // reaped: the pid may be reused from now on
    return true;
}

void AgentProcess::terminate() {
    if (process_) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        // Reaping stands for closing the handle; a killed child ends at once.
        ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
        process_ = 0;
    }
    close();
}

void AgentProcess::close() {
    if (process_) ::waitpid(static_cast<pid_t>(process_), nullptr, WNOHANG);
    process_ = thread_ = 0;
}

AgentProcess start_process_in_session(uint32_t, const std::string& command_line, const std::string&) {
    std::vector<std::string> args = split_command_line(command_line);
    if (args.empty()) throw std::runtime_error("CreateProcessAsUserW failed: " + format_os_error(87, "The parameter is incorrect."));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        throw std::runtime_error("CreateProcessAsUserW failed: " +
                                 format_os_error(static_cast<uint32_t>(rc), std::strerror(rc)));
    return AgentProcess(static_cast<std::uintptr_t>(pid), 0, static_cast<uint32_t>(pid));
}

}  // namespace mirovex::platform
