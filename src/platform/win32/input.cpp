#include "platform/input.h"

#include <windows.h>

#include <vector>

namespace mirovex::platform {
namespace {

constexpr ACCESS_MASK kAllDesktopRights = 0x1FF;

// The input desktop the calling thread was last moved onto. A desktop handle
// cannot be closed while it is a thread's desktop, so the handle is kept
// while the thread uses it and closed once the thread has moved on to the
// next one; when the thread ends, it moves back to the desktop it started on
// and closes its last handle. Each thread thus holds at most one handle.
class ThreadDesktop {
public:
    ThreadDesktop() = default;
    ThreadDesktop(const ThreadDesktop&) = delete;
    ThreadDesktop& operator=(const ThreadDesktop&) = delete;
    ~ThreadDesktop() {
        if (!current_) return;
        // The thread's first desktop comes from GetThreadDesktop, which needs
        // no closing. Should moving back fail, the handle lives until exit.
        if (original_ && SetThreadDesktop(original_)) CloseDesktop(current_);
    }

    bool switch_to_input_desktop() {
        HDESK next = OpenInputDesktop(DF_ALLOWOTHERACCOUNTHOOK, FALSE, kAllDesktopRights);
        if (!next) return false;
        if (!original_) original_ = GetThreadDesktop(GetCurrentThreadId());
        if (!SetThreadDesktop(next)) {
            CloseDesktop(next);
            return false;
        }
        if (current_) CloseDesktop(current_);
        current_ = next;
        return true;
    }

private:
    HDESK original_ = nullptr;
    HDESK current_ = nullptr;
};

thread_local ThreadDesktop t_desktop;

INPUT to_input(const InputRecord& r) {
    INPUT in{};
    if (r.type == InputType::mouse) {
        in.type = INPUT_MOUSE;
        in.mi.dx = r.dx;
        in.mi.dy = r.dy;
        in.mi.mouseData = static_cast<DWORD>(r.mouse_data);
        in.mi.dwFlags = r.flags;
    } else {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = r.virtual_key;
        in.ki.wScan = r.scan_code;
        in.ki.dwFlags = r.flags;
    }
    return in;
}

}  // namespace

void send_input(std::span<const InputRecord> records) {
    if (records.empty()) return;
    std::vector<INPUT> inputs;
    inputs.reserve(records.size());
    for (const InputRecord& r : records) inputs.push_back(to_input(r));
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

bool switch_to_input_desktop() { return t_desktop.switch_to_input_desktop(); }

}  // namespace mirovex::platform
