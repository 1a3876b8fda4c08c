#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/color_convert.h"
#include "capture/h264_encoder.h"
#include "peer_fixture.h"
#include "rtc/h264.h"
#include "viewer_session/i420_to_bgra.h"
#include "viewer_session/video_receiver.h"

using namespace mirovex;
using namespace mirovex::viewer;
using namespace std::chrono_literals;

namespace {

struct Bgr {
    uint8_t b, g, r;
};
// Four flat quadrants: red, green, blue, white (top-left, top-right,
// bottom-left, bottom-right).
constexpr Bgr kQuadrants[4] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};

Bgr quadrant_colour(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return kQuadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
}

// One encoded picture of the quadrants at this size, Annex-B.
Bytes encode_quadrants(capture::H264Encoder& enc, uint32_t w, uint32_t h) {
    std::vector<uint8_t> bgra(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Bgr c = quadrant_colour(x, y, w, h);
            uint8_t* p = &bgra[(size_t{y} * w + x) * 4];
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    std::vector<uint8_t> yp(size_t{w} * h), up(size_t{w} * h / 4), vp(size_t{w} * h / 4);
    capture::bgra_to_i420(bgra, size_t{w} * 4, w, h, yp, up, vp);
    enc.force_intra_frame();
    return enc.encode(yp.data(), up.data(), vp.data(), w, h);
}

// The RTP packets of one access unit, as the host's sender makes them.
std::vector<rtc::RtpPacket> packetize(const Bytes& unit, uint16_t& seq, uint32_t ts) {
    std::vector<rtc::RtpPacket> out;
    auto payloads = rtc::packetize_h264(unit, 1100);
    for (size_t i = 0; i < payloads.size(); ++i) {
        rtc::RtpPacket p;
        p.header.sequence_number = seq++;
        p.header.timestamp = ts;
        p.header.marker = i + 1 == payloads.size();
        p.payload = std::move(payloads[i]);
        out.push_back(std::move(p));
    }
    return out;
}

// A decoder thread with its model, slot and counted notifiers.
struct DecoderRig {
    DecoderRig(uint32_t remote_w, uint32_t remote_h) {
        {
            auto m = ui->fields.lock();
            m->remote_width = remote_w;
            m->remote_height = remote_h;
        }
        auto channel = make_access_unit_channel();
        sender.emplace(std::move(channel.sender));
        thread = std::thread(run_decoder_thread, std::move(channel.receiver), frame, ui, [this] { ++states; },
                             [this] { ++frames; });
    }
    ~DecoderRig() { finish(); }
    // Closes the channel and waits for the thread to end.
    void finish() {
        sender.reset();
        if (thread.joinable()) thread.join();
    }
    bool wait_frames(uint64_t n) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            if (frame->picture.lock()->frame_count >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<ViewerUiState> ui = make_viewer_ui_state("PC", "windows");
    std::shared_ptr<FrameSlot> frame = std::make_shared<FrameSlot>();
    std::atomic<int> states{0}, frames{0};
    std::optional<AccessUnitSender> sender;
    std::thread thread;
};

void expect_quadrants(const FramePicture& pic) {
    ASSERT_TRUE(pic.pixels);
    ASSERT_EQ(pic.pixels->size(), size_t{pic.width} * pic.height * 4);
    for (int q = 0; q < 4; ++q) {
        // The middle of each quadrant.
        const uint32_t x = pic.width / 4 + (q % 2) * pic.width / 2, y = pic.height / 4 + (q / 2) * pic.height / 2;
        const uint8_t* p = &(*pic.pixels)[(size_t{y} * pic.width + x) * 4];
        EXPECT_NEAR(p[0], kQuadrants[q].b, 12) << "quadrant " << q;
        EXPECT_NEAR(p[1], kQuadrants[q].g, 12) << "quadrant " << q;
        EXPECT_NEAR(p[2], kQuadrants[q].r, 12) << "quadrant " << q;
        EXPECT_EQ(p[3], 255);
    }
}

}  // namespace

// Encoder -> RTP payloads -> track reader -> decoder thread -> BGRA, with the
// remote size adopted only while it is still the initial 1920 x 1080.
TEST(VideoDecode, EncodedPicturesThroughRtpDecodeToTheirColoursAndSetTheRemoteSize) {
    struct Size {
        uint32_t w, h;
    };
    struct Case {
        const char* name;
        Size remote;                // what "pin_ok" left in the model
        std::vector<Size> pictures;
        Size expect_remote;
        int expect_states;
    };
    const Case cases[] = {
        {"first picture sets the size", {1920, 1080}, {{320, 180}, {320, 180}}, {320, 180}, 1},
        {"a size from pin_ok is kept", {2560, 1440}, {{320, 180}}, {2560, 1440}, 1},
        {"a size change notifies again", {1920, 1080}, {{320, 180}, {640, 360}}, {320, 180}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderRig rig(c.remote.w, c.remote.h);
        {
            capture::H264Encoder enc;
            TrackReader reader(std::move(*rig.sender), Clock::now());
            uint16_t seq = 100;
            uint32_t ts = 0;
            // A damaged unit first: skipped without a picture.
            reader.handle_packet(rtc::RtpPacket{{true, 102, seq++, ts++, 0}, Bytes{0x65, 0xff, 0x00, 0x12, 0x34}},
                                 Clock::now());
            for (size_t i = 0; i < c.pictures.size(); ++i) {
                const auto unit = encode_quadrants(enc, c.pictures[i].w, c.pictures[i].h);
                ASSERT_GT(unit.size(), 15u);
                ts += 3000;
                for (const auto& p : packetize(unit, seq, ts)) EXPECT_FALSE(reader.handle_packet(p, Clock::now()));
                ASSERT_TRUE(rig.wait_frames(i + 1));
            }
        }  // the reader goes with its sender: the decoder thread ends
        rig.finish();
        const auto pic = rig.frame->picture.lock();
        EXPECT_EQ(pic->frame_count, c.pictures.size());
        EXPECT_EQ(pic->width, c.pictures.back().w);
        EXPECT_EQ(pic->height, c.pictures.back().h);
        expect_quadrants(*pic);
        const auto m = rig.ui->fields.lock();
        EXPECT_EQ(m->remote_width, c.expect_remote.w);
        EXPECT_EQ(m->remote_height, c.expect_remote.h);
        EXPECT_EQ(rig.states.load(), c.expect_states);
        EXPECT_EQ(rig.frames.load(), static_cast<int>(c.pictures.size()));
    }
}

TEST(VideoDecode, ClosedChannelEndsTheThreadWithoutAPicture) {
    DecoderRig rig(1920, 1080);
    rig.finish();
    EXPECT_EQ(rig.frame->picture.lock()->frame_count, 0u);
    EXPECT_EQ(rig.states.load(), 0);
}

// The whole receiving side on a real connection: the host's track sends
// pictures only after the viewer's immediate key-frame request, and they
// reach the FrameSlot.
using ViewerTrackPeers = rtc::testing::PeerPair;
TEST_F(ViewerTrackPeers, ViewerTrackRequestsAKeyFrameAtOnceAndDecodesWhatFollows) {
    rtc::Configuration viewer = rtc::testing::loopback_config();
    viewer.media_engine = rtc::register_h264_codecs();
    make(a, viewer);
    make(b);
    a.pc->add_transceiver(rtc::MediaKind::Video, rtc::TransceiverDirection::RecvOnly);
    auto ui = make_viewer_ui_state("PC", "windows");
    auto frame = std::make_shared<FrameSlot>();
    // The decoder thread lives with the peer connection, past this body: what
    // its callbacks touch is shared, not on this stack.
    auto frames = std::make_shared<std::atomic<int>>(0);
    // The decoder thread runs before the track and has prepared for the size.
    auto intake = std::make_shared<VideoIntake>(frame, ui, [] {}, [frames] { ++*frames; });
    intake->prepare_for(PictureSize{320, 180});
    a.pc->on_track(on_viewer_track_callback(a.pc, ui, frame, [] {}, [frames] { ++*frames; }, intake));
    intake.reset();
    auto track = std::make_shared<rtc::LocalSampleTrack>(
        rtc::CodecCapability{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
        "video", "test");
    auto sender = b.pc->add_track(track);
    connect();

    capture::H264Encoder enc;
    const Bytes first = encode_quadrants(enc, 320, 180);
    block_on(*rt, [&]() -> Task<> {
        // The track (and with it the reader) starts with the first packet.
        rtc::Sample s(first, std::chrono::system_clock::now(), 33ms);
        co_await track->write_sample(std::move(s));
        uint8_t buf[1500];
        for (;;) {
            const size_t n = co_await sender->read_rtcp(buf);
            if (rtc::rtcp::requests_keyframe(std::span<const uint8_t>(buf, n), sender->ssrc())) break;
        }
        for (int i = 0; i < 3; ++i) {
            rtc::Sample k(encode_quadrants(enc, 320, 180), std::chrono::system_clock::now(), 33ms);
            co_await track->write_sample(std::move(k));
        }
    });
    const auto deadline = Clock::now() + 20s;
    while (frame->picture.lock()->frame_count < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const auto pic = frame->picture.lock();
    EXPECT_GE(pic->frame_count, 3u);
    EXPECT_EQ(pic->width, 320u);
    expect_quadrants(*pic);
    EXPECT_EQ(ui->fields.lock()->remote_width, 320u);
}

// Bytes of a unit whose NAL units have these types, 4-byte start codes.
static Bytes nal_units(std::initializer_list<uint8_t> types) {
    Bytes b;
    for (uint8_t t : types) b.insert(b.end(), {0, 0, 0, 1, static_cast<uint8_t>(0x60 | t), 0x88, 0x80});
    return b;
}

TEST(VideoDecode, IdrSlicesAreFoundAmongTheUnitsNalUnits) {
    EXPECT_TRUE(holds_idr_slice(nal_units({7, 8, 5})));
    EXPECT_TRUE(holds_idr_slice(nal_units({6, 5})));
    EXPECT_FALSE(holds_idr_slice(nal_units({1})));
    EXPECT_FALSE(holds_idr_slice(nal_units({7, 8, 1})));
    EXPECT_FALSE(holds_idr_slice(Bytes{0x65, 0x00, 0x00}));  // no start code
    EXPECT_FALSE(holds_idr_slice(Bytes{0, 0, 1}));           // a start code without a header
}

// A warmed-up decoder decodes the stream's first key picture and refuses the
// pictures before it, which would be predicted from the warm-up picture.
TEST(VideoDecode, WarmUpPreparesForTheSizeAndWaitsForTheStreamsKeyPicture) {
    H264Decoder dec;
    for (PictureSize bad : {PictureSize{0, 0}, PictureSize{321, 180}, PictureSize{320, 15}, PictureSize{4000, 2000},
                            PictureSize{3000, 2500}})
        EXPECT_FALSE(dec.warm_up(bad)) << bad.width << "x" << bad.height;
    ASSERT_TRUE(dec.warm_up(PictureSize{320, 180}));

    capture::H264Encoder host;
    const Bytes key = encode_quadrants(host, 320, 180);
    ASSERT_TRUE(holds_idr_slice(key));
    // The same picture again, predicted from the key picture.
    Bytes predicted;
    for (int i = 0; i < 3 && (predicted.empty() || holds_idr_slice(predicted)); ++i) {
        std::vector<uint8_t> y(320 * 180), u(160 * 90), v(160 * 90), bgra(320 * 180 * 4);
        for (uint32_t r = 0; r < 180; ++r)
            for (uint32_t x = 0; x < 320; ++x) {
                const Bgr c = quadrant_colour(x, r, 320, 180);
                uint8_t* px = &bgra[(size_t{r} * 320 + x) * 4];
                px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 255;
            }
        capture::bgra_to_i420(bgra, 320 * 4, 320, 180, y, u, v);
        predicted = host.encode(y.data(), u.data(), v.data(), 320, 180);
    }
    ASSERT_FALSE(predicted.empty());
    ASSERT_FALSE(holds_idr_slice(predicted));
    EXPECT_FALSE(dec.decode(predicted));  // the key picture was lost: refused
    auto pic = dec.decode(key);
    ASSERT_TRUE(pic);
    FramePicture out;
    std::vector<uint8_t> bgra;
    i420_to_bgra({pic->y, pic->y_stride * 180}, {pic->u, pic->uv_stride * 90}, {pic->v, pic->uv_stride * 90},
                 pic->y_stride, pic->uv_stride, pic->uv_stride, 320, 180, bgra);
    out.pixels = std::make_shared<const std::vector<uint8_t>>(std::move(bgra));
    out.width = 320;
    out.height = 180;
    expect_quadrants(out);
    EXPECT_TRUE(dec.decode(predicted));  // after the key picture, predicted ones decode
}

// The warm-up picture describes the host's stream (its sequence parameters
// are the host encoder's, so the decoder keeps the buffers it made) and
// decodes to flat grey at its size, cropped sizes included.
TEST(VideoDecode, FlatKeyPictureHasTheHostsSequenceParametersAndDecodesToGrey) {
    // The first NAL unit of an Annex-B unit with 4-byte start codes.
    auto first_nal = [](const Bytes& unit) {
        size_t end = 4;
        while (end + 3 < unit.size() && !(unit[end] == 0 && unit[end + 1] == 0 && unit[end + 2] <= 1)) ++end;
        return Bytes(unit.begin() + 4, unit.begin() + static_cast<std::ptrdiff_t>(end));
    };
    // Up to the encoder's limits, upright too: the levels above 1920 x 1080
    // (5.0 for 2560 x 1440, 5.1 for 3840 x 2160) come from the same choice.
    for (PictureSize size : {PictureSize{16, 16}, PictureSize{320, 180}, PictureSize{1366, 768},
                             PictureSize{1920, 1080}, PictureSize{2560, 1440}, PictureSize{3840, 2160},
                             PictureSize{2160, 3840}}) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        const Bytes unit = flat_key_picture(size);
        ASSERT_TRUE(holds_idr_slice(unit)) << name;
        capture::H264Encoder host;
        const std::vector<uint8_t> y(size_t{size.width} * size.height, 40),
            c(size_t{size.width / 2} * (size.height / 2), 128);
        const Bytes hosts = host.encode(y.data(), c.data(), c.data(), size.width, size.height);
        ASSERT_GT(hosts.size(), 5u) << name;
        EXPECT_EQ(first_nal(unit), first_nal(hosts)) << name;

        H264Decoder dec;
        auto pic = dec.decode(unit);
        ASSERT_TRUE(pic) << name;
        ASSERT_EQ(pic->width, size.width) << name;
        ASSERT_EQ(pic->height, size.height) << name;
        size_t off_grey = 0;
        for (uint32_t r = 0; r < size.height; ++r)
            for (uint32_t x = 0; x < size.width; ++x) {
                const size_t cpos = (r / 2) * pic->uv_stride + x / 2;
                off_grey += pic->y[r * pic->y_stride + x] != 128 || pic->u[cpos] != 128 || pic->v[cpos] != 128;
            }
        EXPECT_EQ(off_grey, 0u) << name;
    }
}

TEST(VideoDecode, AnnouncedSizeReachesTheReceiverBeforeWaitingUnitsAndTheLatestWins) {
    auto channel = make_access_unit_channel();
    channel.announcer.announce(PictureSize{640, 360});
    channel.announcer.announce(PictureSize{1280, 720});
    ASSERT_TRUE(channel.sender.try_send(Bytes{1, 2, 3}));
    std::vector<PictureSize> sizes;
    auto unit = channel.receiver.receive([&](PictureSize s) { sizes.push_back(s); });
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, (Bytes{1, 2, 3}));
    EXPECT_EQ(sizes, (std::vector<PictureSize>{{1280, 720}}));
}

// Idle steps run while no unit waits, one after another while they say there
// is more, and a unit that arrives ends them; a finished step leaves the
// receiver waiting without spinning.
TEST(VideoDecode, IdleStepsRunUntilDoneOrAUnitArrives) {
    auto channel = make_access_unit_channel();
    int steps = 0;
    auto unit = channel.receiver.receive({}, [&] {
        if (++steps == 3) channel.sender.try_send(Bytes{9});
        return true;
    });
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, Bytes{9});
    EXPECT_EQ(steps, 3);

    steps = 0;
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        channel.sender.try_send(Bytes{7});
    });
    unit = channel.receiver.receive({}, [&] {
        ++steps;
        return false;
    });
    later.join();
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, Bytes{7});
    EXPECT_LE(steps, 1);
}

// A buffer comes back for reuse only once nobody else holds it, so a paint
// that still shows a picture never sees its pixels change.
TEST(VideoDecode, PictureBuffersReuseOnlyWhatNobodyElseHolds) {
    PictureBuffers buffers;
    EXPECT_TRUE(buffers.prepare(64, 2));
    EXPECT_TRUE(buffers.prepare(64, 2));
    EXPECT_FALSE(buffers.prepare(64, 2));  // two ready: nothing more to do
    auto first = buffers.take();
    auto second = buffers.take();
    EXPECT_EQ(first->size(), 64u);  // prepared ahead
    EXPECT_NE(first, second);
    const std::vector<uint8_t>* first_address = first.get();

    PictureBuffer shown = first;  // a paint's drawing list holds the picture
    buffers.give_back(std::move(first));
    auto third = buffers.take();
    EXPECT_NE(third.get(), first_address);  // still shown: not handed out
    buffers.give_back(std::move(third));
    shown.reset();  // the paint let go
    bool reused = false;
    for (int i = 0; i < 2; ++i) {
        auto b = buffers.take();
        reused = reused || b.get() == first_address;
    }
    EXPECT_TRUE(reused);
}
