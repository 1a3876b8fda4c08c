#include "platform/file_move.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace mirovex::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(MoveFileNoReplace, MovesToAFreeNameAndNeverReplaces) {
    fs::path dir = fs::temp_directory_path() / L"mirovex-move-\uBCF4\uACE0";
    fs::remove_all(dir);
    fs::create_directories(dir / L"taken-folder");
    std::ofstream(dir / L"new.part", std::ios::binary) << "new";
    std::ofstream(dir / L"taken.txt", std::ios::binary) << "user";

    EXPECT_FALSE(move_file_no_replace(dir / L"new.part", dir / L"taken.txt"));
    EXPECT_FALSE(move_file_no_replace(dir / L"new.part", dir / L"taken-folder"));
    EXPECT_EQ(read(dir / L"taken.txt"), "user");
    EXPECT_EQ(read(dir / L"new.part"), "new");

    EXPECT_TRUE(move_file_no_replace(dir / L"new.part", dir / L"\uBCF4\uACE0\uC11C (1).txt"));
    EXPECT_EQ(read(dir / L"\uBCF4\uACE0\uC11C (1).txt"), "new");
    EXPECT_FALSE(fs::exists(dir / L"new.part"));

    try {
        move_file_no_replace(dir / L"missing.part", dir / L"x.txt");
        ADD_FAILURE() << "no error for a missing file";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << e.what();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mirovex::platform
