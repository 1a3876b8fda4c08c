#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/named_mutex.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/wake_signal.h"

using namespace mirovex;
using namespace std::chrono_literals;

TEST(ErrorReport, PrintsMessageAndCauses) {
    struct Case { Error err; std::string want; };
    Case cases[] = {
        {Error("boom"), "Error: boom\n"},
        {Error("load failed", {"disk gone"}), "Error: load failed\n\nCaused by:\n    disk gone\n"},
        {Error("a", {"b", "c"}), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
        {Error("inner", {"x"}).with_context("outer"), "Error: outer: inner\n\nCaused by:\n    x\n"},
    };
    for (auto& c : cases) EXPECT_EQ(format_error_report(c.err), c.want);
}

TEST(Base64, StandardRoundTripAndStrictDecoding) {
    struct Case { std::string raw; std::string text; };
    Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                    {"\xfb\xff", "+/8="}};
    for (auto& c : cases) {
        EXPECT_EQ(base64_encode(c.raw), c.text);
        auto d = base64_decode(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(std::string(d->begin(), d->end()), c.raw);
    }
    const char* bad[] = {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm 9v", "Zg==Zg==", "====", "Z===",
                         "-_8=", "Zm9vY", "=Zm9"};
    for (const char* b : bad) EXPECT_FALSE(base64_decode(b)) << b;
}

TEST(Base64, UrlSafeWithoutPadding) {
    EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
    EXPECT_EQ(base64url_encode(Bytes{'f'}), "Zg");
    auto d = base64url_decode("-_8");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Bytes{0xfb, 0xff}));
    for (const char* b : {"+/8", "-_8=", "Zh", "Z"}) EXPECT_FALSE(base64url_decode(b)) << b;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case { std::string in; std::string out; };
    Case cases[] = {
        {"  abc  ", "abc"},
        {"\t\n\r\v\fabc", "abc"},
        {"\xe3\x80\x80" "123456" "\xc2\xa0", "123456"},        // ideographic space, no-break space
        {"\xe2\x80\x83x\xe2\x80\xa8", "x"},                     // em space, line separator
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                     // zero-width space is not white space
        {"a b", "a b"},
        {"   ", ""},
        {"\xff  ", "\xff"},                                      // invalid byte stays
    };
    for (auto& c : cases) EXPECT_EQ(std::string(trim_unicode(c.in)), c.out) << c.in;
    EXPECT_TRUE(is_blank(" \xe3\x80\x80 "));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(Text, Utf8ValidityAndUtf16) {
    EXPECT_TRUE(is_valid_utf8("안녕 \xf0\x9f\x98\x80"));
    for (const char* b : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe3\x80", "\x80"})
        EXPECT_FALSE(is_valid_utf8(b)) << b;
    std::u16string w = utf8_to_utf16("a\xf0\x9f\x98\x80");
    EXPECT_EQ(w, (std::u16string{u'a', char16_t(0xD83D), char16_t(0xDE00)}));
    EXPECT_EQ(utf16_to_utf8(w), "a\xf0\x9f\x98\x80");
    EXPECT_TRUE(equals_ignore_ascii_case("SyStEm", "system"));
}

TEST(Json, CompactWithSortedKeys) {
    Json j = {{"type", "ping"}, {"B", 1}, {"a", {{"z", true}, {"_", nullptr}}}, {"\xea\xb0\x80", "\xea\xb0\x80"}};
    EXPECT_EQ(to_compact_json(j), "{\"B\":1,\"a\":{\"_\":null,\"z\":true},\"type\":\"ping\",\"\xea\xb0\x80\":\"\xea\xb0\x80\"}");
    EXPECT_TRUE(parse_typed_object("{\"type\":\"x\"}"));
    for (const char* b : {"[]", "{\"type\":1}", "{}", "{\"type\":\"x\"", "nul"}) EXPECT_FALSE(parse_typed_object(b)) << b;
}

// 64 levels of arrays and objects parse; one more is refused before parsing,
// however the levels are made; brackets inside strings do not count.
TEST(Json, RefusesNestingDeeperThan64) {
    auto nested = [](size_t depth, const std::string& open, const std::string& close) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += open;
        s += "1";
        for (size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, "[", "]")));
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, "[", "]")));
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth / 2, R"({"a":[)", "]}")));
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth / 2 + 1, R"({"a":[)", "]}")));
    EXPECT_TRUE(parse_typed_object(R"({"type":"ping","ts":)" + nested(kMaxJsonDepth - 1, "[", "]") + "}"));
    EXPECT_FALSE(parse_typed_object(R"({"type":"ping","ts":)" + nested(60000, "[", "]") + "}"));
    EXPECT_THROW(parse_json_or_throw(nested(kMaxJsonDepth + 1, "[", "]")), Error);
    EXPECT_THROW(parse_json_or_throw("[1,"), Error);

    std::string brackets(1000, '[');
    auto text = parse_json(R"({"type":"clipboard_set","text":")" + brackets + R"(\"{"})");
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)["text"], brackets + "\"{");
}

TEST(LogFilter, ParsesDirectives) {
    using L = log::Level;
    struct Case { const char* filter; L level; const char* target; bool on; };
    Case cases[] = {
        {"info", L::Info, "mirovex_host_win", true},
        {"info", L::Debug, "mirovex_host_win", false},
        {"warn", L::Info, "x", false},
        {"info,mirovex_host_win::signaling=warn", L::Info, "mirovex_host_win::signaling", false},
        {"info,mirovex_host_win::signaling=warn", L::Info, "mirovex_host_win", true},
        {"info,mirovex_host_win=error,mirovex_host_win::signaling=debug", L::Debug, "mirovex_host_win::signaling", true},
        {"info,mirovex_host_win=error", L::Warn, "mirovex_host_win::capture::win_dxgi", false},
        {"mirovex_host_win=warn", L::Error, "libnice", false},
        {"TRACE", L::Trace, "a", true},
        {"off", L::Error, "a", false},
        {"info,mirovex=warn", L::Info, "mirovex_host_win", true},  // whole path segments only
    };
    for (auto& c : cases) {
        auto f = log::parse_filter(c.filter);
        ASSERT_TRUE(f) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
    }
    for (const char* bad : {"", "verbose", "a=b", "=info", "a b=info", ","}) EXPECT_FALSE(log::parse_filter(bad)) << bad;
}

TEST(LogRecord, Format) {
    long long t = 1765793851LL * 1000000 + 42;  // 2025-12-15T10:17:31.000042Z
    EXPECT_EQ(log::format_record(t, log::Level::Info, "mirovex_host_win", "hello", false),
              "2025-12-15T10:17:31.000042Z  INFO mirovex_host_win: hello\n");
    EXPECT_EQ(log::format_record(t, log::Level::Error, "t", "m", false), "2025-12-15T10:17:31.000042Z ERROR t: m\n");
    EXPECT_EQ(log::format_record(t, log::Level::Warn, "t", "m", true),
              "\x1b[2m2025-12-15T10:17:31.000042Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

TEST(NamedMutex, PoisonedByFailingHolder) {
    NamedMutex<int> m("state mutex", 1);
    { auto g = m.lock(); *g = 2; }
    try {
        auto g = m.lock();
        *g = 3;
        throw std::runtime_error("fail while holding");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(m.lock_unless_poisoned());
    try {
        m.lock();
        FAIL();
    } catch (const PoisonedLock& e) {
        EXPECT_EQ(std::string(e.what()).rfind("state mutex", 0), 0u);
    }
}

TEST(NamedMutex, CaughtInsideScopeDoesNotPoison) {
    NamedMutex<int> m("gate");
    {
        auto g = m.lock();
        try { throw 1; } catch (int) {}
    }
    EXPECT_NO_THROW(m.lock());
}

TEST(WakeSignal, WakesOnlyCurrentWaiters) {
    Runtime rt(2);
    WakeSignal sig;
    // A raise with no waiter is not remembered: the next wait runs to its time-out.
    sig.raise();
    block_on(rt, [&]() -> Task<> {
        auto t0 = std::chrono::steady_clock::now();
        bool woke = co_await sig.wait_for(150ms);
        EXPECT_FALSE(woke);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    });
    // Two waiters are both woken by one raise.
    std::atomic<int> woken{0}, done{0};
    for (int i = 0; i < 2; ++i)
        spawn_detached(rt, [&]() -> Task<> {
            if (co_await sig.wait_for(10s)) ++woken;
            ++done;
        });
    while (sig.waiters() < 2) std::this_thread::sleep_for(5ms);
    sig.raise();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(woken.load(), 2);
}

TEST(Runtime, RunBlockingReturnsValueAndException) {
    Runtime rt(2);
    block_on(rt, [&]() -> Task<> {
        int v = co_await run_blocking([] { return 41 + 1; });
        EXPECT_EQ(v, 42);
        bool thrown = false;
        try {
            co_await run_blocking([]() -> int { throw Error("x"); });
        } catch (const Error& e) {
            thrown = std::string(e.what()) == "x";
        }
        EXPECT_TRUE(thrown);
    });
}
