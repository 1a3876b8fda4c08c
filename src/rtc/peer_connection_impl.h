// The peer connection's inside, shared by the files that implement it:
// peer_connection.cpp (the chain of transports, the public face),
// connection_lifecycle.cpp (liveness, states, failure, close and teardown),
// negotiation.cpp (offer and answer), media_path.cpp (RTP and RTCP, the send
// history and the receive-side repair) and data_channels.cpp (DCEP).
// Everything here runs on the connection's strand unless it says otherwise.
#pragma once

#include "rtc/peer_connection.h"

#include <deque>
#include <map>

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
#include "rtc/video_repair.h"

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
// How long a lost SCTP association waits for the peer's close_notify before
// it fails the connection.
constexpr auto kSctpLossGrace = 1s;
// The send history: the last packets sent, for resending what a NACK names
// (about 1.2 MB, more than a second of video at the encoder's rate).
constexpr size_t kSendHistory = 1024;
// The pacer: a burst of this many packets at once, then so many per
// millisecond, so a large key frame does not leave in one burst.
constexpr double kPacerBurst = 32;
constexpr double kPacerPacketsPerMs = 10;

inline uint32_t random32() {
    static std::mutex m;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard lock(m);
    return static_cast<uint32_t>(rng());
}

inline std::string random_token(size_t n) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += chars[random32() % 62];
    return s;
}

inline uint64_t ntp_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    uint64_t ntp_secs = static_cast<uint64_t>(secs.count()) + 2208988800ull;
    return ntp_secs << 32 | static_cast<uint64_t>((static_cast<unsigned __int128>(frac) << 32) / 1000000000);
}

inline sdp::Direction to_sdp(TransceiverDirection d) {
    switch (d) {
        case TransceiverDirection::SendRecv: return sdp::Direction::SendRecv;
        case TransceiverDirection::SendOnly: return sdp::Direction::SendOnly;
        case TransceiverDirection::RecvOnly: return sdp::Direction::RecvOnly;
        default: return sdp::Direction::Inactive;
    }
}
inline bool sends(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::SendOnly; }
inline bool receives(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::RecvOnly; }
inline sdp::Direction direction_of(bool send, bool recv) {
    return send ? (recv ? sdp::Direction::SendRecv : sdp::Direction::SendOnly)
                : (recv ? sdp::Direction::RecvOnly : sdp::Direction::Inactive);
}

inline std::string mime_subtype(const std::string& mime) {
    size_t slash = mime.find('/');
    return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

inline Error closed_error() { return Error("The peer connection is closed"); }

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
    // The protected packets sent last, by sequence number modulo the size.
    std::vector<std::pair<uint16_t, Bytes>> history = std::vector<std::pair<uint16_t, Bytes>>(kSendHistory);
    std::deque<Bytes> paced;  // protected packets waiting for the pacer
    uint64_t resent = 0;
};

struct ReceiverCore {
    ReceiverCore(Executor ex, uint32_t s, CodecParameters c) : ssrc(s), codec(std::move(c)), packets(ex, kRemoteTrackQueue) {}
    const uint32_t ssrc;
    const CodecParameters codec;
    RtpChannel packets;

    // On the strand: statistics for the receiver report (RFC 3550 A.3, A.8)
    // and the repair of gaps (rtc/video_repair.h). Sequence numbers are
    // extended to 32 bits, starting one cycle up so that a packet just before
    // the first fits.
    uint32_t extend(uint16_t seq) const {
        if (!started) return 65536u + seq;
        return highest + static_cast<uint32_t>(static_cast<int16_t>(static_cast<uint16_t>(seq - highest)));
    }
    bool started = false;
    uint32_t base = 0, highest = 0;
    uint32_t received = 0, expected_prior = 0, received_prior = 0;
    double jitter = 0;
    std::optional<int64_t> last_transit;
    uint32_t last_sr = 0;
    Clock::time_point last_sr_at{};
    VideoRepair repair;
    VideoRepair::Output repaired;  // what the repair gave last, until it is sent
};

}  // namespace detail

struct GatheringCompleteSignal::State {
    std::atomic<bool> done{false};
    WakeSignal signal;
};

// ---------------------------------------------------------------------------

class PeerConnection::Impl : public detail::ChannelHost, public std::enable_shared_from_this<PeerConnection::Impl> {
public:
    Impl(Executor ex, Configuration cfg);
    ~Impl() override;
    void init();

    Executor strand() const override { return strand_; }
    void send_channel_message(const std::shared_ptr<DataChannel::Impl>& ch, uint32_t ppid, Bytes data) override;
    void close_channel(const std::shared_ptr<DataChannel::Impl>& ch) override;
    void receive_queue_full(bool full) override;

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
    detail::EventQueue<> peer_closed_q_;
    std::mutex track_mutex_;
    Handler<std::shared_ptr<RemoteTrack>> track_handler_;

    std::atomic<PeerConnectionState> pc_state_{PeerConnectionState::New};
    std::atomic<IceConnectionState> ice_state_{IceConnectionState::New};
    std::atomic<IceGatheringState> gathering_state_{IceGatheringState::New};
    std::shared_ptr<GatheringCompleteSignal::State> gathering_ = std::make_shared<GatheringCompleteSignal::State>();
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> closed_by_peer_{false};
    std::atomic<bool> has_sender_{false};
    std::atomic<bool> torn_down_{false};
    std::atomic<int> full_channels_{0};  // channels whose receive queue is full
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
    // What an answer to an offer takes: per section, and the section whose
    // transport it uses (the tagged one when `grouped`).
    struct AnswerPlan {
        std::vector<bool> taken;
        size_t tag = 0;
        bool grouped = false;
    };

    void check_open() const {
        if (torn_down_ || close_requested_) throw closed_error();
    }
    sdp::Media transport_media(const std::string& kind, const std::string& protocol, sdp::Setup setup) const;
    std::vector<sdp::Codec> answer_codecs(const sdp::Media& offered) const;
    AnswerPlan plan_answer(const sdp::Description& offer) const;
    void apply_remote_transport(const sdp::Description& remote, size_t tag);
    void apply_negotiation(const sdp::Description& offer, const sdp::Description& answer, bool we_offered);
    void request_gathering();
    void start_gathering();
    void maybe_start();
    void update_local_snapshot();
    // Lifecycle (connection_lifecycle.cpp).
    void set_state(PeerConnectionState s);
    void set_ice_state(IceConnectionState s);
    void fail(const std::string& reason);
    void on_peer_closed();
    void teardown(PeerConnectionState final_state);
    void arm_liveness();
    void heard_from_peer();
    // Media path (media_path.cpp).
    void arm_rtcp();
    void pace();
    void resend(detail::SenderCore& c, const std::vector<uint16_t>& sequences);
    void receive_packet(detail::ReceiverCore& r, RtpPacket packet, Clock::time_point now);
    void send_repair_output(detail::ReceiverCore& r);
    void arm_repair(Clock::time_point due);
    rtcp::ReportBlock report_block(detail::ReceiverCore& r);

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
    bool wants_stream(uint16_t sid) const;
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
    // The m-line of the local description whose transport the bundle uses,
    // which trickled candidates name: the offer's tagged section, once
    // answered the answer's.
    size_t local_tag_ = 0;
    // What the answer to the remote offer takes, planned when the offer is set.
    AnswerPlan answer_plan_;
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
    asio::steady_timer pace_timer_;
    asio::steady_timer repair_timer_;
    Clock::time_point repair_due_{};  // while repair_armed_
    asio::steady_timer sctp_lost_timer_;
    bool pace_armed_ = false, repair_armed_ = false;
    double pace_tokens_ = kPacerBurst;
    Clock::time_point pace_refilled_ = Clock::now();
};

}  // namespace mirovex::rtc
