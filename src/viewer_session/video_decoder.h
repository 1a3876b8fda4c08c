// The decoder thread: H.264 access units in, BGRA pictures out into the
// FrameSlot. The track reader hands units over through a bounded channel and
// never waits on it; the thread waits for the next unit and ends when the
// channel closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "viewer_session/viewer_model.h"

class ISVCDecoder;

namespace mirovex::viewer {

// One H.264 access unit in Annex-B form (4-byte start codes).
using AccessUnit = std::vector<uint8_t>;

constexpr size_t kAccessUnitChannelCapacity = 8;
constexpr size_t kMaxAccessUnitBytes = 4 * 1024 * 1024;

namespace detail {
struct AccessUnitQueue;
}

// The receiving end; the channel closes when the sender is gone.
class AccessUnitReceiver {
public:
    explicit AccessUnitReceiver(std::shared_ptr<detail::AccessUnitQueue> q) : q_(std::move(q)) {}
    AccessUnitReceiver(AccessUnitReceiver&&) noexcept = default;
    AccessUnitReceiver& operator=(AccessUnitReceiver&&) noexcept = default;
    ~AccessUnitReceiver();
    // Waits for the next unit; none once the sender is gone and the queue is
    // empty.
    std::optional<AccessUnit> receive();

private:
    std::shared_ptr<detail::AccessUnitQueue> q_;
};

// The sending end (single producer, never waits).
class AccessUnitSender {
public:
    explicit AccessUnitSender(std::shared_ptr<detail::AccessUnitQueue> q) : q_(std::move(q)) {}
    AccessUnitSender(AccessUnitSender&&) noexcept = default;
    AccessUnitSender& operator=(AccessUnitSender&&) noexcept = default;
    ~AccessUnitSender();
    // Queues the unit unless the channel is full or the receiver is gone;
    // false when the unit was dropped.
    bool try_send(AccessUnit unit);

private:
    std::shared_ptr<detail::AccessUnitQueue> q_;
};

struct AccessUnitChannel {
    AccessUnitSender sender;
    AccessUnitReceiver receiver;
};
AccessUnitChannel make_access_unit_channel(size_t capacity = kAccessUnitChannelCapacity);

// A decoded I420 picture; the planes point into the decoder's memory and stay
// valid until its next call.
struct DecodedPicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    size_t y_stride = 0;
    size_t uv_stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The OpenH264 decoder with the viewer's options: trace level quiet, thread
// count 0, error concealment off.
class H264Decoder {
public:
    // Throws Error with the step that failed.
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes one access unit without delay, flushing a buffered picture when
    // none came out directly. Throws Error when the library reports an error;
    // none when no picture is ready.
    std::optional<DecodedPicture> decode(std::span<const uint8_t> access_unit);

private:
    ISVCDecoder* decoder_ = nullptr;
};

// The body of the thread "mirovex-h264-dec": decodes each unit, converts the
// picture to BGRA, publishes it in the slot, adopts its size as the remote
// size while that is still the initial 1920 x 1080, and calls the notifiers
// (state on a size change, frame after every picture). Decoding errors are
// skipped silently.
void run_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui,
                        StateNotifier on_state, FrameNotifier on_frame);

// Starts run_decoder_thread on a detached thread named "mirovex-h264-dec".
// False when the thread could not be started (the receiver is dropped).
bool start_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame,
                          std::shared_ptr<ViewerUiState> ui, StateNotifier on_state, FrameNotifier on_frame);

}  // namespace mirovex::viewer
