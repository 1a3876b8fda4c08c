// Linux has no Windows access lists. Restricting a folder keeps the rights
// it was made with; MIROVEX_STANDIN_FOLDER_ACL=fail makes the call fail, as
// it does on a volume without access lists. Who may change or move a path is
// read from its owner and mode bits, with root in the place of the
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
namespace {

struct stat stat_or_throw(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        throw OsError(static_cast<uint32_t>(err), std::strerror(err));
    }
    return st;
}

// The owner may change the mode bits, so an owner other than root counts
// whatever they say.
void add_owner(const struct stat& st, OtherAccounts& accounts) {
    if (st.st_uid == 0) return;
    const passwd* user = ::getpwuid(st.st_uid);
    accounts.names.push_back(user ? user->pw_name : "uid " + std::to_string(st.st_uid));
    accounts.owner_first = true;
}

// The group and the others, each when it has all of `bits` (the group only
// when it is not root's).
void add_classes(const struct stat& st, mode_t group_bits, mode_t other_bits, OtherAccounts& accounts) {
    if ((st.st_mode & group_bits) == group_bits && st.st_gid != 0) {
        const group* g = ::getgrgid(st.st_gid);
        accounts.names.push_back("group " + (g ? std::string(g->gr_name) : std::to_string(st.st_gid)));
    }
    if ((st.st_mode & other_bits) == other_bits) accounts.names.push_back("Everyone");
}

}  // namespace

bool restrict_folder_to_system_and_admins(const std::string&) {
    return env_var("MIROVEX_STANDIN_FOLDER_ACL").value_or("") != "fail";
}

OtherAccounts accounts_that_may_change(const std::string& path_utf8) {
    struct stat st = stat_or_throw(path_utf8);
    OtherAccounts accounts;
    add_owner(st, accounts);
    add_classes(st, S_IWGRP, S_IWOTH, accounts);
    return accounts;
}

// Renaming or deleting an entry takes write and search rights on its folder;
// the sticky bit leaves that to the entry's owner and the folder's, and the
// owners along the path are asked of themselves. No bit of a folder's own
// lets anyone rename it, so a mount point's root needs no rule of its own.
OtherAccounts accounts_that_may_move(const std::string& folder_utf8) {
    struct stat st = stat_or_throw(folder_utf8);
    OtherAccounts accounts;
    add_owner(st, accounts);
    if (!(st.st_mode & S_ISVTX)) add_classes(st, S_IWGRP | S_IXGRP, S_IWOTH | S_IXOTH, accounts);
    return accounts;
}

}  // namespace mirovex::platform
