#include "signaling/gateway_connect.h"

#include <boost/asio/ip/address.hpp>

#include "common/tls_roots.h"

namespace mirovex::gateway_connect {

ssl::context& tls_context() { return tls_roots::client_context(); }

Error connect_error(const boost::system::error_code& ec, std::optional<std::chrono::seconds> bound) {
    if (bound && ec == beast::error::timeout)
        return Error(fmt::format("connecting to the signaling gateway timed out after {}s", bound->count()));
    return Error(ec.message());
}

Task<> start_tls(TlsSocket& ws, const GatewayUrl& u, std::optional<std::chrono::seconds> bound) {
    auto& tls = ws.next_layer();
    boost::system::error_code ip_ec;
    asio::ip::make_address(u.host, ip_ec);
    const bool ip_literal = !ip_ec;
    if (!ip_literal && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
        throw Error("TLS: cannot set the server name");
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tec) throw connect_error(tec, bound);
}

}  // namespace mirovex::gateway_connect
