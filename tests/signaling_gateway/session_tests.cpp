// The gateway session in process, against a loopback WebSocket server the
// test drives: what only an in-process host session can show (ICE relay,
// hang-ups, the cut request, credential changes without a signal), and the
// standby loop's reload of the sealed file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../identity/temp_store.h"
#include "gateway_test_support.h"
#include "identity/app_context.h"
#include "identity/device_keys.h"
#include "signaling/gateway_session.h"
#include "signaling/standby.h"

namespace mirovex {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::FakeHandler;
using testing::FakeSession;
using testing::TestViewer;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A gateway for one connection: records the text frames the host sends and
// sends what the test gives it.
class TestGateway {
public:
    explicit TestGateway(Runtime& rt) : s_(std::make_shared<State>(rt.io())) {
        auto s = s_;
        spawn_detached(rt, [s]() -> Task<> { co_await serve(s); });
    }
    ~TestGateway() { s_->outgoing.close(); }

    std::string url() const { return fmt::format("ws://127.0.0.1:{}/ws/remote", s_->port); }

    // The next text frame from the host, skipping its pings.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(s_->m);
        for (;;) {
            if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->received.empty() || s_->ended; })) return std::nullopt;
            if (s_->received.empty()) return std::nullopt;
            std::string t = std::move(s_->received.front());
            s_->received.pop_front();
            if (t != R"({"type":"ping"})") return t;
        }
    }
    Json next_json() {
        auto t = next();
        if (!t) throw std::runtime_error("no frame from the host");
        return Json::parse(*t);
    }
    void send(const Json& j) { s_->outgoing.try_send(error_code{}, to_compact_json(j)); }
    // WebSocket pings received (answered with a pong while reading, as every
    // server does; "ping" texts get no answer).
    int ws_pings() const { return s_->ws_pings; }
    // From now on reads, answers and sends nothing, not even a pong, and
    // keeps TCP up: a stopped gateway process.
    void freeze() { s_->frozen = true; }
    // Sends a close frame.
    void close() { s_->outgoing.try_send(error_code{}, std::string(kCloseMarker)); }
    bool wait_ended(std::chrono::milliseconds timeout) {
        std::unique_lock lock(s_->m);
        return s_->cv.wait_for(lock, timeout, [&] { return s_->ended; });
    }

private:
    static constexpr const char* kCloseMarker = "\x01close";
    struct State {
        tcp::acceptor acceptor;
        unsigned short port;
        asio::experimental::concurrent_channel<void(error_code, std::string)> outgoing;
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::string> received;
        bool ended = false;
        std::atomic<int> ws_pings{0};
        std::atomic<bool> frozen{false};
        explicit State(asio::io_context& io)
            : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), port(acceptor.local_endpoint().port()),
              outgoing(io, 64) {}
    };

    static Task<> serve(std::shared_ptr<State> s) {
        auto [aec, sock] = co_await s->acceptor.async_accept(kAsTuple);
        if (aec) co_return;
        auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
        auto [hec] = co_await ws->async_accept(kAsTuple);
        if (hec) co_return;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, write_loop(s, ws), asio::detached);
        ws->control_callback([s](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) s->ws_pings++;
        });
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buffer, kAsTuple);
            // The write loop keeps the socket open.
            if (s->frozen) co_return;
            std::lock_guard lock(s->m);
            if (ec) {
                s->ended = true;
                s->cv.notify_all();
                break;
            }
            s->received.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            s->cv.notify_all();
        }
        s->outgoing.close();
    }

    static Task<> write_loop(std::shared_ptr<State> s, std::shared_ptr<websocket::stream<beast::tcp_stream>> ws) {
        for (;;) {
            auto [ec, text] = co_await s->outgoing.async_receive(kAsTuple);
            if (ec) co_return;
            if (s->frozen) continue;
            if (text == kCloseMarker) {
                co_await ws->async_close(websocket::close_code::normal, kAsTuple);
                co_return;
            }
            auto [wec, n] = co_await ws->async_write(asio::buffer(text), kAsTuple);
            if (wec) co_return;
        }
    }

    std::shared_ptr<State> s_;
};

class GatewaySession : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.emplace(rt);
        temp.edit([&](HostPersistedState& s) {
            s.accessToken = "tok";
            s.deviceId = "host-1";
            s.serverWsUrl = gateway->url();
        });
        ctx = new_app_context(temp.store());
    }

    // Starts run_host_signaling; its result arrives in `outcome`.
    void start() {
        auto promise = std::make_shared<std::promise<SignalingOutcome>>();
        outcome = promise->get_future();
        std::string url = gateway->url();
        auto h = handler;
        AppContext c = ctx;
        HostGatewayTimings t = timings;
        spawn_detached(rt, [promise, url, h, c, t]() -> Task<> {
            try {
                SignalingOutcome o = co_await run_host_signaling(c, url, h, t);
                promise->set_value(o);
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }

    // Answers the challenge and checks the login.
    void log_in() {
        gateway->send(Json{{"type", "hello_challenge"}, {"nonce", "n1"}});
        Json auth = gateway->next_json();
        ASSERT_EQ(auth["type"], "auth");
        EXPECT_TRUE(verify_peer_key(host_public_key_base64(temp.store()), std::nullopt,
                                    gateway_login_text("n1", "host-1", auth["timestamp"].get<uint64_t>()),
                                    auth["signature"].get<std::string>()));
        gateway->send(Json{{"type", "auth_ok"}});
    }

    // Sends an offer and waits for its session.
    std::shared_ptr<FakeSession> open_session(const std::string& session_id) {
        size_t before = handler->sessions().size();
        gateway->send(viewer.offer(session_id));
        for (int i = 0; i < 200 && handler->sessions().size() == before; ++i) std::this_thread::sleep_for(10ms);
        if (handler->sessions().size() == before) return nullptr;
        return handler->sessions().back();
    }

    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds timeout = 3s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    SignalingOutcome finished(std::chrono::milliseconds timeout = 3s) {
        if (outcome.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("session did not end");
        return outcome.get();
    }

    testing::TempStore temp;
    Runtime rt{2, 2};
    std::optional<TestGateway> gateway;
    AppContext ctx;
    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
    TestViewer viewer;
    HostGatewayTimings timings;
    std::future<SignalingOutcome> outcome;
};

TEST_F(GatewaySession, RelaysCandidatesAndHandlesHangupsAndTheCut) {
    start();
    log_in();
    auto s1 = open_session("s1");
    ASSERT_TRUE(s1);

    std::string long_text(kMaxIceCandidateBytes + 1, 'c');
    std::string max_text(kMaxIceCandidateBytes, 'c');
    auto ice = [](const char* session, const char* from, Json candidate) {
        return Json{{"type", "rtc_ice"}, {"sessionId", session}, {"fromDeviceId", from}, {"candidate", candidate}};
    };
    gateway->send(ice("s1", "viewer-1", Json{{"candidate", "a"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
    gateway->send(ice("other", "viewer-1", Json{{"candidate", "wrong session"}}));
    gateway->send(ice("s1", "viewer-2", Json{{"candidate", "wrong device"}}));
    gateway->send(ice("s1", "viewer-1", Json{{"candidate", long_text}}));
    gateway->send(ice("s1", "viewer-1", Json{{"candidate", 5}}));
    gateway->send(ice("s1", "viewer-1", Json{{"candidate", max_text}}));
    ASSERT_TRUE(eventually([&] { return s1->candidates().size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    auto got = s1->candidates();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (IceCandidateInit{"a", "0", 0, std::nullopt}));
    EXPECT_EQ(got[1].candidate, max_text);

    // Hang-ups from another device or for another session are ignored; one
    // without a session id closes the session.
    gateway->send(Json{{"type", "rtc_hangup"}, {"fromDeviceId", "viewer-2"}});
    gateway->send(Json{{"type", "rtc_hangup"}, {"fromDeviceId", "viewer-1"}, {"sessionId", "other"}});
    gateway->send(Json{{"type", "rtc_hangup"}, {"fromDeviceId", "viewer-1"}});
    ASSERT_TRUE(eventually([&] { return s1->closes() == 1; }));
    // The standby status is written once the closed session's close returns.
    EXPECT_TRUE(eventually([&] { return get_host_status(ctx).text == "계정 연결됨 · 아래에서 6자리 비밀번호를 저장해 주세요"; }))
        << get_host_status(ctx).text;

    // The cut request hangs up the viewer and keeps the connection.
    auto s2 = open_session("s2");
    ASSERT_TRUE(s2);
    EXPECT_TRUE(eventually([&] { return get_host_status(ctx).remote_active; }));
    raise_cut_session(ctx);
    EXPECT_EQ(gateway->next().value_or(""),
              R"({"reason":"host_cut","sessionId":"s2","targetDeviceId":"viewer-1","type":"rtc_hangup"})");
    EXPECT_TRUE(eventually([&] { return s2->closes() == 1; }));
    EXPECT_TRUE(eventually([&] { return !get_host_status(ctx).remote_active; }));
    raise_cut_session(ctx);  // no session: nothing is sent
    EXPECT_FALSE(gateway->next(300ms));

    // A session whose own close sets the flag is dropped on the next tick.
    auto s3 = open_session("s3");
    ASSERT_TRUE(s3);
    ASSERT_TRUE(eventually([&] { return get_host_status(ctx).remote_active; }));
    s3->set_closed(true);
    EXPECT_TRUE(eventually([&] { return !get_host_status(ctx).remote_active; }));
    EXPECT_EQ(s3->closes(), 0);

    // A session still running when the gateway closes is closed first.
    auto s4 = open_session("s4");
    ASSERT_TRUE(s4);
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    gateway->close();
    SignalingOutcome o = finished();
    EXPECT_EQ(o.reason, SignalingEndReason::GatewayClosed);
    EXPECT_TRUE(o.authenticated);
    EXPECT_EQ(s4->closes(), 1);
}

TEST_F(GatewaySession, UnlinkWithBothSignalsBackToBackEndsTheLogin) {
    start();
    log_in();
    auto s1 = open_session("s1");
    ASSERT_TRUE(s1);
    unlink_account(ctx);
    SignalingOutcome o = finished();
    EXPECT_EQ(o.reason, SignalingEndReason::CredentialsChanged);
    EXPECT_TRUE(o.authenticated);
    EXPECT_EQ(s1->closes(), 1);
    EXPECT_FALSE(get_host_status(ctx).online);
    EXPECT_TRUE(gateway->wait_ended(2s));
}

TEST_F(GatewaySession, ChangedCredentialsWithoutASignalEndTheLoginOnTheTick) {
    start();
    log_in();
    auto s1 = open_session("s1");
    ASSERT_TRUE(s1);
    // Another login of the account replaced the token; nobody raised a signal.
    temp.edit([](HostPersistedState& s) { s.accessToken = "new-token"; });
    SignalingOutcome o = finished();
    EXPECT_EQ(o.reason, SignalingEndReason::CredentialsChanged);
    EXPECT_EQ(s1->closes(), 1);
}

TEST_F(GatewaySession, AccountDeletedClosesTheSessionAndClearsTheLink) {
    start();
    log_in();
    auto s1 = open_session("s1");
    ASSERT_TRUE(s1);
    gateway->send(Json{{"type", "account_deleted"}});
    SignalingOutcome o = finished();
    EXPECT_EQ(o.reason, SignalingEndReason::AccountDeleted);
    EXPECT_EQ(s1->closes(), 1);
    EXPECT_FALSE(account_linked(temp.snapshot()));
    EXPECT_FALSE(account_linked(temp.saved()));
    EXPECT_EQ(get_host_status(ctx), (HostStatus{"계정 연결이 해제되었습니다 · 다시 로그인해 주세요", std::nullopt, false, false}));
}

TEST_F(GatewaySession, PongsKeepAGatewayThatIgnoresJsonPingsAndAFrozenOneIsLostWithinTwoPeriods) {
    timings.keepalive = 200ms;
    start();
    log_in();
    auto s1 = open_session("s1");
    ASSERT_TRUE(s1);
    // No "ping" text is answered: the pongs to the WebSocket pings that go
    // with each keepalive keep the connection and its session for many periods.
    EXPECT_EQ(outcome.wait_for(1000ms), std::future_status::timeout);
    EXPECT_EQ(s1->closes(), 0);
    EXPECT_GE(gateway->ws_pings(), 4);

    // Nothing at all, TCP up: lost within two periods, the session closed first.
    gateway->freeze();
    const auto frozen_at = std::chrono::steady_clock::now();
    try {
        finished(3s);
        ADD_FAILURE() << "the connection ended without an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the signaling gateway sent nothing for 0.4s");
    }
    const auto left_after = std::chrono::steady_clock::now() - frozen_at;
    EXPECT_GE(left_after, 200ms);
    EXPECT_LT(left_after, 400ms + 150ms);
    EXPECT_EQ(s1->closes(), 1);
}

TEST_F(GatewaySession, UnsignableLoginEndsWithAnError) {
    temp.edit([](HostPersistedState& s) { s.privateKeyRawBase64 = "AAAA"; });
    start();
    gateway->send(Json{{"type", "hello_challenge"}, {"nonce", "n1"}});
    EXPECT_THROW(finished(), Error);
}

TEST(StandbyReload, AdoptsTheFileOnlyWhenTheRecordIsUnchanged) {
    testing::TempStore temp;
    Runtime rt(2, 2);
    HostPersistedState file = temp.snapshot();
    file.accessToken = "from-file";
    file.deviceId = "dev-file";

    auto reload = [&](std::function<HostPersistedState()> read) {
        bool adopted = false;
        block_on(rt, [&]() -> Task<> { adopted = co_await reload_record_if_unchanged(temp.store(), read); });
        return adopted;
    };

    // A PIN saved by this process while the file was being read is kept.
    EXPECT_FALSE(reload([&] {
        temp.edit([](HostPersistedState& s) { s.pinSaltBase64 = "c2FsdA=="; });
        return file;
    }));
    EXPECT_EQ(temp.snapshot().pinSaltBase64, "c2FsdA==");
    EXPECT_FALSE(temp.snapshot().accessToken);

    // A cleared link whose save failed does not come back from the file.
    temp.edit([](HostPersistedState& s) { s.accessToken = "old"; });
    EXPECT_FALSE(reload([&] {
        clear_account_link(temp.store());
        return file;  // the file as read before the clear
    }));
    EXPECT_FALSE(temp.snapshot().accessToken);

    // Unchanged meanwhile: adopted and saved.
    EXPECT_TRUE(reload([&] { return file; }));
    EXPECT_EQ(temp.snapshot(), file);
    EXPECT_EQ(temp.saved(), file);

    // Same content: nothing to adopt, nothing saved; a failed read changes nothing.
    uint64_t version = temp.store().version();
    EXPECT_FALSE(reload([&] { return file; }));
    EXPECT_FALSE(reload([]() -> HostPersistedState { throw Error("암호화 금고 복호화 실패"); }));
    EXPECT_EQ(temp.store().version(), version);
    EXPECT_EQ(temp.snapshot(), file);
}

}  // namespace
}  // namespace mirovex
