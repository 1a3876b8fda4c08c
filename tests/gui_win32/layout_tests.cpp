// The main window's layout and painting as drawing tables at 96 and 144 DPI.
#include <gtest/gtest.h>

#include <cmath>

#include "gui_win32/main_window_layout.h"
#include "gui_win32/tray_autostart.h"

namespace mirovex {
namespace {

using gui::Rect;

const MainFonts kFonts{11, 12, 13, 14};

RemoteHostEntry host(std::string name, bool online, std::string platform = "windows") {
    RemoteHostEntry h;
    h.deviceId = "id-" + name;
    h.deviceName = std::move(name);
    h.platform = std::move(platform);
    h.isOnline = online;
    return h;
}

PaintInputs linked_with(std::vector<RemoteHostEntry> hosts) {
    PaintInputs in;
    in.display_name = "김민수";
    in.status_text = "온라인";
    in.hosts = std::move(hosts);
    return in;
}

const gui::Text* text_named(const gui::DrawList& ops, const std::string& text) {
    for (const auto& op : ops)
        if (auto* t = std::get_if<gui::Text>(&op); t && t->text == text) return t;
    return nullptr;
}

std::vector<gui::RoundRect> cards(const gui::DrawList& ops, gui::Color fill) {
    std::vector<gui::RoundRect> out;
    for (const auto& op : ops)
        if (auto* r = std::get_if<gui::RoundRect>(&op); r && r->fill == fill) out.push_back(*r);
    return out;
}

TEST(MainLayout, ScalingRoundsHalfAwayFromZeroAndClamps) {
    EXPECT_EQ(scale_length(350, 1.5f), 525);
    EXPECT_EQ(scale_length(5, 1.5f), 8);     // 7.5
    EXPECT_EQ(scale_length(-5, 1.5f), -8);   // -7.5
    EXPECT_EQ(scale_length(10, std::nanf("")), 0);
    EXPECT_EQ(scale_length(3e9, 1.0f), INT32_MAX);
    EXPECT_EQ(scale_length(-3e9, 1.0f), INT32_MIN);
}

TEST(MainLayout, WindowFrameAndFontsAtBothScales) {
    struct Case {
        float scale;
        int32_t sw, sh;
        Rect frame;
        int32_t title_height;
    };
    for (const Case& c : {Case{1.0f, 1920, 1080, {682, 154, 1238, 926}, 19},
                          Case{1.5f, 1920, 1080, {543, 20, 1377, 1178}, 29},  // taller than the screen: top at 20
                          Case{1.0f, 400, 300, {20, 20, 576, 792}, 19}}) {
        EXPECT_EQ(main_window_frame(c.scale, c.sw, c.sh), c.frame) << c.scale << " " << c.sw;
        auto fonts = main_font_descs(c.scale);
        EXPECT_EQ(fonts[0].height, c.title_height);
        EXPECT_EQ(fonts[0].face, "Malgun Gothic");
        EXPECT_EQ(fonts[0].weight, 700);
        EXPECT_EQ(fonts[3].weight, 400);
    }
}

TEST(MainLayout, HostCardsAndConnectRegionsAtBothScales) {
    PaintInputs in = linked_with({host("A", true), host("B", false), host("C", true)});
    struct Case {
        float scale;
        Rect first_card;
        Rect first_button;
        Rect third_button;
    };
    for (const Case& c : {Case{1.0f, {36, 266, 504, 350}, {396, 289, 490, 327}, {396, 481, 490, 519}},
                          Case{1.5f, {54, 399, 756, 525}, {594, 434, 735, 491}, {594, 722, 735, 779}}}) {
        MainPaint p = paint_main_window(in, false, 0, c.scale, kFonts, 7, 800, 1200);
        auto host_cards = cards(p.ops, 0x0A1222);
        ASSERT_EQ(host_cards.size(), 3u);
        EXPECT_EQ(host_cards[0].rect, c.first_card);
        EXPECT_EQ(host_cards[0].border, 0x22D3EEu);
        EXPECT_EQ(host_cards[1].border, 0x1E293Bu);
        // Offline hosts get no region; no pager for one page.
        ASSERT_EQ(p.hit_regions.size(), 2u);
        EXPECT_EQ(std::get<HostTarget>(p.hit_regions[0].target).host.deviceName, "A");
        EXPECT_EQ(p.hit_regions[0].rect, c.first_button);
        EXPECT_EQ(std::get<HostTarget>(p.hit_regions[1].target).host.deviceName, "C");
        EXPECT_EQ(p.hit_regions[1].rect, c.third_button);
        EXPECT_EQ(text_named(p.ops, "오프라인")->color, 0x64748Bu);
        EXPECT_EQ(text_named(p.ops, "○ 오프라인 · 컴퓨터 대기 꺼짐")->color, 0x64748Bu);
    }
}

TEST(MainLayout, HitRegionsIncludeEveryEdge) {
    std::vector<HitRegion> regions{{PreviousPage{}, {10, 10, 20, 20}}, {NextPage{}, {20, 20, 30, 30}}};
    EXPECT_TRUE(std::holds_alternative<PreviousPage>(hit_test(regions, 10, 10)->target));
    EXPECT_TRUE(std::holds_alternative<PreviousPage>(hit_test(regions, 20, 20)->target));  // first region wins
    EXPECT_TRUE(std::holds_alternative<NextPage>(hit_test(regions, 30, 30)->target));
    EXPECT_EQ(hit_test(regions, 31, 30), nullptr);
    EXPECT_EQ(hit_test(regions, 9, 15), nullptr);
}

TEST(MainLayout, PagerOfNineHosts) {
    std::vector<RemoteHostEntry> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(host("H" + std::to_string(i), true));
    struct Case {
        uint32_t page;
        size_t cards;
        std::string label;
        bool prev, next;
    };
    for (const Case& c : {Case{0, 4, "1 / 3", false, true}, Case{1, 4, "2 / 3", true, true},
                          Case{2, 1, "3 / 3", true, false}, Case{7, 1, "3 / 3", true, false}}) {
        for (float scale : {1.0f, 1.5f}) {
            MainPaint p = paint_main_window(linked_with(nine), false, c.page, scale, kFonts, 0, 800, 1200);
            EXPECT_EQ(p.page, std::min<uint32_t>(c.page, 2));
            EXPECT_EQ(cards(p.ops, 0x0A1222).size(), c.cards);
            ASSERT_NE(text_named(p.ops, c.label), nullptr) << c.label;
            EXPECT_EQ(text_named(p.ops, c.label)->rect, scale_rect({236, 656, 304, 684}, scale));
            size_t prev = 0, next = 0;
            for (const HitRegion& r : p.hit_regions) {
                if (std::holds_alternative<PreviousPage>(r.target)) {
                    ++prev;
                    EXPECT_EQ(r.rect, scale_rect({170, 656, 236, 684}, scale));
                }
                if (std::holds_alternative<NextPage>(r.target)) {
                    ++next;
                    EXPECT_EQ(r.rect, scale_rect({304, 656, 370, 684}, scale));
                }
            }
            EXPECT_EQ(prev, c.prev ? 1u : 0u) << c.page;
            EXPECT_EQ(next, c.next ? 1u : 0u) << c.page;
            EXPECT_EQ(p.hit_regions.size(), c.cards + prev + next);
        }
    }
    // The list shrinks to one page: page 0, no pager.
    MainPaint p = paint_main_window(linked_with({nine[0], nine[1], nine[2]}), false, 2, 1.0f, kFonts, 0, 800, 1200);
    EXPECT_EQ(p.page, 0u);
    EXPECT_EQ(text_named(p.ops, "◀ 이전"), nullptr);
}

TEST(MainLayout, PlatformBadges) {
    for (auto [platform, badge] : std::vector<std::pair<std::string, std::string>>{
             {"macos", "🍎 macOS"}, {"macOS", "🪟 Windows"}, {"mac", "🪟 Windows"}, {"windows", "🪟 Windows"}, {"", "🪟 Windows"}}) {
        MainPaint p = paint_main_window(linked_with({host("A", true, platform)}), false, 0, 1.0f, kFonts, 0, 800, 800);
        EXPECT_NE(text_named(p.ops, badge), nullptr) << platform;
    }
}

TEST(MainLayout, ViewerTabBoxes) {
    struct Case {
        std::optional<std::string> display_name;
        bool host_only;
        bool loading;
        std::string title;
    };
    for (const Case& c : {Case{std::nullopt, false, false, "내 계정을 연결하면 다른 컴퓨터 목록이 표시됩니다"},
                          Case{"민수", true, false, "등록 코드(BM-...)는 '이 PC 원격 허용' 전용입니다"},
                          Case{"민수", false, true, "내 컴퓨터 목록을 불러오고 있습니다..."},
                          Case{"민수", false, false, "원격으로 연결할 다른 컴퓨터가 아직 없습니다"}}) {
        PaintInputs in;
        in.display_name = c.display_name;
        in.auth_is_host_only = c.host_only;
        in.hosts_loading = c.loading;
        MainPaint p = paint_main_window(in, false, 0, 1.0f, kFonts, 0, 556, 772);
        EXPECT_NE(text_named(p.ops, c.title), nullptr) << c.title;
        EXPECT_TRUE(p.hit_regions.empty());
        EXPECT_NE(text_named(p.ops, "💡 컴퓨터 간 원격 접속 시 보안을 위해 내 스마트폰 미로벡스 앱의 6자리 코드 승인을 거칩니다."),
                  nullptr);
    }
}

TEST(MainLayout, HeaderStatusColoursNoticeAndRemoteSpace) {
    struct Case {
        bool online, pin, remote, notice_error;
        gui::Color status;
        int32_t text_right;
    };
    for (const Case& c : {Case{false, true, false, false, 0xFBBF24, 508}, Case{true, true, false, true, 0x34D399, 508},
                          Case{true, false, false, false, 0xFBBF24, 508}, Case{true, true, true, false, 0x38BDF8, 404}}) {
        PaintInputs in;
        in.online = c.online;
        in.pin_set = c.pin;
        in.remote_active = c.remote;
        in.status_text = "상태";
        in.notice = "알림";
        in.notice_is_error = c.notice_error;
        MainPaint p = paint_main_window(in, true, 0, 1.0f, kFonts, 0, 556, 772);
        const gui::Text* status = text_named(p.ops, "상태");
        EXPECT_EQ(status->color, c.status);
        EXPECT_EQ(status->rect, (Rect{56, 80, c.text_right, 106}));
        EXPECT_EQ(text_named(p.ops, "알림")->color, c.notice_error ? 0xFECACAu : 0xA7F3D0u);
        EXPECT_EQ(cards(p.ops, c.notice_error ? 0x36121A : 0x0A2E2A).size(), 1u);
    }
    PaintInputs quiet;
    MainPaint p = paint_main_window(quiet, true, 0, 1.0f, kFonts, 0, 556, 772);
    EXPECT_TRUE(cards(p.ops, 0x36121A).empty());
    EXPECT_TRUE(cards(p.ops, 0x0A2E2A).empty());
}

TEST(MainLayout, HostTabAccountLineAndPinHint) {
    PaintInputs in;
    in.display_name = "민수";
    in.auth_is_host_only = true;
    in.pin_set = true;
    MainPaint p = paint_main_window(in, true, 0, 1.0f, kFonts, 0, 556, 772);
    EXPECT_NE(text_named(p.ops, "✓ 연결된 계정: 민수 (등록 코드 연결 · 원격 허용 전용)"), nullptr);
    EXPECT_EQ(text_named(p.ops, "✓ 6자리 비밀번호 설정 완료 (변경하려면 새 숫자 6자리를 입력 후 저장하세요)")->color, 0x34D399u);
    // The header, three cards; no device list and no regions on the host tab.
    EXPECT_EQ(cards(p.ops, 0x0F172A).size(), 3u);
    EXPECT_TRUE(p.hit_regions.empty());
}

TEST(MainLayout, ControlStates) {
    auto find = [](const std::vector<ControlState>& states, int32_t id, auto field) {
        std::optional<std::decay_t<decltype(*(ControlState{}.*field))>> last;
        for (const auto& s : states)
            if (s.id == id && (s.*field)) last = *(s.*field);
        return last;
    };
    ControlInputs busy{true, false, true, true, true, false, false};
    auto host = main_control_states(busy, true);
    EXPECT_EQ(find(host, IDC_DISCONNECT, &ControlState::shown), true);
    EXPECT_EQ(find(host, IDC_UNLINK, &ControlState::shown), true);
    EXPECT_EQ(find(host, IDC_REFRESH_HOSTS, &ControlState::shown), false);
    EXPECT_EQ(find(host, IDC_SIGN_IN_KAKAO, &ControlState::enabled), false);
    EXPECT_EQ(find(host, IDC_REGISTER_CODE, &ControlState::enabled), false);
    EXPECT_EQ(find(host, IDC_REFRESH_HOSTS, &ControlState::text), "불러오는 중...");
    auto viewer = main_control_states(busy, false);
    EXPECT_EQ(find(viewer, IDC_PC_NAME, &ControlState::shown), false);
    EXPECT_EQ(find(viewer, IDC_REFRESH_HOSTS, &ControlState::shown), true);
    EXPECT_EQ(find(viewer, IDC_REFRESH_HOSTS, &ControlState::enabled), false);
    EXPECT_EQ(find(viewer, IDC_GO_TO_SIGN_IN, &ControlState::shown), false);
    ControlInputs host_only{true, true, false, false, false, false, false};
    EXPECT_EQ(find(main_control_states(host_only, false), IDC_GO_TO_SIGN_IN, &ControlState::shown), true);

    struct Label {
        bool enabled, blocked;
        std::string text;
    };
    for (const Label& l : {Label{false, false, "Windows 로그인 시 자동으로 대기 시작 (꺼짐 · 클릭하여 켜기)"},
                           Label{true, false, "✓ Windows 로그인 시 자동으로 대기 시작 (켜짐)"},
                           Label{true, true, "압축 해제 후 실행하면 자동 시작을 켤 수 있습니다"}}) {
        ControlInputs in{};
        in.autostart_enabled = l.enabled;
        in.autostart_blocked = l.blocked;
        auto states = main_control_states(in, true);
        EXPECT_EQ(find(states, IDC_AUTOSTART, &ControlState::text), l.text);
        EXPECT_EQ(find(states, IDC_AUTOSTART, &ControlState::enabled), !l.blocked);
    }
}

TEST(MainLayout, OwnerDrawnButtons) {
    struct Case {
        ButtonLook look;
        gui::Color corner, fill, text, border;
        gui::FontHandle font;
    };
    for (const Case& c : {
             Case{{.id = IDC_SIGN_IN_KAKAO, .rect = {0, 0, 464, 38}}, 0x0F172A, 0xFEE500, 0x191919, 0xFEE500, kFonts.body_font},
             Case{{.id = IDC_SIGN_IN_KAKAO, .rect = {0, 0, 464, 38}, .disabled = true}, 0x0F172A, 0x1E293B, 0x64748B, 0xFEE500, kFonts.body_font},
             Case{{.id = IDC_SAVE_PIN, .rect = {0, 0, 138, 34}, .pressed = true}, 0x0F172A, 0x0EA5E9, 0x04111D, 0x22D3EE, kFonts.body_font},
             Case{{.id = IDC_DISCONNECT, .rect = {0, 0, 92, 28}}, 0x0D172C, 0xB91C1C, 0xFFFFFF, 0xEF4444, kFonts.small_font},
             Case{{.id = IDC_AUTOSTART, .rect = {0, 0, 464, 34}, .autostart_enabled = true}, 0x0F172A, 0x0C3630, 0xA7F3D0, 0x34D399, kFonts.body_font},
             Case{{.id = IDC_TAB_HOST, .rect = {0, 0, 246, 36}, .host_tab = true}, 0x070B14, 0x0E3A52, 0xF8FAFC, 0x22D3EE, kFonts.body_font},
             Case{{.id = IDC_TAB_VIEWER, .rect = {0, 0, 246, 36}, .host_tab = true}, 0x070B14, 0x0F172A, 0x94A3B8, 0x1E293B, kFonts.body_font},
             Case{{.id = IDC_GO_TO_SIGN_IN, .rect = {0, 0, 240, 38}}, 0x0A1120, 0x22D3EE, 0x04111D, 0x22D3EE, kFonts.body_font},
             Case{{.id = IDC_SIGN_IN_APPLE, .rect = {0, 0, 226, 36}}, 0x0F172A, 0x1E293B, 0xF8FAFC, 0x475569, kFonts.body_font},
         }) {
        auto ops = draw_main_button(c.look, 1.5f, kFonts);
        ASSERT_EQ(ops.size(), 3u);
        EXPECT_EQ(std::get<gui::FillRect>(ops[0]).color, c.corner) << c.look.id;
        auto round = std::get<gui::RoundRect>(ops[1]);
        EXPECT_EQ(round.fill, c.fill) << c.look.id;
        EXPECT_EQ(round.border, c.border) << c.look.id;
        EXPECT_EQ(round.radius, 15);
        auto text = std::get<gui::Text>(ops[2]);
        EXPECT_EQ(text.color, c.text) << c.look.id;
        EXPECT_EQ(text.font, c.font) << c.look.id;
        EXPECT_EQ(text.rect.left, 9);  // round(6 x 1.5)
        EXPECT_EQ(text.rect.right, c.look.rect.right - 9);
    }
}

TEST(StartChecks, TemporaryFolderPaths) {
    struct Case {
        const char* path;
        bool temporary;
    };
    for (const Case& c : {Case{"C:\\Users\\kim\\AppData\\Local\\Temp\\Mirovex.exe", true},
                          Case{"C:\\Users\\kim\\APPDATA\\LOCAL\\TEMP\\Rar$EX01\\Mirovex.exe", true},
                          Case{"C:\\WINDOWS\\Temp\\Mirovex.exe", true},
                          Case{"D:\\Downloads\\Mirovex.ZIP\\Mirovex.exe", true},
                          Case{"C:\\Temp\\Mirovex.exe", false},
                          Case{"D:\\zip\\Mirovex.exe", false},
                          Case{"D:\\Downloads\\Mirovex.zip", false},
                          Case{"C:\\Program Files\\Mirovex\\Mirovex.exe", false}})
        EXPECT_EQ(started_from_temporary_folder(c.path), c.temporary) << c.path;
}

TEST(StartChecks, AutostartValueQuotesThePathAndRefusesQuotes) {
    std::string path = "C:\\App\\Mirovex\\Mirovex.exe";
    ASSERT_EQ(path.size(), 26u);
    auto data = autostart_value_data(path);
    ASSERT_EQ(data.index(), 0u);
    EXPECT_EQ(std::get<0>(data), "\"" + path + "\"");
    EXPECT_EQ(std::get<0>(data).size(), 28u);
    auto refused = autostart_value_data("C:\\Odd\"Folder\\Mirovex.exe");
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused), "경로에 허용되지 않는 따옴표 문자가 있습니다.");
}

}  // namespace
}  // namespace mirovex
