// Desktop duplication and screen metrics under Wine, on an Xvfb display of
// 1280 x 1024. Wine creates real D3D11 devices but does not implement
// DuplicateOutput (E_NOTIMPL), so opening a duplication must get that far
// and fail there with the system's code.
#include "platform/duplication.h"
#include "platform/screen_metrics.h"
#include "platform/thread_name.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <string>

namespace mirovex::platform {
namespace {

TEST(Duplication, DeviceAndOutputAreObtainedAndDuplicateOutputReportsItsError) {
    // The device the capture asks for exists on this system.
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level,
                                   1, D3D11_SDK_VERSION, &device, nullptr, &context);
    ASSERT_EQ(hr, S_OK);
    context->Release();
    device->Release();

    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    try {
        auto dup = open_desktop_duplication();
        EXPECT_FALSE(wine) << "Wine now implements DuplicateOutput";
        // A system that implements duplication gives an even picture size.
        EXPECT_EQ(dup->width() % 2, 0u);
        EXPECT_GT(dup->width(), 0u);
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), static_cast<uint32_t>(E_NOTIMPL)) << e.what();
        EXPECT_NE(std::string(e.what()).find("(0x80004001)"), std::string::npos) << e.what();
    }
}

TEST(ScreenMetrics, PrimaryScreenIsTheDisplaySize) {
    ScreenSize s = primary_screen_size();
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 1024);
}

TEST(ThreadName, WindowsKeepsTheWholeName) {
    set_current_thread_name("mirovex-dxgi-h264");
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) GTEST_SKIP() << "GetThreadDescription is missing";
    PWSTR name = nullptr;
    // Wine reports success as HRESULT_FROM_NT(STATUS_SUCCESS), 0x10000000.
    ASSERT_TRUE(SUCCEEDED(get(GetCurrentThread(), &name)));
    std::wstring got(name);
    LocalFree(name);
    EXPECT_EQ(got, L"mirovex-dxgi-h264");
}

}  // namespace
}  // namespace mirovex::platform
