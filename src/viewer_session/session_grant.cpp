#include "viewer_session/session_grant.h"

#include <optional>

#include "common/base64.h"
#include "common/error.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "signaling/offer_acceptance.h"

namespace mirovex::viewer {
namespace {

std::optional<std::string> non_empty_host_member(const Json& approval, const char* key) {
    auto host = approval.find("host");
    if (host == approval.end() || !host->is_object()) return std::nullopt;
    auto value = json_string(*host, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The fingerprint of a Base64 public key; none when it is not a 32-byte key.
std::optional<std::string> fingerprint_of(const std::string& public_key_base64) {
    auto raw = base64_decode(public_key_base64);
    if (!raw || raw->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return public_key_fingerprint(key);
}

}  // namespace

SessionGrant read_session_grant(const Json& approval, const RemoteHostEntry& host, const Json* status_answer) {
    SessionGrant g;
    g.grant_id = json_string(approval, "grantId").value_or(kDefaultSessionId);
    auto token = json_string(approval, "grantToken");
    if (!token) throw Error(kMissingGrantToken);
    g.grant_token = *token;
    if (auto d = json_uint(approval, "durationSec")) g.duration_secs = static_cast<uint32_t>(*d);
    g.ice_urls = offer_ice_urls(approval);
    HostKey key = choose_host_key(approval, host, status_answer);
    g.host_public_key = std::move(key.public_key);
    g.host_key_fingerprint = std::move(key.fingerprint);
    return g;
}

bool lists_host_key(const RemoteHostEntry& host) { return !host.publicKey.empty() || !host.keyFingerprint.empty(); }

HostKey choose_host_key(const Json& approval, const RemoteHostEntry& host, const Json* status_answer) {
    if (!lists_host_key(host)) {
        // Nothing listed binds a key: only the service's own status answer
        // may name it, since a key pushed by the gateway could be its own.
        if (!status_answer) return {};
        return HostKey{non_empty_host_member(*status_answer, "publicKey").value_or(""),
                       non_empty_host_member(*status_answer, "keyFingerprint").value_or("")};
    }
    auto offered_key = non_empty_host_member(approval, "publicKey");
    auto offered_fp = non_empty_host_member(approval, "keyFingerprint");
    HostKey out;
    out.fingerprint = !host.keyFingerprint.empty() ? host.keyFingerprint : offered_fp.value_or("");
    if (host.publicKey.empty()) {
        out.public_key = offered_key.value_or("");
        return out;
    }
    out.public_key = host.publicKey;
    if (offered_key && !host.keyFingerprint.empty()) {
        auto fp = fingerprint_of(*offered_key);
        if (fp && equals_ignore_ascii_case(*fp, host.keyFingerprint)) out.public_key = *offered_key;
    }
    return out;
}

}  // namespace mirovex::viewer
