// The main window on the stand-in window system: creation, control states,
// clicks turned into commands, the tray and the autostart switch.
#include <fstream>

#include "gui_test_support.h"
#include "identity/app_context.h"
#include "platform/desktop_session.h"
#include "platform/screen_metrics.h"
#include "../identity/temp_store.h"

namespace mirovex::testing {
namespace {

using gui::Rect;

GuiModel full_account() {
    GuiModel m;
    m.device_name = "거실 PC";
    m.display_name = "김민수";
    m.pin_set = true;
    m.status_text = "온라인 대기 중";
    return m;
}

RemoteHostEntry host(std::string name, bool online) {
    RemoteHostEntry h;
    h.deviceId = "id-" + name;
    h.deviceName = std::move(name);
    h.platform = "windows";
    h.isOnline = online;
    return h;
}

TEST_F(MainWindowTest, CreationAtBothScales) {
    for (uint32_t dpi : {96u, 144u}) {
        open(full_account(), true, dpi);
        float s = dpi / 96.0f;
        auto screen = platform::primary_screen_size();
        EXPECT_EQ(standin::bounds(window), main_window_frame(s, screen.width, screen.height));
        Rect frame = standin::bounds(window);
        EXPECT_EQ(frame.right - frame.left, dpi == 96 ? 556 : 834);
        EXPECT_EQ(frame.bottom - frame.top, dpi == 96 ? 772 : 1158);
        EXPECT_TRUE(standin::dark_title_bar(window));
        Rect save = standin::bounds(control(IDC_SAVE_PIN));
        EXPECT_EQ(save, dpi == 96 ? (Rect{364, 293, 502, 327}) : (Rect{546, 440, 753, 491}));
        EXPECT_EQ(gui::window_text(control(IDC_PC_NAME)), "거실 PC");
        EXPECT_EQ(standin::cue_banner(control(IDC_PIN)), "숫자 6자리 입력");
        EXPECT_EQ(standin::cue_banner(control(IDC_REGISTRATION_CODE)), "BM-XXXX-XXXX-XXXX");
        EXPECT_EQ(standin::text_limit(control(IDC_PIN)), 6u);
        auto font = standin::font_desc(standin::control_font(control(IDC_PC_NAME)));
        ASSERT_TRUE(font);
        EXPECT_EQ(font->height, dpi == 96 ? 13 : 20);  // 19.5 rounds up
        EXPECT_EQ(font->weight, 500);
        // The first host card at 144 DPI spans y 399 to 525 (viewer tab).
        auto tray = standin::tray_icons();
        ASSERT_EQ(tray.size(), 1u);
        EXPECT_EQ(tray[0].id, TRAY_ICON_ID);
        EXPECT_EQ(tray[0].tip, "Mirovex (미로벡스) · 호스트 대기 & 원격 뷰어");
        EXPECT_FALSE(tray[0].balloon);
        TearDown();
    }
}

TEST_F(MainWindowTest, TabsShowTheirControlsAndTheViewerTabRefreshesForFullAccounts) {
    open(full_account());
    for (int32_t id : {IDC_PC_NAME, IDC_PIN, IDC_SAVE_PIN, IDC_SIGN_IN_KAKAO, IDC_AUTOSTART, IDC_UNLINK})
        EXPECT_TRUE(standin::is_visible(control(id))) << id;
    EXPECT_FALSE(standin::is_visible(control(IDC_REFRESH_HOSTS)));
    EXPECT_FALSE(standin::is_visible(control(IDC_DISCONNECT)));
    EXPECT_TRUE(sent().empty());

    for (int click = 0; click < 2; ++click) {
        ASSERT_TRUE(standin::click(window, IDC_TAB_VIEWER));
        standin::pump();
    }
    auto commands = sent();
    ASSERT_EQ(commands.size(), 2u);  // one per click, also on the tab already shown
    EXPECT_TRUE(std::holds_alternative<RefreshHosts>(commands[0]));
    EXPECT_FALSE(standin::is_visible(control(IDC_PC_NAME)));
    EXPECT_TRUE(standin::is_visible(control(IDC_REFRESH_HOSTS)));
    EXPECT_FALSE(standin::is_visible(control(IDC_GO_TO_SIGN_IN)));
    EXPECT_NE(painted_text("내 계정에 등록된 다른 컴퓨터"), nullptr);

    // A host-only link: the viewer tab offers the way to sign in and asks nothing.
    change_model([](GuiModel& m) { m.auth_is_host_only = true; });
    ASSERT_TRUE(standin::click(window, IDC_TAB_VIEWER));
    standin::pump();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(standin::is_visible(control(IDC_GO_TO_SIGN_IN)));
    ASSERT_TRUE(standin::click(window, IDC_GO_TO_SIGN_IN));
    standin::pump();
    EXPECT_TRUE(standin::is_visible(control(IDC_PIN)));
}

TEST_F(MainWindowTest, ButtonsSendTrimmedTextsAndClearTheSecretBoxes) {
    open(full_account());
    ASSERT_TRUE(standin::type_text(window, IDC_PC_NAME, "  서재 PC  "));
    EXPECT_FALSE(standin::type_text(window, IDC_PIN, "12ab"));  // digits only
    ASSERT_TRUE(standin::type_text(window, IDC_PIN, "12345678"));
    EXPECT_EQ(gui::window_text(control(IDC_PIN)), "123456");  // the limit
    ASSERT_TRUE(standin::click(window, IDC_SAVE_PIN));
    standin::pump();
    EXPECT_EQ(gui::window_text(control(IDC_PIN)), "");
    EXPECT_EQ(gui::window_text(control(IDC_PC_NAME)), "  서재 PC  ");
    ASSERT_TRUE(standin::type_text(window, IDC_REGISTRATION_CODE, " BM-1234-5678-9ABC "));
    ASSERT_TRUE(standin::click(window, IDC_REGISTER_CODE));
    ASSERT_TRUE(standin::click(window, IDC_SIGN_IN_GOOGLE));
    ASSERT_TRUE(standin::click(window, IDC_UNLINK));
    standin::pump();
    EXPECT_EQ(gui::window_text(control(IDC_REGISTRATION_CODE)), "");
    auto commands = sent();
    ASSERT_EQ(commands.size(), 4u);
    auto save = std::get<SaveNameAndPin>(commands[0]);
    EXPECT_EQ(save.name, "서재 PC");
    EXPECT_EQ(save.pin, "123456");
    auto code = std::get<RegisterCode>(commands[1]);
    EXPECT_EQ(code.code, "BM-1234-5678-9ABC");
    EXPECT_EQ(code.name, "서재 PC");
    EXPECT_EQ(std::get<SignIn>(commands[2]).provider, "google");
    EXPECT_TRUE(std::holds_alternative<UnlinkAccount>(commands[3]));

    // While a sign-in runs its buttons are disabled and drawn grey.
    change_model([](GuiModel& m) { m.auth_busy = true; });
    EXPECT_FALSE(standin::click(window, IDC_SIGN_IN_KAKAO));
    const gui::DrawList* kakao = standin::last_paint(control(IDC_SIGN_IN_KAKAO));
    ASSERT_NE(kakao, nullptr);
    EXPECT_EQ(std::get<gui::RoundRect>((*kakao)[1]).fill, 0x1E293Bu);
    EXPECT_EQ(std::get<gui::Text>((*kakao)[2]).color, 0x64748Bu);
    EXPECT_TRUE(standin::is_enabled(control(IDC_SAVE_PIN)));
}

TEST_F(MainWindowTest, ConnectButtonsAndPagerAnswerOnTheirEdges) {
    TempStore store;
    GuiModel m = full_account();
    for (int i = 0; i < 5; ++i) m.hosts.push_back(host("H" + std::to_string(i), i != 1));
    open(m, false, 144);
    EXPECT_TRUE(sent().empty());  // opening on the viewer tab is no click
    Rect first = scale_rect({396, 289, 490, 327}, 1.5f);
    // Before the worker published its runtime a click does nothing.
    post(gui::kWmLButtonDown, 0, point(first.right, first.bottom));
    EXPECT_FALSE(notice());

    auto runtime = std::make_shared<CountingRuntime>();
    model->with([&](GuiModel& g) {
        g.runtime = runtime;
        g.app_context = new_app_context(store.store());
    });
    post(gui::kWmLButtonDown, 0, point(first.right, first.bottom));
    EXPECT_EQ(runtime->opened, std::vector<std::string>{"id-H0"});

    Rect offline = scale_rect({396, 385, 490, 423}, 1.5f);
    post(gui::kWmLButtonDown, 0, point(offline.left + 5, offline.top + 5));
    post(gui::kWmLButtonDown, 0, point(first.right + 1, first.bottom));
    EXPECT_EQ(runtime->opened.size(), 1u);
    EXPECT_FALSE(notice());

    Rect next = scale_rect({304, 656, 370, 684}, 1.5f);
    post(gui::kWmLButtonDown, 0, point(next.right, next.bottom));
    EXPECT_NE(painted_text("2 / 2"), nullptr);
    post(gui::kWmLButtonDown, 0, point(next.left, next.top));  // no region on the last page
    EXPECT_NE(painted_text("2 / 2"), nullptr);
    Rect prev = scale_rect({170, 656, 236, 684}, 1.5f);
    post(gui::kWmLButtonDown, 0, point(prev.left, prev.top));
    EXPECT_NE(painted_text("1 / 2"), nullptr);
}

TEST_F(MainWindowTest, CloseHidesWithOneBalloonAndQuitEndsTheLoop) {
    open(full_account());
    size_t added = standin::tray_history().size();
    for (int i = 0; i < 2; ++i) post(gui::kWmClose);
    EXPECT_TRUE(standin::exists(window));
    EXPECT_FALSE(standin::is_visible(window));
    auto history = standin::tray_history();
    ASSERT_EQ(history.size(), added + 1);  // the balloon on the first close only
    ASSERT_TRUE(history.back().balloon);
    EXPECT_EQ(history.back().balloon->title, "Mirovex가 트레이에서 계속 대기합니다");
    EXPECT_EQ(standin::tray_icons().size(), 1u);

    // The shell restarts while the window is hidden: its icons are gone
    // until its TaskbarCreated message re-adds ours, without a balloon.
    gui::remove_tray_icon(window, TRAY_ICON_ID);
    ASSERT_TRUE(standin::tray_icons().empty());
    post(gui::register_window_message("TaskbarCreated"));
    ASSERT_EQ(standin::tray_icons().size(), 1u);
    EXPECT_EQ(standin::tray_icons()[0].callback_message, WM_APP_TRAY_NOTIFY);
    EXPECT_FALSE(standin::tray_icons()[0].balloon);

    post(WM_APP_SHOW_EXISTING);
    EXPECT_TRUE(standin::is_visible(window));
    EXPECT_EQ(standin::foreground_window(), window);

    post(WM_APP_TRAY_NOTIFY, 0, gui::kWmRButtonUp);
    auto menu = standin::open_menu();
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].text, "Mirovex 열기 (뷰어 + 호스트)");
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].id, IDM_TRAY_QUIT);

    // A cut before the worker is ready waits in the model for it.
    change_model([&](GuiModel& m) { m.remote_active = true; });
    ASSERT_TRUE(standin::click(window, IDC_DISCONNECT));
    standin::pump();
    bool waiting = false;
    model->with([&](GuiModel& m) { waiting = m.cut_requested; });
    EXPECT_TRUE(waiting);

    auto runtime = std::make_shared<CountingRuntime>();
    change_model([&](GuiModel& m) {
        m.cut_requested = false;
        m.runtime = runtime;
    });
    EXPECT_TRUE(standin::is_visible(control(IDC_DISCONNECT)));
    EXPECT_EQ(painted_text("온라인 대기 중")->rect.right, 404);
    post(WM_APP_TRAY_NOTIFY, 0, gui::kWmRButtonUp);
    menu = standin::open_menu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[1].id, IDM_TRAY_DISCONNECT);
    EXPECT_EQ(menu[1].text, "진행 중인 원격 연결 끊기");
    ASSERT_TRUE(standin::choose_menu_item(IDM_TRAY_DISCONNECT));
    ASSERT_TRUE(standin::click(window, IDC_DISCONNECT));
    standin::pump();
    EXPECT_EQ(runtime->cuts, 2);
    EXPECT_TRUE(sent().empty());  // the cut does not wait behind queued commands

    post(WM_APP_TRAY_NOTIFY, 0, gui::kWmRButtonUp);
    ASSERT_TRUE(standin::choose_menu_item(IDM_TRAY_QUIT));
    standin::pump();
    EXPECT_FALSE(standin::exists(window));
    EXPECT_TRUE(standin::tray_icons().empty());
    EXPECT_TRUE(standin::quit_posted());
}

std::string run_value_bytes(const std::filesystem::path& root) {
    std::ifstream in(root / "hkcu-run" / kAutostartValueName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MainWindowTest, AutostartSwitch) {
    open(full_account());
    auto label = [&] { return gui::window_text(control(IDC_AUTOSTART)); };
    EXPECT_EQ(label(), "Windows 로그인 시 자동으로 대기 시작 (꺼짐 · 클릭하여 켜기)");

    for (int i = 0; i < 2; ++i) {  // twice on: the same value, success both times
        model->with([](GuiModel& m) { m.autostart_enabled = false; });
        ASSERT_TRUE(standin::click(window, IDC_AUTOSTART));
        standin::pump();
        EXPECT_EQ(notice(), "✓ Windows 시작 시 미로벡스가 자동으로 대기합니다.");
    }
    EXPECT_EQ(label(), "✓ Windows 로그인 시 자동으로 대기 시작 (켜짐)");
    std::string quoted = "\"" + platform::executable_path() + "\"";
    std::string expected;
    for (char c : quoted) expected += std::string{c, '\0'};  // the path is ASCII
    expected += std::string(2, '\0');
    EXPECT_EQ(run_value_bytes(root.path()), expected);
    EXPECT_EQ(expected.size(), 2 * (quoted.size() + 1));

    // A value that cannot be deleted keeps autostart on and says so.
    std::ofstream(root.path() / "hkcu-run.deny").put('x');
    ASSERT_TRUE(standin::click(window, IDC_AUTOSTART));
    standin::pump();
    EXPECT_EQ(notice(), "자동 실행 해제 실패: Access is denied. (0x00000005)");
    EXPECT_TRUE(notice_is_error());
    EXPECT_EQ(label(), "✓ Windows 로그인 시 자동으로 대기 시작 (켜짐)");
    EXPECT_TRUE(platform::run_value_exists(kAutostartValueName));
    std::filesystem::remove(root.path() / "hkcu-run.deny");

    ASSERT_TRUE(standin::click(window, IDC_AUTOSTART));
    standin::pump();
    EXPECT_EQ(notice(), "Windows 자동 시작이 해제되었습니다.");
    EXPECT_FALSE(platform::run_value_exists(kAutostartValueName));
    // Switching off a value removed by hand succeeds too.
    model->with([](GuiModel& m) { m.autostart_enabled = true; });
    ASSERT_TRUE(standin::click(window, IDC_AUTOSTART));
    standin::pump();
    EXPECT_EQ(notice(), "Windows 자동 시작이 해제되었습니다.");
    EXPECT_FALSE(notice_is_error());

    // Started from a temporary folder the switch is disabled.
    change_model([](GuiModel& m) { m.autostart_blocked = true; });
    EXPECT_FALSE(standin::is_enabled(control(IDC_AUTOSTART)));
    EXPECT_EQ(label(), "압축 해제 후 실행하면 자동 시작을 켤 수 있습니다");
}

}  // namespace
}  // namespace mirovex::testing
