// The PIN gate and the message intake of one control channel, driven
// directly with a recording sender (the end-to-end tests drive the same code
// through a real viewer).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../identity/temp_store.h"
#include "common/base64.h"
#include "common/runtime.h"
#include "identity/device_keys.h"
#include "identity/pin.h"
#include "platform/clipboard.h"
#include "platform/standin/synthetic_desktop.h"
#include "webrtc_session/clipboard_sync.h"
#include "webrtc_session/control_channel.h"

using namespace mirovex;
using namespace mirovex::webrtc_session;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSession = "sess-1";
constexpr const char* kViewerFp = "sha-256 AA:BB";
constexpr const char* kHostFp = "sha-256 CC:DD";
const std::string kWrongProof = base64_encode(Bytes(32, 0));

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("MIROVEX_STANDIN_CLIPBOARD");
        journal_ = tmp_root() / "input.jsonl";
        setenv("MIROVEX_STANDIN_INPUT_JOURNAL", journal_.c_str(), 1);
        platform::standin::configure_synthetic_desktop(1366, 767, 16ms, "");
        ctx_ = std::make_shared<ControlContext>(ControlContext{
            .runtime_handle = rt_.io().get_executor(),
            .store = tmp_.store(),
            .session_id = kSession,
            .viewer_dtls_fingerprint = kViewerFp,
            .host_fingerprint = std::make_shared<FingerprintSlot>("host_fp", kHostFp),
            .gate = std::make_shared<PinGate>("gate"),
            .stream = std::make_shared<MediaStream>(),
            .pin_passed = std::make_shared<std::atomic<bool>>(false),
            .held_keys = std::make_shared<input::HeldKeys>(),
            .file_rx = std::make_shared<NamedMutex<FileReceiver>>("file_rx", FileReceiver(tmp_root() / "dl")),
            .clip = std::make_shared<ClipboardSlot>("clip"),
            .send = [this](Json m) -> Task<> {
                std::lock_guard lock(mutex_);
                sent_.push_back(std::move(m));
                co_return;
            },
            .close_session = [this]() -> Task<> {
                ++closes_;
                co_return;
            },
            .start_capture = [this](std::shared_ptr<const std::atomic<bool>>) { ++captures_; },
            .prepare_capture = [this] { ++preparations_; },
        });
    }
    void TearDown() override {
        ctx_->stream->end();
        unsetenv("MIROVEX_STANDIN_INPUT_JOURNAL");
        platform::standin::reset_synthetic_desktop();
    }

    std::filesystem::path tmp_root() { return tmp_.vault().parent_path(); }
    void set_pin() { set_local_pin(tmp_.store(), "123456"); }
    void open() {
        block_on(rt_, [this] { return host_pin_gate(*ctx_); });
    }
    void deliver(const std::string& text, bool is_text = true) {
        block_on(rt_, [this, &text, is_text] { return handle_host_message(*ctx_, is_text, text); });
    }
    std::string proof(const std::string& nonce, const std::string& pin = "123456") {
        auto salt = base64_decode(*tmp_.snapshot().pinSaltBase64);
        return pin_proof_v2(pin, *salt, nonce, kPinIterations, kSession, kViewerFp, kHostFp);
    }
    static std::string response(const std::string& proof) {
        return to_compact_json(Json{{"type", "pin_response"}, {"proof", proof}, {"scheme", "scram_v2"}});
    }
    // A "pin_response" padded with an unknown member to `size` bytes.
    static std::string sized_response(const std::string& proof, size_t size) {
        std::string text = R"({"type":"pin_response","proof":")" + proof + R"(","pad":""})";
        text.insert(text.size() - 2, std::string(size - text.size(), 'x'));
        return text;
    }
    // Messages sent since the last call.
    std::vector<Json> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    std::optional<std::string> nonce() { return ctx_->gate->lock()->nonce; }
    size_t input_calls() {
        std::ifstream in(journal_);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    mirovex::testing::TempStore tmp_;
    Runtime rt_{2, 2};
    std::filesystem::path journal_;
    std::shared_ptr<ControlContext> ctx_;
    std::mutex mutex_;
    std::vector<Json> sent_;
    std::atomic<int> closes_{0}, captures_{0}, preparations_{0};
};

TEST_F(Gate, NoPinOrNoHostFingerprintIsNotConfiguredAndCloses) {
    const std::string expected = R"({"error":")" + std::string(kPinNotConfiguredText) + R"(","type":"pin_not_configured"})";
    open();
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_compact_json(sent[0]), expected);
    EXPECT_EQ(closes_, 1);

    set_pin();
    *ctx_->host_fingerprint->lock() = "";
    open();
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_compact_json(sent[0]), expected);
    EXPECT_EQ(closes_, 2);
    EXPECT_EQ(nonce(), std::nullopt);
}

TEST_F(Gate, OpenDuringALockoutReportsTheSecondsLeftAndCloses) {
    set_pin();
    tmp_.edit([](HostPersistedState& s) { s.pinLockoutUntilEpoch = unix_now_secs() + 42; });
    open();
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "pin_failed");
    EXPECT_EQ(sent[0]["attemptsRemaining"], 0);
    EXPECT_GE(sent[0]["lockedRemainingSec"].get<int>(), 41);
    EXPECT_LE(sent[0]["lockedRemainingSec"].get<int>(), 42);
    EXPECT_EQ(closes_, 1);
}

TEST_F(Gate, ChallengeAnnouncesAnEvenScreenOfAtLeast640x480) {
    set_pin();
    struct Case {
        uint32_t w, h, logical_w, logical_h;
    };
    for (Case c : {Case{1366, 767, 1366, 766}, Case{600, 400, 640, 480}, Case{1921, 1081, 1920, 1080}}) {
        platform::standin::configure_synthetic_desktop(c.w, c.h, 16ms, "");
        open();
        auto sent = take();
        ASSERT_EQ(sent.size(), 1u);
        const Json& m = sent[0];
        std::set<std::string> keys;
        for (auto& [k, v] : m.items()) keys.insert(k);
        EXPECT_EQ(keys, (std::set<std::string>{"type", "scheme", "salt", "nonce", "iterations", "sessionId",
                                               "viewerDtlsFp", "hostDtlsFp", "logicalWidth", "logicalHeight",
                                               "platform"}));
        EXPECT_EQ(m["type"], "pin_challenge");
        EXPECT_EQ(m["scheme"], "scram_v2");
        EXPECT_EQ(m["salt"], *tmp_.snapshot().pinSaltBase64);
        EXPECT_EQ(m["nonce"], *nonce());
        EXPECT_EQ(m["iterations"], 120000);
        EXPECT_EQ(m["sessionId"], kSession);
        EXPECT_EQ(m["viewerDtlsFp"], kViewerFp);
        EXPECT_EQ(m["hostDtlsFp"], kHostFp);
        EXPECT_EQ(m["logicalWidth"], c.logical_w);
        EXPECT_EQ(m["logicalHeight"], c.logical_h);
        EXPECT_EQ(m["platform"], "windows");
    }
    EXPECT_EQ(closes_, 0);
}

TEST_F(Gate, BeforeThePinOnlyAProofOfAtMost8192BytesIsTaken) {
    set_pin();
    open();
    take();
    const std::string first = *nonce();

    deliver(R"({"type":"ping","ts":1})");
    deliver(R"({"type":"key","code":"KeyA"})");
    deliver(R"({"type":"clipboard_set","text":"x"})");
    deliver(response(proof(first)), false);  // binary
    deliver(sized_response(kWrongProof, 8193));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(input_calls(), 0u);
    EXPECT_EQ(*ctx_->clip->lock(), "");
    EXPECT_EQ(nonce(), first);
    EXPECT_EQ(tmp_.snapshot().failedPinAttempts, 0u);

    deliver(sized_response(kWrongProof, 8192));  // checked, and wrong
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["attemptsRemaining"], 4);
    EXPECT_NE(sent[0]["nonce"], first);
    EXPECT_EQ(tmp_.snapshot().failedPinAttempts, 1u);

    // The old nonce no longer verifies.
    deliver(response(proof(first)));
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["attemptsRemaining"], 3);
    EXPECT_FALSE(ctx_->pin_passed->load());
}

TEST_F(Gate, FourWrongProofsGetNewNoncesAndTheFifthLocksOutAndCloses) {
    set_pin();
    open();
    take();
    std::set<std::string> nonces{*nonce()};
    for (int left : {4, 3, 2, 1}) {
        deliver(response(kWrongProof));
        auto sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_compact_json(sent[0]), to_compact_json(Json{{"type", "pin_failed"},
                                                                 {"attemptsRemaining", left},
                                                                 {"nonce", *nonce()}}));
        EXPECT_TRUE(nonces.insert(*nonce()).second);
    }
    EXPECT_EQ(closes_, 0);
    deliver(response(kWrongProof));
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_compact_json(sent[0]), R"({"attemptsRemaining":0,"lockedRemainingSec":60,"type":"pin_failed"})");
    EXPECT_EQ(closes_, 1);
    EXPECT_EQ(nonce(), std::nullopt);
    EXPECT_GE(tmp_.snapshot().pinLockoutUntilEpoch, unix_now_secs() + 59);
}

TEST_F(Gate, AnUnusableStoredKeyFailsWithSixtySecondsButRecordsNoLockout) {
    set_pin();
    tmp_.edit([](HostPersistedState& s) { s.pinStoredKeyBase64 = "bm90IDMyIGJ5dGVz"; });
    for (int session = 0; session < 2; ++session) {
        open();
        take();
        deliver(response(kWrongProof));
        auto sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_compact_json(sent[0]), R"({"attemptsRemaining":0,"lockedRemainingSec":60,"type":"pin_failed"})");
        EXPECT_EQ(closes_, session + 1);
    }
    EXPECT_EQ(tmp_.snapshot().pinLockoutUntilEpoch, 0u);
    EXPECT_EQ(tmp_.snapshot().failedPinAttempts, 0u);
}

TEST_F(Gate, AVerifiedProofOpensTheDispatch) {
    set_pin();
    open();
    take();
    deliver(response(proof(*nonce())));
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_compact_json(sent[0]), R"({"logicalHeight":766,"logicalWidth":1366,"platform":"windows","type":"pin_ok"})");
    EXPECT_TRUE(ctx_->pin_passed->load());
    EXPECT_EQ(preparations_, 1);  // the encoder was being made from the challenge on
    EXPECT_EQ(captures_, 1);
    EXPECT_EQ(closes_, 0);
    ctx_->stream->end();  // the clipboard watcher has its own tests

    // Replies of the dispatch, message by message ("" for none).
    const std::string big_pad(3'145'728 - std::string(R"({"type":"ping","ts":7,"p":""})").size(), 'x');
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"type":"ping","ts":1234})", R"({"ts":1234,"type":"pong"})"},
        {R"({"type":"ping"})", R"({"ts":0,"type":"pong"})"},
        {R"({"type":"ping","ts":"abc"})", R"({"ts":"abc","type":"pong"})"},
        {R"({"type":"ping","ts":7,"p":")" + big_pad + "\"}", R"({"ts":7,"type":"pong"})"},
        {R"({"type":"ping","ts":8,"p":"x)" + big_pad + "\"}", ""},
        {R"([{"type":"ping"}])", ""},
        {"42", ""},
        {R"({"type":"ping")", ""},
        {"{\"type\":\"ping\",\"ts\":\"\xFF\"}", ""},
        {R"({"type":"set_quality","fps":60})", ""},
        {R"({"type":"hello"})", ""},
        {response(proof(std::string(32, 'A'))), ""},
        {R"({"type":"file_start","transferId":"bad id!","fileName":"a.txt","totalBytes":1})",
         R"({"error":"잘못된 전송 식별자입니다.","fileName":"a.txt","transferId":"bad id!","type":"file_result"})"},
    };
    for (const auto& c : cases) {
        deliver(c.in);
        auto replies = take();
        if (c.out.empty()) {
            EXPECT_TRUE(replies.empty()) << c.in.substr(0, 80);
        } else {
            ASSERT_EQ(replies.size(), 1u) << c.in.substr(0, 80);
            EXPECT_EQ(to_compact_json(replies[0]), c.out);
        }
    }
    deliver(R"({"type":"ping","ts":1})", false);
    EXPECT_TRUE(take().empty());

    // Input goes to the input desktop only now.
    EXPECT_EQ(input_calls(), 0u);
    deliver(R"({"type":"key","code":"KeyA"})");
    EXPECT_EQ(input_calls(), 2u);
}

TEST_F(Gate, ClipboardSetFillsTheSlotBeforeTheClipboard) {
    set_pin();
    open();
    take();
    deliver(response(proof(*nonce())));
    take();
    ctx_->stream->end();

    deliver(R"({"type":"clipboard_set","text":"안녕"})");
    EXPECT_EQ(*ctx_->clip->lock(), "안녕");
    EXPECT_EQ(read_clipboard_text(), "안녕");
    deliver(R"({"type":"clipboard_set","text":5})");
    deliver("{\"type\":\"clipboard_set\",\"text\":\"" + std::string(kMaxClipboardSetBytes + 1, 'y') + "\"}");
    EXPECT_EQ(*ctx_->clip->lock(), "안녕");
    deliver(R"({"type":"clipboard_set","text":""})");
    EXPECT_EQ(*ctx_->clip->lock(), "");
    EXPECT_EQ(read_clipboard_text(), "안녕");
    EXPECT_TRUE(take().empty());
}

}  // namespace
