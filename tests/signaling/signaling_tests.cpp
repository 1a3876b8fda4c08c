#include <gtest/gtest.h>

#include <cstdlib>

#include "../identity/temp_store.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process_args.h"
#include "common/runtime.h"
#include "scripted_server.h"
#include "signaling/account.h"
#include "signaling/devices.h"

using namespace mirovex;
using mirovex::testing::ScriptedServer;
using mirovex::testing::TempStore;
using Reply = ScriptedServer::Reply;

namespace {

TEST(BrowserUrl, OnlyWebSchemesAndNoUnsafeCharacters) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://auth.example/start?x=1&y=%20#frag", true},
        {"http://127.0.0.1:8080/path", true},
        {"https://한국.example/로그인?이름=값", true},
        {"https://x.example/{}[]\\^~!$()*+,;=@", true},
        {"https://x.example/\xC2\xA0", true},  // U+00A0 lies above the C1 range
        {"HTTPS://x.example", false},
        {"Http://x.example", false},
        {"ftp://x.example", false},
        {"https:/x.example", false},
        {"javascript:alert(1)", false},
        {"", false},
        {" https://x.example", false},
        {"https://x.example/a b", false},
        {"https://x.example/\"", false},
        {"https://x.example/'", false},
        {"https://x.example/<", false},
        {"https://x.example/>", false},
        {"https://x.example/`", false},
        {"https://x.example/|", false},
        {std::string("https://x.example/\0", 19), false},
        {"https://x.example/\t", false},
        {"https://x.example/\r\nX: y", false},
        {"https://x.example/\x1F", false},
        {"https://x.example/\x7F", false},
        {"https://x.example/\xC2\x80", false},  // U+0080
        {"https://x.example/\xC2\x9F", false},  // U+009F
        {"https://x.example/\xFF", false},      // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(browser_url_allowed(c.url), c.allowed) << c.url;
}

TEST(BrowserUrl, SystemContextFromUserNameOrRole) {
    struct Case {
        const char* username;  // nullptr: unset
        std::vector<std::string> args;
        bool system;
    };
    const Case cases[] = {
        {nullptr, {"mirovex", "--oauth", "kakao"}, false},
        {"SYSTEM", {"mirovex"}, true},
        {"sYsTeM", {"mirovex"}, true},
        {"systemd", {"mirovex"}, false},
        {"alice", {"mirovex", "--agent", "--session", "1"}, true},
        {"alice", {"--service"}, true},
        {"alice", {"mirovex", "--install-service"}, false},
        {"alice", {"mirovex", "--uninstall-service"}, false},
        {"alice", {"mirovex", "--Agent"}, false},
    };
    for (const auto& c : cases) {
        if (c.username)
            setenv("USERNAME", c.username, 1);
        else
            unsetenv("USERNAME");
        set_process_arguments(c.args);
        EXPECT_EQ(in_system_context(), c.system) << (c.username ? c.username : "(unset)") << " " << c.args.back();
    }
    unsetenv("USERNAME");
    set_process_arguments({"signaling_tests"});
}

TEST(PairingCode, TrimmedAndFullyUpperCased) {
    EXPECT_EQ(normalise_pairing_code("  bm-ab12-cd34-ef56\t\n"), "BM-AB12-CD34-EF56");
    EXPECT_EQ(normalise_pairing_code("\u3000bm-straße\u00A0"), "BM-STRASSE");
    EXPECT_EQ(normalise_pairing_code("ﬁx-ǆ-é"), "FIX-Ǆ-É");
    EXPECT_EQ(normalise_pairing_code("   "), "");
    EXPECT_EQ(normalise_pairing_code("not a code"), "NOT A CODE");
}

TEST(HostList, OnlineFirstKeepsServerOrder) {
    std::vector<RemoteHostEntry> hosts(5);
    const bool online[] = {false, true, false, true, false};
    for (size_t i = 0; i < hosts.size(); ++i) {
        hosts[i].deviceId = std::to_string(i + 1);
        hosts[i].isOnline = online[i];
    }
    sort_hosts_online_first(hosts);
    std::string order;
    for (const auto& h : hosts) order += h.deviceId;
    EXPECT_EQ(order, "24135");
    EXPECT_EQ(fingerprint_log_prefix("0123456789abcdef0123"), "0123456789abcdef");
    EXPECT_EQ(fingerprint_log_prefix("abc"), "abc");
}

// A linked record on a TempStore whose base URL points at a scripted server.
class RestTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_process_arguments({"signaling_tests"});
        temp_.edit([](HostPersistedState& s) {
            s.accessToken = "tok-1";
            s.accountId = "acc-1";
            s.displayName = "테스트";
        });
    }

    // Starts the server; every request gets the next reply of `replies`
    // (the last one repeats).
    void serve(std::vector<Reply> replies) {
        auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
        auto next = std::make_shared<size_t>(0);
        serve_with([shared, next](const ScriptedServer::Request&) {
            size_t i = std::min(*next, shared->size() - 1);
            ++*next;
            return (*shared)[i];
        });
    }
    void serve_with(ScriptedServer::Handler handler) {
        server_.emplace(std::move(handler));
        std::string base = server_->base();
        temp_.edit([&](HostPersistedState& s) { s.serverHttpBase = base; });
    }
    size_t request_count() const { return server_ ? server_->requests().size() : 0; }

    // Runs the task; its error message, or "" on success.
    std::string run(std::function<Task<>(AppContext)> body) {
        AppContext ctx = new_app_context(temp_.store());
        try {
            block_on(rt_, [&]() -> Task<> { co_await body(ctx); });
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }

    Runtime rt_{2, 2};
    TempStore temp_;
    std::optional<ScriptedServer> server_;
};

TEST_F(RestTest, DeviceListSkipsBadAndOwnEntriesAndFillsDefaults) {
    temp_.edit([](HostPersistedState& s) { s.deviceId = "own"; });
    serve({{200, R"({"ok":true,"hosts":[
        {"deviceId":"a","deviceName":"사무실","platform":"mac","publicKey":"pk","keyFingerprint":"fp",
         "osVersion":"14","isOnline":false},
        {"deviceId":7,"isOnline":true},
        {"deviceId":"","isOnline":true},
        {"deviceId":"own","isOnline":true},
        {"deviceName":"no id"},
        "not an object",
        {"deviceId":"b","isOnline":true,"deviceName":5},
        {"deviceId":"c","isOnline":"true","deviceName":""}]})"}});
    std::vector<RemoteHostEntry> hosts;
    EXPECT_EQ(run([&](AppContext ctx) -> Task<> { hosts = co_await fetch_device_list(ctx); }), "");
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0], (RemoteHostEntry{"b", "내 컴퓨터", "windows", "", "", "", true}));
    EXPECT_EQ(hosts[1], (RemoteHostEntry{"a", "사무실", "mac", "pk", "fp", "14", false}));
    EXPECT_EQ(hosts[2], (RemoteHostEntry{"c", "", "windows", "", "", "", false}));

    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/remote/devices");
    EXPECT_EQ(reqs[0].authorization, "Bearer tok-1");
    EXPECT_EQ(reqs[0].body, "");
}

TEST_F(RestTest, DeviceListWithoutHostsArrayIsEmpty) {
    for (const char* body : {R"({"ok":true})", R"({"ok":true,"hosts":{"deviceId":"a"}})"}) {
        serve({{200, body}});
        std::vector<RemoteHostEntry> hosts{RemoteHostEntry{}};
        EXPECT_EQ(run([&](AppContext ctx) -> Task<> { hosts = co_await fetch_device_list(ctx); }), "") << body;
        EXPECT_TRUE(hosts.empty()) << body;
    }
}

TEST_F(RestTest, DeviceListRefusals) {
    const std::string host_only_text =
        "등록 코드로 연결된 상태입니다. 다른 컴퓨터를 제어하려면 카카오·Google·Apple로 로그인해 주세요.";
    struct Case {
        unsigned status;
        const char* body;
        std::string text;
        bool marks;
    };
    const Case cases[] = {
        {403, R"({"ok":false,"error":"insufficient scope"})", host_only_text, true},
        {200, R"({"error":"host tokens cannot list"})", host_only_text, true},
        {403, R"({"ok":false,"error":"권한이 없습니다"})", "권한이 없습니다", false},
        {500, R"({"ok":false,"error":"Scope"})", "Scope", false},
        {200, R"({"ok":"true","hosts":[]})", "기기 목록 조회에 실패했습니다.", false},
        {502, "<html>bad gateway</html>", "error decoding response body", false},
    };
    for (const auto& c : cases) {
        temp_.edit([](HostPersistedState& s) { s.authIsHostOnly = false; });
        serve({{c.status, c.body}});
        EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await fetch_device_list(ctx); }), c.text) << c.body;
        EXPECT_EQ(temp_.saved().authIsHostOnly, c.marks) << c.body;
    }

    // Once marked, and without a token, the list is refused without a request.
    serve({{200, R"({"ok":true})"}});
    temp_.edit([](HostPersistedState& s) { s.authIsHostOnly = true; });
    EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await fetch_device_list(ctx); }),
              "등록 코드로 연결된 상태입니다. 다른 컴퓨터 목록을 보려면 카카오·Google·Apple로 로그인해 주세요.");
    temp_.edit([](HostPersistedState& s) {
        s.authIsHostOnly = false;
        s.accessToken.reset();
    });
    EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await fetch_device_list(ctx); }), "먼저 내 계정을 연결해 주세요.");
    EXPECT_EQ(request_count(), 0u);
}

TEST_F(RestTest, HostRegistrationNeedsOnlyTheDeviceId) {
    struct Case {
        const char* body;
        std::string text;
    };
    const Case cases[] = {
        {R"({"ok":false,"device":{"deviceId":"h-1"}})", ""},
        {R"({"ok":true,"device":{"deviceId":5}})", "기기 등록 실패"},
        {R"({"ok":true,"deviceId":"h-2"})", "기기 등록 실패"},
        {R"({"ok":false,"error":"기기 수 한도 초과"})", "기기 수 한도 초과"},
    };
    for (const auto& c : cases) {
        temp_.edit([](HostPersistedState& s) { s.deviceId.reset(); });
        serve({{200, c.body}});
        EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await register_host_device(ctx); }), c.text) << c.body;
        EXPECT_EQ(temp_.saved().deviceId, c.text.empty() ? std::optional<std::string>("h-1") : std::nullopt);
    }
}

TEST_F(RestTest, HostRegistrationUsesTheBaseTextAsItIs) {
    serve({{200, R"({"device":{"deviceId":"h-1"}})"}});
    temp_.edit([](HostPersistedState& s) { s.serverHttpBase += "/"; });
    EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await register_host_device(ctx); }), "");
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "//v1/remote/devices/register");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].authorization, "Bearer tok-1");
}

TEST_F(RestTest, RegistrationsNeedAnAccountFirst) {
    serve({{200, R"({"ok":true,"device":{"deviceId":"x"}})"}});
    struct Case {
        std::function<void(HostPersistedState&)> change;
        std::string host_text, viewer_text;
    };
    const Case cases[] = {
        {[](HostPersistedState& s) { s.accessToken.reset(); }, "먼저 계정 로그인 또는 페어링 코드가 필요합니다.",
         "먼저 계정 로그인이 필요합니다."},
        {[](HostPersistedState& s) { s.accountId.reset(); }, "계정 ID 정보가 없습니다.", "계정 ID 정보가 없습니다."},
        {[](HostPersistedState& s) {
             s.accessToken.reset();
             s.authIsHostOnly = true;
         },
         "먼저 계정 로그인 또는 페어링 코드가 필요합니다.",
         "등록 코드(BM-...)는 '원격 허용' 전용입니다. 다른 컴퓨터를 원격 제어하려면 카카오·Google·Apple로 로그인해 "
         "주세요."},
    };
    for (const auto& c : cases) {
        temp_.edit([&](HostPersistedState& s) {
            s.accessToken = "tok-1";
            s.accountId = "acc-1";
            s.authIsHostOnly = false;
            c.change(s);
        });
        EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await register_host_device(ctx); }), c.host_text);
        EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await register_viewer_device(ctx); }), c.viewer_text);
    }
    EXPECT_EQ(request_count(), 0u);
}

TEST_F(RestTest, ViewerRegistrationOutcomes) {
    const std::string host_only_text =
        "등록 코드로 연결된 상태입니다. 다른 컴퓨터를 제어하려면 [이 PC 원격 허용] 탭에서 카카오·Google·Apple로 한 번 "
        "로그인해 주세요.";
    struct Case {
        const char* body;
        std::string text;
        bool marks;
    };
    const Case cases[] = {
        {R"({"ok":true,"device":{"deviceId":"v-1"}})", "", false},
        {R"({"ok":true,"device":{}})", "Missing viewer deviceId", false},
        {R"({"device":{"deviceId":"v-2"}})", "뷰어 기기 등록 실패", false},
        {R"({"ok":false,"error":"서버 점검 중"})", "서버 점검 중", false},
        {R"({"ok":false,"error":"insufficient_scope"})", host_only_text, true},
        {R"({"ok":false,"error":"host-only token"})", host_only_text, true},
        {R"({"ok":false,"error":"뷰어 권한 없음"})", host_only_text, true},
        {R"({"ok":false,"error":"HOST"})", "HOST", false},
    };
    for (const auto& c : cases) {
        temp_.edit([](HostPersistedState& s) {
            s.authIsHostOnly = false;
            s.viewerDeviceId.reset();
        });
        serve({{200, c.body}});
        std::string id;
        EXPECT_EQ(run([&](AppContext ctx) -> Task<> { id = co_await register_viewer_device(ctx); }), c.text)
            << c.body;
        HostPersistedState saved = temp_.saved();
        EXPECT_EQ(saved.authIsHostOnly, c.marks) << c.body;
        EXPECT_EQ(saved.viewerDeviceId, c.text.empty() ? std::optional<std::string>("v-1") : std::nullopt);
        if (c.text.empty()) {
            EXPECT_EQ(id, "v-1");
        }
    }
}

TEST_F(RestTest, EnsureViewerDeviceIdReusesAStoredId) {
    serve({{200, R"({"ok":true,"device":{"deviceId":"v-new"}})"}});
    auto ensure = [&]() {
        std::string id;
        std::string err = run([&](AppContext ctx) -> Task<> { id = co_await ensure_viewer_device_id(ctx); });
        return err.empty() ? id : err;
    };
    temp_.edit([](HostPersistedState& s) { s.viewerDeviceId = "v-old"; });
    EXPECT_EQ(ensure(), "v-old");
    EXPECT_EQ(request_count(), 0u);

    temp_.edit([](HostPersistedState& s) { s.viewerDeviceId = ""; });
    EXPECT_EQ(ensure(), "v-new");
    EXPECT_EQ(request_count(), 1u);
    EXPECT_EQ(temp_.saved().viewerDeviceId, "v-new");

    temp_.edit([](HostPersistedState& s) { s.authIsHostOnly = true; });
    EXPECT_EQ(ensure(),
              "등록 코드(BM-...)는 원격 허용 전용입니다. 다른 컴퓨터를 제어하려면 카카오·Google·Apple로 로그인해 주세요.");
    EXPECT_EQ(request_count(), 1u);
}

// The poll loop with a short interval: the web session, then polls answered
// by `poll_reply(n)` for the n-th poll (from 1).
class SignInTest : public RestTest {
protected:
    std::string sign_in(std::function<Reply(int)> poll_reply, int max_polls = 120) {
        auto polls = std::make_shared<int>(0);
        serve_with([polls, poll_reply](const ScriptedServer::Request& r) -> Reply {
            if (r.target == "/v1/remote/auth/web-session") return {200, R"({"launchUrl":"https://x.example/go"})"};
            return poll_reply(++*polls);
        });
        return run([max_polls](AppContext ctx) -> Task<> {
            co_await sign_in_with_browser(ctx, "kakao", std::nullopt, {std::chrono::milliseconds(1), max_polls});
        });
    }
    size_t polls_sent() const {
        size_t n = 0;
        for (const auto& r : server_->requests()) n += r.target == "/v1/remote/auth/poll";
        return n;
    }
};

TEST_F(SignInTest, GivesUpAfterTheLastPoll) {
    EXPECT_EQ(sign_in([](int n) -> Reply { return {200, n % 2 ? R"({"status":"PENDING"})" : R"({"status":"completed"})"}; }),
              "브라우저 소셜 로그인이 시간 초과되었습니다.");
    EXPECT_EQ(polls_sent(), 120u);
    EXPECT_EQ(server_->requests().size(), 121u);
}

TEST_F(SignInTest, ExpiredOrMissingStatusEndsThePolls) {
    for (const char* body : {R"({"ok":true,"status":"EXPIRED"})", R"({"ok":true})", R"({"status":5})",
                             R"({"status":null,"error":"x"})"}) {
        EXPECT_EQ(sign_in([&](int n) -> Reply { return {200, n < 3 ? R"({"status":"WAITING"})" : body}; }),
                  "브라우저 인증 대기 시간이 만료되었습니다.")
            << body;
        EXPECT_EQ(polls_sent(), 3u) << body;
    }
}

TEST_F(SignInTest, WebSessionWithoutLaunchUrlFails) {
    for (auto [body, text] : {std::pair{R"({"ok":false,"error":"지원하지 않는 제공자"})", "지원하지 않는 제공자"},
                              std::pair{R"({"launchUrl":7})", "OAuth 보안 세션 발급에 실패했습니다."}}) {
        serve({{400, body}});
        EXPECT_EQ(run([](AppContext ctx) -> Task<> { co_await sign_in_with_browser(ctx, "x", std::nullopt); }),
                  text);
        EXPECT_EQ(request_count(), 1u);
    }
}

}  // namespace
