// Linux has no Windows access lists. Restricting a folder keeps the rights
// it was made with; MIROVEX_STANDIN_FOLDER_ACL=fail makes the call fail, as
// it does on a volume without access lists. Who may change a path is read
// from its owner and mode bits, with root in the place of the
// administrators and the system account.
#include "platform/folder_acl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/environment.h"
#include "platform/os_error.h"

namespace mirovex::platform {

bool restrict_folder_to_system_and_admins(const std::string&) {
    return env_var("MIROVEX_STANDIN_FOLDER_ACL").value_or("") != "fail";
}

std::vector<std::string> accounts_that_may_change(const std::string& path_utf8) {
    struct stat st {};
    if (::stat(path_utf8.c_str(), &st) != 0) {
        int err = errno;
        throw OsError(static_cast<uint32_t>(err), std::strerror(err));
    }
    std::vector<std::string> accounts;
    // The owner may change the mode bits, so an owner other than root counts
    // whatever they say.
    if (st.st_uid != 0) {
        const passwd* user = ::getpwuid(st.st_uid);
        accounts.push_back(user ? user->pw_name : "uid " + std::to_string(st.st_uid));
    }
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
        const group* g = ::getgrgid(st.st_gid);
        accounts.push_back("group " + (g ? std::string(g->gr_name) : std::to_string(st.st_gid)));
    }
    if (st.st_mode & S_IWOTH) accounts.push_back("Everyone");
    return accounts;
}

}  // namespace mirovex::platform
