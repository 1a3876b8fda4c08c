// The program's WebRTC peer connection: offer and answer (BUNDLE, rtcp-mux,
// one H.264 video section, one SCTP section), trickled ICE candidates, DTLS
// fingerprints bound to the SDP, H.264 tracks and data channels, W3C
// connection states, and who closed a closed connection.
//
// Underneath is a chain of transports, each in its own file: ICE (libnice)
// carries datagrams; DTLS checks the peer's certificate against the remote
// fingerprint and exports SRTP keys; SRTP carries media, SCTP the data
// channels. The peer connection builds the chain when both descriptions are
// set and tears it down on close or failure.
//
// Threads: every public method may be called from any thread. Handlers run
// on the executor given to create(), one at a time per event source and in
// event order; the transport never waits for them, so a handler may await
// anything, including close().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ice_candidate.h"
#include "common/json.h"
#include "common/runtime.h"
#include "rtc/data_channel.h"
#include "rtc/handler.h"
#include "rtc/media_engine.h"
#include "rtc/media_track.h"

namespace mirovex::rtc {

// One ICE server entry: "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
// "turns:host[:port]" URLs; TURN entries without a username and a credential are left out of gathering.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct Configuration {
    std::vector<IceServer> ice_servers;
    // Addresses ICE gathers host candidates on. Empty: every interface but
    // loopback (tests pass "127.0.0.1").
    std::vector<std::string> ice_addresses;
    // The codec catalogue; default_media_engine() when unset.
    std::optional<MediaEngine> media_engine;
    // How long a connected peer may stay silent before the connection counts
    // as disconnected, and then as failed.
    std::chrono::milliseconds disconnected_timeout{5000};
    std::chrono::milliseconds failed_timeout{30000};
    // How long connecting may take once both descriptions are set.
    std::chrono::milliseconds connect_timeout{30000};
};

// Does what the process's first connection would otherwise do on its way:
// makes the DTLS certificate (self-signed ECDSA P-256, a few milliseconds)
// and starts the SCTP library (which asks the system for its network
// adapters: a few hundred milliseconds under Wine on a busy machine).
// Blocking: call it at start-up, on the blocking pool.
void prepare_connections();

// The addresses in MIROVEX_ICE_ADDRESSES (comma-separated), for
// Configuration::ice_addresses; empty when unset (tests keep ICE on loopback
// with it, also under Wine).
std::vector<std::string> ice_addresses_from_environment();

// The records passed to the awaitable operations have constructors on
// purpose: GCC 12 destroys an aggregate temporary twice when it is built in
// a co_await expression (`co_await pc->set_remote_description({type, sdp})`).
enum class SdpType { Offer, Answer };
struct SessionDescription {
    SessionDescription() = default;
    SessionDescription(SdpType t, std::string s) : type(t), sdp(std::move(s)) {}
    SdpType type = SdpType::Offer;
    std::string sdp;
};

// RTCIceCandidateInit (common/ice_candidate.h).
using mirovex::IceCandidateInit;
// {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}, absent members as null.
inline Json to_json(const IceCandidateInit& c) { return ice_candidate_to_json(c); }
using mirovex::ice_candidate_from_json;

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class IceGatheringState { New, Gathering, Complete };
const char* to_string(PeerConnectionState s);
const char* to_string(IceConnectionState s);

enum class TransceiverDirection { SendRecv, SendOnly, RecvOnly, Inactive };

// Completes when ICE gathering has completed (remembered: a wait after the
// fact returns at once).
class GatheringCompleteSignal {
public:
    struct State;
    explicit GatheringCompleteSignal(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // True when gathering completed within the time-out.
    Task<bool> wait_for(std::chrono::steady_clock::duration timeout) const;

private:
    std::shared_ptr<State> s_;
};

class PeerConnection {
public:
    class Impl;

    // Throws Error for an invalid configuration (ICE server URL, address).
    static std::shared_ptr<PeerConnection> create(Executor executor, Configuration config);
    // Closes the connection.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The local H.264 track is sent on the video section (W3C addTrack).
    std::shared_ptr<RtpSender> add_track(std::shared_ptr<LocalSampleTrack> track);
    // A video transceiver without a track, typically receive-only.
    void add_transceiver(MediaKind kind, TransceiverDirection direction);
    // A data channel, opened in band once the connection is up.
    std::shared_ptr<DataChannel> create_data_channel(std::string label);

    // Offer/answer (W3C). Each throws Error with the reason on failure.
    Task<SessionDescription> create_offer();
    Task<SessionDescription> create_answer();
    // Takes a description made by create_offer/create_answer and starts ICE
    // gathering; candidates are reported to the ICE candidate handler.
    Task<> set_local_description(SessionDescription description);
    Task<> set_remote_description(SessionDescription description);
    // Refused (Error) before a remote description is set, for a candidate
    // of another section or username fragment, or one ICE cannot read.
    Task<> add_ice_candidate(IceCandidateInit candidate);
    // The local description with the candidates gathered so far.
    std::optional<SessionDescription> local_description() const;
    std::optional<SessionDescription> remote_description() const;
    // Obtain before set_local_description, then wait on it.
    GatheringCompleteSignal gathering_complete_promise() const;

    PeerConnectionState connection_state() const;
    IceConnectionState ice_connection_state() const;
    IceGatheringState ice_gathering_state() const;
    // True once the peer has closed the connection (its DTLS close_notify).
    // The states then become closed, as after a close of ours, which leaves
    // this false; a failed connection leaves it false too.
    bool closed_by_peer() const;

    // Writes one RTCP compound packet (e.g. rtcp::picture_loss_indication);
    // throws Error when the connection is not up.
    Task<> write_rtcp(Bytes packet);

    // Closes the connection: data channels and tracks end, every transport
    // is released, the state becomes closed (the handler sees it). The peer
    // learns of it through DTLS close_notify, as a close by its peer. Idempotent; callable from any
    // thread and from inside handlers. The task completes once every
    // resource has been released.
    Task<> close();
    // The same without waiting.
    void close_now();

    // Handlers (see the note at the top). The ICE candidate handler gets
    // none at the end of gathering. The track handler runs once per remote
    // track, when its first packet arrives, as a task of its own (it may run
    // for the whole session). The data-channel handler gets the channels the
    // peer opens. The closed-by-peer handler runs once, when the peer closes
    // the connection (see closed_by_peer()).
    template <typename F>
    void on_ice_candidate(F&& f) { set_ice_candidate_handler(to_handler<std::optional<IceCandidateInit>>(std::forward<F>(f))); }
    template <typename F>
    void on_connection_state_change(F&& f) { set_connection_state_handler(to_handler<PeerConnectionState>(std::forward<F>(f))); }
    template <typename F>
    void on_ice_connection_state_change(F&& f) { set_ice_connection_state_handler(to_handler<IceConnectionState>(std::forward<F>(f))); }
    template <typename F>
    void on_data_channel(F&& f) { set_data_channel_handler(to_handler<std::shared_ptr<DataChannel>>(std::forward<F>(f))); }
    template <typename F>
    void on_track(F&& f) { set_track_handler(to_handler<std::shared_ptr<RemoteTrack>>(std::forward<F>(f))); }
    template <typename F>
    void on_closed_by_peer(F&& f) { set_closed_by_peer_handler(to_handler<>(std::forward<F>(f))); }

    void set_ice_candidate_handler(Handler<std::optional<IceCandidateInit>> h);
    void set_connection_state_handler(Handler<PeerConnectionState> h);
    void set_ice_connection_state_handler(Handler<IceConnectionState> h);
    void set_data_channel_handler(Handler<std::shared_ptr<DataChannel>> h);
    void set_track_handler(Handler<std::shared_ptr<RemoteTrack>> h);
    void set_closed_by_peer_handler(Handler<> h);

private:
    explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirovex::rtc
