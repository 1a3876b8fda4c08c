// Reading a file that other programs may go on writing, renaming or deleting
// while it is read (a file dropped on the viewer window, for instance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace mirovex::platform {

class SharedFileReader {
public:
    struct Handle;

    // Opens an existing file for reading, sharing read, write and delete with
    // other openers. None when it cannot be opened; a folder cannot.
    static std::optional<SharedFileReader> open(const std::filesystem::path& path);

    SharedFileReader(SharedFileReader&&) noexcept;
    SharedFileReader& operator=(SharedFileReader&&) noexcept;
    ~SharedFileReader();

    // The file's length from its metadata; none when that cannot be read.
    std::optional<uint64_t> size() const;
    // Reads up to buffer.size() bytes at the current position: the count
    // read, 0 at the end, none on a read error.
    std::optional<size_t> read(std::span<uint8_t> buffer);

private:
    explicit SharedFileReader(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> handle_;
};

}  // namespace mirovex::platform
