#pragma once
#include <string>
namespace mirovex {
// The usage text of the command line, 12 lines.
const std::string& usage_text();
}  // namespace mirovex
