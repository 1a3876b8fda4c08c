// The receive-side repair that sends the NACKs and picture-loss requests, on
// a clock of its own: the times follow the repair round trip measured.
#include <gtest/gtest.h>

#include "rtc/h264.h"
#include "rtc/rtp.h"
#include "rtc/video_repair.h"

using namespace mirovex;
using namespace mirovex::rtc;
using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::milliseconds;

constexpr uint32_t kFirst = 70000;  // an extended sequence number

Bytes p_slice() { return {0x41, 0x9a, 0x01}; }
Bytes idr() { return {0x65, 0x88, 0x01}; }
Bytes fu_a(bool start, uint8_t type) { return {0x7c, static_cast<uint8_t>((start ? 0x80 : 0) | type), 0x01}; }

int64_t ms(RepairDuration d) { return std::chrono::duration_cast<Ms>(d).count(); }

struct RepairClockFixture {
    VideoRepair repair;
    VideoRepair::Output out;
    RepairClock::time_point start = RepairClock::now();
    Ms now{0};
    std::vector<uint32_t> delivered;
    std::vector<uint32_t> nacked;
    std::vector<int64_t> nack_times, keyframe_times;  // ms

    void take() {
        for (const auto& p : out.packets) delivered.push_back(kFirst + static_cast<uint16_t>(p.header.sequence_number - kFirst));
        for (uint16_t s : out.nacks) {
            nacked.push_back(kFirst + static_cast<uint16_t>(s - kFirst));
            nack_times.push_back(now.count());
        }
        if (out.keyframe_request) keyframe_times.push_back(now.count());
        out.clear();
    }
    bool receive(uint32_t seq, Ms at, Bytes payload = p_slice()) {
        RtpPacket p;
        p.header.sequence_number = static_cast<uint16_t>(seq);
        p.payload = std::move(payload);
        now = at;
        bool taken = repair.receive(seq, std::move(p), start + at, out);
        take();
        return taken;
    }
    void poll(Ms at) {
        now = at;
        repair.poll(start + at, out);
        take();
    }
    // Polls every 10 ms from `from` to `to`, as a 10 ms repair timer would.
    void run(Ms from, Ms to) {
        for (auto t = from; t <= to; t += 10ms) poll(t);
    }
    // When the repair next wants a poll, in ms; -1 for none.
    int64_t due() const {
        auto d = repair.next_due();
        return d ? ms(*d - start) : -1;
    }
    int keyframe_requests() const { return static_cast<int>(keyframe_times.size()); }
    // The NACKs and key-frame requests seen so far are forgotten.
    void forget() {
        nacked.clear();
        nack_times.clear();
        keyframe_times.clear();
    }
    // A first gap, unmeasured, whose one NACK is answered `rtt` later: the
    // repair measures that round trip.
    void measure(Ms rtt) {
        receive(kFirst, 0ms);
        receive(kFirst + 2, 0ms);
        run(10ms, 10ms);
        ASSERT_EQ(nacked, std::vector<uint32_t>{kFirst + 1});
        receive(kFirst + 1, 10ms + rtt);
        ASSERT_EQ(repair.round_trip(), RepairDuration(rtt));
        forget();
    }
};

}  // namespace

TEST(VideoRepair, TimingFollowsTheRoundTripAboveAFloor) {
    const struct {
        std::optional<RepairDuration> round_trip;
        RepairTiming expected;
    } cases[] = {
        // Unmeasured: one NACK, waited for over most paths.
        {std::nullopt, {500ms, 500ms, 500ms, 130ms}},
        // Near zero: as responsive as a loopback needs.
        {1ms, {30ms, 30ms, 150ms, 130ms}},
        {20ms, {30ms, 30ms, 150ms, 130ms}},
        {40ms, {50ms, 50ms, 150ms, 150ms}},
        {60ms, {70ms, 70ms, 150ms, 170ms}},
        // Long: the second NACK after half the round trip, then each repeated
        // once overdue; the wait covers the fourth one's answer.
        {150ms, {75ms, 160ms, 395ms, 260ms}},
        {300ms, {150ms, 310ms, 770ms, 410ms}},
        {RepairRoundTrip::kLongest, {750ms, 1510ms, 3770ms, 1610ms}},
    };
    for (const auto& c : cases) {
        const auto t = repair_timing(c.round_trip);
        SCOPED_TRACE(c.round_trip ? ms(*c.round_trip) : -1);
        EXPECT_EQ(ms(t.second), ms(c.expected.second));
        EXPECT_EQ(ms(t.overdue), ms(c.expected.overdue));
        EXPECT_EQ(ms(t.wait), ms(c.expected.wait));
        EXPECT_EQ(ms(t.keyframe_retry), ms(c.expected.keyframe_retry));
        if (c.round_trip) {
            EXPECT_GT(t.overdue, *c.round_trip);          // an answered NACK is not repeated as overdue
            EXPECT_GE(t.wait, t.second + *c.round_trip);  // the second NACK's answer is waited for
        }
    }
}

TEST(VideoRepair, RoundTripIsTheLongestRecentAndAmbiguousAnswersOnlyRaiseIt) {
    using D = RepairDuration;
    RepairRoundTrip rt;
    const auto add = [&](std::initializer_list<D> since) { rt.add(std::span(since.begin(), since.size())); };
    EXPECT_FALSE(rt.estimate());
    add({D(4ms)});  // as soon as a NACK: a short path or a reordered original, taken while nothing is known
    EXPECT_EQ(rt.estimate(), D(4ms));
    add({D(300ms)});
    add({D(290ms)});
    EXPECT_EQ(rt.estimate(), D(300ms));
    add({D(600ms), D(100ms)});  // answered one of two NACKs: proves only 100 ms
    EXPECT_EQ(rt.estimate(), D(300ms));
    add({D(310ms), D(160ms)});  // fits the first NACK, sent a round trip before
    EXPECT_EQ(rt.estimate(), D(310ms));
    add({D(460ms), D(310ms), D(150ms)});  // the second NACK's answer: no sample
    EXPECT_EQ(rt.estimate(), D(310ms));
    add({D(900ms), D(750ms), D(590ms), D(450ms)});  // the path got longer: at least 450 ms
    EXPECT_EQ(rt.estimate(), D(450ms));
    add({D(5s)});  // not a round trip: a stale answer
    EXPECT_EQ(rt.estimate(), D(450ms));
    for (size_t i = 0; i < 2 * RepairRoundTrip::kSamples; ++i) add({D(3ms)});
    EXPECT_EQ(rt.estimate(), D(450ms));  // within the reorder grace: never shortens a long estimate
    for (size_t i = 0; i < RepairRoundTrip::kSamples; ++i) add({D(20ms)});
    EXPECT_EQ(rt.estimate(), D(20ms));  // the long ones aged out
}

TEST(VideoRepair, AResendTooLateForItsGapStillMeasures) {
    RepairClockFixture f;
    f.receive(kFirst, 0ms);
    f.receive(kFirst + 2, 0ms);
    EXPECT_TRUE(f.nacked.empty());  // the reorder grace first
    EXPECT_EQ(f.due(), 10);
    f.run(10ms, 500ms);
    EXPECT_EQ(f.nack_times, std::vector<int64_t>{10});  // unmeasured: asked once
    EXPECT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.due(), 510);
    f.poll(510ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 2);
    EXPECT_EQ(f.keyframe_requests(), 1);
    EXPECT_FALSE(f.receive(kFirst + 1, 650ms));
    ASSERT_TRUE(f.repair.round_trip());
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(640ms));
}

// At 10 % loss each way a NACK or its resend is lost about one time in five:
// a packet is asked for again whenever the answer to the NACK before the last
// is overdue, until the wait ends; one whose first resend comes is asked for
// twice, as before.
TEST(VideoRepair, OnALongPathAGapIsAskedForUntilItsWaitEnds) {
    RepairClockFixture f;
    f.measure(300ms);

    // Lost for good, NACKs and resends alike: asked at once, after half the
    // round trip, then each time the NACK before the last is overdue, never
    // when the answer could not come before the give-up at 770 ms.
    f.receive(kFirst + 4, 2000ms);  // kFirst + 3 lost
    f.run(2010ms, 2770ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{2010, 2160, 2320, 2470}));
    EXPECT_EQ(f.delivered.back(), kFirst + 2);
    EXPECT_EQ(f.keyframe_requests(), 0);
    f.poll(2780ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 4);
    EXPECT_EQ(f.keyframe_requests(), 1);
    f.receive(kFirst + 5, 2790ms, idr());
    f.forget();

    // The first resend comes: asked twice, and the answer measures the
    // first NACK's round trip.
    f.receive(kFirst + 7, 4000ms);
    f.run(4010ms, 4300ms);
    f.receive(kFirst + 6, 4310ms);
    f.run(4310ms, 5000ms);
    EXPECT_EQ(f.nacked, (std::vector<uint32_t>{kFirst + 6, kFirst + 6}));
    EXPECT_EQ(f.delivered.back(), kFirst + 7);
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(300ms));
    f.forget();

    // The first two NACKs or their resends lost: the third one's answer
    // still reaches the picture, with no key frame asked for.
    f.receive(kFirst + 9, 6000ms);
    f.run(6010ms, 6620ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{6010, 6160, 6320, 6470}));
    f.receive(kFirst + 8, 6630ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 9);
    EXPECT_EQ(f.keyframe_requests(), 0);
    EXPECT_EQ(f.due(), -1);  // nothing left to do
}

// A sender that sends nothing (paused) or ignores the requests: the first
// repeats come as fast as ever, then at doubling intervals up to a few
// seconds; between them nothing is due, so the caller's timer sleeps.
TEST(VideoRepair, KeyFrameRequestsBackOffAndNothingElseIsDue) {
    RepairClockFixture f;
    f.receive(kFirst, 0ms);
    f.receive(kFirst + 2, 0ms);
    f.run(10ms, 510ms);  // given up at 510 ms, unmeasured
    ASSERT_EQ(f.keyframe_times, std::vector<int64_t>{510});
    f.run(520ms, 10'510ms);
    EXPECT_EQ(f.keyframe_times, (std::vector<int64_t>{510, 640, 900, 1420, 2460, 4540, 7540}));
    EXPECT_LE(f.keyframe_requests(), 10);
    for (size_t i = 1; i < f.keyframe_times.size(); ++i)
        EXPECT_LE(f.keyframe_times[i] - f.keyframe_times[i - 1], ms(VideoRepair::kKeyframeRetryLongest));

    // Woken only when due: one wake-up per request.
    RepairClockFixture g;
    g.receive(kFirst, 0ms);
    g.receive(kFirst + 2, 0ms);
    int wakeups = 0;
    for (int64_t at = g.due(); at >= 0 && at <= 10'510; at = g.due()) {
        g.poll(Ms(at));
        ++wakeups;
    }
    EXPECT_EQ(g.keyframe_times, f.keyframe_times);
    // The NACK, the give-up with the first request, each repeat.
    EXPECT_EQ(wakeups, 1 + static_cast<int>(g.keyframe_times.size()));

    // A key frame ends the want and nothing is due; the next want starts fast again.
    f.receive(kFirst + 3, 10'600ms, idr());
    EXPECT_FALSE(f.repair.keyframe_wanted());
    EXPECT_EQ(f.due(), -1);
    f.forget();
    f.receive(kFirst + 5, 11'000ms);
    f.run(11'010ms, 11'650ms);
    EXPECT_EQ(f.keyframe_times, (std::vector<int64_t>{11'510, 11'640}));
}

// Out of order by less than the grace: not asked for, and not taken as a
// round trip, so reordering on a long path keeps the long path's timing.
TEST(VideoRepair, AReorderedPacketIsNotNackedWithinItsGraceNorSampled) {
    RepairClockFixture f;
    f.measure(300ms);
    uint32_t s = kFirst + 3;
    for (int i = 0; i < 2 * static_cast<int>(RepairRoundTrip::kSamples); ++i, s += 2) {
        const auto at = Ms(1000 + 40 * i);
        f.receive(s + 1, at);
        f.receive(s, at + 3ms);
    }
    EXPECT_TRUE(f.nacked.empty());
    EXPECT_EQ(f.delivered.back(), s - 1);
    // Later than the grace: asked for, but its arrival so soon after the NACK
    // is no round trip.
    f.receive(s + 1, 3000ms);
    f.poll(3010ms);
    EXPECT_EQ(f.nacked, std::vector<uint32_t>{s});
    f.receive(s, 3012ms);
    EXPECT_EQ(f.delivered.back(), s + 1);
    EXPECT_EQ(f.repair.round_trip(), RepairDuration(300ms));
    EXPECT_EQ(ms(f.repair.timing().wait), 770);
}

TEST(VideoRepair, AKeyFrameThatLostAPacketIsRepairedOrAskedForAgain) {
    RepairClockFixture f;
    f.receive(kFirst, 0ms);
    f.receive(kFirst + 1, 1ms);
    f.receive(kFirst + 3, 2ms);  // kFirst + 2 lost for good
    f.run(10ms, 520ms);
    ASSERT_EQ(f.keyframe_requests(), 1);
    f.receive(kFirst + 2, 2s);  // a stale answer: ignored
    EXPECT_FALSE(f.repair.round_trip());

    // The key frame's middle fragment is lost and resent: it is held back,
    // then handed over in order, and no more key frames are asked for.
    f.forget();
    const auto base = 2100ms;
    f.receive(kFirst + 4, base, fu_a(true, 5));
    f.receive(kFirst + 6, base + 1ms, fu_a(false, 5));
    f.poll(base + 11ms);
    EXPECT_EQ(f.nacked, std::vector<uint32_t>{kFirst + 5});
    f.receive(kFirst + 5, base + 31ms, fu_a(false, 5));
    EXPECT_EQ((std::vector<uint32_t>(f.delivered.end() - 3, f.delivered.end())),
              (std::vector<uint32_t>{kFirst + 4, kFirst + 5, kFirst + 6}));
    EXPECT_FALSE(f.repair.keyframe_wanted());
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(20ms));

    // A key frame whose start is lost for good does not end the want.
    f.receive(kFirst + 8, base + 500ms, fu_a(false, 5));  // kFirst + 7, its start, lost
    f.run(base + 510ms, base + 700ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 8);
    EXPECT_EQ(f.keyframe_requests(), 1);  // at the give-up
    EXPECT_TRUE(f.repair.keyframe_wanted());

    // While one is wanted, a gap ahead of a key frame that arrived is not
    // waited for: what it holds back cannot be decoded anyway.
    f.receive(kFirst + 10, base + 800ms);  // kFirst + 9 lost
    EXPECT_EQ(f.delivered.back(), kFirst + 8);
    f.forget();
    f.receive(kFirst + 11, base + 810ms, fu_a(true, 5));
    EXPECT_EQ(f.delivered.back(), kFirst + 11);
    EXPECT_FALSE(f.repair.keyframe_wanted());
    EXPECT_EQ(f.keyframe_requests(), 0);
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
