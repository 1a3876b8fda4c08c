#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "identity/app_context.h"
#include "temp_store.h"

using namespace mirovex;
using namespace std::chrono_literals;
using mirovex::testing::TempStore;

namespace {

// Counts the waiters of a signal that a raise woke, and those that timed out.
struct Waiters {
    std::atomic<int> woken{0}, done{0};

    void start(Runtime& rt, WakeSignal& sig, int count, std::chrono::milliseconds timeout) {
        size_t before = sig.waiters();
        for (int i = 0; i < count; ++i)
            spawn_detached(rt, [this, &sig, timeout]() -> Task<> {
                if (co_await sig.wait_for(timeout)) ++woken;
                ++done;
            });
        while (sig.waiters() < before + count) std::this_thread::sleep_for(2ms);
    }
    void wait_done(int count) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (done < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    }
};

}  // namespace

TEST(AppContext, FreshStatusAndCallbackAfterEachUpdate) {
    TempStore t;
    AppContext ctx = new_app_context(t.store());
    EXPECT_EQ(get_host_status(ctx), HostStatus{});
    EXPECT_EQ(get_host_status(ctx).text, "초기화 중...");
    EXPECT_EQ(ctx->http.timeout(), 12s);

    std::vector<HostStatus> seen;
    AppContext* self = nullptr;
    AppContext gui = new_app_context(t.store(), [&] { seen.push_back(get_host_status(*self)); });
    self = &gui;
    set_host_status(gui, true, false, std::nullopt, "online");
    set_host_status_owned(gui, true, true, std::string("Phone"), "active");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (HostStatus{"online", std::nullopt, true, false}));
    EXPECT_EQ(seen[1], (HostStatus{"active", "Phone", true, true}));
}

TEST(AppContext, UnlinkClearsSavesAndWakesTheCurrentWaitersOfBothSignals) {
    TempStore t;
    Runtime rt(2);
    int changes = 0;
    AppContext ctx = new_app_context(t.store(), [&] { ++changes; });
    set_host_status(ctx, true, true, std::string("Phone"), "active");

    // A raise with no waiter is not remembered.
    raise_state_changed(ctx);
    Waiters late;
    late.start(rt, ctx->state_changed, 1, 200ms);
    late.wait_done(1);
    EXPECT_EQ(late.woken.load(), 0);

    Waiters state, cut;
    state.start(rt, ctx->state_changed, 2, 10000ms);
    cut.start(rt, ctx->cut_session, 2, 10000ms);
    unlink_account(ctx);  // the record has no account: it is still saved
    state.wait_done(2);
    cut.wait_done(2);
    EXPECT_EQ(state.woken.load(), 2);
    EXPECT_EQ(cut.woken.load(), 2);
    EXPECT_EQ(get_host_status(ctx), (HostStatus{kUnlinkedStatusText, std::nullopt, false, false}));
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(t.saved().accessToken);
    rt.shutdown();
}

TEST(AppContext, UnlinkWhoseSaveFailsRaisesNothing) {
    TempStore t;
    Runtime rt(2);
    HostPersistedState s = TempStore::base_record();
    s.accessToken = "token";
    s.deviceId = "dev";
    HostStateStore broken(t.vault().parent_path() / "missing" / "vault.dpapi", s);
    AppContext ctx = new_app_context(broken);
    set_host_status(ctx, true, false, std::nullopt, "online");

    Waiters state, cut;
    state.start(rt, ctx->state_changed, 1, 300ms);
    cut.start(rt, ctx->cut_session, 1, 300ms);
    EXPECT_THROW(unlink_account(ctx), Error);
    state.wait_done(1);
    cut.wait_done(1);
    EXPECT_EQ(state.woken.load() + cut.woken.load(), 0);
    EXPECT_EQ(get_host_status(ctx).text, "online");
    // Memory still holds what the vault holds.
    EXPECT_EQ(broken.snapshot().accessToken, "token");
    EXPECT_EQ(broken.snapshot().deviceId, "dev");
    rt.shutdown();
}

TEST(AppContext, RequestToASilentServerTimesOutAfter12Seconds) {
    // A listening socket that never accepts: the kernel completes the
    // connection, and nothing is ever answered.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    TempStore t;
    AppContext ctx = new_app_context(t.store());
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/remote/devices";
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ctx->http.perform(req), Error);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_GE(took, 11900ms);
    EXPECT_LT(took, 15s);
}
