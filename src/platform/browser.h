// Handing a web address to the system's default browser.
#pragma once

#include <string>

namespace mirovex::platform {

// Starts the browser on `url` without waiting for it; a failure to start is
// ignored. The caller has checked the URL: it holds no space, quote or
// control character, so it goes on the command line as one argument.
void launch_browser(const std::string& url);

}  // namespace mirovex::platform
