// Stand-in input sink: every send_input call becomes one line of a journal
// file that a test names, so tests see each batch and its records in order.
//
//   MIROVEX_STANDIN_INPUT_JOURNAL     path of the journal; unset or empty:
//                                     nothing is recorded
//   MIROVEX_STANDIN_VIRTUAL_DESKTOP   "WIDTHxHEIGHT" of the simulated virtual
//                                     desktop in pixels, default "1920x1080"
//
// One line per call, a compact JSON object:
//
//   {"cursor":[X,Y],"records":[[TYPE,VK,SCAN,FLAGS,DX,DY,DATA],...]}
//
// TYPE is "keyboard" or "mouse"; VK, SCAN, FLAGS, DX, DY and DATA are the
// record's virtual key, scan code, flags, dx, dy and mouse data as decimal
// integers (unused fields 0). "cursor" is the simulated pointer position in
// pixels after the call: it starts at the centre of the virtual desktop; an
// absolute move (flags holding 0x8000 and 0x0001) puts it at
// (DX * WIDTH / 65536, DY * HEIGHT / 65536) rounded down, as Wine maps
// it; a relative move adds DX and DY; it stays within the desktop.
// Reading it from Python:
//
//   calls = [[tuple(r) for r in json.loads(line)["records"]] for line in open(path)]
//
// The input desktop is the process's only desktop here: switching succeeds.
#include "platform/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/json.h"
#include "platform/environment.h"

namespace mirovex::platform {
namespace {

struct Size {
    int64_t width = 1920;
    int64_t height = 1080;
};

Size virtual_desktop() {
    Size size;
    auto text = env_var("MIROVEX_STANDIN_VIRTUAL_DESKTOP");
    if (!text) return size;
    long long w = 0, h = 0;
    char extra = 0;
    if (std::sscanf(text->c_str(), "%lldx%lld%c", &w, &h, &extra) == 2 && w > 0 && h > 0 && w <= 1 << 20 &&
        h <= 1 << 20) {
        size = {w, h};
    }
    return size;
}

struct Cursor {
    bool placed = false;
    int64_t x = 0;
    int64_t y = 0;
};

void move_cursor(Cursor& cursor, const InputRecord& r, const Size& desk) {
    if (!cursor.placed) cursor = {true, desk.width / 2, desk.height / 2};
    if (r.type != InputType::mouse || !(r.flags & kMouseMove)) return;
    if (r.flags & kMouseAbsolute) {
        cursor.x = int64_t{std::clamp(r.dx, 0, 65535)} * desk.width / 65536;
        cursor.y = int64_t{std::clamp(r.dy, 0, 65535)} * desk.height / 65536;
    } else {
        cursor.x += r.dx;
        cursor.y += r.dy;
    }
    cursor.x = std::clamp<int64_t>(cursor.x, 0, desk.width - 1);
    cursor.y = std::clamp<int64_t>(cursor.y, 0, desk.height - 1);
}

void append_line(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

std::mutex g_mutex;
Cursor g_cursor;

}  // namespace

void send_input(std::span<const InputRecord> records) {
    std::lock_guard lock(g_mutex);
    const Size desk = virtual_desktop();
    Json list = Json::array();
    for (const InputRecord& r : records) {
        move_cursor(g_cursor, r, desk);
        list.push_back(Json::array({r.type == InputType::mouse ? "mouse" : "keyboard", r.virtual_key, r.scan_code,
                                    r.flags, r.dx, r.dy, r.mouse_data}));
    }
    if (!g_cursor.placed) g_cursor = {true, desk.width / 2, desk.height / 2};
    auto path = env_var("MIROVEX_STANDIN_INPUT_JOURNAL");
    if (!path || path->empty()) return;
    Json line = {{"cursor", Json::array({g_cursor.x, g_cursor.y})}, {"records", std::move(list)}};
    append_line(*path, to_compact_json(line) + "\n");
}

bool switch_to_input_desktop() { return true; }

}  // namespace mirovex::platform
