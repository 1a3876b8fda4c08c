#include "identity/device_keys.h"

#include <chrono>
#include <set>
#include <vector>

#include <openssl/sha.h>
#include <sodium.h>

#include "common/error.h"
#include "common/text.h"

namespace mirovex {
namespace {

void ensure_sodium() {
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
}

bool is_base64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string describe_byte(char c) {
    auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7f) return fmt::format("0x{:02X} ('{}')", b, c);
    return fmt::format("0x{:02X}", b);
}

// Why strict decoding of `t` failed, naming the offending byte and its offset.
std::string base64_error_text(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i)
        if (!is_base64_symbol(t[i]) && t[i] != '=')
            return fmt::format("Invalid Base64 symbol {} at offset {}", describe_byte(t[i]), i);
    if (t.size() % 4 != 0) return fmt::format("Invalid Base64 input length {}", t.size());
    size_t n = t.size();
    for (size_t i = 0; i < n; ++i) {
        bool pad_slot = i == n - 1 || (i == n - 2 && t[n - 1] == '=');
        if (t[i] == '=' && !pad_slot) return fmt::format("Invalid Base64 padding at offset {}", i);
    }
    size_t last = n;
    while (last > 0 && t[last - 1] == '=') --last;
    if (last > 0)
        return fmt::format("Invalid last Base64 symbol {} at offset {}", describe_byte(t[last - 1]), last - 1);
    return "Invalid Base64 text";
}

std::string hex_lower(const uint8_t* data, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}

SigningKey load_key(const HostStateStore& store, bool viewer) {
    HostPersistedState s = store.snapshot();
    const std::string& text = viewer ? s.viewerPrivateKeyRawBase64 : s.privateKeyRawBase64;
    auto seed = base64_decode(text);
    if (!seed) throw Error(base64_error_text(text));
    if (seed->size() != 32)
        throw Error(viewer ? "Viewer Ed25519 private key seed must be 32 bytes"
                           : "Ed25519 private key seed must be 32 bytes");
    SigningKey key(*seed);
    sodium_memzero(seed->data(), seed->size());
    return key;
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the run of Unicode white space that starts at `s`'s beginning.
size_t leading_space(std::string_view s) { return static_cast<size_t>(trim_unicode(s).data() - s.data()); }

// `s` split at runs of Unicode white space (s has none at its ends).
std::vector<std::string_view> split_at_space(std::string_view s) {
    std::vector<std::string_view> tokens;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        size_t run = leading_space(s.substr(i));
        if (run == 0) {
            ++i;
            continue;
        }
        tokens.push_back(s.substr(start, i - start));
        i += run;
        start = i;
    }
    if (start < s.size()) tokens.push_back(s.substr(start));
    return tokens;
}

// The entry of one SDP line, or none when the line is not a well-formed fingerprint line.
std::optional<std::string> fingerprint_entry(std::string_view raw_line) {
    static constexpr std::string_view kPrefix = "a=fingerprint:";
    std::string_view line = trim_unicode(raw_line);
    if (line.size() < kPrefix.size() + 1) return std::nullopt;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        auto b = static_cast<unsigned char>(line[i]);
        if (b >= 0x80) return std::nullopt;
        char lower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
        if (lower != kPrefix[i]) return std::nullopt;
    }
    auto tokens = split_at_space(trim_unicode(line.substr(kPrefix.size())));
    if (tokens.size() != 2) return std::nullopt;
    for (char c : tokens[0])
        if (!is_ascii_alnum(c) && c != '-') return std::nullopt;
    for (char c : tokens[1])
        if (!is_ascii_hex(c) && c != ':') return std::nullopt;
    return ascii_lower(tokens[0]) + " " + ascii_upper(tokens[1]);
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

}  // namespace

SigningKey::SigningKey(const Bytes& seed) {
    if (seed.size() != crypto_sign_SEEDBYTES) throw Error("Ed25519 private key seed must be 32 bytes");
    ensure_sodium();
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::string SigningKey::public_key_base64() const { return base64_encode(public_.data(), public_.size()); }

std::string SigningKey::fingerprint() const { return public_key_fingerprint(public_); }

std::string SigningKey::sign_base64(std::string_view message) const {
    uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                         secret_.data());
    return base64_encode(sig, sizeof sig);
}

SigningKey load_host_signing_key(const HostStateStore& store) { return load_key(store, false); }
SigningKey load_viewer_signing_key(const HostStateStore& store) { return load_key(store, true); }

std::string sign_with_host_key(const HostStateStore& store, std::string_view text) {
    return load_host_signing_key(store).sign_base64(text);
}
std::string sign_with_viewer_key(const HostStateStore& store, std::string_view text) {
    return load_viewer_signing_key(store).sign_base64(text);
}
std::string host_public_key_base64(const HostStateStore& store) {
    return load_host_signing_key(store).public_key_base64();
}
std::string viewer_public_key_base64(const HostStateStore& store) {
    return load_viewer_signing_key(store).public_key_base64();
}
std::string key_fingerprint(const HostStateStore& store) { return load_host_signing_key(store).fingerprint(); }
std::string viewer_key_fingerprint(const HostStateStore& store) {
    return load_viewer_signing_key(store).fingerprint();
}

std::string public_key_fingerprint(const std::array<uint8_t, 32>& public_key) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(public_key.data(), public_key.size(), digest);
    return hex_lower(digest, sizeof digest);
}

bool verify_peer_key(std::string_view public_key_base64, std::optional<std::string_view> expected_fingerprint,
                     std::string_view message, std::string_view signature_base64) {
    auto pk = base64_decode(public_key_base64);
    auto sig = base64_decode(signature_base64);
    if (!pk || !sig) return false;
    if (pk->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return false;
    if (expected_fingerprint && !expected_fingerprint->empty()) {
        std::array<uint8_t, 32> key;
        std::copy(pk->begin(), pk->end(), key.begin());
        if (!equals_ignore_ascii_case(public_key_fingerprint(key), *expected_fingerprint)) return false;
    }
    ensure_sodium();
    // The key must encode a point of the prime-order group canonically: this
    // refuses a non-canonical y, points off the curve and small-order keys.
    // The verification then refuses a small-order R and S >= L, and accepts
    // only an R equal byte for byte to the recomputed one, so R is canonical.
    if (crypto_core_ed25519_is_valid_point(pk->data()) != 1) return false;
    return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(message.data()),
                                       message.size(), pk->data()) == 0;
}

std::string canonical_dtls_fingerprints(std::string_view sdp) {
    std::set<std::string> entries;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t lf = sdp.find('\n', pos);
        std::string_view line = sdp.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (auto e = fingerprint_entry(line)) entries.insert(std::move(*e));
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ',';
        out += e;
    }
    return out;
}

uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string gateway_login_text(std::string_view challenge_nonce, std::string_view device_id, uint64_t unix_secs) {
    return join({"Mirovex-WS-v1:", challenge_nonce, ":", device_id, ":", std::to_string(unix_secs)});
}

std::string host_registration_text(std::string_view account_id, std::string_view host_key_fingerprint,
                                   uint64_t unix_secs) {
    return join({"Mirovex-Reg-v1:", account_id, ":windows:host:", host_key_fingerprint, ":",
                 std::to_string(unix_secs)});
}

std::string viewer_registration_text(std::string_view account_id, std::string_view viewer_key_fingerprint,
                                     uint64_t unix_secs) {
    return join({"Mirovex-Reg-v1:", account_id, ":windows:viewer:", viewer_key_fingerprint, ":",
                 std::to_string(unix_secs)});
}

std::string offer_signed_text(std::string_view session_id, std::string_view grant_id,
                              std::string_view host_device_id, std::string_view viewer_device_id,
                              std::string_view offer_fingerprints) {
    return join({"Mirovex-DTLS-Offer-v1|", session_id, "|", grant_id, "|", host_device_id, "|", viewer_device_id,
                 "|", offer_fingerprints});
}

std::string answer_signed_text(std::string_view session_id, std::string_view host_device_id,
                               std::string_view viewer_device_id, std::string_view offer_fingerprints,
                               std::string_view answer_fingerprints) {
    return join({"Mirovex-DTLS-Answer-v1|", session_id, "|", host_device_id, "|", viewer_device_id, "|",
                 offer_fingerprints, "|", answer_fingerprints});
}

}  // namespace mirovex
