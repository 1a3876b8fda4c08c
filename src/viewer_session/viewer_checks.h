// The checks of the viewer's session flow that need no connection: the
// host's "rtc_answer" (session, sender, SDP, fingerprint, signature) and the
// PIN parameters of a challenge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "viewer_session/session_grant.h"

namespace mirovex::viewer {

inline constexpr const char* kEmptyAnswerSdp = "호스트 응답 SDP가 비어 있습니다.";
inline constexpr const char* kFingerprintMismatch = "호스트 보안 인증서 지문이 일치하지 않아 차단했습니다.";
inline constexpr const char* kBadAnswerSignature = "호스트 Ed25519 공개키 서명 검증에 실패했습니다.";

// Reads one gateway text frame as the viewer does: at most the frame limit
// the host uses (kMaxIncomingFrameBytes), one JSON object with a string
// "type", nested no deeper than any message; none otherwise.
std::optional<Json> decode_gateway_frame(std::string_view text);

// What an "rtc_answer" check decides.
struct AnswerVerdict {
    enum Kind { Ignore, Fail, Verified } kind = Ignore;
    std::string text;              // Fail: the end text
    std::string sdp;               // Verified: the answer SDP
    std::string host_fingerprint;  // Verified: its DTLS fingerprint list
};
struct AnswerExpectation {
    std::string session_id;
    std::string host_device_id;
    std::string viewer_device_id;
    std::string viewer_fingerprint;
    HostKey host_key;
};
AnswerVerdict check_rtc_answer(const Json& answer, const AnswerExpectation& expected);

// The challenge's PIN parameters: the salt as Base64, the nonce, and the
// iteration count raised to 10,000 and lowered to 600,000 (120,000 when
// absent or not a non-negative integer).
struct PinParameters {
    std::string salt;
    std::string nonce;
    uint32_t iterations = 0;
};
PinParameters pin_parameters(const Json& challenge);
// Six ASCII digits.
bool is_pin_text(const std::string& pin);

}  // namespace mirovex::viewer
