// Where an accepted offer goes: the gateway session hands each offer that
// passed its checks to the process's HostOfferHandler, which turns it into a
// running host session. The gateway session keeps that session through the
// HostSessionLink interface: it reads the session's ids and flags, feeds it
// the viewer's ICE candidates and closes it.
//
// The program installs its handler once at start-up, before the engine runs;
// until then the default handler refuses every offer. The gateway session logs
// each accepted offer at DEBUG ("Accepted WebRTC offer: ...") before handing it on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "identity/host_state.h"
#include "signaling/signaling_message.h"

namespace mirovex {

// An offer that passed every check of the gateway session.
struct AcceptedOffer {
    HostStateStore store;               // the process's record store (same shared record)
    std::string host_device_id;         // this host's "deviceId" when the offer arrived
    std::string session_id;             // "sessionId"
    std::string viewer_device_id;       // "fromViewer"."deviceId"
    std::string viewer_name;            // "fromViewer"."deviceName", or "Remote Viewer"
    std::string viewer_dtls_fingerprint;  // canonical fingerprint list of the offer SDP
    std::vector<std::string> ice_urls;  // STUN/TURN URLs for the peer connection
    std::string offer_sdp;              // "sdp"."sdp"
    SignalingOutbox::Sender outbox;     // for the answer and the host's ICE candidates
    uint32_t lifetime_secs = 0;         // granted lifetime, 5..86400
};

// What the gateway session needs of a running host session. The flags are
// written by the session's own callbacks, so implementations keep them atomic.
class HostSessionLink {
public:
    virtual ~HostSessionLink() = default;
    virtual std::string session_id() const = 0;
    virtual std::string viewer_device_id() const = 0;
    // The viewer's PIN proof has been verified.
    virtual bool pin_passed() const = 0;
    // The session has ended (closed, or its peer connection failed).
    virtual bool closed() const = 0;
    // Adds a viewer ICE candidate; a failure may throw and is dropped by the caller.
    virtual void add_ice_candidate(const IceCandidateInit& candidate) = 0;
    // Ends the session; safe to call more than once.
    virtual Task<> close() = 0;
};

class HostOfferHandler {
public:
    virtual ~HostOfferHandler() = default;
    // Starts a host session for the offer; throws Error when it cannot.
    virtual Task<std::shared_ptr<HostSessionLink>> handle_rtc_offer(AcceptedOffer offer) = 0;
};

// The offer as one compact JSON line without the SDP itself (its byte count
// and SHA-256 stand for it), for logs and tests.
std::string describe_accepted_offer(const AcceptedOffer& offer);

// Refuses every offer ("no host session handler is installed").
std::shared_ptr<HostOfferHandler> default_host_offer_handler();

// The handler the engine uses. Install before the engine starts.
void install_host_offer_handler(std::shared_ptr<HostOfferHandler> handler);
std::shared_ptr<HostOfferHandler> installed_host_offer_handler();

}  // namespace mirovex
