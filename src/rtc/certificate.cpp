#include "rtc/certificate.h"

#include <mutex>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace mirovex::rtc {
namespace {

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

[[noreturn]] void fail(const char* what) { throw Error(what, {openssl_error_text()}); }

const EVP_MD* digest_for(const std::string& algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

}  // namespace

Certificate::Certificate(X509* x509, EVP_PKEY* key) : x509_(x509), key_(key) {}

Certificate::~Certificate() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
}

std::shared_ptr<const Certificate> Certificate::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("Failed to generate the DTLS key");
    X509* x = X509_new();
    if (!x) {
        EVP_PKEY_free(key);
        fail("Failed to create the DTLS certificate");
    }
    auto cert = std::shared_ptr<Certificate>(new Certificate(x, key));  // owns both from here on
    uint8_t serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("Failed to make a certificate serial");
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) && X509_set_version(x, 2) &&
              X509_gmtime_adj(X509_getm_notBefore(x), -86400) && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) &&
              X509_set_pubkey(x, key);
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("mirovex"),
                                          -1, -1, 0) &&
         X509_set_issuer_name(x, name) && X509_sign(x, key, EVP_sha256()) > 0;
    if (!ok) fail("Failed to sign the DTLS certificate");
    cert->fingerprint_ = {"sha-256", certificate_fingerprint(x, "sha-256")};
    return cert;
}

std::shared_ptr<const Certificate> Certificate::process_default() {
    static std::once_flag once;
    static std::shared_ptr<const Certificate> cert;
    std::call_once(once, [] { cert = generate(); });
    return cert;
}

std::string certificate_fingerprint(X509* cert, const std::string& algorithm) {
    const EVP_MD* md = digest_for(algorithm);
    if (!md) return {};
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, md, buf, &n) != 1) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        if (i) out += ':';
        out += hex[buf[i] >> 4];
        out += hex[buf[i] & 15];
    }
    return out;
}

bool matches_any_fingerprint(X509* cert, const std::vector<sdp::Fingerprint>& fingerprints) {
    for (const auto& fp : fingerprints) {
        std::string mine = certificate_fingerprint(cert, fp.algorithm);
        if (!mine.empty() && mine == fp.value) return true;
    }
    return false;
}

}  // namespace mirovex::rtc
