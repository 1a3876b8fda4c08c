#include "viewer_session/viewer_gateway.h"

#include "signaling/gateway_connect.h"

namespace mirovex::viewer {
namespace {

namespace gc = gateway_connect;

template <class Ws>
class Socket : public ViewerGatewaySocket {
public:
    template <typename... Args>
    explicit Socket(Args&&... args) : ws(std::forward<Args>(args)...) {}

    Task<GatewayRead> read() override {
        buffer_.consume(buffer_.size());
        // A gateway may reset the socket once its close frame has arrived:
        // the end is orderly all the same.
        bool close_received = false;
        ws.control_callback([&close_received](gc::websocket::frame_type kind, gc::beast::string_view) {
            if (kind == gc::websocket::frame_type::close) close_received = true;
        });
        auto [ec, n] = co_await ws.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
        ws.control_callback();
        if (ec) {
            if (ec == gc::websocket::error::closed || close_received) co_return GatewayRead{GatewayRead::End, {}};
            co_return GatewayRead{GatewayRead::Failed, ec.message()};
        }
        if (!ws.got_text()) co_return GatewayRead{GatewayRead::Other, {}};
        co_return GatewayRead{GatewayRead::Text, gc::beast::buffers_to_string(buffer_.data())};
    }

    Task<bool> write(std::string text) override {
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    void close() override {
        boost::system::error_code ignored;
        gc::beast::get_lowest_layer(ws).socket().close(ignored);
    }

    Ws ws;

private:
    gc::beast::flat_buffer buffer_;
};

}  // namespace

Task<std::shared_ptr<ViewerGatewaySocket>> connect_viewer_gateway(std::string url) {
    GatewayUrl u = parse_gateway_url(url);
    Executor ex = co_await asio::this_coro::executor;
    if (u.tls) {
        auto s = std::make_shared<Socket<gc::TlsSocket>>(ex, gc::tls_context());
        co_await gc::connect_tcp(s->ws, u, std::nullopt);
        co_await gc::start_tls(s->ws, u, std::nullopt);
        co_await gc::upgrade(s->ws, u, std::nullopt);
        co_return s;
    }
    auto s = std::make_shared<Socket<gc::PlainSocket>>(ex);
    co_await gc::connect_tcp(s->ws, u, std::nullopt);
    co_await gc::upgrade(s->ws, u, std::nullopt);
    co_return s;
}

}  // namespace mirovex::viewer
