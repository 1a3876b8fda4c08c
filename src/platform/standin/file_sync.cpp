#include "platform/file_sync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace mirovex::platform {
namespace {

OsError errno_error(int err) { return OsError(static_cast<uint32_t>(err), std::strerror(err)); }

// Owns one descriptor; closing reports its own failure only through close_checked.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close_checked() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

}  // namespace

void write_new_file_flushed(const std::filesystem::path& path, std::span<const uint8_t> data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw errno_error(errno);
    int err = 0;
    for (size_t done = 0; done < data.size() && err == 0;) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (fd.close_checked() != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        throw errno_error(err);
    }
}

void flush_folder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw errno_error(errno);
    if (::fsync(fd.get()) != 0) throw errno_error(errno);
}

}  // namespace mirovex::platform
