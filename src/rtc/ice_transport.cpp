#include "rtc/ice_transport.h"

#include <charconv>

#include <gio/gnetworking.h>  // the platform's socket options, through GLib
#include <nice/agent.h>
#include <nice/debug.h>

#include "common/error.h"
#include "common/log.h"
#include "platform/thread_name.h"
#include "common/text.h"
#include "rtc/log_targets.h"
#include "rtc/peer_connection.h"

namespace mirovex::rtc {

// The agent's own context (its timers: connectivity and consent checks,
// gathering) runs on one thread, the sockets' receive sources on a second:
// libnice reads a readable socket until it would block, so on a system
// where reading is slower than a steady inbound flow (Wine) one read never
// ends while a large file arrives, and timers sharing its thread would not
// run, letting consent lapse.
struct IceTransport::Glib {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GMainContext* rx_context = nullptr;
    GMainLoop* rx_loop = nullptr;
    bool agent_thread_ran = false;  // it ends the receive loop when it ends
    NiceAgent* agent = nullptr;
    guint stream_id = 0;
    Executor strand;
    std::weak_ptr<IceTransport> owner;
    bool closing = false;
    std::atomic<bool> gathering_done{false};  // local gathering

    // Runs `fn(transport)` on the strand while the transport is alive and
    // running. Called from libnice's threads: it only posts.
    template <typename F>
    void post(F fn) {
        asio::post(strand, [w = owner, fn = std::move(fn)]() mutable {
            auto t = w.lock();
            if (t && !t->stopped_) fn(*t);
        });
    }
};

namespace {

constexpr gint kSocketBuffer = 4 * 1024 * 1024;

// How many requests one connectivity check sends before its pair fails;
// libnice spaces them 0.5, 1, 2, 4 s ... apart and halves the last wait. The
// controlled side (the answerer: our host) sends STUN's seven (RFC 5389
// 7.2.1; the last at 31.5 s), so its checks last the 30 s a connection may
// take to connect. The controlling side (the offerer: our viewer) sends
// libnice's three, a check of 2 s, and starts its checks over every 2 s
// while no pair has come up (restart_checks below): so a request leaves at
// least every second until the connection's limit, where doubling would
// leave 8 and 16 s between the last ones, and the peer's lost answers cost
// at most a second each. Nomination is aggressive (every check of the
// controlling side nominates), so it waits for no pair still in progress:
// across NATs, where the LAN pairs never answer, the first pair that works
// is taken. The count also paces the STUN requests of gathering.
constexpr guint kControlledCheckRequests = 7;
constexpr guint kControllingCheckRequests = 3;
constexpr guint kCheckRestartPeriodMs = 2000;
// How long the controlling side keeps starting its checks over: the limit a
// connection has to come up.
constexpr auto kCheckRestartWindow = std::chrono::seconds(30);

void glib_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    log::Level l = log::Level::Debug;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        l = log::Level::Error;
    else if (level & G_LOG_LEVEL_WARNING)
        l = log::Level::Warn;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        l = log::Level::Info;
    (void)domain;
    log::write(l, log_target::kLibnice, message ? message : "");
}

void install_glib_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        for (const char* domain : {"libnice", "libnice-stun", "libnice-socket", "libnice-pseudotcp"})
            g_log_set_handler(domain, levels, glib_log, nullptr);
        // libnice's debug output prints ICE credentials: it stays off.
        nice_debug_disable(TRUE);
    });
}

std::optional<uint16_t> parse_port(std::string_view s) {
    uint16_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
}

IceServerEndpoint parse_url(const std::string& url, const IceServer& server) {
    auto bad = [&url](const char* why) { return Error::format("Invalid ICE server URL \"{}\": {}", url, why); };
    size_t colon = url.find(':');
    if (colon == std::string::npos) throw bad("no scheme");
    std::string scheme = ascii_lower(std::string_view(url).substr(0, colon));
    IceServerEndpoint ep;
    bool secure = false;
    if (scheme == "stun") {
        ep.kind = IceServerEndpoint::Kind::Stun;
    } else if (scheme == "stuns") {
        ep.kind = IceServerEndpoint::Kind::Stun;
        secure = true;
    } else if (scheme == "turn") {
        ep.kind = IceServerEndpoint::Kind::Turn;
    } else if (scheme == "turns") {
        ep.kind = IceServerEndpoint::Kind::Turn;
        secure = true;
    } else {
        throw bad("unknown scheme");
    }
    std::string_view rest = std::string_view(url).substr(colon + 1);
    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.empty()) throw bad("no host");
    std::string_view host = rest, port;
    if (rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) throw bad("unclosed IPv6 literal");
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw bad("junk after the address");
            port = after.substr(1);
        }
    } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
        host = rest.substr(0, c);
        port = rest.substr(c + 1);
    }
    if (host.empty() || host.find('/') != std::string_view::npos || host.find('@') != std::string_view::npos)
        throw bad("bad host");
    ep.host = std::string(host);
    ep.port = secure ? 5349 : 3478;
    if (!port.empty()) {
        auto p = parse_port(port);
        if (!p) throw bad("bad port");
        ep.port = *p;
    }
    ep.transport = secure ? IceServerEndpoint::Transport::Tls : IceServerEndpoint::Transport::Udp;
    if (!query.empty()) {
        if (ep.kind != IceServerEndpoint::Kind::Turn) throw bad("a STUN URL takes no query");
        std::string q = ascii_lower(query);
        if (q == "transport=udp" && !secure)
            ep.transport = IceServerEndpoint::Transport::Udp;
        else if (q == "transport=tcp")
            ep.transport = secure ? IceServerEndpoint::Transport::Tls : IceServerEndpoint::Transport::Tcp;
        else
            throw bad("unsupported transport");
    }
    if (ep.kind == IceServerEndpoint::Kind::Turn) {
        // Without credentials no allocation can be made: gathering leaves such
        // a server out, and the host still connects through the others.
        ep.username = server.username;
        ep.credential = server.credential;
    }
    return ep;
}

void on_candidate(NiceAgent* agent, NiceCandidate* cand, gpointer data) {
    auto* g = static_cast<IceTransport::Glib*>(data);
    if (cand->component_id != 1) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
    if (!sdp) return;
    std::string line(sdp);
    g_free(sdp);
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    g->post([line = std::move(line)](IceTransport& t) mutable {
        if (t.callbacks().on_candidate) t.callbacks().on_candidate(std::move(line));
    });
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
    static_cast<IceTransport::Glib*>(data)->gathering_done = true;
    static_cast<IceTransport::Glib*>(data)->post([](IceTransport& t) {
        if (t.callbacks().on_gathering_done) t.callbacks().on_gathering_done();
    });
}

void on_state(NiceAgent*, guint, guint component, guint state, gpointer data) {
    if (component != 1) return;
    log::debug(log_target::kIce, "component state {}", nice_component_state_to_string(static_cast<NiceComponentState>(state)));
    IceTransport::State s;
    switch (state) {
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY: s = IceTransport::State::Connected; break;
        case NICE_COMPONENT_STATE_FAILED: s = IceTransport::State::Failed; break;
        case NICE_COMPONENT_STATE_CONNECTING: s = IceTransport::State::Checking; break;
        default: return;
    }
    static_cast<IceTransport::Glib*>(data)->post([s](IceTransport& t) {
        if (t.callbacks().on_state) t.callbacks().on_state(s);
    });
}

void on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    if (len == 0) return;
    Bytes packet(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
    static_cast<IceTransport::Glib*>(data)->post([packet = std::move(packet)](IceTransport& t) mutable {
        if (t.callbacks().on_packet) t.callbacks().on_packet(std::move(packet));
    });
}

void on_closed(GObject*, GAsyncResult*, gpointer data) { g_main_loop_quit(static_cast<IceTransport::Glib*>(data)->loop); }

gboolean begin_close(gpointer data) {
    auto* g = static_cast<IceTransport::Glib*>(data);
    nice_agent_close_async(g->agent, on_closed, g);
    return G_SOURCE_REMOVE;
}

gboolean close_timeout(gpointer data) {
    g_main_loop_quit(static_cast<IceTransport::Glib*>(data)->loop);
    return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Ends `loop` from any thread, also when it has not started running yet.
void quit_soon(GMainContext* context, GMainLoop* loop) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, quit_loop, loop, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
}

}  // namespace

std::vector<IceServerEndpoint> parse_ice_servers(const std::vector<IceServer>& servers) {
    std::vector<IceServerEndpoint> out;
    for (const auto& s : servers)
        for (const auto& url : s.urls) out.push_back(parse_url(url, s));
    return out;
}

std::shared_ptr<IceTransport> IceTransport::create(Executor strand, const std::vector<std::string>& local_addresses,
                                                   Callbacks callbacks) {
    install_glib_logging();
    auto t = std::shared_ptr<IceTransport>(new IceTransport());
    t->cb_ = std::move(callbacks);
    t->glib_ = std::make_unique<Glib>();
    Glib& g = *t->glib_;
    g.strand = strand;
    g.owner = t;
    g.context = g_main_context_new();
    g.loop = g_main_loop_new(g.context, FALSE);
    g.rx_context = g_main_context_new();
    g.rx_loop = g_main_loop_new(g.rx_context, FALSE);
    // Consent (RFC 7675) is kept by the peer connection, which lets a
    // silent peer go for 30 s before the connection fails: libnice's own
    // consent freshness revokes the pair for good after 10 s without an
    // answer, so an outage of a few seconds would end the session. The
    // keepalives stay binding requests (every 4 to 6 s), which the peer
    // answers; libnice gives up on them only after 50 s.
    // Aggressive nomination (no NICE_AGENT_OPTION_REGULAR_NOMINATION): it
    // governs only what the controlling side sends, and the role is known
    // only later, while libnice takes the mode at creation.
    auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE);
    g.agent = nice_agent_new_full(g.context, NICE_COMPATIBILITY_RFC5245, options);
    if (!g.agent) throw Error("Failed to create the ICE agent");
    g_object_set(g.agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "keepalive-conncheck", TRUE, NULL);
    for (const auto& a : local_addresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (!nice_address_set_from_string(&addr, a.c_str())) throw Error::format("Invalid ICE address \"{}\"", a);
        nice_agent_add_local_address(g.agent, &addr);
    }
    g.stream_id = nice_agent_add_stream(g.agent, 1);
    if (g.stream_id == 0) throw Error("Failed to add the ICE stream");
    g_signal_connect(g.agent, "new-candidate-full", G_CALLBACK(on_candidate), &g);
    g_signal_connect(g.agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), &g);
    g_signal_connect(g.agent, "component-state-changed", G_CALLBACK(on_state), &g);
    nice_agent_attach_recv(g.agent, g.stream_id, 1, g.rx_context, on_receive, &g);
    gchar *ufrag = nullptr, *pwd = nullptr;
    if (!nice_agent_get_local_credentials(g.agent, g.stream_id, &ufrag, &pwd)) throw Error("Failed to read ICE credentials");
    t->ufrag_ = ufrag;
    t->pwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);

    // The receive thread owns its context before any packet can arrive, so
    // libnice calls on_receive directly on it.
    t->rx_thread_ = std::thread([gp = &g] {
        platform::set_current_thread_name("mirovex-ice-rx");
        g_main_context_push_thread_default(gp->rx_context);
        g_main_loop_run(gp->rx_loop);
        g_main_context_pop_thread_default(gp->rx_context);
    });
    t->thread_ = std::thread([t = t.get(), gp = &g] {
        platform::set_current_thread_name("mirovex-ice");
        g_main_context_push_thread_default(gp->context);
        g_main_loop_run(gp->loop);
        NiceAgent* agent;
        {
            std::lock_guard lock(t->agent_mutex_);
            agent = gp->agent;
            gp->agent = nullptr;
        }
        // Releasing the agent destroys its receive sources; a read running
        // on the receive thread holds its own reference meanwhile.
        if (agent) g_object_unref(agent);
        quit_soon(gp->rx_context, gp->rx_loop);
        g_main_context_pop_thread_default(gp->context);
    });
    g.agent_thread_ran = true;
    return t;
}

IceTransport::~IceTransport() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (rx_thread_.joinable()) {
        if (!glib_->agent_thread_ran) quit_soon(glib_->rx_context, glib_->rx_loop);
        rx_thread_.join();
    }
    if (glib_) {
        if (glib_->agent) g_object_unref(glib_->agent);  // the loop never ran
        if (glib_->loop) g_main_loop_unref(glib_->loop);
        if (glib_->context) g_main_context_unref(glib_->context);
        if (glib_->rx_loop) g_main_loop_unref(glib_->rx_loop);
        if (glib_->rx_context) g_main_context_unref(glib_->rx_context);
    }
}

void IceTransport::stop() {
    if (stopped_.exchange(true)) return;
    if (!glib_ || !thread_.joinable()) return;
    // Closing runs on the GLib thread: release what libnice holds on
    // servers, then leave the loop (at most one second later).
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, begin_close, glib_.get(), nullptr);
    g_source_attach(idle, glib_->context);
    g_source_unref(idle);
    GSource* timeout = g_timeout_source_new(1000);
    g_source_set_callback(timeout, close_timeout, glib_.get(), nullptr);
    g_source_attach(timeout, glib_->context);
    g_source_unref(timeout);
}

void IceTransport::set_controlling(bool controlling) {
    std::lock_guard lock(agent_mutex_);
    if (!glib_->agent || stopped_) return;
    controlling_ = controlling;
    g_object_set(glib_->agent, "controlling-mode", controlling ? TRUE : FALSE, "stun-max-retransmissions",
                 controlling ? kControllingCheckRequests : kControlledCheckRequests, NULL);
}

void IceTransport::gather(const std::vector<IceServerEndpoint>& servers) {
    std::lock_guard lock(agent_mutex_);
    if (gathering_ || stopped_ || !glib_->agent) return;
    gathering_ = true;
    NiceAgent* agent = glib_->agent;
    bool have_stun = false;
    for (const auto& s : servers) {
        if (s.kind == IceServerEndpoint::Kind::Stun) {
            // libnice asks one STUN server per agent; TURN servers below
            // each give a server-reflexive candidate as well.
            if (have_stun || s.transport != IceServerEndpoint::Transport::Udp) continue;
            g_object_set(agent, "stun-server", s.host.c_str(), "stun-server-port", static_cast<guint>(s.port), NULL);
            have_stun = true;
        } else if (s.username.empty() || s.credential.empty()) {
            log::debug(log_target::kIce, "TURN server {}:{} left out: no credentials", s.host, s.port);
        } else {
            NiceRelayType type = s.transport == IceServerEndpoint::Transport::Udp   ? NICE_RELAY_TYPE_TURN_UDP
                                 : s.transport == IceServerEndpoint::Transport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                                    : NICE_RELAY_TYPE_TURN_TLS;
            nice_agent_set_relay_info(agent, glib_->stream_id, 1, s.host.c_str(), s.port, s.username.c_str(),
                                      s.credential.c_str(), type);
        }
    }
    if (!nice_agent_gather_candidates(agent, glib_->stream_id)) {
        log::warn(log_target::kIce, "ICE gathering did not start");
        return;
    }
    // A key frame leaves as a burst of hundreds of packets; the default
    // socket buffers (about 200 KiB here, 64 KiB on Windows) would drop part
    // of it before the GLib thread reads it.
    if (GPtrArray* sockets = nice_agent_get_sockets(agent, glib_->stream_id, 1)) {
        for (guint i = 0; i < sockets->len; ++i) {
            auto* sock = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
            g_socket_set_option(sock, SOL_SOCKET, SO_RCVBUF, kSocketBuffer, nullptr);
            g_socket_set_option(sock, SOL_SOCKET, SO_SNDBUF, kSocketBuffer, nullptr);
        }
        g_ptr_array_unref(sockets);
    }
}

void IceTransport::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
    std::lock_guard lock(agent_mutex_);
    if (!glib_->agent || stopped_) return;
    nice_agent_set_remote_credentials(glib_->agent, glib_->stream_id, ufrag.c_str(), pwd.c_str());
    remote_ufrag_ = ufrag;  // a restart of the checks forgets them
    remote_pwd_ = pwd;
}

bool IceTransport::add_remote_candidate(const std::string& candidate) {
    std::lock_guard lock(agent_mutex_);
    if (!glib_->agent || stopped_) return false;
    std::string line = "a=" + candidate;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(glib_->agent, glib_->stream_id, line.c_str());
    if (!c) return false;
    bool ok = false;
    if (c->component_id == 1 && c->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
        GSList* list = g_slist_append(nullptr, c);
        ok = nice_agent_set_remote_candidates(glib_->agent, glib_->stream_id, 1, list) > 0;
        g_slist_free(list);
    }
    nice_candidate_free(c);
    if (ok && controlling_ && !restarting_) {
        // The checks have begun; they start over on the receive thread,
        // where libnice reads the answers, so none is read halfway through.
        restarting_ = true;
        checks_began_ = std::chrono::steady_clock::now();
        GSource* timer = g_timeout_source_new(kCheckRestartPeriodMs);
        g_source_set_callback(timer, restart_checks, this, nullptr);
        g_source_attach(timer, glib_->rx_context);
        g_source_unref(timer);
    }
    return ok;
}

void IceTransport::set_remote_gathering_done() {
    std::lock_guard lock(agent_mutex_);
    if (!glib_->agent || stopped_) return;
    nice_agent_peer_candidate_gathering_done(glib_->agent, glib_->stream_id);
    remote_gathering_done_ = true;
}

// Starts the controlling side's checks over, every pair at its first request,
// while none has come up: libnice has no call that retries a failed pair, so
// the stream restarts under the credentials it had (the peer sees only new
// checks) and gets back the remote credentials, the remote candidates and the
// end of the peer's gathering. The receive thread runs this, so no answer or
// request of the peer is read while the stream's state is half restored.
int IceTransport::restart_checks(void* data) {
    auto& t = *static_cast<IceTransport*>(data);
    std::lock_guard lock(t.agent_mutex_);
    NiceAgent* agent = t.glib_->agent;
    guint stream = t.glib_->stream_id;
    if (!agent || t.stopped_ || !t.controlling_ ||
        std::chrono::steady_clock::now() - t.checks_began_ >= kCheckRestartWindow)
        return G_SOURCE_REMOVE;
    NiceComponentState state = nice_agent_get_component_state(agent, stream, 1);
    NiceCandidate *local = nullptr, *remote = nullptr;
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY ||
        state == NICE_COMPONENT_STATE_FAILED || nice_agent_get_selected_pair(agent, stream, 1, &local, &remote))
        return G_SOURCE_REMOVE;
    // Gathering is left to end first: a restart might cut its discovery short.
    if (!t.glib_->gathering_done) return G_SOURCE_CONTINUE;
    GSList* candidates = nice_agent_get_remote_candidates(agent, stream, 1);
    if (!candidates) return G_SOURCE_CONTINUE;
    // libnice takes no peer-reflexive candidate from the application; one
    // learned from the peer's checks comes back as server-reflexive, with its
    // address, priority and foundation, so its pair keeps its place and is
    // checked on, where it might be the only path.
    for (GSList* i = candidates; i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        if (c->type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) c->type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    }
    bool ok = nice_agent_restart_stream(agent, stream) &&
              nice_agent_set_local_credentials(agent, stream, t.ufrag_.c_str(), t.pwd_.c_str()) &&
              nice_agent_set_remote_credentials(agent, stream, t.remote_ufrag_.c_str(), t.remote_pwd_.c_str()) &&
              nice_agent_set_remote_candidates(agent, stream, 1, candidates) > 0;
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (ok && t.remote_gathering_done_) nice_agent_peer_candidate_gathering_done(agent, stream);
    if (!ok) {
        log::warn(log_target::kIce, "ICE checks could not start over");
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool IceTransport::send(std::span<const uint8_t> data) {
    std::lock_guard lock(agent_mutex_);
    if (!glib_->agent || stopped_) return false;
    int n = nice_agent_send(glib_->agent, glib_->stream_id, 1, static_cast<guint>(data.size()),
                            reinterpret_cast<const gchar*>(data.data()));
    return n == static_cast<int>(data.size());
}

}  // namespace mirovex::rtc
