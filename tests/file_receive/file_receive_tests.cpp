// File receiving through the control messages, into a download folder under
// a temporary USERPROFILE.
#include "webrtc_session/file_receive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "common/base64.h"

namespace mirovex::webrtc_session {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBadId = "잘못된 전송 식별자입니다.";
constexpr const char* kBadSize = "허용되지 않는 파일 크기입니다 (최대 4GB)";
constexpr const char* kTooMany = "동시 파일 전송 한도(4개)를 초과했습니다.";
constexpr const char* kNoTransfer = "전송 세션을 찾을 수 없습니다.";
constexpr const char* kSizeMismatch = "전송된 파일 크기가 선언된 크기와 일치하지 않습니다.";

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class FileReceiveTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirovex-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("USERPROFILE", home_.c_str(), 1);
        folder_ = home_ / "Downloads" / "Mirovex";
        rx_ = std::make_unique<NamedMutex<FileReceiver>>("file_rx", FileReceiver(downloads_folder()));
    }
    void TearDown() override {
        rx_.reset();
        fs::remove_all(home_);
        unsetenv("USERPROFILE");
    }

    std::optional<Json> send(const Json& msg) { return handle_file_message(*rx_, msg["type"].get<std::string>(), msg); }
    std::optional<Json> start(const std::string& id, const Json& name, const Json& total) {
        return send({{"type", "file_start"}, {"transferId", id}, {"fileName", name}, {"totalBytes", total}});
    }
    void chunk(const std::string& id, std::string_view bytes) {
        EXPECT_EQ(send({{"type", "file_chunk"}, {"transferId", id}, {"data", base64_encode(bytes)}}), std::nullopt);
    }
    Json end(const std::string& id) {
        auto reply = send({{"type", "file_end"}, {"transferId", id}});
        EXPECT_TRUE(reply);
        return reply.value_or(Json());
    }
    // A whole transfer; the "file_end" reply.
    Json transfer(const std::string& id, const std::string& name, const std::string& content) {
        EXPECT_EQ(start(id, name, content.size()), std::nullopt);
        chunk(id, content);
        return end(id);
    }
    static Json saved(const std::string& id, const std::string& name, const fs::path& path) {
        return {{"type", "file_result"}, {"transferId", id}, {"fileName", name}, {"savedPath", path.string()},
                {"error", nullptr}};
    }
    static Json failed(const std::string& id, const std::string& name, const std::string& error) {
        return {{"type", "file_result"}, {"transferId", id}, {"fileName", name}, {"savedPath", nullptr},
                {"error", error}};
    }
    static Json refused(const std::string& id, const std::string& name, const std::string& error) {
        return {{"type", "file_result"}, {"transferId", id}, {"fileName", name}, {"error", error}};
    }
    std::set<std::string> folder_entries() const {
        std::set<std::string> names;
        if (fs::exists(folder_))
            for (auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
        return names;
    }

    fs::path home_, folder_;
    std::unique_ptr<NamedMutex<FileReceiver>> rx_;
};

TEST(DownloadsFolder, ProfileThenPublicThenDefault) {
    struct Case {
        const char* profile;  // nullptr: unset
        const char* pub;
        std::string want;
    };
    const Case cases[] = {
        {"/home/kim", "/public", "/home/kim/Downloads/Mirovex"},
        {"C:\\Windows\\system32\\config\\systemprofile", "/public", "/public/Downloads/Mirovex"},
        {"C:\\Windows\\System32\\Config\\SystemProfile", "/public", "/public/Downloads/Mirovex"},
        {"/home/\xff", "/public", "/public/Downloads/Mirovex"},  // not valid Unicode
        {nullptr, "/public", "/public/Downloads/Mirovex"},
        {"C:\\Windows\\system32\\config\\systemprofile", nullptr, "C:\\Users\\Public/Downloads/Mirovex"},
    };
    for (const Case& c : cases) {
        c.profile ? setenv("USERPROFILE", c.profile, 1) : unsetenv("USERPROFILE");
        c.pub ? setenv("PUBLIC", c.pub, 1) : unsetenv("PUBLIC");
        EXPECT_EQ(downloads_folder().string(), c.want) << (c.profile ? c.profile : "(unset)");
    }
    unsetenv("USERPROFILE");
    unsetenv("PUBLIC");
}

TEST(SanitizeFileName, KeepsASafeLeafName) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\fakepath\\report.pdf", "report.pdf"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"../../etc/passwd", "passwd"},
        {"a/b:c*?.txt", "b_c__.txt"},
        {"\"<x>|y\"", "__x__y_"},
        {"...hidden", "_.hidden"},
        {"....", "__"},
        {".profile", "profile"},
        {"..", "_"},
        {".", "DroppedFile"},
        {"", "DroppedFile"},
        {"dir/", "DroppedFile"},
        {"\u200E\u202A\u202E\u2066\u2069\u200F", "DroppedFile"},
        {"in\u202Evoice\u2067.txt", "invoice.txt"},
        {"a\tb\nc\x7f\u0085\u009F.txt", "abc.txt"},
        {"보고서 2026.hwp", "보고서 2026.hwp"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;

    EXPECT_EQ(sanitize_file_name(std::string(200, 'x')), std::string(180, 'x'));
    EXPECT_EQ(sanitize_file_name("bad\xff.txt"), "bad\uFFFD.txt");
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Names Windows would open as a device or change silently become plain names.
TEST(SanitizeFileName, WindowsDeviceNamesAndTrailingDotsAndBlanks) {
    const std::pair<std::string, std::string> cases[] = {
        {"CON", "_CON"}, {"NUL.txt", "_NUL.txt"}, {"COM1", "_COM1"}, {"aux.log", "_aux.log"},
        {"lpt9.tar.gz", "_lpt9.tar.gz"}, {"Prn .txt", "_Prn .txt"}, {"conout$", "_conout$"},
        {"COM\u00B9.txt", "_COM\u00B9.txt"}, {"report.txt.", "report.txt"}, {"name . . ", "name"},
        {"con.", "_con"}, {"COM10", "COM10"}, {"CONSOLE.txt", "CONSOLE.txt"}, {"my CON.txt", "my CON.txt"},
        {" . ", "DroppedFile"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << in;
}

// Names of 180 Hangul or emoji characters: cut so that ".{name}.{id}.part"
// with the longest id fits 255 bytes here (UTF-16 units on Windows), the
// extension kept.
TEST_F(FileReceiveTest, LongNamesAreShortenedSoTheTemporaryNameFits) {
    const std::string id(64, 'i');
    for (const std::string& unit : {std::string("가"), std::string("\U0001F600")}) {
        const std::string sent = repeat(unit, 176) + ".txt";
        std::string name = sanitize_file_name(sent);
        EXPECT_TRUE(name.ends_with(".txt")) << name;
        EXPECT_EQ(name.substr(0, name.size() - 4), repeat(unit, name.substr(0, name.size() - 4).size() / unit.size()));
        EXPECT_LE(("." + name + "." + id + ".part").size(), 255u);
        EXPECT_GT(name.size() + unit.size(), 255u - 64 - 7);  // no shorter than needed

        EXPECT_EQ(start(id, sent, 2), std::nullopt);
        chunk(id, "ok");
        Json reply = end(id);
        EXPECT_EQ(reply, saved(id, name, folder_ / name)) << reply.dump();
        EXPECT_EQ(read_file(folder_ / name), "ok");
    }
    // A long tail after the last dot is not an extension.
    EXPECT_EQ(sanitize_file_name("가." + repeat("나", 100)), "가." + repeat("나", 60));
    // A device name that is long only through invalid bytes (each becomes
    // U+FFFD) keeps its "_" within the limit; found by fuzzing.
    std::string device = sanitize_file_name("NUL.tx" + std::string(100, '\xff'));
    EXPECT_TRUE(device.starts_with("_NUL.tx\uFFFD")) << device;
    EXPECT_LE(device.size(), 255u - 64 - 7);
    EXPECT_EQ(sanitize_file_name(device), device);
    // A device name cut at 180 characters keeps its "_" within them, and a
    // cut that then ends in a dot loses the dot: found by fuzzing.
    const std::string at_limit = "NUL.txort.t" + std::string(30, ')') + std::string(7, '%') + "t" +
                                 std::string(30, ')') + std::string(28, '%') + std::string(47, ')') +
                                 std::string(21, '%') + std::string(49, ')');
    const std::string con_cut_at_dot = "CON." + std::string(174, 'x') + ".y";
    const std::pair<std::string, std::string> device_at_limit[] = {
        {at_limit, "_" + at_limit.substr(0, 179)},
        {con_cut_at_dot, "_CON." + std::string(174, 'x')},
        {"CON." + std::string(170, 'x'), "_CON." + std::string(170, 'x')},
    };
    for (const auto& [in, want] : device_at_limit) {
        EXPECT_EQ(sanitize_file_name(in), want) << in;
        EXPECT_EQ(sanitize_file_name(want), want) << want;
    }
    // A stem cut next to a dot does not meet the extension as "..": found by fuzzing.
    std::string dotted = sanitize_file_name(repeat("가", 59) + " ." + repeat("나", 40) + ".hwp");
    EXPECT_EQ(dotted, repeat("가", 59) + ".hwp");
    EXPECT_EQ(sanitize_file_name(dotted), dotted);
}

TEST_F(FileReceiveTest, SavedUnderTheSanitisedNameThenNumberedFreeNames) {
    EXPECT_EQ(transfer("t1", "C:\\fakepath\\report.pdf", "one"), saved("t1", "report.pdf", folder_ / "report.pdf"));
    EXPECT_EQ(transfer("t2", "C:\\fakepath\\report.pdf", "two"),
              saved("t2", "report.pdf", folder_ / "report (1).pdf"));
    EXPECT_EQ(transfer("t3", "report.pdf", "three"), saved("t3", "report.pdf", folder_ / "report (2).pdf"));
    EXPECT_EQ(read_file(folder_ / "report.pdf"), "one");
    EXPECT_EQ(read_file(folder_ / "report (1).pdf"), "two");
    EXPECT_EQ(read_file(folder_ / "report (2).pdf"), "three");

    const std::pair<std::string, std::string> collisions[] = {
        {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"}, {"notes", "notes (1)"}};
    for (const auto& [name, second] : collisions) {
        transfer("a", name, "x");
        EXPECT_EQ(transfer("b", name, "y")["savedPath"], (folder_ / second).string()) << name;
    }

    EXPECT_EQ(transfer("t4", "..\\..\\Windows\\evil.exe", "MZ"), saved("t4", "evil.exe", folder_ / "evil.exe"));
    EXPECT_EQ(transfer("t5", "a/b:c*?.txt", "z"), saved("t5", "b_c__.txt", folder_ / "b_c__.txt"));
    // Nothing else was written, in the folder or beside it.
    EXPECT_EQ(folder_entries(), (std::set<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf",
                                                        "archive.tar.gz", "archive.tar (1).gz", "README", "README (1)",
                                                        "notes", "notes (1)", "evil.exe", "b_c__.txt"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), {}), 1);
}

TEST_F(FileReceiveTest, DeclaredSizeMustBeOneByteToFourGibibytes) {
    EXPECT_EQ(start("big", "big.bin", 4'294'967'296ull), std::nullopt);
    for (const Json& total : {Json(4'294'967'297ull), Json(0), Json(-1), Json(1.5), Json("10"), Json(nullptr)})
        EXPECT_EQ(start("bad", "big.bin", total), refused("bad", "big.bin", kBadSize)) << total.dump();
    // Missing fields: the name "file", size 0.
    EXPECT_EQ(send({{"type", "file_start"}, {"transferId", "x"}}), refused("x", "file", kBadSize));
    EXPECT_EQ(rx_->lock()->open_transfers(), 1u);
}

TEST_F(FileReceiveTest, TransferIdsAreCheckedOnEveryStep) {
    for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a.b"),
                                  std::string("\xEA\xB0\x80")})
        EXPECT_EQ(start(id, "f.txt", 3), refused(id, "f.txt", kBadId)) << id;
    EXPECT_EQ(start(std::string(64, 'Z'), "f.txt", 3), std::nullopt);
    EXPECT_EQ(start("A-z_09", "f.txt", 3), std::nullopt);
    EXPECT_EQ(send({{"type", "file_end"}}), failed("", "unknown", kBadId));
    EXPECT_EQ(end("nope"), failed("nope", "unknown", kNoTransfer));
}

TEST_F(FileReceiveTest, AtMostFourTransfersButAKnownIdMayRestart) {
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_EQ(start(id, "f.txt", 3), std::nullopt);
    EXPECT_EQ(start("e", "f.txt", 3), refused("e", "f.txt", kTooMany));
    EXPECT_EQ(start("b", "g.txt", 2), std::nullopt);
    chunk("b", "hi");
    EXPECT_EQ(end("b"), saved("b", "g.txt", folder_ / "g.txt"));
    EXPECT_EQ(start("e", "f.txt", 3), std::nullopt);
}

TEST_F(FileReceiveTest, RestartWithTheSameIdAndNameKeepsTheNewTransfer) {
    EXPECT_EQ(start("r", "same.txt", 6), std::nullopt);
    chunk("r", "old");
    EXPECT_EQ(start("r", "same.txt", 3), std::nullopt);
    chunk("r", "new");
    EXPECT_EQ(end("r"), saved("r", "same.txt", folder_ / "same.txt"));
    EXPECT_EQ(read_file(folder_ / "same.txt"), "new");
    EXPECT_EQ(folder_entries(), std::set<std::string>{"same.txt"});
}

TEST_F(FileReceiveTest, WrongSizesLeaveNoFile) {
    // Short: the mismatch text with the sanitised name.
    EXPECT_EQ(start("s", "dir\\short.bin", 10), std::nullopt);
    chunk("s", "12345");
    EXPECT_EQ(end("s"), failed("s", "short.bin", kSizeMismatch));
    // One byte too many drops the transfer at that chunk.
    EXPECT_EQ(start("l", "long.bin", 4), std::nullopt);
    chunk("l", "123");
    chunk("l", "45");
    EXPECT_EQ(end("l"), failed("l", "unknown", kNoTransfer));
    // Exactly the declared size, in pieces.
    EXPECT_EQ(start("x", "exact.bin", 5), std::nullopt);
    chunk("x", "123");
    chunk("x", "45");
    EXPECT_EQ(end("x"), saved("x", "exact.bin", folder_ / "exact.bin"));
    EXPECT_EQ(folder_entries(), std::set<std::string>{"exact.bin"});
}

TEST_F(FileReceiveTest, ChunksThatAreNotUsableBase64AreDropped) {
    EXPECT_EQ(start("c", "c.bin", 196'608 + 3), std::nullopt);
    std::string at_limit = base64_encode(std::string(196'608, 'q'));  // 262,144 characters
    ASSERT_EQ(at_limit.size(), 262'144u);
    const Json ignored[] = {
        {{"type", "file_chunk"}, {"transferId", "c"}, {"data", at_limit + "AAAA"}},
        {{"type", "file_chunk"}, {"transferId", "c"}, {"data", "QUJD\n"}},
        {{"type", "file_chunk"}, {"transferId", "c"}, {"data", "QUJ="}},  // trailing bits set: not canonical
        {{"type", "file_chunk"}, {"transferId", "c"}, {"data", 5}},
        {{"type", "file_chunk"}, {"transferId", "c"}, {"data", ""}},
        {{"type", "file_chunk"}, {"transferId", "zz"}, {"data", "QUJD"}},
    };
    for (const Json& m : ignored) EXPECT_EQ(send(m), std::nullopt);
    EXPECT_EQ(send({{"type", "file_chunk"}, {"transferId", "c"}, {"data", at_limit}}), std::nullopt);
    chunk("c", "end");
    EXPECT_EQ(end("c"), saved("c", "c.bin", folder_ / "c.bin"));
    EXPECT_TRUE(read_file(folder_ / "c.bin") == std::string(196'608, 'q') + "end");
}

TEST_F(FileReceiveTest, FiveMegabytesArriveByteIdentical) {
    std::string content(5 * 1024 * 1024, '\0');
    std::mt19937 rng(9);
    for (auto& c : content) c = static_cast<char>(rng());
    EXPECT_EQ(start("big", "video.mp4", content.size()), std::nullopt);
    for (size_t off = 0; off < content.size(); off += 49'152)
        chunk("big", std::string_view(content).substr(off, 49'152));
    EXPECT_EQ(end("big"), saved("big", "video.mp4", folder_ / "video.mp4"));
    EXPECT_TRUE(read_file(folder_ / "video.mp4") == content);
}

TEST_F(FileReceiveTest, ExistingFilesAreNeverReplaced) {
    fs::create_directories(folder_);
    // Every numbered name and the "copy_" name are taken by the user's files.
    write_text(folder_ / "report.pdf", "user");
    for (int n = 1; n <= 999; ++n) write_text(folder_ / ("report (" + std::to_string(n) + ").pdf"), "user");
    write_text(folder_ / "copy_report.pdf", "user copy");
    EXPECT_EQ(transfer("t", "report.pdf", "new"), saved("t", "report.pdf", folder_ / "report (1000).pdf"));
    EXPECT_EQ(read_file(folder_ / "copy_report.pdf"), "user copy");
    EXPECT_EQ(read_file(folder_ / "report (999).pdf"), "user");
    EXPECT_EQ(read_file(folder_ / "report (1000).pdf"), "new");

    // A name whose entry cannot be looked at (a link to nothing) is taken too.
    fs::create_symlink(home_ / "missing", folder_ / "notes.txt");
    EXPECT_EQ(transfer("u", "notes.txt", "n"), saved("u", "notes.txt", folder_ / "notes (1).txt"));
    EXPECT_TRUE(fs::is_symlink(folder_ / "notes.txt"));
    EXPECT_FALSE(fs::exists(home_ / "missing"));
}

TEST_F(FileReceiveTest, SessionEndDeletesUnfinishedTransfers) {
    EXPECT_EQ(start("a", "a.txt", 10), std::nullopt);
    chunk("a", "abc");
    EXPECT_EQ(start("b", "b.txt", 10), std::nullopt);
    EXPECT_EQ(folder_entries(), (std::set<std::string>{".a.txt.a.part", ".b.txt.b.part"}));
    rx_.reset();
    EXPECT_EQ(folder_entries(), std::set<std::string>{});
}

TEST_F(FileReceiveTest, UnusableFolderIsReportedWithTheSystemText) {
    // A file where the download folder should be.
    fs::create_directories(home_ / "Downloads");
    write_text(folder_, "not a folder");
    auto reply = start("a", "a.txt", 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["fileName"], "a.txt");
    EXPECT_FALSE((*reply)["error"].get<std::string>().empty());
    EXPECT_EQ(rx_->lock()->open_transfers(), 0u);
}

TEST_F(FileReceiveTest, OtherMessageTypesAreNotFileMessages) {
    EXPECT_EQ(send({{"type", "ping"}, {"transferId", "a"}}), std::nullopt);
    EXPECT_EQ(send({{"type", "File_End"}, {"transferId", "a"}}), std::nullopt);
}

}  // namespace
}  // namespace mirovex::webrtc_session
