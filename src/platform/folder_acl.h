// Restricts a folder to the local system account and the Administrators group
// (protected access list, inherited by its files and subfolders). Returns
// false when the list could not be built or set; callers go on regardless.
#pragma once

#include <string>

namespace mirovex::platform {

bool restrict_folder_to_system_and_admins(const std::string& folder_utf8);

}  // namespace mirovex::platform
