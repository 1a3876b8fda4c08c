// The DTLS certificate: a self-signed ECDSA P-256 certificate made once per
// process, and SDP fingerprints of certificates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtc/sdp.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace mirovex::rtc {

class Certificate {
public:
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // The process's certificate, made on first use (a few milliseconds).
    static std::shared_ptr<const Certificate> process_default();
    // A fresh certificate (tests use it for a peer with another identity).
    static std::shared_ptr<const Certificate> generate();

    X509* x509() const { return x509_; }
    EVP_PKEY* key() const { return key_; }
    // The SHA-256 fingerprint, as written in "a=fingerprint:".
    const sdp::Fingerprint& fingerprint() const { return fingerprint_; }

private:
    Certificate(X509* x509, EVP_PKEY* key);
    X509* x509_;
    EVP_PKEY* key_;
    sdp::Fingerprint fingerprint_;
};

// The certificate's digest under the named algorithm ("sha-1", "sha-224",
// "sha-256", "sha-384", "sha-512") as upper-case hex pairs joined by ":";
// empty for an unknown algorithm.
std::string certificate_fingerprint(X509* cert, const std::string& algorithm);

// True when the certificate matches one of the fingerprints.
bool matches_any_fingerprint(X509* cert, const std::vector<sdp::Fingerprint>& fingerprints);

}  // namespace mirovex::rtc
