// Process environment and arguments as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirovex::platform {

// The variable's value when it is set and valid Unicode (possibly empty).
std::optional<std::string> env_var(const char* name);

// The process's argument list, program path first, as UTF-8. `argc`/`argv`
// are main's; the Windows build reads the wide command line instead.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace mirovex::platform
