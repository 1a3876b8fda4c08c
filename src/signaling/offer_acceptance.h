// Acceptance of a viewer's "rtc_offer": completeness, the DTLS fingerprint
// of the SDP, the viewer's Ed25519 signature binding it to the session, the
// grant and both devices, the one-viewer-at-a-time rule, the granted
// lifetime and the ICE servers; an offer that passes goes to the
// HostOfferHandler as an AcceptedOffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/runtime.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "signaling/host_offer_handler.h"
#include "signaling/signaling_message.h"

namespace mirovex {

inline constexpr uint32_t kMinLifetimeSecs = 5;
inline constexpr uint32_t kMaxLifetimeSecs = 86'400;
inline constexpr uint32_t kDefaultLifetimeSecs = 3'600;
inline constexpr const char* kDefaultViewerName = "Remote Viewer";

// The two public STUN servers used when the offer names none.
std::vector<std::string> default_ice_urls();

// The offer's members once every check has passed.
struct CheckedOffer {
    std::string host_device_id;
    std::string session_id;
    std::string viewer_device_id;
    std::string viewer_name;
    std::string viewer_dtls_fingerprint;
    std::vector<std::string> ice_urls;
    std::string offer_sdp;
    uint32_t lifetime_secs = 0;
};

enum class OfferVerdict {
    Ignored,       // incomplete, no own device id, or fingerprint mismatch: dropped silently
    BadSignature,  // the viewer's signature does not verify: dropped with a WARN line
    Checked,       // passed; `offer` holds its members
};

struct OfferCheck {
    OfferVerdict verdict = OfferVerdict::Ignored;
    CheckedOffer offer;
};

// The checks that need no session: own device id, members, fingerprint,
// signature; then the viewer name, lifetime and ICE URLs.
OfferCheck check_rtc_offer(const Json& offer, const HostPersistedState& snapshot, uint64_t now_secs);

// "remainingSec", else "expiresAt" (Unix milliseconds), else 3600; clamped to 5..86400.
uint32_t granted_lifetime_secs(const Json& offer, uint64_t now_secs);
// The first "iceServers" element's "urls" strings, or the defaults when none.
std::vector<std::string> offer_ice_urls(const Json& offer);

// What to do with the running session when an offer from `offer_viewer` arrives.
enum class BusyDecision {
    Proceed,         // no session
    ReplaceCurrent,  // close the current one (closed, before the PIN gate, or the same viewer), then proceed
    RefuseBusy,      // another viewer is connected past the PIN gate: "host_busy"
};
BusyDecision busy_decision(const HostSessionLink* current, std::string_view offer_viewer_device_id);

// The "rtc_offer" branch of the gateway session: runs every check in order
// and, for an offer that passes, replaces or refuses the `active` session and
// awaits the handler. On success the new session fills `active`.
Task<> accept_rtc_offer(const AppContext& ctx, std::shared_ptr<HostSessionLink>& active,
                        const SignalingOutbox::Sender& outbox, HostOfferHandler& handler, const Json& offer);

}  // namespace mirovex
