// Two SCTP associations joined in process by a link that loses chosen
// packets: how quickly a lost message is resent after a set-up that lost
// some of its own packets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/runtime.h"
#include "rtc/sctp_transport.h"

namespace mirovex::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Chunk : uint8_t { kData = 0, kInit = 1, kInitAck = 2, kCookieEcho = 10, kCookieAck = 11 };

// Whether an SCTP packet carries a chunk of this type.
bool carries(std::span<const uint8_t> p, uint8_t type) {
    for (size_t at = 12; at + 4 <= p.size();) {
        if (p[at] == type) return true;
        size_t len = (size_t{p[at + 2]} << 8) | p[at + 3];
        if (len < 4) return false;
        at += (len + 3) & ~size_t{3};
    }
    return false;
}

// Loses the first `count` packets that one side sends with a chunk type.
struct Loss {
    int from;  // 0 or 1
    uint8_t chunk;
    int count;
};

class SctpPair : public ::testing::Test {
protected:
    void SetUp() override {
        log::install_from_environment();
        rt = std::make_unique<Runtime>(2, 1);
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i)
            if (side[i].t) on(i, [](SctpTransport& t) { t.stop(); });
        rt->shutdown();
        for (auto& s : side) s.t.reset();
    }

    struct Side {
        Executor strand;
        std::shared_ptr<SctpTransport> t;
        bool up = false;
        std::vector<std::pair<Clock::time_point, std::string>> received;
        std::string first_words;  // sent from on_connected when not empty
        Clock::time_point first_sent{};
    };

    // Runs `fn` on a side's strand and waits for it.
    template <typename F>
    void on(int i, F fn) {
        std::promise<void> done;
        asio::post(side[i].strand, [&] {
            fn(*side[i].t);
            done.set_value();
        });
        done.get_future().wait();
    }

    bool lose(int from, std::span<const uint8_t> p) {
        std::lock_guard lock(m);
        for (Loss& l : losses)
            if (l.from == from && l.count > 0 && carries(p, l.chunk)) {
                --l.count;
                return true;
            }
        return false;
    }

    // Both sides connect, as both ends of a WebRTC association do; the
    // second starts `stagger` after the first, so what the first sends
    // before then is lost.
    void start(std::chrono::milliseconds stagger = 0ms) {
        for (int i = 0; i < 2; ++i) {
            side[i].strand = rt->new_strand();
            SctpTransport::Callbacks cb;
            cb.send_packet = [this, i](std::span<const uint8_t> p) {
                if (lose(i, p)) return;
                Bytes copy(p.begin(), p.end());
                asio::post(side[1 - i].strand, [this, i, copy = std::move(copy)] {
                    if (auto& peer = side[1 - i].t) peer->receive(copy);
                });
            };
            cb.on_connected = [this, i] {
                note([&] { side[i].up = true; });
                // Sent the moment the association is up, as a data channel's
                // open and its first answers are.
                if (!side[i].first_words.empty()) {
                    side[i].first_sent = Clock::now();
                    side[i].t->send(1, 51, Bytes(side[i].first_words.begin(), side[i].first_words.end()));
                }
            };
            cb.on_message = [this, i](uint16_t, uint32_t, Bytes data) {
                note([&] { side[i].received.emplace_back(Clock::now(), std::string(data.begin(), data.end())); });
            };
            side[i].t = SctpTransport::create(side[i].strand, 5000, 5000, 1 << 20, std::move(cb));
        }
        on(0, [](SctpTransport& t) { t.start(); });
        std::this_thread::sleep_for(stagger);
        on(1, [](SctpTransport& t) { t.start(); });
        ASSERT_TRUE(wait_for(20s, [&] { return side[0].up && side[1].up; })) << "the association did not come up";
    }

    template <typename F>
    void note(F fn) {
        std::lock_guard lock(m);
        fn();
        cv.notify_all();
    }
    template <typename P>
    bool wait_for(Clock::duration d, P pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, d, pred);
    }

    SctpTransport::PathStatus status(int i) {
        std::optional<SctpTransport::PathStatus> s;
        on(i, [&](SctpTransport& t) { s = t.path_status(); });
        EXPECT_TRUE(s);
        return s.value_or(SctpTransport::PathStatus{});
    }

    // Sends a message whose first packet is lost; returns how long it took
    // to arrive, or none.
    std::optional<Clock::duration> resend_delay(int from, const std::string& text) {
        {
            std::lock_guard lock(m);
            losses.push_back({from, kData, 1});
        }
        auto sent = Clock::now();
        on(from, [&](SctpTransport& t) { t.send(1, 51, Bytes(text.begin(), text.end())); });
        auto& got = side[1 - from].received;
        if (!wait_for(30s, [&] { return !got.empty() && got.back().second == text; })) return std::nullopt;
        return got.back().first - sent;
    }

    std::unique_ptr<Runtime> rt;
    Side side[2];
    std::mutex m;
    std::condition_variable cv;
    std::vector<Loss> losses;
};

long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The set-ups a lossy network or a peer that starts late gives: the RTO
// that follows must come from the path's round trips (here well under a
// millisecond, so RTO.Min), not from the waits for the set-up's
// retransmissions, and a side must not be left without a sample (it would
// wait out the initial RTO, doubled by each INIT it resent).
struct SetupCase {
    const char* name;
    std::vector<Loss> losses;
    std::chrono::milliseconds stagger;
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class SctpSetup : public SctpPair, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SctpSetup, ALostMessageIsResentWithinTheRtoOfThePath) {
    losses = GetParam().losses;
    start(GetParam().stagger);
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2; ++i) {
        auto s = status(i);
        EXPECT_TRUE(s.rto_ms > 0 && s.rto_ms <= 500) << "side " << i << " srtt " << s.srtt_ms << " ms, RTO " << s.rto_ms << " ms";
        EXPECT_EQ(s.rto_min_ms, 200u);
        EXPECT_EQ(s.rto_max_ms, 10000u);
    }
    for (int from = 0; from < 2; ++from) {
        auto d = resend_delay(from, "message from side " + std::to_string(from));
        ASSERT_TRUE(d) << "side " << from << "'s lost message never arrived";
        EXPECT_LT(ms(*d), 500) << "side " << from << " resent its lost message after " << ms(*d) << " ms";
    }
}

// A message sent as the association comes up leaves before the heartbeats'
// answers have brought the RTO to the path's: its retransmission timer runs
// on what the set-up left (nothing at all on one side of a clean
// simultaneous open, so the initial 1 s), which must not be more than the
// initial RTO.
TEST_P(SctpSetup, AMessageLostAsTheAssociationComesUpIsResentWithinTheInitialRto) {
    losses = GetParam().losses;
    for (int i = 0; i < 2; ++i) {
        side[i].first_words = "first words of side " + std::to_string(i);
        losses.push_back({i, kData, 1});
    }
    start(GetParam().stagger);
    for (int i = 0; i < 2; ++i) {
        auto& got = side[1 - i].received;
        const auto& text = side[i].first_words;
        ASSERT_TRUE(wait_for(30s, [&] { return !got.empty() && got.front().second == text; }))
            << "side " << i << "'s first message never arrived";
        EXPECT_LT(ms(got.front().first - side[i].first_sent), 1500)
            << "side " << i << " resent its first message after " << ms(got.front().first - side[i].first_sent) << " ms";
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(status(i).rto_max_ms, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Losses, SctpSetup,
                         ::testing::Values(SetupCase{"Clean", {}, 0ms},
                                           SetupCase{"PeerStartsLate", {}, 300ms},
                                           SetupCase{"InitLostEachWay", {{0, kInit, 1}, {1, kInit, 1}}, 0ms},
                                           SetupCase{"InitLostTwice", {{0, kInit, 2}, {1, kInit, 2}}, 0ms},
                                           SetupCase{"CookieEchoLost", {{0, kCookieEcho, 1}, {1, kCookieEcho, 1}}, 0ms},
                                           SetupCase{"InitAckAndCookieAckLost",
                                                     {{0, kInitAck, 1}, {1, kInitAck, 1}, {0, kCookieAck, 1}, {1, kCookieAck, 1}},
                                                     0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirovex::rtc
