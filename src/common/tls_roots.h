// The root certificates that TLS connections to the web service (REST and
// the gateway's wss) are verified against: the compiled-in set where the
// build has one (Windows), otherwise the system's store (Linux).
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace mirovex::tls_roots {

// The PEM text of the compiled-in root set, or null when the build trusts
// the system's store instead.
const std::string* compiled_in();

// The client context of wss connections: peers verified against the roots
// above. Made on first use.
boost::asio::ssl::context& client_context();

// Test-only seam: adds one more PEM root to the compiled-in set. Call it
// before the first TLS connection of the process.
void add_root_for_tests(const std::string& pem);

}  // namespace mirovex::tls_roots
