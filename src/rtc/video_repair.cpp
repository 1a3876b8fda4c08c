#include "rtc/video_repair.h"

#include <algorithm>

#include "rtc/h264.h"

namespace mirovex::rtc {
namespace {

using namespace std::chrono_literals;

constexpr RepairDuration kRetryFloor = 30ms;
constexpr RepairDuration kWaitFloor = 150ms;
// Until a round trip is measured: long enough for a first answer over most
// paths, since a gap given up costs a key frame (and some senders answer a
// picture-loss request only with their next periodic one).
constexpr RepairDuration kFirstWait = 500ms;
constexpr int kMostTries = 5;
// Over the longest round trip measured: scheduling and the path's jitter.
constexpr RepairDuration kRetryMargin = 10ms;
// Over the retry: a key frame is made at the sender's next picture and
// leaves through its pacer.
constexpr RepairDuration kKeyframeMargin = 100ms;

}  // namespace

void RepairRoundTrip::add(RepairDuration since_first_nack, RepairDuration since_last_nack, int nacks) {
    RepairDuration sample = since_first_nack;
    if (nacks > 1) {
        // Which NACK it answered: the first when that fits the known round
        // trip better (on a long path the second goes after half of it);
        // otherwise it proves only the time since the last, which counts
        // when it exceeds the estimate.
        const auto now_known = estimate();
        const auto off = [&](RepairDuration d) { return d > *now_known ? d - *now_known : *now_known - d; };
        if (!now_known || off(since_first_nack) >= off(since_last_nack)) {
            if (now_known && since_last_nack <= *now_known) return;
            sample = since_last_nack;
        }
    }
    if (sample < RepairDuration::zero() || sample > kLongest) return;
    samples_[next_] = sample;
    next_ = (next_ + 1) % kSamples;
    count_ = std::min(count_ + 1, kSamples);
}

std::optional<RepairDuration> RepairRoundTrip::estimate() const {
    if (count_ == 0) return std::nullopt;
    return *std::max_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count_));
}

RepairTiming repair_timing(std::optional<RepairDuration> round_trip) {
    if (!round_trip) return {kRetryFloor, 1, kFirstWait, kRetryFloor + kKeyframeMargin};
    RepairTiming t;
    const auto answered = *round_trip + kRetryMargin;  // when a NACK's answer is due
    if (2 * std::max(kRetryFloor, answered) <= kWaitFloor) {
        // Short: NACKs one after another's answer was due, as many as fit.
        t.retry = std::max(kRetryFloor, answered);
        t.tries = static_cast<int>(std::clamp<int64_t>(kWaitFloor / t.retry, 2, kMostTries));
    } else {
        // Long: a second NACK after the first's answer would cost the
        // picture a second whole round trip whenever a resend or a NACK is
        // lost; after half the round trip its resend is on its way as
        // the first one is, so one of the two lost costs half a round trip.
        t.retry = std::max(kRetryFloor, *round_trip / 2);
        t.tries = 2;
    }
    t.wait = std::max(kWaitFloor, (t.tries - 1) * t.retry + answered);
    t.keyframe_retry = std::max(t.retry, answered) + kKeyframeMargin;
    return t;
}

void VideoRepair::Output::clear() {
    packets.clear();
    nacks.clear();
    keyframe_request = false;
}

bool VideoRepair::receive(uint32_t seq, RtpPacket packet, RepairClock::time_point now, Output& out) {
    if (!started_) {
        started_ = true;
        next_ = highest_ = seq;
    }
    if (seq < next_ || held_.contains(seq)) {
        // A duplicate, or a resend too late for its gap: it still measures.
        if (auto late = given_up_.find(seq); late != given_up_.end()) {
            measure(late->second, now);
            given_up_.erase(late);
        }
        return false;
    }
    if (seq > highest_) {
        if (seq - highest_ > kMaxGap) {
            // The sender jumped (or restarted): nothing before this is coming.
            missing_.clear();
            for (auto& [s, held] : held_) out.packets.push_back(std::move(held));
            held_.clear();
            next_ = seq;
            keyframe_wanted_ = keyframe_due_ = true;
        } else {
            for (uint32_t s = highest_ + 1; s < seq; ++s) missing_[s] = {now};
        }
        highest_ = seq;
    } else if (auto gap = missing_.find(seq); gap != missing_.end()) {
        measure(gap->second, now);  // a repair
        missing_.erase(gap);
    }
    held_.emplace(seq, std::move(packet));
    poll(now, out);
    return true;
}

void VideoRepair::measure(const Gap& gap, RepairClock::time_point now) {
    if (gap.tries > 0) round_trip_.add(now - gap.first_nack, now - gap.last_nack, gap.tries);
}

void VideoRepair::poll(RepairClock::time_point now, Output& out) {
    deliver(now, out);
    send_nacks(now, out);
    if (keyframe_wanted_ && (keyframe_due_ || now - keyframe_asked_ >= timing().keyframe_retry)) {
        out.keyframe_request = true;
        keyframe_due_ = false;
        keyframe_asked_ = now;
    }
}

// Hands out the held packets in order; a gap holds back what follows until
// it is repaired or its wait is over, and one given up wants a key frame.
// Only the start of an IDR slice ends the want: a gap given up inside the
// key frame wants another.
void VideoRepair::deliver(RepairClock::time_point now, Output& out) {
    const auto wait = timing().wait;
    while (!held_.empty()) {
        auto first = held_.begin();
        if (first->first != next_) {
            auto gap = missing_.find(next_);
            if (gap != missing_.end() && now - gap->second.noticed < wait && held_.size() < kMaxHeld &&
                !(keyframe_wanted_ && holds_idr_start()))
                return;
            give_up_before(first->first);
            next_ = first->first;
            // Asked at once, unless a request is out already: that one is
            // repeated on its interval.
            if (!keyframe_wanted_) keyframe_wanted_ = keyframe_due_ = true;
        }
        if (keyframe_wanted_ && starts_idr_slice(first->second.payload)) keyframe_wanted_ = keyframe_due_ = false;
        out.packets.push_back(std::move(first->second));
        held_.erase(first);
        ++next_;
    }
}

// While a key frame is wanted, what comes before a held one cannot be
// decoded anyway: a gap ahead of it is not waited for.
bool VideoRepair::holds_idr_start() const {
    return std::any_of(held_.begin(), held_.end(), [](const auto& h) { return starts_idr_slice(h.second.payload); });
}

void VideoRepair::give_up_before(uint32_t seq) {
    const auto end = missing_.lower_bound(seq);
    for (auto it = missing_.begin(); it != end; ++it)
        if (it->second.tries > 0) given_up_.insert(*it);
    missing_.erase(missing_.begin(), end);
    while (given_up_.size() > kGivenUpRemembered) given_up_.erase(given_up_.begin());
}

void VideoRepair::send_nacks(RepairClock::time_point now, Output& out) {
    const auto t = timing();
    for (auto& [seq, gap] : missing_) {
        if (gap.tries >= t.tries || (gap.tries > 0 && now - gap.last_nack < t.retry)) continue;
        if (gap.tries == 0) gap.first_nack = now;
        ++gap.tries;
        gap.last_nack = now;
        out.nacks.push_back(static_cast<uint16_t>(seq));
    }
}

}  // namespace mirovex::rtc
