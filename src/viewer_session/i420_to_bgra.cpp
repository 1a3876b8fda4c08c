#include "viewer_session/i420_to_bgra.h"

#include <algorithm>

namespace mirovex::viewer {
namespace {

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

}  // namespace

void i420_to_bgra(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v,
                  size_t y_stride, size_t u_stride, size_t v_stride, uint32_t width, uint32_t height,
                  std::vector<uint8_t>& out) {
    const size_t w = width;
    out.resize(w * height * 4, 255);
    const size_t chroma_width = (w + 1) / 2;
    for (size_t r = 0; r < height; ++r) {
        const size_t y_start = r * y_stride;
        const size_t u_start = (r / 2) * u_stride;
        const size_t v_start = (r / 2) * v_stride;
        if (y.size() < y_start + w || u.size() < u_start + chroma_width || v.size() < v_start + chroma_width) return;
        const uint8_t* yr = y.data() + y_start;
        const uint8_t* ur = u.data() + u_start;
        const uint8_t* vr = v.data() + v_start;
        uint8_t* o = out.data() + r * w * 4;
        // Each chroma sample serves two pixels: its terms are worked out once.
        for (size_t x = 0; x < w; x += 2) {
            const int32_t cu = ur[x / 2];
            const int32_t e = static_cast<int32_t>(vr[x / 2]) - 128;
            const Chroma c{409 * e - 4640, -208 * e - 100 * cu + 8160, 516 * cu - 70688};
            put_pixel(o + x * 4, yr[x], c);
            if (x + 1 < w) put_pixel(o + x * 4 + 4, yr[x + 1], c);
        }
    }
}

}  // namespace mirovex::viewer
