// RTCP feedback this transport writes and reads beyond picture loss: generic
// NACKs and receiver report blocks; and the receive-side repair that sends
// the NACKs and picture-loss requests.
#include <gtest/gtest.h>

#include "rtc/h264.h"
#include "rtc/rtp.h"
#include "rtc/video_repair.h"

using namespace mirovex;
using namespace mirovex::rtc;

TEST(Rtcp, GenericNackPacksRunsIntoBitmasksAndParsesBack) {
    const struct {
        std::vector<uint16_t> lost;
        size_t entries;
    } cases[] = {
        {{100}, 1},
        {{100, 101, 116}, 1},        // 16 after the first still fits its bitmask
        {{100, 117}, 2},             // 17 after it does not
        {{65534, 65535, 0, 3}, 1},   // across the wrap
        {{5, 40, 41, 90}, 3},
    };
    for (const auto& c : cases) {
        Bytes nack = rtcp::generic_nack(11, 22, c.lost);
        ASSERT_EQ(nack.size(), 12 + 4 * c.entries);
        auto packets = rtcp::parse(nack);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_TRUE(packets[0].is_nack());
        EXPECT_FALSE(packets[0].is_pli());
        EXPECT_EQ(packets[0].sender_ssrc, 11u);
        EXPECT_EQ(packets[0].media_ssrc, 22u);
        EXPECT_EQ(packets[0].nack_sequences, c.lost);
    }
    EXPECT_TRUE(rtcp::generic_nack(1, 2, {}).empty());
}

TEST(Rtcp, ReceiverReportBlockAndSenderReportTime) {
    rtcp::ReportBlock b{.ssrc = 0x01020304, .fraction_lost = 12, .cumulative_lost = -3, .highest_sequence = 70000,
                        .jitter = 45, .last_sr = 0xAABBCCDD, .delay_since_last_sr = 65536};
    Bytes rr = rtcp::receiver_report(9, b);
    ASSERT_EQ(rr.size(), 32u);
    EXPECT_EQ(rr[0], 0x81);
    EXPECT_EQ(rr[1], 201);
    EXPECT_EQ((Bytes{rr.begin() + 8, rr.begin() + 16}), (Bytes{1, 2, 3, 4, 12, 0xFF, 0xFF, 0xFD}));
    auto packets = rtcp::parse(rr);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].count, 1);

    auto sr = rtcp::parse(rtcp::sender_report(7, 0x0102030405060708ull, 0, 0, 0));
    EXPECT_EQ(sr[0].ntp_middle, 0x03040506u);
}

// Receive-side repair, on a clock of its own: the times follow the repair
// round trip measured.
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFirst = 70000;  // an extended sequence number

Bytes p_slice() { return {0x41, 0x9a, 0x01}; }
Bytes idr() { return {0x65, 0x88, 0x01}; }
Bytes fu_a(bool start, uint8_t type) { return {0x7c, static_cast<uint8_t>((start ? 0x80 : 0) | type), 0x01}; }

struct RepairClockFixture {
    VideoRepair repair;
    VideoRepair::Output out;
    RepairClock::time_point start = RepairClock::now();
    std::vector<uint32_t> delivered;
    std::vector<uint32_t> nacked;
    int keyframe_requests = 0;

    void take() {
        for (const auto& p : out.packets) delivered.push_back(kFirst + static_cast<uint16_t>(p.header.sequence_number - kFirst));
        for (uint16_t s : out.nacks) nacked.push_back(kFirst + static_cast<uint16_t>(s - kFirst));
        keyframe_requests += out.keyframe_request;
        out.clear();
    }
    bool receive(uint32_t seq, std::chrono::milliseconds at, Bytes payload = p_slice()) {
        RtpPacket p;
        p.header.sequence_number = static_cast<uint16_t>(seq);
        p.payload = std::move(payload);
        bool taken = repair.receive(seq, std::move(p), start + at, out);
        take();
        return taken;
    }
    void poll(std::chrono::milliseconds at) {
        repair.poll(start + at, out);
        take();
    }
    // Polls every 10 ms from `from` to `to`, as the connection's repair timer does.
    void run(std::chrono::milliseconds from, std::chrono::milliseconds to) {
        for (auto t = from; t <= to; t += 10ms) poll(t);
    }
    // The NACKs and key-frame requests seen so far are forgotten.
    void forget() {
        nacked.clear();
        keyframe_requests = 0;
    }
};

}  // namespace

TEST(VideoRepair, TimingFollowsTheRoundTripAboveAFloor) {
    const struct {
        std::optional<RepairDuration> round_trip;
        RepairTiming expected;
    } cases[] = {
        // Unmeasured: one NACK, waited for over most paths.
        {std::nullopt, {30ms, 1, 500ms, 130ms}},
        // Near zero: as responsive as a loopback needs.
        {1ms, {30ms, 5, 150ms, 130ms}},
        {20ms, {30ms, 5, 150ms, 130ms}},
        {40ms, {50ms, 3, 150ms, 150ms}},
        {60ms, {70ms, 2, 150ms, 170ms}},
        // Long: the second NACK after half the round trip.
        {150ms, {75ms, 2, 235ms, 260ms}},
        {300ms, {150ms, 2, 460ms, 410ms}},
    };
    for (const auto& c : cases) {
        const auto t = repair_timing(c.round_trip);
        const auto ms = [](RepairDuration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        SCOPED_TRACE(c.round_trip ? ms(*c.round_trip) : -1);
        EXPECT_EQ(ms(t.retry), ms(c.expected.retry));
        EXPECT_EQ(t.tries, c.expected.tries);
        EXPECT_EQ(ms(t.wait), ms(c.expected.wait));
        EXPECT_EQ(ms(t.keyframe_retry), ms(c.expected.keyframe_retry));
        if (c.round_trip) {
            // An answered NACK is asked again only on a long path, and there
            // once: at most two resends of a packet.
            if (t.retry <= *c.round_trip) {
                EXPECT_EQ(t.tries, 2);
            }
            EXPECT_GE(t.wait, (t.tries - 1) * t.retry + *c.round_trip);  // the last NACK's answer is waited for
        }
    }
}

TEST(VideoRepair, RoundTripIsTheLongestRecentAndAmbiguousAnswersOnlyRaiseIt) {
    RepairRoundTrip rt;
    EXPECT_FALSE(rt.estimate());
    rt.add(300ms, 300ms, 1);
    rt.add(290ms, 290ms, 1);
    EXPECT_EQ(rt.estimate(), RepairDuration(300ms));
    rt.add(600ms, 100ms, 2);  // answered one of two NACKs: proves only 100 ms
    EXPECT_EQ(rt.estimate(), RepairDuration(300ms));
    rt.add(310ms, 160ms, 2);  // fits the first NACK, sent a round trip before
    EXPECT_EQ(rt.estimate(), RepairDuration(310ms));
    rt.add(900ms, 450ms, 2);  // the path got longer: at least 450 ms
    EXPECT_EQ(rt.estimate(), RepairDuration(450ms));
    rt.add(5s, 5s, 1);  // not a round trip: a stale answer
    EXPECT_EQ(rt.estimate(), RepairDuration(450ms));
    for (size_t i = 0; i < RepairRoundTrip::kSamples; ++i) rt.add(20ms, 20ms, 1);
    EXPECT_EQ(rt.estimate(), RepairDuration(20ms));  // the long ones aged out
}

TEST(VideoRepair, AResendTooLateForItsGapStillMeasures) {
    RepairClockFixture f;
    f.receive(kFirst, 0ms);
    f.receive(kFirst + 2, 0ms);
    EXPECT_EQ(f.nacked, std::vector<uint32_t>{kFirst + 1});
    f.run(10ms, 490ms);
    EXPECT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.nacked.size(), 1u);  // unmeasured: asked once
    f.poll(500ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 2);
    EXPECT_EQ(f.keyframe_requests, 1);
    EXPECT_FALSE(f.receive(kFirst + 1, 640ms));
    ASSERT_TRUE(f.repair.round_trip());
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(640ms));
}

TEST(VideoRepair, OnALongPathAGapIsNackedTwiceAndAKeyFrameAskedUntilOneArrives) {
    RepairClockFixture f;
    // The first gap, unmeasured: one NACK, answered after 300 ms.
    for (uint32_t s = kFirst; s < kFirst + 3; ++s) f.receive(s, 0ms);
    f.receive(kFirst + 4, 0ms);
    EXPECT_EQ(f.nacked, std::vector<uint32_t>{kFirst + 3});
    f.run(10ms, 290ms);
    EXPECT_EQ(f.delivered.size(), 3u);
    EXPECT_EQ(f.nacked.size(), 1u);
    f.receive(kFirst + 3, 300ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 4);
    ASSERT_TRUE(f.repair.round_trip());
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(300ms));

    // Measured now: a gap is NACKed at once and once more after half the
    // round trip, never a third time, and holds back what follows until the
    // second NACK's answer is due, 460 ms.
    f.receive(kFirst + 6, 2000ms);
    EXPECT_EQ(f.nacked, (std::vector<uint32_t>{kFirst + 3, kFirst + 5}));
    f.run(2010ms, 2140ms);
    EXPECT_EQ(f.nacked.size(), 2u);
    f.poll(2150ms);
    EXPECT_EQ(f.nacked.size(), 3u);
    f.run(2160ms, 2450ms);
    EXPECT_EQ(f.nacked.size(), 3u);
    EXPECT_EQ(f.delivered.back(), kFirst + 4);
    EXPECT_EQ(f.keyframe_requests, 0);
    f.poll(2460ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 6);
    EXPECT_EQ(f.keyframe_requests, 1);

    // Asked again a little after a request's answer was due, not before; a
    // key frame ends the requests.
    f.run(2470ms, 2860ms);
    EXPECT_EQ(f.keyframe_requests, 1);
    f.poll(2870ms);
    EXPECT_EQ(f.keyframe_requests, 2);
    f.receive(kFirst + 7, 2880ms, idr());
    f.run(2890ms, 4000ms);
    EXPECT_EQ(f.keyframe_requests, 2);

    // The second NACK's answer, when the first was lost, is in time.
    f.forget();
    f.receive(kFirst + 9, 4000ms);
    f.run(4010ms, 4150ms);
    EXPECT_EQ(f.nacked, (std::vector<uint32_t>{kFirst + 8, kFirst + 8}));
    f.receive(kFirst + 8, 4450ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 9);
    EXPECT_EQ(f.keyframe_requests, 0);
}

TEST(VideoRepair, AKeyFrameThatLostAPacketIsRepairedOrAskedForAgain) {
    RepairClockFixture f;
    f.receive(kFirst, 0ms);
    f.receive(kFirst + 1, 1ms);
    f.receive(kFirst + 3, 2ms);  // kFirst + 2 lost for good
    f.run(10ms, 510ms);
    ASSERT_EQ(f.keyframe_requests, 1);
    f.receive(kFirst + 2, 2s);  // a stale answer: ignored
    EXPECT_FALSE(f.repair.round_trip());

    // The key frame's middle fragment is lost and resent: it is held back,
    // then handed over in order, and no more key frames are asked for.
    f.forget();
    const auto base = 2100ms;
    f.receive(kFirst + 4, base, fu_a(true, 5));
    f.receive(kFirst + 6, base + 1ms, fu_a(false, 5));
    EXPECT_EQ(f.nacked, std::vector<uint32_t>{kFirst + 5});
    f.receive(kFirst + 5, base + 21ms, fu_a(false, 5));
    EXPECT_EQ(f.delivered.back(), kFirst + 6);
    EXPECT_EQ((std::vector<uint32_t>(f.delivered.end() - 3, f.delivered.end())),
              (std::vector<uint32_t>{kFirst + 4, kFirst + 5, kFirst + 6}));
    EXPECT_FALSE(f.repair.keyframe_wanted());
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(20ms));

    // A key frame whose start is lost for good does not end the want.
    f.receive(kFirst + 8, base + 500ms, fu_a(false, 5));  // kFirst + 7, its start, lost
    f.run(base + 510ms, base + 700ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 8);
    EXPECT_EQ(f.keyframe_requests, 1);  // at the give-up
    EXPECT_TRUE(f.repair.keyframe_wanted());

    // While one is wanted, a gap ahead of a key frame that arrived is not
    // waited for: what it holds back cannot be decoded anyway.
    f.receive(kFirst + 10, base + 800ms);  // kFirst + 9 lost
    EXPECT_EQ(f.delivered.back(), kFirst + 8);
    f.forget();
    f.receive(kFirst + 11, base + 810ms, fu_a(true, 5));
    EXPECT_EQ(f.delivered.back(), kFirst + 11);
    EXPECT_FALSE(f.repair.keyframe_wanted());
    EXPECT_EQ(f.keyframe_requests, 0);
}

TEST(VideoRepair, IdrSliceStarts) {
    EXPECT_TRUE(starts_idr_slice(idr()));
    EXPECT_TRUE(starts_idr_slice(fu_a(true, 5)));
    EXPECT_FALSE(starts_idr_slice(fu_a(false, 5)));
    EXPECT_FALSE(starts_idr_slice(fu_a(true, 1)));
    EXPECT_FALSE(starts_idr_slice(p_slice()));
    EXPECT_TRUE(starts_idr_slice(Bytes{0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce, 0, 2, 0x65, 0x88}));  // STAP-A: SPS, PPS, IDR
    EXPECT_FALSE(starts_idr_slice(Bytes{0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}));
    EXPECT_FALSE(starts_idr_slice(Bytes{0x78, 0, 9, 0x65}));  // a length past the end
}
