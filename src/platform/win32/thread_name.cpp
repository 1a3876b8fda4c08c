#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win32/win32_util.h"

namespace mirovex::platform {

void set_current_thread_name(const std::string& name) {
    if (auto wide = win32::to_wide(name)) SetThreadDescription(GetCurrentThread(), wide->c_str());
}

}  // namespace mirovex::platform
