// How long one file name may be, measured as the file system measures it:
// UTF-16 code units on Windows, bytes of UTF-8 in the Linux stand-in.
#pragma once

#include <cstddef>
#include <string_view>

namespace mirovex::platform {

inline constexpr size_t kMaxFileNameLength = 255;

// The length of a valid UTF-8 name in the file system's units.
size_t file_name_length(std::string_view utf8_name);

}  // namespace mirovex::platform
