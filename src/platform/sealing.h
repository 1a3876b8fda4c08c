// Sealed storage: data bound to the current user or to the machine, and to an
// entropy text that sealing and unsealing must both pass. Unsealing finds the
// scope from the blob. Failures throw OsError with the system's code and text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace mirovex::platform {

enum class SealScope { User, Machine };

std::vector<uint8_t> seal(const std::vector<uint8_t>& data, const std::string& entropy, SealScope scope);
std::vector<uint8_t> unseal(const std::vector<uint8_t>& blob, const std::string& entropy);

}  // namespace mirovex::platform
