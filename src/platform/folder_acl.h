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
// and TrustedInstaller that may change or move a path, each named once: the
// path's owner first when it is one of them (`owner_first`), then those its
// access list names, in its order.
struct OtherAccounts {
    std::vector<std::string> names;
    bool owner_first = false;
    bool empty() const { return names.empty(); }
};

// The accounts that may change `path` (a file or a folder): its owner (who
// may always rewrite its access list), and whoever may write or append to
// it, add or delete its entries, delete it, or change its access list or
// owner, directly or through generic rights. A missing list (which grants
// everything) names "Everyone". Throws OsError when the owner or the list
// cannot be read.
OtherAccounts accounts_that_may_change(const std::string& path_utf8);

// The same accounts for the narrower rights that let someone move `folder`
// or one of its entries aside and put their own in its place: its owner, and
// whoever may delete or rename it or its entries or change its access list
// or owner. Adding new entries does not count. Asked of every folder from a
// program's own up to the root, it names everyone who could swap one of them.
//
// On the root of a volume, which cannot be renamed or deleted, neither counts
// the right to delete the path itself.
OtherAccounts accounts_that_may_move(const std::string& folder_utf8);

}  // namespace mirovex::platform
