// What a viewer session shares with its window: the model (`ViewerUiState`),
// the latest decoded picture (`FrameSlot`), the commands the window sends to
// the session (`ViewerCommand` over `ViewerCommandChannel`) and the two
// notifiers through which background code asks the window to repaint.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "common/named_mutex.h"
#include "common/runtime.h"

namespace mirovex::viewer {

// What the window shows; the variant index is the phase's tag (0..5).
struct Preparing {};
struct PhoneApproval {
    uint32_t secs_left = 0;
    std::string short_code;
};
struct Connecting {
    std::string detail;
};
struct PinEntry {
    uint8_t attempts_left = 0;
    std::optional<std::string> error;
};
struct Streaming {};
struct Ended {
    std::string message;
};
using ViewerPhase = std::variant<Preparing, PhoneApproval, Connecting, PinEntry, Streaming, Ended>;

// The fields of one viewer window's model, with their values at creation.
struct ViewerUiFields {
    std::string host_name;
    std::string host_platform;  // exactly "macos" marks a Mac host
    std::optional<std::string> upload_name;
    std::optional<std::string> notice;
    std::optional<uint32_t> rtt_ms;
    ViewerPhase phase = Preparing{};
    uint32_t remote_width = 1920;
    uint32_t remote_height = 1080;
    uint32_t remaining_secs = 3600;
    bool ime_korean = false;
    bool mac_shortcuts = false;
    uint8_t upload_percent = 0;
};

// The shared model, under one lock. Writers change fields under the lock, then
// call the state notifier.
struct ViewerUiState {
    explicit ViewerUiState(ViewerUiFields initial) : fields("viewer_ui", std::move(initial)) {}
    NamedMutex<ViewerUiFields> fields;
};

// The model of a new window for a host of this name and platform.
inline std::shared_ptr<ViewerUiState> make_viewer_ui_state(std::string host_name, std::string host_platform) {
    ViewerUiFields f;
    f.mac_shortcuts = host_platform == "macos";
    f.host_name = std::move(host_name);
    f.host_platform = std::move(host_platform);
    return std::make_shared<ViewerUiState>(std::move(f));
}

// The pixels of one decoded picture: BGRA, 4 bytes per pixel (alpha 255),
// rows top-down without padding. Never written once published, so a paint
// keeps a reference instead of a copy while the decoder fills another buffer.
using PictureBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// The latest decoded picture (no pixels until the first). The decoder thread
// is its only writer and swaps a new buffer in; readers copy the reference
// under the lock, never the pixels.
struct FramePicture {
    PictureBuffer pixels;
    uint64_t frame_count = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
struct FrameSlot {
    FrameSlot() : picture("frame") {}
    NamedMutex<FramePicture> picture;
};

// One item of the viewer command channel (window to session).
struct SubmitPin {
    std::string digits;
};
struct SendJson {
    nlohmann::json message;
};
struct SendFiles {
    std::vector<std::string> paths;
};
struct ToggleMacShortcuts {};
struct Close {};
using ViewerCommand = std::variant<SubmitPin, SendJson, SendFiles, ToggleMacShortcuts, Close>;

// Unbounded queue from the window (any thread, never blocking) to the session
// task. Closed means the window no longer exists.
class ViewerCommandChannel {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ViewerCommand)>;

public:
    explicit ViewerCommandChannel(Executor ex)
        : channel_(std::make_shared<Channel>(std::move(ex), std::numeric_limits<size_t>::max())) {}

    // Queues a command; false once the session has stopped receiving.
    bool send(ViewerCommand command) const {
        return channel_->try_send(boost::system::error_code{}, std::move(command));
    }
    // The next command; none once the channel is closed.
    Task<std::optional<ViewerCommand>> receive() {
        auto [ec, command] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::move(command);
    }
    void close() { channel_->close(); }
    bool is_open() const { return channel_->is_open(); }

private:
    std::shared_ptr<Channel> channel_;
};

// The two notifiers (safe on any thread, never blocking). The window's forms
// post WM_APP+0x28 and, coalesced by its pending flag, WM_APP+0x29; tests
// record the calls.
using StateNotifier = std::function<void()>;
using FrameNotifier = std::function<void()>;

}  // namespace mirovex::viewer
