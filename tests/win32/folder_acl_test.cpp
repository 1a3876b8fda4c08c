// Wine accepts access lists without enforcing them on opening, so these tests
// check the calls' results, not who can open the folder afterwards. This Wine
// keeps no owner or list of its own for a file: it derives both from the Unix
// owner and mode bits, so the reading of owners and lists is tested on
// descriptors built in memory, Windows' own among them.
#include "platform/folder_acl.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os_error.h"
#include "platform/win32/access_list.h"
#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

std::string utf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

TEST(FolderAcl, RestrictsAnExistingFolderAndRefusesMissingOrInvalidPaths) {
    auto base = std::filesystem::temp_directory_path() / "mirovex-acl-test";
    std::filesystem::remove_all(base);
    auto folder = base / u8"BrenlowStudio" / u8"미로벡스";
    std::filesystem::create_directories(folder);

    EXPECT_TRUE(restrict_folder_to_system_and_admins(utf8(folder)));
    EXPECT_FALSE(restrict_folder_to_system_and_admins(utf8(base / u8"missing")));
    EXPECT_FALSE(restrict_folder_to_system_and_admins(""));
    EXPECT_FALSE(restrict_folder_to_system_and_admins("C:\\bad\xff\xfe"));

    std::filesystem::remove_all(base);
}

// The accounts that a descriptor's owner and list let use `rights`.
OtherAccounts accounts_for(const wchar_t* sddl, ACCESS_MASK rights) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr))
        throw std::runtime_error("bad SDDL");
    win32::LocalPtr<void> sd(raw);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) throw std::runtime_error("no DACL");
    if (!GetSecurityDescriptorOwner(raw, &owner, &defaulted)) throw std::runtime_error("no owner");
    return win32::accounts_granted(owner, present ? dacl : nullptr, rights);
}

const std::string users = "BUILTIN\\Users", everyone = "Everyone", user = "S-1-5-21-1-2-3-1001";
const std::string authenticated = "NT AUTHORITY\\Authenticated Users";

// Windows' own descriptors of the volume's root and of Program Files.
const wchar_t* const kVolumeRoot =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
// The list Windows gives the root of a data volume it formats.
const wchar_t* const kDataVolumeRoot =
    L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1301bf;;;AU)(A;OICIIO;SDGXGWGR;;;AU)(A;OICI;0x1200a9;;;BU)";
const wchar_t* const kProgramFiles =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    L"D:PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    L"(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;0x1301bf;;;SY)"
    L"(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
    L"(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";

struct Case {
    const wchar_t* sddl;
    std::vector<std::string> accounts;
    bool owner_first = false;  // the first of them is the owner
};

void expect_cases(const std::vector<Case>& cases, ACCESS_MASK rights) {
    for (const Case& c : cases) {
        OtherAccounts found = accounts_for(c.sddl, rights);
        EXPECT_EQ(found.names, c.accounts) << win32::to_utf8(c.sddl, false).value_or("");
        EXPECT_EQ(found.owner_first, c.owner_first) << win32::to_utf8(c.sddl, false).value_or("");
    }
}

TEST(FolderAcl, NamesTheAccountsBesidesTheAdministratorsThatMayChangeAPath) {
    expect_cases(
        {
            // Protected: only the administrators, the system and the installer
            // change it; users read and run it.
            {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", {}},
            {L"D:P(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;FR;;;WD)", {}},
            {kProgramFiles, {}},
            // Entries passed on to children only, and the creator-owner template.
            {L"D:P(A;OICIIO;FA;;;BU)(A;;FA;;;SY)(A;OICIIO;GA;;;CO)(A;;FA;;;CO)", {}},
            // Attributes alone do not let anyone replace the content.
            {L"D:P(A;;0x100;;;BU)", {}},
            // Each right that lets another account replace it or take it over.
            {L"D:P(A;;FA;;;SY)(A;;0x1301bf;;;BU)", {users}},  // modify
            {L"D:P(A;;0x2;;;BU)", {users}},                   // write data, or add a file to a folder
            {L"D:P(A;;0x4;;;BU)", {users}},                   // append, or add a subfolder
            {L"D:P(A;;0x40;;;BU)", {users}},                  // delete a folder's entries
            {L"D:P(A;;SD;;;BU)", {users}},                    // delete
            {L"D:P(A;;WD;;;BU)", {users}},                    // change the list
            {L"D:P(A;;WO;;;BU)", {users}},                    // take ownership
            {L"D:P(A;;GW;;;WD)", {everyone}},
            {L"D:(A;ID;GA;;;AU)", {authenticated}},  // inherited from the parent
            {L"D:P(A;;GA;;;BU)(A;;GA;;;WD)(A;;FA;;;BU)", {users, everyone}},
            // A denial is not weighed against a grant.
            {L"D:P(D;;FA;;;BU)(A;;FA;;;BU)", {users}},
            // An account the system cannot name is shown by its SID.
            {L"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)", {user}},
            // The system volume's root lets users add folders of their own; a
            // data volume's lets them modify it.
            {kVolumeRoot, {authenticated}},
            {kDataVolumeRoot, {authenticated}},
            // An owner other than the administrators may rewrite the list: a
            // downloaded program stays its user's, named once and first.
            {L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", {user}, true},
            {L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;BU)(A;;FA;;;S-1-5-21-1-2-3-1001)", {user, users}, true},
            {L"O:BUD:P(A;;FA;;;SY)", {users}, true},
            {L"O:SYD:P(A;;FA;;;SY)", {}},
            {L"O:BAD:P(A;;FA;;;BU)", {users}},
            // OWNER RIGHTS stands for the owner.
            {L"O:BAD:P(A;;FA;;;OW)", {}},
            {L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;OW)", {user}, true},
        },
        win32::kChangeRights);
    // No list at all grants everything to everyone.
    EXPECT_EQ(win32::accounts_granted(nullptr, nullptr, win32::kChangeRights).names, std::vector<std::string>{everyone});
}

TEST(FolderAcl, NamesTheAccountsBesidesTheAdministratorsThatMayMoveAFolderOrItsEntries) {
    expect_cases(
        {
            // Windows' own root and Program Files: adding folders is no move.
            {kVolumeRoot, {}},
            {kProgramFiles, {}},
            // A data volume's root lets the users delete it, which only a
            // folder that is not a root can be (the check's own rule).
            {kDataVolumeRoot, {authenticated}},
            {L"D:P(A;;0x6;;;BU)(A;;GW;;;WD)", {}},
            {L"D:P(A;OICIIO;GA;;;CO)(A;OICIIO;FA;;;AU)", {}},
            // Deleting or renaming it or its entries, or taking that right.
            {L"D:P(A;;SD;;;BU)", {users}},
            {L"D:P(A;;0x40;;;BU)", {users}},
            {L"D:P(A;;WD;;;BU)", {users}},
            {L"D:P(A;;WO;;;BU)", {users}},
            {L"D:P(A;;GA;;;WD)", {everyone}},
            // A folder a user made on the root: it inherits their modify right.
            {L"O:S-1-5-21-1-2-3-1001D:(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", {user, authenticated}, true},
            {L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)", {user}, true},
        },
        win32::kMoveRights);
}

// Wine, as Windows, keeps its drives C: and Z: (the Unix root) as volumes of
// their own. (A drive defined to stand for a folder cannot be shown here:
// this Wine accepts the definition, but no path through the drive opens.)
TEST(FolderAcl, TellsTheRootsOfVolumesFromOtherPaths) {
    for (const wchar_t* root : {L"C:\\", L"c:\\", L"C:/", L"\\\\?\\C:\\", L"Z:\\"})
        EXPECT_TRUE(win32::is_volume_root(root)) << win32::to_utf8(root, false).value_or("");
    for (const wchar_t* other :
         {L"C:\\windows", L"C:\\windows\\", L"C:", L"C:\\\\", L"\\\\?\\C:", L"\\\\server\\share\\",
          L"\\\\?\\UNC\\server\\share\\", L"\\", L"", L"1:\\", L"Q:\\"})
        EXPECT_FALSE(win32::is_volume_root(other)) << win32::to_utf8(other, false).value_or("");
}

// This Wine derives a path's owner and list from its Unix owner and mode:
// the owner is the Wine user (or ANONYMOUS LOGON for another Unix account),
// an owner set with SetNamedSecurityInfoW is accepted but not kept, and a
// list set with it comes back only as far as the mode bits can hold it.
TEST(FolderAcl, ReadsTheOwnersAndListsOfRealPaths) {
    auto base = std::filesystem::temp_directory_path() / u8"mirovex-acl-who 미로벡스";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto file = base / "MirovexHost-Win64.exe";
    std::ofstream(file) << "MZ";
    // Made by the user, both are the user's to change and move.
    const OtherAccounts moved = accounts_that_may_move(utf8(base));
    const std::vector<std::string> own = moved.names;
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(moved.owner_first);
    EXPECT_EQ(accounts_that_may_change(utf8(base)).names, own);
    EXPECT_EQ(accounts_that_may_change(utf8(file)).names, own);

    auto set = [&](const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr));
        win32::LocalPtr<void> sd(raw);
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted);
        GetSecurityDescriptorOwner(raw, &owner, &defaulted);
        SECURITY_INFORMATION what = (owner ? OWNER_SECURITY_INFORMATION : 0) |
                                    (present ? DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION : 0);
        std::wstring path = base.wstring();
        EXPECT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
    };
    // Everyone given full control: a right to move it and its entries.
    set(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)");
    EXPECT_EQ(accounts_that_may_move(utf8(base)).names, (std::vector<std::string>{own[0], everyone}));
    // Given to the system: the list shrinks back, the owner stays the user.
    set(L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)");
    EXPECT_EQ(accounts_that_may_move(utf8(base)).names, own);

    EXPECT_THROW(accounts_that_may_change(utf8(base / "missing.exe")), OsError);
    EXPECT_THROW(accounts_that_may_move(utf8(base / "missing")), OsError);
    EXPECT_THROW(accounts_that_may_change(""), OsError);
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace mirovex::platform
