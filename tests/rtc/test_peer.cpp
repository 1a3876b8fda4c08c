// A peer of our own in a process of its own, driven by JSON lines on
// standard input and reporting JSON lines on standard output. The Python
// tests use it against aiortc and against another instance of itself.
//
// Roles: "viewer" offers receive-only H.264 (the viewer's codec list) and a
// "control" channel, decodes what arrives with OpenH264 and asks for key
// frames; "host" answers with an H.264 track, streams encoded pictures on
// request and forces a key frame when asked for one.
//
// Commands: init {role, disconnected_ms?, failed_ms?, ice_servers?}, offer {gathering_ms?}, remote {type, sdp},
// candidate {candidate}, send {text} | {size}, stream {frames}, close.
// Events: description, candidate, state, ice_state, channel_open, message,
// channel_closed, frame, pli, error, closed.
#include <atomic>
#include <iostream>
#include <mutex>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/runtime.h"
#include "openh264_util.h"
#include "rtc/h264.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp.h"

using namespace mirovex;
using namespace mirovex::rtc;
using namespace std::chrono_literals;

namespace {

std::mutex out_mutex;
void emit(Json j) {
    std::string line = to_compact_json(j);
    std::lock_guard lock(out_mutex);
    std::cout << line << "\n" << std::flush;
}
void emit_error(const std::string& what) { emit({{"event", "error"}, {"message", what}}); }

uint32_t fnv1a(const Bytes& b) {
    uint32_t h = 2166136261u;
    for (uint8_t c : b) h = (h ^ c) * 16777619u;
    return h;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return b;
}

struct Driver {
    explicit Driver(Runtime& r) : rt(r) {}
    Runtime& rt;
    std::string role;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<LocalSampleTrack> track;
    std::shared_ptr<RtpSender> sender;
    std::mutex m;
    std::shared_ptr<DataChannel> channel;
    std::atomic<bool> want_idr{true};

    void adopt(std::shared_ptr<DataChannel> ch) {
        {
            std::lock_guard lock(m);
            channel = ch;
        }
        std::string label = ch->label();
        ch->on_open([label] { emit({{"event", "channel_open"}, {"label", label}}); });
        ch->on_close([label] { emit({{"event", "channel_closed"}, {"label", label}}); });
        ch->on_message([ch](DataChannelMessage msg) -> Task<> {
            if (!msg.is_string) {
                emit({{"event", "message"}, {"binary", msg.data.size()}, {"hash", fnv1a(msg.data)}});
                co_return;
            }
            std::string text(msg.text());
            emit({{"event", "message"}, {"text", text.size() <= 256 ? text : text.substr(0, 256)}, {"length", text.size()}});
            if (text.rfind("ping", 0) == 0) {
                std::string reply = "pong" + text.substr(4);
                co_await ch->send_text(std::move(reply));
            }
        });
    }

    void init(const Json& cmd) {
        role = cmd.value("role", "viewer");
        Configuration cfg;
        cfg.ice_addresses = ice_addresses_from_environment();
        if (cfg.ice_addresses.empty()) cfg.ice_addresses = {"127.0.0.1"};
        if (cmd.contains("disconnected_ms")) cfg.disconnected_timeout = std::chrono::milliseconds(cmd["disconnected_ms"].get<int>());
        if (cmd.contains("failed_ms")) cfg.failed_timeout = std::chrono::milliseconds(cmd["failed_ms"].get<int>());
        if (role == "viewer") cfg.media_engine = register_h264_codecs();
        if (cmd.contains("ice_servers")) cfg.ice_servers = {IceServer{cmd["ice_servers"].get<std::vector<std::string>>(), "", ""}};
        pc = PeerConnection::create(rt.io().get_executor(), cfg);
        pc->on_ice_candidate([](std::optional<IceCandidateInit> c) {
            if (c) emit({{"event", "candidate"}, {"candidate", to_json(*c)}});
        });
        pc->on_connection_state_change([](PeerConnectionState s) { emit({{"event", "state"}, {"state", to_string(s)}}); });
        pc->on_ice_connection_state_change(
            [](IceConnectionState s) { emit({{"event", "ice_state"}, {"state", to_string(s)}}); });
        pc->on_data_channel([this](std::shared_ptr<DataChannel> ch) { adopt(ch); });
        if (role == "viewer") {
            pc->add_transceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
            adopt(pc->create_data_channel("control"));
            pc->on_track([pc = pc](std::shared_ptr<RemoteTrack> t) -> Task<> { co_await receive_video(pc, t); });
        } else {
            track = std::make_shared<LocalSampleTrack>(
                CodecCapability{"video/H264", 90000, 0,
                                "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
                "video", "mirovex-win");
            sender = pc->add_track(track);
            spawn_detached(rt, [this]() -> Task<> { co_await drain_rtcp(); });
        }
    }

    Task<> drain_rtcp() {
        uint8_t buf[1500];
        try {
            for (;;) {
                size_t n = co_await sender->read_rtcp(buf);
                if (rtcp::requests_keyframe(std::span<const uint8_t>(buf, n), sender->ssrc())) {
                    want_idr = true;
                    emit({{"event", "pli"}});
                }
            }
        } catch (const Error&) {
        }
    }

    // The viewer's way: a new timestamp or the marker ends an access unit; a
    // gap or a bad payload drops the unit and asks for a key frame.
    static Task<> receive_video(std::shared_ptr<PeerConnection> pc, std::shared_ptr<RemoteTrack> t) {
        emit({{"event", "track"}, {"payload_type", t->codec().payload_type}, {"fmtp", t->codec().capability.sdp_fmtp_line}});
        auto pli = [pc, ssrc = t->ssrc()]() -> Task<> {
            try {
                Bytes p = rtcp::picture_loss_indication(0, ssrc);
                co_await pc->write_rtcp(std::move(p));
            } catch (const Error&) {
            }
        };
        co_await pli();
        testing::H264Decoder decoder;
        H264Depacketizer depack;
        Bytes unit;
        std::optional<uint16_t> prev_seq;
        std::optional<uint32_t> prev_ts;
        int frames = 0;
        auto flush = [&] {
            if (!unit.empty() && decoder.decode(unit)) {
                ++frames;
                emit({{"event", "frame"}, {"count", frames}, {"width", decoder.width()}, {"height", decoder.height()}});
            }
            unit.clear();
        };
        try {
            for (;;) {
                RtpPacket p = co_await t->read_rtp();
                bool loss = prev_seq && !rtp::sequence_follows(*prev_seq, p.header.sequence_number);
                prev_seq = p.header.sequence_number;
                if (loss) {
                    depack.reset();
                    unit.clear();
                    co_await pli();
                }
                if (p.payload.empty()) continue;
                if (prev_ts && *prev_ts != p.header.timestamp) flush();
                prev_ts = p.header.timestamp;
                bool bad = false;
                try {
                    depack.depacketize(p.payload, unit);
                } catch (const H264DepacketizeError&) {
                    bad = true;
                }
                if (bad) {
                    depack.reset();
                    unit.clear();
                    co_await pli();
                    continue;
                }
                if (p.header.marker) flush();
            }
        } catch (const Error&) {
        }
    }

    // The local description once gathering is complete, or after `wait`.
    Task<> describe(GatheringCompleteSignal gathered, std::chrono::milliseconds wait = 2s) {
        co_await gathered.wait_for(wait);
        auto d = pc->local_description();
        emit({{"event", "description"}, {"type", d->type == SdpType::Offer ? "offer" : "answer"}, {"sdp", d->sdp}});
    }

    Task<> handle(Json cmd) {
        const std::string name = cmd.value("cmd", "");
        if (name == "offer") {
            auto gathered = pc->gathering_complete_promise();
            auto offer = co_await pc->create_offer();
            co_await pc->set_local_description(offer);
            co_await describe(gathered, std::chrono::milliseconds(cmd.value("gathering_ms", 2000)));
        } else if (name == "remote") {
            SessionDescription d{cmd["type"] == "offer" ? SdpType::Offer : SdpType::Answer, cmd["sdp"].get<std::string>()};
            co_await pc->set_remote_description(d);
            if (d.type == SdpType::Offer) {
                auto answer = co_await pc->create_answer();
                auto gathered = pc->gathering_complete_promise();
                co_await pc->set_local_description(answer);
                co_await describe(gathered);
            }
        } else if (name == "candidate") {
            auto c = ice_candidate_from_json(cmd["candidate"]);
            if (!c) throw Error("unreadable candidate");
            co_await pc->add_ice_candidate(*c);
        } else if (name == "send") {
            std::shared_ptr<DataChannel> ch;
            {
                std::lock_guard lock(m);
                ch = channel;
            }
            if (!ch) throw Error("no channel");
            if (cmd.contains("text")) {
                std::string text = cmd["text"].get<std::string>();
                co_await ch->send_text(std::move(text));
            } else {
                Bytes b = pattern(cmd["size"].get<size_t>());
                co_await ch->send_binary(std::move(b));
            }
        } else if (name == "stream") {
            int frames = cmd.value("frames", 30);
            spawn_detached(rt, [this, frames]() -> Task<> { co_await stream(frames); });
        } else if (name == "close") {
            co_await pc->close();
            emit({{"event", "closed"}});
        } else {
            throw Error("unknown command " + name);
        }
    }

    Task<> stream(int frames) {
        testing::H264Encoder enc(320, 240, 400000, 30);
        for (int i = 0; i < frames; ++i) {
            Sample s{enc.encode(i, want_idr.exchange(false)), std::chrono::system_clock::now(), 33ms};
            try {
                co_await track->write_sample(std::move(s));
            } catch (const Error& e) {
                emit_error(e.message());
                co_return;
            }
            co_await sleep_for(33ms);
        }
        emit({{"event", "streamed"}, {"frames", frames}});
    }
};

}  // namespace

int main() {
    log::install(log::parse_filter(std::getenv("MIROVEX_LOG") ? std::getenv("MIROVEX_LOG") : "warn").value_or(log::Filter{}),
                 false);
    prepare_connections();
    Runtime rt(2, 2);
    Driver d(rt);
    std::string line;
    bool closed = false;
    while (std::getline(std::cin, line)) {
        auto cmd = parse_json(line);
        if (!cmd || !cmd->is_object()) {
            emit_error("bad command");
            continue;
        }
        try {
            if ((*cmd)["cmd"] == "init")
                d.init(*cmd);
            else
                block_on(rt, [&]() -> Task<> { co_await d.handle(*cmd); });
        } catch (const std::exception& e) {
            emit_error(e.what());
        }
        if ((*cmd)["cmd"] == "close") {
            closed = true;
            break;
        }
    }
    if (d.pc && !closed) block_on(rt, [&]() -> Task<> { co_await d.pc->close(); });
    d.pc.reset();
    rt.shutdown();
    return 0;
}
