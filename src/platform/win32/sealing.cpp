// Sealed storage with the data-protection interface. Nothing prompts the user;
// the machine scope seals for every account of this computer. Unsealing reads
// the scope from the blob.
#include "platform/sealing.h"

#include <windows.h>
#include <wincrypt.h>

#include <climits>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {
namespace {

DATA_BLOB blob_of(const void* data, size_t size) {
    // A zero-length blob still gets a valid pointer.
    static BYTE empty = 0;
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(size);
    b.pbData = size ? static_cast<BYTE*>(const_cast<void*>(data)) : &empty;
    return b;
}

void check_size(size_t size) {
    if (size > ULONG_MAX) throw win32::os_error(ERROR_INVALID_PARAMETER);
}

std::vector<uint8_t> take_output(DATA_BLOB& out) {
    win32::LocalPtr<BYTE> owned(out.pbData);
    return std::vector<uint8_t>(out.pbData, out.pbData + out.cbData);
}

}  // namespace

std::vector<uint8_t> seal(const std::vector<uint8_t>& data, const std::string& entropy, SealScope scope) {
    check_size(data.size());
    check_size(entropy.size());
    DATA_BLOB in = blob_of(data.data(), data.size());
    DATA_BLOB extra = blob_of(entropy.data(), entropy.size());
    DATA_BLOB out{};
    DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
    if (scope == SealScope::Machine) flags |= CRYPTPROTECT_LOCAL_MACHINE;
    if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, flags, &out))
        throw win32::os_error(GetLastError());
    return take_output(out);
}

std::vector<uint8_t> unseal(const std::vector<uint8_t>& blob, const std::string& entropy) {
    check_size(blob.size());
    check_size(entropy.size());
    DATA_BLOB in = blob_of(blob.data(), blob.size());
    DATA_BLOB extra = blob_of(entropy.data(), entropy.size());
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw win32::os_error(GetLastError());
    return take_output(out);
}

}  // namespace mirovex::platform
