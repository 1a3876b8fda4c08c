// The viewer's own WebSocket to the signaling gateway (one per session,
// never shared with the host side): text frames in and out on one strand.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/runtime.h"
#include "signaling/gateway_connect.h"

namespace mirovex::viewer {

struct GatewayRead {
    enum Kind { Text, Other, End, Failed } kind = End;
    std::string text;  // the frame (Text) or the socket's error text (Failed)
};

class ViewerGatewaySocket {
public:
    virtual ~ViewerGatewaySocket() = default;
    // One read at a time; Other for a binary frame or a text frame longer
    // than the host's frame limit, which is read and dropped.
    virtual Task<GatewayRead> read() = 0;
    // One write at a time (the keepalive's text with its WebSocket ping);
    // false when the socket is broken.
    virtual Task<bool> write(std::string text) = 0;
    // Ends the connection; a waiting read completes.
    virtual void close() = 0;
    // When the gateway was last heard from (any frame, a pong too).
    virtual std::shared_ptr<const gateway_connect::SilenceWatch> silence() const = 0;
};

// Connects to the URL exactly as stored (TLS for "wss"); name look-up,
// connect, TLS and upgrade together within `bound`. Throws gateway_connect::ConnectTimeout
// when the bound runs out, Error with the failure's own text otherwise.
Task<std::shared_ptr<ViewerGatewaySocket>> connect_viewer_gateway(std::string url, std::chrono::milliseconds bound,
                                                                  std::chrono::milliseconds keepalive);

}  // namespace mirovex::viewer
