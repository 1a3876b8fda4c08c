#include "viewer_session/video_decoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <wels/codec_api.h>

#include "capture/h264_encoder.h"
#include "common/log.h"
#include "platform/thread_name.h"
#include "viewer_session/i420_to_bgra.h"

namespace mirovex::viewer {

namespace detail {
struct AccessUnitQueue {
    explicit AccessUnitQueue(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AccessUnit> units;
    std::optional<PictureSize> announced;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

AccessUnitChannel make_access_unit_channel(size_t capacity) {
    auto q = std::make_shared<detail::AccessUnitQueue>(capacity);
    return AccessUnitChannel{AccessUnitSender(q), AccessUnitReceiver(q), PictureSizeAnnouncer(q)};
}

void PictureSizeAnnouncer::announce(PictureSize size) const {
    {
        std::lock_guard lock(q_->mutex);
        if (q_->receiver_gone) return;
        q_->announced = size;
    }
    q_->ready.notify_one();
}

AccessUnitSender::~AccessUnitSender() {
    if (!q_) return;
    {
        std::lock_guard lock(q_->mutex);
        q_->sender_gone = true;
    }
    q_->ready.notify_all();
}

bool AccessUnitSender::try_send(AccessUnit unit) {
    if (!q_) return false;
    {
        std::lock_guard lock(q_->mutex);
        if (q_->receiver_gone || q_->units.size() >= q_->capacity) return false;
        q_->units.push_back(std::move(unit));
    }
    q_->ready.notify_one();
    return true;
}

AccessUnitReceiver::~AccessUnitReceiver() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->receiver_gone = true;
    q_->units.clear();
}

std::optional<AccessUnit> AccessUnitReceiver::receive(const std::function<void(PictureSize)>& on_size) {
    if (!q_) return std::nullopt;
    std::unique_lock lock(q_->mutex);
    for (;;) {
        q_->ready.wait(lock, [&] { return !q_->units.empty() || q_->sender_gone || q_->announced; });
        if (!q_->announced) break;
        const PictureSize size = *std::exchange(q_->announced, std::nullopt);
        if (on_size) {
            lock.unlock();
            on_size(size);
            lock.lock();
        }
    }
    if (q_->units.empty()) return std::nullopt;
    AccessUnit unit = std::move(q_->units.front());
    q_->units.pop_front();
    return unit;
}

H264Decoder::H264Decoder() {
    const long rc = WelsCreateDecoder(&decoder_);
    if (rc != 0 || !decoder_) {
        decoder_ = nullptr;
        throw Error::format("WelsCreateDecoder returned {}", rc);
    }
    // Releases the half-made decoder when a later step fails.
    auto fail = [this](Error e) {
        WelsDestroyDecoder(decoder_);
        decoder_ = nullptr;
        return e;
    };
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
    if (const long r = decoder_->Initialize(&param); r != 0) throw fail(Error::format("Initialize returned {}", r));
    int trace = WELS_LOG_QUIET;
    int threads = 0;
    int concealment = ERROR_CON_DISABLE;
    if (const long r = decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace); r != 0)
        throw fail(Error::format("trace level option returned {}", r));
    if (const long r = decoder_->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); r != 0)
        throw fail(Error::format("thread count option returned {}", r));
    if (const long r = decoder_->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); r != 0)
        throw fail(Error::format("error concealment option returned {}", r));
}

H264Decoder::~H264Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
}

namespace {
std::optional<DecodedPicture> picture_of(unsigned char* const planes[3], const SBufferInfo& info) {
    if (info.iBufferStatus == 0 || !planes[0] || !planes[1] || !planes[2]) return std::nullopt;
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    return DecodedPicture{planes[0], planes[1], planes[2], static_cast<size_t>(b.iStride[0]),
                          static_cast<size_t>(b.iStride[1]), static_cast<uint32_t>(b.iWidth),
                          static_cast<uint32_t>(b.iHeight)};
}
}  // namespace

bool holds_idr_slice(std::span<const uint8_t> unit) {
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        if ((unit[i + 3] & 0x1F) == 5) return true;
        i += 2;
    }
    return false;
}

bool H264Decoder::warm_up(PictureSize size) {
    const uint32_t w = size.width, h = size.height;
    if (w < 16 || h < 16 || w % 2 != 0 || h % 2 != 0 || !capture::H264Encoder::supports(w, h)) return false;
    std::vector<uint8_t> unit;
    try {
        capture::H264Encoder encoder;
        const std::vector<uint8_t> luma(size_t{w} * h, 16), chroma(size_t{w / 2} * (h / 2), 128);
        unit = encoder.encode(luma.data(), chroma.data(), chroma.data(), w, h);
    } catch (const Error&) {
        return false;
    }
    if (unit.empty()) return false;
    try {
        if (!decode(unit)) return false;
    } catch (const Error&) {
        return false;
    }
    awaiting_key_picture_ = true;
    return true;
}

std::optional<DecodedPicture> H264Decoder::decode(std::span<const uint8_t> access_unit) {
    if (awaiting_key_picture_ && !holds_idr_slice(access_unit)) return std::nullopt;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const int rc =
        decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    if (rc != 0) throw Error::format("DecodeFrameNoDelay returned {}", rc);
    awaiting_key_picture_ = false;
    if (info.iBufferStatus != 0) return picture_of(planes, info);

    int remaining = 0;
    if (decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining) != 0 || remaining <= 0)
        return std::nullopt;
    unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
    SBufferInfo flush_info{};
    const int frc = decoder_->FlushFrame(flushed, &flush_info);
    if (frc != 0) throw Error::format("FlushFrame returned {}", frc);
    auto picture = picture_of(flushed, flush_info);
    if (!picture) throw Error("FlushFrame gave no picture");
    return picture;
}

std::shared_ptr<std::vector<uint8_t>> PictureBuffers::take() {
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
        if (it->use_count() != 1) continue;
        // The last other holder let go with a release; this makes its reads
        // of the pixels happen before the writes that follow.
        std::atomic_thread_fence(std::memory_order_acquire);
        auto buffer = std::move(*it);
        spares_.erase(it);
        return buffer;
    }
    return std::make_shared<std::vector<uint8_t>>();
}

void PictureBuffers::give_back(std::shared_ptr<const std::vector<uint8_t>> buffer) {
    if (!buffer) return;
    // Every buffer was made here as a mutable vector; take() writes one only
    // when nobody else holds it.
    spares_.push_back(std::const_pointer_cast<std::vector<uint8_t>>(std::move(buffer)));
    if (spares_.size() <= kSpares) return;
    // One too many: drop one that others still hold, else the oldest.
    auto held = std::find_if(spares_.begin(), spares_.end(), [](const auto& b) { return b.use_count() != 1; });
    spares_.erase(held != spares_.end() ? held : spares_.begin());
}

void PictureBuffers::prepare(size_t bytes) {
    while (spares_.size() < 2) spares_.push_back(std::make_shared<std::vector<uint8_t>>());
    for (auto& buffer : spares_)
        if (buffer.use_count() == 1) buffer->resize(bytes, 255);
}

void run_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui,
                        StateNotifier on_state, FrameNotifier on_frame) {
    std::optional<H264Decoder> decoder;
    try {
        decoder.emplace();
    } catch (const Error&) {
        log::warn(log::kViewerSession, "Failed to initialize OpenH264 software decoder");
        return;
    }
    PictureBuffers buffers;
    uint32_t prev_width = 0, prev_height = 0;
    uint64_t pictures = 0;
    // Before the stream, an announced size prepares the decoder and the
    // buffers for it; once pictures come, they decide.
    auto prepare = [&](PictureSize size) {
        if (pictures == 0 && decoder->warm_up(size)) buffers.prepare(size_t{size.width} * size.height * 4);
    };
    while (auto unit = units.receive(prepare)) {
        std::optional<DecodedPicture> pic;
        try {
            pic = decoder->decode(*unit);
        } catch (const Error&) {
            // The next key frame resynchronises the decoder.
            continue;
        }
        if (!pic || pic->width == 0 || pic->height == 0) continue;
        ++pictures;
        const size_t chroma_rows = (pic->height + 1) / 2;
        std::shared_ptr<std::vector<uint8_t>> converted = buffers.take();
        i420_to_bgra({pic->y, pic->y_stride * pic->height}, {pic->u, pic->uv_stride * chroma_rows},
                     {pic->v, pic->uv_stride * chroma_rows}, pic->y_stride, pic->uv_stride, pic->uv_stride, pic->width,
                     pic->height, *converted);

        // The slot gets the new buffer; the previous one comes back for reuse
        // once the window has let go of it.
        PictureBuffer previous;
        if (auto slot = frame->picture.lock_unless_poisoned()) {
            (*slot)->width = pic->width;
            (*slot)->height = pic->height;
            previous = std::exchange((*slot)->pixels, std::move(converted));
            ++(*slot)->frame_count;
        }
        buffers.give_back(std::move(converted));  // not published: the lock was poisoned
        buffers.give_back(std::move(previous));
        if (pic->width != prev_width || pic->height != prev_height) {
            if (auto model = ui->fields.lock_unless_poisoned()) {
                if ((*model)->remote_width == 1920 && (*model)->remote_height == 1080) {
                    (*model)->remote_width = pic->width;
                    (*model)->remote_height = pic->height;
                }
            }
            on_state();
            prev_width = pic->width;
            prev_height = pic->height;
        }
        on_frame();
    }
}

VideoIntake::VideoIntake(std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui, StateNotifier on_state,
                         FrameNotifier on_frame)
    : VideoIntake(make_access_unit_channel(), std::move(frame), std::move(ui), std::move(on_state),
                  std::move(on_frame)) {}

VideoIntake::VideoIntake(AccessUnitChannel channel, std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui,
                         StateNotifier on_state, FrameNotifier on_frame)
    : announcer_(std::move(channel.announcer)), sender_(std::move(channel.sender)) {
    // A thread that cannot start takes the receiver with it: every later
    // hand-over fails and units are dropped.
    start_decoder_thread(std::move(channel.receiver), std::move(frame), std::move(ui), std::move(on_state),
                         std::move(on_frame));
}

std::optional<AccessUnitSender> VideoIntake::take_sender() {
    std::lock_guard lock(mutex_);
    return std::exchange(sender_, std::nullopt);
}

bool start_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame,
                          std::shared_ptr<ViewerUiState> ui, StateNotifier on_state, FrameNotifier on_frame) {
    try {
        std::thread t([units = std::move(units), frame = std::move(frame), ui = std::move(ui),
                       on_state = std::move(on_state), on_frame = std::move(on_frame)]() mutable {
            platform::set_current_thread_name("mirovex-h264-dec");
            run_decoder_thread(std::move(units), std::move(frame), std::move(ui), std::move(on_state),
                               std::move(on_frame));
        });
        t.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace mirovex::viewer
