// Encoder throughput with the capture thread's settings: frames per second
// when encoding as fast as possible, and the CPU that costs, at 1920x1080 and
// 2560x1440, for two kinds of screen content:
//   desktop  the stand-in's synthetic desktop (colour bars, a moving block)
//   scroll   a detailed picture scrolling by 8 rows per frame (a busy screen)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "capture/color_convert.h"
#include "capture/h264_encoder.h"
#include "platform/standin/synthetic_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Frames {
    int w, h;
    std::vector<std::vector<uint8_t>> y, u, v;
};

// Converted I420 pictures, made before timing so that only encoding counts.
Frames make_frames(int w, int h, bool scroll, int count) {
    Frames f{w, h, {}, {}, {}};
    const size_t pitch = size_t(w) * 4;
    std::vector<uint8_t> texture;
    if (scroll) {
        // A picture twice the height, of text-like noise on white.
        texture.resize(pitch * h * 2);
        std::mt19937 rng(5);
        for (size_t i = 0; i < texture.size(); i += 4) {
            uint8_t c = (rng() % 5 == 0) ? static_cast<uint8_t>(rng() % 80) : 255;
            texture[i] = texture[i + 1] = texture[i + 2] = c;
            texture[i + 3] = 255;
        }
    }
    std::vector<uint8_t> bgra(pitch * h);
    for (int n = 0; n < count; ++n) {
        if (scroll) {
            size_t offset = size_t(n * 8 % h) * pitch;
            std::copy_n(texture.begin() + offset, bgra.size(), bgra.begin());
        } else {
            for (int yy = 0; yy < h; ++yy)
                for (int x = 0; x < w; ++x) {
                    auto c = mirovex::platform::standin::synthetic_pixel(n, x, yy, w, h);
                    uint8_t* p = &bgra[yy * pitch + x * 4];
                    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
                }
        }
        f.y.emplace_back(size_t(w) * h);
        f.u.emplace_back(size_t(w / 2) * (h / 2));
        f.v.emplace_back(size_t(w / 2) * (h / 2));
        mirovex::capture::bgra_to_i420(bgra, pitch, w, h, f.y.back(), f.u.back(), f.v.back());
    }
    return f;
}

void run(int w, int h, bool scroll) {
    const int distinct = 60, frames = 300;
    Frames input = make_frames(w, h, scroll, distinct);
    mirovex::capture::H264Encoder encoder;
    size_t bytes = 0;
    // One untimed picture: the configuration happens here.
    bytes += encoder.encode(input.y[0].data(), input.u[0].data(), input.v[0].data(), w, h).size();
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    for (int n = 1; n <= frames; ++n) {
        int k = n % distinct;
        bytes += encoder.encode(input.y[k].data(), input.u[k].data(), input.v[k].data(), w, h).size();
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    double fps = frames / wall;
    double cpu_ms = cpu / frames * 1000;
    std::printf("%4dx%-4d %-7s %7.1f frames/s  CPU %5.0f%% of one core while flat out, %6.2f ms CPU per frame,"
                " %5.0f%% of one core at 30 frames/s, %7.1f kB per frame\n",
                w, h, scroll ? "scroll" : "desktop", fps, cpu / wall * 100, cpu_ms, cpu_ms * 30 / 10,
                bytes / 1000.0 / (frames + 1));
}

}  // namespace

int main() {
    std::printf("OpenH264 with the capture settings (4.5 Mbit/s, 30 fps, intra period 60, screen content);"
                " %u cores on this machine\n",
                std::thread::hardware_concurrency());
    for (auto [w, h] : {std::pair{1920, 1080}, {2560, 1440}})
        for (bool scroll : {false, true}) run(w, h, scroll);
    return 0;
}
