// Window size, card, PIN pad, toolbar and toast geometry with their hit
// regions, and the fitting of the remote picture, as pure functions.
#include <gtest/gtest.h>

#include <algorithm>

#include "viewer_gui/viewer_layout.h"

namespace mirovex::viewer {
namespace {

using gui::Rect;

const ViewerFonts kFonts{1, 2, 3, 4};

ViewerPaint paint(const ViewerView& v, float scale, int32_t w, int32_t h, size_t pin = 0,
                  const std::optional<PictureView>& picture = std::nullopt, bool fullscreen = false,
                  int32_t mouse_y = 100) {
    return paint_viewer(v, ViewerFrameState{scale, fullscreen, mouse_y}, pin, kFonts, picture, w, h);
}

template <typename Op>
std::vector<Op> ops_of(const ViewerPaint& p) {
    std::vector<Op> out;
    for (const auto& op : p.ops)
        if (auto* o = std::get_if<Op>(&op)) out.push_back(*o);
    return out;
}

const gui::Text* text_of(const ViewerPaint& p, const std::string& text) {
    for (const auto& op : p.ops)
        if (auto* t = std::get_if<gui::Text>(&op); t && t->text == text) return t;
    return nullptr;
}

ViewerView view(Screen s, std::string platform = "windows") {
    ViewerView v;
    v.screen = s;
    v.host_name = "서재 PC";
    v.host_platform = std::move(platform);
    return v;
}

TEST(ViewerLayout, WindowFrameForScreenSizes) {
    struct Case {
        int32_t sw, sh;
        Rect frame;
    } cases[] = {
        {1920, 1080, {220, 108, 220 + 1480, 108 + 864}},
        {1280, 720, {141, 40, 141 + 998, 40 + 640}},
        {1024, 768, {32, 64, 32 + 960, 64 + 640}},
        {800, 600, {20, 20, 20 + 960, 20 + 640}},
        {3840, 2160, {1180, 610, 1180 + 1480, 610 + 940}},
    };
    for (const Case& c : cases) EXPECT_EQ(viewer_window_frame(c.sw, c.sh), c.frame) << c.sw << "x" << c.sh;
}

TEST(ViewerLayout, LeavingFullScreenRestoresAtLeast640x480) {
    EXPECT_EQ(restored_window_frame({100, 50, 600, 450}), (Rect{100, 50, 740, 530}));
    EXPECT_EQ(restored_window_frame({10, 20, 1010, 820}), (Rect{10, 20, 1010, 820}));
}

TEST(ViewerLayout, CardAndToolbarAt96And144Dpi) {
    struct Case {
        float scale;
        int32_t w, h;
        Rect card, bar;
    } cases[] = {
        {1.5f, 1480, 864, {395, 192, 395 + 690, 192 + 540}, {0, 0, 1480, 60}},
        {1.0f, 400, 300, {16, 52, 16 + 368, 52 + 236}, {0, 0, 400, 40}},
        {1.0f, 1480, 864, {510, 272, 510 + 460, 272 + 360}, {0, 0, 1480, 40}},
    };
    for (const Case& c : cases) {
        ViewerPaint p = paint(view(Screen::Preparing), c.scale, c.w, c.h);
        auto rounds = ops_of<gui::RoundRect>(p);
        ASSERT_FALSE(rounds.empty());
        EXPECT_EQ(rounds[0].rect, c.card) << c.w << " at " << c.scale;
        EXPECT_EQ(rounds[0].radius, scaled(20, c.scale));
        auto fills = ops_of<gui::FillRect>(p);
        ASSERT_EQ(fills.size(), 2u);
        EXPECT_EQ(fills[0], (gui::FillRect{{0, 0, c.w, c.h}, 0x050811}));
        EXPECT_EQ(fills[1].rect, c.bar);
    }
}

TEST(ViewerLayout, PinPadKeysAndSlotsAt96And144Dpi) {
    struct Case {
        float scale;
        int32_t w, h;
        Rect key1, key_cancel, key_back;
    } cases[] = {
        // card 460 x 360 at (510, 272): keys 92 x 42, gaps 12 and 8, from (590, 406)
        {1.0f, 1480, 864, {590, 406, 682, 448}, {590, 556, 682, 598}, {798, 556, 890, 598}},
        // card 690 x 540 at (395, 192): keys 138 x 63, gaps 18 and 12, from (515, 393)
        {1.5f, 1480, 864, {515, 393, 653, 456}, {515, 618, 653, 681}, {827, 618, 965, 681}},
    };
    for (const Case& c : cases) {
        ViewerPaint p = paint(view(Screen::PinEntry), c.scale, c.w, c.h, 3);
        ASSERT_EQ(p.hit_regions.size(), 14u);  // 12 keys, then the toolbar's two buttons
        EXPECT_EQ(p.hit_regions[0], (ViewerHitRegion{'1', c.key1}));
        EXPECT_EQ(p.hit_regions[9], (ViewerHitRegion{uint32_t(ViewerAction::Disconnect), c.key_cancel}));
        EXPECT_EQ(p.hit_regions[10].action, uint32_t('0'));
        EXPECT_EQ(p.hit_regions[11], (ViewerHitRegion{uint32_t(ViewerAction::Backspace), c.key_back}));
        std::string labels;
        for (int k = 0; k < 9; ++k) labels += char(p.hit_regions[size_t(k)].action);
        EXPECT_EQ(labels, "123456789");
        // A point on a key's edge hits it; one in the gap below hits nothing.
        EXPECT_EQ(hit_test(p.hit_regions, c.key1.right, c.key1.bottom)->action, uint32_t('1'));
        EXPECT_EQ(hit_test(p.hit_regions, c.key1.left, c.key1.bottom + 1), nullptr);
        EXPECT_NE(text_of(p, "← 지움"), nullptr);

        // Three typed digits: three accent slots, then three empty ones.
        std::vector<gui::Color> slot_fills;
        for (const auto& r : ops_of<gui::RoundRect>(p))
            if (r.border == 0x38BDF8) slot_fills.push_back(r.fill);
        EXPECT_EQ(slot_fills, (std::vector<gui::Color>{0x22D3EE, 0x22D3EE, 0x22D3EE, 0x070E1C, 0x070E1C, 0x070E1C}));
    }
}

TEST(ViewerLayout, PinErrorReplacesTheHint) {
    ViewerView v = view(Screen::PinEntry);
    v.pin_error = "PIN이 틀렸습니다";
    ViewerPaint p = paint(v, 1.0f, 1000, 700);
    ASSERT_NE(text_of(p, "PIN이 틀렸습니다"), nullptr);
    EXPECT_EQ(text_of(p, "PIN이 틀렸습니다")->color, 0xFCA5A5u);
    EXPECT_EQ(text_of(p, "대상 컴퓨터에 설정해 둔 숫자 6자리를 키보드로 입력하거나 클릭하세요."), nullptr);
}

TEST(ViewerLayout, ToolbarButtonsPerPhaseAndHost) {
    auto actions = [](const ViewerPaint& p) {
        std::vector<uint32_t> out;
        for (const auto& r : p.hit_regions) out.push_back(r.action);
        return out;
    };
    using A = ViewerAction;
    EXPECT_EQ(actions(paint(view(Screen::Connecting), 1.0f, 1000, 700)),
              (std::vector<uint32_t>{uint32_t(A::Disconnect), uint32_t(A::ToggleFullscreen)}));
    EXPECT_EQ(actions(paint(view(Screen::Streaming), 1.0f, 1000, 700)).size(), 5u);
    EXPECT_EQ(actions(paint(view(Screen::Streaming, "macos"), 1.0f, 1000, 700)),
              (std::vector<uint32_t>{uint32_t(A::Disconnect), uint32_t(A::ToggleFullscreen), uint32_t(A::SendFile),
                                     uint32_t(A::TaskManager), uint32_t(A::ToggleMacShortcuts),
                                     uint32_t(A::ToggleIme)}));

    // Right to left from w - 10 s, 6 s apart, 6 s from the band's edges.
    struct Case {
        float scale;
        Rect disconnect, fullscreen, ime;
    } cases[] = {
        {1.0f, {914, 6, 990, 34}, {820, 6, 908, 34}, {462, 6, 546, 34}},
        {1.5f, {871, 9, 985, 51}, {730, 9, 862, 51}, {193, 9, 319, 51}},
    };
    for (const Case& c : cases) {
        ViewerPaint p = paint(view(Screen::Streaming, "macos"), c.scale, 1000, 700);
        EXPECT_EQ(p.hit_regions[0].rect, c.disconnect);
        EXPECT_EQ(p.hit_regions[1].rect, c.fullscreen);
        EXPECT_EQ(p.hit_regions[5].rect, c.ime);
    }
}

TEST(ViewerLayout, ToolbarTextsFollowTheModel) {
    ViewerView v = view(Screen::Streaming, "macos");
    v.rtt_ms = 23;
    v.remaining_secs = 3599;
    v.mac_shortcuts = true;
    v.ime_korean = true;
    v.upload_name = "보고서_최종본_2026년_12월.pdf";
    v.upload_percent = 42;
    ViewerPaint p = paint(v, 1.0f, 1000, 700, 0, std::nullopt, true, 10);
    EXPECT_NE(text_of(p, "🟢 서재 PC · 1920×1080 · 23ms · 남은시간 59:59"), nullptr);
    EXPECT_NE(text_of(p, "창모드 F11"), nullptr);
    EXPECT_NE(text_of(p, "📤 보고서_최종본_20 42%"), nullptr);
    EXPECT_NE(text_of(p, "Ctrl→⌘ 켜짐"), nullptr);
    EXPECT_NE(text_of(p, "한/영: 한글"), nullptr);

    v.rtt_ms.reset();
    v.mac_shortcuts = v.ime_korean = false;
    v.upload_name.reset();
    p = paint(v, 1.0f, 1000, 700);
    EXPECT_NE(text_of(p, "🟢 서재 PC · 1920×1080 · 남은시간 59:59"), nullptr);
    EXPECT_NE(text_of(p, "파일 전송"), nullptr);
    EXPECT_NE(text_of(p, "Ctrl→⌘ 꺼짐"), nullptr);
    EXPECT_NE(text_of(p, "한/영: ENG"), nullptr);

    // A narrow window keeps the title's right edge at 220.
    const ViewerPaint narrow = paint(view(Screen::Connecting), 1.0f, 300, 400);
    const gui::Text* title = text_of(narrow, "🖥️ 서재 PC");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->rect, (Rect{14, 0, 220, 40}));
}

TEST(ViewerLayout, CardTextsOfEachPhase) {
    ViewerView v = view(Screen::PhoneApproval);
    v.secs_left = 179;
    v.text = "482913";
    ViewerPaint p = paint(v, 1.0f, 1000, 700);
    ASSERT_NE(text_of(p, "4 8 2 9 1 3"), nullptr);
    EXPECT_EQ(text_of(p, "4 8 2 9 1 3")->font, kFonts.code);
    EXPECT_NE(text_of(p, "유효시간 02:59 · 스마트폰에서 승인 즉시 자동으로 화면이 열립니다"), nullptr);

    v = view(Screen::Ended);
    v.text = "원격 세션이 종료되었습니다.";
    p = paint(v, 1.0f, 1000, 700);
    EXPECT_NE(text_of(p, "원격 세션이 종료되었습니다."), nullptr);
    ASSERT_EQ(p.hit_regions.size(), 3u);
    // card 460 x 360 at (270, 190): button 160 wide, centred, 230..270 below the card's top
    EXPECT_EQ(p.hit_regions[0], (ViewerHitRegion{uint32_t(ViewerAction::CloseWindow), {420, 420, 580, 460}}));
}

TEST(ViewerLayout, ToastInTheBottomRightWithEllipsis) {
    ViewerView v = view(Screen::Streaming);
    v.notice = std::string(300, 'x');
    ViewerPaint p = paint(v, 1.0f, 1000, 700);
    auto rounds = ops_of<gui::RoundRect>(p);
    EXPECT_EQ(rounds.back(), (gui::RoundRect{{604, 652, 984, 686}, 10, 0x0D1E34, 0x22D3EE}));
    const gui::Text* t = text_of(p, v.notice.value());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rect, (Rect{616, 652, 972, 686}));
    EXPECT_TRUE(t->flags & gui::kDtEndEllipsis);
    EXPECT_EQ(std::get<gui::Text>(p.ops.back()).text, v.notice.value());  // on top of everything
}

TEST(ViewerLayout, PictureFittedToTheReportedRemoteSize) {
    std::vector<uint8_t> pixels(1920 * 1080 * 4, 0x80);
    PictureView picture{.bgra = pixels.data(), .width = 1920, .height = 1080, .bytes = pixels.size()};
    ViewerView v = view(Screen::Streaming);
    auto picture_of = [](const ViewerPaint& p) { return ops_of<gui::Picture>(p); };

    auto drawn = picture_of(paint(v, 1.0f, 1480, 864, 0, picture));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].dest, (Rect{7, 40, 7 + 1465, 864}));
    EXPECT_EQ(drawn[0].bgra, pixels.data());

    v.remote_width = 1024;
    v.remote_height = 768;
    drawn = picture_of(paint(v, 1.0f, 1480, 864, 0, picture));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].dest, (Rect{190, 40, 190 + 1099, 864}));  // 4:3, though the picture is 16:9

    // A wide remote in a tall window: letterboxed above and below.
    v.remote_width = 1920;
    v.remote_height = 1080;
    drawn = picture_of(paint(v, 1.0f, 800, 940, 0, picture));
    EXPECT_EQ(drawn[0].dest, (Rect{0, 40 + 225, 800, 40 + 225 + 450}));

    // Full screen: the toolbar hides below 44 and the picture starts at the top.
    drawn = picture_of(paint(v, 1.0f, 1920, 1080, 0, picture, true, 45));
    EXPECT_EQ(drawn[0].dest, (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(paint(v, 1.0f, 1920, 1080, 0, picture, true, 45).hit_regions.empty());
    drawn = picture_of(paint(v, 1.0f, 1920, 1080, 0, picture, true, 44));
    EXPECT_EQ(drawn[0].dest.top, 40);
}

TEST(ViewerLayout, WaitingTextWithoutAUsablePicture) {
    std::vector<uint8_t> short_buffer(100);
    ViewerView v = view(Screen::Streaming);
    for (const std::optional<PictureView>& picture :
         {std::optional<PictureView>{}, std::optional<PictureView>{PictureView{.bgra = short_buffer.data(), .width = 1920, .height = 1080, .bytes = 100}},
          std::optional<PictureView>{PictureView{.bgra = short_buffer.data()}}}) {
        ViewerPaint p = paint(v, 1.0f, 1000, 700, 0, picture);
        EXPECT_TRUE(ops_of<gui::Picture>(p).empty());
        const gui::Text* t = text_of(p, "원격 컴퓨터의 첫 화면을 수신하고 있습니다...");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rect, (Rect{0, 40, 1000, 700}));
    }
}

TEST(ViewerLayout, PointsMapIntoThePictureOrAreClamped) {
    PictureFit fit = fit_picture(1920, 1080, 1480, 824, 40);  // 1465 x 824 at (7, 40)
    EXPECT_EQ(fit, (PictureFit{7, 40, 1465, 824}));
    EXPECT_EQ(map_to_picture(fit, 7, 40, false), (RemotePoint{0, 0}));
    EXPECT_EQ(map_to_picture(fit, 7 + 1465, 40 + 824, false), (RemotePoint{1, 1}));
    EXPECT_EQ(map_to_picture(fit, 3, 400, false), std::nullopt);  // letterbox bar
    EXPECT_EQ(map_to_picture(fit, 3, 40 + 412, true), (RemotePoint{0, 0.5}));
    EXPECT_EQ(map_to_picture(fit, 2000, -50, true), (RemotePoint{1, 0}));
}

}  // namespace
}  // namespace mirovex::viewer
