// bgra_to_i420 against libyuv's ARGBToI420 (libyuv's "ARGB" is B, G, R, A in
// memory) on the same 1920x1080 picture, in one run. libyuv averages each
// 2x2 block for chroma, so the outputs differ; only the time is compared.
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "capture/color_convert.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double median_ms(F&& f, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const int w = 1920, h = 1080, pitch = w * 4, runs = 300;
    std::vector<uint8_t> src(size_t(pitch) * h);
    std::mt19937 rng(1);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());

    // Alternate the two a few times so that neither gets a warmer machine.
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, median_ms([&] { mirovex::capture::bgra_to_i420(src, pitch, w, h, y, u, v); }, runs));
        theirs = std::min(theirs, median_ms([&] {
            libyuv::ARGBToI420(src.data(), pitch, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
        }, runs));
    }
    std::printf("bgra_to_i420 1920x1080: %.3f ms per picture (median of %d, best of 3 rounds)\n", ours, runs);
    std::printf("libyuv ARGBToI420 1920x1080: %.3f ms per picture\n", theirs);
    std::printf("ratio bgra_to_i420 / ARGBToI420: %.2f (single thread; %u cores on this machine)\n", ours / theirs,
                std::thread::hardware_concurrency());
    return 0;
}
