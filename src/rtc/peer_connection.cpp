#include "rtc/peer_connection.h"

#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wake_signal.h"
#include "rtc/certificate.h"
#include "rtc/data_channel_impl.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_queue.h"
#include "rtc/h264.h"
#include "rtc/ice_transport.h"
#include "rtc/log_targets.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp.h"
#include "rtc/srtp_transport.h"

namespace mirovex::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;  // advertised a=max-message-size
constexpr size_t kDefaultRemoteMessageSize = 65536;   // when the peer advertises none (RFC 8841)
constexpr uint16_t kSctpPort = 5000;
constexpr size_t kRtpPacketSize = 1200;
constexpr size_t kMaxH264Payload = kRtpPacketSize - rtp::kHeaderSize;
constexpr size_t kRemoteTrackQueue = 4096;
constexpr size_t kRtcpQueue = 64;
constexpr size_t kEarlyDatagrams = 16;
constexpr auto kResolveBudget = 1500ms;

uint32_t random32() {
    static std::mutex m;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard lock(m);
    return static_cast<uint32_t>(rng());
}

std::string random_token(size_t n) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += chars[random32() % 62];
    return s;
}

uint64_t ntp_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    uint64_t ntp_secs = static_cast<uint64_t>(secs.count()) + 2208988800ull;
    return ntp_secs << 32 | static_cast<uint64_t>((static_cast<unsigned __int128>(frac) << 32) / 1000000000);
}

sdp::Direction to_sdp(TransceiverDirection d) {
    switch (d) {
        case TransceiverDirection::SendRecv: return sdp::Direction::SendRecv;
        case TransceiverDirection::SendOnly: return sdp::Direction::SendOnly;
        case TransceiverDirection::RecvOnly: return sdp::Direction::RecvOnly;
        default: return sdp::Direction::Inactive;
    }
}
bool sends(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::SendOnly; }
bool receives(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::RecvOnly; }
sdp::Direction direction_of(bool send, bool recv) {
    return send ? (recv ? sdp::Direction::SendRecv : sdp::Direction::SendOnly)
                : (recv ? sdp::Direction::RecvOnly : sdp::Direction::Inactive);
}

std::string mime_subtype(const std::string& mime) {
    size_t slash = mime.find('/');
    return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

Error closed_error() { return Error("The peer connection is closed"); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared parts of tracks.

namespace detail {

using RtcpChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;
using RtpChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, RtpPacket)>;

struct SenderCore {
    SenderCore(Executor ex, std::shared_ptr<LocalSampleTrack> t) : track(std::move(t)), rtcp(ex, kRtcpQueue) {}
    std::weak_ptr<PeerConnection::Impl> pc;
    const std::shared_ptr<LocalSampleTrack> track;
    const uint32_t ssrc = random32();
    RtcpChannel rtcp;
    std::atomic<bool> stopped{false};
    // On the strand.
    std::optional<uint8_t> payload_type;
    uint16_t sequence = static_cast<uint16_t>(random32());
    const uint32_t timestamp_base = random32();
    std::chrono::nanoseconds elapsed{0};  // sum of the durations of the samples sent
    uint32_t last_timestamp = 0;
    Clock::time_point last_sent{};
    bool sent_any = false;
    uint32_t packets = 0, octets = 0;
};

struct ReceiverCore {
    ReceiverCore(Executor ex, uint32_t s, CodecParameters c) : ssrc(s), codec(std::move(c)), packets(ex, kRemoteTrackQueue) {}
    const uint32_t ssrc;
    const CodecParameters codec;
    RtpChannel packets;
};

}  // namespace detail

struct GatheringCompleteSignal::State {
    std::atomic<bool> done{false};
    WakeSignal signal;
};

Task<bool> GatheringCompleteSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
    auto deadline = Clock::now() + timeout;
    while (!s_->done.load()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return false;
        co_await s_->signal.wait_for(std::min<Clock::duration>(left, 50ms));
    }
    co_return true;
}

// ---------------------------------------------------------------------------

class PeerConnection::Impl : public detail::ChannelHost, public std::enable_shared_from_this<PeerConnection::Impl> {
public:
    Impl(Executor ex, Configuration cfg);
    ~Impl() override;
    void init();

    Executor strand() const override { return strand_; }
    void send_channel_message(const std::shared_ptr<DataChannel::Impl>& ch, uint32_t ppid, Bytes data) override;
    void close_channel(const std::shared_ptr<DataChannel::Impl>& ch) override;

    template <typename F>
    Task<std::invoke_result_t<F>> on_strand(F fn) {
        using R = std::invoke_result_t<F>;
        return asio::co_spawn(
            strand_, [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
    }

    // Operations, on the strand.
    void add_sender(std::shared_ptr<detail::SenderCore> core);
    void add_transceiver(TransceiverDirection direction);
    void add_channel(std::shared_ptr<DataChannel::Impl> ch);
    SessionDescription create_offer();
    SessionDescription create_answer();
    void set_local(const SessionDescription& d);
    void set_remote(const SessionDescription& d);
    void add_candidate(const IceCandidateInit& c);
    void send_sample(detail::SenderCore& core, const Sample& sample);
    void write_rtcp(Bytes packet);

    void begin_close();
    Task<> wait_closed();

    Executor user_ex_;
    Executor strand_;
    Configuration config_;
    MediaEngine engine_;
    std::shared_ptr<const Certificate> cert_;
    std::vector<IceServerEndpoint> servers_;

    detail::EventQueue<std::optional<IceCandidateInit>> candidate_q_;
    detail::EventQueue<PeerConnectionState> state_q_;
    detail::EventQueue<IceConnectionState> ice_state_q_;
    detail::EventQueue<std::shared_ptr<DataChannel>> channel_q_;
    std::mutex track_mutex_;
    Handler<std::shared_ptr<RemoteTrack>> track_handler_;

    std::atomic<PeerConnectionState> pc_state_{PeerConnectionState::New};
    std::atomic<IceConnectionState> ice_state_{IceConnectionState::New};
    std::atomic<IceGatheringState> gathering_state_{IceGatheringState::New};
    std::shared_ptr<GatheringCompleteSignal::State> gathering_ = std::make_shared<GatheringCompleteSignal::State>();
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> has_sender_{false};
    std::atomic<bool> torn_down_{false};
    WakeSignal torn_down_signal_;

    mutable std::mutex snapshot_mutex_;
    std::optional<SessionDescription> local_snapshot_, remote_snapshot_;

private:
    struct Video {
        bool exists = false;
        TransceiverDirection direction = TransceiverDirection::RecvOnly;
        std::shared_ptr<detail::SenderCore> sender;
        std::string mid;
        bool negotiated = false;
        bool send = false, recv = false;
        std::vector<CodecParameters> codecs;  // negotiated payload types
        std::shared_ptr<detail::ReceiverCore> receiver;
        const uint32_t local_ssrc = random32();  // of our receiver reports
    };
    enum class Signaling { Stable, HaveLocalOffer, HaveRemoteOffer };

    void check_open() const {
        if (torn_down_ || close_requested_) throw closed_error();
    }
    sdp::Media transport_media(const std::string& kind, const std::string& protocol, sdp::Setup setup) const;
    void apply_remote_transport(const sdp::Description& remote);
    void apply_negotiation(const sdp::Description& offer, const sdp::Description& answer, bool we_offered);
    void request_gathering();
    void start_gathering();
    void maybe_start();
    void update_local_snapshot();
    void set_state(PeerConnectionState s);
    void set_ice_state(IceConnectionState s);
    void fail(const std::string& reason, bool ice_failure);
    void teardown(PeerConnectionState final_state, bool ice_failure);
    void arm_liveness();
    void arm_rtcp();

    // Chain events, on the strand.
    void on_local_candidate(std::string c);
    void on_gathering_done();
    void on_ice_state(IceTransport::State s);
    void on_ice_packet(Bytes p);
    void on_dtls_connected(std::optional<SrtpKeys> keys);
    void on_sctp_connected();
    void on_sctp_message(uint16_t sid, uint32_t ppid, Bytes data);
    void on_sctp_reset(uint16_t sid);
    void on_sctp_failed(const std::string& reason);
    void on_rtp(Bytes p);
    void on_rtcp(Bytes p);
    void open_channel(const std::shared_ptr<DataChannel::Impl>& ch);
    void finish_channel(const std::shared_ptr<DataChannel::Impl>& ch);
    void close_all_channels();
    void send_protected_rtcp(Bytes packet);

    static Task<> resolve_servers(std::shared_ptr<Impl> self);

    // Everything below is touched on the strand only.
    std::shared_ptr<IceTransport> ice_;
    std::shared_ptr<DtlsTransport> dtls_;
    std::unique_ptr<SrtpTransport> srtp_;
    std::shared_ptr<SctpTransport> sctp_;

    Video video_;
    bool data_wanted_ = false;
    std::string app_mid_;
    bool app_negotiated_ = false;
    bool sctp_lost_ = false;
    uint16_t remote_sctp_port_ = kSctpPort;
    size_t remote_max_message_ = kDefaultRemoteMessageSize;
    std::vector<std::shared_ptr<DataChannel::Impl>> pending_channels_;
    std::map<uint16_t, std::shared_ptr<DataChannel::Impl>> channels_;

    Signaling signaling_ = Signaling::Stable;
    bool negotiated_ = false;
    const uint64_t session_id_ = (static_cast<uint64_t>(random32()) << 31) | random32();
    uint64_t session_version_ = 1;
    std::optional<sdp::Description> created_offer_, created_answer_, local_, remote_;
    SdpType local_type_ = SdpType::Offer;
    DtlsTransport::Role dtls_role_ = DtlsTransport::Role::Client;
    std::string remote_ufrag_;
    std::vector<std::string> remote_mids_;
    std::vector<sdp::Fingerprint> remote_fingerprints_;
    const std::string cname_ = random_token(16);

    std::optional<std::vector<IceServerEndpoint>> resolved_;
    bool gather_requested_ = false;
    bool gathering_started_ = false;
    std::vector<std::string> local_candidates_;
    bool transports_started_ = false;
    bool ever_connected_ = false;
    std::vector<Bytes> early_datagrams_;
    Clock::time_point last_receive_{};

    asio::steady_timer connect_timer_;
    asio::steady_timer liveness_timer_;
    asio::steady_timer rtcp_timer_;
};

PeerConnection::Impl::Impl(Executor ex, Configuration cfg)
    : user_ex_(ex),
      strand_(asio::make_strand(ex)),
      config_(std::move(cfg)),
      engine_(config_.media_engine ? *config_.media_engine : default_media_engine()),
      cert_(Certificate::process_default()),
      servers_(parse_ice_servers(config_.ice_servers)),
      candidate_q_(ex),
      state_q_(ex),
      ice_state_q_(ex),
      channel_q_(ex),
      connect_timer_(strand_),
      liveness_timer_(strand_),
      rtcp_timer_(strand_) {}

PeerConnection::Impl::~Impl() {
    for (auto& [sid, ch] : channels_) ch->state = DataChannelState::Closed;
    for (auto& ch : pending_channels_) ch->state = DataChannelState::Closed;
    if (video_.sender) {
        video_.sender->stopped = true;
        video_.sender->rtcp.close();
    }
    if (video_.receiver) video_.receiver->packets.close();
    if (sctp_) sctp_->stop();
    if (dtls_) dtls_->shutdown();
    srtp_.reset();
    if (ice_) ice_->stop();
}

void PeerConnection::Impl::init() {
    std::weak_ptr<Impl> w = shared_from_this();
    IceTransport::Callbacks cb;
    cb.on_candidate = [w](std::string c) {
        if (auto s = w.lock()) s->on_local_candidate(std::move(c));
    };
    cb.on_gathering_done = [w] {
        if (auto s = w.lock()) s->on_gathering_done();
    };
    cb.on_state = [w](IceTransport::State st) {
        if (auto s = w.lock()) s->on_ice_state(st);
    };
    cb.on_packet = [w](Bytes p) {
        if (auto s = w.lock()) s->on_ice_packet(std::move(p));
    };
    ice_ = IceTransport::create(strand_, config_.ice_addresses, std::move(cb));
    asio::co_spawn(strand_, resolve_servers(shared_from_this()), asio::detached);
}

// ICE servers named by host need their addresses before gathering starts;
// gathering waits for at most kResolveBudget.
Task<> PeerConnection::Impl::resolve_servers(std::shared_ptr<Impl> self) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<IceServerEndpoint> out;
    const auto deadline = Clock::now() + kResolveBudget;
    for (IceServerEndpoint ep : self->servers_) {
        boost::system::error_code ec;
        asio::ip::make_address(ep.host, ec);
        if (!ec) {
            out.push_back(ep);
            continue;
        }
        asio::ip::udp::resolver resolver(self->strand_);
        asio::steady_timer timer(self->strand_, deadline);
        const std::string service = std::to_string(ep.port);
        auto resolve = resolver.async_resolve(ep.host, service, asio::as_tuple(asio::use_awaitable));
        auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto either = std::move(resolve) || std::move(expire);
        auto result = co_await std::move(either);
        std::optional<std::string> address;
        if (result.index() == 0) {
            auto& [rec, results] = std::get<0>(result);
            for (const auto& entry : results) {
                auto a = entry.endpoint().address();
                if (!address || (a.is_v4() && address->find(':') != std::string::npos)) address = a.to_string();
            }
            if (rec) log::warn(log_target::kIce, "cannot resolve ICE server {}: {}", ep.host, rec.message());
        } else {
            log::warn(log_target::kIce, "resolving ICE server {} took too long", ep.host);
        }
        if (address) {
            ep.host = *address;
            out.push_back(ep);
        }
    }
    self->resolved_ = std::move(out);
    if (self->gather_requested_) self->start_gathering();
}

// ---------------------------------------------------------------------------
// Signalling.

void PeerConnection::Impl::add_sender(std::shared_ptr<detail::SenderCore> core) {
    check_open();
    if (negotiated_ || signaling_ != Signaling::Stable) throw Error("Tracks must be added before negotiation");
    if (!video_.exists) {
        video_.exists = true;
        video_.direction = TransceiverDirection::SendRecv;
    } else if (video_.direction == TransceiverDirection::RecvOnly) {
        video_.direction = TransceiverDirection::SendRecv;
    } else if (video_.direction == TransceiverDirection::Inactive) {
        video_.direction = TransceiverDirection::SendOnly;
    }
    video_.sender = std::move(core);
}

void PeerConnection::Impl::add_transceiver(TransceiverDirection direction) {
    check_open();
    if (negotiated_ || signaling_ != Signaling::Stable) throw Error("Transceivers must be added before negotiation");
    if (video_.exists) throw Error("This transport carries one video section only");
    video_.exists = true;
    video_.direction = direction;
    if (video_.sender && direction == TransceiverDirection::RecvOnly) video_.direction = TransceiverDirection::SendRecv;
}

void PeerConnection::Impl::add_channel(std::shared_ptr<DataChannel::Impl> ch) {
    if (torn_down_ || sctp_lost_) {
        finish_channel(ch);
        return;
    }
    data_wanted_ = true;
    pending_channels_.push_back(ch);
    if (sctp_ && sctp_->connected()) open_channel(ch);
}

sdp::Media PeerConnection::Impl::transport_media(const std::string& kind, const std::string& protocol,
                                                 sdp::Setup setup) const {
    sdp::Media m;
    m.kind = kind;
    m.protocol = protocol;
    m.ice_ufrag = ice_->local_ufrag();
    m.ice_pwd = ice_->local_pwd();
    m.ice_trickle = true;
    m.fingerprints = {cert_->fingerprint()};
    m.setup = setup;
    return m;
}

SessionDescription PeerConnection::Impl::create_offer() {
    check_open();
    if (signaling_ == Signaling::HaveRemoteOffer) throw Error("Cannot create an offer while a remote offer is pending");
    if (negotiated_) throw Error("Renegotiation is not supported");
    if (!video_.exists && !data_wanted_) throw Error("Nothing to negotiate: add a track, a transceiver or a data channel");
    sdp::Description d;
    d.session_id = session_id_;
    d.session_version = session_version_++;
    int index = 0;
    if (video_.exists) {
        sdp::Media m = transport_media("video", "UDP/TLS/RTP/SAVPF", sdp::Setup::ActPass);
        m.mid = video_.mid = std::to_string(index++);
        for (const auto& c : engine_.video_codecs()) {
            m.formats.push_back(std::to_string(c.payload_type));
            m.codecs.push_back({c.payload_type, mime_subtype(c.capability.mime_type), c.capability.clock_rate,
                                c.capability.channels, c.capability.sdp_fmtp_line, c.capability.rtcp_feedback});
        }
        m.direction = to_sdp(video_.direction);
        if (!video_.sender && sends(m.direction)) m.direction = receives(m.direction) ? sdp::Direction::RecvOnly : sdp::Direction::Inactive;
        m.rtcp_mux = true;
        m.rtcp_rsize = true;
        if (video_.sender && sends(m.direction)) {
            m.ssrcs = {video_.sender->ssrc};
            m.cname = cname_;
            m.msid = video_.sender->track->stream_id() + " " + video_.sender->track->id();
        }
        d.media.push_back(std::move(m));
    }
    if (data_wanted_) {
        sdp::Media m = transport_media("application", "UDP/DTLS/SCTP", sdp::Setup::ActPass);
        m.formats = {"webrtc-datachannel"};
        m.mid = app_mid_ = std::to_string(index++);
        m.sctp_port = kSctpPort;
        m.max_message_size = kMaxMessageSize;
        d.media.push_back(std::move(m));
    }
    for (const auto& m : d.media) d.bundle_mids.push_back(m.mid);
    created_offer_ = d;
    return {SdpType::Offer, sdp::write(d)};
}

SessionDescription PeerConnection::Impl::create_answer() {
    check_open();
    if (signaling_ != Signaling::HaveRemoteOffer || !remote_) throw Error("Cannot create an answer without a remote offer");
    const sdp::Description& offer = *remote_;
    sdp::Description d;
    d.session_id = session_id_;
    d.session_version = session_version_++;
    bool video_taken = false, app_taken = false;
    for (const sdp::Media& rm : offer.media) {
        const sdp::Setup setup = rm.setup == sdp::Setup::Active ? sdp::Setup::Passive : sdp::Setup::Active;
        bool accepted = false;
        sdp::Media m = transport_media(rm.kind, rm.protocol, setup);
        m.mid = rm.mid;
        if (rm.port != 0 && rm.kind == "video" && rm.is_rtp() && !video_taken) {
            for (const auto& rc : rm.codecs) {
                if (!equals_ignore_ascii_case(rc.encoding, "H264") || rc.clock_rate != 90000) continue;
                for (const auto& ec : engine_.video_codecs()) {
                    if (!h264::compatible(ec.capability.sdp_fmtp_line, rc.fmtp)) continue;
                    sdp::Codec c = rc;
                    std::erase_if(c.feedback, [&ec](const RtcpFeedback& f) {
                        return std::find(ec.capability.rtcp_feedback.begin(), ec.capability.rtcp_feedback.end(), f) ==
                               ec.capability.rtcp_feedback.end();
                    });
                    m.codecs.push_back(std::move(c));
                    m.formats.push_back(std::to_string(rc.payload_type));
                    break;
                }
            }
            if (!m.codecs.empty()) {
                accepted = video_taken = true;
                video_.mid = rm.mid;
                bool can_send = video_.sender && sends(to_sdp(video_.direction)) && receives(rm.direction);
                if (can_send) {
                    // The track's codec must be among those agreed on.
                    const std::string& want = video_.sender->track->codec().sdp_fmtp_line;
                    can_send = want.empty() || std::any_of(m.codecs.begin(), m.codecs.end(), [&want](const sdp::Codec& c) {
                                   return h264::compatible(want, c.fmtp);
                               });
                }
                bool can_recv = receives(to_sdp(video_.direction)) && sends(rm.direction);
                m.direction = direction_of(can_send, can_recv);
                m.rtcp_mux = true;
                m.rtcp_rsize = rm.rtcp_rsize;
                if (can_send) {
                    m.ssrcs = {video_.sender->ssrc};
                    m.cname = cname_;
                    m.msid = video_.sender->track->stream_id() + " " + video_.sender->track->id();
                }
            }
        } else if (rm.port != 0 && rm.is_sctp() && !app_taken) {
            accepted = app_taken = true;
            app_mid_ = rm.mid;
            m.formats = rm.formats;
            m.sctp_port = kSctpPort;
            m.max_message_size = kMaxMessageSize;
        }
        if (!accepted) {
            sdp::Media rejected;
            rejected.kind = rm.kind;
            rejected.protocol = rm.protocol;
            rejected.port = 0;
            rejected.mid = rm.mid;
            rejected.formats = rm.formats.empty() ? std::vector<std::string>{"0"} : rm.formats;
            d.media.push_back(std::move(rejected));
            continue;
        }
        d.bundle_mids.push_back(m.mid);
        d.media.push_back(std::move(m));
    }
    if (d.bundle_mids.empty()) throw Error("The offer has nothing this peer can accept");
    created_answer_ = d;
    return {SdpType::Answer, sdp::write(d)};
}

void PeerConnection::Impl::set_local(const SessionDescription& desc) {
    check_open();
    if (desc.type == SdpType::Offer) {
        if (!created_offer_ || signaling_ != Signaling::Stable) throw Error("No offer to set as local description");
        local_ = created_offer_;
        local_type_ = SdpType::Offer;
        signaling_ = Signaling::HaveLocalOffer;
        ice_->set_controlling(true);
    } else {
        if (!created_answer_ || signaling_ != Signaling::HaveRemoteOffer)
            throw Error("No answer to set as local description");
        local_ = created_answer_;
        local_type_ = SdpType::Answer;
        signaling_ = Signaling::Stable;
        ice_->set_controlling(false);
        apply_negotiation(*remote_, *local_, false);
    }
    update_local_snapshot();
    request_gathering();
    maybe_start();
}

void PeerConnection::Impl::set_remote(const SessionDescription& desc) {
    check_open();
    sdp::Description d = sdp::parse(desc.sdp);
    if (desc.type == SdpType::Offer) {
        if (negotiated_ || signaling_ != Signaling::Stable) throw Error("Cannot take a remote offer now");
        apply_remote_transport(d);
        // A video section the peer sends on gets a receiving transceiver.
        if (!video_.exists)
            for (const auto& m : d.media)
                if (m.port != 0 && m.kind == "video" && sends(m.direction)) {
                    video_.exists = true;
                    video_.direction = TransceiverDirection::RecvOnly;
                    break;
                }
        remote_ = std::move(d);
        signaling_ = Signaling::HaveRemoteOffer;
    } else {
        if (signaling_ != Signaling::HaveLocalOffer || !local_) throw Error("Cannot take a remote answer now");
        if (d.media.size() != local_->media.size()) throw Error("The answer does not match the offer's media sections");
        for (size_t i = 0; i < d.media.size(); ++i)
            if (d.media[i].mid != local_->media[i].mid || d.media[i].kind != local_->media[i].kind)
                throw Error("The answer does not match the offer's media sections");
        for (const auto& m : d.media)
            if (m.port != 0 && m.setup == sdp::Setup::ActPass) throw Error("The answer must choose a DTLS role");
        apply_remote_transport(d);
        remote_ = std::move(d);
        signaling_ = Signaling::Stable;
        apply_negotiation(*local_, *remote_, true);
    }
    {
        std::lock_guard lock(snapshot_mutex_);
        remote_snapshot_ = desc;
    }
    maybe_start();
}

// The one transport of a bundle: the first section of the BUNDLE group (or
// the only accepted section) carries ICE credentials, fingerprint and
// candidates; sections bundled with it share them.
void PeerConnection::Impl::apply_remote_transport(const sdp::Description& d) {
    std::vector<const sdp::Media*> accepted;
    for (const auto& m : d.media)
        if (m.port != 0) accepted.push_back(&m);
    if (accepted.empty()) throw Error("The remote description has no usable media section");
    const sdp::Media* tag = accepted.front();
    if (!d.bundle_mids.empty()) {
        tag = d.find_mid(d.bundle_mids.front());
        if (!tag || tag->port == 0) throw Error("The remote BUNDLE group names no usable section");
        for (const auto* m : accepted)
            if (std::find(d.bundle_mids.begin(), d.bundle_mids.end(), m->mid) == d.bundle_mids.end())
                throw Error("Every media section must be bundled (BUNDLE)");
    } else if (accepted.size() > 1) {
        throw Error("Every media section must be bundled (BUNDLE)");
    }
    for (const auto* m : accepted)
        if (m->is_rtp() && !m->rtcp_mux) throw Error("RTP sections must use rtcp-mux");
    if (tag->ice_ufrag.empty() || tag->ice_pwd.empty()) throw Error("The remote description has no ICE credentials");
    if (tag->fingerprints.empty()) throw Error("The remote description has no DTLS fingerprint");
    remote_ufrag_ = tag->ice_ufrag;
    remote_fingerprints_ = tag->fingerprints;
    remote_mids_.clear();
    for (const auto* m : accepted) remote_mids_.push_back(m->mid);
    ice_->set_remote_credentials(tag->ice_ufrag, tag->ice_pwd);
    bool end = false;
    for (const auto* m : accepted) {
        if (m->ice_ufrag != tag->ice_ufrag) continue;  // a transport the bundle replaces
        for (const auto& c : m->candidates)
            if (!ice_->add_remote_candidate(c)) log::debug(log_target::kIce, "ignored remote candidate {}", c);
        end = end || m->end_of_candidates;
    }
    if (end) ice_->set_remote_gathering_done();
}

void PeerConnection::Impl::apply_negotiation(const sdp::Description& offer, const sdp::Description& answer,
                                             bool we_offered) {
    negotiated_ = true;
    const sdp::Description& remote = we_offered ? answer : offer;
    for (size_t i = 0; i < answer.media.size(); ++i) {
        const sdp::Media& am = answer.media[i];
        if (am.port == 0) continue;
        if (am.kind == "video" && am.is_rtp() && video_.exists && am.mid == video_.mid) {
            video_.negotiated = true;
            sdp::Direction mine = we_offered ? sdp::reverse(am.direction) : am.direction;
            const sdp::Media& om = offer.media[i];
            for (const auto& c : am.codecs) {
                // Only payload types both sides listed count.
                if (we_offered && !om.codec(c.payload_type)) continue;
                video_.codecs.push_back({{"video/" + c.encoding, c.clock_rate, c.channels, c.fmtp, c.feedback}, c.payload_type});
            }
            video_.recv = receives(mine) && !video_.codecs.empty();
            video_.send = sends(mine) && video_.sender && !video_.codecs.empty();
            if (video_.send) {
                const std::string& want = video_.sender->track->codec().sdp_fmtp_line;
                for (const auto& c : video_.codecs)
                    if (want.empty() || h264::compatible(want, c.capability.sdp_fmtp_line)) {
                        video_.sender->payload_type = c.payload_type;
                        break;
                    }
                video_.send = video_.sender->payload_type.has_value();
            }
        } else if (am.is_sctp() && am.mid == app_mid_) {
            app_negotiated_ = true;
            app_mid_ = am.mid;
            const sdp::Media* rm = remote.find_mid(am.mid);
            remote_sctp_port_ = rm && rm->sctp_port ? *rm->sctp_port : kSctpPort;
            size_t limit = kDefaultRemoteMessageSize;
            if (rm && rm->max_message_size)
                limit = *rm->max_message_size == 0 ? SIZE_MAX : static_cast<size_t>(*rm->max_message_size);
            remote_max_message_ = limit;
        }
        if (answer.bundle_mids.empty() || am.mid == answer.bundle_mids.front()) {
            // Our DTLS role: the answer's setup, seen from whichever side we are.
            bool answer_active = !am.setup || am.setup == sdp::Setup::Active;  // active when unsaid (RFC 4145)
            bool we_are_client = we_offered ? !answer_active : answer_active;
            dtls_role_ = we_are_client ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
        }
    }
    if (app_negotiated_) {
        for (auto& ch : pending_channels_) ch->max_message_size = remote_max_message_;
    } else {
        // No data section was agreed on: channels made so far never open.
        auto pending = std::move(pending_channels_);
        pending_channels_.clear();
        for (auto& ch : pending) finish_channel(ch);
    }
    log::debug(log_target::kPeerConnection, "negotiated: video {} (send {}, receive {}), data {}, DTLS {}",
               video_.negotiated, video_.send, video_.recv, app_negotiated_,
               dtls_role_ == DtlsTransport::Role::Client ? "client" : "server");
}

void PeerConnection::Impl::add_candidate(const IceCandidateInit& c) {
    check_open();
    if (!remote_) throw Error("Cannot add an ICE candidate before the remote description");
    if (c.username_fragment && !c.username_fragment->empty() && *c.username_fragment != remote_ufrag_)
        throw Error("The ICE candidate belongs to another ICE session");
    if (c.sdp_mid) {
        if (std::find(remote_mids_.begin(), remote_mids_.end(), *c.sdp_mid) == remote_mids_.end())
            throw Error::format("No media section \"{}\" for the ICE candidate", *c.sdp_mid);
    } else if (c.sdp_mline_index) {
        if (*c.sdp_mline_index >= remote_->media.size() || remote_->media[*c.sdp_mline_index].port == 0)
            throw Error("No media section for the ICE candidate");
    } else if (!c.candidate.empty()) {
        throw Error("The ICE candidate names no media section");
    }
    if (c.candidate.empty()) {
        ice_->set_remote_gathering_done();
        return;
    }
    auto attr = sdp::candidate_attribute(c.candidate);
    if (!attr || !ice_->add_remote_candidate(*attr)) throw Error("ICE cannot use the candidate");
}

// ---------------------------------------------------------------------------
// Gathering.

void PeerConnection::Impl::request_gathering() {
    gather_requested_ = true;
    if (resolved_) start_gathering();
}

void PeerConnection::Impl::start_gathering() {
    if (gathering_started_ || torn_down_) return;
    gathering_started_ = true;
    gathering_state_ = IceGatheringState::Gathering;
    ice_->gather(*resolved_);
}

void PeerConnection::Impl::on_local_candidate(std::string c) {
    if (torn_down_ || !local_) return;
    local_candidates_.push_back(c);
    update_local_snapshot();
    const sdp::Media& first = local_->media.front();
    candidate_q_.emit(IceCandidateInit{std::move(c), first.mid, 0, ice_->local_ufrag()});
}

void PeerConnection::Impl::on_gathering_done() {
    if (torn_down_ || gathering_state_ == IceGatheringState::Complete) return;
    gathering_state_ = IceGatheringState::Complete;
    update_local_snapshot();
    gathering_->done = true;
    gathering_->signal.raise();
    candidate_q_.emit(std::nullopt);
}

void PeerConnection::Impl::update_local_snapshot() {
    if (!local_) return;
    sdp::Description d = *local_;
    for (auto& m : d.media) {
        if (m.port == 0) continue;
        m.candidates = local_candidates_;
        m.end_of_candidates = gathering_state_ == IceGatheringState::Complete;
    }
    std::lock_guard lock(snapshot_mutex_);
    local_snapshot_ = SessionDescription{local_type_, sdp::write(d)};
}

// ---------------------------------------------------------------------------
// The chain.

void PeerConnection::Impl::maybe_start() {
    if (transports_started_ || !local_ || !remote_ || signaling_ != Signaling::Stable || torn_down_) return;
    transports_started_ = true;
    set_state(PeerConnectionState::Connecting);
    std::weak_ptr<Impl> w = shared_from_this();
    DtlsTransport::Callbacks cb;
    cb.send = [w](std::span<const uint8_t> d) {
        if (auto s = w.lock()) s->ice_->send(d);
    };
    cb.on_connected = [w](std::optional<SrtpKeys> keys) {
        if (auto s = w.lock()) s->on_dtls_connected(std::move(keys));
    };
    cb.on_data = [w](std::span<const uint8_t> d) {
        if (auto s = w.lock(); s && s->sctp_) s->sctp_->receive(d);
    };
    cb.on_failed = [w](std::string reason) {
        if (auto s = w.lock()) s->fail(reason, false);
    };
    cb.on_closed = [w] {
        if (auto s = w.lock()) {
            log::debug(log_target::kPeerConnection, "the peer closed the connection");
            s->close_requested_ = true;
            s->teardown(PeerConnectionState::Closed, false);
        }
    };
    try {
        dtls_ = DtlsTransport::create(strand_, cert_, dtls_role_, remote_fingerprints_, std::move(cb));
    } catch (const Error& e) {
        fail(e.message(), false);
        return;
    }
    for (auto& d : early_datagrams_) dtls_->receive(d);
    early_datagrams_.clear();
    if (ice_state_ == IceConnectionState::Connected && dtls_role_ == DtlsTransport::Role::Client) dtls_->start();

    connect_timer_.expires_after(config_.connect_timeout);
    connect_timer_.async_wait([w](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->ever_connected_) return;
        s->fail("The connection was not established in time", true);
    });
}

void PeerConnection::Impl::on_ice_state(IceTransport::State st) {
    if (torn_down_) return;
    switch (st) {
        case IceTransport::State::Checking:
            if (ice_state_ == IceConnectionState::New) set_ice_state(IceConnectionState::Checking);
            break;
        case IceTransport::State::Connected:
            if (ice_state_ != IceConnectionState::Disconnected) set_ice_state(IceConnectionState::Connected);
            if (dtls_ && dtls_role_ == DtlsTransport::Role::Client) dtls_->start();
            break;
        case IceTransport::State::Failed: fail("ICE failed: no connectivity to the peer (or consent lost)", true); break;
    }
}

void PeerConnection::Impl::on_ice_packet(Bytes p) {
    if (torn_down_ || p.empty()) return;
    last_receive_ = Clock::now();
    if (pc_state_ == PeerConnectionState::Disconnected) {
        set_ice_state(IceConnectionState::Connected);
        set_state(PeerConnectionState::Connected);
    }
    uint8_t b = p[0];
    if (b >= 20 && b <= 63) {
        if (dtls_)
            dtls_->receive(p);
        else if (early_datagrams_.size() < kEarlyDatagrams)
            early_datagrams_.push_back(std::move(p));
    } else if (b >= 128 && b <= 191 && srtp_) {
        if (rtp::is_rtcp(p))
            on_rtcp(std::move(p));
        else
            on_rtp(std::move(p));
    }
}

void PeerConnection::Impl::on_dtls_connected(std::optional<SrtpKeys> keys) {
    if (torn_down_) return;
    ever_connected_ = true;
    connect_timer_.cancel();
    if (video_.negotiated) {
        if (!keys) return fail("DTLS-SRTP was not negotiated", false);
        try {
            srtp_ = std::make_unique<SrtpTransport>(*keys);
        } catch (const Error& e) {
            return fail(e.message(), false);
        }
    }
    if (app_negotiated_) {
        std::weak_ptr<Impl> w = shared_from_this();
        SctpTransport::Callbacks cb;
        cb.send_packet = [w](std::span<const uint8_t> p) {
            if (auto s = w.lock(); s && s->dtls_) s->dtls_->send(p);
        };
        cb.on_connected = [w] {
            if (auto s = w.lock()) s->on_sctp_connected();
        };
        cb.on_message = [w](uint16_t sid, uint32_t ppid, Bytes data) {
            if (auto s = w.lock()) s->on_sctp_message(sid, ppid, std::move(data));
        };
        cb.on_sent = [w](uint16_t sid, size_t n) {
            auto s = w.lock();
            if (!s) return;
            if (auto it = s->channels_.find(sid); it != s->channels_.end()) it->second->sent(n);
        };
        cb.on_incoming_reset = [w](uint16_t sid) {
            if (auto s = w.lock()) s->on_sctp_reset(sid);
        };
        cb.on_failed = [w](std::string reason) {
            if (auto s = w.lock()) s->on_sctp_failed(reason);
        };
        try {
            sctp_ = SctpTransport::create(strand_, kSctpPort, remote_sctp_port_, kMaxMessageSize, std::move(cb));
            sctp_->start();
        } catch (const Error& e) {
            return fail(e.message(), false);
        }
    }
    last_receive_ = Clock::now();
    set_ice_state(IceConnectionState::Connected);
    set_state(PeerConnectionState::Connected);
    arm_liveness();
    arm_rtcp();
}

// A connected peer that falls silent is disconnected, then failed. RTCP
// reports, SCTP heartbeats and ICE traffic keep a live peer audible.
void PeerConnection::Impl::arm_liveness() {
    auto period = std::clamp<std::chrono::milliseconds>(config_.disconnected_timeout / 4, 20ms, 500ms);
    liveness_timer_.expires_after(period);
    liveness_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->torn_down_) return;
        auto silent = Clock::now() - s->last_receive_;
        if (silent >= s->config_.failed_timeout) {
            s->fail("The peer stopped responding", true);
            return;
        }
        if (silent >= s->config_.disconnected_timeout && s->pc_state_ == PeerConnectionState::Connected) {
            log::debug(log_target::kPeerConnection, "no traffic from the peer for {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
            s->set_ice_state(IceConnectionState::Disconnected);
            s->set_state(PeerConnectionState::Disconnected);
        }
        s->arm_liveness();
    });
}

void PeerConnection::Impl::arm_rtcp() {
    if (!srtp_) return;
    rtcp_timer_.expires_after(1s);
    rtcp_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->torn_down_ || !s->srtp_) return;
        auto& v = s->video_;
        if (v.send && v.sender->sent_any) {
            auto& c = *v.sender;
            auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.last_sent).count();
            uint32_t ts = c.last_timestamp + static_cast<uint32_t>(since * 90 / 1000);
            s->send_protected_rtcp(rtcp::sender_report(c.ssrc, ntp_now(), ts, c.packets, c.octets));
        } else {
            // A receiver, or a sender with nothing sent yet, still reports:
            // it keeps this side audible to the peer's silence check.
            s->send_protected_rtcp(rtcp::receiver_report(v.local_ssrc));
        }
        s->arm_rtcp();
    });
}

void PeerConnection::Impl::send_protected_rtcp(Bytes packet) {
    if (!srtp_ || !srtp_->protect_rtcp(packet)) return;
    ice_->send(packet);
}

void PeerConnection::Impl::on_rtp(Bytes p) {
    if (!video_.recv || !srtp_->unprotect_rtp(p)) return;
    auto pkt = rtp::parse(p);
    if (!pkt) return;
    if (!video_.receiver) {
        const CodecParameters* codec = nullptr;
        for (const auto& c : video_.codecs)
            if (c.payload_type == pkt->header.payload_type) codec = &c;
        if (!codec) return;
        video_.receiver = std::make_shared<detail::ReceiverCore>(user_ex_, pkt->header.ssrc, *codec);
        Handler<std::shared_ptr<RemoteTrack>> h;
        {
            std::lock_guard lock(track_mutex_);
            h = track_handler_;
        }
        if (h) {
            auto track = std::make_shared<RemoteTrack>(video_.receiver);
            asio::co_spawn(
                asio::make_strand(user_ex_),
                [h, track]() -> Task<> {
                    try {
                        co_await h(track);
                    } catch (...) {
                        log::error(log_target::kPeerConnection, "track handler failed: {}",
                                   error_from_exception(std::current_exception()).message());
                    }
                },
                asio::detached);
        }
    }
    if (pkt->header.ssrc != video_.receiver->ssrc) return;
    video_.receiver->packets.try_send(boost::system::error_code{}, std::move(*pkt));
}

void PeerConnection::Impl::on_rtcp(Bytes p) {
    if (!srtp_->unprotect_rtcp(p)) return;
    if (video_.sender && video_.send) video_.sender->rtcp.try_send(boost::system::error_code{}, std::move(p));
}

void PeerConnection::Impl::send_sample(detail::SenderCore& c, const Sample& sample) {
    if (torn_down_) throw closed_error();
    if (!srtp_ || !video_.send || !c.payload_type || sample.data.empty()) return;
    auto payloads = packetize_h264(sample.data, kMaxH264Payload);
    const uint32_t ts = c.timestamp_base + static_cast<uint32_t>(c.elapsed.count() * 90000 / 1000000000);
    Bytes packet;
    for (size_t i = 0; i < payloads.size(); ++i) {
        packet.clear();
        packet.reserve(rtp::kHeaderSize + payloads[i].size() + 32);
        rtp::write_header({i + 1 == payloads.size(), *c.payload_type, c.sequence++, ts, c.ssrc}, packet);
        packet.insert(packet.end(), payloads[i].begin(), payloads[i].end());
        if (!srtp_->protect_rtp(packet)) continue;
        ice_->send(packet);
        c.packets++;
        c.octets += static_cast<uint32_t>(payloads[i].size());
    }
    c.last_timestamp = ts;
    c.last_sent = Clock::now();
    c.sent_any = true;
    c.elapsed += sample.duration;
}

void PeerConnection::Impl::write_rtcp(Bytes packet) {
    if (torn_down_) throw closed_error();
    if (!srtp_) throw Error("Cannot write RTCP before the connection is up");
    if (!srtp_->protect_rtcp(packet)) throw Error("SRTCP refused the packet");
    ice_->send(packet);
}

// ---------------------------------------------------------------------------
// Data channels (DCEP, RFC 8832).

namespace {

Bytes dcep_open(const std::string& label, const std::string& protocol) {
    Bytes b{0x03, 0x00, 0, 0, 0, 0, 0, 0};  // DATA_CHANNEL_OPEN, reliable ordered, priority 0, no parameter
    b.push_back(static_cast<uint8_t>(label.size() >> 8));
    b.push_back(static_cast<uint8_t>(label.size()));
    b.push_back(static_cast<uint8_t>(protocol.size() >> 8));
    b.push_back(static_cast<uint8_t>(protocol.size()));
    b.insert(b.end(), label.begin(), label.end());
    b.insert(b.end(), protocol.begin(), protocol.end());
    return b;
}

}  // namespace

void PeerConnection::Impl::on_sctp_connected() {
    auto pending = pending_channels_;
    for (auto& ch : pending) open_channel(ch);
}

void PeerConnection::Impl::open_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
    // The DTLS client takes even stream ids, the server odd ones.
    uint16_t sid = dtls_role_ == DtlsTransport::Role::Client ? 0 : 1;
    while (channels_.count(sid)) sid = static_cast<uint16_t>(sid + 2);
    if (sid >= 1024) {
        log::warn(log_target::kSctp, "no free stream for data channel \"{}\"", ch->label);
        std::erase(pending_channels_, ch);
        finish_channel(ch);
        return;
    }
    std::erase(pending_channels_, ch);
    ch->sid = sid;
    ch->max_message_size = remote_max_message_;
    channels_[sid] = ch;
    sctp_->send(sid, detail::kPpidControl, dcep_open(ch->label, ch->protocol));
}

void PeerConnection::Impl::on_sctp_message(uint16_t sid, uint32_t ppid, Bytes data) {
    auto it = channels_.find(sid);
    if (ppid == detail::kPpidControl) {
        if (data.empty()) return;
        if (data[0] == 0x02) {  // DATA_CHANNEL_ACK
            if (it != channels_.end() && it->second->state == DataChannelState::Connecting) {
                it->second->state = DataChannelState::Open;
                it->second->deliver_open();
            }
            return;
        }
        if (data[0] != 0x03 || data.size() < 12) return;
        if (it != channels_.end()) {
            log::warn(log_target::kSctp, "the peer opened stream {} twice", sid);
            return;
        }
        size_t label_len = static_cast<size_t>(data[8] << 8 | data[9]);
        size_t proto_len = static_cast<size_t>(data[10] << 8 | data[11]);
        if (12 + label_len + proto_len > data.size()) return;
        std::string label(data.begin() + 12, data.begin() + 12 + static_cast<std::ptrdiff_t>(label_len));
        std::string protocol(data.begin() + 12 + static_cast<std::ptrdiff_t>(label_len),
                             data.begin() + 12 + static_cast<std::ptrdiff_t>(label_len + proto_len));
        auto ch = std::make_shared<DataChannel::Impl>(
            user_ex_, std::move(label), std::move(protocol),
            std::weak_ptr<detail::ChannelHost>(std::static_pointer_cast<detail::ChannelHost>(shared_from_this())));
        ch->sid = sid;
        ch->max_message_size = remote_max_message_;
        ch->state = DataChannelState::Open;
        channels_[sid] = ch;
        sctp_->send(sid, detail::kPpidControl, Bytes{0x02});
        log::debug(log_target::kPeerConnection, "the peer opened data channel \"{}\" on stream {}", ch->label, sid);
        channel_q_.emit(std::make_shared<DataChannel>(ch));
        ch->deliver_open();
        return;
    }
    if (it == channels_.end()) return;
    auto& ch = it->second;
    if (ch->state == DataChannelState::Closed) return;
    // The peer may send right after its open, before our ACK reaches it.
    switch (ppid) {
        case detail::kPpidString:
        case 52:  // partial string (deprecated), taken as a whole message
            ch->deliver_message({true, std::move(data)});
            break;
        case detail::kPpidBinary:
        case 54:
            ch->deliver_message({false, std::move(data)});
            break;
        case detail::kPpidStringEmpty: ch->deliver_message({true, {}}); break;
        case detail::kPpidBinaryEmpty: ch->deliver_message({false, {}}); break;
        default: break;
    }
}

void PeerConnection::Impl::send_channel_message(const std::shared_ptr<DataChannel::Impl>& ch, uint32_t ppid, Bytes data) {
    if (torn_down_ || !sctp_ || ch->state != DataChannelState::Open || ch->sid < 0) {
        ch->sent(data.size());
        return;
    }
    sctp_->send(static_cast<uint16_t>(ch->sid.load()), ppid, std::move(data));
}

void PeerConnection::Impl::close_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
    asio::post(strand_, [w = weak_from_this(), ch] {
        auto s = w.lock();
        if (!s) return;
        auto st = ch->state.load();
        if (st == DataChannelState::Closing || st == DataChannelState::Closed) return;
        if (ch->sid < 0 || !s->sctp_) {
            std::erase(s->pending_channels_, ch);
            s->finish_channel(ch);
            return;
        }
        ch->state = DataChannelState::Closing;
        s->sctp_->reset_stream(static_cast<uint16_t>(ch->sid.load()));
    });
}

void PeerConnection::Impl::on_sctp_reset(uint16_t sid) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;
    auto ch = it->second;
    if (ch->state != DataChannelState::Closing) sctp_->reset_stream(sid);  // the peer closed: close our side too
    channels_.erase(it);
    finish_channel(ch);
}

void PeerConnection::Impl::close_all_channels() {
    auto channels = std::move(channels_);
    channels_.clear();
    auto pending = std::move(pending_channels_);
    pending_channels_.clear();
    for (auto& [sid, ch] : channels) finish_channel(ch);
    for (auto& ch : pending) finish_channel(ch);
}

// The association ended (the peer aborted or shut it down): its channels
// close; the connection itself stands or falls with ICE and DTLS.
void PeerConnection::Impl::on_sctp_failed(const std::string& reason) {
    log::debug(log_target::kPeerConnection, "data channels closed: {}", reason);
    close_all_channels();
    sctp_.reset();
    sctp_lost_ = true;
}

void PeerConnection::Impl::finish_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
    if (ch->state.exchange(DataChannelState::Closed) == DataChannelState::Closed) return;
    ch->buffered = 0;
    ch->room.raise();
    ch->deliver_close();
}

// ---------------------------------------------------------------------------
// States, failure and teardown.

void PeerConnection::Impl::set_state(PeerConnectionState s) {
    if (pc_state_.exchange(s) == s) return;
    log::debug(log_target::kPeerConnection, "connection state {}", to_string(s));
    state_q_.emit(s);
}

void PeerConnection::Impl::set_ice_state(IceConnectionState s) {
    if (ice_state_.exchange(s) == s) return;
    ice_state_q_.emit(s);
}

void PeerConnection::Impl::fail(const std::string& reason, bool ice_failure) {
    if (torn_down_) return;
    log::warn(log_target::kPeerConnection, "connection failed: {}", reason);
    teardown(PeerConnectionState::Failed, ice_failure);
}

void PeerConnection::Impl::teardown(PeerConnectionState final_state, bool ice_failure) {
    auto keep = shared_from_this();
    if (torn_down_) {
        // A failed connection that is closed afterwards.
        if (final_state == PeerConnectionState::Closed) {
            set_ice_state(IceConnectionState::Closed);
            set_state(PeerConnectionState::Closed);
        }
        return;
    }
    torn_down_ = true;
    connect_timer_.cancel();
    liveness_timer_.cancel();
    rtcp_timer_.cancel();

    close_all_channels();

    if (video_.sender) {
        video_.sender->stopped = true;
        video_.sender->rtcp.close();
    }
    if (video_.receiver) video_.receiver->packets.close();

    if (sctp_) sctp_->stop();
    if (dtls_) dtls_->shutdown();  // close_notify when connected
    srtp_.reset();
    ice_->stop();
    early_datagrams_.clear();

    set_ice_state(final_state == PeerConnectionState::Failed && ice_failure ? IceConnectionState::Failed
                                                                             : IceConnectionState::Closed);
    set_state(final_state);
    if (final_state == PeerConnectionState::Closed) {
        // Handlers may hold the peer connection; the queues drop them once
        // the last events are handled.
        candidate_q_.clear_after_drain();
        state_q_.clear_after_drain();
        ice_state_q_.clear_after_drain();
        channel_q_.clear_after_drain();
        std::lock_guard lock(track_mutex_);
        track_handler_ = nullptr;
    }
    torn_down_signal_.raise();
}

void PeerConnection::Impl::begin_close() {
    close_requested_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->teardown(PeerConnectionState::Closed, false); });
}

Task<> PeerConnection::Impl::wait_closed() {
    while (!(torn_down_ && pc_state_ == PeerConnectionState::Closed)) co_await torn_down_signal_.wait_for(50ms);
}

// ---------------------------------------------------------------------------
// Public face.

std::shared_ptr<PeerConnection> PeerConnection::create(Executor executor, Configuration config) {
    auto impl = std::make_shared<Impl>(executor, std::move(config));
    impl->init();
    return std::shared_ptr<PeerConnection>(new PeerConnection(impl));
}

PeerConnection::~PeerConnection() { impl_->begin_close(); }

std::shared_ptr<RtpSender> PeerConnection::add_track(std::shared_ptr<LocalSampleTrack> track) {
    if (!track) throw Error("No track to add");
    if (impl_->has_sender_.exchange(true)) throw Error("This transport sends one video track only");
    auto core = std::make_shared<detail::SenderCore>(impl_->strand_, track);
    core->pc = impl_;
    // Queued on the strand ahead of whatever the caller does next.
    asio::post(impl_->strand_, [impl = impl_, core] {
        try {
            impl->add_sender(core);
        } catch (const Error& e) {
            log::warn(log_target::kPeerConnection, "track not added: {}", e.message());
        }
    });
    track->bind(core);
    return std::make_shared<RtpSender>(core);
}

void PeerConnection::add_transceiver(MediaKind kind, TransceiverDirection direction) {
    if (kind != MediaKind::Video) throw Error("Only video is carried by this transport");
    asio::post(impl_->strand_, [impl = impl_, direction] {
        try {
            impl->add_transceiver(direction);
        } catch (const Error& e) {
            log::warn(log_target::kPeerConnection, "transceiver not added: {}", e.message());
        }
    });
}

std::shared_ptr<DataChannel> PeerConnection::create_data_channel(std::string label) {
    auto ch = std::make_shared<DataChannel::Impl>(
        impl_->user_ex_, std::move(label), std::string(),
        std::weak_ptr<detail::ChannelHost>(std::static_pointer_cast<detail::ChannelHost>(impl_)));
    asio::post(impl_->strand_, [impl = impl_, ch] { impl->add_channel(ch); });
    return std::make_shared<DataChannel>(ch);
}

// These return the strand operation itself rather than awaiting it in a
// coroutine of their own (which would also meet GCC 12's double destruction
// of a closure temporary inside co_await).
Task<SessionDescription> PeerConnection::create_offer() {
    return impl_->on_strand([impl = impl_] { return impl->create_offer(); });
}
Task<SessionDescription> PeerConnection::create_answer() {
    return impl_->on_strand([impl = impl_] { return impl->create_answer(); });
}
Task<> PeerConnection::set_local_description(SessionDescription d) {
    return impl_->on_strand([impl = impl_, d = std::move(d)] { impl->set_local(d); });
}
Task<> PeerConnection::set_remote_description(SessionDescription d) {
    return impl_->on_strand([impl = impl_, d = std::move(d)] { impl->set_remote(d); });
}
Task<> PeerConnection::add_ice_candidate(IceCandidateInit c) {
    return impl_->on_strand([impl = impl_, c = std::move(c)] { impl->add_candidate(c); });
}
Task<> PeerConnection::write_rtcp(Bytes packet) {
    return impl_->on_strand([impl = impl_, p = std::move(packet)]() mutable { impl->write_rtcp(std::move(p)); });
}

std::optional<SessionDescription> PeerConnection::local_description() const {
    std::lock_guard lock(impl_->snapshot_mutex_);
    return impl_->local_snapshot_;
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
    std::lock_guard lock(impl_->snapshot_mutex_);
    return impl_->remote_snapshot_;
}
GatheringCompleteSignal PeerConnection::gathering_complete_promise() const { return GatheringCompleteSignal(impl_->gathering_); }

PeerConnectionState PeerConnection::connection_state() const { return impl_->pc_state_.load(); }
IceConnectionState PeerConnection::ice_connection_state() const { return impl_->ice_state_.load(); }
IceGatheringState PeerConnection::ice_gathering_state() const { return impl_->gathering_state_.load(); }

Task<> PeerConnection::close() {
    impl_->begin_close();
    co_await impl_->wait_closed();
}
void PeerConnection::close_now() { impl_->begin_close(); }

void PeerConnection::set_ice_candidate_handler(Handler<std::optional<IceCandidateInit>> h) {
    impl_->candidate_q_.set_handler(std::move(h));
}
void PeerConnection::set_connection_state_handler(Handler<PeerConnectionState> h) { impl_->state_q_.set_handler(std::move(h)); }
void PeerConnection::set_ice_connection_state_handler(Handler<IceConnectionState> h) {
    impl_->ice_state_q_.set_handler(std::move(h));
}
void PeerConnection::set_data_channel_handler(Handler<std::shared_ptr<DataChannel>> h) {
    impl_->channel_q_.set_handler(std::move(h));
}
void PeerConnection::set_track_handler(Handler<std::shared_ptr<RemoteTrack>> h) {
    std::lock_guard lock(impl_->track_mutex_);
    impl_->track_handler_ = std::move(h);
}

// ---------------------------------------------------------------------------
// Tracks.

LocalSampleTrack::LocalSampleTrack(CodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

void LocalSampleTrack::bind(std::shared_ptr<detail::SenderCore> core) {
    std::lock_guard lock(mutex_);
    core_ = core;
}

Task<> LocalSampleTrack::write_sample(Sample sample) {
    std::shared_ptr<detail::SenderCore> core;
    {
        std::lock_guard lock(mutex_);
        core = core_.lock();
    }
    if (!core) co_return;  // not added to a peer connection: nowhere to send
    if (core->stopped) throw closed_error();
    auto pc = core->pc.lock();
    if (!pc) throw closed_error();
    auto op = pc->on_strand([pc, core, s = std::move(sample)] { pc->send_sample(*core, s); });
    co_await std::move(op);
}

std::shared_ptr<LocalSampleTrack> RtpSender::track() const { return core_->track; }
uint32_t RtpSender::ssrc() const { return core_->ssrc; }

Task<size_t> RtpSender::read_rtcp(std::span<uint8_t> buffer) {
    auto [ec, packet] = co_await core_->rtcp.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error("The RTP sender has stopped");
    size_t n = std::min(buffer.size(), packet.size());
    std::copy_n(packet.begin(), n, buffer.begin());
    co_return n;
}

uint32_t RemoteTrack::ssrc() const { return core_->ssrc; }
CodecParameters RemoteTrack::codec() const { return core_->codec; }

Task<RtpPacket> RemoteTrack::read_rtp() {
    auto [ec, packet] = co_await core_->packets.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error("The remote track has ended");
    co_return std::move(packet);
}

// ---------------------------------------------------------------------------
// Small helpers.

void prepare_certificate() { (void)Certificate::process_default(); }

std::vector<std::string> ice_addresses_from_environment() {
    std::vector<std::string> out;
    const char* v = std::getenv("MIROVEX_ICE_ADDRESSES");
    if (!v) return out;
    std::string_view rest = v;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trim_unicode(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return out;
}

const char* to_string(PeerConnectionState s) {
    switch (s) {
        case PeerConnectionState::New: return "new";
        case PeerConnectionState::Connecting: return "connecting";
        case PeerConnectionState::Connected: return "connected";
        case PeerConnectionState::Disconnected: return "disconnected";
        case PeerConnectionState::Failed: return "failed";
        default: return "closed";
    }
}

const char* to_string(IceConnectionState s) {
    switch (s) {
        case IceConnectionState::New: return "new";
        case IceConnectionState::Checking: return "checking";
        case IceConnectionState::Connected: return "connected";
        case IceConnectionState::Completed: return "completed";
        case IceConnectionState::Disconnected: return "disconnected";
        case IceConnectionState::Failed: return "failed";
        default: return "closed";
    }
}

}  // namespace mirovex::rtc
