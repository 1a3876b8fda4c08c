// Writing a file so that it survives a power loss: its bytes reach the disk
// before the call returns, and a folder's entries (a new or renamed file)
// can be flushed too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/os_error.h"

namespace mirovex::platform {

// Creates `path` (which must not exist), writes `data` and flushes it to the
// disk. Throws OsError; a file left half written is removed.
void write_new_file_flushed(const std::filesystem::path& path, std::span<const uint8_t> data);

// Flushes the folder's entries, so that a rename inside it is on the disk.
// On Windows the file system journals renames itself: nothing to do.
void flush_folder(const std::filesystem::path& folder);

}  // namespace mirovex::platform
