// SRTP and SRTCP (libsrtp2) with the keys exported by DTLS-SRTP, profile
// AES_CM_128_HMAC_SHA1_80. One session protects what we send, one checks
// what we receive. Runs on the peer connection's strand.
#pragma once

#include <memory>

#include "common/base64.h"
#include "rtc/dtls_transport.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace mirovex::rtc {

class SrtpTransport {
public:
    // Throws Error when libsrtp refuses the keys.
    explicit SrtpTransport(const SrtpKeys& keys);
    ~SrtpTransport();
    SrtpTransport(const SrtpTransport&) = delete;
    SrtpTransport& operator=(const SrtpTransport&) = delete;

    // Protect in place (the packet grows by the authentication tag); false
    // when libsrtp refuses.
    bool protect_rtp(Bytes& packet);
    bool protect_rtcp(Bytes& packet);
    // Check and decrypt in place; false for a packet that fails
    // authentication or replay checks.
    bool unprotect_rtp(Bytes& packet);
    bool unprotect_rtcp(Bytes& packet);

private:
    srtp_ctx_t* outbound_ = nullptr;
    srtp_ctx_t* inbound_ = nullptr;
};

}  // namespace mirovex::rtc
