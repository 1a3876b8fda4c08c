// The viewer's own WebSocket to the signaling gateway (one per session,
// never shared with the host side): text frames in and out on one strand.
#pragma once

#include <memory>
#include <string>

#include "common/runtime.h"

namespace mirovex::viewer {

struct GatewayRead {
    enum Kind { Text, Other, End, Failed } kind = End;
    std::string text;  // the frame (Text) or the socket's error text (Failed)
};

class ViewerGatewaySocket {
public:
    virtual ~ViewerGatewaySocket() = default;
    // One read at a time; Other for a binary frame.
    virtual Task<GatewayRead> read() = 0;
    // One write at a time; false when the socket is broken.
    virtual Task<bool> write(std::string text) = 0;
    // Ends the connection; a waiting read completes.
    virtual void close() = 0;
};

// Connects to the URL exactly as stored: TLS for "wss", no time-out beyond
// the operating system's. Throws Error with the failure's own text.
Task<std::shared_ptr<ViewerGatewaySocket>> connect_viewer_gateway(std::string url);

}  // namespace mirovex::viewer
