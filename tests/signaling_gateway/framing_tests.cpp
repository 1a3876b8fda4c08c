// Framing of gateway messages and the outbox.
#include <gtest/gtest.h>

#include <thread>

#include "common/error.h"
#include "common/runtime.h"
#include "signaling/signaling_message.h"

namespace mirovex {
namespace {

std::string challenge_of_size(size_t size) {
    std::string head = R"({"type":"hello_challenge","nonce":"n","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(Framing, IncomingFramesThatAreDropped) {
    EXPECT_TRUE(decode_incoming_frame(challenge_of_size(kMaxIncomingFrameBytes)));
    EXPECT_FALSE(decode_incoming_frame(challenge_of_size(kMaxIncomingFrameBytes + 1)));
    // The limit counts UTF-8 bytes, not characters.
    std::string korean = R"({"type":"ping","x":")";
    while (korean.size() + 3 + 2 <= kMaxIncomingFrameBytes + 1) korean += "한";
    korean += "\"}";
    ASSERT_GT(korean.size(), kMaxIncomingFrameBytes);
    EXPECT_FALSE(decode_incoming_frame(korean));

    for (const char* text : {"", "not json", "[1,2]", "\"auth_ok\"", R"({"type":7})", R"({"nonce":"n"})",
                             R"({"type":null})", R"({"type":"pong"})", R"({"type":"AUTH_OK"})",
                             R"({"type":"auth_ok"} trailing)"})
        EXPECT_FALSE(decode_incoming_frame(text)) << text;

    auto m = decode_incoming_frame(R"({"type":"error","error":"x"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), SignalingType::Error);
    for (const char* name : {"hello_challenge", "auth", "auth_ok", "error", "ping", "rtc_offer", "rtc_answer",
                             "rtc_ice", "rtc_hangup", "account_deleted", "2fa_approved", "host_offline"}) {
        auto t = signaling_type_from_name(name);
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(signaling_type_name(*t), name);
    }
}

TEST(Framing, OutgoingMessagesAreCompactAndSorted) {
    EXPECT_EQ(ping_message().encode(), R"({"type":"ping"})");
    EXPECT_EQ(auth_message("tok", "host-1", 1700000000, "c2ln").encode(),
              R"({"accessToken":"tok","deviceId":"host-1","signature":"c2ln","timestamp":1700000000,"type":"auth"})");
    EXPECT_EQ(rtc_answer_message("viewer-1", "s1", "c2ln", "v=0\r\n").encode(),
              R"({"dtlsSignature":"c2ln","sdp":{"sdp":"v=0\r\n","type":"answer"},"sessionId":"s1",)"
              R"("targetViewerId":"viewer-1","type":"rtc_answer"})");
    EXPECT_EQ(rtc_hangup_message("viewer-2", "s9", "host_busy").encode(),
              R"({"reason":"host_busy","sessionId":"s9","targetDeviceId":"viewer-2","type":"rtc_hangup"})");
    EXPECT_EQ(rtc_ice_message("viewer-1", "s1", IceCandidateInit{"candidate:1 1 udp 1 127.0.0.1 5000 typ host"})
                  .encode(),
              R"({"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":null,)"
              R"("sdpMid":null,"usernameFragment":null},"sessionId":"s1","targetDeviceId":"viewer-1","type":"rtc_ice"})");

    // Insertion order does not matter, nested objects included.
    Json a = Json::object(), b = Json::object();
    a["type"] = "rtc_offer";
    a["z"] = Json{{"b", 1}, {"a", 2}};
    b["z"] = Json::object();
    b["z"]["a"] = 2;
    b["z"]["b"] = 1;
    b["type"] = "rtc_offer";
    EXPECT_EQ(SignalingMessage(a).encode(), SignalingMessage(b).encode());
    EXPECT_THROW(SignalingMessage(Json{{"type", "pong"}}), Error);
}

TEST(Framing, IceCandidateRecords) {
    auto full = read_ice_candidate(
        Json{{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMLineIndex", 1}, {"usernameFragment", "u"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (IceCandidateInit{"c", "0", 1, "u"}));
    auto nulls = read_ice_candidate(
        Json{{"candidate", ""}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}, {"usernameFragment", nullptr}});
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, IceCandidateInit{});
    for (const Json& bad : {Json("c"), Json::object(), Json{{"candidate", 5}}, Json{{"candidate", "c"}, {"sdpMid", 0}},
                            Json{{"candidate", "c"}, {"sdpMLineIndex", -1}},
                            Json{{"candidate", "c"}, {"sdpMLineIndex", 70000}},
                            Json{{"candidate", "c"}, {"sdpMLineIndex", 1.5}},
                            Json{{"candidate", "c"}, {"usernameFragment", true}}})
        EXPECT_FALSE(read_ice_candidate(bad)) << bad.dump();
}

TEST(Outbox, KeepsOrderAndDropsAfterClose) {
    Runtime rt(2, 2);
    block_on(rt, []() -> Task<> {
        SignalingOutbox outbox(co_await asio::this_coro::executor);
        SignalingOutbox::Sender tx = outbox.sender();
        SignalingOutbox::Sender clone = tx;
        for (int i = 0; i < 100; ++i) {
            Json body{{"type", "ping"}, {"n", i}};
            EXPECT_TRUE(tx.send(SignalingMessage(body)));
        }
        for (int i = 0; i < 100; ++i) {
            auto m = co_await outbox.receive();
            EXPECT_TRUE(m && m->body()["n"] == i);
        }
        outbox.close();
        EXPECT_FALSE(clone.is_open());
        EXPECT_FALSE(clone.send(ping_message()));
        auto after = co_await outbox.receive();
        EXPECT_FALSE(after);
    });
}

TEST(Outbox, SendersOnOtherThreadsWakeTheReceiver) {
    Runtime rt(2, 2);
    block_on(rt, []() -> Task<> {
        SignalingOutbox outbox(co_await asio::this_coro::executor);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([tx = outbox.sender(), t] {
                for (int i = 0; i < 250; ++i) tx.send(SignalingMessage(Json{{"type", "ping"}, {"t", t}, {"n", i}}));
            });
        std::vector<int> last(4, -1);
        for (int i = 0; i < 1000; ++i) {
            auto m = co_await outbox.receive();
            if (!m) break;
            int t = m->body()["t"], n = m->body()["n"];
            EXPECT_EQ(n, last[t] + 1);  // one sender's messages stay in order
            last[t] = n;
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(last, std::vector<int>(4, 249));
    });
}

}  // namespace
}  // namespace mirovex
