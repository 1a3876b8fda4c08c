// A gateway frame at the viewer: the frame intake and what the flow reads of
// each type: the challenge, the approval (the grant), the host's answer with
// its checks, candidates, and the end texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/ice_candidate.h"
#include "viewer_session/session_grant.h"
#include "viewer_session/viewer_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirovex;
    using namespace mirovex::viewer;
    auto m = decode_gateway_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) return 0;
    static const RemoteHostEntry host = [] {
        RemoteHostEntry e;
        e.deviceId = "host-1";
        e.publicKey = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";
        return e;
    }();
    const std::string type = (*m)["type"].get<std::string>();
    if (type == "2fa_approved") {
        try {
            read_session_grant(*m, host);
        } catch (const Error&) {
            // "Missing grantToken"
        }
    } else if (type == "rtc_answer") {
        static const AnswerExpectation expected{"sess", "host-1", "viewer-1", "sha-256 AA:BB",
                                                HostKey{host.publicKey, ""}};
        check_rtc_answer(*m, expected);
    } else if (type == "rtc_ice") {
        if (auto c = m->find("candidate"); c != m->end()) ice_candidate_from_json(*c);
    } else {
        for (const char* key : {"nonce", "error", "sessionId", "reason", "requestId", "grantToken"}) json_string(*m, key);
    }
    return 0;
}
