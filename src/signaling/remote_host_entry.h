// One computer of the account's device list. Standard library only, so the
// windows that show the list build without the rest of the program.
#pragma once

#include <string>

namespace mirovex {

// One computer of the account, as the service lists it.
struct RemoteHostEntry {
    std::string deviceId;
    std::string deviceName;
    std::string platform;
    std::string publicKey;  // standard Base64 of the host's Ed25519 public key
    std::string keyFingerprint;
    std::string osVersion;
    bool isOnline = false;
    bool operator==(const RemoteHostEntry&) const = default;
};

}  // namespace mirovex
