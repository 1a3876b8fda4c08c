// The reading of an owner and an access list behind accounts_that_may_change
// and accounts_that_may_move, apart from the file system so that tests can
// hand it any of them.
#pragma once

#include <windows.h>

#include <string>

#include "platform/folder_acl.h"

namespace mirovex::platform::win32 {

// Rights that let an account replace what a path holds or take it over. On
// a folder FILE_WRITE_DATA adds files and FILE_APPEND_DATA subfolders.
inline constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                             WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights that let an account move a folder or its entries aside: deleting or
// renaming them, or giving itself that right. Generic write adds entries only.
inline constexpr ACCESS_MASK kMoveRights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// The accounts other than the Administrators group, the local system account
// and TrustedInstaller that may use one of `rights` on what `dacl` guards:
// `owner` (when given), then those the list grants any of them; "Everyone"
// for no list. Throws OsError for a list that cannot be walked.
OtherAccounts accounts_granted(PSID owner, const ACL* dacl, ACCESS_MASK rights);

// Whether `path` is the root of a drive that is a local volume of its own
// ("D:\", also written "\\?\D:\"), which nobody can rename or delete. A drive
// that stands for a folder or a share, whose folder may be moved, is not;
// nor is a volume mounted in a folder, which is renamed as an entry of the
// folder it is mounted in, nor a share's root.
bool is_volume_root(const std::wstring& path);

}  // namespace mirovex::platform::win32
