#include "viewer_session/i420_to_bgra.h"

#include <algorithm>

#include "common/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirovex::viewer {
namespace {

// The equations rewritten for 16-bit lanes, exactly. With y = max(Y, 16) - 16,
// E = V - 128 and F = U - 128, and the multiples of 256 taken out of the
// products (298 = 256 + 42, 409 = 256 + 153, 208 = 256 - 48, 516 = 512 + 4):
//   R = y + E  + ((42 y + 153 E          + 128) >> 8)
//   G = y - E  + ((42 y +  48 E - 100 F  + 128) >> 8)
//   B = y + 2F + ((42 y           + 4 F  + 128) >> 8)
// Every shifted sum lies in -19,456 .. 29,597, so 16-bit arithmetic with an
// arithmetic shift (rounding towards minus infinity, like ">>" on int32) gives
// the same results, and packing with unsigned saturation is the clamp.

inline uint8_t clamp_channel(int32_t c) { return static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c); }

// The chroma terms of the red, green and blue equations.
struct Chroma {
    int32_t r, g, b;
};

inline void put_pixel(uint8_t* o, uint8_t y, const Chroma& c) {
    const int32_t l = (y < 16 ? 16 : y) * 298;
    o[0] = clamp_channel((l + c.b) >> 8);
    o[1] = clamp_channel((l + c.g) >> 8);
    o[2] = clamp_channel((l + c.r) >> 8);
    o[3] = 255;
}

// Two output rows of at most this many bytes are converted together.
constexpr size_t kPairedRowBytes = 20480;

// Pixels [x, w) of one row.
void row_scalar(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, uint8_t* o, size_t x, size_t w) {
    // Each chroma sample serves two pixels: its terms are worked out once.
    for (; x < w; x += 2) {
        const int32_t cu = ur[x / 2];
        const int32_t e = static_cast<int32_t>(vr[x / 2]) - 128;
        const Chroma c{409 * e - 4640, -208 * e - 100 * cu + 8160, 516 * cu - 70688};
        put_pixel(o + x * 4, yr[x], c);
        if (x + 1 < w) put_pixel(o + x * 4 + 4, yr[x + 1], c);
    }
}

#if defined(__SSE2__)
// A constant the compiler must keep as it is: without this GCC turns the
// 16-bit multiplications by constants into longer shift-and-add chains.
inline __m128i opaque(__m128i v) {
    asm("" : "+x"(v));
    return v;
}

// The multipliers of the shifted sums, and their rounding constant.
struct Factors128 {
    __m128i k42, k153, k48, k100, k128;
};

// Sixteen pixels per step. The chroma terms of a step serve both rows of a
// chroma row.
struct Terms128 {
    __m128i e, f2, cr, cg, cb;  // per pixel: E, 2F and the three shifted-sum terms with the rounding 128
};

inline Terms128 terms128(__m128i e, __m128i f, const Factors128& k) {
    Terms128 t;
    t.e = e;
    t.f2 = _mm_add_epi16(f, f);
    t.cr = _mm_add_epi16(_mm_mullo_epi16(e, k.k153), k.k128);
    t.cg = _mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(e, k.k48), _mm_mullo_epi16(f, k.k100)), k.k128);
    t.cb = _mm_add_epi16(_mm_slli_epi16(f, 2), k.k128);
    return t;
}

// Eight pixels of 16-bit y (already max(Y, 16) - 16) to 32 bytes of BGRA.
inline void pixels8(__m128i y, const Terms128& t, __m128i k42, uint8_t* o) {
    const __m128i y42 = _mm_mullo_epi16(y, k42);
    const __m128i b = _mm_add_epi16(_mm_add_epi16(y, t.f2), _mm_srai_epi16(_mm_add_epi16(y42, t.cb), 8));
    const __m128i g = _mm_add_epi16(_mm_sub_epi16(y, t.e), _mm_srai_epi16(_mm_add_epi16(y42, t.cg), 8));
    const __m128i r = _mm_add_epi16(_mm_add_epi16(y, t.e), _mm_srai_epi16(_mm_add_epi16(y42, t.cr), 8));
    const __m128i br = _mm_packus_epi16(b, r);                      // B0-7 R0-7
    const __m128i ga = _mm_packus_epi16(g, _mm_set1_epi16(255));    // G0-7 A
    const __m128i bg = _mm_unpacklo_epi8(br, ga);
    const __m128i ra = _mm_unpackhi_epi8(br, ga);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi16(bg, ra));
}

inline void row16_sse2(const uint8_t* yr, const Terms128& lo, const Terms128& hi, __m128i k42, uint8_t* o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yr)), _mm_set1_epi8(16));
    pixels8(_mm_unpacklo_epi8(y, zero), lo, k42, o);
    pixels8(_mm_unpackhi_epi8(y, zero), hi, k42, o + 32);
}

// Pixels [0, n) of one or two rows (y1 may be null), n a multiple of 16; returns n.
size_t rows_sse2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* o0, uint8_t* o1,
                 size_t w) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i k128 = _mm_set1_epi16(128);
    const Factors128 k{opaque(_mm_set1_epi16(42)), opaque(_mm_set1_epi16(153)), opaque(_mm_set1_epi16(48)),
                       opaque(_mm_set1_epi16(100)), k128};
    size_t x = 0;
    for (; x + 16 <= w; x += 16) {
        // Eight chroma samples, each doubled for its two pixels.
        const __m128i ub = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
        const __m128i ud = _mm_unpacklo_epi8(ub, ub), vd = _mm_unpacklo_epi8(vb, vb);
        const Terms128 lo = terms128(_mm_sub_epi16(_mm_unpacklo_epi8(vd, zero), k128),
                                     _mm_sub_epi16(_mm_unpacklo_epi8(ud, zero), k128), k);
        const Terms128 hi = terms128(_mm_sub_epi16(_mm_unpackhi_epi8(vd, zero), k128),
                                     _mm_sub_epi16(_mm_unpackhi_epi8(ud, zero), k128), k);
        row16_sse2(y0 + x, lo, hi, k.k42, o0 + x * 4);
        if (y1) row16_sse2(y1 + x, lo, hi, k.k42, o1 + x * 4);
    }
    return x;
}
#endif

#if defined(MIROVEX_HAVE_AVX2_PATH)
// Sixteen pixels in one register of 16-bit lanes. Packing and unpacking work
// within each 128-bit half, so the lanes hold pixels 0-3 and 8-11 in the low
// half and 4-7 and 12-15 in the high half: the BGRA result then comes out in
// order.
struct Terms256 {
    __m256i e, f2, cr, cg, cb;  // as Terms128
};
struct Factors256 {
    __m256i k42, k153, k48, k100, k128;
};

MIROVEX_AVX2 inline __m256i opaque256(__m256i v) {
    asm("" : "+x"(v));
    return v;
}

// Bytes 0-3, 8-11, 4-7, 12-15 of sixteen, widened to 16-bit lanes.
MIROVEX_AVX2 inline __m256i widen_regrouped(__m128i bytes) {
    return _mm256_cvtepu8_epi16(_mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 1, 2, 0)));
}

// The terms from E and F (16-bit lanes, one per pixel or one per chroma sample).
MIROVEX_AVX2 inline Terms256 terms256(__m256i e, __m256i f, const Factors256& k) {
    Terms256 t;
    t.e = e;
    t.f2 = _mm256_add_epi16(f, f);
    t.cr = _mm256_add_epi16(_mm256_mullo_epi16(e, k.k153), k.k128);
    t.cg = _mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(e, k.k48), _mm256_mullo_epi16(f, k.k100)), k.k128);
    t.cb = _mm256_add_epi16(_mm256_slli_epi16(f, 2), k.k128);
    return t;
}

// Sixteen pixels of 16-bit y (already max(Y, 16) - 16, in the lane order
// above) to 64 bytes of BGRA.
MIROVEX_AVX2 inline void pixels16_avx2(__m256i y, const Terms256& t, __m256i k42, uint8_t* o) {
    const __m256i y42 = _mm256_mullo_epi16(y, k42);
    const __m256i b =
        _mm256_add_epi16(_mm256_add_epi16(y, t.f2), _mm256_srai_epi16(_mm256_add_epi16(y42, t.cb), 8));
    const __m256i g =
        _mm256_add_epi16(_mm256_sub_epi16(y, t.e), _mm256_srai_epi16(_mm256_add_epi16(y42, t.cg), 8));
    const __m256i r =
        _mm256_add_epi16(_mm256_add_epi16(y, t.e), _mm256_srai_epi16(_mm256_add_epi16(y42, t.cr), 8));
    const __m256i br = _mm256_packus_epi16(b, r);                       // B0-3,8-11 R0-3,8-11 | B4-7,12-15 R..
    const __m256i ga = _mm256_packus_epi16(g, _mm256_set1_epi16(255));  // G0-3,8-11 A         | G4-7,12-15 A
    const __m256i bg = _mm256_unpacklo_epi8(br, ga);
    const __m256i ra = _mm256_unpackhi_epi8(br, ga);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_unpacklo_epi16(bg, ra));       // pixels 0-3 | 4-7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_unpackhi_epi16(bg, ra));  // pixels 8-11 | 12-15
}

// Thirty-two pixels of a row: the 32-bit groups of four bytes go in the order
// 0, 2, 4, 6 | 1, 3, 5, 7, so that unpacking each half's low and high bytes
// gives pixels 0-15 and 16-31 in the lane order above.
MIROVEX_AVX2 inline void row32_avx2(const uint8_t* yr, const Terms256& lo, const Terms256& hi, __m256i k42,
                                    __m256i regroup, uint8_t* o) {
    const __m256i yb = _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(yr)), _mm256_set1_epi8(16));
    const __m256i y = _mm256_permutevar8x32_epi32(yb, regroup);
    const __m256i zero = _mm256_setzero_si256();
    pixels16_avx2(_mm256_unpacklo_epi8(y, zero), lo, k42, o);
    pixels16_avx2(_mm256_unpackhi_epi8(y, zero), hi, k42, o + 64);
}

MIROVEX_AVX2 size_t rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* o0,
                              uint8_t* o1, size_t w) {
    const __m256i k128 = _mm256_set1_epi16(128);
    const Factors256 k{opaque256(_mm256_set1_epi16(42)), opaque256(_mm256_set1_epi16(153)),
                       opaque256(_mm256_set1_epi16(48)), opaque256(_mm256_set1_epi16(100)), k128};
    const __m256i regroup = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    size_t x = 0;
    for (; x + 32 <= w; x += 32) {
        // Sixteen chroma samples: the terms are worked out once per sample,
        // in 16-bit lanes grouped like the luma, then each lane is doubled
        // for its two pixels.
        const __m256i uw = _mm256_permutevar8x32_epi32(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2))), regroup);
        const __m256i vw = _mm256_permutevar8x32_epi32(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2))), regroup);
        const Terms256 c = terms256(_mm256_sub_epi16(vw, k128), _mm256_sub_epi16(uw, k128), k);
        const Terms256 lo{_mm256_unpacklo_epi16(c.e, c.e), _mm256_unpacklo_epi16(c.f2, c.f2),
                          _mm256_unpacklo_epi16(c.cr, c.cr), _mm256_unpacklo_epi16(c.cg, c.cg),
                          _mm256_unpacklo_epi16(c.cb, c.cb)};
        const Terms256 hi{_mm256_unpackhi_epi16(c.e, c.e), _mm256_unpackhi_epi16(c.f2, c.f2),
                          _mm256_unpackhi_epi16(c.cr, c.cr), _mm256_unpackhi_epi16(c.cg, c.cg),
                          _mm256_unpackhi_epi16(c.cb, c.cb)};
        row32_avx2(y0 + x, lo, hi, k.k42, regroup, o0 + x * 4);
        if (y1) row32_avx2(y1 + x, lo, hi, k.k42, regroup, o1 + x * 4);
    }
    for (; x + 16 <= w; x += 16) {
        // Eight chroma samples, each doubled for its two pixels.
        const __m128i ub = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
        const Terms256 t = terms256(_mm256_sub_epi16(widen_regrouped(_mm_unpacklo_epi8(vb, vb)), k128),
                                    _mm256_sub_epi16(widen_regrouped(_mm_unpacklo_epi8(ub, ub)), k128), k);
        const __m128i m16 = _mm_set1_epi8(16);
        pixels16_avx2(widen_regrouped(_mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + x)), m16)),
                      t, k.k42, o0 + x * 4);
        if (y1)
            pixels16_avx2(
                widen_regrouped(_mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + x)), m16)), t,
                k.k42, o1 + x * 4);
    }
    return x;
}
#endif

// One or two rows (y1 null for one) that share a chroma row.
void convert_rows(ConversionPath path, const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v,
                  uint8_t* o0, uint8_t* o1, size_t w) {
    size_t x = 0;
#if defined(MIROVEX_HAVE_AVX2_PATH)
    if (path == ConversionPath::avx2) x = rows_avx2(y0, y1, u, v, o0, o1, w);
#endif
#if defined(__SSE2__)
    if (path == ConversionPath::sse2) x = rows_sse2(y0, y1, u, v, o0, o1, w);
#endif
    row_scalar(y0, u, v, o0, x, w);
    if (y1) row_scalar(y1, u, v, o1, x, w);
}

ConversionPath best_path() {
    if (cpu::has_avx2()) return ConversionPath::avx2;
#if defined(__SSE2__)
    return ConversionPath::sse2;
#else
    return ConversionPath::scalar;
#endif
}

}  // namespace

std::vector<ConversionPath> available_conversion_paths() {
    std::vector<ConversionPath> paths{ConversionPath::scalar};
#if defined(__SSE2__)
    paths.push_back(ConversionPath::sse2);
#endif
    if (cpu::has_avx2()) paths.push_back(ConversionPath::avx2);
    return paths;
}

void i420_to_bgra_on(ConversionPath path, std::span<const uint8_t> y, std::span<const uint8_t> u,
                     std::span<const uint8_t> v, size_t y_stride, size_t u_stride, size_t v_stride, uint32_t width,
                     uint32_t height, std::vector<uint8_t>& out) {
    const size_t w = width;
    out.resize(w * height * 4, 255);
    const size_t chroma_width = (w + 1) / 2;
    // Pictures up to 2560 wide go in pairs of rows that share their chroma
    // terms (at 1920 x 1080 and 2560 x 1440 a tenth to a fifth faster than
    // row by row); for wider ones two interleaved output rows cost more
    // memory traffic than the chroma terms save (measured at 3840 x 2160), so
    // those go row by row.
    const bool paired = w * 8 <= kPairedRowBytes;
    for (size_t r = 0; r < height; r += paired ? 2 : 1) {
        const size_t y_start = r * y_stride;
        const size_t u_start = (r / 2) * u_stride;
        const size_t v_start = (r / 2) * v_stride;
        if (y.size() < y_start + w || u.size() < u_start + chroma_width || v.size() < v_start + chroma_width) return;
        const bool has_next = paired && r + 1 < height;
        const bool next_fits = has_next && y.size() >= y_start + y_stride + w;
        uint8_t* o = out.data() + r * w * 4;
        convert_rows(path, y.data() + y_start, next_fits ? y.data() + y_start + y_stride : nullptr, u.data() + u_start,
                     v.data() + v_start, o, o + w * 4, w);
        if (has_next && !next_fits) return;
    }
}

void i420_to_bgra(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v,
                  size_t y_stride, size_t u_stride, size_t v_stride, uint32_t width, uint32_t height,
                  std::vector<uint8_t>& out) {
    static const ConversionPath path = best_path();
    i420_to_bgra_on(path, y, u, v, y_stride, u_stride, v_stride, width, height, out);
}

}  // namespace mirovex::viewer
