// bgra_to_i420 against libyuv's ARGBToI420 (libyuv's "ARGB" is B, G, R, A in
// memory) on the same 1920x1080 pictures, in one run: hot (one picture over
// and over, in the cache) and cold (a round of pictures larger than the
// cache, as a fresh desktop frame is). libyuv averages each 2x2 block for
// chroma, so the outputs differ; only the time is compared.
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
    const size_t pictures = 24;  // about 200 MB: no cache holds them
    std::vector<std::vector<uint8_t>> srcs(pictures, std::vector<uint8_t>(size_t(pitch) * h));
    std::mt19937 rng(1);
    for (auto& src : srcs)
        for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());

    auto ours_on = [&](const std::vector<uint8_t>& src) { mirovex::capture::bgra_to_i420(src, pitch, w, h, y, u, v); };
    auto theirs_on = [&](const std::vector<uint8_t>& src) {
        libyuv::ARGBToI420(src.data(), pitch, y.data(), w, u.data(), w / 2, v.data(), w / 2, w, h);
    };
    // Alternate the two a few times so that neither gets a warmer machine.
    double ours_hot = 1e9, theirs_hot = 1e9, ours_cold = 1e9, theirs_cold = 1e9;
    for (int round = 0; round < 3; ++round) {
        ours_hot = std::min(ours_hot, median_ms([&] { ours_on(srcs[0]); }, runs));
        theirs_hot = std::min(theirs_hot, median_ms([&] { theirs_on(srcs[0]); }, runs));
        size_t next = 0;
        ours_cold = std::min(ours_cold, median_ms([&] { ours_on(srcs[next++ % pictures]); }, runs));
        theirs_cold = std::min(theirs_cold, median_ms([&] { theirs_on(srcs[next++ % pictures]); }, runs));
    }
    std::printf("1920x1080, ms per picture (median of %d, best of 3 rounds, single thread, %u cores here)\n", runs,
                std::thread::hardware_concurrency());
    std::printf("  hot:  bgra_to_i420 %.3f  libyuv ARGBToI420 %.3f  ratio %.2f\n", ours_hot, theirs_hot,
                ours_hot / theirs_hot);
    std::printf("  cold: bgra_to_i420 %.3f  libyuv ARGBToI420 %.3f  ratio %.2f\n", ours_cold, theirs_cold,
                ours_cold / theirs_cold);
    return 0;
}
