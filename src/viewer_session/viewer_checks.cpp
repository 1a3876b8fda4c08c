#include "viewer_session/viewer_checks.h"

#include <algorithm>
#include <optional>

#include "identity/device_keys.h"
#include "signaling/signaling_message.h"

namespace mirovex::viewer {
namespace {

constexpr uint32_t kDefaultPinIterations = 120'000;
constexpr uint32_t kMinPinIterations = 10'000;
constexpr uint32_t kMaxPinIterations = 600'000;

}  // namespace

std::optional<Json> decode_gateway_frame(std::string_view text) {
    if (text.size() > kMaxIncomingFrameBytes) return std::nullopt;
    return parse_typed_object(text);
}

AnswerVerdict check_rtc_answer(const Json& answer, const AnswerExpectation& expected) {
    AnswerVerdict v;
    if (json_string(answer, "sessionId") != expected.session_id ||
        json_string(answer, "fromHostId") != expected.host_device_id)
        return v;
    v.kind = AnswerVerdict::Fail;
    auto sdp_object = answer.find("sdp");
    std::optional<std::string> sdp =
        sdp_object != answer.end() && sdp_object->is_object() ? json_string(*sdp_object, "sdp") : std::nullopt;
    if (!sdp) {
        v.text = kEmptyAnswerSdp;
        return v;
    }
    const std::string host_fp = canonical_dtls_fingerprints(*sdp);
    const std::string signature = json_string(answer, "dtlsSignature").value_or("");
    auto claimed = json_string(answer, "hostDtlsFp");
    if (host_fp.empty() || (claimed && *claimed != host_fp)) {
        v.text = kFingerprintMismatch;
        return v;
    }
    const std::string text = answer_signed_text(expected.session_id, expected.host_device_id,
                                                expected.viewer_device_id, expected.viewer_fingerprint, host_fp);
    std::optional<std::string_view> fp;
    if (!expected.host_key.fingerprint.empty()) fp = expected.host_key.fingerprint;
    if (!verify_peer_key(expected.host_key.public_key, fp, text, signature)) {
        v.text = kBadAnswerSignature;
        return v;
    }
    v.kind = AnswerVerdict::Verified;
    v.sdp = *sdp;
    v.host_fingerprint = host_fp;
    return v;
}

PinParameters pin_parameters(const Json& challenge) {
    PinParameters p;
    p.salt = json_string(challenge, "salt").value_or("");
    p.nonce = json_string(challenge, "nonce").value_or("");
    auto n = json_uint(challenge, "iterations");
    p.iterations = n ? std::clamp(static_cast<uint32_t>(*n), kMinPinIterations, kMaxPinIterations)
                     : kDefaultPinIterations;
    return p;
}

bool is_pin_text(const std::string& pin) {
    return pin.size() == 6 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace mirovex::viewer
