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
// "2fa_approved" message). `status_answer` is a status answer of the
// service when one was read (the approval object itself when a poll
// approved). Throws kMissingGrantToken when "grantToken" is not a string.
SessionGrant read_session_grant(const Json& approval, const RemoteHostEntry& host,
                                const Json* status_answer = nullptr);

// The key that checks the host's answer, and the fingerprint it must have;
// an empty key when none can be trusted. The device list is the trusted
// source: a key that came with the approval is used only when its
// fingerprint equals the entry's "keyFingerprint", or when the entry has a
// fingerprint but no key. An entry with neither takes both from the status
// answer alone, never from the gateway's push.
struct HostKey {
    std::string public_key;
    std::string fingerprint;
};
HostKey choose_host_key(const Json& approval, const RemoteHostEntry& host, const Json* status_answer);

// True when the entry has a key or a fingerprint of its own.
bool lists_host_key(const RemoteHostEntry& host);

}  // namespace mirovex::viewer
