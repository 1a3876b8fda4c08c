#include "viewer_session/viewer_gateway.h"

#include "signaling/signaling_message.h"

namespace mirovex::viewer {
namespace {

namespace gc = gateway_connect;

template <class Ws>
class Socket : public ViewerGatewaySocket {
public:
    template <typename... Args>
    Socket(std::chrono::milliseconds keepalive, Args&&... args)
        : ws(std::forward<Args>(args)...), silence_(std::make_shared<gc::SilenceWatch>(keepalive)) {}

    Task<GatewayRead> read() override {
        gc::Frame f = co_await gc::read_frame(ws, buffer_, kMaxIncomingFrameBytes, *silence_);
        switch (f.kind) {
            case gc::Frame::Text:
                co_return GatewayRead{GatewayRead::Text, std::move(f.text)};
            case gc::Frame::Other:
                co_return GatewayRead{GatewayRead::Other, {}};
            case gc::Frame::End:
                co_return GatewayRead{GatewayRead::End, {}};
            case gc::Frame::Failed:
                break;
        }
        co_return GatewayRead{GatewayRead::Failed, std::move(f.text)};
    }

    Task<bool> write(std::string text) override { co_return co_await gc::write_message(ws, text); }

    void close() override {
        boost::system::error_code ignored;
        gc::beast::get_lowest_layer(ws).socket().close(ignored);
    }

    std::shared_ptr<const gc::SilenceWatch> silence() const override { return silence_; }
    // Silence counts from the upgrade on.
    void opened() { silence_->heard(); }

    Ws ws;

private:
    gc::beast::flat_buffer buffer_;
    std::shared_ptr<gc::SilenceWatch> silence_;
};

template <class Ws>
Task<std::shared_ptr<ViewerGatewaySocket>> open_socket(std::shared_ptr<Socket<Ws>> s, GatewayUrl u,
                                                      std::chrono::milliseconds bound) {
    co_await gc::open(s->ws, u, bound);
    s->opened();
    co_return s;
}

}  // namespace

Task<std::shared_ptr<ViewerGatewaySocket>> connect_viewer_gateway(std::string url, std::chrono::milliseconds bound,
                                                                  std::chrono::milliseconds keepalive) {
    GatewayUrl u = parse_gateway_url(url);
    Executor ex = co_await asio::this_coro::executor;
    if (u.tls) {
        auto s = std::make_shared<Socket<gc::TlsSocket>>(keepalive, ex, gc::tls_context());
        co_return co_await open_socket(std::move(s), u, bound);
    }
    auto s = std::make_shared<Socket<gc::PlainSocket>>(keepalive, ex);
    co_return co_await open_socket(std::move(s), u, bound);
}

}  // namespace mirovex::viewer
