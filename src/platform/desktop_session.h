// What the standalone GUI needs of the user's session: the path of the
// running executable, one instance per session, and the autostart value in
// the current user's Run key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirovex::platform {

// The full path of the running executable as UTF-8 (invalid UTF-16 becomes
// U+FFFD). Throws OsError when the system cannot tell.
std::string executable_path();

// A named mutex of the session, taken with initial ownership and held until
// the object is destroyed.
class InstanceMutex {
public:
    // Throws OsError when the mutex cannot be created.
    explicit InstanceMutex(const std::string& name);
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;
    // The mutex existed already: another instance runs in this session.
    bool already_exists() const { return already_exists_; }

private:
    std::uintptr_t handle_ = 0;
    bool already_exists_ = false;
};

// Values under HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.
enum class RunKeyStep { Open, Write, Delete };
struct RunKeyFailure {
    RunKeyStep step;
    uint32_t code;
    std::string text;  // the system's text for the code (may be empty)
};
// Whether the value exists (its data is not read).
bool run_value_exists(const std::string& name);
// Writes a REG_SZ value: `data` as UTF-16 with its terminating NUL counted.
std::optional<RunKeyFailure> write_run_value(const std::string& name, const std::string& data);
// Deletes the value; a missing key or value is no failure.
std::optional<RunKeyFailure> delete_run_value(const std::string& name);

}  // namespace mirovex::platform
