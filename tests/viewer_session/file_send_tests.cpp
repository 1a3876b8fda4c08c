#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "peer_fixture.h"
#include "viewer_session/file_send.h"

using namespace mirovex;
using namespace mirovex::viewer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A channel that records every message; it can refuse sends from a given
// message on and report a fixed buffered amount.
struct FakeChannel {
    std::vector<Json> sent;              // what the channel took
    std::vector<std::string> attempts;   // the type of every send, taken or not
    size_t refuse_from = SIZE_MAX;
    size_t buffered = 0;
    size_t buffered_reads = 0;

    FileSendChannel channel() {
        FileSendChannel c;
        c.send_text = [this](std::string text) -> Task<bool> { return record(std::move(text)); };
        c.buffered_amount = [this] {
            ++buffered_reads;
            return buffered;
        };
        return c;
    }
    Task<bool> record(std::string text) {
        Json message = *parse_json(text);
        attempts.push_back(message["type"]);
        if (attempts.size() > refuse_from) co_return false;
        sent.push_back(std::move(message));
        co_return true;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& m : sent) t.push_back(m["type"]);
        return t;
    }
};

class FileSend : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("mirovex-file-send-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string& name, size_t size) {
        std::ofstream out(dir / name, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 + 7));
        return (dir / name).string();
    }
    // Runs one task; returns the upload percents the window was told, in order.
    std::vector<int> run(std::vector<std::string> paths, FileSendLimits limits = {}) {
        std::vector<int> shown;
        auto on_state = [&] { shown.push_back(ui->fields.lock()->upload_percent); };
        block_on(rt, [&]() -> Task<> { co_await send_dropped_file(paths, fake.channel(), ui, on_state, limits); });
        return shown;
    }

    Runtime rt{2, 1};
    fs::path dir;
    FakeChannel fake;
    std::shared_ptr<ViewerUiState> ui = make_viewer_ui_state("PC", "windows");
};

}  // namespace

TEST_F(FileSend, ChunkBoundaryOneFullChunkAndOneByteMore) {
    const auto one = file("one.bin", 49'152);
    const auto two = file("두 번째.bin", 49'153);
    run({one, two});
    ASSERT_EQ(fake.types(), (std::vector<std::string>{"file_start", "file_chunk", "file_end", "file_start",
                                                      "file_chunk", "file_chunk", "file_end"}));
    EXPECT_EQ(fake.sent[0]["fileName"], "one.bin");
    EXPECT_EQ(fake.sent[0]["totalBytes"], 49'152);
    EXPECT_EQ(fake.sent[1]["data"].get<std::string>().size(), 65'536u);
    EXPECT_EQ(fake.sent[3]["fileName"], "두 번째.bin");
    const std::string last = fake.sent[5]["data"];
    EXPECT_EQ(last.size(), 4u);
    EXPECT_EQ(last.substr(2), "==");
    // The chunks carry the file's bytes in order.
    Bytes joined = *base64_decode(fake.sent[4]["data"].get<std::string>());
    const Bytes tail = *base64_decode(last);
    joined.insert(joined.end(), tail.begin(), tail.end());
    std::ifstream in(two, std::ios::binary);
    const Bytes original((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(joined, original);
    // Every message of one file carries the same id; the second file's ends
    // with its index.
    const std::string id = fake.sent[3]["transferId"];
    EXPECT_TRUE(id.starts_with("wintx_"));
    EXPECT_TRUE(id.ends_with("_1"));
    for (size_t i = 4; i < 7; ++i) EXPECT_EQ(fake.sent[i]["transferId"], id);
    EXPECT_NE(fake.sent[0]["transferId"], id);
}

TEST_F(FileSend, FoldersEmptyMissingAndOversizedFilesAreSkippedButKeepTheirIndex) {
    fs::create_directories(dir / "folder");
    const auto empty = file("empty.bin", 0);
    const auto big = file("big.bin", 11);
    const auto fits = file("fits.bin", 10);
    FileSendLimits limits;
    limits.max_file_bytes = 10;  // stands in for 4 GiB: sizes up to it are sent
    run({(dir / "folder").string(), empty, (dir / "missing.bin").string(), big, fits}, limits);
    ASSERT_EQ(fake.types(), (std::vector<std::string>{"file_start", "file_chunk", "file_end"}));
    EXPECT_EQ(fake.sent[0]["fileName"], "fits.bin");
    EXPECT_TRUE(fake.sent[0]["transferId"].get<std::string>().ends_with("_4"));
    const auto m = ui->fields.lock();
    EXPECT_FALSE(m->upload_name.has_value());
    EXPECT_EQ(m->upload_percent, 0);
}

TEST_F(FileSend, ProgressMovesInStepsOfAtLeastFourPercentAndEndsAt100ThenClears) {
    const auto mb = file("mb.bin", 1'000'000);
    const auto shown = run({mb});
    // Label set (0), then one value per chunk that moved at least 4 points,
    // 100, and the cleared label (0).
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown[shown.size() - 2], 100);
    EXPECT_EQ(shown.back(), 0);
    // Between the first and the last chunk each shown step is 4 or more.
    for (size_t i = 0; i + 3 < shown.size(); ++i) EXPECT_GE(shown[i + 1] - shown[i], 4) << "step " << i;
    EXPECT_LE(shown.size(), 27u);
    EXPECT_EQ(fake.types().size(), 2u + (1'000'000 + 49'151) / 49'152);
}

TEST_F(FileSend, FullChannelMakesEachChunkWaitItsLimitThenGoAnyway) {
    const auto f = file("slow.bin", 49'152 * 2);
    fake.buffered = 262'145;  // one byte over the limit, for good
    FileSendLimits limits;
    limits.chunk_pause = 5ms;
    limits.max_waits = 6;
    const auto start = std::chrono::steady_clock::now();
    run({f}, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fake.types().size(), 4u);
    EXPECT_GE(took, 2 * 6 * 5ms);
    EXPECT_EQ(fake.buffered_reads, 2u * 7) << "one look before each wait and one after the last";
    // At the limit itself nothing waits.
    fake = FakeChannel{};
    fake.buffered = 262'144;
    run({f}, limits);
    EXPECT_EQ(fake.buffered_reads, 2u);
}

TEST_F(FileSend, FailedChunkEndsTheFileWhichStillSendsItsEndAndTheNextFileIsTried) {
    const auto a = file("a.bin", 49'152 * 3);
    const auto b = file("b.bin", 5);
    fake.refuse_from = 2;  // file_start and the first chunk go; then the channel is closed
    run({a, b});
    EXPECT_EQ(fake.types(), (std::vector<std::string>{"file_start", "file_chunk"}));
    EXPECT_EQ(fake.attempts, (std::vector<std::string>{"file_start", "file_chunk", "file_chunk", "file_end",
                                                       "file_start", "file_chunk", "file_end"}));
}

// The same task on a real "control" channel: the host side receives the
// messages whole and in order.
using FileSendPeers = rtc::testing::PeerPair;
TEST_F(FileSendPeers, FileArrivesOnARealDataChannel) {
    const fs::path path = fs::temp_directory_path() / ("mirovex-file-send-real-" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < 49'153; ++i) out.put(static_cast<char>(i * 13));
    }
    make(a);
    make(b);
    auto channel = a.pc->create_data_channel("control");
    rtc::testing::Mailbox<std::string> received;
    connect();
    auto remote = b.channels.next();
    ASSERT_TRUE(remote);
    (*remote)->on_message([&](rtc::DataChannelMessage m) { received.push(std::string(m.text())); });
    rtc::testing::Mailbox<bool> opened;
    channel->on_open([&] { opened.push(true); });
    ASSERT_TRUE(opened.next());
    auto ui = make_viewer_ui_state("PC", "windows");
    const std::vector<std::string> paths{path.string()};
    block_on(*rt, [&]() -> Task<> { co_await send_dropped_file(paths, channel, ui, [] {}); });
    std::vector<std::string> types;
    Bytes data;
    for (int i = 0; i < 4; ++i) {
        auto m = received.next();
        ASSERT_TRUE(m);
        const Json j = *parse_json(*m);
        types.push_back(j["type"]);
        if (j["type"] == "file_chunk") {
            const Bytes part = *base64_decode(j["data"].get<std::string>());
            data.insert(data.end(), part.begin(), part.end());
        }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"file_start", "file_chunk", "file_chunk", "file_end"}));
    EXPECT_EQ(data.size(), 49'153u);
    EXPECT_EQ(data[49'152], static_cast<uint8_t>(49'152 * 13));
    fs::remove(path);
}

TEST_F(FileSend, OpeningAndReadingStayOffTheRuntimeThreads) {
    // Opening a FIFO waits for a writer, as a slow disk or share would: on
    // the runtime's only worker that would stall every other task.
    Runtime one{1, 1};
    const fs::path fifo = dir / "slow";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = file("a.bin", 10);
    auto finished = std::make_shared<std::promise<void>>();
    auto sent = finished->get_future();
    std::vector<std::string> paths{fifo.string(), real};
    spawn_detached(one, [this, paths, finished]() -> Task<> {
        co_await send_dropped_file(paths, fake.channel(), ui, [] {});
        finished->set_value();
    });
    auto ticked = std::make_shared<std::promise<void>>();
    auto tick = ticked->get_future();
    std::this_thread::sleep_for(100ms);  // the open has begun
    spawn_detached(one, [ticked]() -> Task<> {
        co_await sleep_for(10ms);
        ticked->set_value();
    });
    const bool runtime_free = tick.wait_for(5s) == std::future_status::ready;
    // A writer lets the open end; the FIFO is empty and skipped.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(runtime_free);
    ASSERT_EQ(fake.types(), (std::vector<std::string>{"file_start", "file_chunk", "file_end"}));
    EXPECT_TRUE(fake.sent[0]["transferId"].get<std::string>().ends_with("_1"));
}
