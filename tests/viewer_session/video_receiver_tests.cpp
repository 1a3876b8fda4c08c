#include <gtest/gtest.h>

#include <atomic>

#include "viewer_session/video_receiver.h"

using namespace mirovex;
using namespace mirovex::viewer;
using namespace std::chrono_literals;

namespace {

rtc::RtpPacket packet(uint16_t seq, uint32_t ts, bool marker, Bytes payload) {
    rtc::RtpPacket p;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.marker = marker;
    p.header.payload_type = 102;
    p.payload = std::move(payload);
    return p;
}

// A single-NAL-unit payload (non-IDR slice) of `size` bytes.
Bytes slice(size_t size, uint8_t fill = 0x11) {
    Bytes b(size, fill);
    b[0] = 0x41;
    return b;
}

Bytes annexb(const Bytes& nal) {
    Bytes b{0, 0, 0, 1};
    b.insert(b.end(), nal.begin(), nal.end());
    return b;
}

// A reader on a fresh channel, with the units it hands over collected.
struct ReaderFixture {
    explicit ReaderFixture(size_t capacity = kAccessUnitChannelCapacity)
        : channel(make_access_unit_channel(capacity)), start(Clock::now()), reader(std::move(channel.sender), start) {}

    // The next `n` units handed over (the reader keeps the sender, so only
    // units known to be queued are taken).
    std::vector<AccessUnit> drain(size_t n) {
        std::vector<AccessUnit> got;
        for (size_t i = 0; i < n; ++i) got.push_back(*channel.receiver.receive());
        return got;
    }
    bool feed(const rtc::RtpPacket& p, std::chrono::milliseconds at) { return reader.handle_packet(p, start + at); }

    AccessUnitChannel channel;
    Clock::time_point start;
    TrackReader reader;
};

}  // namespace

TEST(TrackReader, SequenceGapsAndLossRequestTiming) {
    // Steps at given times; each says whether a picture-loss request is due
    // and whether the unit under construction survives.
    struct Step {
        uint16_t seq;
        int at_ms;
        bool request;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"65535 then 0 is contiguous", {{65535, 0, false}, {0, 1, false}}},
        {"first loss requests at once", {{10, 0, false}, {12, 1, true}}},
        {"loss 100 ms after a request is quiet", {{10, 0, false}, {12, 1, true}, {14, 101, false}}},
        {"loss 400 ms after a request asks again", {{10, 0, false}, {12, 1, true}, {14, 401, true}}},
        {"a duplicate counts as a gap", {{7, 0, false}, {7, 1, true}}},
    };
    for (const auto& c : cases) {
        ReaderFixture f;
        for (const auto& s : c.steps)
            EXPECT_EQ(f.feed(packet(s.seq, 1000, false, slice(20)), std::chrono::milliseconds(s.at_ms)), s.request)
                << c.name << " at seq " << s.seq;
    }
}

TEST(TrackReader, GapDiscardsTheUnitUnderConstruction) {
    ReaderFixture f;
    f.feed(packet(1, 1000, false, slice(30, 1)), 0ms);
    EXPECT_EQ(f.reader.buffered_bytes(), 34u);
    f.feed(packet(3, 1000, false, slice(20, 2)), 1ms);  // packet 2 lost
    EXPECT_EQ(f.reader.buffered_bytes(), 24u) << "only the packet after the gap remains";
    f.feed(packet(4, 1000, true, slice(10, 3)), 2ms);
    const auto units = f.drain(1);
    Bytes expect = annexb(slice(20, 2));
    const Bytes tail = annexb(slice(10, 3));
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(units[0], expect);
}

TEST(TrackReader, TimestampChangeAndMarkerHandOverWholeUnits) {
    ReaderFixture f;
    f.feed(packet(1, 1000, false, slice(10, 1)), 0ms);
    f.feed(packet(2, 1000, false, slice(10, 2)), 0ms);
    // An empty payload advances the sequence number only: its timestamp is
    // not taken, so the next packet of 1000 still belongs to the unit.
    f.feed(packet(3, 5000, false, {}), 0ms);
    f.feed(packet(4, 1000, false, slice(10, 3)), 0ms);
    EXPECT_EQ(f.reader.buffered_bytes(), 42u);
    f.feed(packet(5, 2000, false, slice(10, 4)), 0ms);  // new timestamp: the first three go out
    EXPECT_EQ(f.reader.buffered_bytes(), 14u);
    f.feed(packet(6, 2000, true, slice(10, 5)), 0ms);   // marker: the next two go out
    EXPECT_EQ(f.reader.buffered_bytes(), 0u);
    const auto units = f.drain(2);
    auto join = [](std::initializer_list<Bytes> nals) {
        Bytes out;
        for (const auto& n : nals) {
            const Bytes b = annexb(n);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    EXPECT_EQ(units[0], join({slice(10, 1), slice(10, 2), slice(10, 3)}));
    EXPECT_EQ(units[1], join({slice(10, 4), slice(10, 5)}));
}

TEST(TrackReader, UnitOfExactly4MiBIsHandedOverOneByteMoreIsDropped) {
    // Two packets of one unit: the first leaves room for 8 more bytes; a
    // 4-byte NAL unit gives exactly 8 (start code included), a 5-byte one 9.
    const size_t first = kMaxAccessUnitBytes - 8 - 4;
    ReaderFixture f;
    f.feed(packet(1, 1000, false, slice(first)), 0ms);
    f.feed(packet(2, 1000, true, slice(4)), 0ms);
    EXPECT_EQ(f.drain(1)[0].size(), kMaxAccessUnitBytes);

    f.feed(packet(3, 2000, false, slice(first)), 0ms);
    EXPECT_FALSE(f.feed(packet(4, 2000, false, slice(5)), 0ms)) << "an oversized unit asks for nothing";
    EXPECT_EQ(f.reader.buffered_bytes(), 0u);
    // Later packets of it start a new, truncated unit.
    f.feed(packet(5, 2000, true, slice(6)), 0ms);
    EXPECT_EQ(f.drain(1)[0], annexb(slice(6)));
}

TEST(TrackReader, FullChannelDropsTheUnitBeyondItsRoomWithoutARequest) {
    ReaderFixture f;
    const auto room = static_cast<uint16_t>(kAccessUnitChannelCapacity);
    for (uint16_t i = 0; i <= room; ++i)
        EXPECT_FALSE(f.feed(packet(i, 1000u * i, true, slice(8, static_cast<uint8_t>(i))), 0ms));
    const auto units = f.drain(room);
    EXPECT_EQ(units.back(), annexb(slice(8, static_cast<uint8_t>(room - 1))));
    // Room again: the next unit goes through.
    f.feed(packet(room + 1, 1000u * (room + 1), true, slice(8, 0xee)), 0ms);
    EXPECT_EQ(f.drain(1)[0], annexb(slice(8, 0xee)));
}

TEST(TrackReader, DepacketisingErrorDiscardsAndSharesTheLossTimer) {
    ReaderFixture f;
    f.feed(packet(1, 1000, false, slice(10)), 0ms);
    EXPECT_TRUE(f.feed(packet(2, 1000, false, {0x41, 0x00}), 1ms)) << "a 2-byte payload is an error";
    EXPECT_EQ(f.reader.buffered_bytes(), 0u);
    EXPECT_FALSE(f.feed(packet(4, 1000, false, slice(10)), 50ms)) << "a gap right after shares the 400 ms";
    // An FU-A end without its start (its start was lost) is an error too.
    EXPECT_TRUE(f.feed(packet(5, 1000, false, {0x7c, 0x45, 1, 2, 3}), 450ms));
}

TEST(TrackReader, FuAFragmentsAreGatheredAcrossPackets) {
    ReaderFixture f;
    f.feed(packet(1, 1000, false, {0x7c, 0x85, 1, 2}), 0ms);  // FU-A start of an IDR slice
    EXPECT_EQ(f.reader.buffered_bytes(), 0u);
    f.feed(packet(2, 1000, false, {0x7c, 0x05, 3, 4}), 0ms);
    f.feed(packet(3, 1000, true, {0x7c, 0x45, 5}), 0ms);      // end bit
    EXPECT_EQ(f.drain(1)[0], (Bytes{0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}));
}

TEST(KeyframeRetries, AskThreeTimesWhileNoPictureAndStopOnceOneIsPublished) {
    const std::vector<std::chrono::milliseconds> delays{30ms, 60ms, 90ms};
    for (bool picture_after_first : {false, true}) {
        Runtime rt(2, 1);
        auto frame = std::make_shared<FrameSlot>();
        std::vector<Clock::duration> sent;
        const auto start = Clock::now();
        PliSender send = [&]() -> Task<> {
            sent.push_back(Clock::now() - start);
            if (picture_after_first) frame->picture.lock()->frame_count = 1;
            co_return;
        };
        block_on(rt, [&]() -> Task<> { co_await retry_keyframe_requests(send, frame, delays); });
        if (picture_after_first) {
            EXPECT_EQ(sent.size(), 1u);
        } else {
            ASSERT_EQ(sent.size(), 3u);
            // Each delay runs from the end of the previous step.
            EXPECT_GE(sent[0], 30ms);
            EXPECT_GE(sent[1], 90ms);
            EXPECT_GE(sent[2], 180ms);
        }
    }
}
