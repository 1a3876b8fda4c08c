#include "viewer_session/video_decoder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <wels/codec_api.h>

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
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

AccessUnitChannel make_access_unit_channel(size_t capacity) {
    auto q = std::make_shared<detail::AccessUnitQueue>(capacity);
    return AccessUnitChannel{AccessUnitSender(q), AccessUnitReceiver(q)};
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

std::optional<AccessUnit> AccessUnitReceiver::receive() {
    if (!q_) return std::nullopt;
    std::unique_lock lock(q_->mutex);
    q_->ready.wait(lock, [&] { return !q_->units.empty() || q_->sender_gone; });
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

std::optional<DecodedPicture> H264Decoder::decode(std::span<const uint8_t> access_unit) {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const int rc =
        decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    if (rc != 0) throw Error::format("DecodeFrameNoDelay returned {}", rc);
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

void run_decoder_thread(AccessUnitReceiver units, std::shared_ptr<FrameSlot> frame, std::shared_ptr<ViewerUiState> ui,
                        StateNotifier on_state, FrameNotifier on_frame) {
    std::optional<H264Decoder> decoder;
    try {
        decoder.emplace();
    } catch (const Error&) {
        log::warn(log::kViewerSession, "Failed to initialize OpenH264 software decoder");
        return;
    }
    std::vector<uint8_t> converted;
    uint32_t prev_width = 0, prev_height = 0;
    while (auto unit = units.receive()) {
        std::optional<DecodedPicture> pic;
        try {
            pic = decoder->decode(*unit);
        } catch (const Error&) {
            // The next key frame resynchronises the decoder.
            continue;
        }
        if (!pic || pic->width == 0 || pic->height == 0) continue;
        const size_t chroma_rows = (pic->height + 1) / 2;
        i420_to_bgra({pic->y, pic->y_stride * pic->height}, {pic->u, pic->uv_stride * chroma_rows},
                     {pic->v, pic->uv_stride * chroma_rows}, pic->y_stride, pic->uv_stride, pic->uv_stride, pic->width,
                     pic->height, converted);

        if (auto slot = frame->picture.lock_unless_poisoned()) {
            (*slot)->width = pic->width;
            (*slot)->height = pic->height;
            (*slot)->pixels.swap(converted);
            ++(*slot)->frame_count;
        }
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
