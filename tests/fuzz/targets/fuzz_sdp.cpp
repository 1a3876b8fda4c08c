// An offer's SDP: the parser, the canonical fingerprint list, and writing
// back what was parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "identity/device_keys.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    mirovex::canonical_dtls_fingerprints(text);
    try {
        auto d = mirovex::rtc::sdp::parse(text);
        mirovex::rtc::sdp::write(d);
    } catch (const mirovex::Error&) {
    }
    return 0;
}
