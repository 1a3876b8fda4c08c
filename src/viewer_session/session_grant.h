// What a phone approval yields: the grant token and id (the session id of
// everything that follows), the granted lifetime, the ICE URLs and the host
// key that checks the answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "signaling/devices.h"

namespace mirovex::viewer {

inline constexpr uint32_t kDefaultGrantDurationSecs = 3600;
inline constexpr const char* kDefaultSessionId = "sess";
inline constexpr const char* kMissingGrantToken = "Missing grantToken";

struct SessionGrant {
    std::string grant_token;
    std::string grant_id;
    uint32_t duration_secs = kDefaultGrantDurationSecs;
    std::vector<std::string> ice_urls;
    std::string host_public_key;
    std::string host_key_fingerprint;  // may be empty
};

// Reads the grant from the approval object (the status answer or the
// "2fa_approved" message). Throws kMissingGrantToken when "grantToken" is not
// a string.
SessionGrant read_session_grant(const Json& approval, const RemoteHostEntry& host);

// The key that checks the host's answer, and the fingerprint it must have.
// The device list is the trusted source: a key that came with the approval
// is used only when its fingerprint equals the entry's "keyFingerprint", or
// when the entry has no key at all.
struct HostKey {
    std::string public_key;
    std::string fingerprint;
};
HostKey choose_host_key(const Json& approval, const RemoteHostEntry& host);

}  // namespace mirovex::viewer
