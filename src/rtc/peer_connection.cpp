#include "rtc/peer_connection_impl.h"

namespace mirovex::rtc {

Task<bool> GatheringCompleteSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
    auto deadline = Clock::now() + timeout;
    while (!s_->done.load()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return false;
        co_await s_->signal.wait_for(std::min<Clock::duration>(left, 50ms));
    }
    co_return true;
}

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
      peer_closed_q_(ex),
      connect_timer_(strand_),
      liveness_timer_(strand_),
      rtcp_timer_(strand_),
      pace_timer_(strand_),
      repair_timer_(strand_),
      sctp_lost_timer_(strand_) {}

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

HostLookup system_host_lookup(Executor ex) {
    return [ex](const std::string& host, uint16_t port, std::function<void(std::vector<std::string>)> done) {
        // The resolver lives until its handler has run, however late.
        auto resolver = std::make_shared<asio::ip::udp::resolver>(ex);
        resolver->async_resolve(host, std::to_string(port),
                                [resolver, host, done = std::move(done)](
                                    boost::system::error_code ec, asio::ip::udp::resolver::results_type results) {
                                    if (ec) log::warn(log_target::kIce, "cannot resolve ICE server {}: {}", host, ec.message());
                                    std::vector<std::string> addresses;
                                    for (const auto& entry : results)
                                        addresses.push_back(entry.endpoint().address().to_string());
                                    done(std::move(addresses));
                                });
    };
}

Task<std::vector<IceServerEndpoint>> resolve_ice_servers(std::vector<IceServerEndpoint> servers,
                                                         std::chrono::milliseconds budget, HostLookup lookup) {
    // Shared with the look-ups, which may answer after this has returned.
    struct Lookups {
        std::mutex mutex;
        std::vector<std::optional<std::vector<std::string>>> found;
        size_t pending = 0;
        WakeSignal answered;
    };
    auto state = std::make_shared<Lookups>();
    state->found.resize(servers.size());
    std::vector<bool> literal(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        boost::system::error_code ec;
        asio::ip::make_address(servers[i].host, ec);
        literal[i] = !ec;
        if (literal[i]) continue;
        {
            std::lock_guard lock(state->mutex);
            ++state->pending;
        }
        lookup(servers[i].host, servers[i].port, [state, i](std::vector<std::string> addresses) {
            {
                std::lock_guard lock(state->mutex);
                state->found[i] = std::move(addresses);
                --state->pending;
            }
            state->answered.raise();
        });
    }
    const auto deadline = Clock::now() + budget;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->pending == 0) break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        co_await state->answered.wait_for(std::min<Clock::duration>(left, 50ms));
    }
    std::vector<IceServerEndpoint> out;
    std::lock_guard lock(state->mutex);
    for (size_t i = 0; i < servers.size(); ++i) {
        if (literal[i]) {
            out.push_back(servers[i]);
            continue;
        }
        const auto& found = state->found[i];
        if (!found) {
            log::warn(log_target::kIce, "resolving ICE server {} took too long", servers[i].host);
            continue;
        }
        if (found->empty()) continue;
        auto v4 = std::find_if(found->begin(), found->end(), [](const std::string& a) { return a.find(':') == std::string::npos; });
        IceServerEndpoint ep = servers[i];
        ep.host = v4 != found->end() ? *v4 : found->front();
        out.push_back(std::move(ep));
    }
    co_return out;
}

// ICE servers named by host need their addresses before gathering starts;
// gathering waits for at most kResolveBudget.
Task<> PeerConnection::Impl::resolve_servers(std::shared_ptr<Impl> self) {
    auto op = resolve_ice_servers(self->servers_, kResolveBudget, system_host_lookup(self->strand_));
    self->resolved_ = co_await std::move(op);
    if (self->gather_requested_) self->start_gathering();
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
    const sdp::Media& tagged = local_->media.at(local_tag_);
    candidate_q_.emit(IceCandidateInit{std::move(c), tagged.mid, static_cast<uint16_t>(local_tag_), ice_->local_ufrag()});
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
    cb.on_authenticated = [w] {
        if (auto s = w.lock()) s->heard_from_peer();
    };
    cb.on_failed = [w](std::string reason) {
        if (auto s = w.lock()) s->fail(reason);
    };
    cb.on_closed = [w] {
        if (auto s = w.lock()) s->on_peer_closed();
    };
    try {
        dtls_ = DtlsTransport::create(strand_, cert_, dtls_role_, remote_fingerprints_, std::move(cb));
    } catch (const Error& e) {
        fail(e.message());
        return;
    }
    for (auto& d : early_datagrams_) dtls_->receive(d);
    early_datagrams_.clear();
    if (ice_state_ == IceConnectionState::Connected && dtls_role_ == DtlsTransport::Role::Client) dtls_->start();

    connect_timer_.expires_after(config_.connect_timeout);
    connect_timer_.async_wait([w](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->ever_connected_) return;
        s->fail("The connection was not established in time");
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
        case IceTransport::State::Failed: fail("ICE failed: no connectivity to the peer (or consent lost)"); break;
    }
}

void PeerConnection::Impl::on_ice_packet(Bytes p) {
    if (torn_down_ || p.empty()) return;
    // Its source address proves nothing: the layer that authenticates it
    // tells the liveness watch (heard_from_peer).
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
        if (!keys) return fail("DTLS-SRTP was not negotiated");
        try {
            srtp_ = std::make_unique<SrtpTransport>(*keys);
        } catch (const Error& e) {
            return fail(e.message());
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
        cb.can_receive = [w] {
            auto s = w.lock();
            return s && s->full_channels_.load() == 0;
        };
        cb.wants_stream = [w](uint16_t sid) {
            auto s = w.lock();
            return s && s->wants_stream(sid);
        };
        try {
            sctp_ = SctpTransport::create(strand_, kSctpPort, remote_sctp_port_, kMaxMessageSize, std::move(cb));
            sctp_->start();
        } catch (const Error& e) {
            return fail(e.message());
        }
    }
    last_receive_ = Clock::now();
    set_ice_state(IceConnectionState::Connected);
    set_state(PeerConnectionState::Connected);
    arm_liveness();
    arm_rtcp();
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
bool PeerConnection::closed_by_peer() const { return impl_->closed_by_peer_.load(); }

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
void PeerConnection::set_closed_by_peer_handler(Handler<> h) { impl_->peer_closed_q_.set_handler(std::move(h)); }
void PeerConnection::set_track_handler(Handler<std::shared_ptr<RemoteTrack>> h) {
    std::lock_guard lock(impl_->track_mutex_);
    impl_->track_handler_ = std::move(h);
}


// ---------------------------------------------------------------------------
// Small helpers.

void prepare_connections() {
    (void)Certificate::process_default();
    SctpTransport::prepare();
}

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
