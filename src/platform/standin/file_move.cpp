#include "platform/file_move.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mirovex::platform {
namespace {
OsError errno_error(int err) { return OsError(static_cast<uint32_t>(err), std::strerror(err)); }
}  // namespace

bool move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS) throw errno_error(err);
    // A file system without the no-replace rename: a new link fails on an
    // existing name, then the old name goes.
    if (link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        if (err == EEXIST) return false;
        throw errno_error(err);
    }
    unlink(from.c_str());
    return true;
}

}  // namespace mirovex::platform
