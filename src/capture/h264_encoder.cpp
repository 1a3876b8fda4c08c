#include "capture/h264_encoder.h"

#include <algorithm>

#include <wels/codec_api.h>

#include "common/log.h"

namespace mirovex::capture {
namespace {

// The library's own trace goes to the log under its own target, so nothing
// but log records reaches standard output and error.
void trace_to_log(void*, int, const char* text) {
    if (!text) return;
    std::string_view line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    log::debug(kOpenH264LogTarget, "{}", line);
}

}  // namespace

Error wrap_encoder_init_error(std::string_view library_error) {
    return Error::format("OpenH264 encoder init failed: {}", library_error);
}

H264Encoder::H264Encoder(int target_bitrate) : target_bitrate_(target_bitrate) {
    int rc = WelsCreateSVCEncoder(&encoder_);
    if (rc != 0 || !encoder_) {
        if (encoder_) WelsDestroySVCEncoder(encoder_);
        encoder_ = nullptr;
        throw wrap_encoder_init_error(fmt::format("WelsCreateSVCEncoder returned {}", rc));
    }
    WelsTraceCallback callback = &trace_to_log;
    if (encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback) != 0) {
        WelsDestroySVCEncoder(encoder_);
        encoder_ = nullptr;
        throw wrap_encoder_init_error("the trace callback was refused");
    }
}

H264Encoder::~H264Encoder() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
}

void H264Encoder::force_intra_frame() { encoder_->ForceIntraFrame(true); }

bool H264Encoder::supports(uint32_t width, uint32_t height) {
    return std::max(width, height) <= 3840 && std::min(width, height) <= 2160;
}

bool H264Encoder::configure(uint32_t width, uint32_t height) {
    if (!supports(width, height)) {
        last_error_ = fmt::format("picture size {}x{} is not supported", width, height);
        return false;
    }
    // Records which call failed, for last_error().
    auto failed = [this](const char* call, int rc) {
        last_error_ = fmt::format("{} returned {}", call, rc);
        return false;
    };
    SEncParamExt p{};
    if (int rc = encoder_->GetDefaultParams(&p); rc != 0) return failed("GetDefaultParams", rc);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = target_bitrate_;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = 30.0f;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = 30.0f;
    layer.iSpatialBitrate = target_bitrate_;
    layer.iMaxSpatialBitrate = target_bitrate_;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 60;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;

    if (!configured_) {
        if (int rc = encoder_->InitializeExt(&p); rc != 0) return failed("InitializeExt", rc);
        int trace = WELS_LOG_QUIET;
        if (int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0)
            return failed("SetOption(ENCODER_OPTION_TRACE_LEVEL)", rc);
        int format = videoFormatI420;
        if (int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
            return failed("SetOption(ENCODER_OPTION_DATAFORMAT)", rc);
    } else {
        if (int rc = encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0)
            return failed("SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT)", rc);
        encoder_->ForceIntraFrame(true);
    }
    configured_ = true;
    width_ = width;
    height_ = height;
    return true;
}

bool H264Encoder::prepare(uint32_t width, uint32_t height) {
    if (configured_ && width == width_ && height == height_) return true;
    return configure(width, height);
}

void H264Encoder::warm_up() {
    if (!configured_) return;
    const std::vector<uint8_t> luma(size_t{width_} * height_, 16), chroma(size_t{width_ / 2} * (height_ / 2), 128);
    for (int i = 0; i < 2; ++i) {
        force_intra_frame();
        encode(luma.data(), chroma.data(), chroma.data(), width_, height_);
    }
    force_intra_frame();
}

std::vector<uint8_t> H264Encoder::encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                                         uint32_t height) {
    last_error_.clear();
    if (!prepare(width, height)) return {};
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = static_cast<int>(width);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width / 2);
    pic.pData[0] = const_cast<uint8_t*>(y);
    pic.pData[1] = const_cast<uint8_t*>(u);
    pic.pData[2] = const_cast<uint8_t*>(v);
    pic.iPicWidth = static_cast<int>(width);
    pic.iPicHeight = static_cast<int>(height);
    pic.uiTimeStamp = 0;
    SFrameBSInfo info{};
    if (int rc = encoder_->EncodeFrame(&pic, &info); rc != 0) {
        last_error_ = fmt::format("EncodeFrame returned {}", rc);
        return {};
    }

    std::vector<uint8_t> out;
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

}  // namespace mirovex::capture
