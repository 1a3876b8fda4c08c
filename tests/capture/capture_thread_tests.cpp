// The capture loop against the stand-in's synthetic desktop: scripted faults
// drive every branch; samples are decoded with OpenH264's decoder.
#include "capture/capture_thread.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "capture/color_convert.h"
#include "common/log.h"
#include "platform/standin/synthetic_desktop.h"

namespace mirovex::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::standin::DesktopEvent;
using platform::standin::DesktopJournalEntry;

struct Received {
    VideoSample sample;
    Clock::time_point at;
    int run = 0;  // the capture run that handed it over
};

template <typename D>
double to_ms(D d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Annex-B NAL unit types of an access unit.
std::vector<int> nal_types(const std::vector<uint8_t>& au) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            i += 2;
        }
    return types;
}
bool is_idr(const std::vector<uint8_t>& au) {
    auto t = nal_types(au);
    return std::find(t.begin(), t.end(), 5) != t.end();
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed
};

class Decoder {
public:
    Decoder() {
        EXPECT_EQ(WelsCreateDecoder(&d_), 0);
        SDecodingParam p{};
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        p.eEcActiveIdc = ERROR_CON_DISABLE;
        EXPECT_EQ(d_->Initialize(&p), 0);
    }
    ~Decoder() {
        d_->Uninitialize();
        WelsDestroyDecoder(d_);
    }
    // The picture of one access unit; none when the decoder reports an error
    // or gives no picture.
    std::optional<Picture> decode(const std::vector<uint8_t>& au) {
        uint8_t* planes[3] = {};
        SBufferInfo info{};
        if (d_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info) != 0) return std::nullopt;
        if (info.iBufferStatus != 1) return std::nullopt;
        Picture pic;
        const auto& b = info.UsrData.sSystemBuffer;
        pic.width = b.iWidth, pic.height = b.iHeight;
        for (int row = 0; row < pic.height; ++row)
            pic.y.insert(pic.y.end(), planes[0] + row * b.iStride[0], planes[0] + row * b.iStride[0] + pic.width);
        for (int row = 0; row < pic.height / 2; ++row) {
            pic.u.insert(pic.u.end(), planes[1] + row * b.iStride[1], planes[1] + row * b.iStride[1] + pic.width / 2);
            pic.v.insert(pic.v.end(), planes[2] + row * b.iStride[1], planes[2] + row * b.iStride[1] + pic.width / 2);
        }
        return pic;
    }

private:
    ISVCDecoder* d_ = nullptr;
};

struct LogLine {
    std::string level, message;
};

class CaptureThreadTest : public testing::Test {
protected:
    void SetUp() override { log::install(log::Filter{}, false); }
    void TearDown() override {
        stop();
        platform::standin::reset_synthetic_desktop();
    }

    void start(uint32_t w, uint32_t h, std::string_view script, std::chrono::milliseconds interval = 16ms) {
        platform::standin::configure_synthetic_desktop(w, h, interval, script);
        // Standard output (the log) is captured while the thread runs.
        testing::internal::CaptureStdout();
        started_ = Clock::now();
        thread_ = std::thread([this] { run_capture_thread(sink(), stop_flag_, runtime_.io().get_executor()); });
    }

    // Collects the samples with their arrival times and the run they come from.
    SampleSink sink(int run = 0) {
        return [this, run](VideoSample s) -> Task<> {
            std::lock_guard<std::mutex> l(mutex_);
            received_.push_back({std::move(s), Clock::now(), run});
            co_return;
        };
    }

    // Sets the stop flag and waits for the thread; how long it took.
    Clock::duration stop() {
        if (!thread_.joinable()) return {};
        auto t0 = Clock::now();
        stop_flag_->store(true);
        thread_.join();
        auto took = Clock::now() - t0;
        output_ += testing::internal::GetCapturedStdout();
        return took;
    }

    // Waits until the runtime (one worker: in order) has run every task
    // handed to it so far.
    void drain_runtime() {
        std::promise<void> done;
        asio::post(runtime_.io(), [&done] { done.set_value(); });
        done.get_future().wait();
    }

    template <typename Pred>
    bool wait_until(Pred pred, Clock::duration limit = 10s) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    size_t sample_count() {
        std::lock_guard<std::mutex> l(mutex_);
        return received_.size();
    }
    size_t sample_count(int run) {
        std::lock_guard<std::mutex> l(mutex_);
        return std::count_if(received_.begin(), received_.end(), [run](const Received& r) { return r.run == run; });
    }
    std::vector<Received> samples() {
        std::lock_guard<std::mutex> l(mutex_);
        return received_;
    }
    static size_t count(const std::vector<DesktopJournalEntry>& j, DesktopEvent e) {
        return std::count_if(j.begin(), j.end(), [e](const auto& x) { return x.event == e; });
    }

    // The capture log lines of the runs so far.
    std::vector<LogLine> log_lines() {
        const std::string& out = output_;
        std::vector<LogLine> lines;
        std::regex re(R"(^\S+\s+(INFO|WARN|ERROR) mirovex_host_win::capture::win_dxgi: (.*)$)");
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl - pos);
            pos = nl == std::string::npos ? out.size() : nl + 1;
            std::smatch m;
            if (std::regex_match(line, m, re)) lines.push_back({m[1], m[2]});
        }
        return lines;
    }

    Runtime runtime_{1, 1};
    std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
    Clock::time_point started_;
    std::string output_;
};

TEST_F(CaptureThreadTest, ScriptedFaultsDriveEveryBranchWithItsLogLineAndWait) {
    start(640, 480, "init_fail*2,frame*2,access_lost,frame*2,error,frame,timeout,map_fail,frame*3");
    ASSERT_TRUE(wait_until([&] {
        auto j = platform::standin::desktop_journal();
        return count(j, DesktopEvent::MapFailed) == 1 && j.back().event == DesktopEvent::Frame &&
               count(j, DesktopEvent::Frame) >= 8;
    }));
    stop();
    auto journal = platform::standin::desktop_journal();
    EXPECT_EQ(platform::standin::open_duplications(), 0);

    // Every turn that acquired something encoded exactly once; the access
    // lost and error turns encoded nothing.
    size_t encoded = count(journal, DesktopEvent::Frame) + count(journal, DesktopEvent::Timeout) +
                     count(journal, DesktopEvent::MapFailed);
    ASSERT_TRUE(wait_until([&] { return sample_count() == encoded; }, 2s)) << sample_count() << " vs " << encoded;
    EXPECT_EQ(count(journal, DesktopEvent::AccessLost), 1u);
    EXPECT_EQ(count(journal, DesktopEvent::Error), 1u);
    EXPECT_EQ(count(journal, DesktopEvent::OpenFailed), 2u);
    EXPECT_EQ(count(journal, DesktopEvent::OpenOk), 3u);

    // The waits: 250 ms after a failed initialisation, 40 ms after access
    // lost, 120 ms after another error.
    size_t waits_checked = 0;
    for (size_t i = 1; i < journal.size(); ++i) {
        if (journal[i].event != DesktopEvent::OpenFailed && journal[i].event != DesktopEvent::OpenOk) continue;
        // The event that sent the loop back to initialisation: a failed open,
        // or an acquire result followed by the release of the duplication.
        size_t cause = i >= 2 && journal[i - 1].event == DesktopEvent::Closed ? i - 2 : i - 1;
        Clock::duration expected = journal[cause].event == DesktopEvent::OpenFailed   ? 250ms
                                   : journal[cause].event == DesktopEvent::AccessLost ? 40ms
                                   : journal[cause].event == DesktopEvent::Error      ? 120ms
                                                                                      : Clock::duration(-1);
        ASSERT_GE(expected, Clock::duration::zero()) << "entry " << i;
        Clock::duration gap = journal[i].at - journal[cause].at;
        EXPECT_GE(gap, expected) << "entry " << i;
        // Generous: a loaded machine wakes sleeping threads late.
        EXPECT_LT(gap, expected * 2 + 150ms) << "entry " << i;
        ++waits_checked;
    }
    EXPECT_EQ(waits_checked, 4u);

    // The access-lost turn did not count as an encode step: the 4th encode
    // step (the second frame after the rebinding) is the forced IDR picture.
    auto got = samples();
    ASSERT_GE(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(is_idr(got[i].sample.data), i == 0 || i == 3) << "sample " << i;

    std::vector<std::pair<std::string, std::string>> expected_log = {
        {"WARN", "DXGI init waiting for active desktop (Access is denied. (0x80070005))..."},
        {"WARN", "DXGI init waiting for active desktop (Access is denied. (0x80070005))..."},
        {"INFO", "DXGI Output Duplication initialized (640x480)"},
        {"INFO", "DXGI desktop switched (UAC / Winlogon) -> rebinding thread desktop"},
        {"INFO", "DXGI Output Duplication initialized (640x480)"},
        {"INFO", "DXGI Output Duplication initialized (640x480)"},
    };
    std::vector<std::pair<std::string, std::string>> logged;
    for (auto& l : log_lines()) logged.emplace_back(l.level, l.message);
    EXPECT_EQ(logged, expected_log);
}

// Y, U and V of a colour as the converter computes them.
std::array<int, 3> yuv_of(platform::standin::Bgra c) {
    uint8_t px[16];
    for (int i = 0; i < 4; ++i) px[i * 4] = c.b, px[i * 4 + 1] = c.g, px[i * 4 + 2] = c.r, px[i * 4 + 3] = 255;
    uint8_t y[4], u[1], v[1];
    bgra_to_i420(px, 8, 2, 2, y, u, v);
    return {y[0], u[0], v[0]};
}

// Y, U and V of the synthetic desktop's bars, sampled at the centre of each
// bar, with the tolerance of a lossy encode.
void expect_bars(const Picture& pic, int frame_w, int frame_h, const char* what) {
    for (int bar = 0; bar < 8; ++bar) {
        int x = bar * frame_w / 8 + frame_w / 16, y = frame_h / 3;
        auto want = yuv_of(platform::standin::synthetic_pixel(0, x, y, frame_w, frame_h));
        EXPECT_NEAR(pic.y[y * pic.width + x], want[0], 6) << what << " bar " << bar;
        EXPECT_NEAR(pic.u[(y / 2) * (pic.width / 2) + x / 2], want[1], 6) << what << " bar " << bar;
        EXPECT_NEAR(pic.v[(y / 2) * (pic.width / 2) + x / 2], want[2], 6) << what << " bar " << bar;
    }
}

TEST_F(CaptureThreadTest, SamplesAreValidH264OfTheDesktopWithForcedIntraStepsAndPacing) {
    start(640, 480, "", 1ms);  // a new picture is always ready: turns are not held up by the desktop
    ASSERT_TRUE(wait_until([&] { return sample_count() >= 20; }));
    stop();
    auto got = samples();

    Decoder decoder;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sample " << i);
        // Intra pictures: the first, then the forced 4th and 13th steps.
        EXPECT_EQ(is_idr(got[i].sample.data), i == 0 || i == 3 || i == 12);
        auto pic = decoder.decode(got[i].sample.data);
        ASSERT_TRUE(pic);
        ASSERT_EQ(pic->width, 640);
        ASSERT_EQ(pic->height, 480);
        expect_bars(*pic, 640, 480, "");
    }

    // Durations: the first is the time since the thread started, the others
    // the time between hand-overs, each raised to 16 ms when shorter (a fast
    // machine hands the first picture over sooner than that).
    auto first = got[0].sample.duration;
    EXPECT_GE(first, 16ms);
    EXPECT_LE(first, std::max<Clock::duration>(16ms, got[0].at - started_));
    for (size_t i = 1; i < got.size(); ++i) {
        auto ts_gap = got[i].sample.timestamp - got[i - 1].sample.timestamp;
        EXPECT_GE(got[i].sample.duration, 16ms) << i;
        EXPECT_NEAR(to_ms(got[i].sample.duration), to_ms(std::max<Clock::duration>(ts_gap, 16ms)), 3.0) << i;
    }
    // Turns follow a schedule of one start every 33 ms, capture and encoding
    // inside it: the average gap is 33 ms, never less, and does not grow by
    // the encoding time (the upper bound leaves room for a loaded machine).
    // (From the fifth sample on: the intra pictures before it take longer to
    // encode, which would shorten the first gaps.)
    auto span = got.back().sample.timestamp - got[4].sample.timestamp;
    double mean_ms = to_ms(span) / static_cast<double>(got.size() - 5);
    EXPECT_GE(mean_ms, 31.5);
    EXPECT_LE(mean_ms, 60.0);
}

TEST_F(CaptureThreadTest, TimeOutBeforeTheFirstFrameEncodesBlack) {
    start(640, 480, "timeout");
    ASSERT_TRUE(wait_until([&] { return sample_count() >= 2; }));
    stop();
    auto got = samples();
    EXPECT_GE(got[0].sample.duration, 35ms);  // the timed-out acquire came first
    Decoder decoder;
    auto black = decoder.decode(got[0].sample.data);
    ASSERT_TRUE(black);
    for (size_t i = 0; i < black->y.size(); i += 97) ASSERT_NEAR(black->y[i], 16, 2) << i;
    for (size_t i = 0; i < black->u.size(); i += 97) {
        ASSERT_NEAR(black->u[i], 128, 2) << i;
        ASSERT_NEAR(black->v[i], 128, 2) << i;
    }
    auto bars = decoder.decode(got[1].sample.data);
    ASSERT_TRUE(bars);
    expect_bars(*bars, 640, 480, "second");
}

TEST_F(CaptureThreadTest, OddModeIsCapturedEvenAndASizeChangeReconfiguresWithAnIntraPicture) {
    start(640, 480, "frame*5,size=1365x767");
    ASSERT_TRUE(wait_until([&] { return sample_count() >= 20; }));
    stop();
    auto got = samples();
    Decoder decoder;
    std::vector<std::pair<int, int>> sizes;
    size_t first_big = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        auto pic = decoder.decode(got[i].sample.data);
        ASSERT_TRUE(pic) << "sample " << i;
        if (sizes.empty() || sizes.back() != std::pair{pic->width, pic->height}) {
            sizes.emplace_back(pic->width, pic->height);
            if (pic->width == 1364) first_big = i;
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 480}, {1364, 766}}));
    EXPECT_EQ(first_big, 5u);
    EXPECT_TRUE(is_idr(got[first_big].sample.data));
    EXPECT_FALSE(is_idr(got[first_big + 1].sample.data));
    std::vector<std::string> info;
    for (auto& l : log_lines()) info.push_back(l.message);
    EXPECT_EQ(info, (std::vector<std::string>{"DXGI Output Duplication initialized (640x480)",
                                              "DXGI desktop switched (UAC / Winlogon) -> rebinding thread desktop",
                                              "DXGI Output Duplication initialized (1364x766)"}));
}

TEST_F(CaptureThreadTest, DesktopOverTheEncoderLimitInitialisesButSendsNothing) {
    start(5120, 2880, "");
    ASSERT_TRUE(wait_until(
        [&] { return count(platform::standin::desktop_journal(), DesktopEvent::Frame) >= 10; }));
    // The thread ends within one turn: at most the acquire under way when
    // the flag is set comes after it. (A turn here makes and converts a
    // 5120 x 2880 picture, whose time is this machine's and its load's.)
    const auto asked = Clock::now();
    stop();
    EXPECT_EQ(platform::standin::open_duplications(), 0);
    size_t acquires_after = 0;
    for (const auto& e : platform::standin::desktop_journal())
        if (e.at > asked && e.event != DesktopEvent::Closed) ++acquires_after;
    EXPECT_LE(acquires_after, 1u);
    drain_runtime();
    EXPECT_EQ(sample_count(), 0u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "DXGI Output Duplication initialized (5120x2880)");
}

TEST_F(CaptureThreadTest, StopFlagEndsTheThreadWithinOneTurn) {
    struct Case {
        const char* script;
        std::chrono::milliseconds interval;
        Clock::duration limit;  // one turn of that state, plus scheduling slack
    };
    const Case cases[] = {
        {"", 16ms, 35ms + 33ms + 60ms},                   // capturing a changing desktop
        {"", 0ms, 35ms + 33ms + 60ms},                    // static desktop: acquires time out
        {"init_fail*1000", 16ms, 250ms + 60ms},           // initialisation keeps failing
        {"frame*3,error*1000", 16ms, 120ms + 250ms},      // errors, then (fresh opens) errors again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        stop_flag_->store(false);
        start(640, 480, c.script, c.interval);
        std::this_thread::sleep_for(400ms);
        auto took = stop();
        EXPECT_LT(took, c.limit);
        EXPECT_EQ(platform::standin::open_duplications(), 0);
    }
}

// Runs on a runtime of several workers, where the worker that takes a sample
// may be held up (as a preempted one is) while others take later samples: the
// samples still reach the track in the order they were encoded, a run's after
// the previous run's, and each run starts with an intra picture.
TEST_F(CaptureThreadTest, RunsOfOneShareTakeTurnsAndEachStartsWithAnIntraPicture) {
    platform::standin::configure_synthetic_desktop(640, 480, 16ms, "");
    Runtime workers{4, 1};
    auto share = std::make_shared<CaptureShare>();
    EncoderPreparer inline_preparer([](std::function<void()> job) { job(); });
    inline_preparer.prepare(share, 640, 480);
    ASSERT_TRUE(share->encoder_ready());

    std::atomic<size_t> first_calls{0};
    SampleSink record_first = sink(1);
    SampleSink first_sink = [&first_calls, record_first](VideoSample s) -> Task<> {
        // The fifth sample's worker stalls for several turns before it gets on.
        if (++first_calls == 5) std::this_thread::sleep_for(200ms);
        co_await record_first(std::move(s));
    };
    auto first_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread first([&] { run_capture_thread(first_sink, first_stop, workers.io().get_executor(), share); });
    ASSERT_TRUE(wait_until([&] { return first_calls >= 5; }));
    // The second run starts while the first is still in its turn: it waits
    // for the first to end and goes on with the same encoder.
    first_stop->store(true);
    std::thread second([&] { run_capture_thread(sink(2), stop_flag_, workers.io().get_executor(), share); });
    first.join();
    ASSERT_TRUE(wait_until([&] { return sample_count(2) >= 3; }));
    stop_flag_->store(true);
    second.join();
    // Every sample of the first run that reached the sink has been recorded.
    ASSERT_TRUE(wait_until([&] { return sample_count(1) == first_calls; }));

    auto journal = platform::standin::desktop_journal();
    int open = 0, most = 0;
    for (const auto& e : journal) {
        open += e.event == DesktopEvent::OpenOk ? 1 : e.event == DesktopEvent::Closed ? -1 : 0;
        most = std::max(most, open);
    }
    EXPECT_EQ(count(journal, DesktopEvent::OpenOk), 2u);
    EXPECT_EQ(most, 1);

    auto got = samples();
    std::string runs;
    for (const auto& r : got) runs += static_cast<char>('0' + r.run);
    const size_t first_run = sample_count(1);
    ASSERT_GE(first_run, 5u);
    EXPECT_EQ(runs, std::string(first_run, '1') + std::string(got.size() - first_run, '2'));
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_TRUE(got[i - 1].sample.timestamp < got[i].sample.timestamp) << "sample " << i << " was built first";
    EXPECT_TRUE(is_idr(got[0].sample.data));
    EXPECT_TRUE(is_idr(got[first_run].sample.data));
    EXPECT_FALSE(is_idr(got[first_run + 1].sample.data));
    Decoder decoder;  // one decoder across both runs: one continuous stream
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(decoder.decode(got[i].sample.data)) << "sample " << i;
}

// Jobs of a preparer kept until the test runs them.
struct HeldJobs {
    std::vector<std::function<void()>> jobs;
    EncoderPreparer::Post post() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
};

// Requests that come while a job waits or runs replace each other: only the
// newest is made, by the one job; a share closed or gone before its turn
// costs nothing, and the next request starts a job again.
TEST(EncoderPreparerTest, OnlyTheNewestRequestIsMadeAndOneJobServesThemAll) {
    HeldJobs held;
    EncoderPreparer preparer(held.post());
    auto a = std::make_shared<CaptureShare>(), b = std::make_shared<CaptureShare>(),
         c = std::make_shared<CaptureShare>();
    preparer.prepare(a, 1920, 1080);
    preparer.prepare(b, 1920, 1080);
    preparer.prepare(c, 1920, 1080);
    ASSERT_EQ(held.jobs.size(), 1u);
    auto t0 = Clock::now();
    held.jobs[0]();
    const auto made = Clock::now() - t0;
    EXPECT_FALSE(a->encoder_ready());
    EXPECT_FALSE(b->encoder_ready());
    EXPECT_TRUE(c->encoder_ready());

    auto closed = std::make_shared<CaptureShare>(), gone = std::make_shared<CaptureShare>();
    preparer.prepare(closed, 1920, 1080);
    closed->close();
    ASSERT_EQ(held.jobs.size(), 2u);
    t0 = Clock::now();
    held.jobs[1]();
    preparer.prepare(gone, 1920, 1080);
    gone.reset();
    ASSERT_EQ(held.jobs.size(), 3u);
    held.jobs[2]();
    const auto skipped = Clock::now() - t0;
    EXPECT_FALSE(closed->encoder_ready());
    EXPECT_LT(skipped * 4, made);  // neither was made

    auto next = std::make_shared<CaptureShare>();
    preparer.prepare(next, 640, 480);
    ASSERT_EQ(held.jobs.size(), 4u);
    held.jobs[3]();
    EXPECT_TRUE(next->encoder_ready());
}

// However requests and closes interleave, one job runs at a time, and the
// newest open share ends with the encoder.
TEST(EncoderPreparerTest, OneJobAtATimeAndTheNewestOpenShareGetsTheEncoder) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::atomic<int> in_flight{0}, most{0};
    EncoderPreparer preparer([&](std::function<void()> job) {
        std::lock_guard lock(mutex);
        threads.emplace_back([&, job = std::move(job)] {
            const int n = ++in_flight;
            int seen = most.load();
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
            job();
            --in_flight;
        });
    });
    std::vector<std::shared_ptr<CaptureShare>> shares;
    for (int i = 0; i < 30; ++i) {
        if (!shares.empty()) shares.back()->close();  // the offer that replaces a session closes it first
        shares.push_back(std::make_shared<CaptureShare>());
        preparer.prepare(shares.back(), 1280, 720);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
    }
    for (size_t i = 0;; ++i) {
        std::unique_lock lock(mutex);
        if (i >= threads.size()) break;
        std::thread t = std::move(threads[i]);
        lock.unlock();
        t.join();
    }
    EXPECT_EQ(most, 1);
    for (size_t i = 0; i + 1 < shares.size(); ++i) EXPECT_FALSE(shares[i]->encoder_ready()) << "share " << i;
    EXPECT_TRUE(shares.back()->encoder_ready());
    shares.back()->close();
    EXPECT_FALSE(shares.back()->encoder_ready());  // released by the close
}

// The capture opens while the share's encoder is still being made; the first
// picture follows once it is ready. A thread waiting for a preparation that
// never comes ends when the session closes the share.
TEST_F(CaptureThreadTest, TheCaptureOpensWhileTheEncoderIsMadeAndAClosedShareEndsTheWait) {
    platform::standin::configure_synthetic_desktop(640, 480, 16ms, "");
    HeldJobs held;
    EncoderPreparer preparer(held.post());
    auto share = std::make_shared<CaptureShare>();
    preparer.prepare(share, 640, 480);
    std::thread run([&] { run_capture_thread(sink(), stop_flag_, runtime_.io().get_executor(), share); });
    ASSERT_TRUE(wait_until([] { return platform::standin::open_duplications() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sample_count(), 0u);
    ASSERT_EQ(held.jobs.size(), 1u);
    held.jobs[0]();
    ASSERT_TRUE(wait_until([&] { return sample_count() >= 3; }));
    stop_flag_->store(true);
    run.join();
    EXPECT_TRUE(is_idr(samples()[0].sample.data));
    EXPECT_TRUE(share->encoder_ready());  // handed back for the next run

    auto closing = std::make_shared<CaptureShare>();
    preparer.prepare(closing, 640, 480);
    ASSERT_EQ(held.jobs.size(), 2u);  // held: the preparation never comes
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const size_t before = sample_count();
    std::thread waiting([&] { run_capture_thread(sink(), stop, runtime_.io().get_executor(), closing); });
    ASSERT_TRUE(wait_until([] { return platform::standin::open_duplications() == 1; }));
    const auto t0 = Clock::now();
    stop->store(true);
    closing->close();
    waiting.join();
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_EQ(sample_count(), before);
    EXPECT_EQ(platform::standin::open_duplications(), 0);
    held.jobs[1]();
    EXPECT_FALSE(closing->encoder_ready());
}

TEST(IntraRequestsTest, AtMostOnePerSpacingAndNoRequestLost) {
    IntraRequests r;
    const Clock::time_point t0 = Clock::now();
    EXPECT_FALSE(r.take(t0));  // nothing asked
    r.request();
    EXPECT_TRUE(r.take(t0));
    EXPECT_FALSE(r.take(t0 + 1ms));  // taken once
    // A burst right after: held until the spacing has passed, then one.
    for (int i = 0; i < 20; ++i) r.request();
    EXPECT_FALSE(r.take(t0 + 100ms));
    EXPECT_FALSE(r.take(t0 + 299ms));
    EXPECT_TRUE(r.take(t0 + 300ms));
    EXPECT_FALSE(r.take(t0 + 400ms));
    // Long after the last one, a request is answered at once.
    r.request();
    EXPECT_TRUE(r.take(t0 + 2s));
}

TEST_F(CaptureThreadTest, AnIntraRequestMakesTheNextPictureAnIntraPicture) {
    platform::standin::configure_synthetic_desktop(640, 480, 1ms, "");
    auto requests = std::make_shared<IntraRequests>();
    auto share = std::make_shared<CaptureShare>(requests);
    std::thread run([&] { run_capture_thread(sink(), stop_flag_, runtime_.io().get_executor(), share); });
    ASSERT_TRUE(wait_until([&] { return sample_count() >= 20; }));  // past the forced steps
    const size_t asked_at = sample_count();
    requests->request();
    ASSERT_TRUE(wait_until([&] { return sample_count() >= asked_at + 12; }));
    stop_flag_->store(true);
    run.join();
    auto got = samples();
    std::vector<size_t> intra;
    for (size_t i = 13; i < got.size(); ++i)
        if (is_idr(got[i].sample.data)) intra.push_back(i);
    // The next picture encoded (samples reach the sink a little after the
    // encode, so one or two may have been on their way).
    ASSERT_EQ(intra.size(), 1u);
    EXPECT_GE(intra[0], asked_at);
    EXPECT_LE(intra[0], asked_at + 3);
}

TEST_F(CaptureThreadTest, SpawnedThreadIsNamedAndDetached) {
    platform::standin::configure_synthetic_desktop(640, 480, 16ms, "");
    spawn_capture_thread(sink(), stop_flag_, runtime_.io().get_executor());
    auto named_threads = [] {
        int n = 0;
        DIR* dir = opendir("/proc/self/task");
        while (dirent* e = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "mirovex-dxgi-h2") ++n;
        }
        closedir(dir);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return sample_count() >= 3; }));
    EXPECT_EQ(named_threads(), 1);
    stop_flag_->store(true);
    EXPECT_TRUE(wait_until([&] { return named_threads() == 0; }, 1s));
    EXPECT_EQ(platform::standin::open_duplications(), 0);
}

TEST(LogicalScreenSize, AtLeast640x480AndEven) {
    struct Case {
        uint32_t w, h, want_w, want_h;
    };
    const Case cases[] = {
        {600, 400, 640, 480},   {1921, 1081, 1920, 1080}, {1366, 767, 1366, 766},
        {640, 480, 640, 480},   {641, 481, 640, 480},     {2560, 1440, 2560, 1440},
    };
    for (const Case& c : cases) {
        platform::standin::configure_synthetic_desktop(c.w, c.h, 16ms, "");
        auto s = logical_screen_size();
        EXPECT_EQ(s.width, c.want_w) << c.w;
        EXPECT_EQ(s.height, c.want_h) << c.h;
    }
    platform::standin::reset_synthetic_desktop();
}

}  // namespace
}  // namespace mirovex::capture
