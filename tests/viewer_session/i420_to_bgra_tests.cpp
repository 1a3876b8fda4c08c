#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "viewer_session/i420_to_bgra.h"

using namespace mirovex::viewer;

namespace {
struct Yuv {
    uint8_t y, u, v;
};
std::vector<uint8_t> convert_flat(Yuv c, uint32_t w, uint32_t h, ConversionPath path) {
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(size_t{w} * h, c.y), u(size_t{cw} * ch, c.u), v(size_t{cw} * ch, c.v);
    std::vector<uint8_t> out;
    i420_to_bgra_on(path, y, u, v, w, cw, cw, w, h, out);
    return out;
}

std::string path_name(ConversionPath p) {
    return p == ConversionPath::avx2 ? "avx2" : p == ConversionPath::sse2 ? "sse2" : "scalar";
}

// The equations, pixel by pixel, straight from their definition.
std::vector<uint8_t> reference(const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                               const std::vector<uint8_t>& v, size_t ys, size_t cs, uint32_t w, uint32_t h) {
    auto clamp = [](int32_t c) { return static_cast<uint8_t>(std::clamp(c, 0, 255)); };
    std::vector<uint8_t> out(size_t{w} * h * 4);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) {
            const int32_t Y = y[r * ys + x], U = u[(r / 2) * cs + x / 2], V = v[(r / 2) * cs + x / 2];
            const int32_t L = std::max(Y, 16) * 298, E = V - 128;
            uint8_t* o = &out[(size_t{r} * w + x) * 4];
            o[0] = clamp((L + 516 * U - 70688) >> 8);
            o[1] = clamp((L - 208 * E - 100 * U + 8160) >> 8);
            o[2] = clamp((L + 409 * E - 4640) >> 8);
            o[3] = 255;
        }
    return out;
}

// The first differing pixel, for the failure message.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint32_t w) {
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i])
            return "pixel (" + std::to_string(i / 4 % w) + ", " + std::to_string(i / 4 / w) + ") byte " +
                   std::to_string(i % 4) + ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
    return "";
}
}  // namespace

TEST(I420ToBgra, EveryPathGivesTheBytesOfTheEquations) {
    // Odd and even sizes around the 16-pixel steps, tight and padded strides;
    // rows up to 2560 wide go in pairs, wider ones one by one.
    struct Size {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {2, 2}, {3, 5}, {15, 3}, {16, 2}, {17, 17}, {31, 4}, {32, 3}, {33, 9}, {100, 7}, {1281, 6}, {2561, 3}};
    std::mt19937 rng(25);
    for (ConversionPath path : available_conversion_paths())
        for (const Size& s : sizes)
            for (size_t pad : {size_t{0}, size_t{13}}) {
                const size_t ys = s.w + pad, cw = (s.w + 1) / 2, cs = cw + pad / 2, ch = (s.h + 1) / 2;
                std::vector<uint8_t> y(ys * s.h), u(cs * ch), v(cs * ch);
                for (auto* plane : {&y, &u, &v})
                    for (auto& b : *plane) b = static_cast<uint8_t>(rng());
                std::vector<uint8_t> out;
                i420_to_bgra_on(path, y, u, v, ys, cs, cs, s.w, s.h, out);
                ASSERT_EQ(out.size(), size_t{s.w} * s.h * 4);
                const auto want = reference(y, u, v, ys, cs, s.w, s.h);
                ASSERT_TRUE(out == want) << path_name(path) << " " << s.w << "x" << s.h << " pad " << pad << ": "
                                         << first_difference(out, want, s.w);
            }
}

TEST(I420ToBgra, EveryPathCoversEveryChromaPairWithLowAndHighLuma) {
    // Each 2x2 block holds one (U, V) pair; the rows give each pair Y values
    // from every part of the range, 0..15 and 236..255 included.
    constexpr uint32_t w = 512, h = 512 * 4;
    const size_t cw = w / 2;
    std::vector<uint8_t> y(size_t{w} * h), u(cw * h / 2), v(cw * h / 2);
    for (uint32_t r = 0; r < h / 2; ++r)
        for (uint32_t c = 0; c < cw; ++c) {
            u[r * cw + c] = static_cast<uint8_t>(c);
            v[r * cw + c] = static_cast<uint8_t>(r % 256);
        }
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x) y[size_t{r} * w + x] = static_cast<uint8_t>(x * 7 + (r / 2) * 61 + (r / 512) * 64 + r % 2 * 3);
    const auto want = reference(y, u, v, w, cw, w, h);
    for (ConversionPath path : available_conversion_paths()) {
        std::vector<uint8_t> out;
        i420_to_bgra_on(path, y, u, v, w, cw, cw, w, h, out);
        ASSERT_TRUE(out == want) << path_name(path) << ": " << first_difference(out, want, w);
    }
}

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
    // 2 x 2 for the scalar equations, 34 x 3 for the vector steps and their tails.
    for (ConversionPath path : available_conversion_paths())
        for (const auto& c : cases)
            for (auto [w, h] : {std::pair{2u, 2u}, std::pair{34u, 3u}}) {
                const auto out = convert_flat(c.in, w, h, path);
                ASSERT_EQ(out.size(), size_t{w} * h * 4);
                for (size_t px = 0; px < size_t{w} * h; ++px)
                    ASSERT_EQ((std::array<uint8_t, 4>{out[px * 4], out[px * 4 + 1], out[px * 4 + 2], out[px * 4 + 3]}),
                              c.bgra)
                        << path_name(path) << " " << w << "x" << h << " pixel " << px << ": Y " << int(c.in.y)
                        << " U " << int(c.in.u) << " V " << int(c.in.v);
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
    // On every path: a Y plane of three rows of 40 converts those three and
    // stops before the fourth, the second row of a chroma row.
    for (ConversionPath path : available_conversion_paths()) {
        std::vector<uint8_t> y3(40 * 3, 16), c(20 * 2, 128), wide;
        i420_to_bgra_on(path, y3, c, c, 40, 20, 20, 40, 4, wide);
        ASSERT_EQ(wide.size(), 40u * 4 * 4);
        for (size_t i = 0; i < wide.size(); i += 4)
            ASSERT_EQ(wide[i], i < 40 * 3 * 4 ? 0 : 255) << path_name(path) << " byte " << i;
    }
}
