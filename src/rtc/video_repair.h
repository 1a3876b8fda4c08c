// The receive side's repair of a video stream: packets reach the reader in
// sequence order; a gap is NACKed and holds back what follows while a resend
// can still come; a gap given up asks for a key frame until one arrives. Its
// times follow the repair round trip it measures itself: from a NACK to the
// arrival of the packet it named. That needs nothing of the peer beyond
// answering NACKs, which every sender we talk to does (our host, aiortc);
// an RTCP round trip would need the peer's answer to an extended report,
// which aiortc does not give, and ICE's checks are libnice's own.
// Pure state: the caller passes the time and sends what `Output` holds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "rtc/rtp.h"

namespace mirovex::rtc {

using RepairClock = std::chrono::steady_clock;
using RepairDuration = RepairClock::duration;

// A gap is first NACKed this long after it was noticed: a packet that only
// came out of order (Wi-Fi reorders by a few milliseconds) arrives meanwhile
// and is not asked for. A third of a frame interval at 30 a second.
inline constexpr RepairDuration kReorderGrace = std::chrono::milliseconds(10);

// NACKs of one packet at most.
inline constexpr int kMostNacks = 8;

// The repair round trip: the longest of the last kSamples measured, so a
// path's spread is covered. A packet NACKed once measures from that NACK; one
// NACKed again is ambiguous (which NACK did it answer?): it measures from
// the first when that fits the estimate better than from any later one, and
// otherwise counts only as the lower bound it proves, from its last NACK,
// when that exceeds the estimate, so a path that got longer is still followed.
// An answer within kReorderGrace of its first NACK may be the original,
// reordered further than the grace: it is taken only while nothing longer is
// known, so reordering never shortens a long path's estimate.
class RepairRoundTrip {
public:
    static constexpr size_t kSamples = 16;
    static constexpr RepairDuration kLongest = std::chrono::milliseconds(1500);  // longer samples are ignored

    // The times from each of a packet's NACKs, first to last, to its arrival.
    void add(std::span<const RepairDuration> since_nacks);
    std::optional<RepairDuration> estimate() const;

private:
    std::array<RepairDuration, kSamples> samples_{};
    size_t count_ = 0, next_ = 0;
};

// The share of NACKs that go unanswered (the NACK or its resend lost), from
// those whose outcome was seen: one whose answer is overdue failed; a packet
// that arrives answered its earliest NACK not yet overdue, and its later
// NACKs, whose answers are still on their way, tell nothing. The mean of
// what was seen, over the last kMemory outcomes or so (a running mean until
// there are that many): a few seconds of a lossy stream's repairs.
class RepairFailureShare {
public:
    static constexpr int kMemory = 32;

    void add(bool failed);
    double estimate() const { return share_; }

private:
    double share_ = 0;
    int count_ = 0;
};

// How many NACKs of a gap may be out at once on a long path: the fewest, from
// two to four, for which the chance that the gap is not repaired within two
// round trips (all of them failing, and the one sent when the first is
// overdue) stays at most one in a thousand. Two up to a failure share of
// 10 %, three up to 17.8 %, then four: at 3 % loss each way (about 6 % of
// NACKs fail) two, at 10 % each way (about 19 %) four.
int nacks_in_flight(double failure_share);

struct RepairTiming {
    RepairDuration spacing;         // between a gap's NACKs while fewer than `in_flight` are out
    RepairDuration overdue;         // from a NACK to when its answer is overdue
    RepairDuration wait;            // from a gap's first NACK to its give-up
    RepairDuration keyframe_retry;  // before the first repeat of a key-frame request
    int in_flight = 1;              // a gap's NACKs out at most: later ones wait for the earliest one's answer to be overdue
};

// The timing for a measured round trip. A NACK whose answer is overdue (the
// round trip plus a margin, at least 30 ms) is repeated, as long as the
// repeat's answer can come before the gap is given up. Near zero that is a
// NACK every 30 ms, five times, in a 150 ms wait. Where not two such tries
// fit 150 ms, `in_flight` NACKs go within the first round trip, spaced
// evenly (at least 30 ms apart), so a lost NACK or resend costs the picture
// a fraction of a round trip, not a whole one; each later NACK goes once the
// one `in_flight` before it is overdue, at that spacing at the soonest. The
// wait is half a round trip plus twice the overdue time, whatever
// `in_flight`: the fourth answer of two in flight, the seventh of four. Key
// frames are asked again a little after a request's answer was due (a key
// frame takes longer to make and send than a resend), then at doubling
// intervals. With no round trip measured (or one over kLongest) a gap is
// NACKed once and waits 500 ms; its answer, late or not, measures. (A probe,
// NACKing a packet that did arrive, would measure nothing: SRTP drops its
// second copy as a replay.)
RepairTiming repair_timing(std::optional<RepairDuration> round_trip, int in_flight);

class VideoRepair {
public:
    // A jump further than this starts afresh.
    static constexpr uint32_t kMaxGap = 512;
    // Packets held behind a gap at most: reaching it gives the gap up.
    static constexpr size_t kMaxHeld = 1024;
    // NACKed gaps given up, remembered so that a late resend still measures.
    static constexpr size_t kGivenUpRemembered = 256;
    // Key-frame requests that draw no key frame are repeated at doubling
    // intervals up to this: a paused or deaf sender costs a request every
    // few seconds.
    static constexpr RepairDuration kKeyframeRetryLongest = std::chrono::seconds(3);

    struct Output {
        std::vector<RtpPacket> packets;  // for the reader, in sequence order
        std::vector<uint16_t> nacks;     // to NACK now
        bool keyframe_request = false;   // to send a picture-loss indication now
        void clear();
    };

    // Takes a packet by its extended sequence number; false for a duplicate
    // or a packet whose gap was given up already (it is dropped).
    bool receive(uint32_t seq, RtpPacket packet, RepairClock::time_point now, Output& out);
    // Releases what waited long enough, NACKs again and asks for a key frame
    // again where due.
    void poll(RepairClock::time_point now, Output& out);
    // When a poll has something to do next; none while nothing is due.
    std::optional<RepairClock::time_point> next_due() const;
    bool keyframe_wanted() const { return keyframe_wanted_; }
    RepairTiming timing() const { return repair_timing(round_trip_.estimate(), nacks_in_flight(failures_.estimate())); }
    std::optional<RepairDuration> round_trip() const { return round_trip_.estimate(); }
    double failure_share() const { return failures_.estimate(); }

private:
    struct Gap {
        RepairClock::time_point noticed;
        std::array<RepairClock::time_point, kMostNacks> nacks{};  // when it was NACKed
        int tries = 0;
        int settled = 0;  // NACKs whose outcome was counted, or is unknowable
    };
    void measure(const Gap& gap, RepairClock::time_point now);
    void settle(Gap& gap, RepairClock::time_point now, bool arrived);
    void deliver(RepairClock::time_point now, Output& out);
    bool holds_idr_start() const;
    void give_up_before(uint32_t seq, RepairClock::time_point now);
    void send_nacks(RepairClock::time_point now, Output& out);
    // When the gap's next NACK is due, if its answer could still come in time.
    std::optional<RepairClock::time_point> next_nack(const Gap& gap, const RepairTiming& t) const;
    RepairDuration keyframe_interval() const;

    bool started_ = false;
    uint32_t next_ = 0, highest_ = 0;
    std::map<uint32_t, Gap> missing_;
    std::map<uint32_t, RtpPacket> held_;
    std::map<uint32_t, Gap> given_up_;
    RepairRoundTrip round_trip_;
    RepairFailureShare failures_;
    bool keyframe_wanted_ = false, keyframe_due_ = false;
    int keyframe_repeats_ = 0;  // requests repeated since the want began
    RepairClock::time_point keyframe_asked_{};
};

}  // namespace mirovex::rtc
