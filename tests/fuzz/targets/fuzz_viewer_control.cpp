// A host's control message at the viewer: the intake (text, size, UTF-8,
// one typed JSON object) and every effect on the session's state, with the
// bounds the window relies on checked afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer_session/viewer_control.h"
#include "webrtc_session/clipboard_sync.h"

// The clipboard is not part of what is fuzzed: a peer's text only reaches the slot.
bool mirovex::webrtc_session::adopt_peer_clipboard_text(ClipboardSlot& slot, const std::string& text, bool only_if_new) {
    auto held = slot.lock();
    if (only_if_new && *held == text) return false;
    *held = text;
    return true;
}

namespace {

size_t utf8_chars(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirovex;
    using namespace mirovex::viewer;
    auto ui = make_viewer_ui_state("PC", "windows");
    auto slots = std::make_shared<ViewerSlots>();
    *slots->vfp.lock() = "sha-256 AA:BB";
    *slots->hfp.lock() = "sha-256 CC:DD";
    ViewerControlContext ctx{"g-1", slots, ui, {}, std::make_shared<SessionEndChannel>(), {}, {}};
    // Each input is delivered twice: once in a streaming session and once
    // after its end, which nothing but the end may change.
    for (bool ended : {false, true}) {
        if (ended) ui->fields.lock()->phase = Ended{"x"};
        apply_viewer_message(ctx, rtc::DataChannelMessage{true, Bytes(data, data + size)});
        ViewerUiFields f = *ui->fields.lock();
        if (f.notice && utf8_chars(*f.notice) > kMaxNoticeChars + 1) std::abort();
        const bool initial = f.remote_width == 1920 && f.remote_height == 1080;
        if (!initial && (f.remote_width < kMinRemoteWidth || f.remote_height < kMinRemoteHeight ||
                         f.remote_width > kMaxRemoteSide || f.remote_height > kMaxRemoteSide))
            std::abort();
        if (ended && !std::holds_alternative<Ended>(f.phase)) std::abort();
    }
    return 0;
}
