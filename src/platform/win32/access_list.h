// The reading of an owner and an access list behind accounts_that_may_change
// and accounts_that_may_move, apart from the file system so that tests can
// hand it any of them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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
std::vector<std::string> accounts_granted(PSID owner, const ACL* dacl, ACCESS_MASK rights);

}  // namespace mirovex::platform::win32
