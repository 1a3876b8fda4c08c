// A received file's name: whatever comes in, the saved name is one plain
// name that fits the file system beside its temporary name, and sanitising
// it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/file_names.h"
#include "webrtc_session/file_receive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirovex;
    std::string name = webrtc_session::sanitize_file_name(std::string_view(reinterpret_cast<const char*>(data), size));
    bool plain = !name.empty() && is_valid_utf8(name) && name.find_first_of("/\\:*?\"<>|") == std::string::npos &&
                 name.front() != '.' && name.back() != '.' && name.back() != ' ';
    for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
    bool fits = platform::file_name_length("." + name + "." + std::string(64, 'i') + ".part") <=
                platform::kMaxFileNameLength;
    if (!plain || !fits || webrtc_session::sanitize_file_name(name) != name) std::abort();
    return 0;
}
