#include "platform/file_names.h"

namespace mirovex::platform {

size_t file_name_length(std::string_view utf8_name) { return utf8_name.size(); }

}  // namespace mirovex::platform
