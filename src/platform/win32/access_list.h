// The reading of an access list behind accounts_that_may_change, apart from
// the file system so that tests can hand it any list.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace mirovex::platform::win32 {

// The accounts other than the Administrators group, the local system account
// and TrustedInstaller that `dacl` grants a right to change what it guards;
// "Everyone" for no list. Throws OsError for a list that cannot be walked.
std::vector<std::string> accounts_granted_change(const ACL* dacl);

}  // namespace mirovex::platform::win32
