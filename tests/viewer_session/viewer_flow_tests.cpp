// The viewer flow's decisions that need no connection: the grant, the host
// key, the answer checks, the PIN parameters and every control message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "viewer_session/session_grant.h"
#include "viewer_session/viewer_checks.h"
#include "viewer_session/viewer_control.h"
#include "webrtc_session/clipboard_sync.h"

using namespace mirovex;
using namespace mirovex::viewer;

namespace {

SigningKey key_of(uint8_t fill) { return SigningKey(Bytes(32, fill)); }

RemoteHostEntry entry_with(const SigningKey& k) {
    RemoteHostEntry e;
    e.deviceId = "host-1";
    e.publicKey = k.public_key_base64();
    e.keyFingerprint = k.fingerprint();
    return e;
}

const std::vector<std::string> kDefaultStun = {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302"};

}  // namespace

TEST(SessionGrant, FieldsAndTheirDefaults) {
    RemoteHostEntry host = entry_with(key_of(1));
    struct Case {
        const char* approval;
        std::string grant_id;
        uint32_t duration;
        std::vector<std::string> ice;
    };
    const Case cases[] = {
        {R"({"grantToken":"t"})", "sess", 3600, kDefaultStun},
        {R"({"grantToken":"t","grantId":"g-1","durationSec":0})", "g-1", 0, kDefaultStun},
        {R"({"grantToken":"t","grantId":7,"durationSec":-5})", "sess", 3600, kDefaultStun},
        {R"({"grantToken":"t","durationSec":12.5})", "sess", 3600, kDefaultStun},
        {R"({"grantToken":"t","durationSec":4294967297})", "sess", 1, kDefaultStun},
        {R"({"grantToken":"t","iceServers":[{"urls":["stun:a:1",5,"turn:b:2"]},{"urls":["stun:c"]}]})", "sess", 3600,
         {"stun:a:1", "turn:b:2"}},
        {R"({"grantToken":"t","iceServers":[{"urls":"stun:a:1"}]})", "sess", 3600, kDefaultStun},
        {R"({"grantToken":"t","iceServers":[]})", "sess", 3600, kDefaultStun},
        {R"({"grantToken":"t","iceServers":[{"urls":[]}]})", "sess", 3600, kDefaultStun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.approval);
        SessionGrant g = read_session_grant(Json::parse(c.approval), host);
        EXPECT_EQ(g.grant_token, "t");
        EXPECT_EQ(g.grant_id, c.grant_id);
        EXPECT_EQ(g.duration_secs, c.duration);
        EXPECT_EQ(g.ice_urls, c.ice);
    }
    EXPECT_THROW(
        {
            try {
                read_session_grant(Json::parse(R"({"grantToken":5})"), host);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Missing grantToken");
                throw;
            }
        },
        Error);
}

TEST(SessionGrant, TheDeviceListDecidesTheHostKey) {
    SigningKey listed = key_of(1), foreign = key_of(2);
    RemoteHostEntry host = entry_with(listed);
    auto approval = [](const std::string& key, const std::string& fp) {
        return Json{{"grantToken", "t"}, {"host", {{"publicKey", key}, {"keyFingerprint", fp}}}};
    };
    // A foreign key with its own fingerprint does not replace the listed one.
    SessionGrant g = read_session_grant(approval(foreign.public_key_base64(), foreign.fingerprint()), host);
    EXPECT_EQ(g.host_public_key, listed.public_key_base64());
    EXPECT_EQ(g.host_key_fingerprint, listed.fingerprint());
    // An empty key falls back to the list; a matching one is taken.
    EXPECT_EQ(read_session_grant(approval("", ""), host).host_public_key, listed.public_key_base64());
    EXPECT_EQ(read_session_grant(approval(listed.public_key_base64(), ""), host).host_public_key,
              listed.public_key_base64());
    // An entry with a fingerprint but no key takes the approval's key, bound to that fingerprint.
    RemoteHostEntry fp_only;
    fp_only.keyFingerprint = listed.fingerprint();
    g = read_session_grant(approval(foreign.public_key_base64(), foreign.fingerprint()), fp_only);
    EXPECT_EQ(g.host_public_key, foreign.public_key_base64());
    EXPECT_EQ(g.host_key_fingerprint, listed.fingerprint());
}

// An entry that lists neither key nor fingerprint: a key pushed by the
// gateway is never taken, only the one of a status answer.
TEST(SessionGrant, AnUnlistedKeyComesOnlyFromAStatusAnswer) {
    SigningKey genuine = key_of(1), foreign = key_of(2);
    RemoteHostEntry bare;
    bare.deviceId = "host-1";
    auto with_host = [](const SigningKey& k) {
        return Json{{"grantToken", "t"},
                    {"status", "APPROVED"},
                    {"host", {{"publicKey", k.public_key_base64()}, {"keyFingerprint", k.fingerprint()}}}};
    };
    const Json push = with_host(foreign);
    const Json genuine_answer = with_host(genuine);
    const Json pending = Json{{"ok", true}, {"status", "PENDING"}};
    const Json key_only = Json{{"host", {{"publicKey", genuine.public_key_base64()}}}};
    struct Case {
        const char* what;
        const Json* status_answer;
        std::string key, fingerprint;
    };
    const Case cases[] = {
        {"push alone", nullptr, "", ""},
        {"push, then a pending status answer", &pending, "", ""},
        {"push, then a status answer with the genuine key", &genuine_answer, genuine.public_key_base64(),
         genuine.fingerprint()},
        {"push, then a status answer with a key only", &key_only, genuine.public_key_base64(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionGrant g = read_session_grant(push, bare, c.status_answer);
        EXPECT_EQ(g.host_public_key, c.key);
        EXPECT_EQ(g.host_key_fingerprint, c.fingerprint);
    }
    // A poll that approved is its own status answer.
    SessionGrant g = read_session_grant(genuine_answer, bare, &genuine_answer);
    EXPECT_EQ(g.host_public_key, genuine.public_key_base64());
    EXPECT_FALSE(lists_host_key(bare));
    EXPECT_TRUE(lists_host_key(entry_with(genuine)));
}

namespace {

const char* kViewerFp = "sha-256 AA:BB";
const std::string kHostSdp = "v=0\r\na=fingerprint:sha-256 cc:dd\r\n";
const std::string kHostFp = "sha-256 CC:DD";

struct AnswerFixture {
    SigningKey host_key = key_of(3);
    AnswerExpectation expected{"g-1", "host-1", "viewer-1", kViewerFp,
                               HostKey{host_key.public_key_base64(), host_key.fingerprint()}};
    Json answer(const SigningKey& signer, std::string sdp = kHostSdp) const {
        std::string fp = canonical_dtls_fingerprints(sdp);
        return Json{{"type", "rtc_answer"},
                    {"sessionId", "g-1"},
                    {"fromHostId", "host-1"},
                    {"sdp", {{"type", "answer"}, {"sdp", sdp}}},
                    {"dtlsSignature", signer.sign_base64(answer_signed_text("g-1", "host-1", "viewer-1", kViewerFp, fp))}};
    }
};

}  // namespace

TEST(AnswerChecks, InTheirOrder) {
    AnswerFixture f;
    Json good = f.answer(f.host_key);
    AnswerVerdict v = check_rtc_answer(good, f.expected);
    ASSERT_EQ(v.kind, AnswerVerdict::Verified);
    EXPECT_EQ(v.host_fingerprint, kHostFp);
    EXPECT_EQ(v.sdp, kHostSdp);

    auto with = [&](const char* key, Json value) {
        Json a = good;
        if (value.is_discarded()) a.erase(key);
        else a[key] = std::move(value);
        return a;
    };
    const Json gone(Json::value_t::discarded);
    struct Case {
        const char* what;
        Json answer;
        AnswerVerdict::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"other session", with("sessionId", "g-2"), AnswerVerdict::Ignore, ""},
        {"other host", with("fromHostId", "host-2"), AnswerVerdict::Ignore, ""},
        {"no sender", with("fromHostId", gone), AnswerVerdict::Ignore, ""},
        {"sdp not an object", with("sdp", "v=0"), AnswerVerdict::Fail, kEmptyAnswerSdp},
        {"sdp.sdp a number", with("sdp", Json{{"sdp", 5}}), AnswerVerdict::Fail, kEmptyAnswerSdp},
        {"empty sdp", with("sdp", Json{{"sdp", ""}}), AnswerVerdict::Fail, kFingerprintMismatch},
        {"claimed fingerprint in other case", with("hostDtlsFp", "sha-256 cc:dd"), AnswerVerdict::Fail,
         kFingerprintMismatch},
        {"claimed fingerprint equal", with("hostDtlsFp", kHostFp), AnswerVerdict::Verified, ""},
        {"no signature", with("dtlsSignature", gone), AnswerVerdict::Fail, kBadAnswerSignature},
        {"signed by another key", f.answer(key_of(4)), AnswerVerdict::Fail, kBadAnswerSignature},
        {"signature over another SDP", with("sdp", Json{{"sdp", "a=fingerprint:sha-256 EE:FF\r\n"}}),
         AnswerVerdict::Fail, kBadAnswerSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AnswerVerdict got = check_rtc_answer(c.answer, f.expected);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.text, c.text);
    }
}

TEST(PinParameters, IterationsAreClampedAndDigitsAreAscii) {
    struct Case {
        const char* challenge;
        uint32_t iterations;
    };
    const Case cases[] = {{R"({"iterations":5000})", 10000},     {R"({"iterations":900000})", 600000},
                          {R"({"iterations":120000})", 120000},  {R"({})", 120000},
                          {R"({"iterations":-1})", 120000},      {R"({"iterations":150000.5})", 120000},
                          {R"({"iterations":"150000"})", 120000}};
    for (const auto& c : cases) EXPECT_EQ(pin_parameters(Json::parse(c.challenge)).iterations, c.iterations) << c.challenge;
    PinParameters p = pin_parameters(Json::parse(R"({"salt":"c2FsdA==","nonce":"n1","iterations":100000})"));
    EXPECT_EQ(p.salt, "c2FsdA==");
    EXPECT_EQ(p.nonce, "n1");

    EXPECT_TRUE(is_pin_text("012345"));
    for (const char* bad : {"12345", "1234567", "12345a", "１２３４５６", "١٢٣٤٥٦", ""}) EXPECT_FALSE(is_pin_text(bad)) << bad;
}

namespace {

// One session's control state with the messages it sends recorded.
struct ControlRig {
    Runtime rt{2, 1};
    std::shared_ptr<ViewerUiState> ui = make_viewer_ui_state("PC", "windows");
    std::shared_ptr<ViewerSlots> slots = std::make_shared<ViewerSlots>();
    std::shared_ptr<SessionEndChannel> end = std::make_shared<SessionEndChannel>();
    std::vector<std::string> sent;
    std::vector<std::pair<uint32_t, uint32_t>> announced;  // screen sizes passed on to the video
    int notified = 0;
    std::filesystem::path clipboard = std::filesystem::temp_directory_path() /
                                      ("mirovex-viewer-clip-" + std::to_string(::getpid()));

    ControlRig() {
        ::setenv("MIROVEX_STANDIN_CLIPBOARD", clipboard.c_str(), 1);
        std::filesystem::remove(clipboard);
        *slots->vfp.lock() = kViewerFp;
        *slots->hfp.lock() = kHostFp;
    }
    ~ControlRig() { std::filesystem::remove(clipboard); }

    ViewerControlContext context() {
        return ViewerControlContext{"g-1", slots, ui, [this] { ++notified; }, end,
                                    [this](std::string text) -> Task<> {
                                        sent.push_back(std::move(text));
                                        co_return;
                                    },
                                    [this](uint32_t w, uint32_t h) { announced.emplace_back(w, h); }};
    }
    void deliver(const std::string& text, bool is_string = true) {
        rtc::DataChannelMessage m{is_string, Bytes(text.begin(), text.end())};
        block_on(rt, [&]() -> Task<> { co_await handle_viewer_message(context(), std::move(m)); });
    }
    void deliver_json(const Json& j) { deliver(to_compact_json(j)); }
    ViewerUiFields fields() { return *ui->fields.lock(); }
};

}  // namespace

TEST(ControlMessages, PinChallengeBindingAndThePinPad) {
    const Json challenge{{"type", "pin_challenge"}, {"salt", "c2FsdA=="}, {"nonce", "n1"},
                         {"iterations", 100000},   {"sessionId", "g-1"},   {"viewerDtlsFp", kViewerFp},
                         {"hostDtlsFp", kHostFp},  {"logicalWidth", 1366}, {"logicalHeight", 768}};
    struct Case {
        const char* what;
        const char* key;
        Json value;
        bool bound;
    };
    const Case cases[] = {
        {"all fields equal", nullptr, nullptr, true},
        {"viewer fingerprint in other case", "viewerDtlsFp", "sha-256 aa:bb", false},
        {"host fingerprint differs", "hostDtlsFp", "sha-256 CC:DE", false},
        {"other session", "sessionId", "g-2", false},
        {"session id not a string", "sessionId", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlRig rig;
        Json m = challenge;
        if (c.key) m[c.key] = c.value;
        rig.deliver_json(m);
        ViewerUiFields f = rig.fields();
        if (c.bound) {
            ASSERT_TRUE(std::holds_alternative<PinEntry>(f.phase));
            EXPECT_EQ(std::get<PinEntry>(f.phase).attempts_left, 5);
            EXPECT_EQ((std::pair{f.remote_width, f.remote_height}), (std::pair{1366u, 768u}));
            // The video prepares for the announced size ahead of its first packet.
            EXPECT_EQ(rig.announced, (std::vector<std::pair<uint32_t, uint32_t>>{{1366, 768}}));
            EXPECT_EQ((*rig.slots->ch.lock())->at("nonce"), "n1");
            EXPECT_FALSE(rig.end->current());
        } else {
            EXPECT_EQ(rig.end->current(), "보안 채널 인증서 바인딩 검증에 실패했습니다.");
            EXPECT_FALSE(*rig.slots->ch.lock());
            EXPECT_TRUE(std::holds_alternative<Preparing>(f.phase));
            EXPECT_TRUE(rig.announced.empty());
        }
    }
    // Without the host's fingerprint nothing binds, even a bare challenge;
    // with both slots set, a bare challenge passes.
    ControlRig early;
    early.slots->hfp.lock()->clear();
    early.deliver_json(Json{{"type", "pin_challenge"}});
    EXPECT_EQ(early.end->current(), "보안 채널 인증서 바인딩 검증에 실패했습니다.");
    ControlRig bare;
    bare.deliver_json(Json{{"type", "pin_challenge"}});
    EXPECT_TRUE(std::holds_alternative<PinEntry>(bare.fields().phase));
}

TEST(ControlMessages, PinVerdicts) {
    ControlRig rig;
    // A failure before any challenge changes no stored challenge.
    rig.deliver_json(Json{{"type", "pin_failed"}, {"attemptsRemaining", 4}, {"nonce", "n0"}});
    EXPECT_FALSE(*rig.slots->ch.lock());
    rig.deliver_json(Json{{"type", "pin_challenge"}, {"nonce", "n1"}});
    rig.deliver_json(Json{{"type", "pin_failed"}, {"attemptsRemaining", 3}, {"nonce", "n2"}});
    auto pad = std::get<PinEntry>(rig.fields().phase);
    EXPECT_EQ(pad.attempts_left, 3);
    EXPECT_EQ(pad.error, "비밀번호가 일치하지 않습니다 (남은 기회 3회)");
    EXPECT_EQ((*rig.slots->ch.lock())->at("nonce"), "n2");
    EXPECT_FALSE(rig.end->current());

    struct Case {
        Json failed;
        std::string end;
    };
    const Case lockouts[] = {
        {Json{{"attemptsRemaining", 0}, {"lockedRemainingSec", 300}}, "6자리 비밀번호 불일치로 연결이 차단되었습니다 (300초 잠금)."},
        {Json{{"attemptsRemaining", 2}, {"lockedRemainingSec", 60}}, "6자리 비밀번호 불일치로 연결이 차단되었습니다 (60초 잠금)."},
        {Json{{"attemptsRemaining", 256}}, "6자리 비밀번호 불일치로 연결이 차단되었습니다 (0초 잠금)."},
        {Json::object(), "6자리 비밀번호 불일치로 연결이 차단되었습니다 (0초 잠금)."},
    };
    for (const auto& c : lockouts) {
        ControlRig r;
        Json m = c.failed;
        m["type"] = "pin_failed";
        r.deliver_json(m);
        EXPECT_EQ(r.end->current(), c.end) << m;
        EXPECT_TRUE(std::holds_alternative<Preparing>(r.fields().phase));
    }

    // "pin_ok" opens the gates, enters Streaming and asks for the quality, every time.
    ControlRig ok;
    ok.fields();
    ok.deliver_json(Json{{"type", "pin_ok"}, {"logicalWidth", 0}, {"logicalHeight", 900}, {"isKorean", true}});
    EXPECT_TRUE(ok.slots->pin_verified.load());
    ViewerUiFields f = ok.fields();
    EXPECT_TRUE(std::holds_alternative<Streaming>(f.phase));
    EXPECT_EQ((std::pair{f.remote_width, f.remote_height}), (std::pair{1920u, 1080u}));
    EXPECT_TRUE(f.ime_korean);
    ok.deliver_json(Json{{"type", "pin_ok"}, {"logicalWidth", 2560}, {"logicalHeight", 1440}});
    f = ok.fields();
    EXPECT_EQ((std::pair{f.remote_width, f.remote_height}), (std::pair{2560u, 1440u}));
    EXPECT_FALSE(f.ime_korean);
    const std::string quality = R"({"fps":60,"maxBitrateKbps":14000,"maxSide":2560,"showsCursor":false,"type":"set_quality"})";
    EXPECT_EQ(ok.sent, (std::vector<std::string>{quality, quality}));
}

TEST(ControlMessages, EndTextsNoticesAndModelFields) {
    struct EndCase {
        Json message;
        std::string end;
    };
    const EndCase ends[] = {
        {Json{{"type", "session_expired"}, {"reason", "x"}}, "원격 세션 이용 시간이 종료되었습니다."},
        {Json{{"type", "pin_not_configured"}}, "대상 컴퓨터에 6자리 비밀번호가 아직 설정되지 않았습니다."},
        {Json{{"type", "pin_not_configured"}, {"error", ""}}, ""},
        {Json{{"type", "pin_not_configured"}, {"error", "PIN 없음"}}, "PIN 없음"},
    };
    for (const auto& c : ends) {
        ControlRig rig;
        rig.deliver_json(c.message);
        EXPECT_EQ(rig.end->current(), c.end) << c.message;
    }

    struct NoticeCase {
        Json message;
        std::string notice;
    };
    const NoticeCase notices[] = {
        {Json{{"fileName", "a.txt"}, {"error", "디스크 부족"}}, "⚠️ 전송 실패 (a.txt): 디스크 부족"},
        {Json{{"fileName", "a.txt"}, {"error", ""}, {"savedPath", "C:\\D\\a.txt"}}, "✓ 파일 전송 완료: C:\\D\\a.txt"},
        {Json{{"fileName", "a.txt"}, {"error", ""}}, "✓ a.txt 전송 완료 (Downloads/Mirovex)"},
        {Json::object(), "✓ 파일 전송 완료 (Downloads/Mirovex)"},
    };
    for (const auto& c : notices) {
        ControlRig rig;
        Json m = c.message;
        m["type"] = "file_result";
        rig.deliver_json(m);
        EXPECT_EQ(rig.fields().notice, c.notice) << m;
    }

    ControlRig rig;
    const uint64_t future = unix_now_millis() + 60'000;
    rig.deliver_json(Json{{"type", "pong"}, {"ts", future}});
    EXPECT_EQ(rig.fields().rtt_ms, 1u);
    rig.deliver_json(Json{{"type", "pong"}, {"ts", unix_now_millis() - 40}});
    EXPECT_GE(*rig.fields().rtt_ms, 40u);
    EXPECT_LT(*rig.fields().rtt_ms, 5000u);
    const uint32_t rtt = *rig.fields().rtt_ms;
    rig.deliver(R"({"type":"pong","ts":-5})");
    rig.deliver(R"({"type":"pong","ts":12.5})");
    EXPECT_EQ(rig.fields().rtt_ms, rtt);

    rig.deliver_json(Json{{"type", "ime_state"}, {"isKorean", true}});
    EXPECT_TRUE(rig.fields().ime_korean);
    rig.deliver_json(Json{{"type", "ime_state"}, {"isKorean", "yes"}});
    EXPECT_FALSE(rig.fields().ime_korean);
    rig.deliver_json(Json{{"type", "display_info"}, {"logicalWidth", 800}, {"logicalHeight", 0}});
    EXPECT_EQ(rig.fields().remote_width, 1920u);
    rig.deliver_json(Json{{"type", "display_info"}, {"logicalWidth", 800}, {"logicalHeight", 600}});
    EXPECT_EQ((std::pair{rig.fields().remote_width, rig.fields().remote_height}), (std::pair{800u, 600u}));
}

TEST(ControlMessages, ClipboardTextIsWrittenOnceAndRemembered) {
    ControlRig rig;
    rig.deliver_json(Json{{"type", "clipboard_sync"}, {"text", ""}});
    rig.deliver_json(Json{{"type", "clipboard_sync"}, {"text", std::string(kMaxClipboardTextBytes + 1, 'x')}});
    EXPECT_FALSE(webrtc_session::read_clipboard_text());
    EXPECT_EQ(*rig.slots->clip.lock(), "");

    rig.deliver_json(Json{{"type", "clipboard_sync"}, {"text", "안녕"}});
    EXPECT_EQ(webrtc_session::read_clipboard_text(), "안녕");
    EXPECT_EQ(*rig.slots->clip.lock(), "안녕");
    // The same text again is not written again.
    webrtc_session::write_clipboard_text("local");
    rig.deliver_json(Json{{"type", "clipboard_sync"}, {"text", "안녕"}});
    EXPECT_EQ(webrtc_session::read_clipboard_text(), "local");
    std::string largest(kMaxClipboardTextBytes, 'y');
    rig.deliver_json(Json{{"type", "clipboard_sync"}, {"text", largest}});
    EXPECT_EQ(*rig.slots->clip.lock(), largest);
}

// The host's texts in a burst, with the viewer's watcher reading the
// clipboard (the stand-in's cell file) as fast as it can: none comes back.
TEST(ControlMessages, ClipboardBurstFromTheHostNeverEchoes) {
    ControlRig rig;
    std::atomic<bool> done{false};
    std::vector<std::string> echoed;
    std::thread watcher([&] {
        while (!done.load())
            if (auto text = webrtc_session::take_new_clipboard_text(rig.slots->clip, kMaxClipboardTextBytes)) echoed.push_back(*text);
    });
    for (int i = 0; i < 1'000; ++i) rig.deliver_json(Json{{"type", "clipboard_sync"}, {"text", "host " + std::to_string(i)}});
    done.store(true);
    watcher.join();
    EXPECT_TRUE(echoed.empty()) << echoed.size() << " echoes, first " << echoed.front();
    EXPECT_EQ(webrtc_session::read_clipboard_text(), "host 999");
}

TEST(ControlMessages, AdmissionDropsWhatIsNotOneTypedJsonTextObject) {
    // A "display_info" padded to a given size shows whether it was read.
    auto padded = [](size_t size) {
        std::string text = R"({"logicalHeight":600,"logicalWidth":800,"pad":"","type":"display_info"})";
        size_t at = text.find(R"("pad":"")") + 7;
        text.insert(at, std::string(size - text.size(), 'x'));
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        bool is_string;
        bool read;
    };
    const Case cases[] = {
        {"binary", R"({"type":"display_info","logicalWidth":800,"logicalHeight":600})", false, false},
        {"exactly 3 MiB", padded(kMaxControlMessageBytes), true, true},
        {"one byte more", padded(kMaxControlMessageBytes + 1), true, false},
        {"invalid UTF-8", "{\"type\":\"display_info\",\"logicalWidth\":800,\"logicalHeight\":600,\"x\":\"\xff\"}", true,
         false},
        {"array", R"([{"type":"display_info","logicalWidth":800,"logicalHeight":600}])", true, false},
        {"type a number", R"({"type":7,"logicalWidth":800,"logicalHeight":600})", true, false},
        {"trailing text", R"({"type":"display_info","logicalWidth":800,"logicalHeight":600} x)", true, false},
        {"surrounding white space", " \n{\"type\":\"display_info\",\"logicalWidth\":800,\"logicalHeight\":600}\t ", true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlRig rig;
        rig.deliver(c.text, c.is_string);
        EXPECT_EQ(rig.fields().remote_width, c.read ? 800u : 1920u);
        EXPECT_EQ(rig.notified, c.read ? 1 : 0);
    }
}

TEST(SessionEndChannel, LaterTextReplacesAndTheListenerHearsEachSend) {
    SessionEndChannel ch;
    int heard = 0;
    ch.set_listener([&] { ++heard; });
    EXPECT_FALSE(ch.current());
    ch.send("a");
    ch.send("b");
    EXPECT_EQ(ch.current(), "b");
    EXPECT_EQ(heard, 2);
    ch.set_listener({});
    ch.send("c");
    EXPECT_EQ(heard, 2);
}

TEST(ControlMessages, NothingButTheEndChangesAnEndedWindow) {
    const Json late[] = {
        Json{{"type", "pin_ok"}, {"logicalWidth", 1280}, {"logicalHeight", 720}},
        Json{{"type", "pin_failed"}, {"attemptsRemaining", 3}},
        Json{{"type", "pin_challenge"}},
    };
    for (const auto& m : late) {
        ControlRig rig;
        rig.ui->fields.lock()->phase = Ended{"원격 연결을 종료했습니다."};
        rig.deliver_json(m);
        ViewerUiFields f = rig.fields();
        ASSERT_TRUE(std::holds_alternative<Ended>(f.phase)) << m;
        EXPECT_EQ(std::get<Ended>(f.phase).message, "원격 연결을 종료했습니다.");
    }
}

// Odd sides are taken: displays such as 1366x767 exist.
TEST(ControlMessages, RemoteSizesOnlyInTheHostsOwnRange) {
    struct Case {
        uint64_t w, h;
        bool taken;
    };
    const Case cases[] = {
        {640, 480, true},           {16384, 16384, true},       {1366, 768, true},
        {1366, 767, true},          {641, 481, true},           {16383, 16383, true},
        {4294967295, 1080, false},  {4294967296 + 1280, 720, false},
        {639, 480, false},          {640, 479, false},          {16385, 1080, false},
        {1280, 16385, false},
    };
    for (const char* type : {"pin_ok", "display_info", "pin_challenge"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}x{}", type, c.w, c.h));
            ControlRig rig;
            rig.deliver_json(Json{{"type", type}, {"logicalWidth", c.w}, {"logicalHeight", c.h}});
            ViewerUiFields f = rig.fields();
            const auto expected = c.taken ? std::pair{uint32_t(c.w), uint32_t(c.h)} : std::pair{1920u, 1080u};
            EXPECT_EQ((std::pair{f.remote_width, f.remote_height}), expected);
        }
    }
}

TEST(ControlMessages, NoticesAreCutToWhatTheToastShows) {
    EXPECT_EQ(bounded_notice(std::string(kMaxNoticeChars, 'a')), std::string(kMaxNoticeChars, 'a'));
    EXPECT_EQ(bounded_notice(std::string(kMaxNoticeChars + 1, 'a')), std::string(kMaxNoticeChars, 'a') + "…");
    std::string korean;
    for (size_t i = 0; i < kMaxNoticeChars + 5; ++i) korean += "가";
    std::string cut;
    for (size_t i = 0; i < kMaxNoticeChars; ++i) cut += "가";
    EXPECT_EQ(bounded_notice(korean), cut + "…");

    // A host's 3 MiB error becomes one short line.
    ControlRig rig;
    const std::string huge(kMaxControlMessageBytes - 100, 'e');
    rig.deliver_json(Json{{"type", "file_result"}, {"fileName", "a.txt"}, {"error", huge}});
    const std::string notice = *rig.fields().notice;
    EXPECT_TRUE(notice.starts_with("⚠️ 전송 실패 (a.txt): eee"));
    EXPECT_TRUE(notice.ends_with("…"));
    EXPECT_LT(notice.size(), 4 * kMaxNoticeChars);
    // A long Korean file name yields to the error, cut between characters.
    std::string long_name, twenty;
    for (int i = 0; i < 100; ++i) long_name += "가😀";
    long_name += ".txt";
    for (int i = 0; i < 10; ++i) twenty += "가😀";
    const std::string error = "디스크 공간이 부족합니다";
    struct NameCase {
        const char* what;
        Json message;
        std::string starts, ends;
    };
    const NameCase names[] = {
        {"failure", Json{{"fileName", long_name}, {"error", error}}, "⚠️ 전송 실패 (" + twenty, "…): " + error},
        {"failure with a long error", Json{{"fileName", long_name}, {"error", std::string(10'000, 'e')}},
         "⚠️ 전송 실패 (" + twenty, "eee…"},
        {"success", Json{{"fileName", long_name}}, "✓ " + twenty, "… 전송 완료 (Downloads/Mirovex)"},
    };
    auto chars = [](const std::string& t) {
        return static_cast<size_t>(std::count_if(t.begin(), t.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.what);
        Json m = c.message;
        m["type"] = "file_result";
        rig.deliver_json(m);
        const std::string shown = *rig.fields().notice;
        EXPECT_TRUE(shown.starts_with(c.starts)) << shown;
        EXPECT_TRUE(shown.ends_with(c.ends)) << shown;
        EXPECT_TRUE(is_valid_utf8(shown));
        EXPECT_LE(chars(shown), kMaxNoticeChars);
    }
    // Short texts stay as they were.
    rig.deliver_json(Json{{"type", "file_result"}, {"fileName", "b.txt"}, {"savedPath", "C:\\b.txt"}});
    EXPECT_EQ(rig.fields().notice, "✓ 파일 전송 완료: C:\\b.txt");
}
