// The two Ed25519 device keys (host and viewer), signing, peer verification,
// key fingerprints, the canonical DTLS fingerprint list and every signed text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "identity/host_state.h"

namespace mirovex {

// An Ed25519 key pair derived from a 32-byte seed. The secret half is wiped
// when the object goes away.
class SigningKey {
public:
    // Throws Error when the seed is not 32 bytes.
    explicit SigningKey(const Bytes& seed);
    SigningKey(const SigningKey&) = default;
    SigningKey& operator=(const SigningKey&) = default;
    ~SigningKey();

    const std::array<uint8_t, 32>& public_key() const { return public_; }
    std::string public_key_base64() const;
    // Lower-case hexadecimal SHA-256 of the public key.
    std::string fingerprint() const;
    // Pure Ed25519 over the bytes of `message`; the 64-byte signature as standard Base64.
    std::string sign_base64(std::string_view message) const;

private:
    std::array<uint8_t, 64> secret_{};
    std::array<uint8_t, 32> public_{};
};

// Keys from the record's seeds, read afresh on every call. Errors: the Base64
// decoder's text, or the length message of the key.
SigningKey load_host_signing_key(const HostStateStore& store);
SigningKey load_viewer_signing_key(const HostStateStore& store);

std::string sign_with_host_key(const HostStateStore& store, std::string_view text);
std::string sign_with_viewer_key(const HostStateStore& store, std::string_view text);
std::string host_public_key_base64(const HostStateStore& store);
std::string viewer_public_key_base64(const HostStateStore& store);
std::string key_fingerprint(const HostStateStore& store);
std::string viewer_key_fingerprint(const HostStateStore& store);

// Lower-case hexadecimal SHA-256 of 32 public-key bytes.
std::string public_key_fingerprint(const std::array<uint8_t, 32>& public_key);

// Checks a peer's signature strictly: exact Base64 and lengths, the expected
// fingerprint (when given and not empty; ASCII case ignored), canonical
// points, no small-order key or R, canonical S. Any failure is false.
bool verify_peer_key(std::string_view public_key_base64, std::optional<std::string_view> expected_fingerprint,
                     std::string_view message, std::string_view signature_base64);

// The SDP's "a=fingerprint:" lines as "algorithm VALUE" entries (algorithm
// lower case, value upper case), sorted, unique, joined by ","; empty when
// there are none. Malformed lines are skipped.
std::string canonical_dtls_fingerprints(std::string_view sdp);

// Whole seconds since the Unix epoch; 0 for a clock before it.
uint64_t unix_now_secs();

// The signed texts. Fields are inserted as they are, without escaping.
std::string gateway_login_text(std::string_view challenge_nonce, std::string_view device_id, uint64_t unix_secs);
std::string host_registration_text(std::string_view account_id, std::string_view host_key_fingerprint,
                                   uint64_t unix_secs);
std::string viewer_registration_text(std::string_view account_id, std::string_view viewer_key_fingerprint,
                                     uint64_t unix_secs);
std::string offer_signed_text(std::string_view session_id, std::string_view grant_id,
                              std::string_view host_device_id, std::string_view viewer_device_id,
                              std::string_view offer_fingerprints);
std::string answer_signed_text(std::string_view session_id, std::string_view host_device_id,
                               std::string_view viewer_device_id, std::string_view offer_fingerprints,
                               std::string_view answer_fingerprints);
inline constexpr std::string_view kSelfTestSignedText = "Mirovex-Win-SelfTest";

}  // namespace mirovex
