// Access lists of files and folders: restricting the state folder, and the
// check that a program about to run as the local system account cannot be
// replaced by anyone else.
#pragma once

#include <string>
#include <vector>

namespace mirovex::platform {

// Restricts a folder to the local system account and the Administrators group
// (protected access list, inherited by its files and subfolders). Returns
// false when the list could not be built or set; callers go on regardless.
bool restrict_folder_to_system_and_admins(const std::string& folder_utf8);

// The accounts other than the Administrators group, the local system account
// and TrustedInstaller that may change `path` (a file or a folder): write or
// append to it, add or delete its entries, delete it, or change its access
// list or owner, directly or through generic rights. Each account is named
// once, in the order of the list; a missing list (which grants everything)
// names "Everyone". Empty when no other account may. Throws OsError when the
// list cannot be read.
std::vector<std::string> accounts_that_may_change(const std::string& path_utf8);

}  // namespace mirovex::platform
