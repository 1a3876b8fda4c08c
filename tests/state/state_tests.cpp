#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <thread>

#include "common/base64.h"
#include "identity/app_context.h"
#include "identity/host_state.h"
#include "platform/sealing.h"

using namespace mirovex;
namespace fs = std::filesystem;

namespace {

const char* kFull = R"({
  "serverHttpBase": "https://h.example",
  "serverWsUrl": "wss://h.example/ws/remote",
  "accessToken": "tok",
  "accountId": null,
  "displayName": "김민수",
  "deviceId": "dev-1",
  "viewerDeviceId": null,
  "deviceName": "PC \"A\"",
  "privateKeyRawBase64": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  "viewerPrivateKeyRawBase64": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
  "authIsHostOnly": true,
  "pinSaltBase64": null,
  "pinVerifierBase64": null,
  "pinStoredKeyBase64": null,
  "pinIterations": 120000,
  "failedPinAttempts": 3,
  "pinLockoutUntilEpoch": 18446744073709551615
})";

std::string minimal(const std::string& extra = "") {
    return R"({"serverHttpBase":"h","serverWsUrl":"w","deviceName":"d","privateKeyRawBase64":"k","pinIterations":120000)" +
           extra + "}";
}

std::string read_error(const std::string& text) {
    try {
        read_state_json(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

// A temporary state folder for the user context.
class TempState : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mirovex-state-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("LOCALAPPDATA", (root_ / "lad").c_str(), 1);
        setenv("USERPROFILE", (root_ / "profile").c_str(), 1);
        unsetenv("USERNAME");
        setenv("COMPUTERNAME", "UNIT-PC", 1);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path vault() const { return root_ / "lad" / "BrenlowStudio" / "Mirovex" / "vault.dpapi"; }
    void write_record_json(const std::string& json) {
        fs::create_directories(vault().parent_path());
        auto sealed = platform::seal(std::vector<uint8_t>(json.begin(), json.end()), kSealEntropy,
                                     platform::SealScope::User);
        std::ofstream(vault(), std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()),
                                                      static_cast<std::streamsize>(sealed.size()));
    }
    fs::path root_;
};

}  // namespace

TEST(StateJson, WriterIsByteExactAndRoundTrips) {
    HostPersistedState s = read_state_json(kFull);
    EXPECT_EQ(write_state_json(s), kFull);
    EXPECT_EQ(s.displayName, "김민수");
    EXPECT_FALSE(s.accountId);
    EXPECT_EQ(s.pinLockoutUntilEpoch, 18446744073709551615ull);
}

TEST(StateJson, DefaultsAndUnknownKeys) {
    HostPersistedState s = read_state_json("  " + minimal(R"(,"extra":{"a":[1,2,{"b":null}]},"x":-1.5e3)") + "\n");
    EXPECT_EQ(s.viewerPrivateKeyRawBase64, "");
    EXPECT_FALSE(s.authIsHostOnly);
    EXPECT_EQ(s.failedPinAttempts, 0u);
    EXPECT_EQ(s.pinLockoutUntilEpoch, 0u);
    EXPECT_EQ(write_state_json(s).find("extra"), std::string::npos);
}

TEST(StateJson, ReaderErrors) {
    struct Case { std::string text; std::string want; };
    Case cases[] = {
        {"{\n  \"deviceName\": \"a\",\n  \"deviceName\": \"b\"\n}", "duplicate field `deviceName` at line 3 column 16"},
        {R"({"serverHttpBase":"h","privateKeyRawBase64":"k","pinIterations":1})", "missing field `serverWsUrl` at line 1 column 66"},
        {R"({"serverHttpBase":"h","serverWsUrl":"w","privateKeyRawBase64":"k"})", "missing field `deviceName` at line 1 column 66"},
        {minimal(R"(,"deviceId":5)"), "invalid type: integer `5`, expected a string (field `deviceId` of struct HostPersistedState) at line 1 column 118"},
        {R"({"serverHttpBase":null})", "invalid type: null, expected a string (field `serverHttpBase` of struct HostPersistedState) at line 1 column 22"},
        {minimal(R"(,"authIsHostOnly":"true")"), "invalid type: string \"true\", expected a boolean (field `authIsHostOnly` of struct HostPersistedState) at line 1 column 129"},
        {minimal(R"(,"failedPinAttempts":-1)"), "invalid value: integer `-1`, expected u32 (field `failedPinAttempts` of struct HostPersistedState) at line 1 column 128"},
        {minimal(R"(,"failedPinAttempts":4294967296)"), "invalid value: integer `4294967296`, expected u32 (field `failedPinAttempts` of struct HostPersistedState) at line 1 column 136"},
        {minimal(R"(,"pinLockoutUntilEpoch":1.0)"), "invalid type: floating point `1.0`, expected u64 (field `pinLockoutUntilEpoch` of struct HostPersistedState) at line 1 column 132"},
        {minimal(R"(,"pinLockoutUntilEpoch":18446744073709551616)"), "invalid value: integer `18446744073709551616`, expected u64 (field `pinLockoutUntilEpoch` of struct HostPersistedState) at line 1 column 149"},
        {"[1]", "invalid type: sequence, expected struct HostPersistedState at line 1 column 3"},
        {"\"x\"", "invalid type: string \"x\", expected struct HostPersistedState at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {minimal() + "x", "trailing characters at line 1 column 107"},
        {"{\"a\" 1}", "expected `:` at line 1 column 5"},
        {"{\"a\":tru}", "expected ident at line 1 column 9"},
    };
    for (auto& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.text;
}

TEST_F(TempState, NewRecordThenRepairsOnLoad) {
    HostStateStore store = load_host_state();
    HostPersistedState s = store.snapshot();
    EXPECT_EQ(s.deviceName, "UNIT-PC");
    EXPECT_EQ(read_host_state_file(vault()), s);

    // An earlier 32-byte verifier becomes the stored key (SHA-256 of it); an
    // empty stored key counts as none.
    Bytes verifier(32, 7);
    std::string legacy = write_state_json(s);
    auto set = [](std::string j, const std::string& key, const std::string& value) {
        auto pos = j.find("\"" + key + "\": ");
        auto end = j.find_first_of(",\n", pos + key.size() + 4);
        return j.replace(pos, end - pos, "\"" + key + "\": " + value);
    };
    for (const char* stored : {"null", "\"\""}) {
        std::string j = set(set(set(legacy, "pinVerifierBase64", "\"" + base64_encode(verifier) + "\""),
                                "pinStoredKeyBase64", stored),
                            "viewerPrivateKeyRawBase64", "\"  \"");
        write_record_json(j);
        HostPersistedState loaded = load_host_state().snapshot();
        EXPECT_FALSE(loaded.pinVerifierBase64);
        EXPECT_EQ(loaded.pinStoredKeyBase64, "S7Bvjk46dxXSAdVz0KpCN2LlXavWGiwCJ4+lbMbSlOA=");
        EXPECT_EQ(loaded.viewerPrivateKeyRawBase64.size(), 44u);
        EXPECT_EQ(read_host_state_file(vault()), loaded);  // saved at once
    }
    // A stored key wins over a verifier, which is dropped; a verifier that is
    // not 32 bytes of Base64 stays and nothing is saved for it.
    write_record_json(set(set(legacy, "pinVerifierBase64", "\"x\""), "pinStoredKeyBase64", "\"S\""));
    EXPECT_FALSE(load_host_state().snapshot().pinVerifierBase64);
    std::string bad = set(legacy, "pinVerifierBase64", "\"AAAA\"");
    write_record_json(bad);
    auto before = fs::last_write_time(vault());
    EXPECT_EQ(load_host_state().snapshot().pinVerifierBase64, "AAAA");
    EXPECT_EQ(fs::last_write_time(vault()), before);
}

TEST_F(TempState, UpdateOperations) {
    HostStateStore store = load_host_state();
    EXPECT_EQ(set_device_name(store, "  A  ").deviceName, "  A  ");
    EXPECT_EQ(store_account_credentials(store, "t", "acc", "D", " \xe3\x80\x80 B ").deviceName, "B");
    EXPECT_EQ(store_account_credentials(store, "t", "acc", "D", "   ").deviceName, "B");
    EXPECT_EQ(store_sign_in_result(store, "t2", "a2", "D2", true, std::string(" C ")).deviceName, "C");
    set_viewer_device_id(store, "v");
    set_host_device_id(store, "h");
    auto s = store_sign_in_result(store, "t3", "a3", "D3", true, std::nullopt);
    EXPECT_FALSE(s.viewerDeviceId);
    EXPECT_TRUE(s.authIsHostOnly);
    EXPECT_TRUE(account_linked(s));
    s = clear_account_link(store);
    EXPECT_FALSE(s.accessToken || s.accountId || s.displayName || s.deviceId || s.viewerDeviceId || s.authIsHostOnly);
    EXPECT_EQ(read_host_state_file(vault()), store.snapshot());
    // No temporary files are left behind by saves.
    for (auto& e : fs::directory_iterator(vault().parent_path())) EXPECT_EQ(e.path().filename(), "vault.dpapi");
}

// A save killed before its rename leaves a whole sealed copy behind; the next
// open removes it, but not one so young that another process may be saving.
TEST_F(TempState, LeftoversOfKilledSavesAreRemovedOnOpen) {
    load_host_state();
    const fs::path folder = vault().parent_path();
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"vault.dpapi.tmp-0badc0de-0", "vault.dpapi.tmp-0badc0de-1", "notes.tmp-1", "vault.dpapi.bak"}) {
        fs::copy_file(vault(), folder / name);
        if (std::string_view(name) != "vault.dpapi.tmp-0badc0de-1") fs::last_write_time(folder / name, hour_ago);
    }
    HostStateStore store = load_host_state();
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"vault.dpapi", "vault.dpapi.tmp-0badc0de-1", "notes.tmp-1", "vault.dpapi.bak"}));
    EXPECT_EQ(read_host_state_file(vault()), store.snapshot());
}

TEST_F(TempState, FailedSaveKeepsTheChangeInMemory) {
    HostStateStore store = load_host_state();
    fs::remove(vault());
    fs::create_directory(vault());  // the rename over a folder fails
    EXPECT_THROW(set_device_name(store, "kept"), Error);
    EXPECT_EQ(store.snapshot().deviceName, "kept");
}

TEST_F(TempState, FailedCheckedSaveRestoresTheRecord) {
    HostStateStore store = load_host_state();
    store.update([](HostPersistedState& s) { s.accessToken = "token"; });
    uint64_t before = store.version();
    fs::remove(vault());
    fs::create_directory(vault());
    EXPECT_THROW(store.update_saved(clear_account_fields), Error);
    EXPECT_EQ(store.snapshot().accessToken, "token");
    EXPECT_GT(store.version(), before) << "readers that compare versions see the change and its undoing";
    fs::remove(vault());
    EXPECT_FALSE(store.update_saved(clear_account_fields).accessToken);
    EXPECT_FALSE(read_host_state_file(vault()).accessToken);
}

TEST_F(TempState, ReplaceOnlyWhenUnchanged) {
    HostStateStore store = load_host_state();
    auto [copy, version] = store.snapshot_with_version();
    copy.deviceName = "from file";
    set_device_name(store, "changed meanwhile");
    EXPECT_FALSE(replace_host_state_if_unchanged(store, copy, version));
    EXPECT_EQ(store.snapshot().deviceName, "changed meanwhile");
    auto [copy2, version2] = store.snapshot_with_version();
    copy2.deviceName = "from file";
    EXPECT_TRUE(replace_host_state_if_unchanged(store, copy2, version2));
    EXPECT_EQ(read_host_state_file(vault()).deviceName, "from file");
}

TEST_F(TempState, ConcurrentUpdatesEndWithTheLatestRecord) {
    HostStateStore store = load_host_state();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 20; ++i) set_device_name(store, "n" + std::to_string(t * 100 + i));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(read_host_state_file(vault()), store.snapshot());
}

TEST(AppContext, StatusAndUnlink) {
    auto dir = fs::temp_directory_path() / ("mirovex-ctx-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("USERPROFILE", (dir / "profile").c_str(), 1);
    HostPersistedState s = read_state_json(kFull);
    save_host_state(dir / "vault.dpapi", s);
    int calls = 0;
    std::vector<std::string> seen;  // status text as the callback reads it
    AppContext ctx;
    ctx = new_app_context(HostStateStore(dir / "vault.dpapi", s), [&] {
        ++calls;
        seen.push_back(get_host_status(ctx).text);
    });
    EXPECT_EQ(get_host_status(ctx), HostStatus{});
    EXPECT_EQ(get_host_status(ctx).text, "초기화 중...");
    set_host_status(ctx, true, true, std::string("viewer"), "a");
    EXPECT_EQ(calls, 1);
    unlink_account(ctx);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", kUnlinkedStatusText}));
    EXPECT_FALSE(get_host_status(ctx).online);
    EXPECT_FALSE(read_host_state_file(dir / "vault.dpapi").accessToken);
    // A failed save: the error is returned and the status is not changed.
    set_host_status(ctx, true, false, std::nullopt, "a");
    fs::remove(dir / "vault.dpapi");
    fs::create_directory(dir / "vault.dpapi");
    calls = 0;
    EXPECT_THROW(unlink_account(ctx), Error);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(get_host_status(ctx).online);
    ctx.reset();
    fs::remove_all(dir);
}
