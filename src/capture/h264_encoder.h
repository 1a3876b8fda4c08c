// The screen encoder: OpenH264 with fixed settings for screen content in real
// time (4.5 Mbit/s, 30 frames/s, intra period 60, Baseline, one slice).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

class ISVCEncoder;

namespace mirovex::capture {

// The log target of the library's own trace (debug level).
inline constexpr const char* kOpenH264LogTarget = "openh264";

// "OpenH264 encoder init failed: {library_error}".
Error wrap_encoder_init_error(std::string_view library_error);

class H264Encoder {
public:
    static constexpr int kScreenBitrate = 4'500'000;

    // Creates the encoder, its trace routed to the log; it is configured by
    // prepare() or the first encode, with this target bit rate. Throws the
    // wrapped init error.
    explicit H264Encoder(int target_bitrate = kScreenBitrate);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Configures the encoder for pictures of this size unless it already
    // is (the first configuration initialises it, about 40 MB); false when
    // the library refuses. encode() does the same on its own.
    bool prepare(uint32_t width, uint32_t height);

    // Encodes two flat pictures of the configured size and drops their bytes,
    // so that the library's buffers are in use before the stream starts (its
    // first two pictures cost several times a steady one); the next picture
    // is an IDR picture. Nothing when the encoder is not configured.
    void warm_up();

    // Makes the next picture an IDR picture (the result is not looked at).
    void force_intra_frame();

    // Encodes one I420 picture (strides width, width / 2, width / 2). The
    // encoder is configured first when it never was or when the size differs
    // from the last configured size (then the next picture is an IDR). The
    // result is the Annex-B bytes of every NAL unit, in the encoder's order;
    // empty when nothing was produced or the step failed (a picture whose
    // longer side exceeds 3840 or shorter side exceeds 2160 always fails).
    std::vector<uint8_t> encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                                uint32_t height);
    // Why the last encode step failed; empty after one that did not.
    const std::string& last_error() const { return last_error_; }

    // Whether the library encodes pictures of this size at all (longer side
    // at most 3840, shorter side at most 2160).
    static bool supports(uint32_t width, uint32_t height);

private:
    bool configure(uint32_t width, uint32_t height);

    ISVCEncoder* encoder_ = nullptr;
    int target_bitrate_;
    std::string last_error_;
    bool configured_ = false;
    uint32_t width_ = 0, height_ = 0;
};

}  // namespace mirovex::capture
