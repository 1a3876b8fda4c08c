// RTCP feedback this transport writes and reads beyond picture loss: generic
// NACKs and receiver report blocks.
#include <gtest/gtest.h>

#include "rtc/rtp.h"

using namespace mirovex;
using namespace mirovex::rtc;

TEST(Rtcp, GenericNackPacksRunsIntoBitmasksAndParsesBack) {
    const struct {
        std::vector<uint16_t> lost;
        size_t entries;
    } cases[] = {
        {{100}, 1},
        {{100, 101, 116}, 1},        // 16 after the first still fits its bitmask
        {{100, 117}, 2},             // 17 after it does not
        {{65534, 65535, 0, 3}, 1},   // across the wrap
        {{5, 40, 41, 90}, 3},
    };
    for (const auto& c : cases) {
        Bytes nack = rtcp::generic_nack(11, 22, c.lost);
        ASSERT_EQ(nack.size(), 12 + 4 * c.entries);
        auto packets = rtcp::parse(nack);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_TRUE(packets[0].is_nack());
        EXPECT_FALSE(packets[0].is_pli());
        EXPECT_EQ(packets[0].sender_ssrc, 11u);
        EXPECT_EQ(packets[0].media_ssrc, 22u);
        EXPECT_EQ(packets[0].nack_sequences, c.lost);
    }
    EXPECT_TRUE(rtcp::generic_nack(1, 2, {}).empty());
}

TEST(Rtcp, ReceiverReportBlockAndSenderReportTime) {
    rtcp::ReportBlock b{.ssrc = 0x01020304, .fraction_lost = 12, .cumulative_lost = -3, .highest_sequence = 70000,
                        .jitter = 45, .last_sr = 0xAABBCCDD, .delay_since_last_sr = 65536};
    Bytes rr = rtcp::receiver_report(9, b);
    ASSERT_EQ(rr.size(), 32u);
    EXPECT_EQ(rr[0], 0x81);
    EXPECT_EQ(rr[1], 201);
    EXPECT_EQ((Bytes{rr.begin() + 8, rr.begin() + 16}), (Bytes{1, 2, 3, 4, 12, 0xFF, 0xFF, 0xFD}));
    auto packets = rtcp::parse(rr);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].count, 1);

    auto sr = rtcp::parse(rtcp::sender_report(7, 0x0102030405060708ull, 0, 0, 0));
    EXPECT_EQ(sr[0].ntp_middle, 0x03040506u);
}
