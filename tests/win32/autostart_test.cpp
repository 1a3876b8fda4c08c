// The autostart value in the current user's Run key, for real under Wine.
#include "gui_win32/tray_autostart.h"
#include "platform/desktop_session.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace mirovex {
namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::pair<DWORD, std::wstring>> read_value() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    wchar_t data[2048];
    DWORD size = sizeof data, type = 0;
    LSTATUS rc = RegQueryValueExW(key, L"BrenlowMirovex", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::make_pair(size, std::wstring(data, size / sizeof(wchar_t)));
}

TEST(Autostart, WrittenQuotedWithItsNulAndRemoved) {
    ASSERT_FALSE(set_autostart(false));
    EXPECT_FALSE(platform::run_value_exists(kAutostartValueName));
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(set_autostart(true));  // twice: the same value
    EXPECT_TRUE(platform::run_value_exists(kAutostartValueName));
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto value = read_value();
    ASSERT_TRUE(value);
    std::wstring expected = L"\"" + std::wstring(self, n) + L"\"";
    expected.push_back(L'\0');
    EXPECT_EQ(value->second, expected);
    EXPECT_EQ(value->first, (n + 3) * sizeof(wchar_t));  // path, two quotes and the NUL

    ASSERT_FALSE(set_autostart(false));
    EXPECT_FALSE(read_value());
    EXPECT_FALSE(set_autostart(false));  // already gone: still success
}

TEST(Autostart, AnyDataCountsAsOn) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
    const wchar_t other[] = L"\"D:\\Other\\copy.exe\"";
    RegSetValueExW(key, L"BrenlowMirovex", 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof other);
    RegCloseKey(key);
    EXPECT_TRUE(platform::run_value_exists(kAutostartValueName));
    ASSERT_FALSE(set_autostart(false));
    EXPECT_FALSE(platform::run_value_exists(kAutostartValueName));
}

TEST(SingleInstance, SecondMutexOfTheSessionSeesTheFirst) {
    platform::InstanceMutex first("Local\\MirovexLaneTest.Instance");
    EXPECT_FALSE(first.already_exists());
    platform::InstanceMutex second("Local\\MirovexLaneTest.Instance");
    EXPECT_TRUE(second.already_exists());
}

}  // namespace
}  // namespace mirovex
