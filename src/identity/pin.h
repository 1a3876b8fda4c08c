// The local 6-digit PIN: the salted verifier in the record, the challenge,
// the two proof forms, the host's proof check and the failure lockout.
//
// set_local_pin, pin_proof_v1 and pin_proof_v2 run PBKDF2 (0.1 s and more):
// callers on the event loop run them with run_blocking. The host's proof
// check never runs PBKDF2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/base64.h"
#include "identity/host_state.h"

namespace mirovex {

inline constexpr uint32_t kPinIterations = 120000;
// The iteration counts a challenge may offer; viewers expect one in this range.
inline constexpr uint32_t kMinOfferedPinIterations = 100000;
inline constexpr uint32_t kMaxOfferedPinIterations = 600000;
inline constexpr const char* kPinFormatError = "비밀번호는 숫자 6자리로 입력해 주세요.";

struct PinChallenge {
    std::string salt;   // the record's "pinSaltBase64", unchanged
    std::string nonce;  // Base64 of 24 fresh random bytes
    uint32_t iterations = 0;
    bool operator==(const PinChallenge&) const = default;
};

struct PinVerified {
    bool operator==(const PinVerified&) const = default;
};
struct PinLockedOut {
    uint64_t seconds_left = 0;
    bool operator==(const PinLockedOut&) const = default;
};
struct PinFailed {
    uint8_t attempts_remaining = 0;
    // The lockout this failure started (0 for none); 60 for a record without a usable key.
    uint64_t lock_seconds = 0;
    bool operator==(const PinFailed&) const = default;
};
using PinCheckOutcome = std::variant<PinVerified, PinLockedOut, PinFailed>;

// The lockout schedule: the outcome of the n-th counted failure (n >= 1).
PinFailed pin_failure_outcome(uint32_t n);

// Trims Unicode white space; the rest must be six ASCII digits, otherwise
// throws kPinFormatError and changes nothing. Stores a new salt and stored
// key and clears failures and lockout. A failed save throws; the new PIN
// stays in effect in memory.
void set_local_pin(HostStateStore& store, const std::string& pin);

// None when the record holds no usable PIN.
std::optional<PinChallenge> make_pin_challenge(const HostStateStore& store);

// Checks a version-2 proof against the stored key and counts failures.
// Save errors are ignored.
PinCheckOutcome check_pin_proof(HostStateStore& store, std::string_view nonce, std::string_view session_id,
                                std::string_view viewer_fingerprints, std::string_view host_fingerprints,
                                std::string_view proof);

// Counts one failure at `now` (Unix seconds), starting a lockout when the
// schedule says so. Always PinFailed. Save errors are ignored.
PinCheckOutcome register_pin_failure(HostStateStore& store, uint64_t now);

// Seconds until the lockout ends, 0 when none runs.
uint64_t pin_lockout_seconds_left(const HostStateStore& store, uint64_t now);

// The text the version-2 client signature is computed over.
std::string pin_proof_message_v2(std::string_view session_id, std::string_view viewer_fingerprints,
                                 std::string_view host_fingerprints, std::string_view nonce);

// The viewer's proofs, with the PIN and iteration count used unchanged.
// Throw Error when PBKDF2 refuses the iteration count.
std::string pin_proof_v2(std::string_view pin, const Bytes& salt, std::string_view nonce, uint32_t iterations,
                         std::string_view session_id, std::string_view viewer_fingerprints,
                         std::string_view host_fingerprints);
std::string pin_proof_v1(std::string_view pin, const Bytes& salt, std::string_view nonce, uint32_t iterations);

}  // namespace mirovex
