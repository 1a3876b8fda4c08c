// The process's argument list (program path first), recorded once by main so
// that context tests ("--agent", "--service", ...) can look at it anywhere.
#pragma once

#include <string>
#include <vector>

namespace mirovex {

void set_process_arguments(std::vector<std::string> args);
std::vector<std::string> process_arguments();
bool process_has_argument(const std::string& exact);

}  // namespace mirovex
