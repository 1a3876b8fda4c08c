// The viewer's picture path: H.264 decoding per picture (OpenH264, the
// viewer's decoder settings) of a screen-like stream encoded by the host's
// encoder, at 1280x720 and 1920x1080; the stream's first key picture on a
// fresh decoder and on one warmed up for the size, and the warm-up; then
// i420_to_bgra (the path it runs, and each other path of this machine)
// beside libyuv's I420ToARGB (libyuv's "ARGB" is B, G, R, A in memory, the
// same layout) on the same decoded planes. Conversion times are medians
// (best of three rounds), the others medians of five.
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "capture/color_convert.h"
#include "capture/h264_encoder.h"
#include "viewer_session/i420_to_bgra.h"
#include "viewer_session/video_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIdrEvery = 30;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A desktop-like picture: flat panels, a window of text-like noise that stays
// put, and a block that moves with the frame index so every picture changes.
void draw(std::vector<uint8_t>& bgra, int w, int h, int index) {
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
            const bool window = x > w / 8 && x < w * 7 / 8 && y > h / 8 && y < h * 7 / 8;
            const uint8_t base = window ? ((rng() & 7) == 0 ? 30 : 245) : static_cast<uint8_t>(60 + y * 100 / h);
            p[0] = base, p[1] = base, p[2] = window ? base : 40, p[3] = 255;
        }
    const int bx = (index * 17) % (w - 200), by = (index * 11) % (h - 120);
    for (int y = by; y < by + 120; ++y)
        for (int x = bx; x < bx + 200; ++x) {
            uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
            p[0] = 200, p[1] = 120, p[2] = 30;
        }
}

void bench_size(int w, int h, int frames) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4), y(size_t(w) * h), u(size_t(w) * h / 4), v(u.size());
    mirovex::capture::H264Encoder enc;
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < frames; ++i) {
        draw(bgra, w, h, i);
        mirovex::capture::bgra_to_i420(bgra, size_t(w) * 4, w, h, y, u, v);
        if (i % kIdrEvery == 0) enc.force_intra_frame();
        units.push_back(enc.encode(y.data(), u.data(), v.data(), w, h));
    }
    size_t bytes = 0;
    for (const auto& unit : units) bytes += unit.size();

    mirovex::viewer::H264Decoder dec;
    std::vector<double> idr_ms, p_ms;
    std::optional<mirovex::viewer::DecodedPicture> last;
    for (size_t i = 0; i < units.size(); ++i) {
        const auto t0 = Clock::now();
        auto pic = dec.decode(units[i]);
        (i % kIdrEvery == 0 ? idr_ms : p_ms).push_back(ms_since(t0));
        if (pic) last = pic;
    }
    if (!last) {
        std::printf("%dx%d: no picture decoded\n", w, h);
        return;
    }
    // The first key picture, cold and after a warm-up, on fresh decoders.
    std::vector<double> cold_ms, warm_up_ms, warm_ms;
    for (int i = 0; i < 5; ++i) {
        mirovex::viewer::H264Decoder cold;
        auto t0 = Clock::now();
        cold.decode(units[0]);
        cold_ms.push_back(ms_since(t0));
        mirovex::viewer::H264Decoder warm;
        t0 = Clock::now();
        warm.warm_up({uint32_t(w), uint32_t(h)});
        warm_up_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        warm.decode(units[0]);
        warm_ms.push_back(ms_since(t0));
    }

    // Copy the last picture's planes: the decoder's memory is only lent.
    const auto& p = *last;
    const std::vector<uint8_t> py(p.y, p.y + p.y_stride * p.height), pu(p.u, p.u + p.uv_stride * p.height / 2),
        pv(p.v, p.v + p.uv_stride * p.height / 2);

    using mirovex::viewer::ConversionPath;
    auto convert_ms = [&](auto convert) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            std::vector<double> t;
            for (int i = 0; i < 100; ++i) {
                const auto t0 = Clock::now();
                convert();
                t.push_back(ms_since(t0));
            }
            best = std::min(best, median(t));
        }
        return best;
    };
    std::vector<uint8_t> ours_out, theirs_out(size_t(w) * h * 4);
    const double theirs = convert_ms([&] {
        libyuv::I420ToARGB(py.data(), int(p.y_stride), pu.data(), int(p.uv_stride), pv.data(), int(p.uv_stride),
                           theirs_out.data(), w * 4, w, h);
    });
    const double ours = convert_ms([&] {
        mirovex::viewer::i420_to_bgra(py, pu, pv, p.y_stride, p.uv_stride, p.uv_stride, p.width, p.height, ours_out);
    });
    int max_diff = 0;
    for (size_t i = 0; i < ours_out.size(); ++i) max_diff = std::max(max_diff, std::abs(ours_out[i] - theirs_out[i]));

    std::printf("%dx%d: %d pictures, %.1f KiB per picture encoded\n", w, h, frames, bytes / 1024.0 / frames);
    std::printf("  decode: median %.2f ms per picture (IDR pictures %.2f ms, others %.2f ms)\n",
                median([&] {
                    auto all = idr_ms;
                    all.insert(all.end(), p_ms.begin(), p_ms.end());
                    return all;
                }()),
                median(idr_ms), median(p_ms));
    std::printf("  first key picture on a fresh decoder %.2f ms, after a warm-up at the size %.2f ms"
                " (the warm-up itself %.2f ms)\n",
                median(cold_ms), median(warm_ms), median(warm_up_ms));
    std::printf("  i420_to_bgra %.3f ms, libyuv I420ToARGB %.3f ms (ratio %.2f), largest channel difference %d\n",
                ours, theirs, ours / theirs, max_diff);
    for (ConversionPath path : mirovex::viewer::available_conversion_paths()) {
        const double t = convert_ms([&] {
            mirovex::viewer::i420_to_bgra_on(path, py, pu, pv, p.y_stride, p.uv_stride, p.uv_stride, p.width,
                                             p.height, ours_out);
        });
        const char* name = path == ConversionPath::avx2 ? "avx2" : path == ConversionPath::sse2 ? "sse2" : "scalar";
        std::printf("    %-6s path %.3f ms (ratio %.2f)\n", name, t, t / theirs);
    }
}

}  // namespace

int main() {
    std::printf("single thread; %u cores on this machine\n", std::thread::hardware_concurrency());
    bench_size(1280, 720, 120);
    bench_size(1920, 1080, 120);
    return 0;
}
