// The session's named objects and the Run key, kept in files: a mutex is an
// exclusive lock on $MIROVEX_STANDIN_ROOT/mutex/<name>, held until the object
// goes (or the process ends); each Run value is the file
// $MIROVEX_STANDIN_ROOT/hkcu-run/<name> holding the value's exact bytes
// (UTF-16LE with the NUL). While the file hkcu-run.deny exists, writing and
// deleting fail with access denied, as a key without write access does.
#include "platform/desktop_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/os_error.h"

namespace mirovex::platform {
namespace {

namespace fs = std::filesystem;

fs::path root() {
    auto r = env_var("MIROVEX_STANDIN_ROOT");
    return r && !r->empty() ? fs::path(*r) : fs::temp_directory_path() / "mirovex-standin";
}

std::string file_name_of(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(c == '/' || c == '\\' ? '_' : c);
    return out;
}

bool run_key_denied() { return fs::exists(root() / "hkcu-run.deny"); }

RunKeyFailure denied(RunKeyStep step) { return RunKeyFailure{step, 5, "Access is denied."}; }

}  // namespace

std::string executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw OsError(uint32_t(ec.value()), ec.message());
    return p.string();
}

InstanceMutex::InstanceMutex(const std::string& name) {
    fs::path dir = root() / "mutex";
    std::error_code ec;
    fs::create_directories(dir, ec);
    int fd = ::open((dir / file_name_of(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw OsError(5, "Access is denied.");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) already_exists_ = true;
    handle_ = std::uintptr_t(fd);
}

InstanceMutex::~InstanceMutex() { ::close(int(handle_)); }

bool run_value_exists(const std::string& name) { return fs::is_regular_file(root() / "hkcu-run" / file_name_of(name)); }

std::optional<RunKeyFailure> write_run_value(const std::string& name, const std::string& data) {
    std::error_code ec;
    fs::create_directories(root() / "hkcu-run", ec);
    if (ec) return RunKeyFailure{RunKeyStep::Open, 5, "Access is denied."};
    if (run_key_denied()) return denied(RunKeyStep::Write);
    std::u16string units = utf8_to_utf16(data);
    units.push_back(u'\0');
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(char(u & 0xFF));
        bytes.push_back(char(u >> 8));
    }
    std::ofstream out(root() / "hkcu-run" / file_name_of(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out.flush()) return RunKeyFailure{RunKeyStep::Write, 5, "Access is denied."};
    return std::nullopt;
}

std::optional<RunKeyFailure> delete_run_value(const std::string& name) {
    fs::path value = root() / "hkcu-run" / file_name_of(name);
    if (!fs::exists(value)) return std::nullopt;
    if (run_key_denied()) return denied(RunKeyStep::Delete);
    std::error_code ec;
    fs::remove(value, ec);
    if (ec) return RunKeyFailure{RunKeyStep::Delete, 5, "Access is denied."};
    return std::nullopt;
}

}  // namespace mirovex::platform
