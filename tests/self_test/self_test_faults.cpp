// Runs the self-test with one of its built-in inputs broken, reporting the
// way the program does ("Error: ..." on standard error, exit code 1), so that
// each check can be seen failing.
#include <cstdio>
#include <cstring>
#include <map>

#include "capture/h264_encoder.h"
#include "common/error.h"
#include "common/log.h"
#include "common/runtime.h"
#include "main/self_test.h"

using namespace mirovex;

namespace {

// The built-in encoder for every picture but those at `bitrate`, which get
// what `make` returns.
SelfTestEncoder replace_at(int bitrate, std::function<SelfTestEncoded()> make) {
    return [bitrate, make, real = builtin_self_test_inputs().encode](const uint8_t* y, const uint8_t* u,
                                                                     const uint8_t* v, uint32_t w, uint32_t h,
                                                                     int rate) {
        return rate == bitrate ? make() : real(y, u, v, w, h, rate);
    };
}

SelfTestEncoded yields_nothing() { return {}; }
SelfTestEncoded fails() { return {{}, "EncodeFrame returned 1"}; }

// A 160 x 90 picture where 320 x 180 was asked for.
SelfTestEncoded smaller_picture() {
    std::vector<uint8_t> y(160 * 90, 120), u(80 * 45, 128), v(80 * 45, 128);
    capture::H264Encoder enc;
    return {enc.encode(y.data(), u.data(), v.data(), 160, 90), {}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: self_test_faults <fault>\n");
        return 2;
    }
    SelfTestInputs in = builtin_self_test_inputs();
    const std::map<std::string, std::function<void()>> faults = {
        {"none", [] {}},
        {"proof-vector", [&] { in.expected_proof_v1[0] = in.expected_proof_v1[0] == 'A' ? 'B' : 'A'; }},
        {"key-code", [&] { in.key_codes.push_back("NoSuchKey"); }},
        {"encoder-init", [&] {
             in.encode = [](auto...) -> SelfTestEncoded {
                 throw capture::wrap_encoder_init_error("WelsCreateSVCEncoder returned 1");
             };
         }},
        {"encoder-empty", [&] { in.encode = replace_at(1'500'000, yields_nothing); }},
        {"encoder-fails", [&] { in.encode = replace_at(1'500'000, fails); }},
        {"round-trip-empty", [&] { in.encode = replace_at(2'000'000, yields_nothing); }},
        {"round-trip-fails", [&] { in.encode = replace_at(2'000'000, fails); }},
        {"round-trip-size", [&] { in.encode = replace_at(2'000'000, smaller_picture); }},
        {"round-trip-colour", [&] { in.round_trip_b = 100; }},
    };
    const auto fault = faults.find(argv[1]);
    if (fault == faults.end()) {
        std::fprintf(stderr, "unknown fault %s\n", argv[1]);
        return 2;
    }
    fault->second();
    log::install_from_environment();
    try {
        Runtime rt;
        block_on(rt, [&]() -> Task<> { co_await run_self_test(in); });
        rt.shutdown();
    } catch (...) {
        const std::string report = format_error_report(error_from_exception(std::current_exception()));
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return 0;
}
