// Nothing is started. Each URL is appended as one line to "browser-urls.log"
// in the folder named by MIROVEX_STANDIN_ROOT, where a test reads it; without
// that variable the URL is dropped.
#include "platform/browser.h"

#include <filesystem>
#include <fstream>

#include "platform/environment.h"

namespace mirovex::platform {

void launch_browser(const std::string& url) {
    auto root = env_var("MIROVEX_STANDIN_ROOT");
    if (!root || root->empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(*root, ec);
    std::ofstream out(std::filesystem::path(*root) / "browser-urls.log", std::ios::app | std::ios::binary);
    out << url << '\n';
}

}  // namespace mirovex::platform
