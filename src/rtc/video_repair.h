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
#include <vector>

#include "rtc/rtp.h"

namespace mirovex::rtc {

using RepairClock = std::chrono::steady_clock;
using RepairDuration = RepairClock::duration;

// The repair round trip: the longest of the last kSamples measured, so a
// path's spread is covered. A packet NACKed once measures from that NACK; one
// NACKed again is ambiguous (which NACK did it answer?): it measures from
// the first when that fits the estimate better than from the last, and
// otherwise counts only as the lower bound it proves, from its last NACK,
// when that exceeds the estimate, so a path that got longer is still followed.
class RepairRoundTrip {
public:
    static constexpr size_t kSamples = 16;
    static constexpr RepairDuration kLongest = std::chrono::milliseconds(1500);  // longer samples are ignored

    void add(RepairDuration since_first_nack, RepairDuration since_last_nack, int nacks);
    std::optional<RepairDuration> estimate() const;

private:
    std::array<RepairDuration, kSamples> samples_{};
    size_t count_ = 0, next_ = 0;
};

struct RepairTiming {
    RepairDuration retry;           // between two NACKs of one packet
    int tries;                      // NACKs per packet
    RepairDuration wait;            // how long a gap holds back what follows
    RepairDuration keyframe_retry;  // between key-frame requests while none arrives
};

// The timing for a measured round trip. Near zero it is the floor: a NACK
// every 30 ms, five times, a 150 ms wait. Longer, a NACK is repeated only
// after the round trip plus a margin (so an answered NACK is not asked
// again), as often as fits 150 ms. Where not two such tries fit, a gap is
// NACKed twice, the second time after half the round trip, so that a lost
// NACK or resend costs half a round trip more, not a whole one (each lost
// packet is still resent at most twice). A gap waits for the answer to its
// last NACK. Key frames are asked again a little after a request's answer
// was due: a key frame takes longer to make and send than a resend. With
// no round trip measured yet a gap is NACKed once and waits 500 ms; its
// answer, late or not, measures. (A probe, NACKing a packet that did
// arrive, would measure nothing: SRTP drops its second copy as a replay.)
RepairTiming repair_timing(std::optional<RepairDuration> round_trip);

class VideoRepair {
public:
    // A jump further than this starts afresh.
    static constexpr uint32_t kMaxGap = 512;
    // Packets held behind a gap at most: reaching it gives the gap up.
    static constexpr size_t kMaxHeld = 1024;
    // NACKed gaps given up, remembered so that a late resend still measures.
    static constexpr size_t kGivenUpRemembered = 256;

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
    // True while a later poll has something to do.
    bool pending() const { return !missing_.empty() || !held_.empty() || keyframe_wanted_; }
    bool keyframe_wanted() const { return keyframe_wanted_; }
    RepairTiming timing() const { return repair_timing(round_trip_.estimate()); }
    std::optional<RepairDuration> round_trip() const { return round_trip_.estimate(); }

private:
    struct Gap {
        RepairClock::time_point noticed;
        RepairClock::time_point first_nack{}, last_nack{};
        int tries = 0;
    };
    void measure(const Gap& gap, RepairClock::time_point now);
    void deliver(RepairClock::time_point now, Output& out);
    bool holds_idr_start() const;
    void give_up_before(uint32_t seq);
    void send_nacks(RepairClock::time_point now, Output& out);

    bool started_ = false;
    uint32_t next_ = 0, highest_ = 0;
    std::map<uint32_t, Gap> missing_;
    std::map<uint32_t, RtpPacket> held_;
    std::map<uint32_t, Gap> given_up_;
    RepairRoundTrip round_trip_;
    bool keyframe_wanted_ = false, keyframe_due_ = false;
    RepairClock::time_point keyframe_asked_{};
};

}  // namespace mirovex::rtc
