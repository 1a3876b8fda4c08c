// The steps that open a WebSocket to the signaling gateway, shared by the
// host's and the viewer's connections: TCP, TLS for "wss" (system roots, the
// host name checked), and the upgrade with a bare request.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/error.h"
#include "common/runtime.h"
#include "signaling/gateway_session.h"

namespace mirovex::gateway_connect {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The client context for "wss", verified against the system's root certificates.
ssl::context& tls_context();

// The error of a failed step; a time-out names the bound.
Error connect_error(const boost::system::error_code& ec, std::optional<std::chrono::seconds> bound);

// Resolves and connects the TCP layer. A bound, when given, also covers the
// TLS handshake and the upgrade that follow; without one only the operating
// system's connect time-out applies.
template <class Ws>
Task<> connect_tcp(Ws& ws, const GatewayUrl& u, std::optional<std::chrono::seconds> bound) {
    auto ex = ws.get_executor();
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
    if (rec) throw connect_error(rec, bound);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    if (bound) tcp_layer.expires_after(*bound);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) throw connect_error(cec, bound);
}

// The TLS handshake with the server name and host-name check.
Task<> start_tls(TlsSocket& ws, const GatewayUrl& u, std::optional<std::chrono::seconds> bound);

// The upgrade: no header beyond what the protocol needs, one message per
// frame; the connect bound ends here.
template <class Ws>
Task<> upgrade(Ws& ws, const GatewayUrl& u, std::optional<std::chrono::seconds> bound) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws.auto_fragment(false);
    auto [hec] = co_await ws.async_handshake(u.host_header, u.target, asio::as_tuple(asio::use_awaitable));
    if (hec) throw connect_error(hec, bound);
    beast::get_lowest_layer(ws).expires_never();
}

}  // namespace mirovex::gateway_connect
