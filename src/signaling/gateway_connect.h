// What the host's and the viewer's connections to the signaling gateway
// share: opening the WebSocket (name look-up, TCP, TLS for "wss" with the
// system roots and the host name checked, the upgrade with a bare request)
// within one bound, writing a message (the keepalive with a WebSocket ping),
// reading one frame of bounded size, and the rule that a gateway silent for
// two keepalive periods is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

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

// Connect, TLS and upgrade did not finish within their bound.
class ConnectTimeout : public Error {
public:
    using Error::Error;
};

// Throws the error of a failed step: ConnectTimeout when the bound ran out.
[[noreturn]] void throw_connect_error(const boost::system::error_code& ec, std::chrono::milliseconds bound);

// The TLS handshake with the server name and host-name check.
Task<> start_tls(TlsSocket& ws, const GatewayUrl& u, std::chrono::milliseconds bound);

// The addresses of the URL's host, looked up before `deadline`. A look-up
// still running then is left behind and its answer dropped when it comes:
// the system resolver cannot be called back, and one that cannot reach its
// DNS server blocks for as long as it likes. Throws ConnectTimeout then, and
// Error with the resolver's text for a failed look-up.
Task<asio::ip::tcp::resolver::results_type> resolve_before(Executor ex, const GatewayUrl& u,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          std::chrono::milliseconds bound);

// Looks the host up, connects, runs TLS for a TlsSocket and upgrades, all
// within `bound`; no header beyond what the protocol needs, one message per
// frame.
template <class Ws>
Task<> open(Ws& ws, const GatewayUrl& u, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto endpoints = co_await resolve_before(ws.get_executor(), u, deadline, bound);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    tcp_layer.expires_at(deadline);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) throw_connect_error(cec, bound);
    if constexpr (std::is_same_v<Ws, TlsSocket>) co_await start_tls(ws, u, bound);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws.auto_fragment(false);
    auto [hec] = co_await ws.async_handshake(u.host_header, u.target, asio::as_tuple(asio::use_awaitable));
    if (hec) throw_connect_error(hec, bound);
    beast::get_lowest_layer(ws).expires_never();
}

// True for the keepalive's {"type":"ping"} text.
bool is_keepalive_text(std::string_view text);

// Writes one message as a text frame; false when the socket is broken. The
// keepalive's text is followed by a WebSocket ping: every server must answer
// it with a pong, which the reader counts as heard, while an answer to the
// JSON "ping" is not promised. The caller is the connection's only writer,
// so the ping never overlaps another write.
template <class Ws>
Task<bool> write_message(Ws& ws, std::string_view text) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (!is_keepalive_text(text)) co_return true;
    auto [pec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return !pec;
}

// When the gateway was last heard from (any frame, control frames too).
// Written by the reader, read by the watch, on any thread.
class SilenceWatch {
public:
    // Lost after two keepalive periods without a sound.
    explicit SilenceWatch(std::chrono::milliseconds keepalive);
    void heard();
    std::chrono::milliseconds limit() const { return limit_; }
    // When the connection counts as lost unless something is heard first.
    std::chrono::steady_clock::time_point deadline() const;
    bool lost() const { return std::chrono::steady_clock::now() >= deadline(); }
    // The error with which a lost connection ends.
    Error lost_error() const;

private:
    const std::chrono::milliseconds limit_;
    std::atomic<std::chrono::steady_clock::rep> last_heard_;
};

// True once the watch finds the gateway lost; false when cancelled.
Task<bool> wait_until_lost(std::shared_ptr<const SilenceWatch> watch);

// One frame read from the gateway.
struct Frame {
    enum Kind {
        Text,      // a text frame of at most the limit
        Other,     // a binary frame, or a text frame over the limit (read and dropped)
        End,       // the gateway closed the connection
        Failed     // the socket broke; `text` holds the error
    } kind = End;
    std::string text;
};

// Reads the next frame, keeping at most `limit` bytes of it: the rest of a
// longer frame is read and dropped piece by piece. Every piece and control
// frame counts as heard.
template <class Ws>
Task<Frame> read_frame(Ws& ws, beast::flat_buffer& buffer, size_t limit, SilenceWatch& watch) {
    buffer.consume(buffer.size());
    // A gateway may reset the socket once its close frame has arrived: the
    // end is orderly all the same.
    bool close_received = false;
    ws.control_callback([&close_received, &watch](websocket::frame_type kind, beast::string_view) {
        watch.heard();
        if (kind == websocket::frame_type::close) close_received = true;
    });
    bool oversized = false;
    boost::system::error_code ec;
    do {
        // One byte past the limit shows that a frame is over it.
        const size_t room = oversized ? 65'536 : limit + 1 - buffer.size();
        auto [rec, n] = co_await ws.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
        ec = rec;
        if (ec) break;
        watch.heard();
        if (buffer.size() > limit) oversized = true;
        if (oversized) buffer.consume(buffer.size());
    } while (!ws.is_message_done());
    ws.control_callback();
    if (ec) {
        if (ec == websocket::error::closed || close_received) co_return Frame{Frame::End, {}};
        co_return Frame{Frame::Failed, ec.message()};
    }
    if (oversized || !ws.got_text()) co_return Frame{Frame::Other, {}};
    co_return Frame{Frame::Text, beast::buffers_to_string(buffer.data())};
}

}  // namespace mirovex::gateway_connect
