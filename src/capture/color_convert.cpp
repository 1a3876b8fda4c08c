#include "capture/color_convert.h"

#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "common/cpu_features.h"

namespace mirovex::capture {
namespace {

inline uint8_t luma(int b, int g, int r) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t chroma_u(int b, int g, int r) {
    return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t chroma_v(int b, int g, int r) {
    return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

#if defined(__SSE2__)
// Sixteen pixels per step. Every intermediate fits in 16 bits: the luma sum
// is at most 56,228 (unsigned, so a logical shift), the chroma sums lie in
// -28,432 .. 28,688 (signed, so an arithmetic shift, which rounds towards
// minus infinity like the scalar ">>").
struct Channels {
    __m128i b, g, r;  // eight 16-bit lanes each
};

inline Channels split(__m128i lo, __m128i hi) {
    const __m128i mask = _mm_set1_epi32(0xFF);
    Channels c;
    c.b = _mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask));
    c.g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), mask), _mm_and_si128(_mm_srli_epi32(hi, 8), mask));
    c.r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), mask), _mm_and_si128(_mm_srli_epi32(hi, 16), mask));
    return c;
}

inline __m128i weigh(const Channels& c, short kb, short kg, short kr) {
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(kb)), _mm_mullo_epi16(c.g, _mm_set1_epi16(kg)));
    s = _mm_add_epi16(s, _mm_mullo_epi16(c.r, _mm_set1_epi16(kr)));
    return _mm_add_epi16(s, _mm_set1_epi16(128));
}

inline __m128i luma8(const Channels& c) {
    return _mm_add_epi16(_mm_srli_epi16(weigh(c, 25, 129, 66), 8), _mm_set1_epi16(16));
}

// Pixels 0 and 2 of each of two groups of four.
inline __m128i even_pixels(__m128i a, __m128i b) {
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                              _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}
#endif

#if defined(MIROVEX_HAVE_AVX2_PATH)
// Thirty-two pixels per step with the same 16-bit arithmetic as the SSE2
// path. AVX2 packs within each 128-bit half, so the inputs are regrouped
// before packing and the results put back in order after it.

struct Channels256 {
    __m256i b, g, r;  // sixteen 16-bit lanes each, in pixel order
};

// Sixteen pixels (two registers of eight) as 16-bit channels.
MIROVEX_AVX2 inline Channels256 split256(__m256i first, __m256i second) {
    const __m256i lo = _mm256_permute2x128_si256(first, second, 0x20);  // pixels 0-3, 8-11
    const __m256i hi = _mm256_permute2x128_si256(first, second, 0x31);  // pixels 4-7, 12-15
    const __m256i mask = _mm256_set1_epi32(0xFF);
    Channels256 c;
    c.b = _mm256_packs_epi32(_mm256_and_si256(lo, mask), _mm256_and_si256(hi, mask));
    c.g = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 8), mask),
                             _mm256_and_si256(_mm256_srli_epi32(hi, 8), mask));
    c.r = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 16), mask),
                             _mm256_and_si256(_mm256_srli_epi32(hi, 16), mask));
    return c;
}

MIROVEX_AVX2 inline __m256i weigh256(const Channels256& c, short kb, short kg, short kr) {
    __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(c.b, _mm256_set1_epi16(kb)),
                                 _mm256_mullo_epi16(c.g, _mm256_set1_epi16(kg)));
    s = _mm256_add_epi16(s, _mm256_mullo_epi16(c.r, _mm256_set1_epi16(kr)));
    return _mm256_add_epi16(s, _mm256_set1_epi16(128));
}

// Pixels 0, 2, 4 and 6 of each of two registers of eight, in order.
MIROVEX_AVX2 inline __m256i even_pixels256(__m256i a, __m256i b) {
    const __m256i mixed = _mm256_unpacklo_epi64(_mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                                                _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
    return _mm256_permute4x64_epi64(mixed, _MM_SHUFFLE(3, 1, 2, 0));
}

// Sixteen-bit results of two halves packed to bytes, in order.
MIROVEX_AVX2 inline __m256i pack_in_order(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}

MIROVEX_AVX2 uint32_t convert_row_avx2(const uint8_t* src, uint32_t w, uint8_t* y, uint8_t* u, uint8_t* v) {
    uint32_t x = 0;
    for (; x + 32 <= w; x += 32) {
        const uint8_t* p = src + size_t{x} * 4;
        const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i q2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
        const __m256i q3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
        const __m256i lo = _mm256_add_epi16(_mm256_srli_epi16(weigh256(split256(q0, q1), 25, 129, 66), 8),
                                            _mm256_set1_epi16(16));
        const __m256i hi = _mm256_add_epi16(_mm256_srli_epi16(weigh256(split256(q2, q3), 25, 129, 66), 8),
                                            _mm256_set1_epi16(16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), pack_in_order(lo, hi));
        if (u) {
            const Channels256 c = split256(even_pixels256(q0, q1), even_pixels256(q2, q3));
            const __m256i cu =
                _mm256_add_epi16(_mm256_srai_epi16(weigh256(c, 112, -74, -38), 8), _mm256_set1_epi16(128));
            const __m256i cv =
                _mm256_add_epi16(_mm256_srai_epi16(weigh256(c, -18, -94, 112), 8), _mm256_set1_epi16(128));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(pack_in_order(cu, cu)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_castsi256_si128(pack_in_order(cv, cv)));
        }
    }
    return x;
}
#endif

void convert_row(const uint8_t* src, uint32_t w, uint8_t* y, uint8_t* u, uint8_t* v) {
    uint32_t x = 0;
#if defined(MIROVEX_HAVE_AVX2_PATH)
    if (cpu::has_avx2()) x = convert_row_avx2(src, w, y, u, v);
#endif
#if defined(__SSE2__)
    for (; x + 16 <= w; x += 16) {
        const uint8_t* p = src + size_t{x} * 4;
        __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
        __m128i lo = luma8(split(p0, p1));
        __m128i hi = luma8(split(p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(lo, hi));
        if (u) {
            Channels c = split(even_pixels(p0, p1), even_pixels(p2, p3));
            __m128i cu = _mm_add_epi16(_mm_srai_epi16(weigh(c, 112, -74, -38), 8), _mm_set1_epi16(128));
            __m128i cv = _mm_add_epi16(_mm_srai_epi16(weigh(c, -18, -94, 112), 8), _mm_set1_epi16(128));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(cu, cu));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(cv, cv));
        }
    }
#endif
    for (; x < w; ++x) {
        const uint8_t* p = src + size_t{x} * 4;
        y[x] = luma(p[0], p[1], p[2]);
        if (u && x % 2 == 0) {
            u[x / 2] = chroma_u(p[0], p[1], p[2]);
            v[x / 2] = chroma_v(p[0], p[1], p[2]);
        }
    }
}

}  // namespace

void bgra_to_i420(std::span<const uint8_t> src, size_t row_pitch, uint32_t width, uint32_t height,
                  std::span<uint8_t> y, std::span<uint8_t> u, std::span<uint8_t> v) {
    const uint32_t w = width & ~1u;
    const uint32_t h = height & ~1u;
    if (height < 2 || w == 0) return;
    const size_t luma_size = size_t{w} * h;
    const size_t chroma_size = luma_size / 4;
    if (src.size() < (h - 1) * row_pitch + size_t{w} * 4 || y.size() < luma_size ||
        u.size() < chroma_size || v.size() < chroma_size)
        throw std::invalid_argument("bgra_to_i420: buffer too small for the picture");

    for (uint32_t row = 0; row < h; ++row) {
        const uint8_t* s = src.data() + row * row_pitch;
        uint8_t* yr = y.data() + size_t{row} * w;
        if (row % 2 == 0) {
            const size_t c = size_t{row / 2} * (w / 2);
            convert_row(s, w, yr, u.data() + c, v.data() + c);
        } else {
            convert_row(s, w, yr, nullptr, nullptr);
        }
    }
}

}  // namespace mirovex::capture
