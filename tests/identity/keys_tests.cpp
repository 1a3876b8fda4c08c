#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/error.h"
#include "identity/device_keys.h"
#include "temp_store.h"

using namespace mirovex;
using mirovex::testing::TempStore;

namespace {

Bytes hex(std::string_view h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string b64(const Bytes& b) { return base64_encode(b); }

// RFC 8032, test 1 (empty message).
const std::string kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kPublic = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kFingerprint = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
const Bytes kEmptySig = hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

// Every point whose order divides 8, in canonical encoding.
const std::vector<std::string> kSmallOrder = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};
const std::string kBasePoint = "5866666666666666666666666666666666666666666666666666666666666666";

}  // namespace

TEST(DeviceKeys, DerivesBothKeysFromTheirOwnSeeds) {
    TempStore t;
    t.edit([](HostPersistedState& s) { s.privateKeyRawBase64 = kSeed; });
    EXPECT_EQ(host_public_key_base64(t.store()), kPublic);
    EXPECT_EQ(key_fingerprint(t.store()), kFingerprint);
    EXPECT_EQ(base64_decode(sign_with_host_key(t.store(), "")), kEmptySig);

    // The viewer key comes from the other seed; each call reads the record afresh.
    std::string viewer = viewer_public_key_base64(t.store());
    EXPECT_NE(viewer, kPublic);
    t.edit([](HostPersistedState& s) { s.viewerPrivateKeyRawBase64 = kSeed; });
    EXPECT_EQ(viewer_public_key_base64(t.store()), kPublic);
    EXPECT_EQ(viewer_key_fingerprint(t.store()), kFingerprint);
    EXPECT_EQ(sign_with_viewer_key(t.store(), "text"), sign_with_viewer_key(t.store(), "text"));
}

TEST(DeviceKeys, SeedErrorsNameTheFaultAndTheKey) {
    struct Case {
        std::string seed;
        std::string host_error, viewer_error;
    };
    std::string bad_symbol = kSeed;
    bad_symbol[5] = '*';
    std::string bad_tail = kSeed;
    bad_tail[42] = 'B';  // 32 bytes leave two trailing bits, which must be zero
    const std::vector<Case> cases = {
        {bad_symbol, "Invalid Base64 symbol 0x2A ('*') at offset 5", ""},
        {kSeed.substr(0, 43), "Invalid Base64 input length 43", ""},
        {"AAA=A===", "Invalid Base64 padding at offset 3", ""},
        {bad_tail, "Invalid last Base64 symbol 0x42 ('B') at offset 42", ""},
        {b64(Bytes(31, 7)), "Ed25519 private key seed must be 32 bytes", "Viewer Ed25519 private key seed must be 32 bytes"},
        {b64(Bytes(33, 7)), "Ed25519 private key seed must be 32 bytes", "Viewer Ed25519 private key seed must be 32 bytes"},
        {"", "Ed25519 private key seed must be 32 bytes", "Viewer Ed25519 private key seed must be 32 bytes"},
    };
    for (const auto& c : cases) {
        TempStore t;
        t.edit([&](HostPersistedState& s) { s.privateKeyRawBase64 = s.viewerPrivateKeyRawBase64 = c.seed; });
        std::string viewer_error = c.viewer_error.empty() ? c.host_error : c.viewer_error;
        try {
            sign_with_host_key(t.store(), "x");
            ADD_FAILURE() << c.seed;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.host_error) << c.seed;
        }
        try {
            viewer_key_fingerprint(t.store());
            ADD_FAILURE() << c.seed;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), viewer_error) << c.seed;
        }
    }
}

TEST(DeviceKeys, FingerprintIsLowerCaseHex) {
    TempStore t;
    std::string fp = key_fingerprint(t.store());
    ASSERT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(VerifyPeerKey, AcceptsAGoodSignatureAndChecksTheFingerprint) {
    std::string sig = b64(kEmptySig);
    EXPECT_TRUE(verify_peer_key(kPublic, std::nullopt, "", sig));
    EXPECT_TRUE(verify_peer_key(kPublic, "", "", sig));
    EXPECT_TRUE(verify_peer_key(kPublic, kFingerprint, "", sig));
    std::string upper = kFingerprint;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_peer_key(kPublic, upper, "", sig));
    EXPECT_FALSE(verify_peer_key(kPublic, kFingerprint + " ", "", sig));
    EXPECT_FALSE(verify_peer_key(kPublic, " " + kFingerprint, "", sig));
    EXPECT_FALSE(verify_peer_key(kPublic, kFingerprint.substr(0, 63) + "0", "", sig));
    // With no fingerprint to compare, the signature still decides.
    EXPECT_FALSE(verify_peer_key(kPublic, "", "x", sig));
}

TEST(VerifyPeerKey, SignsAndVerifiesThroughTheStore) {
    TempStore t;
    std::string text = offer_signed_text("s", "g", "h", "v", "sha-256 AB");
    std::string sig = sign_with_viewer_key(t.store(), text);
    EXPECT_TRUE(verify_peer_key(viewer_public_key_base64(t.store()), viewer_key_fingerprint(t.store()), text, sig));
    EXPECT_FALSE(verify_peer_key(host_public_key_base64(t.store()), std::nullopt, text, sig));
    EXPECT_FALSE(verify_peer_key(viewer_public_key_base64(t.store()), key_fingerprint(t.store()), text, sig));
}

TEST(VerifyPeerKey, RejectsWrongLengthsAndNonCanonicalBase64) {
    std::string sig = b64(kEmptySig);
    Bytes pk = *base64_decode(kPublic);
    Bytes pk33 = pk, sig63(kEmptySig.begin(), kEmptySig.end() - 1), sig65 = kEmptySig;
    pk33.push_back(0);
    sig65.push_back(0);
    std::string pk_bad_tail = kPublic;
    pk_bad_tail[42] = 'p';  // same six high bits as 'o', non-zero trailing bits
    ASSERT_EQ(kPublic[42], 'o');
    for (const auto& [key, signature] : std::vector<std::pair<std::string, std::string>>{
             {b64(pk33), sig},
             {b64(Bytes(pk.begin(), pk.end() - 1)), sig},
             {kPublic, b64(sig63)},
             {kPublic, b64(sig65)},
             {pk_bad_tail, sig},
             {kPublic.substr(0, 43), sig},
             {kPublic + "\n", sig},
             {kPublic, sig.substr(0, 44) + "\n" + sig.substr(44)},
             {"", ""},
         })
        EXPECT_FALSE(verify_peer_key(key, std::nullopt, "", signature)) << key << " / " << signature;
}

TEST(VerifyPeerKey, RejectsTheIdentityForgeryAndSmallOrderKeys) {
    // Public key = identity, R = identity, S = 0 satisfies the verification
    // equation for every message.
    Bytes forged(64, 0);
    forged[0] = 1;
    EXPECT_FALSE(verify_peer_key("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::nullopt, "any", b64(forged)));

    // R = B, S = 1 is likewise "valid" under the identity key.
    Bytes sig = hex(kBasePoint);
    Bytes one(32, 0);
    one[0] = 1;
    sig.insert(sig.end(), one.begin(), one.end());
    for (const auto& key : kSmallOrder) EXPECT_FALSE(verify_peer_key(b64(hex(key)), std::nullopt, "m", b64(sig))) << key;
}

TEST(VerifyPeerKey, RejectsSmallOrderRAndNonCanonicalS) {
    ASSERT_TRUE(verify_peer_key(kPublic, std::nullopt, "", b64(kEmptySig)));
    for (const auto& r : kSmallOrder) {
        Bytes sig = kEmptySig;
        Bytes rb = hex(r);
        std::copy(rb.begin(), rb.end(), sig.begin());
        EXPECT_FALSE(verify_peer_key(kPublic, std::nullopt, "", b64(sig))) << r;
    }

    // S + L and S + 2^253 verify under the group law but are not the canonical scalar.
    const Bytes L = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    Bytes sig = kEmptySig;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        unsigned v = sig[32 + i] + L[i] + carry;
        sig[32 + i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    EXPECT_FALSE(verify_peer_key(kPublic, std::nullopt, "", b64(sig)));
    sig = kEmptySig;
    sig[63] |= 0x20;
    EXPECT_FALSE(verify_peer_key(kPublic, std::nullopt, "", b64(sig)));
}

// Keys that are not a canonical encoding of a curve point are refused before
// any signature is looked at.
TEST(VerifyPeerKey, RejectsKeysThatAreNotCanonicalCurvePoints) {
    const std::vector<std::string> keys = {
        "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with sign bit
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // x = 0 with sign bit
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1 (identity)
        "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: not on the curve
    };
    for (const auto& key : keys) EXPECT_FALSE(verify_peer_key(b64(hex(key)), std::nullopt, "", b64(kEmptySig))) << key;
}

TEST(DtlsFingerprints, CanonicalList) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a=fingerprint:sha-256 ab:ef\nA=FINGERPRINT:SHA-256 AB:EF\n", "sha-256 AB:EF"},
        {"a=fingerprint:sha-256 AB:EF\r\na=fingerprint:sha-1 12:34\r\n", "sha-1 12:34,sha-256 AB:EF"},
        {"v=0\r\n   a=fingerprint:sha-256 AB:EF\r", "sha-256 AB:EF"},
        {"a=fingerprint:sha-256   \t ab:cd  ", "sha-256 AB:CD"},
        {"a=fingerprint:sha-256\xC2\xA0" "ab", "sha-256 AB"},  // NO-BREAK SPACE separates too
        {"a=fingerprint:sha-256 AB:EF extra", ""},
        {"a=fingerprint:sha-256 AB:EG", ""},
        {"a=fingerprint:sha_256 AB:EF", ""},
        {"a=fingerprint:sha-256", ""},
        {"a=fingerprint: ", ""},
        {"a=fingerprint:x", "" },
        {"a\xC3\xA9" "fingerprint:sha-256 AB", ""},
        {"a=fingerprint\xEF\xBC\x9A" "sha-256 AB", ""},
        {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", ""},
        {"", ""},
        {"a=fingerprint:b 1\na=fingerprint:a 2\na=fingerprint:B 1\na=fingerprint:a-1 0", "a 2,a-1 0,b 1"},
    };
    for (const auto& [sdp, want] : cases) EXPECT_EQ(canonical_dtls_fingerprints(sdp), want) << sdp;
}

TEST(SignedTexts, ExactForms) {
    EXPECT_EQ(gateway_login_text("n0nce", "dev-1", 1700000000), "Mirovex-WS-v1:n0nce:dev-1:1700000000");
    EXPECT_EQ(host_registration_text("acc", "ab12", 0), "Mirovex-Reg-v1:acc:windows:host:ab12:0");
    EXPECT_EQ(viewer_registration_text("acc", "cd34", 18446744073709551615ull),
              "Mirovex-Reg-v1:acc:windows:viewer:cd34:18446744073709551615");
    EXPECT_EQ(offer_signed_text("s|1", "g", "h", "v", "sha-1 12,sha-256 AB"),
              "Mirovex-DTLS-Offer-v1|s|1|g|h|v|sha-1 12,sha-256 AB");
    EXPECT_EQ(answer_signed_text("s", "h", "v", "sha-256 AA", "sha-256 BB"),
              "Mirovex-DTLS-Answer-v1|s|h|v|sha-256 AA|sha-256 BB");
    EXPECT_EQ(kSelfTestSignedText, "Mirovex-Win-SelfTest");
}

TEST(UnixTime, WholeSecondsOfTheSystemClock) {
    // Read with clock_gettime: time() reads a coarse clock that can still show
    // the previous second for a few milliseconds after it has ended.
    auto realtime_secs = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec);
    };
    uint64_t before = realtime_secs();
    uint64_t now = unix_now_secs();
    uint64_t after = realtime_secs();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
