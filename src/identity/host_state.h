// The persisted record, its sealed file and the process-wide store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_mutex.h"

namespace mirovex {

struct HostPersistedState {
    std::string serverHttpBase;
    std::string serverWsUrl;
    std::optional<std::string> accessToken;
    std::optional<std::string> accountId;
    std::optional<std::string> displayName;
    std::optional<std::string> deviceId;
    std::optional<std::string> viewerDeviceId;
    std::string deviceName;
    std::string privateKeyRawBase64;
    std::string viewerPrivateKeyRawBase64;
    bool authIsHostOnly = false;
    std::optional<std::string> pinSaltBase64;
    std::optional<std::string> pinVerifierBase64;
    std::optional<std::string> pinStoredKeyBase64;
    uint32_t pinIterations = 120000;
    uint32_t failedPinAttempts = 0;
    uint64_t pinLockoutUntilEpoch = 0;

    bool operator==(const HostPersistedState&) const = default;
};

// A salt and a stored key or earlier verifier, all non-empty.
bool pin_material_present(const HostPersistedState& s);
// A PIN that a viewer can prove: its material is present and its iteration
// count lies within 100000..600000, the range a challenge may offer.
bool pin_configured(const HostPersistedState& s);
// "accessToken" and "deviceId" both present.
bool account_linked(const HostPersistedState& s);

// The record as pretty JSON: 17 keys in declaration order, two-space indent,
// absent optional texts as null, no line break at the end.
std::string write_state_json(const HostPersistedState& s);
// The strict reader; throws Error with a message ending in the position.
HostPersistedState read_state_json(std::string_view text);

// The default service addresses of a new record.
inline constexpr const char* kDefaultServerHttpBase = "https://api.mirovex-host.example";
inline constexpr const char* kDefaultServerWsUrl = "wss://api.mirovex-host.example/ws/remote";
// The fixed entropy text that binds the sealed file to this program.
inline constexpr const char* kSealEntropy = "BrenlowMirovex-Vault-Seal-v1";

// 32 random bytes as standard Base64: a fresh Ed25519 seed.
std::string fresh_seed_base64();

bool is_service_context();
// The state folder of the current context (not created).
std::filesystem::path state_folder();

// Seals and writes the record. The file is replaced atomically (temporary
// file in the same folder, then rename), so it always holds one whole record.
void save_host_state(const std::filesystem::path& vault_path, const HostPersistedState& s);

// The process's handle on the record. Copies share the record.
class HostStateStore {
public:
    HostStateStore(std::filesystem::path vault_path, HostPersistedState initial);

    const std::filesystem::path& vault_path() const { return shared_->vault_path; }
    // Full copy under the lock "state mutex".
    HostPersistedState snapshot() const;
    // Counts every change of the in-memory record (for "adopt only if unchanged").
    uint64_t version() const;
    // Copy and version read together under the lock.
    std::pair<HostPersistedState, uint64_t> snapshot_with_version() const;

    // Takes the lock, applies `change`, copies, releases, saves the copy and
    // returns it. A failed save throws; the in-memory change stands.
    HostPersistedState update(const std::function<void(HostPersistedState&)>& change);
    // As update, but when the save fails the in-memory record goes back to
    // what it was (unless another change came meanwhile), so memory never
    // claims what the vault does not hold; then the save's error is thrown.
    HostPersistedState update_saved(const std::function<void(HostPersistedState&)>& change);
    // As update, but `change` may decline (return false): then nothing is
    // saved and none is returned.
    std::optional<HostPersistedState> update_if(const std::function<bool(HostPersistedState&)>& change);

    // Replaces the whole record only when its version is still `expected_version`.
    std::optional<HostPersistedState> replace_if_version(const HostPersistedState& whole, uint64_t expected_version);

private:
    struct Record {
        HostPersistedState state;
        uint64_t version = 0;
    };
    struct Shared {
        std::filesystem::path vault_path;
        mutable NamedMutex<Record> record;
        std::mutex save_mutex;  // orders saves; never held with "state mutex"
        uint64_t saved_version = 0;
        Shared(std::filesystem::path p, HostPersistedState s)
            : vault_path(std::move(p)), record("state mutex", Record{std::move(s), 0}) {}
    };
    void save_copy(const HostPersistedState& copy, uint64_t version);
    std::shared_ptr<Shared> shared_;
};

// Loads (and on first use creates) the record of the current context.
HostStateStore load_host_state();
// Reads and unseals the vault file of the current context without touching the store.
HostPersistedState read_host_state_file(const std::filesystem::path& vault_path);

inline HostPersistedState snapshot_host_state(const HostStateStore& store) { return store.snapshot(); }

// Update operations.
HostPersistedState store_account_credentials(HostStateStore& store, const std::string& access_token,
                                             const std::string& account_id, const std::string& display_name,
                                             const std::string& device_name);
HostPersistedState set_device_name(HostStateStore& store, const std::string& name);
HostPersistedState replace_host_state(HostStateStore& store, const HostPersistedState& whole);
// Replaces the record only when it has not changed since `expected_version`.
std::optional<HostPersistedState> replace_host_state_if_unchanged(HostStateStore& store,
                                                                  const HostPersistedState& whole,
                                                                  uint64_t expected_version);
HostPersistedState clear_account_link(HostStateStore& store);
HostPersistedState mark_host_only_auth(HostStateStore& store);
HostPersistedState store_sign_in_result(HostStateStore& store, const std::string& access_token,
                                        const std::string& account_id, const std::string& display_name,
                                        bool host_only, const std::optional<std::string>& device_name);
HostPersistedState set_host_device_id(HostStateStore& store, const std::string& id);
HostPersistedState set_viewer_device_id(HostStateStore& store, const std::string& id);
HostPersistedState reset_pin_failures(HostStateStore& store);

// The account-link fields cleared (shared by clear_account_link and unlink).
void clear_account_fields(HostPersistedState& s);

}  // namespace mirovex
