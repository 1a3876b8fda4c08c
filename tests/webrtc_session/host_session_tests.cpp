// The end of a host session: close, connection states and expiry, on a real
// (unconnected) peer connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
