// Wine accepts access lists without enforcing them on opening, so these tests
// check the calls' results, not who can open the folder afterwards. This Wine
// keeps no list of its own for a file: it derives one from the Unix owner and
// mode bits (the owner may always change it), so the reading of lists is
// tested on lists built in memory.
#include "platform/folder_acl.h"

#include <windows.h>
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

std::vector<std::string> accounts_for(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr))
        throw std::runtime_error("bad SDDL");
    win32::LocalPtr<void> sd(raw);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) throw std::runtime_error("no DACL");
    return win32::accounts_granted_change(present ? dacl : nullptr);
}

TEST(FolderAcl, NamesTheAccountsBesidesTheAdministratorsThatAListLetsChangeAPath) {
    const std::string users = "BUILTIN\\Users", everyone = "Everyone";
    struct Case {
        const wchar_t* sddl;
        std::vector<std::string> accounts;
    };
    const Case cases[] = {
        // Protected: only the administrators, the system and the installer
        // change it; users read and run it.
        {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", {}},
        {L"D:P(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;FR;;;WD)", {}},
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
        {L"D:(A;ID;GA;;;AU)", {"NT AUTHORITY\\Authenticated Users"}},  // inherited from the parent
        {L"D:P(A;;GA;;;BU)(A;;GA;;;WD)(A;;FA;;;BU)", {users, everyone}},
        // A denial is not weighed against a grant.
        {L"D:P(D;;FA;;;BU)(A;;FA;;;BU)", {users}},
        // An account the system cannot name is shown by its SID.
        {L"D:P(A;;FA;;;S-1-5-21-1-2-3-1001)", {"S-1-5-21-1-2-3-1001"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accounts_for(c.sddl), c.accounts) << win32::to_utf8(c.sddl, false).value_or("");
    // No list at all grants everything to everyone.
    EXPECT_EQ(win32::accounts_granted_change(nullptr), std::vector<std::string>{everyone});
}

TEST(FolderAcl, ReadsTheListsOfRealPaths) {
    auto base = std::filesystem::temp_directory_path() / u8"mirovex-acl-who 미로벡스";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto file = base / "MirovexHost-Win64.exe";
    std::ofstream(file) << "MZ";
    // Made by the user, both are the user's to change.
    EXPECT_FALSE(accounts_that_may_change(utf8(base)).empty());
    EXPECT_FALSE(accounts_that_may_change(utf8(file)).empty());
    EXPECT_EQ(accounts_that_may_change(utf8(base)), accounts_that_may_change(utf8(file)));
    EXPECT_THROW(accounts_that_may_change(utf8(base / "missing.exe")), OsError);
    EXPECT_THROW(accounts_that_may_change(""), OsError);
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace mirovex::platform
