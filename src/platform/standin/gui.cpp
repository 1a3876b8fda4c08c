// The stand-in window system (see gui_driver.h).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/standin/gui_driver.h"

namespace mirovex::platform::gui {
namespace {

using nlohmann::json;

struct Window {
    WindowHandle parent = 0;
    std::string class_name;
    std::string text;
    uint32_t style = 0;
    Rect rect;
    bool is_control = false;
    ControlDesc control;
    bool visible = false;
    bool enabled = true;
    bool dark = false;
    std::string cue;
    uint32_t limit = 0;
    FontHandle font = 0;
    std::unique_ptr<WindowProc> proc;
    std::optional<DrawList> paint;
    int paints = 0;
    bool invalid = false;
    std::string socket_path;
    int listen_fd = -1;
};

struct Posted {
    WindowHandle window = 0;
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
    std::function<void()> task;  // run on the GUI thread instead of a message
    bool quit = false;
};

// Messages from any thread.
class Queue {
public:
    void push(Posted p) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            items_.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    std::optional<Posted> pop(std::chrono::milliseconds wait = {}) {
        std::unique_lock<std::mutex> l(mutex_);
        if (wait.count() > 0) cv_.wait_for(l, wait, [&] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        Posted p = std::move(items_.front());
        items_.pop_front();
        return p;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Posted> items_;
};

constexpr WindowHandle kRemoteBit = WindowHandle(1) << 62;

// Window state lives on the GUI thread; only the queue is shared.
struct World {
    std::map<WindowHandle, Window> windows;
    WindowHandle next = 0x100;
    // Registered class names and whether their windows get double clicks.
    std::map<std::string, bool> classes;
    std::map<FontHandle, FontDesc> fonts;
    std::map<BrushHandle, Color> brushes;
    uintptr_t next_object = 0x10000;
    std::vector<TrayIcon> tray;
    std::vector<TrayIcon> tray_history;
    std::optional<std::pair<WindowHandle, std::vector<MenuItem>>> menu;
    WindowHandle foreground = 0;
    WindowHandle capture = 0;
    std::optional<uint32_t> dpi;
    std::vector<std::string> remote_paths;  // find_window results in other processes
    Queue queue;
    // Socket requests read and not yet answered.
    std::atomic<int> requests_in_flight{0};
};

World& world() {
    static World* w = new World;  // never destroyed: the socket threads may outlive main
    return *w;
}

Window* find(WindowHandle h) {
    auto it = world().windows.find(h);
    return it == world().windows.end() ? nullptr : &it->second;
}

std::string hex_color(Color c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(c & 0xFFFFFF));
    return buf;
}

json rect_json(const Rect& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

std::optional<std::string> standin_root() {
    auto root = env_var("MIROVEX_STANDIN_ROOT");
    if (!root || root->empty()) return std::nullopt;
    return root;
}

std::string socket_path_for(const std::string& class_name) {
    auto root = standin_root();
    if (!root) return {};
    return (std::filesystem::path(*root) / "windows" / (class_name + ".sock")).string();
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int connect_to(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(addr, path)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (line.size() < (1u << 20) && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// With MIROVEX_STANDIN_GUI_JOURNAL set, top-level windows shown, hidden and
// destroyed, and waits that pump messages, one JSON line each in that file,
// so a test can read their order after the program has ended.
void journal(const std::string& event, const Window* w, WindowHandle h, const json& extra = json::object()) {
    auto path = env_var("MIROVEX_STANDIN_GUI_JOURNAL");
    if (!path || path->empty() || (w && w->is_control)) return;
    json line = extra;
    line["event"] = event;
    if (w) {
        line["class"] = w->class_name;
        line["window"] = h;
    }
    if (FILE* f = std::fopen(path->c_str(), "a")) {
        std::fputs((line.dump() + "\n").c_str(), f);
        std::fclose(f);
    }
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Runs `fn` on the GUI thread and waits for its answer.
json on_gui_thread(std::function<json()> fn) {
    auto promise = std::make_shared<std::promise<json>>();
    auto answer = promise->get_future();
    world().queue.push(Posted{0, 0, 0, 0, [fn = std::move(fn), promise] { promise->set_value(fn()); }, false});
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return json{{"ok", false}, {"error", "the GUI thread did not answer"}};
    return answer.get();
}

json picture_pixels_json(WindowHandle window, const json& points) {
    json out = json::array();
    if (!points.is_array()) return out;
    for (const json& p : points) {
        std::optional<Color> c;
        if (p.is_array() && p.size() == 2 && p[0].is_number_unsigned() && p[1].is_number_unsigned())
            c = standin::last_picture_pixel(window, p[0].get<uint32_t>(), p[1].get<uint32_t>());
        out.push_back(c ? json(hex_color(*c)) : json(nullptr));
    }
    return out;
}

json handle_request(WindowHandle window, const json& req) {
    std::string op = req.value("op", "");
    if (op == "post") {
        bool ok = post_message(window, req.value("message", 0u), req.value("wparam", uintptr_t(0)),
                               req.value("lparam", intptr_t(0)));
        return json{{"ok", ok}};
    }
    if (op == "click" || op == "type" || op == "menu" || op == "state" || op == "pixels") {
        return on_gui_thread([window, req, op]() -> json {
            if (!find(window)) return json{{"ok", false}, {"error", "no such window"}};
            bool ok = true;
            if (op == "click") ok = standin::click(window, req.value("id", 0));
            if (op == "type") ok = standin::type_text(window, req.value("id", 0), req.value("text", ""));
            if (op == "menu") ok = standin::choose_menu_item(req.value("id", 0u));
            if (op == "state") return json{{"ok", true}, {"state", standin::state_json(window)}};
            if (op == "pixels") return json{{"ok", true}, {"pixels", picture_pixels_json(window, req.value("points", json::array()))}};
            return json{{"ok", ok}};
        });
    }
    return json{{"ok", false}, {"error", "unknown op"}};
}

void serve(int listen_fd, WindowHandle window) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // the window closed its socket
        }
        std::string line = read_line(fd);
        if (line.empty()) {  // a probe of find_window
            ::close(fd);
            continue;
        }
        ++world().requests_in_flight;
        json reply;
        try {
            reply = handle_request(window, json::parse(line));
        } catch (const std::exception& e) {
            reply = json{{"ok", false}, {"error", e.what()}};
        }
        write_all(fd, reply.dump() + "\n");
        ::close(fd);
        --world().requests_in_flight;
    }
}

// Top-level windows answer other processes under their class name.
void open_socket(WindowHandle h, Window& w) {
    std::string path = socket_path_for(w.class_name);
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int live = connect_to(path);
    if (live >= 0) {  // another window of the class answers already
        ::close(live);
        return;
    }
    std::filesystem::remove(path, ec);
    sockaddr_un addr;
    if (!fill_address(addr, path)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    w.socket_path = path;
    w.listen_fd = fd;
    std::thread(serve, fd, h).detach();
}

void close_socket(Window& w) {
    if (w.listen_fd < 0) return;
    std::error_code ec;
    std::filesystem::remove(w.socket_path, ec);
    ::shutdown(w.listen_fd, SHUT_RDWR);
    ::close(w.listen_fd);
    w.listen_fd = -1;
}

void dispatch(WindowHandle h, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    Window* w = find(h);
    if (!w || !w->proc) return;
    std::optional<intptr_t> handled = w->proc->on_message(message, wparam, lparam);
    if (!handled && message == kWmClose) destroy_window(h);
}

void paint(WindowHandle h) {
    Window* w = find(h);
    if (!w || !w->proc) return;
    w->invalid = false;
    auto list = w->proc->on_paint(std::max(w->rect.right - w->rect.left, 1), std::max(w->rect.bottom - w->rect.top, 1));
    w = find(h);
    if (!w) return;
    ++w->paints;
    if (list) w->paint = std::move(*list);
    // Owner-drawn buttons are drawn after their parent.
    std::vector<WindowHandle> children;
    for (auto& [ch, c] : world().windows)
        if (c.parent == h && c.is_control && c.control.kind == ControlKind::Button && c.visible) children.push_back(ch);
    for (WindowHandle ch : children) {
        Window* parent = find(h);
        Window* c = find(ch);
        if (!parent || !parent->proc || !c) continue;
        DrawItem item{c->control.id, ch, Rect{0, 0, c->rect.right - c->rect.left, c->rect.bottom - c->rect.top},
                      !c->enabled, false};
        DrawList drawn = parent->proc->on_draw_item(item);
        if ((c = find(ch))) {
            c->paint = std::move(drawn);
            ++c->paints;
        }
    }
}

bool paint_invalid() {
    std::vector<WindowHandle> due;
    for (auto& [h, w] : world().windows)
        if (w.invalid && w.visible && !w.is_control) due.push_back(h);
    for (WindowHandle h : due) paint(h);
    return !due.empty();
}

// One queued item; false when it was the quit request.
bool run_one(Posted& p) {
    if (p.quit) return false;
    if (p.task) {
        p.task();
        return true;
    }
    dispatch(p.window, p.message, p.wparam, p.lparam);
    return true;
}

bool quit_requested = false;

}  // namespace

void register_window_class(const std::string& class_name, IconHandle, bool double_clicks) {
    world().classes[class_name] = double_clicks;
}


WindowHandle create_window(const WindowDesc& desc, std::unique_ptr<WindowProc> proc) {
    if (!world().classes.count(desc.class_name))
        throw OsError(1407, "Cannot find window class.");  // ERROR_CANNOT_FIND_WND_CLASS
    WindowHandle h = world().next++;
    Window& w = world().windows[h];
    w.class_name = desc.class_name;
    w.text = desc.title;
    w.style = desc.style;
    w.rect = Rect{desc.x, desc.y, desc.x + desc.width, desc.y + desc.height};
    w.visible = desc.style & kWsVisible;
    if (w.visible) journal("shown", &w, h);
    w.proc = std::move(proc);
    WindowProc* created = w.proc.get();
    created->on_create(h);
    if (Window* again = find(h)) open_socket(h, *again);
    return h;
}

WindowHandle create_control(WindowHandle parent, const ControlDesc& desc) {
    if (!find(parent)) return 0;
    WindowHandle h = world().next++;
    Window& w = world().windows[h];
    w.parent = parent;
    w.class_name = desc.kind == ControlKind::Button ? "BUTTON" : "EDIT";
    w.is_control = true;
    w.control = desc;
    w.text = desc.text;
    w.visible = desc.visible;
    w.rect = Rect{desc.x, desc.y, desc.x + desc.width, desc.y + desc.height};
    return h;
}

void set_cue_banner(WindowHandle edit, const std::string& text) {
    if (Window* w = find(edit)) w->cue = text;
}
void set_text_limit(WindowHandle edit, uint32_t units) {
    if (Window* w = find(edit)) w->limit = units;
}
void set_control_font(WindowHandle control, FontHandle font) {
    if (Window* w = find(control)) w->font = font;
}

void show_window(WindowHandle window, ShowCommand command) {
    Window* w = find(window);
    if (!w) return;
    bool show = command != ShowCommand::Hide;
    if (show && !w->visible) w->invalid = true;
    if (show != w->visible) journal(show ? "shown" : "hidden", w, window);
    w->visible = show;
    if (w->is_control) invalidate(w->parent);
}
void enable_window(WindowHandle window, bool enabled) {
    if (Window* w = find(window)) {
        w->enabled = enabled;
        if (w->is_control) invalidate(w->parent);
    }
}
void set_window_text(WindowHandle window, const std::string& text) {
    if (Window* w = find(window)) {
        w->text = text;
        if (w->is_control) invalidate(w->parent);
    }
}
std::string window_text(WindowHandle window) {
    Window* w = find(window);
    return w ? w->text : std::string();
}
void invalidate(WindowHandle window) {
    if (Window* w = find(window)) w->invalid = true;
}
void set_window_pos(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height) {
    if (Window* w = find(window)) w->rect = Rect{x, y, x + width, y + height};
}
uint32_t window_dpi(WindowHandle window) {
    if (!find(window)) return 0;
    if (world().dpi) return *world().dpi;
    if (auto v = env_var("MIROVEX_STANDIN_DPI")) {
        try {
            return uint32_t(std::stoul(*v));
        } catch (...) {
        }
    }
    return 96;
}
void use_dark_title_bar(WindowHandle window) {
    if (Window* w = find(window)) w->dark = true;
}
void set_foreground_window(WindowHandle window) {
    if (find(window)) world().foreground = window;
}
void destroy_window(WindowHandle window) {
    Window* w = find(window);
    if (!w) return;
    journal("destroyed", w, window);
    close_socket(*w);
    if (w->proc) {
        std::unique_ptr<WindowProc> proc = std::move(w->proc);
        proc->on_destroy();
    }
    std::vector<WindowHandle> children;
    for (auto& [h, c] : world().windows)
        if (c.parent == window) children.push_back(h);
    for (WindowHandle h : children) world().windows.erase(h);
    world().windows.erase(window);
    if (world().foreground == window) world().foreground = 0;
}

bool post_message(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    if (window & kRemoteBit) {
        size_t index = window & ~kRemoteBit;
        if (index >= world().remote_paths.size()) return false;
        int fd = connect_to(world().remote_paths[index]);
        if (fd < 0) return false;
        write_all(fd, json{{"op", "post"}, {"message", message}, {"wparam", wparam}, {"lparam", lparam}}.dump() + "\n");
        json reply = json::parse(read_line(fd), nullptr, false);
        bool ok = reply.is_object() && reply.value("ok", false);
        ::close(fd);
        return ok;
    }
    if (window == 0) return false;
    world().queue.push(Posted{window, message, wparam, lparam, {}, false});
    return true;
}

WindowHandle find_window(const std::string& class_name) {
    for (auto& [h, w] : world().windows)
        if (!w.is_control && w.class_name == class_name) return h;
    std::string path = socket_path_for(class_name);
    if (path.empty()) return 0;
    int fd = connect_to(path);
    if (fd < 0) return 0;
    ::close(fd);
    world().remote_paths.push_back(path);
    return kRemoteBit | (world().remote_paths.size() - 1);
}

// The stand-in has no foreground lock: any process may bring a window forward.
bool allow_foreground_for_owner(WindowHandle window) { return window != 0; }

// A hash of the name in the registered range, so every process agrees on it.
uint32_t register_window_message(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return 0xC000 + h % 0x4000;
}

namespace {
// A request that ended the loop (a menu's quit item) is answered before the
// process goes on to exit; a request waiting for the GUI thread is not waited for long.
void finish_replies() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (world().requests_in_flight > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void run_message_loop() {
    quit_requested = false;
    for (;;) {
        auto p = world().queue.pop();
        if (!p) {
            if (paint_invalid()) continue;
            p = world().queue.pop(std::chrono::milliseconds(50));
            if (!p) continue;
        }
        if (!run_one(*p)) {
            finish_replies();
            return;
        }
    }
}

void post_quit_message(int) { world().queue.push(Posted{0, 0, 0, 0, {}, true}); }

void hide_thread_windows() {
    for (auto& [h, w] : world().windows) {
        if (w.is_control || !w.visible) continue;
        journal("hidden", &w, h);
        w.visible = false;
    }
}

bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    journal("wait", nullptr, 0, json{{"limit_ms", limit.count()}});
    return standin::pump_until(done, limit);
}

FontHandle create_font(const FontDesc& desc) {
    FontHandle h = world().next_object++;
    world().fonts[h] = desc;
    return h;
}
void delete_font(FontHandle font) { world().fonts.erase(font); }
BrushHandle create_solid_brush(Color color) {
    BrushHandle h = world().next_object++;
    world().brushes[h] = color;
    return h;
}
void delete_brush(BrushHandle brush) { world().brushes.erase(brush); }
IconHandle load_application_icon() { return 1; }

void add_tray_icon(const TrayIcon& icon) {
    auto& tray = world().tray;
    bool present = std::any_of(tray.begin(), tray.end(),
                               [&](const TrayIcon& t) { return t.window == icon.window && t.id == icon.id; });
    if (present) return;  // the system refuses a second icon with the same id
    tray.push_back(icon);
    world().tray_history.push_back(icon);
}
void remove_tray_icon(WindowHandle window, uint32_t id) {
    std::erase_if(world().tray, [&](const TrayIcon& t) { return t.window == window && t.id == id; });
}

void show_popup_menu(WindowHandle owner, const std::vector<MenuItem>& items) {
    world().menu = std::make_pair(owner, items);
}

void set_mouse_capture(WindowHandle window) { world().capture = window; }
void release_mouse_capture() { world().capture = 0; }
bool key_is_down(int) { return false; }
Point screen_to_client(WindowHandle window, Point screen) {
    Window* w = find(window);
    return w ? Point{screen.x - w->rect.left, screen.y - w->rect.top} : screen;
}
void detach_input_method(WindowHandle) {}
void accept_dropped_files(WindowHandle) {}
std::vector<std::string> take_dropped_files(DropHandle) { return {}; }
std::optional<std::string> choose_file_to_open(WindowHandle, const std::string&, const std::string&,
                                               const std::string&) {
    return std::nullopt;
}
std::optional<Rect> window_rect(WindowHandle window) {
    Window* w = find(window);
    if (!w) return std::nullopt;
    return w->rect;
}
std::optional<Rect> monitor_rect(WindowHandle window) {
    if (!find(window)) return std::nullopt;
    return Rect{0, 0, 1920, 1080};
}
uint32_t window_style(WindowHandle window) {
    Window* w = find(window);
    return w ? w->style : 0;
}
void set_window_style(WindowHandle window, uint32_t style) {
    if (Window* w = find(window)) w->style = style;
}
void set_window_frame(WindowHandle window, const Rect& rect) {
    if (Window* w = find(window)) w->rect = rect;
}

namespace standin {

void pump() {
    for (;;) {
        if (auto p = world().queue.pop()) {
            if (!run_one(*p)) quit_requested = true;
            continue;
        }
        if (!paint_invalid()) return;
    }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (done()) return true;
        const auto now = steady_clock::now();
        if (now >= end) return false;
        if (auto p = world().queue.pop(std::min(milliseconds(10), ceil<milliseconds>(end - now)))) {
            if (!run_one(*p)) quit_requested = true;
        }
    }
}

WindowHandle control(WindowHandle parent, int32_t id) {
    for (auto& [h, w] : world().windows)
        if (w.parent == parent && w.is_control && w.control.id == id) return h;
    return 0;
}
bool is_visible(WindowHandle window) {
    Window* w = find(window);
    return w && w->visible;
}
bool is_enabled(WindowHandle window) {
    Window* w = find(window);
    return w && w->enabled;
}
bool exists(WindowHandle window) { return find(window) != nullptr; }
std::string cue_banner(WindowHandle edit) {
    Window* w = find(edit);
    return w ? w->cue : std::string();
}
uint32_t text_limit(WindowHandle edit) {
    Window* w = find(edit);
    return w ? w->limit : 0;
}
FontHandle control_font(WindowHandle control) {
    Window* w = find(control);
    return w ? w->font : 0;
}
Rect bounds(WindowHandle window) {
    Window* w = find(window);
    return w ? w->rect : Rect{};
}
bool dark_title_bar(WindowHandle window) {
    Window* w = find(window);
    return w && w->dark;
}
const DrawList* last_paint(WindowHandle window) {
    Window* w = find(window);
    return w && w->paint ? &*w->paint : nullptr;
}
std::optional<Color> last_picture_pixel(WindowHandle window, uint32_t x, uint32_t y) {
    const DrawList* list = last_paint(window);
    if (!list) return std::nullopt;
    for (const DrawOp& op : *list) {
        const auto* p = std::get_if<Picture>(&op);
        if (!p || !p->bgra || x >= p->width || y >= p->height) continue;
        const uint8_t* px = p->bgra + (size_t(y) * p->width + x) * 4;
        return Color(px[2]) << 16 | Color(px[1]) << 8 | px[0];
    }
    return std::nullopt;
}
int paint_count(WindowHandle window) {
    Window* w = find(window);
    return w ? w->paints : 0;
}
std::optional<FontDesc> font_desc(FontHandle font) {
    auto it = world().fonts.find(font);
    if (it == world().fonts.end()) return std::nullopt;
    return it->second;
}
WindowHandle foreground_window() { return world().foreground; }
bool quit_posted() { return quit_requested; }

bool click(WindowHandle parent, int32_t id) {
    Window* c = find(control(parent, id));
    if (!c || c->control.kind != ControlKind::Button || !c->visible || !c->enabled) return false;
    return post_message(parent, kWmCommand, uintptr_t(uint16_t(id)), 0);
}

bool type_text(WindowHandle parent, int32_t id, const std::string& text) {
    Window* c = find(control(parent, id));
    if (!c || c->control.kind != ControlKind::Edit || !c->visible) return false;
    if (c->control.digits_only && !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    std::u16string units = utf8_to_utf16(text);
    if (c->limit && units.size() > c->limit) units.resize(c->limit);
    c->text = utf16_to_utf8(units);
    return true;
}

std::vector<MenuItem> open_menu() { return world().menu ? world().menu->second : std::vector<MenuItem>{}; }

bool choose_menu_item(uint32_t id) {
    if (!world().menu) return false;
    auto [owner, items] = *world().menu;
    if (std::none_of(items.begin(), items.end(), [&](const MenuItem& m) { return !m.separator && m.id == id; }))
        return false;
    world().menu.reset();
    return post_message(owner, kWmCommand, id, 0);
}

std::vector<TrayIcon> tray_icons() { return world().tray; }
std::vector<TrayIcon> tray_history() { return world().tray_history; }
void set_dpi(uint32_t dpi) { world().dpi = dpi; }

json draw_list_json(const DrawList& list) {
    json out = json::array();
    for (const DrawOp& op : list) {
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, FillRect>) {
                    out.push_back({{"op", "fill"}, {"rect", rect_json(o.rect)}, {"color", hex_color(o.color)}});
                } else if constexpr (std::is_same_v<T, RoundRect>) {
                    out.push_back({{"op", "round"}, {"rect", rect_json(o.rect)}, {"radius", o.radius},
                                   {"fill", hex_color(o.fill)}, {"border", hex_color(o.border)}});
                } else if constexpr (std::is_same_v<T, Text>) {
                    json font = nullptr;
                    if (auto desc = font_desc(o.font))
                        font = {{"face", desc->face}, {"height", desc->height}, {"weight", desc->weight}};
                    out.push_back({{"op", "text"}, {"rect", rect_json(o.rect)}, {"text", o.text},
                                   {"color", hex_color(o.color)}, {"flags", o.flags}, {"font", font}});
                } else if constexpr (std::is_same_v<T, Icon>) {
                    out.push_back({{"op", "icon"}, {"x", o.x}, {"y", o.y}, {"size", o.size}});
                } else {
                    out.push_back({{"op", "picture"}, {"rect", rect_json(o.dest)}, {"width", o.width},
                                   {"height", o.height}});
                }
            },
            op);
    }
    return out;
}

json state_json(WindowHandle window) {
    Window* w = find(window);
    if (!w) return nullptr;
    json controls = json::array();
    for (auto& [h, c] : world().windows) {
        if (c.parent != window || !c.is_control) continue;
        json item{{"id", c.control.id}, {"text", c.text}, {"visible", c.visible}, {"enabled", c.enabled}};
        if (!c.cue.empty()) item["cue"] = c.cue;
        if (c.paint) item["paint"] = draw_list_json(*c.paint);
        controls.push_back(item);
    }
    json tray = json::array();
    for (const TrayIcon& t : world().tray_history)
        tray.push_back({{"id", t.id}, {"tip", t.tip}, {"balloon", t.balloon ? json(t.balloon->title) : json(nullptr)}});
    json menu = json::array();
    for (const MenuItem& m : open_menu()) menu.push_back(m.separator ? json(nullptr) : json({m.id, m.text}));
    return json{{"title", w->text},
                {"visible", w->visible},
                {"foreground", world().foreground == window},
                {"rect", rect_json(w->rect)},
                {"controls", controls},
                {"paint", w->paint ? draw_list_json(*w->paint) : json(nullptr)},
                {"tray_history", tray},
                {"tray_count", world().tray.size()},
                {"menu", menu}};
}

bool class_has_double_clicks(const std::string& class_name) {
    auto it = world().classes.find(class_name);
    return it != world().classes.end() && it->second;
}

}  // namespace standin
}  // namespace mirovex::platform::gui
