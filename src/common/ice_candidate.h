// An ICE candidate in the W3C RTCIceCandidateInit form, as the WebRTC
// transport produces and consumes it and as "rtc_ice" messages carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace mirovex {

struct IceCandidateInit {
    // A constructor rather than an aggregate: GCC 12 destroys aggregate
    // temporaries built inside co_await expressions twice.
    IceCandidateInit() = default;
    IceCandidateInit(std::string c, std::optional<std::string> mid = std::nullopt,
                     std::optional<uint16_t> mline_index = std::nullopt, std::optional<std::string> ufrag = std::nullopt)
        : candidate(std::move(c)), sdp_mid(std::move(mid)), sdp_mline_index(mline_index),
          username_fragment(std::move(ufrag)) {}
    std::string candidate;  // "candidate:..."; empty marks the end of candidates
    std::optional<std::string> sdp_mid;
    std::optional<uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    bool operator==(const IceCandidateInit&) const = default;
};

// {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}, absent members as null.
Json ice_candidate_to_json(const IceCandidateInit& c);
// None when the record cannot be read: not an object, "candidate" not a
// string, or an optional member of the wrong type (null counts as absent).
std::optional<IceCandidateInit> ice_candidate_from_json(const Json& j);

}  // namespace mirovex
