// The Windows clipboard's CF_UNICODETEXT, opened without an owner window for
// the length of one call. The global memory handed to SetClipboardData
// belongs to the system once the call succeeds; on every other path it is
// freed here.
#include "platform/clipboard.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace mirovex::platform {
namespace {

// Closes the clipboard on every path once it is open (a failure is ignored).
struct OpenClipboardScope {
    bool open = OpenClipboard(nullptr) != 0;
    ~OpenClipboardScope() {
        if (open) CloseClipboard();
    }
};

}  // namespace

std::optional<std::u16string> read_clipboard_units(size_t max_units) {
    OpenClipboardScope clipboard;
    if (!clipboard.open) return std::nullopt;
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (!handle) return std::nullopt;
    const auto* units = static_cast<const char16_t*>(GlobalLock(handle));
    if (!units) return std::nullopt;
    // The scan stays inside the memory block even when another program put
    // text without a zero unit on the clipboard.
    const size_t available = GlobalSize(handle) / sizeof(char16_t);
    const size_t scan = std::min(available, max_units + 1);
    const char16_t* zero = std::find(units, units + scan, u'\0');
    std::optional<std::u16string> text;
    if (zero != units + scan) text.emplace(units, zero);
    GlobalUnlock(handle);
    return text;
}

void write_clipboard_units(std::u16string_view units) {
    OpenClipboardScope clipboard;
    if (!clipboard.open) return;
    EmptyClipboard();
    const size_t count = units.size() + 1;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, count * sizeof(char16_t));
    if (!memory) return;
    auto* target = static_cast<char16_t*>(GlobalLock(memory));
    if (!target) {
        GlobalFree(memory);
        return;
    }
    if (!units.empty()) std::memcpy(target, units.data(), units.size() * sizeof(char16_t));
    target[units.size()] = u'\0';
    GlobalUnlock(memory);
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
}

}  // namespace mirovex::platform
