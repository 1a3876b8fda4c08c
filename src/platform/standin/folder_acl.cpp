// Linux has no Windows access lists; the folder keeps the rights it was made
// with. MIROVEX_STANDIN_FOLDER_ACL=fail makes the call fail, as it does on a
// volume without access lists.
#include "platform/folder_acl.h"

#include "platform/environment.h"

namespace mirovex::platform {

bool restrict_folder_to_system_and_admins(const std::string&) {
    return env_var("MIROVEX_STANDIN_FOLDER_ACL").value_or("") != "fail";
}

}  // namespace mirovex::platform
