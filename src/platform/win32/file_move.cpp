#include "platform/file_move.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {

bool move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    // A folder of that name is refused as "access denied": the name is taken.
    if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    throw win32::os_error(err);
}

}  // namespace mirovex::platform
