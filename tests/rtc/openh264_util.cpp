#include "openh264_util.h"

#include <cstring>

#include <wels/codec_api.h>

#include "common/error.h"

namespace mirovex::rtc::testing {

H264Encoder::H264Encoder(int width, int height, int bitrate, float fps, bool noisy)
    : width_(width), height_(height), noisy_(noisy) {
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) throw Error("OpenH264 encoder creation failed");
    SEncParamBase p{};
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = fps;
    if (enc_->Initialize(&p) != 0) throw Error("OpenH264 encoder initialisation failed");
    picture_.resize(static_cast<size_t>(width * height * 3 / 2));
}

H264Encoder::~H264Encoder() {
    if (enc_) {
        enc_->Uninitialize();
        WelsDestroySVCEncoder(enc_);
    }
}

Bytes H264Encoder::encode(int index, bool idr) {
    uint8_t* y = picture_.data();
    uint8_t* u = y + width_ * height_;
    uint8_t* v = u + width_ * height_ / 4;
    for (int r = 0; r < height_; ++r)
        for (int c = 0; c < width_; ++c) {
            uint32_t v = static_cast<uint32_t>(c + r + 3 * index);
            if (noisy_) v += (static_cast<uint32_t>(r * 7919 + c * 104729 + index * 15485863) * 2654435761u) >> 27;
            y[r * width_ + c] = static_cast<uint8_t>(v);
        }
    std::memset(u, static_cast<uint8_t>(128 + index % 64), static_cast<size_t>(width_ * height_ / 4));
    std::memset(v, static_cast<uint8_t>(128 - index % 64), static_cast<size_t>(width_ * height_ / 4));
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    pic.iStride[1] = pic.iStride[2] = width_ / 2;
    pic.pData[0] = y;
    pic.pData[1] = u;
    pic.pData[2] = v;
    pic.uiTimeStamp = static_cast<long long>(index) * 33;
    if (idr) enc_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) throw Error("OpenH264 encoding failed");
    Bytes out;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

H264Decoder::H264Decoder() {
    if (WelsCreateDecoder(&dec_) != 0 || !dec_) throw Error("OpenH264 decoder creation failed");
    SDecodingParam p{};
    if (dec_->Initialize(&p) != 0) throw Error("OpenH264 decoder initialisation failed");
}

H264Decoder::~H264Decoder() {
    if (dec_) {
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
    }
}

bool H264Decoder::decode(const Bytes& au) {
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    if (dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info) != 0) return false;
    if (info.iBufferStatus != 1 || !planes[0]) return false;
    width_ = info.UsrData.sSystemBuffer.iWidth;
    height_ = info.UsrData.sSystemBuffer.iHeight;
    return true;
}

}  // namespace mirovex::rtc::testing
