#include "common/ice_candidate.h"

namespace mirovex {

Json ice_candidate_to_json(const IceCandidateInit& c) {
    Json j = Json::object();
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr);
    j["sdpMLineIndex"] = c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr);
    j["usernameFragment"] = c.username_fragment ? Json(*c.username_fragment) : Json(nullptr);
    return j;
}

std::optional<IceCandidateInit> ice_candidate_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto cand = j.find("candidate");
    if (cand == j.end() || !cand->is_string()) return std::nullopt;
    IceCandidateInit c;
    c.candidate = cand->get<std::string>();
    auto optional_string = [&j](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!optional_string("sdpMid", c.sdp_mid) || !optional_string("usernameFragment", c.username_fragment))
        return std::nullopt;
    if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
        // Parsed text gives unsigned integers, built values may be signed.
        bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= 65535
                    : it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 65535;
        if (!fits) return std::nullopt;
        c.sdp_mline_index = static_cast<uint16_t>(it->get<int64_t>());
    }
    return c;
}

}  // namespace mirovex
