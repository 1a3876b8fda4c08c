#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/named_mutex.h"
#include "input/input_injection.h"
#include "platform/input.h"

using namespace mirovex;
using namespace mirovex::input;
using platform::InputRecord;

namespace {

using Call = std::vector<InputRecord>;

InputRecord K(uint16_t scan, uint32_t flags) { return InputRecord::key_by_scan_code(scan, flags); }
InputRecord V(uint16_t vk, uint32_t flags) { return InputRecord::key_by_virtual_key(vk, flags); }
InputRecord M(int32_t dx, int32_t dy, int32_t data, uint32_t flags) { return InputRecord::mouse(dx, dy, data, flags); }
// Each record in a call of its own.
std::vector<Call> singles(std::initializer_list<InputRecord> records) {
    std::vector<Call> calls;
    for (const InputRecord& r : records) calls.push_back({r});
    return calls;
}

std::string describe(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& call : calls) {
        out += "[";
        for (const InputRecord& r : call) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " %s vk=%X scan=%X flags=%X dx=%d dy=%d data=%d;",
                          r.type == platform::InputType::mouse ? "mouse" : "key", r.virtual_key, r.scan_code, r.flags,
                          r.dx, r.dy, r.mouse_data);
            out += buf;
        }
        out += " ]\n";
    }
    return out;
}

// Points the stand-in's journal at a fresh file and reads it back.
class InputJournal : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("mirovex-input-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(path_);
        setenv("MIROVEX_STANDIN_INPUT_JOURNAL", path_.c_str(), 1);
        unsetenv("MIROVEX_STANDIN_VIRTUAL_DESKTOP");
    }
    void TearDown() override {
        unsetenv("MIROVEX_STANDIN_INPUT_JOURNAL");
        input::set_captured_output(std::nullopt);  // process-wide: the next test starts without one
        std::filesystem::remove(path_);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Every recorded call since the last take, oldest first.
    std::vector<Call> take_calls() {
        std::vector<Call> calls;
        for (const std::string& line : lines()) {
            Json entry = Json::parse(line);
            Call call;
            for (const Json& r : entry.at("records")) {
                InputRecord rec;
                rec.type = r.at(0) == "mouse" ? platform::InputType::mouse : platform::InputType::keyboard;
                rec.virtual_key = r.at(1);
                rec.scan_code = r.at(2);
                rec.flags = r.at(3);
                rec.dx = r.at(4);
                rec.dy = r.at(5);
                rec.mouse_data = r.at(6);
                call.push_back(rec);
            }
            calls.push_back(call);
        }
        std::filesystem::remove(path_);
        return calls;
    }

    void apply(const std::string& message) { apply_input_command(held_, Json::parse(message)); }

    struct Case {
        const char* message;
        std::vector<Call> calls;
    };
    // Each message on its own, with nothing held before or after it.
    void run_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            apply(c.message);
            std::vector<Call> got = take_calls();
            EXPECT_EQ(got, c.calls) << c.message << "\nexpected:\n" << describe(c.calls) << "got:\n" << describe(got);
            EXPECT_TRUE(held_.lock()->empty()) << c.message;
        }
    }

    std::filesystem::path path_;
    HeldKeys held_;
};

}  // namespace

TEST_F(InputJournal, KeyMessages) {
    run_cases({
                  {R"({"type":"key","code":"KeyA"})", singles({K(0x1E, 0x8), K(0x1E, 0xA)})},
                  {R"({"type":"key","code":"KeyC","ctrl":true,"meta":true})",
                   singles({K(0x1D, 0x8), K(0x5B, 0x9), K(0x2E, 0x8), K(0x2E, 0xA), K(0x5B, 0xB), K(0x1D, 0xA)})},
                  // Every modifier, "meta" and "cmd" both: the Windows key once.
                  {R"({"type":"key","code":"Digit1","cmd":true,"meta":true,"shift":true,"alt":true,"ctrl":true})",
                   singles({K(0x1D, 0x8), K(0x38, 0x8), K(0x2A, 0x8), K(0x5B, 0x9), K(0x02, 0x8), K(0x02, 0xA),
                            K(0x5B, 0xB), K(0x2A, 0xA), K(0x38, 0xA), K(0x1D, 0xA)})},
                  {R"({"type":"key","code":"KeyA","ctrl":"true","alt":1,"shift":false,"cmd":null})",
                   singles({K(0x1E, 0x8), K(0x1E, 0xA)})},
                  {R"({"type":"key","code":"Delete","action":"press","repeat":true})",
                   singles({K(0x53, 0x9), K(0x53, 0xB)})},
                  {R"({"type":"key","code":"Unknown","keyCode":124})", singles({K(0x4D, 0x9), K(0x4D, 0xB)})},
                  {R"({"type":"key","keyCode":36,"shift":true})",
                   singles({K(0x2A, 0x8), K(0x1C, 0x8), K(0x1C, 0xA), K(0x2A, 0xA)})},
                  {R"({"type":"key","code":7,"keyCode":53})", singles({K(0x01, 0x8), K(0x01, 0xA)})},
                  {R"({"type":"key","code":"KeyA","keyCode":124})", singles({K(0x1E, 0x8), K(0x1E, 0xA)})},
                  {R"({"type":"key","code":"escape"})", {}},
                  {R"({"type":"key","keyCode":999})", {}},
                  {R"({"type":"key","keyCode":-124})", {}},
                  {R"({"type":"key","keyCode":124.0})", {}},
                  {R"({"type":"key","keyCode":"124"})", {}},
                  {R"({"type":"key"})", {}},
                  // The IME toggle: one call of two records by virtual key.
                  {R"({"type":"key","code":"Lang1","action":"down"})", {{V(0x15, 0), V(0x15, 0x2)}}},
                  {R"({"type":"key","code":"Lang1","action":"up"})", {}},
                  {R"({"type":"key","code":"KanaMode"})", {{V(0x15, 0), V(0x15, 0x2)}}},
                  {R"({"type":"key","code":"KanaMode","action":4})", {{V(0x15, 0), V(0x15, 0x2)}}},
                  {R"({"type":"key","code":"Lang1","action":"press"})", {}},
                  {R"({"type":"toggle_ime","code":"KeyA"})", {{V(0x15, 0), V(0x15, 0x2)}}},
              });
}

TEST_F(InputJournal, MouseAndScrollMessages) {
    constexpr int32_t c = 32768;  // the centre: 0.5 × 65535 rounded half away from zero
    auto pairs = [](int32_t x, int32_t y, int n) {
        Call call;
        for (int i = 0; i < n; ++i) {
            call.push_back(M(x, y, 0, 0xC003));
            call.push_back(M(x, y, 0, 0xC005));
        }
        return call;
    };
    run_cases({
                  {R"({"type":"mouse"})", {{M(c, c, 0, 0xC001)}}},
                  {R"({"type":"mouse","x":1.5,"y":-3})", {{M(65535, 0, 0, 0xC001)}}},
                  {R"({"type":"mouse","x":0.25,"y":0.75,"action":"drag","button":"right"})",
                   {{M(16384, 49151, 0, 0xC001)}}},
                  {R"({"type":"mouse","x":1,"y":0})", {{M(65535, 0, 0, 0xC001)}}},
                  {R"({"type":"mouse","x":"0.1","y":null})", {{M(c, c, 0, 0xC001)}}},
                  {R"({"type":"mouse","x":1e300,"y":-1e300})", {{M(65535, 0, 0, 0xC001)}}},
                  {R"({"type":"mouse","action":"down","clicks":2})", {{M(c, c, 0, 0xC003)}}},
                  {R"({"type":"mouse","action":"up","button":"back"})", {{M(c, c, 0, 0xC005)}}},
                  {R"({"type":"mouse","action":"down","button":"right"})", {{M(c, c, 0, 0xC009)}}},
                  {R"({"type":"mouse","action":"up","button":"right"})", {{M(c, c, 0, 0xC011)}}},
                  {R"({"type":"mouse","action":"down","button":"middle"})", {{M(c, c, 0, 0xC021)}}},
                  {R"({"type":"mouse","action":"up","button":"middle"})", {{M(c, c, 0, 0xC041)}}},
                  {R"({"type":"mouse","action":"click","button":"left","clicks":7})", {pairs(c, c, 3)}},
                  {R"({"type":"mouse","action":"click","clicks":2,"x":0,"y":1})", {pairs(0, 65535, 2)}},
                  {R"({"type":"mouse","action":"click","clicks":0})", {pairs(c, c, 1)}},
                  {R"({"type":"mouse","action":"click","clicks":-2})", {pairs(c, c, 1)}},
                  {R"({"type":"mouse","action":"click","clicks":2.0})", {pairs(c, c, 1)}},
                  {R"({"type":"mouse","action":"click","button":"right","clicks":7})",
                   {{M(c, c, 0, 0xC009), M(c, c, 0, 0xC011)}}},
                  {R"({"type":"mouse","action":"click","button":"middle","clicks":2})",
                   {{M(c, c, 0, 0xC021), M(c, c, 0, 0xC041)}}},
                  {R"({"type":"mouse","action":"hover"})", {}},
                  {R"({"type":"mouse","action":"down","shift":true,"ctrl":true})",
                   {{K(0x1D, 0x8)}, {K(0x2A, 0x8)}, {M(c, c, 0, 0xC003)}, {K(0x2A, 0xA)}, {K(0x1D, 0xA)}}},
                  {R"({"type":"scroll","dy":-0.3,"x":0.9,"y":0.9,"isPixel":true})", {{M(0, 0, -1, 0x0800)}}},
                  {R"({"type":"scroll","dx":0,"dy":0})", {}},
                  {R"({"type":"scroll","dy":0.1,"dx":"3"})", {}},
                  {R"({"type":"scroll","dx":1,"dy":0.125})", {{M(0, 0, 1, 0x0800), M(0, 0, 4, 0x1000)}}},
                  {R"({"type":"scroll","dx":-0.375})", {{M(0, 0, -2, 0x1000)}}},
                  {R"({"type":"scroll","dy":1e12,"dx":-1e12})",
                   {{M(0, 0, 2147483647, 0x0800), M(0, 0, -2147483647 - 1, 0x1000)}}},
              });
}

TEST_F(InputJournal, TextMacrosAndIgnoredMessages) {
    auto typed = [](std::u16string units) {
        Call call;
        for (char16_t u : units) {
            call.push_back(K(u, 0x4));
            call.push_back(K(u, 0x6));
        }
        return std::vector<Call>{call};
    };
    auto combo = [](std::initializer_list<uint16_t> mods, uint16_t key) {
        std::vector<Call> calls;
        for (uint16_t m : mods) calls.push_back({K(m, 0x8)});
        calls.push_back({K(key, 0x8)});
        calls.push_back({K(key, 0xA)});
        for (auto it = std::rbegin(mods); it != std::rend(mods); ++it) calls.push_back({K(*it, 0xA)});
        return calls;
    };
    run_cases({
                  {R"({"type":"text","text":"a\n\tZ"})", typed(u"a\n\tZ")},
                  {R"({"type":"text","text":"안😀𝄞"})", typed(u"\uC548\xD83D\xDE00\xD834\xDD1E")},
                  {R"({"type":"text","text":""})", {}},
                  {R"({"type":"text","text":5})", {}},
                  {R"({"type":"macro","name":"cut"})", combo({0x1D}, 0x2D)},
                  {R"({"type":"macro","name":"copy"})", combo({0x1D}, 0x2E)},
                  {R"({"type":"macro","name":"paste"})", combo({0x1D}, 0x2F)},
                  {R"({"type":"macro","name":"undo"})", combo({0x1D}, 0x2C)},
                  {R"({"type":"macro","name":"select_all"})", combo({0x1D}, 0x1E)},
                  {R"({"type":"macro","name":"alt_tab"})", combo({0x38}, 0x0F)},
                  {R"({"type":"macro","name":"app_switch"})", combo({0x38}, 0x0F)},
                  {R"({"type":"macro","name":"task_manager"})", combo({0x1D, 0x2A}, 0x01)},
                  {R"({"type":"macro","name":"ctrl_alt_del"})", combo({0x1D, 0x2A}, 0x01)},
                  {R"({"type":"macro","name":"win_start"})", singles({K(0x5B, 0x9), K(0x5B, 0xB)})},
                  {R"({"type":"macro","name":"spotlight"})", singles({K(0x5B, 0x9), K(0x5B, 0xB)})},
                  {R"({"type":"macro","name":"Copy"})", {}},
                  {R"({"type":"macro","name":7})", {}},
                  {R"({"type":"macro"})", {}},
                  {R"({"type":"set_quality","fps":60,"maxBitrateKbps":14000,"maxSide":2560,"showsCursor":false})", {}},
                  {R"({"type":"clipboard_set","text":"x"})", {}},
                  {R"({"type":"hello","code":"KeyA"})", {}},
                  {R"({"type":5,"code":"KeyA"})", {}},
                  {R"({"code":"KeyA"})", {}},
                  {R"([{"type":"key","code":"KeyA"}])", {}},
                  {R"(42)", {}},
                  {R"("key")", {}},
                  {R"({"type":"release_all_keys"})", {}},
              });
}

TEST_F(InputJournal, TextIsCutAtItsLimitsAndNeverSplitsAPair) {
    apply_input_command(held_, {{"type", "text"}, {"text", std::string(3000, 'q')}});
    auto calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4096u);  // 2048 characters, down and up each
    EXPECT_EQ(calls[0].back(), K('q', 0x6));

    apply_input_command(held_, {{"type", "text"}, {"text", std::string(4096, 'q')}});
    EXPECT_EQ(take_calls().at(0).size(), 4096u);
    apply_input_command(held_, {{"type", "text"}, {"text", std::string(4097, 'q')}});
    apply_input_command(held_, {{"type", "text"}, {"text", std::string(5000, 'q')}});
    EXPECT_TRUE(take_calls().empty());

    // 2047 units then a pair: the pair would need units 2048 and 2049.
    apply_input_command(held_, {{"type", "text"}, {"text", std::string(2047, 'q') + "😀😀"}});
    calls = take_calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4094u);
    EXPECT_EQ(calls[0].back(), K('q', 0x6));
    // 2046 units then pairs: one pair fits exactly.
    apply_input_command(held_, {{"type", "text"}, {"text", std::string(2046, 'q') + "😀😀"}});
    calls = take_calls();
    ASSERT_EQ(calls.at(0).size(), 4096u);
    EXPECT_EQ(calls[0][4092], K(0xD83D, 0x4));
    EXPECT_EQ(calls[0][4095], K(0xDE00, 0x6));
}

TEST_F(InputJournal, HeldKeysAreReleasedOnRequestAndOnRelease) {
    apply(R"({"type":"key","code":"ArrowUp","action":"down","ctrl":true})");
    apply(R"({"type":"key","code":"ShiftLeft","action":"down"})");
    apply(R"({"type":"key","code":"ShiftLeft","action":"down","repeat":true})");
    EXPECT_EQ(take_calls(), singles({K(0x48, 0x9), K(0x2A, 0x8), K(0x2A, 0x8)}));
    EXPECT_EQ(*held_.lock(), (std::set<ScanCode>{{0x48, true}, {0x2A, false}}));

    // Shift is held: a mouse message with "shift" presses only Ctrl.
    apply(R"({"type":"mouse","action":"down","shift":true,"ctrl":true,"x":0,"y":0})");
    EXPECT_EQ(take_calls(), (std::vector<Call>{{K(0x1D, 0x8)}, {M(0, 0, 0, 0xC003)}, {K(0x1D, 0xA)}}));

    apply(R"({"type":"release_all_keys"})");
    EXPECT_EQ(take_calls(), singles({K(0x2A, 0xA), K(0x48, 0xB)}));
    EXPECT_TRUE(held_.lock()->empty());

    // An "up" sends its key-up whether or not the key is held.
    apply(R"({"type":"key","code":"MetaRight","action":"down"})");
    apply(R"({"type":"key","code":"MetaRight","action":"up"})");
    apply(R"({"type":"key","code":"KeyZ","action":"up"})");
    EXPECT_EQ(take_calls(), singles({K(0x5C, 0x9), K(0x5C, 0xB), K(0x2C, 0xA)}));
    EXPECT_TRUE(held_.lock()->empty());

    // What the session calls when the connection drops or closes.
    apply(R"({"type":"key","code":"KeyW","action":"down"})");
    take_calls();
    release_held_keys(held_);
    release_held_keys(held_);
    EXPECT_EQ(take_calls(), singles({K(0x11, 0xA)}));
}

TEST_F(InputJournal, PoisonedHeldKeysStopKeyMessagesButNotTheMouse) {
    held_.lock()->insert({0x2A, false});
    try {
        auto guard = held_.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    for (const char* message : {R"({"type":"key","code":"KeyA","action":"down"})",
                                R"({"type":"key","code":"KeyA","action":"up"})", R"({"type":"release_all_keys"})"}) {
        try {
            apply(message);
            ADD_FAILURE() << message << " did not stop";
        } catch (const PoisonedLock& e) {
            EXPECT_EQ(std::string(e.what()).rfind("scans", 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(release_held_keys(held_), PoisonedLock);
    EXPECT_TRUE(take_calls().empty());

    // The mouse works with an empty set: Shift is pressed again.
    apply(R"({"type":"mouse","shift":true,"x":0,"y":0})");
    apply(R"({"type":"key","code":"KeyA"})");
    EXPECT_EQ(take_calls(), (std::vector<Call>{{K(0x2A, 0x8)}, {M(0, 0, 0, 0xC001)}, {K(0x2A, 0xA)},
                                               {K(0x1E, 0x8)}, {K(0x1E, 0xA)}}));
}

TEST_F(InputJournal, JournalLinesCarryTheCursorOverTheVirtualDesktop) {
    setenv("MIROVEX_STANDIN_VIRTUAL_DESKTOP", "2560x1440", 1);
    apply(R"({"type":"mouse","x":1,"y":1})");
    apply(R"({"type":"mouse"})");
    apply(R"({"type":"key","code":"KeyA","action":"down"})");
    setenv("MIROVEX_STANDIN_VIRTUAL_DESKTOP", "1000x500", 1);
    apply(R"({"type":"mouse","x":0.25,"y":0,"action":"click","button":"right"})");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"cursor":[2559,1439],"records":[["mouse",0,0,49153,65535,65535,0]]})",
                           R"({"cursor":[1280,720],"records":[["mouse",0,0,49153,32768,32768,0]]})",
                           R"({"cursor":[1280,720],"records":[["keyboard",0,30,8,0,0,0]]})",
                           R"({"cursor":[250,0],"records":[["mouse",0,0,49161,16384,0,0],["mouse",0,0,49169,16384,0,0]]})",
                       }));
}

TEST_F(InputJournal, MouseLandsOnTheCapturedOutputOfSeveralMonitors) {
    // Two 1920 x 1080 monitors side by side; the picture shows the right one.
    setenv("MIROVEX_STANDIN_VIRTUAL_DESKTOP", "3840x1080", 1);
    input::set_captured_output(platform::DesktopRect{1920, 0, 1920, 1080});
    apply(R"({"type":"mouse","x":0.5,"y":0.5})");
    apply(R"({"type":"mouse","x":0,"y":0})");
    apply(R"({"type":"mouse","x":7,"y":-1})");  // out of the picture: its edge, not the other monitor
    // The output is the whole virtual desktop again: plain mapping.
    input::set_captured_output(platform::DesktopRect{0, 0, 3840, 1080});
    apply(R"({"type":"mouse","x":0.5,"y":0.5})");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"({"cursor":[2879,540],"records":[["mouse",0,0,49153,49151,32768,0]]})",
                           R"({"cursor":[1920,0],"records":[["mouse",0,0,49153,32768,0,0]]})",
                           R"({"cursor":[3839,0],"records":[["mouse",0,0,49153,65535,0,0]]})",
                           R"({"cursor":[1920,540],"records":[["mouse",0,0,49153,32768,32768,0]]})",
                       }));
}
