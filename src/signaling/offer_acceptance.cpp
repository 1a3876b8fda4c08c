#include "signaling/offer_acceptance.h"

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "identity/device_keys.h"

namespace mirovex {
std::vector<std::string> default_ice_urls() {
    return {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};
}

uint32_t granted_lifetime_secs(const Json& offer, uint64_t now_secs) {
    uint64_t secs = kDefaultLifetimeSecs;
    if (auto remaining = json_uint(offer, "remainingSec")) {
        secs = *remaining;
    } else if (auto expires_ms = json_uint(offer, "expiresAt")) {
        uint64_t end = *expires_ms / 1000;
        secs = end > now_secs ? end - now_secs : 0;
    }
    return static_cast<uint32_t>(std::clamp<uint64_t>(secs, kMinLifetimeSecs, kMaxLifetimeSecs));
}

std::vector<std::string> offer_ice_urls(const Json& offer) {
    auto servers = offer.find("iceServers");
    if (servers == offer.end() || !servers->is_array() || servers->empty()) return default_ice_urls();
    const Json& first = servers->front();
    if (!first.is_object()) return default_ice_urls();
    auto urls = first.find("urls");
    if (urls == first.end() || !urls->is_array()) return default_ice_urls();
    std::vector<std::string> out;
    for (const auto& u : *urls)
        if (u.is_string()) out.push_back(u.get<std::string>());
    return out.empty() ? default_ice_urls() : out;
}

OfferCheck check_rtc_offer(const Json& offer, const HostPersistedState& snapshot, uint64_t now_secs) {
    OfferCheck result;
    if (!snapshot.deviceId || !offer.is_object()) return result;

    auto session_id = json_string(offer, "sessionId");
    auto grant_id = json_string(offer, "grantId");
    auto signature = json_string(offer, "dtlsSignature");
    auto viewer = offer.find("fromViewer");
    auto sdp = offer.find("sdp");
    if (!session_id || !grant_id || !signature || viewer == offer.end() || sdp == offer.end()) return result;
    auto offer_sdp = json_string(*sdp, "sdp");
    auto viewer_device_id = json_string(*viewer, "deviceId");
    auto viewer_key = json_string(*viewer, "publicKey");
    if (!offer_sdp || !viewer_device_id || !viewer_key) return result;
    auto viewer_key_fp = json_string(*viewer, "keyFingerprint");

    std::string fingerprint = canonical_dtls_fingerprints(*offer_sdp);
    if (fingerprint.empty()) return result;
    if (auto stated = json_string(offer, "viewerDtlsFp"); stated && !stated->empty() && *stated != fingerprint)
        return result;

    std::string text = offer_signed_text(*session_id, *grant_id, *snapshot.deviceId, *viewer_device_id, fingerprint);
    std::optional<std::string_view> expected_fp;
    if (viewer_key_fp) expected_fp = *viewer_key_fp;
    if (!verify_peer_key(*viewer_key, expected_fp, text, *signature)) {
        result.verdict = OfferVerdict::BadSignature;
        return result;
    }

    result.verdict = OfferVerdict::Checked;
    CheckedOffer& c = result.offer;
    c.host_device_id = *snapshot.deviceId;
    c.session_id = std::move(*session_id);
    c.viewer_device_id = std::move(*viewer_device_id);
    c.viewer_name = json_string(*viewer, "deviceName").value_or(kDefaultViewerName);
    c.viewer_dtls_fingerprint = std::move(fingerprint);
    c.ice_urls = offer_ice_urls(offer);
    c.offer_sdp = std::move(*offer_sdp);
    c.lifetime_secs = granted_lifetime_secs(offer, now_secs);
    return result;
}

BusyDecision busy_decision(const HostSessionLink* current, std::string_view offer_viewer_device_id) {
    if (!current) return BusyDecision::Proceed;
    if (current->closed() || !current->pin_passed() || current->viewer_device_id() == offer_viewer_device_id)
        return BusyDecision::ReplaceCurrent;
    return BusyDecision::RefuseBusy;
}

Task<> accept_rtc_offer(const AppContext& ctx, std::shared_ptr<HostSessionLink>& active,
                        const SignalingOutbox::Sender& outbox, HostOfferHandler& handler, const Json& offer) {
    OfferCheck check = check_rtc_offer(offer, ctx->store.snapshot(), unix_now_secs());
    if (check.verdict == OfferVerdict::BadSignature) {
        log::warn(log::kSignaling, "Rejected WebRTC offer with invalid Ed25519 DTLS signature");
        co_return;
    }
    if (check.verdict != OfferVerdict::Checked) co_return;
    CheckedOffer& c = check.offer;

    switch (busy_decision(active.get(), c.viewer_device_id)) {
        case BusyDecision::Proceed:
            break;
        case BusyDecision::ReplaceCurrent: {
            auto old = std::move(active);
            active.reset();
            co_await old->close();
            break;
        }
        case BusyDecision::RefuseBusy:
            outbox.send(rtc_hangup_message(c.viewer_device_id, c.session_id, "host_busy"));
            co_return;
    }

    std::string viewer_name = c.viewer_name;
    AcceptedOffer accepted{ctx->store,
                           std::move(c.host_device_id),
                           std::move(c.session_id),
                           std::move(c.viewer_device_id),
                           std::move(c.viewer_name),
                           std::move(c.viewer_dtls_fingerprint),
                           std::move(c.ice_urls),
                           std::move(c.offer_sdp),
                           outbox,
                           c.lifetime_secs};
    log::debug(log::kSignaling, "Accepted WebRTC offer: {}", describe_accepted_offer(accepted));
    std::shared_ptr<HostSessionLink> session;
    try {
        session = co_await handler.handle_rtc_offer(std::move(accepted));
        if (!session) throw Error("the offer handler returned no session");
    } catch (const PoisonedLock&) {
        throw;
    } catch (...) {
        log::warn(log::kSignaling, "Failed to accept WebRTC offer: {}",
                  error_from_exception(std::current_exception()).message());
        co_return;
    }
    active = std::move(session);
    set_host_status_owned(ctx, true, true, viewer_name, fmt::format("{} 기기에서 원격 화면 연결 중", viewer_name));
}

}  // namespace mirovex
