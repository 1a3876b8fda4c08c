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
    size_t bytes = 0;  // in units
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
        if (q_->receiver_gone || q_->units.size() >= q_->capacity ||
            q_->bytes + unit.size() > kAccessUnitChannelBytes)
            return false;
        q_->bytes += unit.size();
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
    q_->bytes = 0;
}

std::optional<AccessUnit> AccessUnitReceiver::receive(const std::function<void(PictureSize)>& on_size,
                                                      const std::function<bool()>& on_idle) {
    if (!q_) return std::nullopt;
    std::unique_lock lock(q_->mutex);
    for (;;) {
        auto ready = [&] { return !q_->units.empty() || q_->sender_gone || q_->announced; };
        if (on_idle && !ready()) {
            lock.unlock();
            const bool more = on_idle();
            lock.lock();
            if (more) continue;
        }
        q_->ready.wait(lock, ready);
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
    q_->bytes -= unit.size();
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

namespace {
// Bits of an H.264 NAL unit, most significant first, with Exp-Golomb codes.
class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(uint32_t b) {
        acc_ = static_cast<uint8_t>(acc_ << 1 | b);
        if (++used_ == 8) {
            bytes_.push_back(acc_);
            acc_ = 0;
            used_ = 0;
        }
    }
    void ue(uint32_t value) {
        const uint32_t v = value + 1;
        const int width = 32 - __builtin_clz(v);
        bits(0, width - 1);
        bits(v, width);
    }
    // The stop bit and the zero bits up to the next byte.
    void trailing_bits() {
        bit(1);
        while (used_ != 0) bit(0);
    }
    // The unit after a start code, with the emulation prevention bytes.
    void append_unit(std::vector<uint8_t>& out) const {
        out.insert(out.end(), {0, 0, 0, 1});
        int zeros = 0;
        for (uint8_t b : bytes_) {
            if (zeros == 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }

private:
    std::vector<uint8_t> bytes_;
    uint8_t acc_ = 0;
    int used_ = 0;
};

// The level the host's encoder gives a picture of `mbs` macroblocks at 30
// pictures a second: the lowest from 2.1 up whose frame size and macroblock
// rate hold it.
uint32_t level_for(uint32_t mbs) {
    struct Level {
        uint32_t idc, max_frame_mbs, max_mbs_per_second;
    };
    static constexpr Level levels[] = {{21, 792, 19800},    {22, 1620, 20250},  {30, 1620, 40500},
                                       {31, 3600, 108000},  {32, 5120, 216000}, {40, 8192, 245760},
                                       {42, 8704, 522240},  {50, 22080, 589824}, {51, 36864, 983040}};
    for (const Level& l : levels)
        if (mbs <= l.max_frame_mbs && mbs * 30 <= l.max_mbs_per_second) return l.idc;
    return 52;
}
}  // namespace

std::vector<uint8_t> flat_key_picture(PictureSize size) {
    const uint32_t mb_w = (size.width + 15) / 16, mb_h = (size.height + 15) / 16;
    std::vector<uint8_t> out;
    // Sequence parameters as the host's encoder writes them: Baseline, one
    // reference picture, 16-bit frame numbers and picture order counts.
    BitWriter sps;
    sps.bits(0x67, 8);
    sps.bits(66, 8);    // Baseline
    sps.bits(0xC0, 8);  // constraint sets 0 and 1
    const uint32_t level = level_for(mb_w * mb_h);
    sps.bits(level, 8);
    sps.ue(0);   // parameter set 0
    sps.ue(11);  // log2 of the largest frame number, less 4
    sps.ue(0);   // picture order count type 0
    sps.ue(12);  // log2 of the largest picture order count, less 4
    sps.ue(1);   // one reference picture
    sps.bit(0);  // no gaps in frame numbers
    sps.ue(mb_w - 1);
    sps.ue(mb_h - 1);
    sps.bit(1);  // frames only
    sps.bit(level >= 30);  // direct 8x8 inference, required from level 3
    const uint32_t crop_right = (mb_w * 16 - size.width) / 2, crop_bottom = (mb_h * 16 - size.height) / 2;
    sps.bit(crop_right != 0 || crop_bottom != 0);
    if (crop_right != 0 || crop_bottom != 0) {
        sps.ue(0);
        sps.ue(crop_right);
        sps.ue(0);
        sps.ue(crop_bottom);
    }
    sps.bit(1);         // usability information follows
    sps.bits(0, 5);     // no aspect ratio, overscan, signal type, chroma location, timing
    sps.bits(0, 3);     // no HRD parameters, no picture structure
    sps.bit(1);         // bitstream restrictions:
    sps.bit(1);         //   motion vectors may cross picture boundaries
    sps.ue(0);          //   bytes per picture unrestricted
    sps.ue(0);          //   bits per macroblock unrestricted
    sps.ue(16);         //   horizontal motion vector length
    sps.ue(16);         //   vertical motion vector length
    sps.ue(0);          //   no reordering
    sps.ue(1);          //   one picture buffered
    sps.trailing_bits();
    sps.append_unit(out);

    BitWriter pps;
    pps.bits(0x68, 8);
    pps.ue(0);       // parameter set 0 of sequence parameter set 0
    pps.ue(0);
    pps.bit(0);      // CAVLC
    pps.bit(0);      // no bottom field order
    pps.ue(0);       // one slice group
    pps.ue(0);       // one reference in each list
    pps.ue(0);
    pps.bit(0);      // no weighted prediction
    pps.bits(0, 2);
    pps.ue(0);       // initial QP 26 (signed Exp-Golomb 0)
    pps.ue(0);       // QS 26
    pps.ue(0);       // no chroma QP offset
    pps.bit(1);      // deblocking control present
    pps.bit(0);      // no constrained intra prediction
    pps.bit(0);      // no redundant pictures
    pps.trailing_bits();
    pps.append_unit(out);

    // One IDR slice of the whole picture. Each macroblock is Intra 16x16 with
    // DC prediction and no residual: with nothing to predict from, every
    // sample comes out as 128.
    BitWriter idr;
    idr.bits(0x65, 8);
    idr.ue(0);       // first macroblock
    idr.ue(7);       // I slice, every slice of the picture
    idr.ue(0);       // parameter set 0
    idr.bits(0, 15); // frame number
    idr.ue(0);       // IDR picture id
    idr.bits(0, 16); // picture order count
    idr.bit(0);      // keep earlier pictures' output
    idr.bit(0);      // no long-term reference
    idr.ue(0);       // QP delta 0
    idr.ue(1);       // no deblocking
    for (uint32_t mb = 0; mb < mb_w * mb_h; ++mb) {
        idr.ue(3);  // I_16x16, DC prediction, no coded blocks
        idr.ue(0);  // chroma DC prediction
        idr.ue(0);  // macroblock QP delta 0
        idr.bit(1); // luma DC block: no coefficients
    }
    idr.trailing_bits();
    idr.append_unit(out);
    return out;
}

bool H264Decoder::warm_up(PictureSize size) {
    const uint32_t w = size.width, h = size.height;
    if (w < 16 || h < 16 || w % 2 != 0 || h % 2 != 0 || !capture::H264Encoder::supports(w, h)) return false;
    const std::vector<uint8_t> unit = flat_key_picture(size);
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

bool PictureBuffers::prepare(size_t bytes, size_t count) {
    size_t ready = 0;
    for (const auto& buffer : spares_) ready += buffer.use_count() != 1 || buffer->size() == bytes;
    if (ready >= count) return false;
    for (auto& buffer : spares_) {
        if (buffer.use_count() == 1 && buffer->size() != bytes) {
            std::atomic_thread_fence(std::memory_order_acquire);  // as in take()
            buffer->resize(bytes, 255);
            return true;
        }
    }
    spares_.push_back(std::make_shared<std::vector<uint8_t>>(bytes, 255));
    return true;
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
    // Before the stream, the decoder is prepared for the model's remote size
    // at once (1920 x 1080 until the host says otherwise, the commonest
    // screen, so the work is mostly done when the PIN challenge comes) and
    // again for a different size the host announces. The conversion buffers
    // follow when no unit waits, since the first picture needs the decoder
    // first. Once pictures come, they decide.
    std::optional<PictureSize> warmed;
    size_t buffer_bytes = 0;
    auto prepare = [&](PictureSize size) {
        if (pictures != 0 || size == warmed) return;
        if (decoder->warm_up(size)) {
            warmed = size;
            buffer_bytes = size_t{size.width} * size.height * 4;
        }
    };
    auto prepare_buffers = [&] {
        // Two for the first two pictures; once the slot holds one, one spare.
        if (buffer_bytes != 0 && !buffers.prepare(buffer_bytes, pictures == 0 ? 2 : 1)) buffer_bytes = 0;
        return buffer_bytes != 0;
    };
    PictureSize initial;
    if (auto model = ui->fields.lock_unless_poisoned()) initial = {(*model)->remote_width, (*model)->remote_height};
    prepare(initial);
    while (auto unit = units.receive(prepare, prepare_buffers)) {
        std::optional<DecodedPicture> pic;
        try {
            pic = decoder->decode(*unit);
        } catch (const Error&) {
            // The next key frame resynchronises the decoder.
            continue;
        }
        if (!pic || pic->width == 0 || pic->height == 0) continue;
        ++pictures;
        if (size_t{pic->width} * pic->height * 4 != buffer_bytes) buffer_bytes = 0;  // not the announced size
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
