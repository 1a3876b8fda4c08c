#include "peer_fixture.h"

#include <atomic>

#include "rtc/h264.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace mirovex::rtc::testing {
namespace {

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

TEST_F(PeerPair, DataChannelMessagesArriveWholeAndInOrder) {
    make(a);
    make(b);
    auto ch = a.pc->create_data_channel("control");
    Mailbox<DataChannelMessage> at_a;
    Mailbox<bool> opened;
    ch->on_open([&] { opened.push(true); });
    ch->on_message([&](DataChannelMessage m) { at_a.push(std::move(m)); });
    connect();
    ASSERT_TRUE(opened.next());

    auto remote = b.channels.next();
    ASSERT_TRUE(remote);
    EXPECT_EQ((*remote)->label(), "control");
    EXPECT_EQ(ch->max_message_size(), 4u * 1024 * 1024);
    Mailbox<DataChannelMessage> at_b;
    (*remote)->on_message([&](DataChannelMessage m) { at_b.push(std::move(m)); });

    const size_t sizes[] = {1, 65536, 3 * 1024 * 1024, 4 * 1024 * 1024, 0};
    block_on(*rt, [&]() -> Task<> {
        uint8_t seed = 0;
        for (size_t n : sizes) {
            co_await ch->send_binary(pattern(n, seed++));
            Bytes t = pattern(n, seed++);
            for (auto& c : t) c = static_cast<uint8_t>('a' + c % 26);
            co_await ch->send_text(std::string(t.begin(), t.end()));
        }
    });
    uint8_t seed = 0;
    for (size_t n : sizes) {
        auto bin = at_b.next(20s);
        ASSERT_TRUE(bin) << n;
        EXPECT_FALSE(bin->is_string);
        EXPECT_EQ(bin->data, pattern(n, seed++)) << "binary message of " << n << " bytes";
        auto txt = at_b.next(20s);
        ASSERT_TRUE(txt) << n;
        EXPECT_TRUE(txt->is_string);
        Bytes t = pattern(n, seed++);
        for (auto& c : t) c = static_cast<uint8_t>('a' + c % 26);
        EXPECT_EQ(txt->data, t) << "text message of " << n << " bytes";
    }
    EXPECT_EQ(ch->buffered_amount(), 0u);

    // The answering side can send too; one byte over the limit is refused.
    block_on(*rt, [&]() -> Task<> {
        co_await (*remote)->send_text("pong");
        bool refused = false;
        try {
            co_await (*remote)->send_binary(Bytes(4 * 1024 * 1024 + 1));
        } catch (const Error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    });
    auto pong = at_a.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->text(), "pong");
}

}  // namespace
}  // namespace mirovex::rtc::testing
