#include "rtc/video_repair.h"

#include <algorithm>
#include <cmath>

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
// Over the longest round trip measured: scheduling and the path's jitter.
constexpr RepairDuration kRetryMargin = 10ms;
// Over the retry: a key frame is made at the sender's next picture and
// leaves through its pacer.
constexpr RepairDuration kKeyframeMargin = 100ms;
// NACKs of a gap out at once on a long path: at least, at most.
constexpr int kFewestInFlight = 2, kMostInFlight = 4;
// The chance of a lost packet's repair taking more than two round trips
// that sets how many NACKs are out at once.
constexpr double kSlowRepairChance = 1e-3;

}  // namespace

void RepairRoundTrip::add(std::span<const RepairDuration> since_nacks) {
    if (since_nacks.empty()) return;
    const auto now_known = estimate();
    if (since_nacks.front() <= kReorderGrace && now_known && *now_known > kReorderGrace) return;
    RepairDuration sample = since_nacks.front();
    if (since_nacks.size() > 1) {
        // Which NACK it answered: the first when that fits the known round
        // trip best (on a long path the next ones go a fraction of it later);
        // otherwise it proves only the time since the last, which counts
        // when it exceeds the estimate.
        const auto off = [&](RepairDuration d) { return d > *now_known ? d - *now_known : *now_known - d; };
        const bool first_fits =
            now_known && std::all_of(since_nacks.begin() + 1, since_nacks.end(),
                                     [&](RepairDuration d) { return off(since_nacks.front()) < off(d); });
        if (!first_fits) {
            if (now_known && since_nacks.back() <= *now_known) return;
            sample = since_nacks.back();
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

void RepairFailureShare::add(bool failed) {
    count_ = std::min(count_ + 1, kMemory);
    share_ += ((failed ? 1.0 : 0.0) - share_) / count_;
}

int nacks_in_flight(double failure_share) {
    int n = kFewestInFlight;
    // All n failing and the one after them: the n + 1st is sent a round trip
    // after the first, and its answer comes after two.
    while (n < kMostInFlight && std::pow(failure_share, n + 1) > kSlowRepairChance) ++n;
    return n;
}

RepairTiming repair_timing(std::optional<RepairDuration> round_trip, int in_flight) {
    // Unmeasured: the one NACK's answer is overdue only when the gap is given up.
    if (!round_trip) return {kFirstWait, kFirstWait, kFirstWait, kRetryFloor + kKeyframeMargin, 1};
    RepairTiming t;
    t.overdue = std::max(kRetryFloor, *round_trip + kRetryMargin);
    if (2 * t.overdue <= kWaitFloor) {
        // Short: NACKs one after another's answer was due, as many as fit.
        t.spacing = t.overdue;
        t.in_flight = 1;
        const int tries = static_cast<int>(std::clamp<int64_t>(kWaitFloor / t.overdue, 2, kMostNacks));
        t.wait = std::max(kWaitFloor, (tries - 1) * t.overdue + t.overdue);
    } else {
        // Long: a second NACK after the first's answer would cost the
        // picture a second whole round trip whenever a resend or a NACK is
        // lost; with several spread over the round trip, their resends are
        // on their way as the first one is. Then each is repeated once
        // overdue; the wait is two in flight's, to the fourth one's answer.
        t.in_flight = std::clamp(in_flight, kFewestInFlight, kMostInFlight);
        t.spacing = std::max(kRetryFloor, *round_trip / t.in_flight);
        t.wait = std::max(kRetryFloor, *round_trip / 2) + 2 * t.overdue;
    }
    t.keyframe_retry = t.overdue + kKeyframeMargin;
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
            keyframe_repeats_ = 0;
        } else {
            for (uint32_t s = highest_ + 1; s < seq; ++s) missing_[s] = {now};
        }
        highest_ = seq;
    } else if (auto gap = missing_.find(seq); gap != missing_.end()) {
        // A repair, or a packet that came out of order.
        settle(gap->second, now, true);
        measure(gap->second, now);
        missing_.erase(gap);
    }
    held_.emplace(seq, std::move(packet));
    poll(now, out);
    return true;
}

void VideoRepair::measure(const Gap& gap, RepairClock::time_point now) {
    std::array<RepairDuration, kMostNacks> since{};
    for (int i = 0; i < gap.tries; ++i) since[i] = now - gap.nacks[i];
    round_trip_.add(std::span(since).first(static_cast<size_t>(gap.tries)));
}

// Counts the outcomes of the gap's NACKs that became known: each one whose
// answer is overdue failed; the packet's arrival answered the earliest one
// not yet overdue, and the later ones tell nothing.
void VideoRepair::settle(Gap& gap, RepairClock::time_point now, bool arrived) {
    const auto overdue = timing().overdue;
    for (; gap.settled < gap.tries && now >= gap.nacks[gap.settled] + overdue; ++gap.settled) failures_.add(true);
    if (arrived && gap.settled < gap.tries) {
        failures_.add(false);
        gap.settled = gap.tries;
    }
}

RepairDuration VideoRepair::keyframe_interval() const {
    const auto first = timing().keyframe_retry;
    auto interval = first;
    for (int i = 0; i < keyframe_repeats_ && interval < kKeyframeRetryLongest; ++i) interval *= 2;
    return std::min(interval, std::max(first, kKeyframeRetryLongest));
}

void VideoRepair::poll(RepairClock::time_point now, Output& out) {
    deliver(now, out);
    send_nacks(now, out);
    if (keyframe_wanted_ && (keyframe_due_ || now - keyframe_asked_ >= keyframe_interval())) {
        if (!keyframe_due_) ++keyframe_repeats_;
        out.keyframe_request = true;
        keyframe_due_ = false;
        keyframe_asked_ = now;
    }
}

std::optional<RepairClock::time_point> VideoRepair::next_due() const {
    std::optional<RepairClock::time_point> due;
    const auto consider = [&](RepairClock::time_point at) {
        if (!due || at < *due) due = at;
    };
    const auto t = timing();
    for (const auto& [seq, gap] : missing_)
        if (auto at = next_nack(gap, t)) consider(*at);
    // The gap at the front is given up when its wait is over.
    if (!held_.empty() && held_.begin()->first != next_) {
        if (auto gap = missing_.find(next_); gap != missing_.end())
            consider(gap->second.noticed + kReorderGrace + t.wait);
        else
            consider(RepairClock::time_point::min());
    }
    if (keyframe_wanted_) consider(keyframe_due_ ? RepairClock::time_point::min() : keyframe_asked_ + keyframe_interval());
    return due;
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
            if (gap != missing_.end() && now < gap->second.noticed + kReorderGrace + wait && held_.size() < kMaxHeld &&
                !(keyframe_wanted_ && holds_idr_start()))
                return;
            give_up_before(first->first, now);
            next_ = first->first;
            // Asked at once, unless a request is out already: that one is
            // repeated on its interval.
            if (!keyframe_wanted_) {
                keyframe_wanted_ = keyframe_due_ = true;
                keyframe_repeats_ = 0;
            }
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

void VideoRepair::give_up_before(uint32_t seq, RepairClock::time_point now) {
    const auto end = missing_.lower_bound(seq);
    for (auto it = missing_.begin(); it != end; ++it) {
        if (it->second.tries == 0) continue;
        settle(it->second, now, false);
        given_up_.insert(*it);
    }
    missing_.erase(missing_.begin(), end);
    while (given_up_.size() > kGivenUpRemembered) given_up_.erase(given_up_.begin());
}

// The first NACK after the reorder grace; each later one `spacing` after the
// last, and once `in_flight` are out, not before the earliest of those is
// overdue (on a short path, one in flight, that is when the last one is).
// None once its answer could not come before the gap is given up.
std::optional<RepairClock::time_point> VideoRepair::next_nack(const Gap& gap, const RepairTiming& t) const {
    if (gap.tries == 0) return gap.noticed + kReorderGrace;
    if (gap.tries >= kMostNacks) return std::nullopt;
    auto at = gap.nacks[gap.tries - 1] + t.spacing;
    if (gap.tries >= t.in_flight) at = std::max(at, gap.nacks[gap.tries - t.in_flight] + t.overdue);
    if (at + t.overdue > gap.noticed + kReorderGrace + t.wait) return std::nullopt;
    return at;
}

void VideoRepair::send_nacks(RepairClock::time_point now, Output& out) {
    for (auto& [seq, gap] : missing_) settle(gap, now, false);
    const auto t = timing();
    for (auto& [seq, gap] : missing_) {
        const auto at = next_nack(gap, t);
        if (!at || now < *at) continue;
        gap.nacks[gap.tries++] = now;
        out.nacks.push_back(static_cast<uint16_t>(seq));
    }
}

}  // namespace mirovex::rtc
