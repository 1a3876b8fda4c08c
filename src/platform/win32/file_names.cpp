#include "platform/file_names.h"

namespace mirovex::platform {

size_t file_name_length(std::string_view utf8_name) {
    // One unit per code point, two for those outside the basic plane (lead
    // bytes 0xF0 and above); continuation bytes count nothing.
    size_t units = 0;
    for (char c : utf8_name) {
        auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace mirovex::platform
