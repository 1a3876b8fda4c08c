#include "rtc/srtp_transport.h"

#include <cstring>
#include <mutex>

#include <srtp2/srtp.h>

#include "common/error.h"

namespace mirovex::rtc {
namespace {

void init_library() {
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] { status = srtp_init(); });
    if (status != srtp_err_status_ok) throw Error::format("Failed to initialise libsrtp (status {})", static_cast<int>(status));
}

srtp_t make_session(const Bytes& key, srtp_ssrc_type_t direction) {
    if (key.size() != SRTP_AES_128_KEY_LEN + SRTP_SALT_LEN) throw Error("SRTP key material has the wrong size");
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction;
    policy.key = const_cast<unsigned char*>(key.data());
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    srtp_err_status_t st = srtp_create(&session, &policy);
    if (st != srtp_err_status_ok) throw Error::format("Failed to create an SRTP session (status {})", static_cast<int>(st));
    return session;
}

bool apply(Bytes& packet, srtp_t session, bool grow, srtp_err_status_t (*fn)(srtp_t, void*, int*)) {
    if (!session || packet.empty()) return false;
    size_t size = packet.size();
    if (grow) packet.resize(size + SRTP_MAX_TRAILER_LEN + 4);  // room for the tag and SRTCP index
    int len = static_cast<int>(size);
    srtp_err_status_t st = fn(session, packet.data(), &len);
    if (st != srtp_err_status_ok || len < 0) {
        packet.resize(size);
        return false;
    }
    packet.resize(static_cast<size_t>(len));
    return true;
}

}  // namespace

SrtpTransport::SrtpTransport(const SrtpKeys& keys) {
    init_library();
    outbound_ = make_session(keys.local, ssrc_any_outbound);
    try {
        inbound_ = make_session(keys.remote, ssrc_any_inbound);
    } catch (...) {
        srtp_dealloc(outbound_);
        throw;
    }
}

SrtpTransport::~SrtpTransport() {
    if (outbound_) srtp_dealloc(outbound_);
    if (inbound_) srtp_dealloc(inbound_);
}

bool SrtpTransport::protect_rtp(Bytes& p) { return apply(p, outbound_, true, srtp_protect); }
bool SrtpTransport::protect_rtcp(Bytes& p) { return apply(p, outbound_, true, srtp_protect_rtcp); }
bool SrtpTransport::unprotect_rtp(Bytes& p) { return apply(p, inbound_, false, srtp_unprotect); }
bool SrtpTransport::unprotect_rtcp(Bytes& p) { return apply(p, inbound_, false, srtp_unprotect_rtcp); }

}  // namespace mirovex::rtc
