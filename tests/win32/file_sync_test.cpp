#include "platform/file_sync.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/file_names.h"

namespace mirovex::platform {
namespace {

namespace fs = std::filesystem;

TEST(WriteNewFileFlushed, WritesANewFileAndNeverReplacesOne) {
    fs::path dir = fs::temp_directory_path() / L"mirovex-sync-\uBCF4\uACE0";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const uint8_t bytes[] = {'s', 'e', 'a', 'l', 0, 0xff};
    write_new_file_flushed(dir / L"vault.tmp", bytes);
    std::ifstream f(dir / L"vault.tmp", std::ios::binary);
    std::string got{std::istreambuf_iterator<char>(f), {}};
    f.close();
    EXPECT_EQ(got, std::string("seal\0\xff", 6));
    flush_folder(dir);

    try {
        write_new_file_flushed(dir / L"vault.tmp", bytes);
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), static_cast<uint32_t>(ERROR_FILE_EXISTS)) << e.what();
    }
    fs::remove_all(dir);
}

// UTF-16 units: Hangul counts one, an emoji (a surrogate pair) two. (Wine
// stores names on a Linux file system, so the 255-unit limit itself is not
// Windows's there.)
TEST(FileNameLength, CountsUtf16Units) {
    EXPECT_EQ(file_name_length("a\xEA\xB0\x80\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(file_name_length(""), 0u);
}

}  // namespace
}  // namespace mirovex::platform
