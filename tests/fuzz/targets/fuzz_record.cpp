// The record's JSON as read from the unsealed vault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "identity/host_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto s = mirovex::read_state_json(std::string_view(reinterpret_cast<const char*>(data), size));
        mirovex::write_state_json(s);
    } catch (const mirovex::Error&) {
    }
    return 0;
}
