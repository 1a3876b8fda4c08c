#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.h"
#include "common/text.h"
#include "platform/clipboard.h"
#include "webrtc_session/clipboard_sync.h"

using namespace mirovex;
using namespace mirovex::webrtc_session;
using namespace std::chrono_literals;

namespace {

// The stand-in's cell in process memory; each test starts with text "".
class ClipboardText : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("MIROVEX_STANDIN_CLIPBOARD");
        platform::write_clipboard_units(u"");
    }
};

TEST_F(ClipboardText, WriteLimitsAndUnpairedSurrogates) {
    write_clipboard_text("안녕");
    EXPECT_EQ(read_clipboard_text(), "안녕");
    EXPECT_EQ(platform::read_clipboard_units(100), u"안녕");

    write_clipboard_text("");  // 0 bytes: the clipboard is not touched
    EXPECT_EQ(read_clipboard_text(), "안녕");
    write_clipboard_text(std::string(kMaxClipboardTextBytes + 1, 'x'));
    EXPECT_EQ(read_clipboard_text(), "안녕");
    const std::string largest(kMaxClipboardTextBytes, 'y');
    write_clipboard_text(largest);
    EXPECT_EQ(read_clipboard_text(), std::nullopt) << "2 MiB of ASCII is over the read limit in units";
    const std::string within(kMaxClipboardReadUnits, 'z');
    write_clipboard_text(within);
    EXPECT_EQ(read_clipboard_text(), within);

    platform::write_clipboard_units(std::u16string(u"a") + char16_t(0xD800) + u"b");
    EXPECT_EQ(read_clipboard_text(), "a\xEF\xBF\xBD" "b");
}

TEST_F(ClipboardText, TextOverTheReadLimitIsNoTextAtAll) {
    platform::write_clipboard_units(std::u16string(kMaxClipboardReadUnits + 1, u'k'));
    EXPECT_EQ(read_clipboard_text(), std::nullopt);
}

// Each side reads with its own limit: the host's watcher up to 2 MiB, the
// viewer up to 1 MiB. Three-byte characters keep every text within the read
// limit in UTF-16 units, so only the byte limit decides.
TEST_F(ClipboardText, EachSideTakesTextsUpToItsOwnLimit) {
    auto text_of = [](size_t bytes) {
        std::string t;
        for (size_t i = 0; i < bytes / 3; ++i) t += "\xE4\xB8\x80";  // U+4E00
        return t + std::string(bytes % 3, 'a');
    };
    struct Case {
        const char* side;
        size_t limit, bytes;
        bool taken;
    };
    const Case cases[] = {
        {"host", 2'097'152, 2'097'152, true},
        {"host", 2'097'152, 2'097'153, false},
        {"viewer", 1'048'576, 1'048'576, true},
        {"viewer", 1'048'576, 1'048'577, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} bytes", c.side, c.bytes));
        const std::string text = text_of(c.bytes);
        ASSERT_EQ(text.size(), c.bytes);
        ClipboardSlot slot("clip");
        *slot.lock() = "before";
        platform::write_clipboard_units(utf8_to_utf16(text));
        EXPECT_EQ(take_new_clipboard_text(slot, c.limit), c.taken ? std::optional(text) : std::nullopt);
        EXPECT_EQ(*slot.lock() == text, c.taken);
    }
}

// The peer's texts arrive in a burst while a watcher reads the clipboard as
// fast as it can: it never finds one of them (or the text before it) new. A
// change made afterwards by the user still is.
TEST_F(ClipboardText, PeerTextsInABurstNeverEchoToAConcurrentWatcher) {
    for (bool only_if_new : {false, true}) {
        SCOPED_TRACE(only_if_new ? "viewer" : "host");
        ClipboardSlot slot("clip");
        adopt_peer_clipboard_text(slot, "before");
        std::atomic<bool> done{false};
        std::vector<std::string> echoed;
        size_t reads = 0;
        std::thread watcher([&] {
            while (!done.load()) {
                if (auto text = take_new_clipboard_text(slot, kMaxClipboardTextBytes)) echoed.push_back(*text);
                ++reads;
            }
        });
        for (int i = 0; i < 10'000; ++i) adopt_peer_clipboard_text(slot, "peer text " + std::to_string(i), only_if_new);
        done.store(true);
        watcher.join();
        EXPECT_TRUE(echoed.empty()) << echoed.size() << " echoes in " << reads << " reads, first " << echoed.front();
        EXPECT_EQ(*slot.lock(), "peer text 9999");

        EXPECT_FALSE(adopt_peer_clipboard_text(slot, "peer text 9999", true));
        write_clipboard_text("copied by the user");
        EXPECT_EQ(take_new_clipboard_text(slot, kMaxClipboardTextBytes), "copied by the user");
        EXPECT_EQ(take_new_clipboard_text(slot, kMaxClipboardTextBytes), std::nullopt);
    }
}

// The watcher against a recording sender, on a real runtime.
class Watcher : public ClipboardText {
protected:
    void SetUp() override {
        ClipboardText::SetUp();
        rt_ = std::make_unique<Runtime>(2, 2);
    }
    void TearDown() override {
        stop_->store(true);
        std::this_thread::sleep_for(700ms);  // one turn: the watcher ends
        rt_.reset();
    }
    // Starts the watcher and waits until its first read has put `first` in
    // the slot (for an empty first text, two turns).
    void start(const std::string& first = "") {
        spawn_detached(*rt_, [clip = clip_, stop = stop_, this] {
            return watch_clipboard(clip, stop, [this](Json m) -> Task<> {
                std::lock_guard lock(mutex_);
                sent_.push_back(m);
                co_return;
            });
        });
        if (first.empty()) {
            std::this_thread::sleep_for(kClipboardPollInterval * 2);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        while (*clip_->lock() != first && std::chrono::steady_clock::now() - start < kPositiveWait)
            std::this_thread::sleep_for(10ms);
    }
    std::vector<Json> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Waits, from its own start, until `count` messages were sent; a loaded
    // machine may delay a turn by seconds, so the bound is generous.
    std::vector<Json> sent_at_least(size_t count) {
        const auto start = std::chrono::steady_clock::now();
        while (sent().size() < count && std::chrono::steady_clock::now() - start < kPositiveWait)
            std::this_thread::sleep_for(10ms);
        return sent();
    }
    // For what must not be sent: one whole turn after the change (a late turn
    // can only hide a fault, never report a false one).
    static void wait_a_turn() { std::this_thread::sleep_for(kClipboardPollInterval + 200ms); }
    static constexpr auto kPositiveWait = 20s;

    std::unique_ptr<Runtime> rt_;
    std::shared_ptr<ClipboardSlot> clip_ = std::make_shared<ClipboardSlot>("clip");
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::vector<Json> sent_;
};

TEST_F(Watcher, SendsChangesOnceAndNeverTheStartTextEchoesOrNonText) {
    write_clipboard_text("already there");
    start("already there");
    EXPECT_EQ(*clip_->lock(), "already there");
    wait_a_turn();
    EXPECT_TRUE(sent().empty());

    write_clipboard_text("copied");
    ASSERT_EQ(sent_at_least(1).size(), 1u);
    write_clipboard_text("copied");  // the same text copied again
    wait_a_turn();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(to_compact_json(sent()[0]), R"({"text":"copied","type":"clipboard_sync"})");

    // What the viewer set is in the slot as well: no echo.
    adopt_peer_clipboard_text(*clip_, "from viewer");
    wait_a_turn();
    EXPECT_EQ(sent().size(), 1u);

    // The largest text is sent; one byte more, or an empty text, is not,
    // and the slot keeps the last text sent.
    std::string largest;
    for (int i = 0; i < 699'050; ++i) largest += "\xE4\xB8\x80";  // U+4E00, 3 bytes
    largest += "ab";
    ASSERT_EQ(largest.size(), kMaxClipboardTextBytes);
    write_clipboard_text(largest);
    ASSERT_EQ(sent_at_least(2).size(), 2u);
    EXPECT_EQ(sent()[1]["text"], largest);
    platform::write_clipboard_units(utf8_to_utf16(largest + "c"));
    wait_a_turn();
    platform::write_clipboard_units(u"");
    wait_a_turn();
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(*clip_->lock(), largest);

    // A turn already asleep when the flag is set still reads once: give it
    // time to end before the next change.
    stop_->store(true);
    std::this_thread::sleep_for(kClipboardPollInterval * 3);
    write_clipboard_text("after the stop");
    wait_a_turn();
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Watcher, ImageOnTheClipboardIsNotText) {
    char path[] = "/tmp/mirovex-clip-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::remove(path);  // a missing cell file: no Unicode text on the clipboard
    setenv("MIROVEX_STANDIN_CLIPBOARD", path, 1);
    EXPECT_EQ(read_clipboard_text(), std::nullopt);
    start();
    EXPECT_EQ(*clip_->lock(), "");
    write_clipboard_text("text again");
    ASSERT_EQ(sent_at_least(1).size(), 1u);
    EXPECT_EQ(sent()[0]["text"], "text again");
    unsetenv("MIROVEX_STANDIN_CLIPBOARD");
    std::remove(path);
}

}  // namespace
