#include "webrtc_session/clipboard_sync.h"

#include "common/text.h"
#include "platform/clipboard.h"

namespace mirovex::webrtc_session {

std::optional<std::string> read_clipboard_text() {
    auto units = platform::read_clipboard_units(kMaxClipboardReadUnits);
    if (!units) return std::nullopt;
    return utf16_to_utf8(*units);
}

void write_clipboard_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxClipboardTextBytes) return;
    platform::write_clipboard_units(utf8_to_utf16(text));
}

bool adopt_peer_clipboard_text(ClipboardSlot& slot, const std::string& text, bool only_if_new) {
    auto held = slot.lock();
    if (only_if_new && *held == text) return false;
    *held = text;
    write_clipboard_text(text);
    return true;
}

std::optional<std::string> take_new_clipboard_text(ClipboardSlot& slot, size_t max_bytes) {
    auto held = slot.lock();
    auto text = read_clipboard_text();
    if (!text || text->empty() || text->size() > max_bytes || *held == *text) return std::nullopt;
    *held = *text;
    return text;
}

Task<> watch_clipboard(std::shared_ptr<ClipboardSlot> clip, std::shared_ptr<const std::atomic<bool>> stop_stream,
                       ControlSend send) {
    {
        auto held = clip->lock();
        if (auto first = read_clipboard_text()) *held = std::move(*first);
    }
    while (!stop_stream->load(std::memory_order_relaxed)) {
        co_await sleep_for(kClipboardPollInterval);
        // A watcher whose run ended sends nothing more, even while the next
        // run's watcher has started.
        if (stop_stream->load(std::memory_order_relaxed)) co_return;
        auto text = take_new_clipboard_text(*clip, kMaxClipboardTextBytes);
        if (!text) continue;
        Json message{{"type", "clipboard_sync"}, {"text", std::move(*text)}};
        auto op = send(std::move(message));
        co_await std::move(op);
    }
}

}  // namespace mirovex::webrtc_session
