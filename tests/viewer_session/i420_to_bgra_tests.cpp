#include <gtest/gtest.h>

#include <array>

#include "viewer_session/i420_to_bgra.h"

using namespace mirovex::viewer;

namespace {
struct Yuv {
    uint8_t y, u, v;
};
std::vector<uint8_t> convert_flat(Yuv c, uint32_t w, uint32_t h) {
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(size_t{w} * h, c.y), u(size_t{cw} * ch, c.u), v(size_t{cw} * ch, c.v);
    std::vector<uint8_t> out;
    i420_to_bgra(y, u, v, w, cw, cw, w, h, out);
    return out;
}
}  // namespace

TEST(I420ToBgra, KnownColoursIncludingClampingAndYBelow16) {
    struct Case {
        Yuv in;
        std::array<uint8_t, 4> bgra;
    } cases[] = {
        {{16, 128, 128}, {0, 0, 0, 255}},        // black
        {{0, 128, 128}, {0, 0, 0, 255}},         // Y below 16 reads as 16
        {{235, 128, 128}, {255, 255, 255, 255}}, // white: 65,390 >> 8
        {{128, 128, 128}, {130, 130, 130, 255}}, // mid grey
        {{81, 90, 240}, {0, 0, 255, 255}},       // red: B goes negative and clamps
        {{41, 240, 110}, {255, 0, 0, 255}},      // blue
    };
    for (const auto& c : cases) {
        const auto out = convert_flat(c.in, 2, 2);
        ASSERT_EQ(out.size(), 16u);
        for (int px = 0; px < 4; ++px)
            EXPECT_EQ((std::array<uint8_t, 4>{out[px * 4], out[px * 4 + 1], out[px * 4 + 2], out[px * 4 + 3]}), c.bgra)
                << "Y " << int(c.in.y) << " U " << int(c.in.u) << " V " << int(c.in.v);
    }
}

TEST(I420ToBgra, ZeroSizeGivesEmptyOutputAndALongerBufferIsCut) {
    std::vector<uint8_t> out(100, 7);
    const std::vector<uint8_t> plane(16, 128);
    i420_to_bgra(plane, plane, plane, 4, 2, 2, 0, 4, out);
    EXPECT_TRUE(out.empty());
    out.assign(100, 7);
    i420_to_bgra(plane, plane, plane, 4, 2, 2, 4, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(I420ToBgra, StridesPickTheRightSamplesAndOddWidthsShareChroma) {
    // 3 x 2 picture in planes with padding: Y stride 8, chroma stride 4.
    std::vector<uint8_t> y(16, 0), u(4, 0), v(4, 0);
    const uint8_t row0[] = {16, 235, 16}, row1[] = {235, 16, 235};
    std::copy(std::begin(row0), std::end(row0), y.begin());
    std::copy(std::begin(row1), std::end(row1), y.begin() + 8);
    u[0] = u[1] = 128;
    v[0] = v[1] = 128;
    std::vector<uint8_t> out;
    i420_to_bgra(y, u, v, 8, 4, 4, 3, 2, out);
    ASSERT_EQ(out.size(), 3u * 2 * 4);
    const uint8_t expect[] = {0, 255, 0, 255, 0, 255};
    for (int px = 0; px < 6; ++px) EXPECT_EQ(out[px * 4 + 1], expect[px]) << "pixel " << px;
}

TEST(I420ToBgra, ShortPlanesStopTheConversionAndLeaveTheRestAsItWas) {
    // 2 x 4 picture whose Y plane holds only the first two rows.
    std::vector<uint8_t> y(4, 16), u(4, 128), v(4, 128);
    std::vector<uint8_t> out;
    i420_to_bgra(y, u, v, 2, 1, 1, 2, 4, out);
    ASSERT_EQ(out.size(), 32u);
    for (size_t i = 0; i < 16; i += 4) EXPECT_EQ(out[i], 0) << i;     // converted rows: black
    for (size_t i = 16; i < 32; ++i) EXPECT_EQ(out[i], 255) << i;     // new bytes untouched: 255
    // A chroma plane too short for the third row stops there as well.
    std::vector<uint8_t> y_full(8, 16), u_short(1, 128);
    out.clear();
    i420_to_bgra(y_full, u_short, v, 2, 1, 1, 2, 4, out);
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(out[16], 255);
}
