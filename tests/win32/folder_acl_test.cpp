// Wine accepts access lists without enforcing them, so these tests check the
// call's result, not who can open the folder afterwards.
#include "platform/folder_acl.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace mirovex::platform {
namespace {

TEST(FolderAcl, RestrictsAnExistingFolderAndRefusesMissingOrInvalidPaths) {
    auto base = std::filesystem::temp_directory_path() / "mirovex-acl-test";
    std::filesystem::remove_all(base);
    auto folder = base / u8"BrenlowStudio" / u8"미로벡스";
    std::filesystem::create_directories(folder);

    std::u8string utf8 = folder.u8string();
    EXPECT_TRUE(restrict_folder_to_system_and_admins(std::string(utf8.begin(), utf8.end())));

    std::u8string missing = (base / u8"missing").u8string();
    EXPECT_FALSE(restrict_folder_to_system_and_admins(std::string(missing.begin(), missing.end())));
    EXPECT_FALSE(restrict_folder_to_system_and_admins(""));
    EXPECT_FALSE(restrict_folder_to_system_and_admins("C:\\bad\xff\xfe"));

    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace mirovex::platform
