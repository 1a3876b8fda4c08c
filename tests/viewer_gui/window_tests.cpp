// The viewer window on the stand-in window system: opening with its session
// links, painting from the model, the notifiers, input turned into commands,
// the PIN pad, the held mouse button, full screen and closing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/screen_metrics.h"
#include "platform/standin/gui_driver.h"
#include "viewer_gui/viewer_keys.h"
#include "viewer_gui/viewer_window.h"

namespace mirovex::viewer {
namespace {

namespace standin = platform::gui::standin;
using nlohmann::json;
using std::chrono::milliseconds;

RemoteHostEntry host_entry(std::string id, std::string name, std::string platform) {
    RemoteHostEntry e;
    e.deviceId = std::move(id);
    e.deviceName = std::move(name);
    e.platform = std::move(platform);
    e.isOnline = true;
    return e;
}

intptr_t point(int32_t x, int32_t y) { return intptr_t((uint32_t(uint16_t(y)) << 16) | uint16_t(x)); }
intptr_t key_bits(uint8_t scan, bool repeat = false) { return intptr_t((uint32_t(repeat) << 30) | (uint32_t(scan) << 16) | 1); }

class ViewerWindowTest : public ::testing::Test {
protected:
    void open(RemoteHostEntry host = host_entry("dev-1", "서재 PC", "windows")) {
        proc = open_viewer_window(host, io.get_executor(), [&](ViewerSessionLinks l) { links.emplace(std::move(l)); },
                                  [this] { return clock; });
        ASSERT_NE(proc, nullptr);
        window = proc->context().hwnd;
        ASSERT_TRUE(links);
        // Collects the commands as the session would.
        asio::co_spawn(
            io,
            [this, commands = links->commands]() mutable -> Task<> {
                while (auto c = co_await commands.receive()) received.push_back(std::move(*c));
            },
            asio::detached);
        gui::invalidate(window);  // the system paints a window when it first shows
        standin::pump();
    }
    void TearDown() override {
        if (window && standin::exists(window)) gui::destroy_window(window);
        standin::pump();
        if (links) links->commands.close();
        io.poll();
    }
    std::vector<ViewerCommand> commands() {
        io.poll();
        return std::exchange(received, {});
    }
    std::vector<json> sent_json() {
        std::vector<json> out;
        for (auto& c : commands())
            if (auto* j = std::get_if<SendJson>(&c)) out.push_back(j->message);
        return out;
    }
    void set_phase(ViewerPhase phase) {
        links->ui->fields.lock()->phase = std::move(phase);
        links->state_changed();
        standin::pump();
    }
    void stream(uint32_t remote_width = 1920, uint32_t remote_height = 1080) {
        {
            auto m = links->ui->fields.lock();
            m->remote_width = remote_width;
            m->remote_height = remote_height;
        }
        set_phase(Streaming{});
    }
    void post(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0) {
        gui::post_message(window, message, wparam, lparam);
        standin::pump();
    }
    const ViewerWindowContext& window_context() { return proc->context(); }
    std::vector<ViewerHitRegion> painted_regions() { return proc->context().hit_regions; }
    const gui::DrawList& painted() { return *standin::last_paint(window); }
    bool painted_text(const std::string& text) {
        for (const auto& op : painted())
            if (auto* t = std::get_if<gui::Text>(&op); t && t->text == text) return true;
        return false;
    }
    // The fitted picture's rectangle of the window as it is now.
    PictureFit fit() {
        gui::Rect b = standin::bounds(window);
        return fit_picture(1920, 1080, b.right - b.left, b.bottom - b.top - 40, 40);
    }
    intptr_t in_picture(double nx, double ny) {
        PictureFit f = fit();
        return point(f.x + int32_t(nx * f.width), f.y + int32_t(ny * f.height));
    }

    asio::io_context io;
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::optional<ViewerSessionLinks> links;
    std::vector<ViewerCommand> received;
    gui::WindowHandle window = 0;
    ViewerWindow* proc = nullptr;  // owned by the window
};

TEST_F(ViewerWindowTest, OpensSizedForTheScreenWithItsSessionLinks) {
    open(host_entry("dev-1", "맥북", "macos"));
    platform::ScreenSize screen = platform::primary_screen_size();
    EXPECT_EQ(standin::bounds(window), viewer_window_frame(screen.width, screen.height));
    EXPECT_EQ(gui::window_text(window), "Mirovex 원격 제어 — 맥북 (macOS)");
    EXPECT_TRUE(standin::dark_title_bar(window));
    EXPECT_TRUE(standin::class_has_double_clicks(kViewerWindowClass));
    EXPECT_EQ(standin::foreground_window(), window);
    EXPECT_EQ(gui::window_style(window) & gui::kWsVisible, gui::kWsVisible);
    EXPECT_TRUE(links->ui->fields.lock()->mac_shortcuts);
    EXPECT_EQ(links->host.deviceName, "맥북");
    EXPECT_TRUE(painted_text("보안 연결을 준비하고 있습니다..."));
    for (const auto& op : painted())
        if (auto* t = std::get_if<gui::Text>(&op)) {
            EXPECT_EQ(standin::font_desc(t->font)->face, "Malgun Gothic");
        }

    // A second window works beside the first; "macOS" is not a Mac host.
    gui::WindowHandle first = window;
    std::optional<ViewerSessionLinks> first_links = std::move(links);
    links.reset();
    open(host_entry("dev-2", "Studio", "macOS"));
    EXPECT_NE(window, first);
    EXPECT_EQ(gui::window_text(window), "Mirovex 원격 제어 — Studio (Windows)");
    EXPECT_FALSE(links->ui->fields.lock()->mac_shortcuts);
    gui::destroy_window(first);
    standin::pump();
    first_links->commands.close();
}

TEST_F(ViewerWindowTest, RepaintsOnStateAndCoalescesFrameMessages) {
    open();
    int paints = standin::paint_count(window);
    set_phase(PhoneApproval{125, "482913"});
    EXPECT_EQ(standin::paint_count(window), paints + 1);
    EXPECT_TRUE(painted_text("4 8 2 9 1 3"));
    EXPECT_TRUE(painted_text("유효시간 02:05 · 스마트폰에서 승인 즉시 자동으로 화면이 열립니다"));

    stream();
    auto published = std::make_shared<const std::vector<uint8_t>>(4 * 2 * 4, 0xFF);
    {
        auto slot = links->frame->picture.lock();
        slot->width = 4;
        slot->height = 2;
        slot->pixels = published;
        slot->frame_count = 1;
    }
    paints = standin::paint_count(window);
    for (int i = 0; i < 5; ++i) links->frame_ready();  // one message until the window paints
    standin::pump();
    EXPECT_EQ(standin::paint_count(window), paints + 1);
    bool picture = false;
    for (const auto& op : painted())
        if (auto* p = std::get_if<gui::Picture>(&op))
            // The drawing list holds the published picture itself, not a copy.
            picture = p->width == 4 && p->height == 2 && p->bgra == published->data() && p->owner == published;
    EXPECT_TRUE(picture);
    // A newer picture replaces the slot's; the painted one stays whole.
    links->frame->picture.lock()->pixels = std::make_shared<const std::vector<uint8_t>>(4 * 2 * 4, 0x00);
    EXPECT_GT(published.use_count(), 1);
    // The paint cleared the flag: the next picture posts again.
    links->frame_ready();
    standin::pump();
    EXPECT_EQ(standin::paint_count(window), paints + 2);
}

TEST_F(ViewerWindowTest, PinPadDigitsFromKeysAndClicks) {
    open();
    set_phase(PinEntry{5, std::nullopt});
    const std::vector<ViewerHitRegion> regions = painted_regions();
    auto click_key = [&](char label) {
        for (const ViewerHitRegion& r : regions)
            if (r.action == uint32_t(uint8_t(label))) post(gui::kWmLButtonDown, 0, point(r.rect.left + 2, r.rect.top + 2));
    };
    post(gui::kWmKeyDown, '1', key_bits(0x02));
    post(gui::kWmKeyDown, 0x62, key_bits(0x50));  // number pad 2
    click_key('3');
    EXPECT_EQ(window_context().pin_digits, "123");
    size_t accents = 0;
    for (const auto& op : painted())
        if (auto* r = std::get_if<gui::RoundRect>(&op); r && r->border == 0x38BDF8 && r->fill == 0x22D3EE) ++accents;
    EXPECT_EQ(accents, 3u);
    post(gui::kWmKeyDown, kVkBack, key_bits(0x0E));
    click_key('9');
    click_key('4');
    click_key('5');
    EXPECT_TRUE(commands().empty());
    click_key('6');
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<SubmitPin>(sent[0]).digits, "129456");
    EXPECT_EQ(window_context().pin_digits, "");
    click_key('7');  // a new PIN starts
    EXPECT_EQ(window_context().pin_digits, "7");
    // Escape closes the window and ends the session.
    post(gui::kWmKeyDown, kVkEscape, key_bits(0x01));
    EXPECT_FALSE(standin::exists(window));
    sent = commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<Close>(sent[0]));
}

TEST_F(ViewerWindowTest, MouseMovesAreThrottledAndMapped) {
    open();
    stream();
    for (int t : {5, 10, 15, 20}) {
        clock += milliseconds(5);
        (void)t;
        post(gui::kWmMouseMove, 0, in_picture(0.5, 0.25));
    }
    auto sent = sent_json();
    ASSERT_EQ(sent.size(), 2u);  // every second move, 5 ms apart
    EXPECT_EQ(sent[0]["type"], "mouse");
    EXPECT_EQ(sent[0]["action"], "move");
    EXPECT_EQ(sent[0]["button"], "left");
    EXPECT_NEAR(sent[0]["x"].get<double>(), 0.5, 0.002);
    EXPECT_NEAR(sent[0]["y"].get<double>(), 0.25, 0.002);

    // Outside the picture (the toolbar) nothing is sent, and the throttle keeps its time.
    clock += milliseconds(20);
    post(gui::kWmMouseMove, 0, point(10, 10));
    EXPECT_TRUE(sent_json().empty());
    post(gui::kWmMouseMove, 0, in_picture(0.1, 0.1));
    EXPECT_EQ(sent_json().size(), 1u);
}

TEST_F(ViewerWindowTest, ButtonsDragClampAndWheel) {
    open();
    stream(1024, 768);  // 4:3 in a wide window: bars left and right
    gui::Rect b = standin::bounds(window);
    PictureFit f = fit_picture(1024, 768, b.right - b.left, b.bottom - b.top - 40, 40);
    ASSERT_GT(f.x, 2);
    post(gui::kWmLButtonDown, 0, point(f.x - 2, f.y + 10));  // on the letterbox bar
    EXPECT_TRUE(sent_json().empty());

    post(gui::kWmLButtonDblClk, 0, point(f.x + f.width / 2, f.y + f.height / 2));
    clock += milliseconds(10);
    post(gui::kWmMouseMove, 0, point(b.right + 500, f.y + f.height / 2));  // dragged out of the picture
    post(gui::kWmLButtonUp, 0, point(b.right + 500, f.y - 30));
    auto sent = sent_json();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (json{{"type", "mouse"}, {"action", "down"}, {"button", "left"}, {"clicks", 2},
                             {"x", sent[0]["x"]}, {"y", sent[0]["y"]}}));
    EXPECT_EQ(sent[1]["action"], "drag");
    EXPECT_EQ(sent[1]["x"], 1.0);
    EXPECT_EQ(sent[2]["action"], "up");
    EXPECT_EQ(sent[2]["x"], 1.0);
    EXPECT_EQ(sent[2]["y"], 0.0);
    EXPECT_FALSE(window_context().held_button);

    // A release of a button that is not held sends nothing; right presses carry no clicks.
    post(gui::kWmRButtonUp, 0, point(f.x + 5, f.y + 5));
    post(gui::kWmRButtonDown, 0, point(f.x + 5, f.y + 5));
    sent = sent_json();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["button"], "right");
    EXPECT_FALSE(sent[0].contains("clicks"));

    // One notch down scrolls 30 pixels; the wheel carries a screen position.
    post(0x020A, uintptr_t(uint16_t(int16_t(-120))) << 16, point(b.left + f.x + 10, b.top + f.y + 10));
    post(0x020E, uintptr_t(120) << 16, point(b.left + f.x + 10, b.top + f.y + 10));
    sent = sent_json();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["type"], "scroll");
    EXPECT_EQ(sent[0]["dy"], -30.0);
    EXPECT_EQ(sent[0]["dx"], 0.0);
    EXPECT_EQ(sent[0]["isPixel"], true);
    EXPECT_EQ(sent[1]["dx"], 30.0);
}

// A button let go without its own release (focus lost, another button
// pressed) is released on the host where the pointer was last reported.
TEST_F(ViewerWindowTest, HeldButtonIsReleasedBeforeItIsDropped) {
    open();
    stream();
    post(gui::kWmLButtonDown, 0, in_picture(0.2, 0.3));
    clock += milliseconds(10);
    post(gui::kWmMouseMove, 0, in_picture(0.4, 0.5));
    post(0x0008);  // WM_KILLFOCUS
    auto sent = sent_json();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2]["action"], "up");
    EXPECT_EQ(sent[2]["button"], "left");
    EXPECT_EQ(sent[2]["x"], sent[1]["x"]);
    EXPECT_EQ(sent[2]["y"], sent[1]["y"]);
    EXPECT_EQ(sent[3], (json{{"type", "release_all_keys"}}));
    EXPECT_FALSE(window_context().held_button);
    post(gui::kWmLButtonUp, 0, in_picture(0.4, 0.5));  // the late release is ignored
    EXPECT_TRUE(sent_json().empty());

    post(gui::kWmLButtonDown, 0, in_picture(0.2, 0.3));
    post(0x0207, 0, in_picture(0.6, 0.6));  // middle press while left is held
    sent = sent_json();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["action"], "up");
    EXPECT_EQ(sent[1]["button"], "left");
    EXPECT_EQ(sent[1]["x"], sent[0]["x"]);
    EXPECT_EQ(sent[2]["action"], "down");
    EXPECT_EQ(sent[2]["button"], "middle");
    EXPECT_EQ(window_context().held_button, "middle");
}

TEST_F(ViewerWindowTest, KeysWhileStreaming) {
    open();
    post(gui::kWmKeyDown, 'A', key_bits(0x1E));  // not streaming yet: ignored
    EXPECT_TRUE(commands().empty());
    stream();
    post(gui::kWmKeyDown, 'A', key_bits(0x1E));
    post(gui::kWmKeyDown, 'A', key_bits(0x1E, true));
    post(0x0101, 'A', intptr_t(key_bits(0x1E) | (3 << 30)));
    post(gui::kWmKeyDown, kVkHangul, key_bits(0x72));
    post(gui::kWmKeyDown, kVkEscape, key_bits(0x01));
    auto sent = sent_json();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (json{{"type", "key"}, {"action", "down"}, {"code", "KeyA"}, {"repeat", false}}));
    EXPECT_EQ(sent[1]["repeat"], true);
    EXPECT_EQ(sent[2], (json{{"type", "key"}, {"action", "up"}, {"code", "KeyA"}, {"repeat", false}}));
    EXPECT_EQ(sent[3], (json{{"type", "toggle_ime"}}));
    EXPECT_EQ(sent[4]["code"], "Escape");
    EXPECT_TRUE(standin::exists(window));

    // The keyboard never opens the window menu.
    gui::WindowHandle w = window;
    EXPECT_EQ(gui::post_message(w, 0x0112, 0xF100 | 0x0002, 0), true);
    standin::pump();
    EXPECT_TRUE(standin::exists(window));
}

TEST_F(ViewerWindowTest, ToolbarButtonsRunTheirActions) {
    open(host_entry("dev-1", "맥북", "macos"));
    stream();
    auto click = [&](ViewerAction action) {
        for (const ViewerHitRegion& r : painted_regions())
            if (r.action == uint32_t(action)) {
                post(gui::kWmLButtonDown, 0, point(r.rect.left, r.rect.bottom));  // edges count
                return;
            }
        ADD_FAILURE() << "no region";
    };
    click(ViewerAction::ToggleIme);
    click(ViewerAction::TaskManager);
    click(ViewerAction::ToggleMacShortcuts);
    click(ViewerAction::SendFile);  // the stand-in's dialog is cancelled
    auto sent = commands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::get<SendJson>(sent[0]).message, (json{{"type", "toggle_ime"}}));
    EXPECT_EQ(std::get<SendJson>(sent[1]).message, (json{{"type", "macro"}, {"name", "task_manager"}}));
    EXPECT_TRUE(std::holds_alternative<ToggleMacShortcuts>(sent[2]));
    EXPECT_FALSE(window_context().held_button);  // no mouse message on the toolbar

    click(ViewerAction::Disconnect);
    EXPECT_FALSE(standin::exists(window));
    sent = commands();
    ASSERT_EQ(sent.size(), 2u);  // the button's Close, then the destruction's
    EXPECT_TRUE(std::holds_alternative<Close>(sent[0]));
    EXPECT_TRUE(std::holds_alternative<Close>(sent[1]));
}

TEST_F(ViewerWindowTest, FullScreenAndBack) {
    open();
    stream();
    gui::set_window_frame(window, gui::Rect{100, 80, 600, 480});  // 500 x 400
    uint32_t style = gui::window_style(window);
    post(gui::kWmKeyDown, kVkF11, key_bits(0x57));
    EXPECT_TRUE(window_context().fullscreen);
    EXPECT_EQ(standin::bounds(window), (gui::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(gui::window_style(window), gui::kWsPopup | gui::kWsVisible | gui::kWsClipChildren);
    EXPECT_TRUE(sent_json().empty());

    // The pointer below the band hides the toolbar; at its edge it shows again.
    EXPECT_TRUE(painted_regions().empty());
    post(gui::kWmMouseMove, 0, point(500, 44));
    EXPECT_FALSE(painted_regions().empty());
    EXPECT_TRUE(painted_text("창모드 F11"));
    clock += milliseconds(10);
    post(gui::kWmMouseMove, 0, point(500, 45));
    EXPECT_TRUE(painted_regions().empty());

    post(gui::kWmKeyDown, kVkF11, key_bits(0x57));
    EXPECT_FALSE(window_context().fullscreen);
    EXPECT_EQ(standin::bounds(window), (gui::Rect{100, 80, 740, 560}));
    EXPECT_EQ(gui::window_style(window), style);
}

TEST_F(ViewerWindowTest, ClosingSendsCloseAndKeepsTheSessionSide) {
    open();
    set_phase(PhoneApproval{170, "123456"});
    auto notify = links->state_changed;
    post(gui::kWmClose);
    EXPECT_FALSE(standin::exists(window));
    auto sent = commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::holds_alternative<Close>(sent[0]));
    notify();  // posting to a destroyed window is harmless
    links->frame_ready();
    standin::pump();
}

}  // namespace
}  // namespace mirovex::viewer
