// OpenH264 for tests and the benchmark: an encoder of synthetic pictures
// (a moving gradient, with noise when asked, so that the encoder spends its
// bit rate) and a decoder that reports picture sizes.
#pragma once

#include <cstdint>

#include "common/base64.h"

class ISVCEncoder;
class ISVCDecoder;

namespace mirovex::rtc::testing {

class H264Encoder {
public:
    H264Encoder(int width, int height, int bitrate, float fps, bool noisy = false);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    // The Annex-B access unit of picture `index`; an IDR when asked.
    Bytes encode(int index, bool idr = false);

private:
    ISVCEncoder* enc_ = nullptr;
    int width_, height_;
    bool noisy_;
    Bytes picture_;
};

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;
    // True when the unit gave a picture; its size is stored.
    bool decode(const Bytes& access_unit);
    int width() const { return width_; }
    int height() const { return height_; }

private:
    ISVCDecoder* dec_ = nullptr;
    int width_ = 0, height_ = 0;
};

}  // namespace mirovex::rtc::testing
