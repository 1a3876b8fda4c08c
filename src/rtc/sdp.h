// Session descriptions: the subset of SDP this transport negotiates (BUNDLE,
// rtcp-mux, H.264 video sections, one SCTP application section, ICE and DTLS
// attributes, candidates). Session-level ICE and DTLS attributes are folded
// into every media section when parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/media_engine.h"

namespace mirovex::rtc::sdp {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
enum class Setup { ActPass, Active, Passive };

const char* to_string(Direction d);
const char* to_string(Setup s);
// The direction as seen from the other side (sendonly <-> recvonly).
Direction reverse(Direction d);

struct Fingerprint {
    std::string algorithm;  // lower case: "sha-256"
    std::string value;      // upper-case hex pairs joined by ":"
    bool operator==(const Fingerprint&) const = default;
};

struct Codec {
    uint8_t payload_type = 0;
    std::string encoding;  // "H264"
    uint32_t clock_rate = 0;
    uint16_t channels = 0;
    std::string fmtp;
    std::vector<RtcpFeedback> feedback;
};

struct Media {
    std::string kind;      // "video", "audio", "application", ...
    uint16_t port = 9;     // 0: rejected section, unless bundle-only
    std::string protocol;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
    std::vector<std::string> formats;
    std::string mid;
    Direction direction = Direction::SendRecv;
    std::vector<Codec> codecs;  // in the order of `formats`
    std::string ice_ufrag;
    std::string ice_pwd;
    bool ice_trickle = false;
    std::vector<Fingerprint> fingerprints;
    std::optional<Setup> setup;
    std::vector<std::string> candidates;  // "candidate:..." lines without "a="
    bool end_of_candidates = false;
    // Port 0 with a=bundle-only: to be taken only inside the BUNDLE group,
    // on the transport of its tagged section.
    bool bundle_only = false;
    bool rtcp_mux = false;
    bool rtcp_rsize = false;
    std::optional<uint16_t> sctp_port;
    std::optional<uint64_t> max_message_size;
    std::vector<uint32_t> ssrcs;
    std::string cname;
    std::string msid;  // "<stream id> <track id>"

    bool is_rtp() const { return protocol.find("RTP") != std::string::npos; }
    bool is_sctp() const { return protocol.find("SCTP") != std::string::npos; }
    const Codec* codec(uint8_t pt) const;
};

struct Description {
    uint64_t session_id = 0;
    uint64_t session_version = 0;
    std::vector<std::string> bundle_mids;
    std::vector<Media> media;

    const Media* find_mid(std::string_view mid) const;
    bool bundles(std::string_view mid) const;
    // Whether the section is in use: a port, or bundle-only inside the group.
    bool live(const Media& m) const { return m.port != 0 || (m.bundle_only && bundles(m.mid)); }
};

// What one description may hold: far more than any real offer (a browser's
// has a handful of sections, a few dozen formats and a few hundred attribute
// lines per section), so that a hostile one is refused before it costs time
// or memory. Payload types must not repeat within a media line.
inline constexpr size_t kMaxMediaSections = 64;
inline constexpr size_t kMaxFormats = 128;
inline constexpr size_t kMaxAttributeLines = 1024;  // per section, and at session level
inline constexpr size_t kMaxFeedbackLines = 256;    // "a=rtcp-fb" per section

// Parses an SDP text; throws Error("Invalid SDP: ...") naming the line.
Description parse(std::string_view text);
// Writes the description with CRLF line ends.
std::string write(const Description& d);

// "candidate:..." from "a=candidate:..." or "candidate:..."; none otherwise.
std::optional<std::string> candidate_attribute(std::string_view line);

}  // namespace mirovex::rtc::sdp
