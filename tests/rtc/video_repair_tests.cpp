// The receive-side repair that sends the NACKs and picture-loss requests, on
// a clock of its own: the times follow the repair round trip measured.
#include <gtest/gtest.h>

#include <algorithm>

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
    // Polls whenever the repair wants, up to `to`, as the media path does.
    void follow(Ms to) {
        for (auto d = repair.next_due(); d && *d <= start + to; d = repair.next_due())
            poll(std::max(now, std::chrono::duration_cast<Ms>(*d - start)));
        now = to;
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
    // From `at`, `gaps` gaps one after another, each answered by its first
    // NACK `rtt` later (the round trip measured): NACKs rarely fail.
    // Returns the next free sequence number; the time is left past the last.
    uint32_t answered_at_once(uint32_t seq, Ms at, Ms rtt, int gaps) {
        for (int i = 0; i < gaps; ++i, seq += 2, at += rtt + 100ms) {
            receive(seq + 1, at);
            poll(at + 10ms);
            receive(seq, at + 10ms + rtt);
        }
        forget();
        return seq;
    }
    // From `at`, `gaps` gaps lost for good, each until its give-up: NACKs
    // fail. Ends with a key frame, so none is wanted.
    uint32_t lost_for_good(uint32_t seq, Ms at, int gaps) {
        for (int i = 0; i < gaps; ++i, seq += 2) {
            receive(seq + 1, at);
            const auto end = at + Ms(ms(repair.timing().wait)) + 20ms;
            run(at + 10ms, end);
            at = end + 10ms;
        }
        receive(seq, at, idr());
        forget();
        return seq + 1;
    }
};

}  // namespace

TEST(VideoRepair, TimingFollowsTheRoundTripAboveAFloor) {
    const struct {
        std::optional<RepairDuration> round_trip;
        int in_flight;
        RepairTiming expected;
    } cases[] = {
        // Unmeasured: one NACK, waited for over most paths.
        {std::nullopt, 4, {500ms, 500ms, 500ms, 130ms, 1}},
        // Near zero: as responsive as a loopback needs, one NACK at a time.
        {1ms, 4, {30ms, 30ms, 150ms, 130ms, 1}},
        {20ms, 2, {30ms, 30ms, 150ms, 130ms, 1}},
        {40ms, 2, {50ms, 50ms, 150ms, 150ms, 1}},
        {60ms, 4, {70ms, 70ms, 150ms, 170ms, 1}},
        // Long: NACKs spread over the round trip, then each repeated once
        // overdue; the wait covers the fourth answer of two in flight.
        {150ms, 2, {75ms, 160ms, 395ms, 260ms, 2}},
        {300ms, 2, {150ms, 310ms, 770ms, 410ms, 2}},
        {300ms, 3, {100ms, 310ms, 770ms, 410ms, 3}},
        {300ms, 4, {75ms, 310ms, 770ms, 410ms, 4}},
        {300ms, 9, {75ms, 310ms, 770ms, 410ms, 4}},  // four at most
        {100ms, 4, {30ms, 110ms, 270ms, 210ms, 4}},  // 30 ms apart at the closest
        {RepairRoundTrip::kLongest, 2, {750ms, 1510ms, 3770ms, 1610ms, 2}},
    };
    for (const auto& c : cases) {
        const auto t = repair_timing(c.round_trip, c.in_flight);
        SCOPED_TRACE(testing::Message() << (c.round_trip ? ms(*c.round_trip) : -1) << " ms, " << c.in_flight);
        EXPECT_EQ(ms(t.spacing), ms(c.expected.spacing));
        EXPECT_EQ(ms(t.overdue), ms(c.expected.overdue));
        EXPECT_EQ(ms(t.wait), ms(c.expected.wait));
        EXPECT_EQ(ms(t.keyframe_retry), ms(c.expected.keyframe_retry));
        EXPECT_EQ(t.in_flight, c.expected.in_flight);
        if (c.round_trip) {
            EXPECT_GT(t.overdue, *c.round_trip);                 // an answered NACK is not repeated as overdue
            EXPECT_GE(t.wait, t.overdue + *c.round_trip);  // the answer to the NACK sent as the first is overdue is waited for
        }
    }
}

// Two NACKs out at once while few fail; more as more fail, so that all of
// them and the next failing (no repair within two round trips) stays at
// most one in a thousand.
TEST(VideoRepair, NacksInFlightFollowTheFailureShare) {
    const struct {
        double share;
        int in_flight;
    } cases[] = {{0, 2}, {0.06, 2}, {0.09, 2}, {0.11, 3}, {0.17, 3}, {0.19, 4}, {0.5, 4}, {1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        EXPECT_EQ(nacks_in_flight(c.share), c.in_flight);
    }
}

// The estimate is the mean of what it saw, at first of all of it, then
// mostly of the last few dozen outcomes.
TEST(VideoRepair, FailureShareFollowsWhatItSees) {
    RepairFailureShare share;
    EXPECT_EQ(share.estimate(), 0);
    share.add(true);
    EXPECT_EQ(share.estimate(), 1);
    for (int i = 0; i < 3; ++i) share.add(false);
    EXPECT_DOUBLE_EQ(share.estimate(), 0.25);
    for (int i = 0; i < 200; ++i) share.add(i % 5 == 0);  // one in five fails
    EXPECT_NEAR(share.estimate(), 0.2, 0.05);
    for (int i = 0; i < 100; ++i) share.add(false);
    EXPECT_LT(share.estimate(), 0.01);
    for (int i = 0; i < 32; ++i) share.add(true);  // a lossier path shows within a few dozen
    EXPECT_GT(share.estimate(), 0.6);
}

// What the repair counts: a NACK whose answer is overdue failed, the packet
// answered the earliest NACK not yet overdue, and the NACKs after that one
// tell nothing.
TEST(VideoRepair, FailureShareCountsEachNackWhoseOutcomeIsKnown) {
    RepairClockFixture f;
    f.measure(300ms);  // one NACK, answered
    EXPECT_EQ(f.repair.failure_share(), 0);
    f.receive(kFirst + 4, 1000ms);  // kFirst + 3 lost
    f.run(1010ms, 1460ms);
    // The first overdue at 1320: one of two failed, and so many failing puts
    // four in flight at once.
    ASSERT_EQ(f.nack_times, (std::vector<int64_t>{1010, 1160, 1320, 1400}));
    EXPECT_DOUBLE_EQ(f.repair.failure_share(), 0.5);
    f.receive(kFirst + 3, 1465ms);                      // the second one's answer; the third's is on its way
    EXPECT_DOUBLE_EQ(f.repair.failure_share(), 1.0 / 3);
    // A gap given up: each of its NACKs failed.
    f.receive(kFirst + 6, 2000ms);
    f.run(2010ms, 2790ms);
    EXPECT_EQ(f.delivered.back(), kFirst + 6);
    EXPECT_GT(f.repair.failure_share(), 0.6);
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

// While NACKs rarely fail (3 % loss each way: about one in sixteen) two are
// out at once: a packet is asked for again after half a round trip, then
// whenever the answer to the NACK before the last is overdue, until the wait
// ends; one whose first resend comes is asked for twice.
TEST(VideoRepair, OnALongPathAGapIsAskedForUntilItsWaitEnds) {
    RepairClockFixture f;
    f.measure(300ms);
    uint32_t s = f.answered_at_once(kFirst + 3, 1000ms, 300ms, 40);
    ASSERT_LT(f.repair.failure_share(), 0.01);

    // The first resend comes: asked twice, and the answer measures the
    // first NACK's round trip.
    f.receive(s + 1, 20'000ms);
    f.run(20'010ms, 20'300ms);
    f.receive(s, 20'310ms);
    f.run(20'310ms, 21'000ms);
    EXPECT_EQ(f.nacked, (std::vector<uint32_t>{s, s}));
    EXPECT_EQ(f.delivered.back(), s + 1);
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(300ms));
    f.forget();

    // The first two NACKs or their resends lost: the third one's answer
    // still reaches the picture, with no key frame asked for.
    s += 2;
    f.receive(s + 1, 22'000ms);
    f.run(22'010ms, 22'620ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{22'010, 22'160, 22'320, 22'470}));
    f.receive(s, 22'630ms);
    EXPECT_EQ(f.delivered.back(), s + 1);
    EXPECT_EQ(f.keyframe_requests(), 0);
    EXPECT_EQ(f.due(), -1);  // nothing left to do
    f.forget();

    // Lost for good, NACKs and resends alike: asked at once, after half the
    // round trip, then each time the NACK before the last is overdue, never
    // when the answer could not come before the give-up at 770 ms.
    s = f.answered_at_once(s + 2, 23'000ms, 300ms, 40);
    ASSERT_LT(f.repair.failure_share(), 0.05);
    f.receive(s + 1, 40'000ms);
    f.run(40'010ms, 40'770ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{40'010, 40'160, 40'320, 40'470}));
    EXPECT_EQ(f.delivered.back(), s - 1);
    EXPECT_EQ(f.keyframe_requests(), 0);
    f.poll(40'780ms);
    EXPECT_EQ(f.delivered.back(), s + 1);
    EXPECT_EQ(f.keyframe_requests(), 1);
}

// At 10 % loss each way a NACK or its resend is lost about one time in five:
// four go within the first round trip, a quarter of it apart, so that all of
// them failing, and the one after, is rare; later ones go as the earliest
// out is overdue. As NACKs are answered again, it goes back to two.
TEST(VideoRepair, WhenNacksOftenFailMoreGoWithinTheFirstRoundTrip) {
    RepairClockFixture f;
    f.measure(300ms);
    uint32_t s = f.lost_for_good(kFirst + 3, 1000ms, 2);
    ASSERT_GT(f.repair.failure_share(), 0.5);

    // Lost for good: seven NACKs, the last one's answer due at the give-up.
    f.receive(s + 1, 10'000ms);
    f.follow(10'800ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{10'010, 10'085, 10'160, 10'235, 10'320, 10'395, 10'470}));
    EXPECT_EQ(f.keyframe_times, std::vector<int64_t>{10'780});
    f.receive(s + 2, 10'800ms, idr());
    f.forget();

    // The first resend comes: asked four times, and the answer measures the
    // first NACK's round trip.
    s += 3;
    f.receive(s + 1, 12'000ms);
    f.follow(12'300ms);
    f.receive(s, 12'310ms);
    f.follow(13'000ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{12'010, 12'085, 12'160, 12'235}));
    EXPECT_EQ(f.delivered.back(), s + 1);
    EXPECT_EQ(*f.repair.round_trip(), RepairDuration(300ms));
    f.forget();

    // Answered at once for a while: two at once again.
    s = f.answered_at_once(s + 2, 14'000ms, 300ms, 100);
    ASSERT_LT(f.repair.failure_share(), 0.1);
    f.receive(s + 1, 60'000ms);
    f.follow(60'300ms);
    EXPECT_EQ(f.nack_times, (std::vector<int64_t>{60'010, 60'160}));
}

// Whatever the round trip, a packet lost for good while NACKs mostly fail
// draws a bounded number of them, at most four out at once and none closer
// than 30 ms to the one before; more than two go within the first round trip
// wherever they fit.
TEST(VideoRepair, NacksOfAPacketStayBounded) {
    for (const auto rtt : {70ms, 100ms, 300ms, 1000ms, 1500ms}) {
        SCOPED_TRACE(rtt.count());
        RepairClockFixture f;
        f.measure(rtt);
        const uint32_t s = f.lost_for_good(kFirst + 3, 10s, 3);
        ASSERT_GT(f.repair.failure_share(), 0.5);
        const auto t = f.repair.timing();
        ASSERT_EQ(t.in_flight, 4);
        const Ms at = 100s;
        f.receive(s + 1, at);
        f.follow(at + Ms(ms(t.wait)) + 20ms);
        ASSERT_EQ(f.keyframe_requests(), 1);  // given up
        const auto& n = f.nack_times;
        EXPECT_LE(n.size(), static_cast<size_t>(kMostNacks));
        for (size_t i = 1; i < n.size(); ++i) EXPECT_GE(n[i] - n[i - 1], 30);
        for (size_t i = 4; i < n.size(); ++i) EXPECT_GE(n[i] - n[i - 4], ms(t.overdue));
        EXPECT_GT(std::count_if(n.begin(), n.end(), [&](int64_t x) { return x < n.front() + ms(rtt); }), 2);
    }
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
