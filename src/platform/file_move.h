// Moving a file to another name without ever replacing an existing file.
#pragma once

#include <filesystem>

#include "platform/os_error.h"

namespace mirovex::platform {

// Moves `from` to `to` (on the same volume). False, with nothing changed,
// when `to` already exists; throws OsError for any other failure.
bool move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirovex::platform
