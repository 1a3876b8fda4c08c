// The codec catalogue from which offers and answers are negotiated. This
// transport carries H.264 video only; an engine holds the H.264 variants a
// peer is willing to send or receive, each with its payload type and RTCP
// feedback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirovex::rtc {

enum class MediaKind { Audio, Video };

struct RtcpFeedback {
    std::string type;       // "nack", "ccm", "goog-remb", ...
    std::string parameter;  // "pli", "fir" or empty
    bool operator==(const RtcpFeedback&) const = default;
};

// What a codec is, independent of the payload type it gets in a session.
struct CodecCapability {
    std::string mime_type;  // "video/H264"
    uint32_t clock_rate = 0;
    uint16_t channels = 0;
    std::string sdp_fmtp_line;  // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
    std::vector<RtcpFeedback> rtcp_feedback;
    bool operator==(const CodecCapability&) const = default;
};

struct CodecParameters {
    CodecCapability capability;
    uint8_t payload_type = 0;
    bool operator==(const CodecParameters&) const = default;
};

class MediaEngine {
public:
    // Adds a codec. Throws Error for audio (not carried), a codec other than
    // H.264 at 90 kHz, a payload type outside 96..127 or one already taken.
    void register_codec(const CodecParameters& codec, MediaKind kind);
    // The H.264 variants a peer with no special needs offers and accepts:
    // Constrained Baseline and Baseline in packetization modes 1 and 0, and
    // High 640032 in mode 1, each with goog-remb, ccm fir, nack, nack pli.
    void register_default_codecs();

    const std::vector<CodecParameters>& video_codecs() const { return video_; }

private:
    std::vector<CodecParameters> video_;
};

// The viewer's engine: H.264 payload types 102 (Constrained Baseline, mode 1),
// 104 (Constrained Baseline, mode 0) and 106 (Baseline, mode 1), each with the
// feedback goog-remb, ccm fir, nack, nack pli in that order.
MediaEngine register_h264_codecs();

// An engine with register_default_codecs() applied.
MediaEngine default_media_engine();

namespace h264 {

// The format parameters that decide whether two H.264 codecs interoperate.
enum class Profile { ConstrainedBaseline, Baseline, Main, ConstrainedHigh, High, Other };
struct FormatParameters {
    Profile profile = Profile::Baseline;
    uint8_t profile_idc = 0x42;
    uint8_t level_idc = 0x0a;
    int packetization_mode = 0;
    bool level_asymmetry_allowed = false;
};
FormatParameters parse_fmtp(const std::string& fmtp);

// Same profile and packetization mode (levels may differ).
bool compatible(const std::string& fmtp_a, const std::string& fmtp_b);

}  // namespace h264

}  // namespace mirovex::rtc
