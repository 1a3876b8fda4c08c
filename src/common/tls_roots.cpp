#include "common/tls_roots.h"

namespace mirovex::tls_roots {

#ifdef MIROVEX_COMPILED_IN_ROOTS
extern const char kCompiledInRoots[];  // generated at build time

namespace {
std::string& roots() {
    static std::string pem = kCompiledInRoots;
    return pem;
}
}  // namespace

const std::string* compiled_in() { return &roots(); }

void add_root_for_tests(const std::string& pem) { roots() += "\n" + pem; }
#else
const std::string* compiled_in() { return nullptr; }

void add_root_for_tests(const std::string&) {}
#endif

boost::asio::ssl::context& client_context() {
    namespace ssl = boost::asio::ssl;
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        if (const std::string* roots = compiled_in())
            c.add_certificate_authority(boost::asio::buffer(*roots));
        else
            c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

}  // namespace mirovex::tls_roots
