#include "identity/host_state.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

#include <openssl/sha.h>
#include <sodium.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/process_args.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/file_sync.h"
#include "platform/folder_acl.h"
#include "platform/sealing.h"

namespace fs = std::filesystem;

namespace mirovex {
namespace {

Error os_error(const std::error_code& ec) { return Error(fmt::format("{} (os error {})", ec.message(), ec.value())); }
Error os_error(const platform::OsError& e) { return Error(fmt::format("{} (os error {})", e.system_text(), e.code())); }

// A variable that is set, valid Unicode and not blank.
std::optional<std::string> usable_var(const char* name) {
    auto v = platform::env_var(name);
    if (v && !is_blank(*v)) return v;
    return std::nullopt;
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw os_error(std::error_code(errno ? errno : EIO, std::generic_category()));
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw os_error(std::error_code(EIO, std::generic_category()));
    return data;
}

std::atomic<uint64_t> g_tmp_counter{0};

// Temporary files of a save are named after the vault plus this and a
// random part; a save that was killed before its rename leaves one behind.
constexpr std::string_view kTempInfix = ".tmp-";
// Another process of the same context may be saving right now: only a
// temporary file this old is taken for a leftover.
constexpr auto kStaleTempAge = std::chrono::seconds(30);

// Writes a temporary file in the same folder, flushes it, renames it over
// `path` and flushes the folder, so the file always holds one whole record,
// also after a power loss.
void write_file_atomically(const fs::path& path, const std::vector<uint8_t>& data) {
    fs::path tmp = path;
    tmp += fmt::format("{}{:08x}-{}", kTempInfix, randombytes_random(), g_tmp_counter.fetch_add(1));
    try {
        platform::write_new_file_flushed(tmp, data);
    } catch (const platform::OsError& e) {
        throw os_error(e);
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw os_error(ec);
    }
    try {
        platform::flush_folder(path.parent_path());
    } catch (const platform::OsError& e) {
        throw os_error(e);
    }
}

// Removes the leftovers of killed saves: they are whole sealed copies of the
// record, key seeds included. Failures are ignored; the next open retries.
void remove_stale_temp_files(const fs::path& vault) {
    const std::string prefix = vault.filename().string() + std::string(kTempInfix);
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(vault.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignore;
        if (!it->path().filename().string().starts_with(prefix) || !it->is_regular_file(ignore)) continue;
        auto written = it->last_write_time(ignore);
        if (!ignore && now - written >= kStaleTempAge) fs::remove(it->path(), ignore);
    }
}

std::string sha256_base64(const Bytes& data) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return base64_encode(digest, sizeof digest);
}

HostPersistedState new_record() {
    HostPersistedState s;
    s.serverHttpBase = kDefaultServerHttpBase;
    s.serverWsUrl = kDefaultServerWsUrl;
    if (auto v = platform::env_var("COMPUTERNAME"))
        s.deviceName = *v;
    else if (auto h = platform::env_var("HOSTNAME"))
        s.deviceName = *h;
    else
        s.deviceName = "My Windows PC";
    s.privateKeyRawBase64 = fresh_seed_base64();
    s.viewerPrivateKeyRawBase64 = fresh_seed_base64();
    s.pinIterations = 120000;
    return s;
}

// The repairs made on load; true when anything changed.
bool repair(HostPersistedState& s) {
    bool changed = false;
    if (s.pinStoredKeyBase64 && !s.pinStoredKeyBase64->empty()) {
        if (s.pinVerifierBase64) {
            s.pinVerifierBase64.reset();
            changed = true;
        }
    } else if (s.pinVerifierBase64) {
        auto raw = base64_decode(*s.pinVerifierBase64);
        if (raw && raw->size() == 32) {
            s.pinStoredKeyBase64 = sha256_base64(*raw);
            s.pinVerifierBase64.reset();
            changed = true;
        }
    }
    // The count belongs to the stored key: raising it under a PIN would make
    // every correct proof fail, so only a record without PIN material is raised.
    if (s.pinIterations < 100000 && !pin_material_present(s)) {
        s.pinIterations = 120000;
        changed = true;
    }
    if (is_blank(s.viewerPrivateKeyRawBase64)) {
        s.viewerPrivateKeyRawBase64 = fresh_seed_base64();
        changed = true;
    }
    return changed;
}

}  // namespace

bool pin_material_present(const HostPersistedState& s) {
    auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    return present(s.pinSaltBase64) && (present(s.pinStoredKeyBase64) || present(s.pinVerifierBase64));
}

bool pin_configured(const HostPersistedState& s) {
    // A count outside the range a challenge may offer can never be proved.
    return pin_material_present(s) && s.pinIterations >= 100000 && s.pinIterations <= 600000;
}

bool account_linked(const HostPersistedState& s) { return s.accessToken.has_value() && s.deviceId.has_value(); }

std::string fresh_seed_base64() {
    if (sodium_init() < 0) throw Error("libsodium could not be initialised");
    uint8_t seed[32];
    randombytes_buf(seed, sizeof seed);
    std::string out = base64_encode(seed, sizeof seed);
    sodium_memzero(seed, sizeof seed);
    return out;
}

bool is_service_context() {
    for (const char* opt : {"--agent", "--service", "--install-service", "--uninstall-service"})
        if (process_has_argument(opt)) return true;
    auto user = platform::env_var("USERNAME");
    return user && equals_ignore_ascii_case(*user, "system");
}

fs::path state_folder() {
    if (is_service_context()) {
        auto pd = platform::env_var("ProgramData");
        return fs::path(pd ? *pd : std::string("C:\\ProgramData")) / "BrenlowStudio" / "MirovexHost";
    }
    fs::path base;
    if (auto la = usable_var("LOCALAPPDATA"))
        base = *la;
    else if (auto up = usable_var("USERPROFILE"))
        base = fs::path(*up) / "AppData" / "Local";
    else
        base = ".";
    return base / "BrenlowStudio" / "Mirovex";
}

void save_host_state(const fs::path& vault_path, const HostPersistedState& s) {
    std::string json = write_state_json(s);
    std::vector<uint8_t> sealed;
    try {
        sealed = platform::seal(std::vector<uint8_t>(json.begin(), json.end()), kSealEntropy,
                                is_service_context() ? platform::SealScope::Machine : platform::SealScope::User);
    } catch (const platform::OsError& e) {
        throw Error(fmt::format("암호화 금고 저장 실패: {}", e.what()));
    }
    write_file_atomically(vault_path, sealed);
}

HostPersistedState read_host_state_file(const fs::path& vault_path) {
    std::vector<uint8_t> blob = read_file(vault_path);
    std::vector<uint8_t> plain;
    try {
        plain = platform::unseal(blob, kSealEntropy);
    } catch (const platform::OsError& e) {
        throw Error(fmt::format("암호화 금고 복호화 실패: {}", e.what()));
    }
    return read_state_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

HostStateStore load_host_state() {
    bool service = is_service_context();
    fs::path folder = state_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw os_error(ec);
    // The record stays usable without the list, but the owner must learn that
    // other accounts may read the keys, the token and the PIN verifier.
    if (service && !platform::restrict_folder_to_system_and_admins(folder.string()))
        log::warn(log::kMain, "Could not restrict the state folder {} to SYSTEM and Administrators; "
                  "other accounts may be able to read it", folder.string());
    fs::path vault = folder / "vault.dpapi";
    remove_stale_temp_files(vault);

    // Only a file that does not exist gets a new record; any other failure to
    // look at it fails the load, so a record is never replaced by accident.
    auto st = fs::status(vault, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw os_error(ec);
    if (!fs::exists(st)) {
        HostPersistedState fresh = new_record();
        save_host_state(vault, fresh);
        return HostStateStore(vault, fresh);
    }
    HostPersistedState s = read_host_state_file(vault);
    if (repair(s)) save_host_state(vault, s);
    return HostStateStore(vault, s);
}

HostStateStore::HostStateStore(fs::path vault_path, HostPersistedState initial)
    : shared_(std::make_shared<Shared>(std::move(vault_path), std::move(initial))) {}

HostPersistedState HostStateStore::snapshot() const { return shared_->record.lock()->state; }

uint64_t HostStateStore::version() const { return shared_->record.lock()->version; }

std::pair<HostPersistedState, uint64_t> HostStateStore::snapshot_with_version() const {
    auto g = shared_->record.lock();
    return {g->state, g->version};
}

void HostStateStore::save_copy(const HostPersistedState& copy, uint64_t version) {
    // Saves are ordered by the version of their copy: an older copy never
    // overwrites a newer one that another thread saved meanwhile.
    std::lock_guard lock(shared_->save_mutex);
    if (version < shared_->saved_version) return;
    save_host_state(shared_->vault_path, copy);
    shared_->saved_version = version;
}

HostPersistedState HostStateStore::update(const std::function<void(HostPersistedState&)>& change) {
    HostPersistedState copy;
    uint64_t version;
    {
        auto g = shared_->record.lock();
        change(g->state);
        version = ++g->version;
        copy = g->state;
    }
    save_copy(copy, version);
    return copy;
}

HostPersistedState HostStateStore::update_saved(const std::function<void(HostPersistedState&)>& change) {
    HostPersistedState before, copy;
    uint64_t version;
    {
        auto g = shared_->record.lock();
        before = g->state;
        change(g->state);
        version = ++g->version;
        copy = g->state;
    }
    try {
        save_copy(copy, version);
    } catch (...) {
        {
            auto g = shared_->record.lock();
            if (g->version == version) {
                g->state = std::move(before);
                ++g->version;
            }
        }  // released before the rethrow, which would poison it
        throw;
    }
    return copy;
}

std::optional<HostPersistedState> HostStateStore::replace_if_version(const HostPersistedState& whole,
                                                                    uint64_t expected_version) {
    HostPersistedState copy;
    uint64_t version;
    {
        auto g = shared_->record.lock();
        if (g->version != expected_version) return std::nullopt;
        g->state = whole;
        version = ++g->version;
        copy = g->state;
    }
    save_copy(copy, version);
    return copy;
}

std::optional<HostPersistedState> HostStateStore::update_if(const std::function<bool(HostPersistedState&)>& change) {
    HostPersistedState copy;
    uint64_t version;
    {
        auto g = shared_->record.lock();
        if (!change(g->state)) return std::nullopt;
        version = ++g->version;
        copy = g->state;
    }
    save_copy(copy, version);
    return copy;
}

void clear_account_fields(HostPersistedState& s) {
    s.accessToken.reset();
    s.accountId.reset();
    s.displayName.reset();
    s.deviceId.reset();
    s.viewerDeviceId.reset();
    s.authIsHostOnly = false;
}

HostPersistedState store_account_credentials(HostStateStore& store, const std::string& access_token,
                                             const std::string& account_id, const std::string& display_name,
                                             const std::string& device_name) {
    return store.update([&](HostPersistedState& s) {
        s.accessToken = access_token;
        s.accountId = account_id;
        s.displayName = display_name;
        s.authIsHostOnly = false;
        auto trimmed = trim_unicode(device_name);
        if (!trimmed.empty()) s.deviceName = std::string(trimmed);
    });
}

HostPersistedState set_device_name(HostStateStore& store, const std::string& name) {
    return store.update([&](HostPersistedState& s) { s.deviceName = name; });
}

HostPersistedState replace_host_state(HostStateStore& store, const HostPersistedState& whole) {
    return store.update([&](HostPersistedState& s) { s = whole; });
}

std::optional<HostPersistedState> replace_host_state_if_unchanged(HostStateStore& store,
                                                                  const HostPersistedState& whole,
                                                                  uint64_t expected_version) {
    return store.replace_if_version(whole, expected_version);
}

HostPersistedState clear_account_link(HostStateStore& store) {
    return store.update([](HostPersistedState& s) { clear_account_fields(s); });
}

HostPersistedState mark_host_only_auth(HostStateStore& store) {
    return store.update([](HostPersistedState& s) { s.authIsHostOnly = true; });
}

HostPersistedState store_sign_in_result(HostStateStore& store, const std::string& access_token,
                                        const std::string& account_id, const std::string& display_name,
                                        bool host_only, const std::optional<std::string>& device_name) {
    return store.update([&](HostPersistedState& s) {
        s.accessToken = access_token;
        s.accountId = account_id;
        s.displayName = display_name;
        s.authIsHostOnly = host_only;
        if (host_only) s.viewerDeviceId.reset();
        if (device_name) {
            auto trimmed = trim_unicode(*device_name);
            if (!trimmed.empty()) s.deviceName = std::string(trimmed);
        }
    });
}

HostPersistedState set_host_device_id(HostStateStore& store, const std::string& id) {
    return store.update([&](HostPersistedState& s) { s.deviceId = id; });
}

HostPersistedState set_viewer_device_id(HostStateStore& store, const std::string& id) {
    return store.update([&](HostPersistedState& s) { s.viewerDeviceId = id; });
}

HostPersistedState reset_pin_failures(HostStateStore& store) {
    return store.update([](HostPersistedState& s) {
        s.failedPinAttempts = 0;
        s.pinLockoutUntilEpoch = 0;
    });
}

}  // namespace mirovex
