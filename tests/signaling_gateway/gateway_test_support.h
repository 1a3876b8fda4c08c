// Shared pieces of the gateway tests: a viewer key that signs offers, a
// host session and an offer handler that record what the gateway session
// does with them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "identity/device_keys.h"
#include "signaling/host_offer_handler.h"

namespace mirovex::testing {

inline const char* kOfferSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:SHA-256 ab:cd:ef:01\r\na=fingerprint:sha-1 0f:0e\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
inline const char* kOfferFingerprint = "sha-1 0F:0E,sha-256 AB:CD:EF:01";

// A viewer device whose key signs offers for one host device.
struct TestViewer {
    SigningKey key{Bytes(32, 0x42)};
    std::string device_id = "viewer-1";

    // A complete, correctly signed offer for `host_device_id`.
    Json offer(const std::string& session_id, const std::string& host_device_id = "host-1") const {
        std::string grant = "grant-" + session_id;
        std::string text = offer_signed_text(session_id, grant, host_device_id, device_id, kOfferFingerprint);
        return Json{{"type", "rtc_offer"},
                    {"sessionId", session_id},
                    {"grantId", grant},
                    {"dtlsSignature", key.sign_base64(text)},
                    {"fromViewer",
                     {{"deviceId", device_id},
                      {"publicKey", key.public_key_base64()},
                      {"keyFingerprint", key.fingerprint()},
                      {"deviceName", "Galaxy S24"}}},
                    {"sdp", {{"type", "offer"}, {"sdp", kOfferSdp}}}};
    }
};

class FakeSession : public HostSessionLink {
public:
    FakeSession(std::string session_id, std::string viewer) : session_id_(std::move(session_id)), viewer_(std::move(viewer)) {}
    std::string session_id() const override { return session_id_; }
    std::string viewer_device_id() const override { return viewer_; }
    bool pin_passed() const override { return pin_passed_; }
    bool closed() const override { return closed_; }
    void add_ice_candidate(const IceCandidateInit& c) override {
        std::lock_guard lock(mutex_);
        candidates_.push_back(c);
    }
    Task<> close() override {
        closes_++;
        closed_ = true;
        co_return;
    }

    void set_pin_passed(bool v) { pin_passed_ = v; }
    void set_closed(bool v) { closed_ = v; }
    int closes() const { return closes_; }
    std::vector<IceCandidateInit> candidates() const {
        std::lock_guard lock(mutex_);
        return candidates_;
    }

private:
    std::string session_id_, viewer_;
    std::atomic<bool> pin_passed_{false}, closed_{false};
    std::atomic<int> closes_{0};
    mutable std::mutex mutex_;
    std::vector<IceCandidateInit> candidates_;
};

// Records every offer; starts a FakeSession for it, or fails when told to.
class FakeHandler : public HostOfferHandler {
public:
    Task<std::shared_ptr<HostSessionLink>> handle_rtc_offer(AcceptedOffer offer) override {
        std::shared_ptr<FakeSession> session;
        {
            std::lock_guard lock(mutex_);
            offers_.push_back(offer);
            if (fail_) throw Error("peer connection failed");
            session = std::make_shared<FakeSession>(offer.session_id, offer.viewer_device_id);
            sessions_.push_back(session);
        }
        co_return session;
    }

    void set_fail(bool v) {
        std::lock_guard lock(mutex_);
        fail_ = v;
    }
    std::vector<AcceptedOffer> offers() const {
        std::lock_guard lock(mutex_);
        return offers_;
    }
    std::vector<std::shared_ptr<FakeSession>> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

private:
    mutable std::mutex mutex_;
    bool fail_ = false;
    std::vector<AcceptedOffer> offers_;
    std::vector<std::shared_ptr<FakeSession>> sessions_;
};

}  // namespace mirovex::testing
