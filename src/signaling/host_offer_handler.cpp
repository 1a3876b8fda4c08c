#include "signaling/host_offer_handler.h"

#include <mutex>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/log.h"

namespace mirovex {
namespace {

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

class RefusingHandler : public HostOfferHandler {
public:
    Task<std::shared_ptr<HostSessionLink>> handle_rtc_offer(AcceptedOffer offer) override {
        (void)offer;
        throw Error("no host session handler is installed");
        co_return nullptr;
    }
};

std::mutex g_handler_mutex;
std::shared_ptr<HostOfferHandler> g_handler;

}  // namespace

std::string describe_accepted_offer(const AcceptedOffer& offer) {
    return to_compact_json(Json{{"hostDeviceId", offer.host_device_id},
                                {"sessionId", offer.session_id},
                                {"viewerDeviceId", offer.viewer_device_id},
                                {"viewerName", offer.viewer_name},
                                {"viewerDtlsFingerprint", offer.viewer_dtls_fingerprint},
                                {"iceUrls", offer.ice_urls},
                                {"offerSdpBytes", offer.offer_sdp.size()},
                                {"offerSdpSha256", sha256_hex(offer.offer_sdp)},
                                {"lifetimeSecs", offer.lifetime_secs}});
}

std::shared_ptr<HostOfferHandler> default_host_offer_handler() { return std::make_shared<RefusingHandler>(); }

void install_host_offer_handler(std::shared_ptr<HostOfferHandler> handler) {
    std::lock_guard lock(g_handler_mutex);
    g_handler = std::move(handler);
}

std::shared_ptr<HostOfferHandler> installed_host_offer_handler() {
    std::lock_guard lock(g_handler_mutex);
    if (!g_handler) g_handler = default_host_offer_handler();
    return g_handler;
}

}  // namespace mirovex
