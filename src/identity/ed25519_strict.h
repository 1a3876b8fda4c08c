// Strict Ed25519 checks made before a peer's signature reaches libsodium, so
// that the acceptance rules do not depend on the library's own checks:
// canonical point encodings, no small-order points, canonical S.
#pragma once

#include <cstdint>

namespace mirovex::ed25519 {

// The 32 bytes are a canonical encoding (y below the field prime) of a point
// on the curve, with a valid sign bit.
bool decodes_to_point(const uint8_t encoded[32]);

// The encoded point decodes and its order divides 8. False when it does not decode.
bool is_small_order_point(const uint8_t encoded[32]);

// The 32 little-endian bytes are a scalar below the group order L.
bool is_canonical_scalar(const uint8_t scalar[32]);

// All of the above for a public key and a 64-byte signature (R then S):
// both points decode, neither is of small order, S is canonical.
bool passes_strict_checks(const uint8_t public_key[32], const uint8_t signature[64]);

}  // namespace mirovex::ed25519
