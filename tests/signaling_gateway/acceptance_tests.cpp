// Offer acceptance: the checks as tables, the granted lifetime, the ICE
// servers, and the busy rule through the handler interface.
#include <gtest/gtest.h>

#include <functional>

#include "../identity/temp_store.h"
#include "common/base64.h"
#include "common/text.h"
#include "gateway_test_support.h"
#include "identity/app_context.h"
#include "signaling/offer_acceptance.h"

namespace mirovex {
namespace {

using testing::FakeHandler;
using testing::FakeSession;
using testing::kOfferFingerprint;
using testing::TestViewer;

HostPersistedState host_record() {
    HostPersistedState s;
    s.accessToken = "tok";
    s.deviceId = "host-1";
    return s;
}

std::string flip_byte(const std::string& b64, size_t i) {
    Bytes raw = *base64_decode(b64);
    raw[i] ^= 0x01;
    return base64_encode(raw);
}

TEST(OfferChecks, TableOfOffers) {
    TestViewer viewer;
    const uint64_t now = 1'700'000'000;
    Bytes identity(32, 0);
    identity[0] = 1;
    Bytes forged_sig = identity;
    forged_sig.resize(64, 0);

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        OfferVerdict want;
    };
    std::vector<Case> cases = {
        {"valid", [](Json&) {}, OfferVerdict::Checked},
        {"no sessionId", [](Json& o) { o.erase("sessionId"); }, OfferVerdict::Ignored},
        {"numeric grantId", [](Json& o) { o["grantId"] = 5; }, OfferVerdict::Ignored},
        {"no dtlsSignature", [](Json& o) { o.erase("dtlsSignature"); }, OfferVerdict::Ignored},
        {"no fromViewer", [](Json& o) { o.erase("fromViewer"); }, OfferVerdict::Ignored},
        {"fromViewer a string", [](Json& o) { o["fromViewer"] = "viewer-1"; }, OfferVerdict::Ignored},
        {"no viewer deviceId", [](Json& o) { o["fromViewer"].erase("deviceId"); }, OfferVerdict::Ignored},
        {"no publicKey", [](Json& o) { o["fromViewer"].erase("publicKey"); }, OfferVerdict::Ignored},
        {"sdp a string", [](Json& o) { o["sdp"] = testing::kOfferSdp; }, OfferVerdict::Ignored},
        {"sdp without fingerprint", [](Json& o) { o["sdp"]["sdp"] = "v=0\r\n"; }, OfferVerdict::Ignored},
        {"stated fingerprint equal", [](Json& o) { o["viewerDtlsFp"] = kOfferFingerprint; }, OfferVerdict::Checked},
        {"stated fingerprint in lower case",
         [](Json& o) { o["viewerDtlsFp"] = "sha-1 0f:0e,sha-256 ab:cd:ef:01"; }, OfferVerdict::Ignored},
        {"stated fingerprint of one line", [](Json& o) { o["viewerDtlsFp"] = "sha-256 AB:CD:EF:01"; },
         OfferVerdict::Ignored},
        {"stated fingerprint empty", [](Json& o) { o["viewerDtlsFp"] = ""; }, OfferVerdict::Checked},
        {"stated fingerprint not a string", [](Json& o) { o["viewerDtlsFp"] = 1; }, OfferVerdict::Checked},
        {"key fingerprint in upper case",
         [&](Json& o) { o["fromViewer"]["keyFingerprint"] = ascii_upper(viewer.key.fingerprint()); },
         OfferVerdict::Checked},
        {"key fingerprint not a string", [](Json& o) { o["fromViewer"]["keyFingerprint"] = 7; },
         OfferVerdict::Checked},
        {"key fingerprint of another key", [](Json& o) { o["fromViewer"]["keyFingerprint"] = std::string(64, 'a'); },
         OfferVerdict::BadSignature},
        {"one signature byte changed",
         [](Json& o) { o["dtlsSignature"] = flip_byte(o["dtlsSignature"], 40); }, OfferVerdict::BadSignature},
        {"signature not Base64", [](Json& o) { o["dtlsSignature"] = "!!"; }, OfferVerdict::BadSignature},
        {"another session id than signed", [](Json& o) { o["sessionId"] = "other"; }, OfferVerdict::BadSignature},
        {"another viewer id than signed", [](Json& o) { o["fromViewer"]["deviceId"] = "viewer-2"; },
         OfferVerdict::BadSignature},
        {"another SDP fingerprint than signed",
         [](Json& o) { o["sdp"]["sdp"] = "a=fingerprint:sha-256 AB:CD:EF:02\r\n"; }, OfferVerdict::BadSignature},
        {"identity-point forgery",
         [&](Json& o) {
             o["fromViewer"]["publicKey"] = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
             o["fromViewer"]["keyFingerprint"] = public_key_fingerprint(std::array<uint8_t, 32>{1});
             o["dtlsSignature"] = base64_encode(forged_sig);
         },
         OfferVerdict::BadSignature},
    };
    for (const auto& c : cases) {
        Json offer = viewer.offer("s1");
        c.edit(offer);
        EXPECT_EQ(check_rtc_offer(offer, host_record(), now).verdict, c.want) << c.name;
    }

    // Signed for another host; and a host that has no device id.
    EXPECT_EQ(check_rtc_offer(viewer.offer("s1", "host-2"), host_record(), now).verdict, OfferVerdict::BadSignature);
    HostPersistedState unregistered = host_record();
    unregistered.deviceId.reset();
    EXPECT_EQ(check_rtc_offer(viewer.offer("s1"), unregistered, now).verdict, OfferVerdict::Ignored);
}

TEST(OfferChecks, MembersOfACheckedOffer) {
    TestViewer viewer;
    OfferCheck c = check_rtc_offer(viewer.offer("s1"), host_record(), 0);
    ASSERT_EQ(c.verdict, OfferVerdict::Checked);
    EXPECT_EQ(c.offer.host_device_id, "host-1");
    EXPECT_EQ(c.offer.session_id, "s1");
    EXPECT_EQ(c.offer.viewer_device_id, "viewer-1");
    EXPECT_EQ(c.offer.viewer_name, "Galaxy S24");
    EXPECT_EQ(c.offer.viewer_dtls_fingerprint, kOfferFingerprint);
    EXPECT_EQ(c.offer.offer_sdp, testing::kOfferSdp);
    EXPECT_EQ(c.offer.ice_urls, default_ice_urls());
    EXPECT_EQ(c.offer.lifetime_secs, 3600u);

    Json unnamed = viewer.offer("s2");
    unnamed["fromViewer"].erase("deviceName");
    EXPECT_EQ(check_rtc_offer(unnamed, host_record(), 0).offer.viewer_name, "Remote Viewer");
    unnamed["fromViewer"]["deviceName"] = "";
    EXPECT_EQ(check_rtc_offer(unnamed, host_record(), 0).offer.viewer_name, "");
    unnamed["fromViewer"]["deviceName"] = 3;
    EXPECT_EQ(check_rtc_offer(unnamed, host_record(), 0).offer.viewer_name, "Remote Viewer");
}

TEST(OfferChecks, GrantedLifetime) {
    const uint64_t now = 1'700'000'000;
    struct Case {
        Json offer;
        uint32_t want;
    };
    std::vector<Case> cases = {
        {Json{{"remainingSec", 0}}, 5},
        {Json{{"remainingSec", 1}}, 5},
        {Json{{"remainingSec", 5}}, 5},
        {Json{{"remainingSec", 6}}, 6},
        {Json{{"remainingSec", 100000}}, 86400},
        {Json{{"remainingSec", 18446744073709551615ull}}, 86400},
        {Json{{"remainingSec", -1}}, 3600},
        {Json{{"remainingSec", 30.5}}, 3600},
        {Json{{"remainingSec", "60"}}, 3600},
        {Json{{"remainingSec", -1}, {"expiresAt", (now + 600) * 1000}}, 600},
        {Json{{"expiresAt", (now + 3600) * 1000 + 999}}, 3600},
        {Json{{"expiresAt", (now - 10) * 1000}}, 5},
        {Json{{"expiresAt", 0}}, 5},
        {Json{{"expiresAt", -5}}, 3600},
        {Json{{"expiresAt", 1.5e12}}, 3600},
        {Json{{"remainingSec", 120}, {"expiresAt", (now + 600) * 1000}}, 120},
        {Json::object(), 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(granted_lifetime_secs(c.offer, now), c.want) << c.offer.dump();
    // A clock before 1970 counts as 0.
    EXPECT_EQ(granted_lifetime_secs(Json{{"expiresAt", 7200000}}, 0), 7200u);
}

TEST(OfferChecks, IceServers) {
    auto defaults = default_ice_urls();
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_TRUE(defaults[0].starts_with("stun:") && defaults[0].ends_with(":3478"));
    EXPECT_TRUE(defaults[1].starts_with("stun:") && defaults[1].ends_with(":19302"));
    struct Case {
        Json servers;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {Json::array({{{"urls", {"stun:a:1", 5, "turn:b:2"}}}}), {"stun:a:1", "turn:b:2"}},
        {Json::array({{{"urls", {""}}}}), {""}},
        {Json::array({{{"urls", "stun:a:1"}}}), defaults},
        {Json::array(), defaults},
        {Json::array({{{"urls", Json::array()}}, {{"urls", {"stun:second"}}}}), defaults},
        {Json::array({{{"urls", {1, 2}}}}), defaults},
        {Json("stun:a:1"), defaults},
        {Json::array({"stun:a:1"}), defaults},
    };
    for (const auto& c : cases) EXPECT_EQ(offer_ice_urls(Json{{"iceServers", c.servers}}), c.want) << c.servers.dump();
}

// accept_rtc_offer with a fake handler and a fake current session.
class Acceptance : public ::testing::Test {
protected:
    void SetUp() override {
        temp.edit([](HostPersistedState& s) {
            s.accessToken = "tok";
            s.deviceId = "host-1";
        });
        ctx = new_app_context(temp.store());
    }

    // Runs accept_rtc_offer; returns the messages the outbox got.
    std::vector<Json> accept(const Json& offer) {
        std::vector<Json> sent;
        block_on(rt, [&]() -> Task<> {
            SignalingOutbox outbox(co_await asio::this_coro::executor);
            SignalingOutbox::Sender tx = outbox.sender();
            co_await accept_rtc_offer(ctx, active, tx, handler, offer);
            tx.send(ping_message());  // end marker
            for (;;) {
                auto m = co_await outbox.receive();
                if (!m || m->type() == SignalingType::Ping) break;
                sent.push_back(m->body());
            }
        });
        return sent;
    }

    std::shared_ptr<FakeSession> running(const std::string& viewer_id, bool pin_passed) {
        auto s = std::make_shared<FakeSession>("old-session", viewer_id);
        s->set_pin_passed(pin_passed);
        active = s;
        return s;
    }

    testing::TempStore temp;
    AppContext ctx;
    Runtime rt{2, 2};
    FakeHandler handler;
    std::shared_ptr<HostSessionLink> active;
    TestViewer viewer;
};

TEST_F(Acceptance, AcceptedOfferReachesTheHandler) {
    Json offer = viewer.offer("s1");
    offer["remainingSec"] = 100000;
    offer["iceServers"] = Json::array({{{"urls", {"turn:127.0.0.1:3478"}}}});
    EXPECT_TRUE(accept(offer).empty());
    auto offers = handler.offers();
    ASSERT_EQ(offers.size(), 1u);
    const AcceptedOffer& a = offers[0];
    EXPECT_EQ(a.host_device_id, "host-1");
    EXPECT_EQ(a.session_id, "s1");
    EXPECT_EQ(a.viewer_device_id, "viewer-1");
    EXPECT_EQ(a.viewer_name, "Galaxy S24");
    EXPECT_EQ(a.viewer_dtls_fingerprint, kOfferFingerprint);
    EXPECT_EQ(a.ice_urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
    EXPECT_EQ(a.offer_sdp, testing::kOfferSdp);
    EXPECT_EQ(a.lifetime_secs, 86400u);
    EXPECT_FALSE(a.outbox.is_open());  // that gateway connection has ended
    // The store is the process's own.
    temp.edit([](HostPersistedState& s) { s.deviceName = "changed"; });
    EXPECT_EQ(a.store.snapshot().deviceName, "changed");

    ASSERT_TRUE(active);
    EXPECT_EQ(active->session_id(), "s1");
    HostStatus st = get_host_status(ctx);
    EXPECT_EQ(st, (HostStatus{"Galaxy S24 기기에서 원격 화면 연결 중", "Galaxy S24", true, true}));
}

TEST_F(Acceptance, BusyOnlyWhileAnotherViewerIsPastThePinGate) {
    struct Case {
        const char* name;
        const char* current_viewer;
        bool pin_passed;
        bool closed;
        bool busy;
    };
    for (const Case& c : {Case{"other viewer past the PIN gate", "viewer-9", true, false, true},
                          Case{"other viewer before the PIN gate", "viewer-9", false, false, false},
                          Case{"same viewer past the PIN gate", "viewer-1", true, false, false},
                          Case{"other viewer, session already closed", "viewer-9", true, true, false}}) {
        auto current = running(c.current_viewer, c.pin_passed);
        current->set_closed(c.closed);
        size_t offers_before = handler.offers().size();
        auto sent = accept(viewer.offer(std::string("new-") + c.name));
        if (c.busy) {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(to_compact_json(sent[0]),
                      to_compact_json(Json{{"type", "rtc_hangup"},
                                           {"targetDeviceId", "viewer-1"},
                                           {"sessionId", std::string("new-") + c.name},
                                           {"reason", "host_busy"}}));
            EXPECT_EQ(current->closes(), 0) << c.name;
            EXPECT_EQ(active, current) << c.name;
            EXPECT_EQ(handler.offers().size(), offers_before) << c.name;
        } else {
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_EQ(current->closes(), 1) << c.name;
            ASSERT_TRUE(active) << c.name;
            EXPECT_EQ(active->session_id(), std::string("new-") + c.name);
            EXPECT_EQ(handler.offers().size(), offers_before + 1) << c.name;
        }
    }
}

TEST_F(Acceptance, FailedHandlerLeavesNoSessionAndTheStatusAlone) {
    set_host_status(ctx, true, false, std::nullopt, "before");
    auto current = running("viewer-9", false);
    handler.set_fail(true);
    EXPECT_TRUE(accept(viewer.offer("s1")).empty());
    EXPECT_EQ(current->closes(), 1);  // replaced before the handler ran
    EXPECT_FALSE(active);
    EXPECT_EQ(get_host_status(ctx).text, "before");

    // Rejected and ignored offers touch nothing.
    auto kept = running("viewer-9", false);
    Json bad = viewer.offer("s2");
    bad["dtlsSignature"] = flip_byte(bad["dtlsSignature"], 3);
    Json incomplete = viewer.offer("s3");
    incomplete.erase("grantId");
    for (const Json& o : {bad, incomplete}) EXPECT_TRUE(accept(o).empty());
    EXPECT_EQ(kept->closes(), 0);
    EXPECT_EQ(active, kept);
    EXPECT_EQ(handler.offers().size(), 1u);
}

}  // namespace
}  // namespace mirovex
