#include "platform/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "run_self.h"

namespace mirovex::platform {
namespace {

TEST(EnvVar, ValidUnicodeIsReturnedAsUtf8AndInvalidAsNone) {
    struct Case {
        const wchar_t* value;  // nullptr: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {L"DESKTOP-01", "DESKTOP-01"},
        {L"Grüße 미로벡스 \U0001F600", "Gr\xC3\xBC\xC3\x9F" "e \xEB\xAF\xB8\xEB\xA1\x9C\xEB\xB2\xA1\xEC\x8A\xA4 \xF0\x9F\x98\x80"},
        {L"", ""},
        {nullptr, std::nullopt},
        {L"pc\xD800name", std::nullopt},  // unpaired high surrogate
        {L"pc\xDC00", std::nullopt},      // unpaired low surrogate
        {L"\xDE00\xD83D", std::nullopt},  // the pair in the wrong order
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetEnvironmentVariableW(L"MIROVEX_LANE_VAR", c.value));
        EXPECT_EQ(env_var("MIROVEX_LANE_VAR"), c.expected) << "case " << (&c - cases);
    }
    std::wstring long_value(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"MIROVEX_LANE_VAR", long_value.c_str()));
    EXPECT_EQ(env_var("MIROVEX_LANE_VAR"), std::string(5000, 'x'));

    ASSERT_TRUE(SetEnvironmentVariableW(L"MIROVEX_\u00C9T\u00C9", L"1"));
    EXPECT_EQ(env_var("MIROVEX_\xC3\x89T\xC3\x89"), "1");
    EXPECT_EQ(env_var("MIROVEX_\xC3"), std::nullopt);  // name not valid UTF-8
}

// Run in a child process started by the test below: writes the child's own
// arguments, each followed by a NUL, to the file named by MIROVEX_ARGS_OUT.
TEST(ArgumentsChild, DISABLED_WritesItsArguments) {
    const char* out = std::getenv("MIROVEX_ARGS_OUT");
    ASSERT_NE(out, nullptr);
    std::ofstream f(out, std::ios::binary);
    for (const auto& a : process_arguments(0, nullptr)) f << a << '\0';
}

TEST(ProcessArguments, WideCommandLineBecomesUtf8Arguments) {
    auto out = std::filesystem::temp_directory_path() / "mirovex-args.bin";
    std::filesystem::remove(out);
    ASSERT_TRUE(SetEnvironmentVariableW(L"MIROVEX_ARGS_OUT", out.wstring().c_str()));
    ASSERT_EQ(test::run_self(L"ArgumentsChild.*", {.extra_args = L"\"two words\" Grüße 미로벡스 \"\" a\xD800z"}), 0u);

    std::ifstream f(out, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(all.substr(start, end - start));
    f.close();
    std::filesystem::remove(out);

    ASSERT_EQ(args.size(), 8u);
    EXPECT_TRUE(args[0].ends_with("environment_test.exe")) << args[0];
    EXPECT_EQ(args[1], "--gtest_filter=ArgumentsChild.*");
    EXPECT_EQ(args[2], "--gtest_also_run_disabled_tests");
    EXPECT_EQ(args[3], "two words");
    EXPECT_EQ(args[4], "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(args[5], "\xEB\xAF\xB8\xEB\xA1\x9C\xEB\xB2\xA1\xEC\x8A\xA4");
    EXPECT_EQ(args[6], "");
    EXPECT_EQ(args[7], "a\xEF\xBF\xBDz");  // unpaired surrogate replaced by U+FFFD
}

}  // namespace
}  // namespace mirovex::platform
