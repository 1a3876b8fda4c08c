#include "platform/shared_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirovex::platform {

struct SharedFileReader::Handle {
    explicit Handle(int f) : fd(f) {}
    ~Handle() { ::close(fd); }
    int fd;
};

SharedFileReader::SharedFileReader(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
SharedFileReader::SharedFileReader(SharedFileReader&&) noexcept = default;
SharedFileReader& SharedFileReader::operator=(SharedFileReader&&) noexcept = default;
SharedFileReader::~SharedFileReader() = default;

std::optional<SharedFileReader> SharedFileReader::open(const std::filesystem::path& path) {
    // POSIX never locks others out; a folder opens here but not on Windows,
    // so it is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto handle = std::make_unique<Handle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return SharedFileReader(std::move(handle));
}

std::optional<uint64_t> SharedFileReader::size() const {
    struct stat st {};
    if (::fstat(handle_->fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<size_t> SharedFileReader::read(std::span<uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(handle_->fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace mirovex::platform
