// A main window on the stand-in window system with a model and a command
// channel the test holds, and a stand-in root of its own (Run key, mutexes).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "gui_win32/main_window.h"
#include "gui_win32/tray_autostart.h"
#include "platform/standin/gui_driver.h"

namespace mirovex::testing {

namespace standin = platform::gui::standin;

// A runtime stand-in that counts cut requests.
struct CountingRuntime : GuiRuntime {
    int cuts = 0;
    void cut_remote_session() override { ++cuts; }
    void open_viewer(const AppContext&, const RemoteHostEntry& host) override { opened.push_back(host.deviceId); }
    std::vector<std::string> opened;
};

class StandinRoot {
public:
    StandinRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirovex-gui-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        setenv("MIROVEX_STANDIN_ROOT", root_.c_str(), 1);
    }
    ~StandinRoot() {
        unsetenv("MIROVEX_STANDIN_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

class MainWindowTest : public ::testing::Test {
protected:
    void open(GuiModel m, bool host_tab = true, uint32_t dpi = 96) {
        standin::set_dpi(dpi);
        model = std::make_shared<SharedGuiModel>(std::move(m));
        auto [tx, rx] = GuiCommandChannel::create();
        receiver.emplace(std::move(rx));
        window = create_main_window(new_main_window_state(std::move(tx), model, host_tab));
        gui::show_window(window, gui::ShowCommand::Show);
        standin::pump();
    }
    void TearDown() override {
        if (standin::exists(window)) gui::destroy_window(window);
        standin::pump();
    }
    gui::WindowHandle control(int32_t id) { return standin::control(window, id); }
    std::vector<GuiCommand> sent() {
        std::vector<GuiCommand> out;
        while (auto c = receiver->try_receive()) out.push_back(std::move(*c));
        return out;
    }
    void post(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0) {
        gui::post_message(window, message, wparam, lparam);
        standin::pump();
    }
    void change_model(const std::function<void(GuiModel&)>& write) {
        model->with(write);
        post(WM_APP_MODEL_CHANGED);
    }
    const gui::Text* painted_text(const std::string& text) {
        const gui::DrawList* ops = standin::last_paint(window);
        if (!ops) return nullptr;
        for (const auto& op : *ops)
            if (auto* t = std::get_if<gui::Text>(&op); t && t->text == text) return t;
        return nullptr;
    }
    std::optional<std::string> notice() {
        std::optional<std::string> n;
        model->with([&](GuiModel& m) { n = m.notice; });
        return n;
    }
    bool notice_is_error() {
        bool e = false;
        model->with([&](GuiModel& m) { e = m.notice_is_error; });
        return e;
    }

    StandinRoot root;
    GuiModelPtr model;
    std::optional<GuiCommandChannel::Receiver> receiver;
    gui::WindowHandle window = 0;
};

inline intptr_t point(int32_t x, int32_t y) { return intptr_t((uint32_t(uint16_t(y)) << 16) | uint16_t(x)); }

}  // namespace mirovex::testing
