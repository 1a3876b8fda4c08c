// Stand-in for the data-protection interface: AES-256-GCM under a key kept in
// a per-scope key file that only its owner can read, with the entropy text as
// additional authenticated data. The user key lives in the user's profile
// (USERPROFILE, else HOME), the machine key in MIROVEX_STANDIN_MACHINE_DIR
// (else /var/tmp/mirovex-standin-machine). A damaged blob, another scope's key
// or another entropy fails like the real call: ERROR_INVALID_DATA, or
// NTE_BAD_KEY_STATE when the key is not this one's.
#include "platform/sealing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/environment.h"

namespace mirovex::platform {
namespace {

constexpr uint32_t kErrorInvalidData = 0x0000000D;
constexpr uint32_t kBadKeyState = 0x8009000B;
constexpr uint32_t kErrorAccessDenied = 0x00000005;
constexpr char kMagic[4] = {'M', 'V', 'X', 'S'};
constexpr size_t kKeyIdSize = 8, kNonceSize = 12, kTagSize = 16;
constexpr size_t kHeaderSize = 4 + 1 + kKeyIdSize + kNonceSize;

OsError invalid_data() { return OsError(kErrorInvalidData, "The data is invalid."); }

std::filesystem::path key_path(SealScope scope) {
    if (scope == SealScope::Machine) {
        auto dir = env_var("MIROVEX_STANDIN_MACHINE_DIR");
        return std::filesystem::path(dir && !dir->empty() ? *dir : "/var/tmp/mirovex-standin-machine") /
               "machine-seal.key";
    }
    auto profile = env_var("USERPROFILE");
    if (!profile || profile->empty()) profile = env_var("HOME");
    return std::filesystem::path(profile && !profile->empty() ? *profile : ".") / ".mirovex-standin" /
           "user-seal.key";
}

std::mutex g_key_mutex;

// Reads the scope's 40-byte key file (8-byte id, 32-byte key), creating it
// with mode 0600 in a 0700 folder when `create` is set and it is missing.
bool load_key(SealScope scope, bool create, uint8_t out[40]) {
    std::lock_guard lock(g_key_mutex);
    auto path = key_path(scope);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && create) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        ::chmod(path.parent_path().c_str(), 0700);
        uint8_t fresh[40];
        if (RAND_bytes(fresh, sizeof fresh) != 1) return false;
        auto tmp = path;
        tmp += ".tmp" + std::to_string(::getpid());
        int wfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (wfd < 0) return false;
        bool ok = ::write(wfd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh);
        ::close(wfd);
        // link() never replaces a key that another process made meanwhile.
        if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
        ::unlink(tmp.c_str());
        if (!ok) return false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return false;
    ssize_t n = ::read(fd, out, 40);
    ::close(fd);
    return n == 40;
}

}  // namespace

std::vector<uint8_t> seal(const std::vector<uint8_t>& data, const std::string& entropy, SealScope scope) {
    uint8_t key[40];
    if (!load_key(scope, true, key)) throw OsError(kErrorAccessDenied, "Access is denied.");
    std::vector<uint8_t> out(kHeaderSize + data.size() + kTagSize);
    std::copy(kMagic, kMagic + 4, out.begin());
    out[4] = scope == SealScope::Machine ? 1 : 0;
    std::copy(key, key + kKeyIdSize, out.begin() + 5);
    uint8_t* nonce = out.data() + 5 + kKeyIdSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) throw OsError(kErrorInvalidData, "The data is invalid.");

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key + kKeyIdSize, nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), kHeaderSize) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(entropy.data()),
                                static_cast<int>(entropy.size())) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + kHeaderSize, &len, data.data(), static_cast<int>(data.size())) ==
                  1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + kHeaderSize + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kHeaderSize + data.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw invalid_data();
    return out;
}

std::vector<uint8_t> unseal(const std::vector<uint8_t>& blob, const std::string& entropy) {
    if (blob.size() < kHeaderSize + kTagSize || !std::equal(kMagic, kMagic + 4, blob.begin()) || blob[4] > 1)
        throw invalid_data();
    SealScope scope = blob[4] == 1 ? SealScope::Machine : SealScope::User;
    uint8_t key[40];
    if (!load_key(scope, false, key) || !std::equal(key, key + kKeyIdSize, blob.begin() + 5))
        throw OsError(kBadKeyState, "Key not valid for use in specified state.");
    const uint8_t* nonce = blob.data() + 5 + kKeyIdSize;
    size_t body = blob.size() - kHeaderSize - kTagSize;
    std::vector<uint8_t> out(body);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    std::vector<uint8_t> tag(blob.end() - kTagSize, blob.end());
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key + kKeyIdSize, nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, blob.data(), kHeaderSize) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(entropy.data()),
                                static_cast<int>(entropy.size())) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &len, blob.data() + kHeaderSize, static_cast<int>(body)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw invalid_data();
    return out;
}

}  // namespace mirovex::platform
