#include "platform/shared_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

namespace mirovex::platform {
namespace {

namespace fs = std::filesystem;

// A dropped file that its program still holds open for writing can be read,
// and renamed while it is read; a folder cannot be opened.
TEST(SharedFileReader, ReadsAFileOthersHoldOpenAndRefusesFolders) {
    const fs::path dir = fs::temp_directory_path() / L"mirovex-shared-\uBCF4\uACE0";
    fs::remove_all(dir);
    fs::create_directories(dir / L"folder");
    const fs::path file = dir / L"\uBCF4\uACE0\uC11C.bin";
    std::ofstream(file, std::ios::binary) << "0123456789";

    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    auto reader = SharedFileReader::open(file);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->size(), std::optional<uint64_t>(10));
    EXPECT_TRUE(MoveFileExW(file.c_str(), (dir / L"renamed.bin").c_str(), 0)) << GetLastError();

    uint8_t buf[4];
    std::string got;
    for (;;) {
        auto n = reader->read(buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, "0123456789");
    CloseHandle(writer);

    EXPECT_FALSE(SharedFileReader::open(dir / L"folder").has_value());
    EXPECT_FALSE(SharedFileReader::open(dir / L"missing.bin").has_value());
    reader.reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mirovex::platform
