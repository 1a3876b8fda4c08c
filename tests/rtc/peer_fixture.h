// Two peers of our own over 127.0.0.1, with the signalling done in process:
// descriptions and trickled candidates go straight to the other side.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "common/log.h"
#include "common/runtime.h"
#include "rtc/peer_connection.h"

namespace mirovex::rtc::testing {

using namespace std::chrono_literals;

// A thread-safe record of what happened, for waiting on from the test.
template <typename T>
class Mailbox {
public:
    void push(T v) {
        std::lock_guard lock(m_);
        items_.push_back(std::move(v));
        cv_.notify_all();
    }
    // Waits until an item satisfies `pred`; returns it (removing it and the
    // items before it) or none after the time-out.
    std::optional<T> wait(std::function<bool(const T&)> pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        std::optional<T> found;
        cv_.wait_for(lock, timeout, [&] {
            for (size_t i = 0; i < items_.size(); ++i)
                if (pred(items_[i])) {
                    found = std::move(items_[i]);
                    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<T> next(std::chrono::milliseconds timeout = 10s) {
        return wait([](const T&) { return true; }, timeout);
    }
    std::vector<T> snapshot() {
        std::lock_guard lock(m_);
        return {items_.begin(), items_.end()};
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

inline Configuration loopback_config() {
    Configuration c;
    c.ice_addresses = {"127.0.0.1"};
    return c;
}

struct Peer {
    std::shared_ptr<PeerConnection> pc;
    Mailbox<PeerConnectionState> states;
    Mailbox<IceConnectionState> ice_states;
    Mailbox<std::shared_ptr<DataChannel>> channels;
    std::mutex m;
    std::vector<IceCandidateInit> early;  // candidates that arrived before the remote description
    Peer* other = nullptr;
    bool remote_set = false;

    bool wait_state(PeerConnectionState s, std::chrono::milliseconds timeout = 10s) {
        return states.wait([s](PeerConnectionState x) { return x == s; }, timeout).has_value();
    }
};

class PeerPair : public ::testing::Test {
protected:
    void SetUp() override {
        log::install_from_environment();
        rt = std::make_unique<Runtime>(4, 2);
    }
    void TearDown() override {
        for (Peer* p : {&a, &b})
            if (p->pc) block_on(*rt, [pc = p->pc]() -> Task<> { co_await pc->close(); });
        a.pc.reset();
        b.pc.reset();
        rt->shutdown();
    }

    // `a` as a viewer (receive-only H.264 with the viewer's codec list) and
    // `b` as its host.
    void make_viewer_and_host() {
        Configuration viewer = loopback_config();
        viewer.media_engine = register_h264_codecs();
        make(a, viewer);
        make(b);
        a.pc->add_transceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
    }

    void make(Peer& p, Configuration cfg = loopback_config()) {
        p.pc = PeerConnection::create(rt->io().get_executor(), std::move(cfg));
        p.pc->on_connection_state_change([&p](PeerConnectionState s) { p.states.push(s); });
        p.pc->on_ice_connection_state_change([&p](IceConnectionState s) { p.ice_states.push(s); });
        p.pc->on_data_channel([&p](std::shared_ptr<DataChannel> ch) { p.channels.push(ch); });
        p.pc->on_ice_candidate([this, &p](std::optional<IceCandidateInit> c) -> Task<> {
            if (c) co_await deliver(*p.other, *c);
        });
    }

    // Hands a trickled candidate to the peer, or keeps it until its remote
    // description is set.
    Task<> deliver(Peer& to, IceCandidateInit c) {
        {
            std::lock_guard lock(to.m);
            if (!to.remote_set) {
                to.early.push_back(std::move(c));
                co_return;
            }
        }
        co_await to.pc->add_ice_candidate(std::move(c));
    }

    Task<> set_remote(Peer& p, SessionDescription d) {
        co_await p.pc->set_remote_description(std::move(d));
        std::vector<IceCandidateInit> early;
        {
            std::lock_guard lock(p.m);
            p.remote_set = true;
            early.swap(p.early);
        }
        for (auto& c : early) co_await p.pc->add_ice_candidate(std::move(c));
    }

    // Offer/answer with trickle: descriptions go over at once, before
    // gathering ends; candidates follow as they are found. `tamper_offer`
    // and `tamper_answer` may change the texts on the way.
    void negotiate(std::function<void(std::string&)> tamper_offer = nullptr,
                   std::function<void(std::string&)> tamper_answer = nullptr) {
        a.other = &b;
        b.other = &a;
        block_on(*rt, [&]() -> Task<> {
            auto offer = co_await a.pc->create_offer();
            co_await a.pc->set_local_description(offer);
            if (tamper_offer) tamper_offer(offer.sdp);
            co_await set_remote(b, offer);
            auto answer = co_await b.pc->create_answer();
            co_await b.pc->set_local_description(answer);
            if (tamper_answer) tamper_answer(answer.sdp);
            co_await set_remote(a, answer);
        });
    }

    void connect() {
        negotiate();
        ASSERT_TRUE(a.wait_state(PeerConnectionState::Connected)) << "offerer did not connect";
        ASSERT_TRUE(b.wait_state(PeerConnectionState::Connected)) << "answerer did not connect";
    }

    std::unique_ptr<Runtime> rt;
    Peer a, b;
};

}  // namespace mirovex::rtc::testing
