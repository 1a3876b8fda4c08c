#include "platform/shared_file.h"

#include <windows.h>

namespace mirovex::platform {

struct SharedFileReader::Handle {
    explicit Handle(HANDLE h) : file(h) {}
    ~Handle() { CloseHandle(file); }
    HANDLE file;
};

SharedFileReader::SharedFileReader(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
SharedFileReader::SharedFileReader(SharedFileReader&&) noexcept = default;
SharedFileReader& SharedFileReader::operator=(SharedFileReader&&) noexcept = default;
SharedFileReader::~SharedFileReader() = default;

std::optional<SharedFileReader> SharedFileReader::open(const std::filesystem::path& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    return SharedFileReader(std::make_unique<Handle>(h));
}

std::optional<uint64_t> SharedFileReader::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_->file, &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

std::optional<size_t> SharedFileReader::read(std::span<uint8_t> buffer) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(buffer.size() > 0x7fffffff ? 0x7fffffff : buffer.size());
    if (!ReadFile(handle_->file, buffer.data(), want, &got, nullptr)) return std::nullopt;
    return static_cast<size_t>(got);
}

}  // namespace mirovex::platform
