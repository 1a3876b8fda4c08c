#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "rtc/h264.h"
#include "rtc/rtp.h"

using namespace mirovex;
using namespace mirovex::rtc;

namespace {

Bytes annexb(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

Bytes nal(uint8_t header, size_t size, uint8_t fill = 0xab) {
    Bytes b(size, fill);
    b[0] = header;
    for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + fill);
    return b;
}

}  // namespace

// Each case feeds packets (sequence number, payload) the way a track reader
// does: a sequence gap resets the fragment state and the unit under
// construction; a depacketising error resets too.
TEST(H264Depacketizer, Table) {
    struct Step {
        uint16_t seq;
        Bytes payload;
        std::optional<Bytes> appended;  // none: an error
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Bytes sc{0, 0, 0, 1};
    auto with_sc = [&](Bytes b) {
        Bytes o = sc;
        o.insert(o.end(), b.begin(), b.end());
        return o;
    };
    Case cases[] = {
        {"single NAL unit", {{1, {0x65, 1, 2}, with_sc({0x65, 1, 2})}}},
        {"STAP-A with two units",
         {{1, {0x78, 0, 3, 0x67, 1, 2, 0, 2, 0x68, 9}, [&] {
               Bytes o = with_sc({0x67, 1, 2});
               Bytes b = with_sc({0x68, 9});
               o.insert(o.end(), b.begin(), b.end());
               return o;
           }()}}},
        {"FU-A start, middle, end",
         {{10, {0x7c, 0x85, 1, 2}, Bytes{}}, {11, {0x7c, 0x05, 3}, Bytes{}}, {12, {0x7c, 0x45, 4, 5}, with_sc({0x65, 1, 2, 3, 4, 5})}}},
        {"FU-A across the sequence wrap",
         {{65534, {0x5c, 0x81, 1}, Bytes{}}, {65535, {0x5c, 0x01, 2}, Bytes{}}, {0, {0x5c, 0x41, 3}, with_sc({0x41, 1, 2, 3})}}},
        {"FU-A with a lost middle: the end has no start after the reset",
         {{10, {0x7c, 0x85, 1}, Bytes{}}, {12, {0x7c, 0x45, 4}, std::nullopt}}},
        {"FU-A end without a start", {{1, {0x7c, 0x45, 4}, std::nullopt}}},
        {"FU-A restarted by a new start", {{1, {0x7c, 0x85, 1}, Bytes{}}, {2, {0x7c, 0x81, 7}, Bytes{}}, {3, {0x7c, 0x41, 8}, with_sc({0x61, 7, 8})}}},
        {"short payloads", {{1, {}, std::nullopt}, {2, {0x65}, std::nullopt}, {3, {0x65, 1}, std::nullopt}, {4, {0x7c, 0x85}, std::nullopt}}},
        {"STAP-A length overrun", {{1, {0x78, 0, 5, 0x67, 1}, std::nullopt}}},
        {"STAP-A length field cut short", {{1, {0x78, 0, 1, 0x67, 0}, std::nullopt}}},
        {"STAP-A zero length", {{1, {0x78, 0, 0, 0x67}, std::nullopt}}},
        {"unsupported types", {{1, {0x00, 1, 2}, std::nullopt}, {2, {0x19, 1, 2}, std::nullopt}, {3, {0x1d, 0x85, 2}, std::nullopt}}},
        {"an error mid-fragment drops it",
         {{1, {0x7c, 0x85, 1}, Bytes{}}, {2, {0x1f, 1, 2}, std::nullopt}, {3, {0x7c, 0x45, 4}, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Depacketizer d;
        std::optional<uint16_t> prev;
        for (const auto& s : c.steps) {
            if (prev && !rtp::sequence_follows(*prev, s.seq)) d.reset();
            prev = s.seq;
            Bytes out{0xee};  // bytes already in the unit stay untouched
            bool failed = false;
            size_t n = 0;
            try {
                n = d.depacketize(s.payload, out);
            } catch (const H264DepacketizeError&) {
                failed = true;
                d.reset();
            }
            if (!s.appended) {
                EXPECT_TRUE(failed) << "seq " << s.seq;
                EXPECT_EQ(out, Bytes{0xee});
                continue;
            }
            ASSERT_FALSE(failed) << "seq " << s.seq;
            EXPECT_EQ(n, s.appended->size());
            Bytes want{0xee};
            want.insert(want.end(), s.appended->begin(), s.appended->end());
            EXPECT_EQ(out, want) << "seq " << s.seq;
        }
    }
}

TEST(H264Depacketizer, ResetDropsPartialFragment) {
    H264Depacketizer d;
    Bytes out;
    d.depacketize(Bytes{0x7c, 0x85, 1, 2}, out);
    EXPECT_TRUE(d.fragment_in_progress());
    d.reset();
    EXPECT_FALSE(d.fragment_in_progress());
    EXPECT_THROW(d.depacketize(Bytes{0x7c, 0x45, 3}, out), H264DepacketizeError);
    EXPECT_TRUE(out.empty());
}

// A peer that never sends the end of a FU-A fragment, or packs more into one
// unit, is stopped at 4 MiB; the fragment is dropped and the unit untouched.
TEST(H264Depacketizer, CapsAnAccessUnitAt4MiB) {
    H264Depacketizer d;
    Bytes out;
    Bytes middle(1202, 0xab);
    middle[0] = 0x7c;
    middle[1] = 0x05;
    Bytes start = middle;
    start[1] = 0x85;
    d.depacketize(start, out);
    size_t gathered = 4 + 1 + 1200;
    while (gathered + 1200 <= kMaxAccessUnitBytes) {
        ASSERT_EQ(d.depacketize(middle, out), 0u);
        gathered += 1200;
    }
    EXPECT_THROW(d.depacketize(middle, out), H264DepacketizeError);
    EXPECT_FALSE(d.fragment_in_progress());
    EXPECT_TRUE(out.empty());

    // The unit gathered by the caller counts: exactly 4 MiB fits, one byte more does not.
    Bytes unit(kMaxAccessUnitBytes - 1000, 0);
    Bytes nal(996, 0x41);
    EXPECT_EQ(d.depacketize(nal, unit), 1000u);
    EXPECT_EQ(unit.size(), kMaxAccessUnitBytes);
    unit.resize(kMaxAccessUnitBytes - 1000);
    nal.push_back(0);
    EXPECT_THROW(d.depacketize(nal, unit), H264DepacketizeError);
    const Bytes stap{0x78, 0, 3, 0x67, 1, 2};  // 7 bytes out
    unit.resize(kMaxAccessUnitBytes - 6);
    EXPECT_THROW(d.depacketize(stap, unit), H264DepacketizeError);
    EXPECT_EQ(unit.size(), kMaxAccessUnitBytes - 6);
}

TEST(H264Packetizer, SplitsAggregatesAndFragments) {
    const size_t mtu = 100;
    Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 450), slice = nal(0x41, 100);
    // 3-byte start codes and trailing zeros are accepted on input.
    Bytes au = annexb({sps, pps, idr});
    au.insert(au.end(), {0, 0, 1});
    au.insert(au.end(), slice.begin(), slice.end());
    auto payloads = packetize_h264(au, mtu);

    ASSERT_GE(payloads.size(), 7u);
    EXPECT_EQ(payloads[0][0] & 0x1f, 24);  // SPS and PPS in one STAP-A
    EXPECT_EQ(payloads[0][0] & 0x60, 0x60);
    for (size_t i = 1; i + 1 < payloads.size(); ++i) EXPECT_EQ(payloads[i][0] & 0x1f, 28);
    EXPECT_EQ(payloads.back(), slice);  // exactly the limit: a single NAL unit packet
    for (const auto& p : payloads) EXPECT_LE(p.size(), mtu);

    H264Depacketizer d;
    Bytes out;
    for (const auto& p : payloads) d.depacketize(p, out);
    EXPECT_EQ(out, annexb({sps, pps, idr, slice}));
}

TEST(H264Packetizer, RoundTripsRandomAccessUnits) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<Bytes> nals;
        int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) {
            size_t size = 1 + rng() % 4000;
            Bytes n(size);
            for (auto& b : n) b = static_cast<uint8_t>(rng() % 7 == 0 ? 0 : rng());
            n[0] = static_cast<uint8_t>(0x60 | (1 + rng() % 23));
            // Emulation prevention keeps "00 00 0x" out of real NAL units.
            for (size_t k = 2; k < n.size(); ++k)
                if (n[k - 2] == 0 && n[k - 1] == 0 && n[k] <= 3) n[k] = 0x55;
            if (n.back() == 0) n.back() = 0x80;
            nals.push_back(std::move(n));
        }
        Bytes au;
        for (const auto& n : nals) {
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), n.begin(), n.end());
        }
        auto payloads = packetize_h264(au, 1188);
        H264Depacketizer d;
        Bytes out;
        for (const auto& p : payloads) {
            ASSERT_LE(p.size(), 1188u);
            d.depacketize(p, out);
        }
        ASSERT_EQ(out, au) << "round " << round;
    }
}
