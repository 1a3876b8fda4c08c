// Figures of the WebRTC transport over loopback, two peers in this process:
// set-up time to the first data-channel message and to the first decoded
// picture, data-channel throughput with 1 MiB messages, and the CPU time of
// streaming 1920x1080 at 30 fps of pre-encoded samples.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "common/log.h"
#include "common/runtime.h"
#include "openh264_util.h"
#include "rtc/h264.h"
#include "rtc/peer_connection.h"

using namespace mirovex;
using namespace mirovex::rtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A viewer-like offerer and a host-like answerer, with trickled candidates.
struct Pair {
    std::shared_ptr<PeerConnection> viewer, host;
    std::shared_ptr<LocalSampleTrack> track;
    std::shared_ptr<DataChannel> channel;

    Pair(Runtime& rt, bool video) {
        Configuration vc;
        vc.ice_addresses = {"127.0.0.1"};
        vc.media_engine = register_h264_codecs();
        Configuration hc;
        hc.ice_addresses = {"127.0.0.1"};
        viewer = PeerConnection::create(rt.io().get_executor(), vc);
        host = PeerConnection::create(rt.io().get_executor(), hc);
        if (video) {
            viewer->add_transceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
            track = std::make_shared<LocalSampleTrack>(CodecCapability{"video/H264", 90000, 0, kFmtp, {}}, "video",
                                                       "mirovex-win");
            host->add_track(track);
        }
        channel = viewer->create_data_channel("control");
    }

    Task<> negotiate() {
        // Candidates wait until their side has the other's description.
        auto host_ready = std::make_shared<std::promise<void>>();
        auto ready = std::make_shared<std::shared_future<void>>(host_ready->get_future().share());
        viewer->on_ice_candidate([h = host, ready](std::optional<IceCandidateInit> c) -> Task<> {
            if (!c) co_return;
            ready->wait();
            co_await h->add_ice_candidate(*c);
        });
        auto offer = co_await viewer->create_offer();
        co_await viewer->set_local_description(offer);
        co_await host->set_remote_description(offer);
        host_ready->set_value();
        auto answer = co_await host->create_answer();
        co_await host->set_local_description(answer);
        co_await viewer->set_remote_description(answer);
        host->on_ice_candidate([v = viewer](std::optional<IceCandidateInit> c) -> Task<> {
            if (c) co_await v->add_ice_candidate(*c);
        });
    }

    // Negotiates and waits until both sides are connected (media sent
    // before the receiver has its keys would be lost).
    void wait_connected(Runtime& rt) {
        block_on(rt, [this]() -> Task<> {
            co_await negotiate();
            while (viewer->connection_state() != PeerConnectionState::Connected ||
                   host->connection_state() != PeerConnectionState::Connected)
                co_await sleep_for(1ms);
        });
    }

    void close(Runtime& rt) {
        block_on(rt, [this]() -> Task<> {
            co_await viewer->close();
            co_await host->close();
        });
    }
};

double setup_to_first_message(Runtime& rt) {
    auto start = Clock::now();
    Pair p(rt, false);
    std::promise<void> got;
    p.host->on_data_channel([&got](std::shared_ptr<DataChannel> ch) {
        ch->on_message([&got](DataChannelMessage) { got.set_value(); });
    });
    p.channel->on_open([ch = p.channel]() -> Task<> { co_await ch->send_text("first"); });
    block_on(rt, [&]() -> Task<> { co_await p.negotiate(); });
    got.get_future().wait();
    double ms = ms_since(start);
    p.close(rt);
    return ms;
}

double setup_to_first_picture(Runtime& rt, const std::vector<Bytes>& samples) {
    auto start = Clock::now();
    Pair p(rt, true);
    std::promise<void> decoded;
    p.viewer->on_track([&decoded](std::shared_ptr<RemoteTrack> t) -> Task<> {
        testing::H264Decoder dec;
        H264Depacketizer depack;
        Bytes unit;
        bool done = false;
        try {
            for (;;) {
                RtpPacket pkt = co_await t->read_rtp();
                depack.depacketize(pkt.payload, unit);
                if (!pkt.header.marker) continue;
                if (!done && dec.decode(unit)) {
                    done = true;
                    decoded.set_value();
                }
                unit.clear();
            }
        } catch (const Error&) {
        }
    });
    p.wait_connected(rt);
    auto f = decoded.get_future();
    block_on(rt, [&]() -> Task<> {
        for (size_t i = 0; f.wait_for(0s) != std::future_status::ready; ++i) {
            Sample s(samples[i % samples.size()], std::chrono::system_clock::now(), 33ms);
            co_await p.track->write_sample(std::move(s));
            co_await sleep_for(33ms);
        }
    });
    f.wait();
    double ms = ms_since(start);
    p.close(rt);
    return ms;
}

double throughput_mib_per_s(Runtime& rt, int messages) {
    Pair p(rt, false);
    std::promise<void> all;
    std::atomic<int> received{0};
    p.host->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
        ch->on_message([&](DataChannelMessage) {
            if (++received == messages) all.set_value();
        });
    });
    std::promise<void> opened;
    p.channel->on_open([&opened] { opened.set_value(); });
    block_on(rt, [&]() -> Task<> { co_await p.negotiate(); });
    opened.get_future().wait();
    auto start = Clock::now();
    block_on(rt, [&]() -> Task<> {
        for (int i = 0; i < messages; ++i) {
            Bytes m(1024 * 1024, static_cast<uint8_t>(i));
            co_await p.channel->send_binary(std::move(m));
        }
    });
    all.get_future().wait();
    double secs = ms_since(start) / 1000;
    p.close(rt);
    return messages / secs;
}

struct StreamFigures {
    double cpu_per_second;
    double mbit_per_s;
    long packets;
};

StreamFigures stream_cpu(Runtime& rt, const std::vector<Bytes>& samples, int seconds) {
    Pair p(rt, true);
    std::atomic<long> packets{0};
    p.viewer->on_track([&packets](std::shared_ptr<RemoteTrack> t) -> Task<> {
        try {
            for (;;) {
                (void)co_await t->read_rtp();
                ++packets;
            }
        } catch (const Error&) {
        }
    });
    p.wait_connected(rt);
    size_t bytes = 0;
    double cpu0 = cpu_seconds();
    auto start = Clock::now();
    block_on(rt, [&]() -> Task<> {
        const int frames = seconds * 30;
        for (int i = 0; i < frames; ++i) {
            const Bytes& s = samples[static_cast<size_t>(i) % samples.size()];
            bytes += s.size();
            Sample sample(s, std::chrono::system_clock::now(), 33ms);
            co_await p.track->write_sample(std::move(sample));
            auto next = start + std::chrono::microseconds(33333) * (i + 1);
            if (next > Clock::now()) co_await sleep_for(next - Clock::now());
        }
    });
    double wall = ms_since(start) / 1000;
    double cpu = cpu_seconds() - cpu0;
    p.close(rt);
    return {cpu / wall, bytes * 8 / wall / 1e6, packets.load()};
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    log::install(log::parse_filter("warn").value(), false);
    Runtime rt(4, 2);

    std::printf("Pre-encoding 1920x1080 samples with OpenH264...\n");
    std::vector<Bytes> samples;
    {
        testing::H264Encoder enc(1920, 1080, 8000000, 30, true);
        for (int i = 0; i < 30; ++i) samples.push_back(enc.encode(i, i == 0));
    }
    size_t total = 0;
    for (auto& s : samples) total += s.size();
    std::printf("  %zu samples, %.1f KiB on average, first (IDR) %.1f KiB\n", samples.size(),
                total / 1024.0 / samples.size(), samples[0].size() / 1024.0);

    std::vector<double> msg, pic;
    for (int i = 0; i < 5; ++i) msg.push_back(setup_to_first_message(rt));
    for (int i = 0; i < 5; ++i) pic.push_back(setup_to_first_picture(rt, samples));
    std::sort(msg.begin(), msg.end());
    std::sort(pic.begin(), pic.end());
    std::printf("Set-up to first data-channel message: median %.1f ms (min %.1f, max %.1f, 5 runs)\n", msg[2], msg[0],
                msg[4]);
    std::printf("Set-up to first decoded 1080p picture: median %.1f ms (min %.1f, max %.1f, 5 runs)\n", pic[2], pic[0],
                pic[4]);

    double tp = throughput_mib_per_s(rt, 256);
    std::printf("Data-channel throughput, 256 messages of 1 MiB: %.1f MiB/s\n", tp);

    auto st = stream_cpu(rt, samples, 10);
    std::printf("Streaming 1920x1080 at 30 fps for 10 s (%.1f Mbit/s, %ld RTP packets): CPU %.1f%% of one core "
                "(sender and receiver together, no decoding)\n",
                st.mbit_per_s, st.packets, st.cpu_per_second * 100);
    rt.shutdown();
    return 0;
}
