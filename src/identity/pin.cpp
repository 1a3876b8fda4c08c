#include "identity/pin.h"

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "identity/device_keys.h"

namespace mirovex {
namespace {

using Key32 = std::array<uint8_t, 32>;

// Wipes a secret buffer when it goes out of scope.
struct Wiped {
    Key32 bytes{};
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

void salted_password(std::string_view pin, const Bytes& salt, uint32_t iterations, Key32& out) {
    if (iterations == 0 || iterations > static_cast<uint32_t>(INT_MAX))
        throw Error(fmt::format("PBKDF2 iteration count {} is not usable", iterations));
    if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        throw Error("PBKDF2-HMAC-SHA256 failed");
}

void sha256(const Key32& in, Key32& out) { SHA256(in.data(), in.size(), out.data()); }

void hmac_sha256(const uint8_t* key, size_t key_size, std::string_view message, Key32& out) {
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const uint8_t*>(message.data()),
              message.size(), out.data(), &len) ||
        len != out.size())
        throw Error("HMAC-SHA256 failed");
}

bool is_six_ascii_digits(std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key a proof is checked against: the stored key, or SHA-256 of an
// earlier verifier. None when the record has no usable one.
std::optional<Key32> proof_key(const HostPersistedState& s) {
    auto decode32 = [](const std::string& text) -> std::optional<Key32> {
        auto raw = base64_decode(text);
        if (!raw || raw->size() != 32) return std::nullopt;
        Key32 k;
        std::copy(raw->begin(), raw->end(), k.begin());
        sodium_memzero(raw->data(), raw->size());
        return k;
    };
    if (s.pinStoredKeyBase64) return decode32(*s.pinStoredKeyBase64);
    if (s.pinVerifierBase64) {
        auto verifier = decode32(*s.pinVerifierBase64);
        if (!verifier) return std::nullopt;
        Key32 k;
        sha256(*verifier, k);
        sodium_memzero(verifier->data(), verifier->size());
        return k;
    }
    return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Runs a record update whose save may fail; the failure is only logged.
// A poisoned lock is not a save failure and still stops the caller.
void ignoring_save_error(const char* what, const std::function<void()>& update) {
    try {
        update();
    } catch (const PoisonedLock&) {
        throw;
    } catch (const Error& e) {
        log::warn(log::kMain, "Saving the record after {} failed: {}", what, e.message());
    }
}

}  // namespace

PinFailed pin_failure_outcome(uint32_t n) {
    uint64_t lock = n >= 15 ? 3600 : n >= 10 ? 900 : n == 5 ? 60 : 0;
    uint8_t remaining = lock != 0 ? 0 : static_cast<uint8_t>(5 - n % 5);
    return PinFailed{remaining, lock};
}

void set_local_pin(HostStateStore& store, const std::string& pin) {
    std::string_view digits = trim_unicode(pin);
    if (!is_six_ascii_digits(digits)) throw Error(kPinFormatError);

    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    Bytes salt(16);
    randombytes_buf(salt.data(), salt.size());
    Wiped password;
    salted_password(digits, salt, kPinIterations, password.bytes);
    Key32 stored;
    sha256(password.bytes, stored);
    std::string salt_text = base64_encode(salt);
    std::string stored_text = base64_encode(stored.data(), stored.size());

    store.update([&](HostPersistedState& s) {
        s.pinSaltBase64 = salt_text;
        s.pinVerifierBase64.reset();
        s.pinStoredKeyBase64 = stored_text;
        s.pinIterations = kPinIterations;
        s.failedPinAttempts = 0;
        s.pinLockoutUntilEpoch = 0;
    });
}

std::optional<PinChallenge> make_pin_challenge(const HostStateStore& store) {
    HostPersistedState s = store.snapshot();
    if (!pin_configured(s)) return std::nullopt;
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    uint8_t nonce[24];
    randombytes_buf(nonce, sizeof nonce);
    return PinChallenge{*s.pinSaltBase64, base64_encode(nonce, sizeof nonce),
                        std::clamp(s.pinIterations, kMinOfferedPinIterations, kMaxOfferedPinIterations)};
}

PinCheckOutcome check_pin_proof(HostStateStore& store, std::string_view nonce, std::string_view session_id,
                                std::string_view viewer_fingerprints, std::string_view host_fingerprints,
                                std::string_view proof) {
    uint64_t now = unix_now_secs();
    uint64_t until = store.snapshot().pinLockoutUntilEpoch;
    if (now < until) return PinLockedOut{until - now};

    std::optional<Key32> key = proof_key(store.snapshot());
    if (!key) return PinFailed{0, 60};

    if (nonce.empty() || session_id.empty() || viewer_fingerprints.empty() || host_fingerprints.empty())
        return register_pin_failure(store, now);
    auto raw = base64_decode(proof);
    if (!raw || raw->size() != 32) return register_pin_failure(store, now);

    Wiped recovered;
    hmac_sha256(key->data(), key->size(),
                pin_proof_message_v2(session_id, viewer_fingerprints, host_fingerprints, nonce), recovered.bytes);
    for (size_t i = 0; i < 32; ++i) recovered.bytes[i] ^= (*raw)[i];
    Key32 digest;
    sha256(recovered.bytes, digest);
    if (CRYPTO_memcmp(digest.data(), key->data(), 32) != 0) return register_pin_failure(store, now);

    ignoring_save_error("a verified PIN proof", [&] { reset_pin_failures(store); });
    return PinVerified{};
}

PinCheckOutcome register_pin_failure(HostStateStore& store, uint64_t now) {
    PinFailed outcome;
    ignoring_save_error("a failed PIN proof", [&] {
        store.update([&](HostPersistedState& s) {
            if (s.failedPinAttempts != std::numeric_limits<uint32_t>::max()) ++s.failedPinAttempts;
            outcome = pin_failure_outcome(s.failedPinAttempts);
            if (outcome.lock_seconds != 0) s.pinLockoutUntilEpoch = saturating_add(now, outcome.lock_seconds);
        });
    });
    return outcome;
}

uint64_t pin_lockout_seconds_left(const HostStateStore& store, uint64_t now) {
    uint64_t until = store.snapshot().pinLockoutUntilEpoch;
    return until > now ? until - now : 0;
}

std::string pin_proof_message_v2(std::string_view session_id, std::string_view viewer_fingerprints,
                                 std::string_view host_fingerprints, std::string_view nonce) {
    std::string text = "Mirovex-PIN-v2|";
    text.append(session_id).append("|").append(viewer_fingerprints).append("|");
    text.append(host_fingerprints).append("|").append(nonce);
    return text;
}

std::string pin_proof_v2(std::string_view pin, const Bytes& salt, std::string_view nonce, uint32_t iterations,
                         std::string_view session_id, std::string_view viewer_fingerprints,
                         std::string_view host_fingerprints) {
    Wiped password, stored, signature;
    salted_password(pin, salt, iterations, password.bytes);
    sha256(password.bytes, stored.bytes);
    hmac_sha256(stored.bytes.data(), stored.bytes.size(),
                pin_proof_message_v2(session_id, viewer_fingerprints, host_fingerprints, nonce), signature.bytes);
    Key32 proof;
    for (size_t i = 0; i < 32; ++i) proof[i] = password.bytes[i] ^ signature.bytes[i];
    return base64_encode(proof.data(), proof.size());
}

std::string pin_proof_v1(std::string_view pin, const Bytes& salt, std::string_view nonce, uint32_t iterations) {
    Wiped password, mac;
    salted_password(pin, salt, iterations, password.bytes);
    std::string message = "Mirovex-PIN-v1:";
    message.append(nonce);
    hmac_sha256(password.bytes.data(), password.bytes.size(), message, mac.bytes);
    return base64_encode(mac.bytes.data(), mac.bytes.size());
}

}  // namespace mirovex
