// The decoder thread: H.264 access units in, BGRA pictures out into the
// FrameSlot. The track reader hands units over through a bounded channel and
// never waits on it; the thread waits for the next unit and ends when the
// channel closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "viewer_session/viewer_model.h"

class ISVCDecoder;

namespace mirovex::viewer {

// One H.264 access unit in Annex-B form (4-byte start codes).
using AccessUnit = std::vector<uint8_t>;

// Room for what the transport's repair hands over at once when a gap is
// filled: the pictures of its longest wait, 3.77 s on the longest round
// trip it measures (1.5 s; 113 pictures at 30 a second), so none is dropped
// for want of room. The bytes queued are bounded too.
constexpr size_t kAccessUnitChannelCapacity = 128;
constexpr size_t kAccessUnitChannelBytes = 64 * 1024 * 1024;
constexpr size_t kMaxAccessUnitBytes = 4 * 1024 * 1024;

namespace detail {
struct AccessUnitQueue;
}

// A picture size the decoder thread is asked to prepare for.
struct PictureSize {
    uint32_t width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The receiving end; the channel closes when the sender is gone.
class AccessUnitReceiver {
public:
    explicit AccessUnitReceiver(std::shared_ptr<detail::AccessUnitQueue> q) : q_(std::move(q)) {}
    AccessUnitReceiver(AccessUnitReceiver&&) noexcept = default;
    AccessUnitReceiver& operator=(AccessUnitReceiver&&) noexcept = default;
    ~AccessUnitReceiver();
    // Waits for the next unit; none once the sender is gone and the queue is
    // empty. A size announced while it waits (the latest of several) is
    // handed to `on_size` first. Before waiting, `on_idle` does a step of
    // work that can wait for idle time, as long as it returns true (the queue
    // is looked at again after each step). Both run on the calling thread
    // with no lock held.
    std::optional<AccessUnit> receive(const std::function<void(PictureSize)>& on_size = {},
                                      const std::function<bool()>& on_idle = {});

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
    // Queues the unit unless the channel is full (in units or bytes) or the
    // receiver is gone; false when the unit was dropped.
    bool try_send(AccessUnit unit);

private:
    std::shared_ptr<detail::AccessUnitQueue> q_;
};

// Tells the receiving side which picture size to prepare for; never waits.
class PictureSizeAnnouncer {
public:
    explicit PictureSizeAnnouncer(std::shared_ptr<detail::AccessUnitQueue> q) : q_(std::move(q)) {}
    void announce(PictureSize size) const;

private:
    std::shared_ptr<detail::AccessUnitQueue> q_;
};

struct AccessUnitChannel {
    AccessUnitSender sender;
    AccessUnitReceiver receiver;
    PictureSizeAnnouncer announcer;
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

    // Decodes flat_key_picture(size), so that the library sets up its picture
    // buffers for the size now instead of on the stream's first key picture
    // (tens of milliseconds at 1920 x 1080). The library keeps those buffers
    // for a new stream of the same size and reference count. Until the next key picture is decoded, decode() refuses
    // other pictures, which would otherwise be predicted from this one. False
    // when the size is not one the host's encoder sends or a step failed.
    bool warm_up(PictureSize size);

private:
    ISVCDecoder* decoder_ = nullptr;
    bool awaiting_key_picture_ = false;
};

// A key picture of this size (even sides of at least 16), every sample 128,
// in Annex-B form: parameter sets like those of the host's encoder at that
// size (Baseline, one reference picture), then one IDR slice whose
// macroblocks carry no residual. Made in microseconds, without an encoder.
std::vector<uint8_t> flat_key_picture(PictureSize size);

// True when the Annex-B unit holds an IDR slice (NAL unit type 5).
bool holds_idr_slice(std::span<const uint8_t> access_unit);

// The decoder thread's BGRA buffers. A picture is converted into a buffer
// that nobody else holds and then published; a buffer that left the slot
// comes back and is reused once the slot and every paint have let it go, so
// a stable stream allocates nothing.
class PictureBuffers {
public:
    static constexpr size_t kSpares = 3;
    // A buffer only the caller holds: a spare that came free, else a new one.
    std::shared_ptr<std::vector<uint8_t>> take();
    // Keeps a buffer (this thread's own, or one that left the slot) for reuse.
    void give_back(std::shared_ptr<const std::vector<uint8_t>> buffer);
    // Makes one more spare of `bytes` bytes ahead of the pictures (its memory
    // filled, so a conversion into it meets no page faults); false when
    // `count` spares of that size, or held elsewhere, are there already.
    bool prepare(size_t bytes, size_t count);

private:
    std::vector<std::shared_ptr<std::vector<uint8_t>>> spares_;
};
// The body of the thread "mirovex-h264-dec": decodes each unit, converts the
// picture to BGRA, publishes it in the slot, adopts its size as the remote
// size while that is still the initial 1920 x 1080, and calls the notifiers
// (state on a size change, frame after every picture). Decoding errors are
// skipped silently. Before the stream the decoder is warmed up for the
// model's remote size at once and for a different announced size when it
// comes; the conversion buffers for it are filled one at a time while no
// unit waits.
void run_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui,
                        StateNotifier on_state, FrameNotifier on_frame);

// Starts run_decoder_thread on a detached thread named "mirovex-h264-dec".
// False when the thread could not be started (the receiver is dropped).
bool start_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame,
                          std::shared_ptr<ViewerUiState> ui, StateNotifier on_state, FrameNotifier on_frame);

// A session's video pipeline, started before its track arrives: the decoder
// thread runs from the start (its decoder made and warmed up at once) and
// prepares for the screen size the host announces, so the first key picture
// meets a ready decoder. The track reader takes the sending end; dropping the intake with
// the sender still in it ends the thread.
class VideoIntake {
public:
    VideoIntake(std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui, StateNotifier on_state,
                FrameNotifier on_frame);
    // The host's announced screen size; any thread, never waits.
    void prepare_for(PictureSize size) const { announcer_.announce(size); }
    // The sending end, once; none afterwards.
    std::optional<AccessUnitSender> take_sender();

private:
    VideoIntake(AccessUnitChannel channel, std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui,
                StateNotifier on_state, FrameNotifier on_frame);

    PictureSizeAnnouncer announcer_;
    std::mutex mutex_;
    std::optional<AccessUnitSender> sender_;
};

}  // namespace mirovex::viewer
