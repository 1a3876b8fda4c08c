#include "platform/console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "run_self.h"

namespace mirovex::platform {
namespace {

TEST(Console, KeepsAnExistingStandardOutput) {
    HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    ASSERT_NE(before, nullptr);
    attach_parent_console_if_needed();
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), before);
}

// Run in a child process without standard handles: writes "1" to the file
// named by MIROVEX_CONSOLE_OUT when the call gave it a standard output.
TEST(ConsoleChild, DISABLED_AttachesWithoutOutput) {
    const char* out = std::getenv("MIROVEX_CONSOLE_OUT");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
    attach_parent_console_if_needed();
    HANDLE after = GetStdHandle(STD_OUTPUT_HANDLE);
    std::ofstream(out) << (after != nullptr && after != INVALID_HANDLE_VALUE ? "1" : "0");
}

// Starts the child detached from any console, with no standard handles, and
// returns what it wrote.
std::string run_detached_child() {
    auto out = std::filesystem::temp_directory_path() / "mirovex-console.txt";
    std::filesystem::remove(out);
    SetEnvironmentVariableW(L"MIROVEX_CONSOLE_OUT", out.wstring().c_str());
    test::ChildOptions detached;
    detached.creation_flags = DETACHED_PROCESS;
    detached.no_std_handles = true;
    DWORD code = test::run_self(L"ConsoleChild.*", detached);
    std::string written;
    std::ifstream(out) >> written;
    std::filesystem::remove(out);
    return code == 0 ? written : "child failed with " + std::to_string(code);
}

TEST(Console, AttachesToTheParentConsoleWhenOutputIsMissing) {
    // This process's own handles are kept and put back: the console calls
    // below replace them.
    HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    EXPECT_EQ(run_detached_child(), "0") << "parent without a console: the failed attach is ignored";
    ASSERT_TRUE(AllocConsole());
    EXPECT_EQ(run_detached_child(), "1") << "parent with a console";
    FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
}

}  // namespace
}  // namespace mirovex::platform
