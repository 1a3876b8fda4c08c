// The connection's life after it is up: liveness, states, failure, the
// peer's close and teardown.
#include "rtc/peer_connection_impl.h"

namespace mirovex::rtc {

// A connected peer that falls silent is disconnected, then failed: this is
// the connection's consent (RFC 7675 lets it last 30 s without an answer),
// so an outage shorter than that ends nothing. Only what a layer has
// authenticated is heard from the peer (heard_from_peer): a DTLS record that
// decrypted, an SRTP or SRTCP packet that passed its tag. Anyone on the path
// can put the peer's address on a datagram, and libnice answers and checks
// STUN itself without telling of each check. RTCP reports and SCTP heartbeats
// keep a live peer audible.
void PeerConnection::Impl::arm_liveness() {
    auto period = std::clamp<std::chrono::milliseconds>(config_.disconnected_timeout / 4, 20ms, 500ms);
    liveness_timer_.expires_after(period);
    liveness_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->torn_down_) return;
        auto silent = Clock::now() - s->last_receive_;
        if (silent >= s->config_.failed_timeout) {
            s->fail("The peer stopped responding");
            return;
        }
        if (silent >= s->config_.disconnected_timeout && s->pc_state_ == PeerConnectionState::Connected) {
            log::debug(log_target::kPeerConnection, "no traffic from the peer for {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
            s->set_ice_state(IceConnectionState::Disconnected);
            s->set_state(PeerConnectionState::Disconnected);
        } else if (s->pc_state_ == PeerConnectionState::Disconnected && s->sctp_) {
            // A heartbeat on every tick: the peer's answer tells within a
            // tick that the network is back.
            s->sctp_->request_heartbeat();
        }
        s->arm_liveness();
    });
}

void PeerConnection::Impl::heard_from_peer() {
    if (torn_down_) return;
    last_receive_ = Clock::now();
    if (pc_state_ == PeerConnectionState::Disconnected) {
        set_ice_state(IceConnectionState::Connected);
        set_state(PeerConnectionState::Connected);
        if (sctp_) sctp_->request_heartbeat();
    }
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

void PeerConnection::Impl::fail(const std::string& reason) {
    if (torn_down_) return;
    log::warn(log_target::kPeerConnection, "connection failed: {}", reason);
    teardown(PeerConnectionState::Failed);
}

// The peer's close_notify: closed like a close of ours, and reported as the
// peer's unless ours was asked for first.
void PeerConnection::Impl::on_peer_closed() {
    if (!torn_down_ && !close_requested_) {
        log::debug(log_target::kPeerConnection, "the peer closed the connection");
        closed_by_peer_ = true;
        peer_closed_q_.emit();
    }
    close_requested_ = true;
    teardown(PeerConnectionState::Closed);
}

// A connection that fails in any layer (ICE, DTLS, SCTP) ends with both
// states failed; only a close, ours or the peer's, ends it closed.
void PeerConnection::Impl::teardown(PeerConnectionState final_state) {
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
    pace_timer_.cancel();
    repair_timer_.cancel();
    sctp_lost_timer_.cancel();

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

    set_ice_state(final_state == PeerConnectionState::Failed ? IceConnectionState::Failed : IceConnectionState::Closed);
    set_state(final_state);
    if (final_state == PeerConnectionState::Closed) {
        // Handlers may hold the peer connection; the queues drop them once
        // the last events are handled.
        candidate_q_.clear_after_drain();
        state_q_.clear_after_drain();
        ice_state_q_.clear_after_drain();
        channel_q_.clear_after_drain();
        peer_closed_q_.clear_after_drain();
        std::lock_guard lock(track_mutex_);
        track_handler_ = nullptr;
    }
    torn_down_signal_.raise();
}

void PeerConnection::Impl::begin_close() {
    close_requested_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->teardown(PeerConnectionState::Closed); });
}

Task<> PeerConnection::Impl::wait_closed() {
    while (!(torn_down_ && pc_state_ == PeerConnectionState::Closed)) co_await torn_down_signal_.wait_for(50ms);
}

}  // namespace mirovex::rtc
