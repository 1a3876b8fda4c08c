// Checks which servers the program's TLS trust accepts, for tests under Wine:
// a REST request through the program's HTTP client, or a TLS handshake with
// the context of the gateway's wss connections.
//
//   mirovex-tls-probe [--test-root PEM-FILE] rest URL
//   mirovex-tls-probe [--test-root PEM-FILE] wss HOST PORT
//
// Prints "ok" (with the HTTP status for rest) or "failed: " and the reason.
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "common/error.h"
#include "common/http_client.h"
#include "common/tls_roots.h"

using namespace mirovex;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "--test-root") {
            std::ifstream in(args[1], std::ios::binary);
            std::stringstream pem;
            pem << in.rdbuf();
            if (!in) throw Error("cannot read " + args[1]);
            tls_roots::add_root_for_tests(pem.str());
            args.erase(args.begin(), args.begin() + 2);
        }
        if (args.size() == 2 && args[0] == "rest") {
            HttpResponse r = HttpClient(std::chrono::seconds(10)).perform(HttpRequest{"GET", args[1], {}, {}});
            std::cout << "ok " << r.status << "\n";
        } else if (args.size() == 3 && args[0] == "wss") {
            asio::io_context io;
            asio::ssl::stream<asio::ip::tcp::socket> tls(io, tls_roots::client_context());
            asio::connect(tls.next_layer(), asio::ip::tcp::resolver(io).resolve(args[1], args[2]));
            tls.set_verify_callback(asio::ssl::host_name_verification(args[1]));
            tls.handshake(asio::ssl::stream_base::client);
            std::cout << "ok\n";
        } else {
            std::cerr << "usage: mirovex-tls-probe [--test-root PEM-FILE] rest URL | wss HOST PORT\n";
            return 2;
        }
    } catch (...) {
        std::cout << "failed: " << format_error_report(error_from_exception(std::current_exception()));
        return 1;
    }
    return 0;
}
