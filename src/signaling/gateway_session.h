// One connection of the host to the signaling gateway: the WebSocket (TLS
// for wss), the signed login answer to every "hello_challenge", the
// keepalive, the 1 s tick, and the message loop that accepts offers, relays
// the viewer's ICE candidates, and handles hang-ups, account deletion, the
// cut request and changes of the stored credentials. It owns at most one
// host session, which never outlives the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime.h"
#include "identity/app_context.h"
#include "signaling/host_offer_handler.h"

namespace mirovex {

inline constexpr std::chrono::seconds kHostKeepaliveInterval{22};
inline constexpr std::chrono::seconds kSignalingTickInterval{1};
// A login not confirmed by "auth_ok" this long after the upgrade fails the connection.
inline constexpr std::chrono::seconds kGatewayLoginDeadline{10};
// Bounds the name look-up, TCP connect, TLS and the WebSocket upgrade together.
inline constexpr std::chrono::seconds kGatewayConnectTimeout{10};

// The connection's periods. The product uses the defaults; tests shorten
// them. A gateway that sends nothing for two keepalive periods is lost.
struct HostGatewayTimings {
    std::chrono::milliseconds keepalive{kHostKeepaliveInterval};
};

// A gateway URL taken apart: "ws" or "wss", host, port, request target.
struct GatewayUrl {
    bool tls = false;
    std::string host;         // without brackets for IPv6
    std::string port;         // explicit, or 80 / 443
    std::string host_header;  // the URL's authority, for the Host header
    std::string target;       // path and query, "/" when empty
};
// Throws Error ("invalid gateway URL: ...") for anything else.
GatewayUrl parse_gateway_url(std::string_view url);

// How a connection ended without an error.
enum class SignalingEndReason {
    GatewayClosed,       // the gateway closed the WebSocket
    AccountDeleted,      // "account_deleted": the account link is cleared
    CredentialsChanged,  // the record no longer holds the token and device of this login
};

struct SignalingOutcome {
    SignalingEndReason reason = SignalingEndReason::GatewayClosed;
    bool authenticated = false;  // "auth_ok" arrived
    std::chrono::steady_clock::duration connected_for{};
};

// Runs one gateway connection until it ends. Returns how it ended; throws
// Error for a failed connection (time-out included), a broken socket, a
// gateway gone silent or a login answer that cannot be signed.
Task<SignalingOutcome> run_host_signaling(AppContext ctx, std::string url,
                                          std::shared_ptr<HostOfferHandler> handler,
                                          HostGatewayTimings timings = {});

}  // namespace mirovex
