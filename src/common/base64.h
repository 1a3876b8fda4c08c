// Base64 of RFC 4648. The standard form uses "=" padding and is decoded
// strictly: canonical padding, zero trailing bits, no white space. The
// URL-safe form uses "-" and "_" and is written and read without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirovex {

using Bytes = std::vector<uint8_t>;

std::string base64_encode(const uint8_t* data, size_t size);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }
inline std::string base64_encode(std::string_view s) {
    return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::optional<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(const uint8_t* data, size_t size);
inline std::string base64url_encode(const Bytes& b) { return base64url_encode(b.data(), b.size()); }
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace mirovex
