#include "signaling/gateway_connect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/tls_roots.h"
#include "signaling/signaling_message.h"

namespace mirovex::gateway_connect {

using Clock = std::chrono::steady_clock;

ssl::context& tls_context() { return tls_roots::client_context(); }

void throw_connect_error(const boost::system::error_code& ec, std::chrono::milliseconds bound) {
    if (ec == beast::error::timeout)
        throw ConnectTimeout(fmt::format("connecting to the signaling gateway timed out after {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    throw Error(ec.message());
}

Task<asio::ip::tcp::resolver::results_type> resolve_before(Executor ex, const GatewayUrl& u, Clock::time_point deadline,
                                                          std::chrono::milliseconds bound) {
    using Results = asio::ip::tcp::resolver::results_type;
    using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, Results)>;
    // Both live until the look-up's handler has run, however late.
    auto answer = std::make_shared<Answer>(ex, 1);
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    resolver->async_resolve(u.host, u.port, [resolver, answer](boost::system::error_code ec, Results results) {
        answer->try_send(ec, std::move(results));
    });
    asio::steady_timer timer(ex, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (answer->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (auto* expired = std::get_if<1>(&first)) {
        auto [tec] = *expired;
        throw_connect_error(tec ? tec : boost::system::error_code(beast::error::timeout), bound);
    }
    auto [ec, results] = std::get<0>(std::move(first));
    if (ec) throw_connect_error(ec, bound);
    co_return results;
}

bool is_keepalive_text(std::string_view text) {
    static const std::string keepalive = ping_message().encode();
    return text == keepalive;
}

Task<> start_tls(TlsSocket& ws, const GatewayUrl& u, std::chrono::milliseconds bound) {
    auto& tls = ws.next_layer();
    boost::system::error_code ip_ec;
    asio::ip::make_address(u.host, ip_ec);
    const bool ip_literal = !ip_ec;
    if (!ip_literal && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
        throw Error("TLS: cannot set the server name");
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) throw_connect_error(tec, bound);
}

SilenceWatch::SilenceWatch(std::chrono::milliseconds keepalive)
    : limit_(2 * keepalive), last_heard_(Clock::now().time_since_epoch().count()) {}

void SilenceWatch::heard() { last_heard_.store(Clock::now().time_since_epoch().count()); }

Clock::time_point SilenceWatch::deadline() const {
    return Clock::time_point(Clock::duration(last_heard_.load())) + limit_;
}

Error SilenceWatch::lost_error() const {
    const double secs = std::chrono::duration<double>(limit_).count();
    return Error(fmt::format("the signaling gateway sent nothing for {:g}s", secs));
}

Task<bool> wait_until_lost(std::shared_ptr<const SilenceWatch> watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!watch->lost()) {
        timer.expires_at(watch->deadline());
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

}  // namespace mirovex::gateway_connect
