// The viewer's watch on the host's close, over a real connection: the
// viewer (a) with its "control" channel, the host (b) adopting it.
#include <gtest/gtest.h>

#include "peer_fixture.h"
#include "viewer_session/viewer_control.h"

using namespace mirovex;
using namespace mirovex::viewer;
using namespace std::chrono_literals;

namespace {

class HostClose : public rtc::testing::PeerPair {
protected:
    void SetUp() override {
        PeerPair::SetUp();
        make(a);
        make(b);
        channel = a.pc->create_data_channel("control");
        end_on_host_close(*a.pc, channel, end);
        end->set_listener([this] { heard.push(*end->current()); });
        rtc::testing::Mailbox<bool> opened;
        channel->on_open([&opened] { opened.push(true); });
        connect();
        ASSERT_TRUE(opened.next());
        auto adopted = b.channels.next();
        ASSERT_TRUE(adopted);
        host_channel = *adopted;
    }

    std::shared_ptr<rtc::DataChannel> channel, host_channel;
    std::shared_ptr<SessionEndChannel> end = std::make_shared<SessionEndChannel>();
    rtc::testing::Mailbox<std::string> heard;  // each text the session loop would be told of
};

}  // namespace

TEST_F(HostClose, TheHostClosingTheConnectionEndsTheSessionWithTheHostsText) {
    b.pc->close_now();
    EXPECT_EQ(heard.next(), kHostEndedText);
    EXPECT_TRUE(a.wait_state(rtc::PeerConnectionState::Closed));
    EXPECT_TRUE(a.pc->closed_by_peer());
}

TEST_F(HostClose, TheHostClosingTheControlChannelEndsTheSessionAlone) {
    host_channel->close();
    EXPECT_EQ(heard.next(), kHostEndedText);
    EXPECT_EQ(a.pc->connection_state(), rtc::PeerConnectionState::Connected);
}

// "session_expired" (or a lockout) read just before the host closes: the
// close that follows keeps that text.
TEST_F(HostClose, AnEndTextAlreadyWaitingIsKept) {
    end->send(kHostSessionExpiredText);
    EXPECT_EQ(heard.next(), kHostSessionExpiredText);
    b.pc->close_now();
    EXPECT_TRUE(a.wait_state(rtc::PeerConnectionState::Closed));
    EXPECT_TRUE(a.pc->closed_by_peer());
    EXPECT_FALSE(heard.next(300ms));
    EXPECT_EQ(end->current(), kHostSessionExpiredText);
}

// The viewer's own close, of the channel and then of the connection, as at
// the end of every session: the host sees both, the viewer ends nothing.
TEST_F(HostClose, OurOwnCloseEndsNothing) {
    rtc::testing::Mailbox<bool> host_channel_closed;
    host_channel->on_close([&] { host_channel_closed.push(true); });
    channel->close();
    EXPECT_TRUE(host_channel_closed.next());
    block_on(*rt, [pc = a.pc]() -> Task<> { co_await pc->close(); });
    EXPECT_TRUE(b.wait_state(rtc::PeerConnectionState::Closed));
    EXPECT_TRUE(b.pc->closed_by_peer());
    EXPECT_FALSE(heard.next(300ms));
    EXPECT_FALSE(end->current());
    EXPECT_FALSE(a.pc->closed_by_peer());
    EXPECT_FALSE(channel->closed_by_peer());
}
