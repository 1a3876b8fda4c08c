// Names the calling thread for debuggers and process listings. Windows keeps
// the whole name; Linux keeps its first 15 bytes.
#pragma once

#include <string>

namespace mirovex::platform {

void set_current_thread_name(const std::string& name);

}  // namespace mirovex::platform
