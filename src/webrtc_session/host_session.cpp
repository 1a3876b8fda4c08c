#include "webrtc_session/host_session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "capture/capture_thread.h"
#include "common/error.h"
#include "common/log.h"
#include "identity/device_keys.h"
#include "rtc/rtp.h"
#include "signaling/signaling_message.h"

namespace mirovex::webrtc_session {
namespace {

// The runtime's own executor: handlers and tasks started on it each get a
// strand of their own, instead of queueing behind the caller's strand.
Executor runtime_executor() {
    Runtime* rt = Runtime::current();
    if (!rt) throw Error("no asynchronous runtime is running");
    return rt->io().get_executor();
}

void release_keys_quietly(input::HeldKeys& keys) {
    try {
        input::release_held_keys(keys);
    } catch (const std::exception&) {
        // A poisoned "scans" lock: nothing can be released any more.
    }
}

Task<> add_candidate(std::weak_ptr<rtc::PeerConnection> weak, rtc::IceCandidateInit candidate) {
    auto pc = weak.lock();
    if (!pc) co_return;
    try {
        auto op = pc->add_ice_candidate(std::move(candidate));
        co_await std::move(op);
    } catch (const std::exception&) {
        // Refused by the connection: dropped.
    }
}

void send_local_ice_candidate(const std::string& viewer_device_id, const std::string& session_id,
                              const SignalingOutbox::Sender& outbox, const std::optional<rtc::IceCandidateInit>& c) {
    if (!c || c->candidate.empty()) return;  // the end of gathering
    outbox.send(rtc_ice_message(viewer_device_id, session_id, *c));
}

Task<> close_weak(std::weak_ptr<HostSession> weak) {
    if (auto session = weak.lock()) co_await close_session(*session);
}

Task<> send_expired(std::shared_ptr<rtc::DataChannel> channel) {
    Json message{{"type", "session_expired"}, {"reason", kSessionExpiredReason}};
    auto op = channel_sender(channel)(std::move(message));
    co_await std::move(op);
    co_await drain_channel(std::move(channel));
}

// Steps from the track to the answer in the outbox; the caller closes the
// session when one of them fails.
Task<> negotiate(const AcceptedOffer& offer, const std::shared_ptr<HostSession>& session, Executor runtime) {
    rtc::PeerConnection& pc = *session->peer_connection;
    auto track = std::make_shared<rtc::LocalSampleTrack>(
        rtc::CodecCapability{"video/H264", 90000, 0, kVideoFmtpLine, {}}, "video", "mirovex-win");
    auto sender = pc.add_track(track);
    auto intra_requests = std::make_shared<capture::IntraRequests>();
    spawn_detached(runtime, [sender, intra_requests] { return drain_rtcp(sender, intra_requests); });

    auto control_adopted = std::make_shared<std::atomic<bool>>(false);
    auto host_fingerprint = std::make_shared<FingerprintSlot>("host_fp");
    auto control_channel = std::make_shared<ChannelSlot>("dc_slot");
    // The offer passed its checks: the encoder is made while the connection
    // and the PIN exchange go on.
    auto capture_share = start_encoder_preparation(session->stream, intra_requests);
    std::weak_ptr<HostSession> weak = session;

    const uint32_t lifetime = std::clamp(offer.lifetime_secs, kMinSessionLifetimeSecs, kMaxSessionLifetimeSecs);
    spawn_detached(runtime, [lifetime, weak, closed = session->closed_flag, control_channel] {
        return expire_session(lifetime, weak, closed, control_channel);
    });

    pc.on_ice_candidate([viewer = offer.viewer_device_id, sid = offer.session_id,
                         outbox = offer.outbox](std::optional<rtc::IceCandidateInit> c) {
        send_local_ice_candidate(viewer, sid, outbox, c);
    });
    pc.on_connection_state_change([name = offer.viewer_name, stream = session->stream, keys = session->held_keys,
                                   closed = session->closed_flag,
                                   closer = session->connection_closer](rtc::PeerConnectionState state) {
        return on_peer_state_change(name, stream, keys, closed, closer, state);
    });
    HostChannelContext channel_ctx{runtime,
                                   offer.store,
                                   offer.viewer_dtls_fingerprint,
                                   offer.session_id,
                                   session->stream,
                                   session->pin_passed_flag,
                                   control_adopted,
                                   control_channel,
                                   host_fingerprint,
                                   track,
                                   session->held_keys,
                                   [weak] { return close_weak(weak); },
                                   intra_requests,
                                   capture_share};
    pc.on_data_channel([channel_ctx](std::shared_ptr<rtc::DataChannel> channel) {
        return adopt_control_channel(channel_ctx, std::move(channel));
    });

    {
        auto op = pc.set_remote_description({rtc::SdpType::Offer, offer.offer_sdp});
        co_await std::move(op);
    }
    rtc::SessionDescription answer;
    {
        auto op = pc.create_answer();
        answer = co_await std::move(op);
    }
    rtc::GatheringCompleteSignal gathering = pc.gathering_complete_promise();
    {
        auto op = pc.set_local_description(std::move(answer));
        co_await std::move(op);
    }
    {
        auto op = gathering.wait_for(kIceGatheringTimeout);
        co_await std::move(op);
    }

    std::optional<rtc::SessionDescription> local = pc.local_description();
    const std::string local_sdp = local ? local->sdp : std::string();
    const std::string host_fp = canonical_dtls_fingerprints(local_sdp);
    if (host_fp.empty()) throw Error(kMissingHostFingerprint);
    *host_fingerprint->lock() = host_fp;

    const std::string signature =
        sign_with_host_key(offer.store, answer_signed_text(offer.session_id, offer.host_device_id,
                                                           offer.viewer_device_id, offer.viewer_dtls_fingerprint,
                                                           host_fp));
    offer.outbox.send(rtc_answer_message(offer.viewer_device_id, offer.session_id, signature, local_sdp));
}

class HostSessionOfferHandler : public HostOfferHandler {
public:
    Task<std::shared_ptr<HostSessionLink>> handle_rtc_offer(AcceptedOffer offer) override {
        auto op = webrtc_session::handle_rtc_offer(std::move(offer));
        std::shared_ptr<HostSessionLink> session = co_await std::move(op);
        co_return session;
    }
};

}  // namespace

Task<> close_connection_once(std::shared_ptr<ConnectionCloser> closer) {
    if (closer->started.exchange(true)) co_return;
    auto pc = closer->peer_connection.lock();
    if (!pc) co_return;  // its last owner is gone, which closed it
    try {
        auto op = pc->close();
        co_await std::move(op);
    } catch (const std::exception&) {
        // The close's outcome is not looked at.
    }
}

HostSession::HostSession(std::string session_id, std::string viewer_device_id,
                         std::shared_ptr<rtc::PeerConnection> pc)
    : session_id_(std::move(session_id)),
      viewer_device_id_(std::move(viewer_device_id)),
      peer_connection(std::move(pc)),
      connection_closer(std::make_shared<ConnectionCloser>(peer_connection)) {}

HostSession::~HostSession() {
    if (closed_flag->exchange(true)) return;
    stream->end();
    release_keys_quietly(*held_keys);
}

void HostSession::add_ice_candidate(const IceCandidateInit& c) {
    spawn_detached(runtime_executor(), [weak = std::weak_ptr<rtc::PeerConnection>(peer_connection), init = c] {
        return add_candidate(weak, init);
    });
}

Task<> HostSession::close() { co_await close_session(*this); }

Task<> close_session(HostSession& session) {
    if (!session.closed_flag->exchange(true)) {
        session.stream->end();
        std::exception_ptr lock_failure;
        try {
            input::release_held_keys(*session.held_keys);
        } catch (...) {
            lock_failure = std::current_exception();
        }
        co_await close_connection_once(session.connection_closer);
        if (lock_failure) std::rethrow_exception(lock_failure);
        co_return;
    }
    // Already closed (for instance by a failed connection): the connection
    // is still closed once.
    co_await close_connection_once(session.connection_closer);
}

Task<std::shared_ptr<HostSession>> handle_rtc_offer(AcceptedOffer offer) {
    Executor runtime = runtime_executor();
    rtc::Configuration config;
    config.ice_servers = {rtc::IceServer{offer.ice_urls, "", ""}};
    config.ice_addresses = rtc::ice_addresses_from_environment();
    config.media_engine = rtc::default_media_engine();
    auto pc = rtc::PeerConnection::create(runtime, std::move(config));
    auto session = std::make_shared<HostSession>(offer.session_id, offer.viewer_device_id, std::move(pc));

    std::exception_ptr failure;
    try {
        auto op = negotiate(offer, session, runtime);
        co_await std::move(op);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The drain, the expiry timer and the callbacks would otherwise keep
        // the connection open until the lifetime ends.
        try {
            co_await close_session(*session);
        } catch (const std::exception&) {
            // The handler's own error is the one reported.
        }
        std::rethrow_exception(failure);
    }
    co_return session;
}

Task<> expire_session(uint32_t lifetime_secs, std::weak_ptr<HostSession> session,
                      std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<ChannelSlot> control_channel) {
    co_await sleep_for(std::chrono::seconds(lifetime_secs));
    if (closed->load()) co_return;
    std::shared_ptr<rtc::DataChannel> channel = *control_channel->lock();
    auto live = session.lock();
    if (!live) co_return;  // dropped, and closed with it
    if (channel) co_await send_expired(channel);
    co_await close_session(*live);
}

Task<> drain_rtcp(std::shared_ptr<rtc::RtpSender> sender, std::shared_ptr<capture::IntraRequests> intra_requests) {
    std::array<uint8_t, 1500> buffer{};
    for (;;) {
        size_t n = 0;
        try {
            auto op = sender->read_rtcp(buffer);
            n = co_await std::move(op);
        } catch (const std::exception&) {
            co_return;  // the sender stopped
        }
        if (rtc::rtcp::requests_keyframe(std::span<const uint8_t>(buffer.data(), std::min(n, buffer.size())),
                                         sender->ssrc()))
            intra_requests->request();
    }
}

Task<> on_peer_state_change(std::string viewer_name, std::shared_ptr<MediaStream> stream,
                            std::shared_ptr<input::HeldKeys> held_keys, std::shared_ptr<std::atomic<bool>> closed,
                            std::shared_ptr<ConnectionCloser> closer, rtc::PeerConnectionState state) {
    log::info(log::kWebrtcSession, "WebRTC P2P state ({}): {}", viewer_name, rtc::to_string(state));
    using S = rtc::PeerConnectionState;
    if (state == S::Connected && !closed->load()) stream->resume();
    if (state != S::Disconnected && state != S::Failed && state != S::Closed) co_return;
    if (state == S::Disconnected)
        stream->pause();
    else
        stream->end();
    std::exception_ptr lock_failure;
    try {
        input::release_held_keys(*held_keys);
    } catch (...) {
        lock_failure = std::current_exception();
    }
    if (state != S::Disconnected) {
        closed->exchange(true);
        co_await close_connection_once(closer);
    }
    if (lock_failure) std::rethrow_exception(lock_failure);
}

std::shared_ptr<HostOfferHandler> make_host_offer_handler() { return std::make_shared<HostSessionOfferHandler>(); }

}  // namespace mirovex::webrtc_session
