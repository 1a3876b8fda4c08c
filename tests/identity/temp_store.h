// A HostStateStore on a vault in a fresh temporary folder, whose profile
// variables point there too, so saves and their sealing key stay inside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "identity/host_state.h"

namespace mirovex::testing {

class TempStore {
public:
    TempStore() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirovex-identity-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* var : {"HOME", "USERPROFILE", "LOCALAPPDATA"}) setenv(var, root_.c_str(), 1);
        unsetenv("USERNAME");
        store_.emplace(vault(), base_record());
    }
    ~TempStore() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    static HostPersistedState base_record() {
        HostPersistedState s;
        s.serverHttpBase = "https://127.0.0.1:1";
        s.serverWsUrl = "wss://127.0.0.1:1/ws/remote";
        s.deviceName = "TEST-PC";
        s.privateKeyRawBase64 = fresh_seed_base64();
        s.viewerPrivateKeyRawBase64 = fresh_seed_base64();
        return s;
    }

    std::filesystem::path vault() const { return root_ / "vault.dpapi"; }
    HostStateStore& store() { return *store_; }
    HostPersistedState snapshot() const { return store_->snapshot(); }
    // Puts fields into the record directly (the change is saved too).
    void edit(const std::function<void(HostPersistedState&)>& change) { store_->update(change); }
    // What the vault file holds now.
    HostPersistedState saved() const { return read_host_state_file(vault()); }

private:
    std::filesystem::path root_;
    std::optional<HostStateStore> store_;
};

}  // namespace mirovex::testing
