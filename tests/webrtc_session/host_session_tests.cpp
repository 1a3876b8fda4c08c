// The end of a host session: close, connection states and expiry, on a real
// (unconnected) peer connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture/capture_thread.h"
#include "common/runtime.h"
#include "input/key_codes.h"
#include "webrtc_session/host_session.h"

using namespace mirovex;
using namespace mirovex::webrtc_session;
using namespace std::chrono_literals;
using rtc::PeerConnectionState;

namespace {

class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        journal_ = std::filesystem::temp_directory_path() / ("mirovex-hs-" + std::to_string(getpid()) + ".jsonl");
        std::filesystem::remove(journal_);
        setenv("MIROVEX_STANDIN_INPUT_JOURNAL", journal_.c_str(), 1);
        auto pc = rtc::PeerConnection::create(rt_.io().get_executor(), rtc::Configuration{});
        session_ = std::make_shared<HostSession>("sess-1", "viewer-1", pc);
        session_->held_keys->lock()->insert(input::ScanCode{0x48, true});
        // Each run of the stream leaves its stop flag here.
        session_->stream->start([this](std::shared_ptr<const std::atomic<bool>> stop) { runs_.push_back(stop); });
    }
    void TearDown() override {
        session_.reset();
        unsetenv("MIROVEX_STANDIN_INPUT_JOURNAL");
        std::filesystem::remove(journal_);
    }
    void state_change(PeerConnectionState state) {
        block_on(rt_, [this, state] {
            return on_peer_state_change("Viewer", session_->stream, session_->held_keys, session_->closed_flag,
                                        session_->connection_closer, state);
        });
    }
    void close() {
        block_on(rt_, [this] { return close_session(*session_); });
    }
    // The key-up records the stand-in recorded, one line per call.
    std::vector<std::string> input_lines() {
        std::vector<std::string> lines;
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static constexpr const char* kArrowUpRelease = R"({"cursor":[960,540],"records":[["keyboard",0,72,11,0,0,0]]})";

    Runtime rt_{2, 2};
    std::filesystem::path journal_;
    std::shared_ptr<HostSession> session_;
    std::vector<std::shared_ptr<const std::atomic<bool>>> runs_;
};

TEST_F(SessionEnd, DisconnectedStopsTheStreamAndReleasesKeysButKeepsTheSession) {
    state_change(PeerConnectionState::Connected);
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_FALSE(runs_[0]->load());
    state_change(PeerConnectionState::Disconnected);
    EXPECT_TRUE(runs_[0]->load());
    EXPECT_FALSE(session_->stream->running());
    EXPECT_EQ(input_lines(), std::vector<std::string>{kArrowUpRelease});
    EXPECT_FALSE(session_->closed());
    EXPECT_EQ(session_->peer_connection->connection_state(), PeerConnectionState::New);
}

TEST_F(SessionEnd, ConnectedAgainAfterADisconnectStartsOneNewRun) {
    state_change(PeerConnectionState::Disconnected);
    state_change(PeerConnectionState::Connected);
    state_change(PeerConnectionState::Connected);  // a second report starts nothing more
    ASSERT_EQ(runs_.size(), 2u);
    EXPECT_TRUE(runs_[0]->load());
    EXPECT_FALSE(runs_[1]->load());
    EXPECT_TRUE(session_->stream->running());

    state_change(PeerConnectionState::Failed);
    EXPECT_TRUE(runs_[1]->load());
    state_change(PeerConnectionState::Connected);  // nothing reopens a closed session
    EXPECT_EQ(runs_.size(), 2u);
}

TEST(MediaStreamTest, NothingRunsBeforeTheGateOrAfterTheEnd) {
    MediaStream stream;
    int runs = 0;
    stream.resume();  // connected before the PIN gate opened
    EXPECT_FALSE(stream.running());
    stream.start([&runs](std::shared_ptr<const std::atomic<bool>>) { ++runs; });
    stream.start([&runs](std::shared_ptr<const std::atomic<bool>>) { runs += 100; });
    EXPECT_EQ(runs, 1);
    stream.end();
    stream.resume();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(stream.running());
}

TEST(MediaStreamTest, EndHooksRunOnceAtTheEndOrAtOnceAfterIt) {
    MediaStream stream;
    int early = 0, late = 0;
    stream.on_end([&early] { ++early; });
    stream.pause();
    EXPECT_EQ(early, 0);
    stream.end();
    stream.end();
    EXPECT_EQ(early, 1);
    stream.on_end([&late] { ++late; });
    EXPECT_EQ(late, 1);
}

// Every end of a session closes its capture share, so the encoder made for
// it goes at once (also while others still hold the share); an outage does not.
TEST(SessionCaptureShare, EveryEndOfTheSessionClosesItButADisconnectDoesNot) {
    Runtime rt{2, 2};
    enum class End { Close, Failed, Closed, Dropped, Disconnected };
    const struct {
        End end;
        bool closes;
    } cases[] = {{End::Close, true}, {End::Failed, true}, {End::Closed, true}, {End::Dropped, true},
                 {End::Disconnected, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        auto session = std::make_shared<HostSession>(
            "sess-1", "viewer-1", rtc::PeerConnection::create(rt.io().get_executor(), rtc::Configuration{}));
        std::shared_ptr<capture::CaptureShare> share;
        block_on(rt, [&]() -> Task<> {
            share = start_encoder_preparation(session->stream, nullptr);
            co_return;
        });
        auto state = [&](PeerConnectionState s) {
            block_on(rt, [&] {
                return on_peer_state_change("Viewer", session->stream, session->held_keys, session->closed_flag,
                                            session->connection_closer, s);
            });
        };
        switch (c.end) {
            case End::Close: block_on(rt, [&] { return close_session(*session); }); break;
            case End::Failed: state(PeerConnectionState::Failed); break;
            case End::Closed: state(PeerConnectionState::Closed); break;
            case End::Dropped: session.reset(); break;
            case End::Disconnected: state(PeerConnectionState::Disconnected); break;
        }
        EXPECT_EQ(share->closed(), c.closes);
        if (!c.closes) {
            EXPECT_FALSE(session->closed());
        }
    }
}

TEST_F(SessionEnd, AFailedConnectionIsClosedAndALaterCloseReturns) {
    state_change(PeerConnectionState::Failed);
    EXPECT_TRUE(session_->closed());
    EXPECT_TRUE(runs_[0]->load());
    EXPECT_EQ(session_->peer_connection->connection_state(), PeerConnectionState::Closed);
    EXPECT_EQ(input_lines().size(), 1u);
    close();
    close();
    EXPECT_EQ(input_lines().size(), 1u);
}

TEST_F(SessionEnd, CloseRunsOnceFromAnyNumberOfCallers) {
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        spawn_detached(rt_, [this, &done]() -> Task<> {
            co_await close_session(*session_);
            ++done;
        });
    for (int i = 0; i < 200 && done < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, 4);
    EXPECT_TRUE(session_->closed());
    EXPECT_TRUE(runs_[0]->load());
    EXPECT_EQ(session_->peer_connection->connection_state(), PeerConnectionState::Closed);
    EXPECT_EQ(input_lines(), std::vector<std::string>{kArrowUpRelease});
}

TEST_F(SessionEnd, ExpiryWithoutAChannelClosesTheSessionAfterItsLifetime) {
    auto slot = std::make_shared<ChannelSlot>("dc_slot");
    const auto start = std::chrono::steady_clock::now();
    block_on(rt_, [this, slot] { return expire_session(1, session_, session_->closed_flag, slot); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(session_->closed());
    EXPECT_EQ(session_->peer_connection->connection_state(), PeerConnectionState::Closed);
}

}  // namespace
