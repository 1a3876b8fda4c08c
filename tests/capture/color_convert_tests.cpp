// bgra_to_i420 against values computed outside the project (a Python
// evaluation of the BT.601 integer formulas).
#include "capture/color_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mirovex::capture {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The byte sequence the reference values were computed from.
Bytes lcg_bytes(uint32_t seed, size_t n) {
    Bytes out(n);
    uint64_t s = seed;
    for (auto& b : out) {
        s = (s * 1103515245u + 12345u) % (1u << 31);
        b = static_cast<uint8_t>((s >> 16) & 0xFF);
    }
    return out;
}

struct Planes {
    Bytes y, u, v;
    Planes(uint32_t w, uint32_t h, uint8_t fill = 0xEE)
        : y(size_t{w} * h, fill), u(size_t{w / 2} * (h / 2), fill), v(size_t{w / 2} * (h / 2), fill) {}
};

TEST(BgraToI420, UniformColoursMatchReferenceValues) {
    struct Case {
        uint8_t b, g, r, y, u, v;
    };
    // (B, G, R) -> (Y, U, V)
    const Case cases[] = {
        {0, 0, 0, 16, 128, 128},        {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
        {0, 255, 0, 144, 54, 34},       {255, 0, 0, 41, 240, 110},      {0, 255, 255, 210, 16, 146},
        {255, 255, 0, 169, 166, 16},    {255, 0, 255, 107, 202, 222},   {128, 128, 128, 126, 128, 128},
        {10, 200, 77, 138, 63, 88},     {1, 2, 3, 18, 127, 129},        {254, 253, 252, 233, 129, 127},
        {255, 128, 0, 105, 203, 63},    {0, 128, 255, 146, 53, 193},    {77, 0, 254, 89, 124, 234},
        {200, 1, 100, 62, 200, 157},
    };
    // One 2x2 block per colour, side by side: 32 x 2 pixels, so the wide
    // path and the per-pixel path both see every colour.
    for (uint32_t width : {32u, 2u * 16u + 6u}) {
        const uint32_t n = width / 2;
        Bytes src(size_t{width} * 4 * 2);
        for (uint32_t row = 0; row < 2; ++row)
            for (uint32_t x = 0; x < width; ++x) {
                const Case& c = cases[(x / 2) % std::size(cases)];
                uint8_t* p = &src[(row * width + x) * 4];
                p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = static_cast<uint8_t>(x * 7);  // alpha ignored
            }
        Planes out(width, 2);
        bgra_to_i420(src, width * 4, width, 2, out.y, out.u, out.v);
        for (uint32_t i = 0; i < n; ++i) {
            const Case& c = cases[i % std::size(cases)];
            SCOPED_TRACE(testing::Message() << "width " << width << " colour " << i);
            for (uint32_t k : {2 * i, 2 * i + 1, width + 2 * i, width + 2 * i + 1}) EXPECT_EQ(out.y[k], c.y);
            EXPECT_EQ(out.u[i], c.u);
            EXPECT_EQ(out.v[i], c.v);
        }
    }
}

TEST(BgraToI420, PseudoRandomPicturesMatchReferencePlanes) {
    struct Case {
        uint32_t width, height, pitch, seed;
        const char *y, *u, *v;
    };
    const Case cases[] = {
        // 5 x 3 is converted as 4 x 2; the last column and row are not read.
        {5, 3, 20, 1, "84d0c56456707557", "9f42", "7c72"},
        // 35 x 5 with a pitch 12 bytes longer than the row: 34 x 4, wide and
        // per-pixel paths, padding bytes skipped.
        {35, 5, 152, 7,
         "602d9b69837255449f513777654c77935d855dbf60839a779a45989282a8b2b9bfa75960a57e5b8ba77087cc82b8b697935460"
         "45713474694d614d9698a6756e6b50b7ce67698292caae6687884f8b8e7d6d58857096bb6f7a9aac6c74c35c5a91dfb86d815e"
         "4c7f6972b48f3db46ba2d576767f656c549b82c359624f7856a35a67a97465268c4d",
         "8748729e8e9474a59db3ca336d33ba98217158788e805b96cdc17abe6f4e6b5b9d7d",
         "8f9badac9c894d9cca96573892ac58629b477f705a965b996f597a9367ca55b8524e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Bytes src = lcg_bytes(c.seed, size_t{c.pitch} * c.height);
        const uint32_t w = c.width & ~1u, h = c.height & ~1u;
        // Output buffers of exactly the picture's size, and a source that
        // ends right after the last pixel read, so any stray access shows
        // under a sanitizer.
        src.resize((h - 1) * size_t{c.pitch} + w * 4);
        Planes out(w, h);
        bgra_to_i420(src, c.pitch, c.width, c.height, out.y, out.u, out.v);
        EXPECT_EQ(hex(out.y.data(), out.y.size()), c.y);
        EXPECT_EQ(hex(out.u.data(), out.u.size()), c.u);
        EXPECT_EQ(hex(out.v.data(), out.v.size()), c.v);
    }
}

// Bit-exactness of the wide path over every byte value, at a width whose
// rows mix wide steps and a per-pixel tail.
TEST(BgraToI420, LargePictureEqualsPerPixelFormulas) {
    const uint32_t w = 1366, h = 6, pitch = 1366 * 4 + 64;
    std::mt19937 rng(42);
    Bytes src(size_t{pitch} * h);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    Planes out(w, h);
    bgra_to_i420(src, pitch, w, h, out.y, out.u, out.v);
    size_t mismatches = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &src[y * pitch + x * 4];
            int b = p[0], g = p[1], r = p[2];
            mismatches += out.y[y * w + x] != ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
            if (x % 2 == 0 && y % 2 == 0) {
                size_t k = (y / 2) * (w / 2) + x / 2;
                mismatches += out.u[k] != ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
                mismatches += out.v[k] != ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
            }
        }
    EXPECT_EQ(mismatches, 0u);
}

TEST(BgraToI420, ChromaComesFromTheTopLeftPixelOfEachBlockOnly) {
    Bytes src(4 * 4 * 2, 0);  // 4 x 2, black
    Planes before(4, 2);
    bgra_to_i420(src, 16, 4, 2, before.y, before.u, before.v);
    // Paint the other three pixels of the first block white.
    for (size_t px : {1u, 4u, 5u})
        for (int c = 0; c < 3; ++c) src[px * 4 + c] = 255;
    Planes after(4, 2);
    bgra_to_i420(src, 16, 4, 2, after.y, after.u, after.v);
    EXPECT_EQ(after.u, before.u);
    EXPECT_EQ(after.v, before.v);
    EXPECT_EQ(after.y, (Bytes{16, 235, 16, 16, 235, 235, 16, 16}));
}

TEST(BgraToI420, RowPitchPaddingIsSkipped) {
    // 320 pixels in rows of 1312 bytes: the 32 bytes after each row are not read.
    const uint32_t w = 320, h = 2;
    Bytes tight = lcg_bytes(3, size_t{w} * 4 * h);
    Bytes padded(1312 * h, 0xFF);
    for (uint32_t r = 0; r < h; ++r) std::copy_n(&tight[r * w * 4], w * 4, &padded[r * 1312]);
    Planes a(w, h), b(w, h);
    bgra_to_i420(tight, w * 4, w, h, a.y, a.u, a.v);
    bgra_to_i420(padded, 1312, w, h, b.y, b.u, b.v);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
}

TEST(BgraToI420, DegenerateSizesWriteNothingAndShortBuffersAreRefused) {
    Bytes src(64, 0);
    for (auto [w, h] : {std::pair{4u, 1u}, {1u, 4u}, {0u, 0u}}) {
        Bytes y(8, 0xEE), u(2, 0xEE), v(2, 0xEE);
        bgra_to_i420(src, 16, w, h, y, u, v);
        EXPECT_EQ(y, Bytes(8, 0xEE));
        EXPECT_EQ(u, Bytes(2, 0xEE));
        EXPECT_EQ(v, Bytes(2, 0xEE));
    }
    Bytes y(8), u(2), v(1);
    EXPECT_THROW(bgra_to_i420(src, 16, 4, 2, y, u, v), std::invalid_argument);
    u.resize(2), v.resize(2);
    EXPECT_THROW(bgra_to_i420(std::span(src).first(31), 16, 4, 2, y, u, v), std::invalid_argument);
    EXPECT_NO_THROW(bgra_to_i420(std::span(src).first(32), 16, 4, 2, y, u, v));
}

}  // namespace
}  // namespace mirovex::capture
