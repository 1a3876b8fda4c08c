#include "rtc/media_engine.h"

#include "common/error.h"
#include "common/text.h"

namespace mirovex::rtc {
namespace {

std::vector<RtcpFeedback> video_feedback() {
    return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

CodecParameters h264_codec(uint8_t pt, const char* fmtp) {
    return CodecParameters{{"video/H264", 90000, 0, fmtp, video_feedback()}, pt};
}

}  // namespace

void MediaEngine::register_codec(const CodecParameters& codec, MediaKind kind) {
    if (kind != MediaKind::Video) throw Error("Audio codecs are not supported by this transport");
    if (!equals_ignore_ascii_case(codec.capability.mime_type, "video/H264") || codec.capability.clock_rate != 90000)
        throw Error::format("Unsupported codec {}/{}", codec.capability.mime_type, codec.capability.clock_rate);
    if (codec.payload_type < 96 || codec.payload_type > 127)
        throw Error::format("Payload type {} is outside the dynamic range", codec.payload_type);
    for (const auto& c : video_)
        if (c.payload_type == codec.payload_type)
            throw Error::format("Payload type {} is already registered", codec.payload_type);
    video_.push_back(codec);
}

void MediaEngine::register_default_codecs() {
    register_codec(h264_codec(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"), MediaKind::Video);
    register_codec(h264_codec(104, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f"), MediaKind::Video);
    register_codec(h264_codec(106, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"), MediaKind::Video);
    register_codec(h264_codec(108, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"), MediaKind::Video);
    register_codec(h264_codec(112, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032"), MediaKind::Video);
}

MediaEngine register_h264_codecs() {
    MediaEngine engine;
    engine.register_codec(h264_codec(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
                          MediaKind::Video);
    engine.register_codec(h264_codec(104, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"),
                          MediaKind::Video);
    engine.register_codec(h264_codec(106, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"),
                          MediaKind::Video);
    return engine;
}

MediaEngine default_media_engine() {
    MediaEngine engine;
    engine.register_default_codecs();
    return engine;
}

namespace h264 {

FormatParameters parse_fmtp(const std::string& fmtp) {
    FormatParameters p;
    std::string_view rest = fmtp;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = ascii_lower(item.substr(0, eq));
        std::string_view value = item.substr(eq + 1);
        if (key == "packetization-mode") {
            p.packetization_mode = value == "1" ? 1 : value == "2" ? 2 : 0;
        } else if (key == "level-asymmetry-allowed") {
            p.level_asymmetry_allowed = value == "1";
        } else if (key == "profile-level-id" && value.size() == 6) {
            unsigned v = 0;
            bool ok = true;
            for (char c : value) {
                int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
                if (d < 0) ok = false;
                v = v * 16 + (d < 0 ? 0 : d);
            }
            if (!ok) continue;
            p.profile_idc = static_cast<uint8_t>(v >> 16);
            uint8_t iop = static_cast<uint8_t>(v >> 8);
            p.level_idc = static_cast<uint8_t>(v);
            bool set1 = iop & 0x40;
            switch (p.profile_idc) {
                case 0x42: p.profile = set1 ? Profile::ConstrainedBaseline : Profile::Baseline; break;
                case 0x4d: p.profile = (iop & 0x80) ? Profile::ConstrainedBaseline : Profile::Main; break;
                case 0x58: p.profile = (iop & 0xc0) == 0xc0 ? Profile::ConstrainedBaseline : Profile::Other; break;
                case 0x64: p.profile = (iop & 0x0c) == 0x0c ? Profile::ConstrainedHigh : Profile::High; break;
                default: p.profile = Profile::Other; break;
            }
        }
    }
    return p;
}

bool compatible(const std::string& fmtp_a, const std::string& fmtp_b) {
    FormatParameters a = parse_fmtp(fmtp_a), b = parse_fmtp(fmtp_b);
    if (a.packetization_mode != b.packetization_mode || a.profile != b.profile) return false;
    return a.profile != Profile::Other || a.profile_idc == b.profile_idc;
}

}  // namespace h264
}  // namespace mirovex::rtc
