// Linux has no Windows access lists; the folder keeps the rights it was made with.
#include "platform/folder_acl.h"

namespace mirovex::platform {

bool restrict_folder_to_system_and_admins(const std::string&) { return true; }

}  // namespace mirovex::platform
