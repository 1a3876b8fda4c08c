#include <fstream>
#include <limits>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/error.h"
#include "identity/device_keys.h"
#include "identity/pin.h"
#include "temp_store.h"

using namespace mirovex;
using mirovex::testing::TempStore;

namespace mirovex {
void PrintTo(const PinFailed& f, std::ostream* os) {
    *os << "Failed(" << int(f.attempts_remaining) << ", " << f.lock_seconds << ")";
}
void PrintTo(const PinLockedOut& l, std::ostream* os) { *os << "LockedOut(" << l.seconds_left << ")"; }
void PrintTo(const PinVerified&, std::ostream* os) { *os << "Verified"; }
}  // namespace mirovex

namespace {

const std::string kPin = "135790";
const std::string kNonce = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYn";
const std::string kSession = "sess-1";
const std::string kViewerFp = "sha-256 AA:BB";
const std::string kHostFp = "sha-256 CC:DD";
const std::string kProofV1 = "GYjk7DCWR035iw07UDKjmIbj97/RWYxNwbZam20prgk=";
const std::string kProofV2 = "SpkyvRSBH6YBbECLxmu33wtJdQZDRx6cbWB1QV2f470=";

Bytes test_salt() {
    Bytes salt(16);
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
    return salt;
}

Bytes salted_password(const std::string& pin, const Bytes& salt, uint32_t iterations) {
    Bytes out(32);
    PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), EVP_sha256(), 32, out.data());
    return out;
}

Bytes sha256(const Bytes& in) {
    Bytes out(32);
    SHA256(in.data(), in.size(), out.data());
    return out;
}

// A PIN made outside the code under test, with any iteration count.
void put_pin(HostPersistedState& s, const std::string& pin, uint32_t iterations) {
    Bytes salt = test_salt();
    s.pinSaltBase64 = base64_encode(salt);
    s.pinStoredKeyBase64 = base64_encode(sha256(salted_password(pin, salt, iterations)));
    s.pinVerifierBase64.reset();
    s.pinIterations = iterations;
}

// The test PIN at 1000 iterations, so that proofs are cheap (the host's check
// does not read the count). kProofV2 is the correct proof for kNonce.
struct PinStore : TempStore {
    PinStore() {
        edit([](HostPersistedState& s) { put_pin(s, kPin, 1000); });
    }
    PinCheckOutcome check(const std::string& proof, const std::string& nonce = kNonce,
                          const std::string& session = kSession, const std::string& vfp = kViewerFp,
                          const std::string& hfp = kHostFp) {
        return check_pin_proof(store(), nonce, session, vfp, hfp, proof);
    }
    std::string proof(const std::string& nonce) {
        return pin_proof_v2(kPin, test_salt(), nonce, 1000, kSession, kViewerFp, kHostFp);
    }
    uint32_t failures() const { return snapshot().failedPinAttempts; }
};

const std::string kWrongProof = base64_encode(Bytes(32, 0x5a));

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(PinProofs, KnownAnswers) {
    EXPECT_EQ(pin_proof_v1(kPin, test_salt(), kNonce, 1000), kProofV1);
    EXPECT_EQ(pin_proof_v2(kPin, test_salt(), kNonce, 1000, kSession, kViewerFp, kHostFp), kProofV2);
    EXPECT_EQ(pin_proof_message_v2("s", "v", "h", "n"), "Mirovex-PIN-v2|s|v|h|n");
    EXPECT_THROW(pin_proof_v2(kPin, test_salt(), kNonce, 0, kSession, kViewerFp, kHostFp), Error);
}

TEST(PinLockout, Schedule) {
    struct Row {
        uint32_t n;
        uint8_t remaining;
        uint64_t lock;
    };
    const std::vector<Row> rows = {{1, 4, 0},   {2, 3, 0},   {3, 2, 0},    {4, 1, 0},    {5, 0, 60},
                                   {6, 4, 0},   {9, 1, 0},   {10, 0, 900}, {11, 0, 900}, {14, 0, 900},
                                   {15, 0, 3600}, {16, 0, 3600}, {20, 0, 3600}, {4294967295u, 0, 3600}};
    for (const auto& r : rows) EXPECT_EQ(pin_failure_outcome(r.n), (PinFailed{r.remaining, r.lock})) << r.n;
}

TEST(PinLockout, CountingStoresTheCounterAndTheLockoutEnd) {
    TempStore t;
    const uint64_t now = 1'000'000;
    for (uint32_t n = 1; n <= 16; ++n) {
        uint64_t before = t.snapshot().pinLockoutUntilEpoch;
        EXPECT_EQ(register_pin_failure(t.store(), now + n), PinCheckOutcome(pin_failure_outcome(n))) << n;
        auto s = t.snapshot();
        EXPECT_EQ(s.failedPinAttempts, n);
        uint64_t lock = pin_failure_outcome(n).lock_seconds;
        EXPECT_EQ(s.pinLockoutUntilEpoch, lock ? now + n + lock : before) << n;
    }
    EXPECT_EQ(pin_lockout_seconds_left(t.store(), now + 16), 3600u);
    EXPECT_EQ(pin_lockout_seconds_left(t.store(), now + 16 + 3600), 0u);
    EXPECT_EQ(pin_lockout_seconds_left(t.store(), now + 16 + 3601), 0u);

    // The counter stays at its largest value, the lockout end at the largest time.
    t.edit([](HostPersistedState& s) { s.failedPinAttempts = std::numeric_limits<uint32_t>::max(); });
    register_pin_failure(t.store(), std::numeric_limits<uint64_t>::max() - 10);
    EXPECT_EQ(t.snapshot().failedPinAttempts, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(t.snapshot().pinLockoutUntilEpoch, std::numeric_limits<uint64_t>::max());
}

TEST(PinLockout, ConcurrentFailuresAreEachCountedOnce) {
    TempStore t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 6; ++k) register_pin_failure(t.store(), 1000);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.snapshot().failedPinAttempts, 24u);
    EXPECT_EQ(t.saved().failedPinAttempts, 24u);
}

TEST(SetLocalPin, TrimsAndStoresANewVerifier) {
    TempStore t;
    t.edit([](HostPersistedState& s) {
        s.pinVerifierBase64 = base64_encode(Bytes(32, 1));
        s.failedPinAttempts = 9;
        s.pinLockoutUntilEpoch = 99999999999;
    });
    set_local_pin(t.store(), "\xE3\x80\x80 123456\t\n");  // ideographic space, blank, tab, line feed
    for (const auto& s : {t.snapshot(), t.saved()}) {
        ASSERT_TRUE(s.pinSaltBase64 && s.pinStoredKeyBase64);
        Bytes salt = *base64_decode(*s.pinSaltBase64);
        EXPECT_EQ(salt.size(), 16u);
        EXPECT_EQ(*base64_decode(*s.pinStoredKeyBase64), sha256(salted_password("123456", salt, 120000)));
        EXPECT_FALSE(s.pinVerifierBase64);
        EXPECT_EQ(s.pinIterations, 120000u);
        EXPECT_EQ(s.failedPinAttempts, 0u);
        EXPECT_EQ(s.pinLockoutUntilEpoch, 0u);
    }
    std::string first_salt = *t.snapshot().pinSaltBase64;
    set_local_pin(t.store(), "123456");
    EXPECT_NE(*t.snapshot().pinSaltBase64, first_salt);
}

TEST(SetLocalPin, RefusesAnythingButSixAsciiDigits) {
    TempStore t;
    set_local_pin(t.store(), "111111");
    auto before = t.snapshot();
    std::string file_before = file_bytes(t.vault());
    for (const char* pin : {"12345", "1234567", "12 456", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
                            "", "      ", "12345a", "+12345", "123456\xC2"}) {
        try {
            set_local_pin(t.store(), pin);
            ADD_FAILURE() << pin;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "비밀번호는 숫자 6자리로 입력해 주세요.") << pin;
        }
    }
    EXPECT_EQ(t.snapshot(), before);
    EXPECT_EQ(file_bytes(t.vault()), file_before);
}

TEST(SetLocalPin, FailedSaveKeepsTheNewPinInMemory) {
    TempStore t;
    HostStateStore store(t.vault().parent_path() / "missing" / "vault.dpapi", TempStore::base_record());
    EXPECT_THROW(set_local_pin(store, "123456"), Error);
    EXPECT_TRUE(pin_configured(store.snapshot()));
}

TEST(PinChallenge, OffersTheStoredSaltAFreshNonceAndTheCount) {
    TempStore t;
    EXPECT_FALSE(make_pin_challenge(t.store()));
    set_local_pin(t.store(), "246802");
    auto a = make_pin_challenge(t.store());
    auto b = make_pin_challenge(t.store());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->salt, *t.snapshot().pinSaltBase64);
    EXPECT_EQ(a->iterations, 120000u);
    EXPECT_EQ(a->nonce.size(), 32u);
    EXPECT_EQ(base64_decode(a->nonce)->size(), 24u);
    EXPECT_NE(a->nonce, b->nonce);

    // What a viewer computes from the challenge is accepted.
    std::string proof = pin_proof_v2("246802", *base64_decode(a->salt), a->nonce, a->iterations, "s", "sha-256 01",
                                     "sha-256 02");
    EXPECT_EQ(check_pin_proof(t.store(), a->nonce, "s", "sha-256 01", "sha-256 02", proof),
              PinCheckOutcome(PinVerified{}));
}

// A PIN stored with a count that no challenge may offer (below 100000 or above
// 600000) can never be proved: the record counts as having no PIN, so the owner
// is asked to set one, and loading does not rewrite the count under the key.
TEST(PinChallenge, CountOutsideTheOfferedRangeMeansNoUsablePin) {
    for (uint32_t count : {1000u, 99999u, 600001u, 700000u}) {
        TempStore t;
        t.edit([&](HostPersistedState& s) { put_pin(s, kPin, count); });
        EXPECT_FALSE(pin_configured(t.snapshot())) << count;
        EXPECT_FALSE(make_pin_challenge(t.store())) << count;

        HostStateStore loaded = load_host_state();  // LOCALAPPDATA is the temp folder
        save_host_state(loaded.vault_path(), t.snapshot());
        auto reloaded = load_host_state().snapshot();
        EXPECT_EQ(reloaded.pinIterations, count);
        EXPECT_EQ(reloaded.pinStoredKeyBase64, t.snapshot().pinStoredKeyBase64);
        EXPECT_FALSE(pin_configured(reloaded));
    }
    // Without a PIN the count is still raised on load.
    TempStore t;
    HostStateStore loaded = load_host_state();
    auto s = loaded.snapshot();
    s.pinIterations = 99999;
    save_host_state(loaded.vault_path(), s);
    EXPECT_EQ(load_host_state().snapshot().pinIterations, 120000u);
}

TEST(PinChallenge, CountsAtTheEdgesOfTheRangeAreOfferedUnchangedAndVerify) {
    for (uint32_t count : {100000u, 600000u}) {
        TempStore t;
        t.edit([&](HostPersistedState& s) { put_pin(s, "000000", count); });
        auto c = make_pin_challenge(t.store());
        ASSERT_TRUE(c) << count;
        EXPECT_EQ(c->iterations, count);
        std::string proof = pin_proof_v2("000000", *base64_decode(c->salt), c->nonce, c->iterations, "s", "v", "h");
        EXPECT_EQ(check_pin_proof(t.store(), c->nonce, "s", "v", "h", proof), PinCheckOutcome(PinVerified{}));
    }
}

TEST(PinCheck, CorrectProofVerifiesAndResetsTheCounter) {
    PinStore t;
    for (int i = 0; i < 7; ++i) {
        t.check(kWrongProof);
        t.edit([](HostPersistedState& s) { s.pinLockoutUntilEpoch = 0; });  // let the lockout of the fifth pass
    }
    EXPECT_EQ(t.failures(), 7u);
    EXPECT_EQ(t.check(kProofV2), PinCheckOutcome(PinVerified{}));
    EXPECT_EQ(t.failures(), 0u);
    EXPECT_EQ(t.saved().failedPinAttempts, 0u);
    EXPECT_EQ(t.check(kWrongProof), PinCheckOutcome(PinFailed{4, 0}));
}

TEST(PinCheck, WrongOrUnusableProofsAreCountedFailures) {
    std::string nl = kProofV2.substr(0, 20) + "\n" + kProofV2.substr(20);
    const std::vector<std::vector<std::string>> cases = {
        // proof, nonce, session id, viewer list, host list
        {kWrongProof, kNonce, kSession, kViewerFp, kHostFp},
        {kProofV2, kNonce, "sess-2", kViewerFp, kHostFp},
        {kProofV2, kNonce, kSession, kHostFp, kViewerFp},  // lists swapped
        {kProofV2, "EBESExQVFhcYGRobHB0eHyAhIiMkJSYo", kSession, kViewerFp, kHostFp},
        {kProofV2, "", kSession, kViewerFp, kHostFp},
        {kProofV2, kNonce, "", kViewerFp, kHostFp},
        {kProofV2, kNonce, kSession, "", kHostFp},
        {kProofV2, kNonce, kSession, kViewerFp, ""},
        {base64_encode(Bytes(31, 1)), kNonce, kSession, kViewerFp, kHostFp},
        {base64_encode(Bytes(33, 1)), kNonce, kSession, kViewerFp, kHostFp},
        {nl, kNonce, kSession, kViewerFp, kHostFp},
        {"", kNonce, kSession, kViewerFp, kHostFp},
    };
    for (const auto& c : cases) {
        PinStore t;
        EXPECT_EQ(t.check(c[0], c[1], c[2], c[3], c[4]), PinCheckOutcome(PinFailed{4, 0})) << c[0] << " " << c[2];
        EXPECT_EQ(t.failures(), 1u);
        EXPECT_EQ(t.saved().failedPinAttempts, 1u);
    }
}

TEST(PinCheck, LockedOutProofIsNotExamined) {
    PinStore t;
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(t.check(kWrongProof), PinCheckOutcome(PinFailed{uint8_t(5 - i), 0}));
    uint64_t start = unix_now_secs();
    EXPECT_EQ(t.check(kWrongProof), PinCheckOutcome(PinFailed{0, 60}));
    uint64_t until = t.snapshot().pinLockoutUntilEpoch;
    EXPECT_GE(until, start + 60);

    auto out = t.check(kProofV2);  // even the correct proof
    ASSERT_TRUE(std::holds_alternative<PinLockedOut>(out));
    EXPECT_GE(std::get<PinLockedOut>(out).seconds_left, 1u);
    EXPECT_LE(std::get<PinLockedOut>(out).seconds_left, 60u);
    EXPECT_TRUE(std::holds_alternative<PinLockedOut>(t.check(kWrongProof)));
    EXPECT_EQ(t.failures(), 5u);
    EXPECT_EQ(t.snapshot().pinLockoutUntilEpoch, until);

    // From the second the lockout ends, proofs are examined again.
    t.edit([](HostPersistedState& s) { s.pinLockoutUntilEpoch = unix_now_secs(); });
    EXPECT_EQ(t.check(kWrongProof), PinCheckOutcome(PinFailed{4, 0}));
    EXPECT_EQ(t.failures(), 6u);
}

TEST(PinCheck, RecordWithoutUsableKeyFailsUncounted) {
    std::string good = base64_encode(sha256(salted_password(kPin, test_salt(), 1000)));
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"not base64!", std::nullopt},
        {base64_encode(Bytes(31, 1)), std::nullopt},
        {"", std::nullopt},
        {"not base64!", good},  // the earlier verifier is not consulted then
        {std::nullopt, base64_encode(Bytes(33, 1))},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [stored, verifier] : cases) {
        PinStore t;
        t.edit([&](HostPersistedState& s) {
            s.pinStoredKeyBase64 = stored;
            s.pinVerifierBase64 = verifier;
            s.pinLockoutUntilEpoch = 5;
        });
        std::string file_before = file_bytes(t.vault());
        for (int i = 0; i < 6; ++i) EXPECT_EQ(t.check(kProofV2), PinCheckOutcome(PinFailed{0, 60}));
        EXPECT_EQ(t.failures(), 0u);
        EXPECT_EQ(t.snapshot().pinLockoutUntilEpoch, 5u);
        EXPECT_EQ(file_bytes(t.vault()), file_before);
    }
}

TEST(PinCheck, EarlierVerifierAloneVerifies) {
    PinStore t;
    t.edit([](HostPersistedState& s) {
        s.pinStoredKeyBase64.reset();
        s.pinVerifierBase64 = base64_encode(salted_password(kPin, test_salt(), 1000));
    });
    EXPECT_EQ(t.check(kProofV2), PinCheckOutcome(PinVerified{}));
    const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_EQ(t.check(t.proof(nonce), nonce), PinCheckOutcome(PinVerified{}));
}

TEST(PinCheck, StateSurvivesAReload) {
    PinStore t;
    for (int i = 0; i < 5; ++i) t.check(kWrongProof);
    HostPersistedState saved = t.saved();
    EXPECT_EQ(saved.failedPinAttempts, 5u);
    EXPECT_EQ(saved.pinLockoutUntilEpoch, t.snapshot().pinLockoutUntilEpoch);

    // A new process reads the file: the lockout still runs.
    HostStateStore reopened(t.vault(), saved);
    EXPECT_TRUE(std::holds_alternative<PinLockedOut>(
        check_pin_proof(reopened, kNonce, kSession, kViewerFp, kHostFp, kProofV2)));
    reopened.update([](HostPersistedState& s) { s.pinLockoutUntilEpoch = 0; });
    EXPECT_EQ(check_pin_proof(reopened, kNonce, kSession, kViewerFp, kHostFp, kProofV2),
              PinCheckOutcome(PinVerified{}));
    HostStateStore again(t.vault(), read_host_state_file(t.vault()));
    EXPECT_EQ(again.snapshot().failedPinAttempts, 0u);
    EXPECT_EQ(again.snapshot().pinLockoutUntilEpoch, 0u);
}

TEST(PinCheck, SaveErrorsAreIgnored) {
    TempStore t;
    HostPersistedState s = TempStore::base_record();
    put_pin(s, kPin, 1000);
    HostStateStore store(t.vault().parent_path() / "missing" / "vault.dpapi", s);
    EXPECT_EQ(check_pin_proof(store, kNonce, kSession, kViewerFp, kHostFp, kWrongProof),
              PinCheckOutcome(PinFailed{4, 0}));
    EXPECT_EQ(store.snapshot().failedPinAttempts, 1u);
    EXPECT_EQ(check_pin_proof(store, kNonce, kSession, kViewerFp, kHostFp, kProofV2),
              PinCheckOutcome(PinVerified{}));
    EXPECT_EQ(store.snapshot().failedPinAttempts, 0u);
}
