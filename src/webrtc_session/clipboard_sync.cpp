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

Task<> watch_clipboard(std::shared_ptr<ClipboardSlot> clip, std::shared_ptr<const std::atomic<bool>> stop_stream,
                       ControlSend send) {
    if (auto first = read_clipboard_text()) *clip->lock() = std::move(*first);
    while (!stop_stream->load(std::memory_order_relaxed)) {
        co_await sleep_for(kClipboardPollInterval);
        // A watcher whose run ended sends nothing more, even while the next
        // run's watcher has started.
        if (stop_stream->load(std::memory_order_relaxed)) co_return;
        auto text = read_clipboard_text();
        if (!text || text->empty() || text->size() > kMaxClipboardTextBytes) continue;
        {
            auto slot = clip->lock();
            if (*slot == *text) continue;
            *slot = *text;
        }
        Json message{{"type", "clipboard_sync"}, {"text", std::move(*text)}};
        auto op = send(std::move(message));
        co_await std::move(op);
    }
}

}  // namespace mirovex::webrtc_session
