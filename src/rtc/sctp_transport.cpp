#include "rtc/sctp_transport.h"


#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <usrsctp.h>  // brings the platform's socket headers

#include "common/error.h"
#include "common/log.h"
#include "platform/thread_name.h"
#include "rtc/log_targets.h"

namespace mirovex::rtc {
namespace {

constexpr size_t kPiece = 64 * 1024;             // largest piece of a message handed over at once
constexpr int kSendBuffer = 1024 * 1024;         // usrsctp's send buffer per association
constexpr int kReceiveBuffer = 1024 * 1024;      // receive window
constexpr uint32_t kPartialDelivery = 128 * 1024;  // hand a large message over in pieces from this size
constexpr uint32_t kPathMtu = 1188;              // fits a DTLS record in a 1,280-byte datagram
constexpr uint16_t kStreams = 1024;
constexpr size_t kReadPiece = 64 * 1024;          // bytes read from the socket at once
constexpr int kReadsPerTurn = 64;                 // then the strand's other work gets a turn

// usrsctp takes an association's first round-trip samples across its
// set-up, waits for lost chunks included: from the first INIT to the
// INIT-ACK, from the INIT-ACK to the COOKIE-ACK, and on the other side from
// the cookie's making to the COOKIE-ECHO however often the peer resent it.
// After a simultaneous open a side may have no sample at all and keeps the
// initial RTO, doubled by every INIT it resent. One lost INIT makes the RTO
// 3 s, and each later sample moves the estimate only an eighth of the way;
// a control channel gives about one sample per message. Worse, on a
// time-out usrsctp resends only chunks outstanding for longer than that
// estimate, which RTO.Max does not bound: with the estimate above it the
// timer fires with nothing to resend, so a lost message waits for two
// RTO.Max or for the third SACK that reports it. So once the association
// is up it is sent this many heartbeats at once: each HEARTBEAT-ACK carries
// its heartbeat's send time, a clean sample. On a fast path 44 of them
// bring a set-up sample of 7 s down to RTO.Min, 39 one of 20 s below 1 s.
constexpr int kSetupSamples = 48;
// A message sent as the association comes up (a channel's open and its first
// answers) leaves before those answers are in, so its retransmission timer
// runs on the RTO the set-up left. Until the association is up the RTO is
// therefore held at most at its initial value, which the set-up's samples
// cannot raise; RTO.Max applies from then on. The INIT and COOKIE-ECHO are
// resent each second meanwhile, so they get as many attempts as fit the
// connection's 30 s outage rule.
constexpr uint32_t kRtoInitialMs = 1000;
constexpr uint32_t kRtoMaxMs = 10000;
constexpr uint32_t kSetupAttempts = 30;

// Associations by the id usrsctp knows them by. usrsctp's callbacks look
// the id up here and post to the transport's strand; a stopped transport is
// gone from the map, so nothing reaches it afterwards. The timer thread
// runs only while the map holds an association.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<uintptr_t, std::pair<Executor, std::weak_ptr<SctpTransport>>> entries;
    uintptr_t next_id = 1;
    bool stopping = false;
};
Registry& registry() {
    static Registry r;
    return r;
}

// The transport whose socket this thread is closing: what usrsctp writes
// during the close (the ABORT) goes to DTLS at once, before DTLS closes too.
thread_local SctpTransport* t_closing = nullptr;
thread_local uintptr_t t_closing_id = 0;

template <typename F>
void post_to(uintptr_t id, F fn) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(id);
    if (it == r.entries.end()) return;
    asio::post(it->second.first, [w = it->second.second, fn = std::move(fn)]() mutable {
        if (auto t = w.lock()) fn(*t);
    });
}

int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    Bytes packet(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    if (t_closing && t_closing_id == reinterpret_cast<uintptr_t>(addr)) {
        t_closing->send_last(packet);
        return 0;
    }
    post_to(reinterpret_cast<uintptr_t>(addr), [packet = std::move(packet)](SctpTransport& t) mutable {
        t.on_output(std::move(packet));
    });
    return 0;
}

// The socket became readable or writable (or failed). Called by usrsctp with
// its locks held: it only posts.
void socket_upcall(struct socket*, void* arg, int) {
    post_to(reinterpret_cast<uintptr_t>(arg), [](SctpTransport& t) { t.on_socket_event(); });
}

void debug_printf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
    log::debug(log_target::kUsrsctp, "{}", buf);
}

// usrsctp's timers, driven by a thread of ours: the library's own threads
// would also open raw SCTP sockets on the network, which this transport
// never uses (it speaks SCTP over DTLS only). It ticks every 10 ms while an
// association exists and sleeps otherwise.
class TimerThread {
public:
    TimerThread() {
        thread_ = std::thread([] {
            platform::set_current_thread_name("mirovex-sctp");
            Registry& r = registry();
            std::unique_lock lock(r.mutex);
            auto last = std::chrono::steady_clock::now();
            while (!r.stopping) {
                if (r.entries.empty()) {
                    r.changed.wait(lock, [&r] { return r.stopping || !r.entries.empty(); });
                    last = std::chrono::steady_clock::now();
                    continue;
                }
                r.changed.wait_for(lock, std::chrono::milliseconds(10));
                auto now = std::chrono::steady_clock::now();
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                if (ms <= 0) continue;
                last += std::chrono::milliseconds(ms);
                lock.unlock();
                usrsctp_handle_timers(static_cast<uint32_t>(ms));
                lock.lock();
            }
        });
    }
    ~TimerThread() {
        Registry& r = registry();
        {
            std::lock_guard lock(r.mutex);
            r.stopping = true;
        }
        r.changed.notify_all();
        thread_.join();
    }

private:
    std::thread thread_;
};

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        registry();  // made first, so it outlives the timer thread at exit
        usrsctp_init_nothreads(0, conn_output, debug_printf);
        static TimerThread timers;
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        // Heartbeats every second keep traffic flowing on an idle
        // association, so a vanished peer is noticed by the silence.
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
        usrsctp_sysctl_set_sctp_rto_min_default(200);
        usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
        usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
        usrsctp_sysctl_set_sctp_init_rto_max_default(kRtoMaxMs);
        usrsctp_sysctl_set_sctp_init_rtx_max_default(kSetupAttempts);
        // The connection, not SCTP, decides when a silent peer is gone (30 s
        // without a word): an outage of that length costs SCTP some 15
        // retransmissions and heartbeats at its backed-off timers, so it may
        // miss more than the default 10 before it gives up the association.
        usrsctp_sysctl_set_sctp_assoc_rtx_max_default(40);
        usrsctp_sysctl_set_sctp_path_rtx_max_default(40);
    });
}

template <typename T>
bool set_option(struct socket* s, int level, int name, const T& value) {
    return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

void SctpTransport::prepare() { init_library(); }

std::shared_ptr<SctpTransport> SctpTransport::create(Executor strand, uint16_t local_port, uint16_t remote_port,
                                                     size_t max_message_size, Callbacks callbacks) {
    init_library();
    auto t = std::shared_ptr<SctpTransport>(new SctpTransport(strand));
    t->local_port_ = local_port;
    t->remote_port_ = remote_port;
    t->max_message_size_ = max_message_size;
    t->cb_ = std::move(callbacks);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    t->id_ = r.next_id++;
    r.entries.emplace(t->id_, std::make_pair(strand, std::weak_ptr<SctpTransport>(t)));
    r.changed.notify_all();
    return t;
}

SctpTransport::~SctpTransport() { stop(); }

void SctpTransport::start() {
    void* addr = reinterpret_cast<void*>(id_);
    usrsctp_register_address(addr);
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock_) throw Error("Failed to create the SCTP socket", {errno_text(errno)});
    usrsctp_set_non_blocking(sock_, 1);
    usrsctp_set_upcall(sock_, socket_upcall, addr);

    struct linger lg{1, 0};
    struct sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    struct sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    struct sctp_rtoinfo setup_rto{};
    setup_rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    setup_rto.srto_max = kRtoInitialMs;
    int on = 1;
    bool ok = set_option(sock_, SOL_SOCKET, SO_LINGER, lg) && set_option(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
              set_option(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) && set_option(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) &&
              set_option(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) && set_option(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
              set_option(sock_, IPPROTO_SCTP, SCTP_RTOINFO, setup_rto) &&
              set_option(sock_, SOL_SOCKET, SO_SNDBUF, kSendBuffer) && set_option(sock_, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer) &&
              set_option(sock_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, kPartialDelivery);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_REMOTE_ERROR,
                          SCTP_SHUTDOWN_EVENT}) {
        struct sctp_event ev{};
        ev.se_assoc_id = SCTP_FUTURE_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        ok = ok && set_option(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
    }
    if (!ok) throw Error("Failed to configure the SCTP socket", {errno_text(errno)});

    struct sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(local_port_);
    local.sconn_addr = addr;
    if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0)
        throw Error("Failed to bind the SCTP socket", {errno_text(errno)});
    struct sockaddr_conn remote = local;
    remote.sconn_port = htons(remote_port_);
    if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)
        throw Error("Failed to start the SCTP association", {errno_text(errno)});
}

void SctpTransport::receive(std::span<const uint8_t> packet) {
    if (stopped_ || !sock_) return;
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::on_output(Bytes packet) {
    if (!stopped_ && cb_.send_packet) cb_.send_packet(packet);
}

void SctpTransport::send_last(std::span<const uint8_t> packet) {
    if (cb_.send_packet) cb_.send_packet(packet);
}

void SctpTransport::on_socket_event() {
    read_available();
    flush();
}

void SctpTransport::resume_receiving() {
    if (!read_posted_) read_available();
}

void SctpTransport::read_available() {
    read_posted_ = false;
    if (stopped_ || !sock_) return;
    auto keep = shared_from_this();
    if (read_buffer_.size() != kReadPiece) read_buffer_.resize(kReadPiece);
    for (int i = 0; i < kReadsPerTurn; ++i) {
        if (cb_.can_receive && !cb_.can_receive()) return;  // resume_receiving() goes on
        struct sctp_rcvinfo info{};
        socklen_t info_len = sizeof info;
        unsigned int info_type = SCTP_RECVV_NOINFO;
        struct sockaddr_conn from{};
        socklen_t from_len = sizeof from;
        int flags = 0;
        ssize_t n = usrsctp_recvv(sock_, read_buffer_.data(), read_buffer_.size(), reinterpret_cast<struct sockaddr*>(&from),
                                  &from_len, &info, &info_len, &info_type, &flags);
        if (n < 0) {
            if (errno != EWOULDBLOCK && errno != EAGAIN)
                log::debug(log_target::kSctp, "SCTP receive: {}", errno_text(errno));
            return;
        }
        if (n == 0) return;  // the association is gone; its notification said so
        uint16_t sid = info_type == SCTP_RECVV_RCVINFO ? info.rcv_sid : 0;
        uint32_t ppid = info_type == SCTP_RECVV_RCVINFO ? ntohl(info.rcv_ppid) : 0;
        on_receive(std::span<const uint8_t>(read_buffer_.data(), static_cast<size_t>(n)), sid, ppid, flags);
        if (stopped_) return;
    }
    // More may be waiting: read on after the strand's other work.
    read_posted_ = true;
    asio::post(strand_, [w = weak_from_this()] {
        if (auto t = w.lock()) t->read_available();
    });
}

void SctpTransport::on_receive(std::span<const uint8_t> data, uint16_t sid, uint32_t ppid, int flags) {
    if (flags & MSG_NOTIFICATION) {
        handle_notification(data);
        return;
    }
    auto [it, first] = incoming_.try_emplace(sid);
    Incoming& in = it->second;
    if (first) {
        in.ppid = ppid;
        in.unwanted = cb_.wants_stream && !cb_.wants_stream(sid);
    }
    if (in.unwanted) {
        if (flags & MSG_EOR) incoming_.erase(it);
        return;
    }
    if (!in.oversize) {
        if (in.data.size() + data.size() > max_message_size_) {
            in.oversize = true;
            in.data = Bytes();
        } else {
            in.data.insert(in.data.end(), data.begin(), data.end());
        }
    }
    if (!(flags & MSG_EOR)) return;
    Incoming done = std::move(in);
    incoming_.erase(sid);
    if (done.oversize) {
        log::warn(log_target::kSctp, "dropped a message on stream {} larger than {} bytes", sid, max_message_size_);
        return;
    }
    if (cb_.on_message) cb_.on_message(sid, done.ppid, std::move(done.data));
}

void SctpTransport::handle_notification(std::span<const uint8_t> data) {
    if (data.size() < sizeof(uint16_t) * 2 + sizeof(uint32_t)) return;
    const auto* n = reinterpret_cast<const union sctp_notification*>(data.data());
    switch (n->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            const auto& ac = n->sn_assoc_change;
            if (ac.sac_state == SCTP_COMM_UP) {
                if (connected_) return;
                connected_ = true;
                struct sctp_paddrparams pp{};
                auto* remote = reinterpret_cast<struct sockaddr_conn*>(&pp.spp_address);
                remote->sconn_family = AF_CONN;
                remote->sconn_port = htons(remote_port_);
                remote->sconn_addr = reinterpret_cast<void*>(id_);
                pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
                pp.spp_pathmtu = kPathMtu;
                pp.spp_hbinterval = 1000;
                if (!set_option(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp))
                    log::debug(log_target::kSctp, "could not set the SCTP path parameters: {}", errno_text(errno));
                struct sctp_rtoinfo rto{};
                rto.srto_assoc_id = ac.sac_assoc_id;
                rto.srto_max = kRtoMaxMs;
                if (!set_option(sock_, IPPROTO_SCTP, SCTP_RTOINFO, rto))
                    log::debug(log_target::kSctp, "could not set the SCTP RTO bounds: {}", errno_text(errno));
                auto ps = path_status();
                log::debug(log_target::kSctp,
                           "SCTP association up ({} in, {} out streams); from the set-up srtt {} ms, RTO {} ms ({} to {})",
                           ac.sac_inbound_streams, ac.sac_outbound_streams, ps ? ps->srtt_ms : 0, ps ? ps->rto_ms : 0,
                           ps ? ps->rto_min_ms : 0, ps ? ps->rto_max_ms : 0);
                for (int i = 0; i < kSetupSamples; ++i) request_heartbeat();
                if (cb_.on_connected) cb_.on_connected();
                flush();
            } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                       ac.sac_state == SCTP_CANT_STR_ASSOC) {
                fail(ac.sac_state == SCTP_SHUTDOWN_COMP ? "SCTP association shut down" : "SCTP association lost");
            }
            break;
        }
        case SCTP_STREAM_RESET_EVENT: {
            const auto& ev = n->sn_strreset_event;
            const size_t header = sizeof(struct sctp_stream_reset_event);
            const size_t length = std::min<size_t>(ev.strreset_length, data.size());
            const size_t count = length > header ? (length - header) / sizeof(uint16_t) : 0;
            if ((ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) &&
                !(ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
                for (size_t i = 0; i < count; ++i) {
                    uint16_t sid = ev.strreset_stream_list[i];
                    incoming_.erase(sid);
                    if (cb_.on_incoming_reset) cb_.on_incoming_reset(sid);
                    if (stopped_) return;
                }
            }
            flush();
            break;
        }
        case SCTP_SENDER_DRY_EVENT: flush(); break;
        case SCTP_REMOTE_ERROR: log::debug(log_target::kSctp, "SCTP remote error"); break;
        case SCTP_SHUTDOWN_EVENT: log::debug(log_target::kSctp, "SCTP peer shut down"); break;
        default: break;
    }
}

void SctpTransport::request_heartbeat() {
    if (stopped_ || !connected_ || !sock_) return;
    struct sctp_paddrparams pp{};
    auto* remote = reinterpret_cast<struct sockaddr_conn*>(&pp.spp_address);
    remote->sconn_family = AF_CONN;
    remote->sconn_port = htons(remote_port_);
    remote->sconn_addr = reinterpret_cast<void*>(id_);
    pp.spp_flags = SPP_HB_DEMAND;
    if (!set_option(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp))
        log::debug(log_target::kSctp, "could not request an SCTP heartbeat: {}", errno_text(errno));
}

std::optional<SctpTransport::PathStatus> SctpTransport::path_status() const {
    if (stopped_ || !connected_ || !sock_) return std::nullopt;
    struct sctp_status st{};
    socklen_t len = sizeof st;
    struct sctp_rtoinfo rto{};
    socklen_t rto_len = sizeof rto;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0 ||
        usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, &rto, &rto_len) != 0)
        return std::nullopt;
    return PathStatus{st.sstat_primary.spinfo_srtt, st.sstat_primary.spinfo_rto, rto.srto_min, rto.srto_max,
                      st.sstat_primary.spinfo_cwnd};
}

void SctpTransport::send(uint16_t sid, uint32_t ppid, Bytes data) {
    if (stopped_) return;
    queue_.push_back(Outgoing{sid, ppid, std::move(data), 0, false});
    flush();
}

void SctpTransport::reset_stream(uint16_t sid) {
    if (stopped_) return;
    queue_.push_back(Outgoing{sid, 0, {}, 0, true});
    flush();
}

bool SctpTransport::try_reset(uint16_t sid) {
    size_t len = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
    std::vector<uint8_t> buf(len);
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = sid;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(len)) == 0) return true;
    if (errno == EAGAIN || errno == EBUSY || errno == EWOULDBLOCK || errno == EINPROGRESS) return false;
    log::debug(log_target::kSctp, "reset of stream {} refused: {}", sid, errno_text(errno));
    return true;  // nothing more to try for this stream
}

void SctpTransport::flush() {
    if (stopped_ || !connected_ || !sock_) return;
    auto keep = shared_from_this();
    while (!queue_.empty() && !stopped_) {
        Outgoing& o = queue_.front();
        if (o.reset) {
            if (!try_reset(o.sid)) return schedule_retry();
            queue_.pop_front();
            continue;
        }
        while (o.offset < o.data.size()) {
            size_t n = std::min(kPiece, o.data.size() - o.offset);
            bool last = o.offset + n == o.data.size();
            struct sctp_sendv_spa spa{};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = o.sid;
            spa.sendv_sndinfo.snd_ppid = htonl(o.ppid);
            spa.sendv_sndinfo.snd_flags = last ? SCTP_EOR : 0;
            ssize_t r = usrsctp_sendv(sock_, o.data.data() + o.offset, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
            if (r < 0) {
                if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) return schedule_retry();
                log::warn(log_target::kSctp, "dropped a message on stream {}: {}", o.sid, errno_text(errno));
                if (cb_.on_sent) cb_.on_sent(o.sid, o.data.size() - o.offset);
                o.offset = o.data.size();
                break;
            }
            if (r == 0) return schedule_retry();  // no room at all: usrsctp took nothing
            o.offset += static_cast<size_t>(r);
            if (cb_.on_sent) cb_.on_sent(o.sid, static_cast<size_t>(r));
            if (stopped_) return;
        }
        queue_.pop_front();
    }
}

// usrsctp tells us about freed send space, but a reset in progress blocks
// sending without such a call: look again shortly.
void SctpTransport::schedule_retry() {
    if (retry_armed_ || stopped_) return;
    retry_armed_ = true;
    retry_.expires_after(std::chrono::milliseconds(10));
    retry_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (!self) return;
        self->retry_armed_ = false;
        if (!ec) self->flush();
    });
}

void SctpTransport::fail(std::string reason) {
    if (stopped_) return;
    log::debug(log_target::kSctp, "{}", reason);
    auto cb = cb_.on_failed;
    stop();
    if (cb) cb(std::move(reason));
}

void SctpTransport::stop() {
    if (stopped_) return;
    if (auto ps = path_status())
        log::debug(log_target::kSctp, "SCTP association ends; srtt {} ms, RTO {} ms", ps->srtt_ms, ps->rto_ms);
    stopped_ = true;
    retry_.cancel();
    if (sock_) {
        // With a zero linger time the close aborts the association: the
        // ABORT leaves now, so the peer sees its channels close at once.
        t_closing = this;
        t_closing_id = id_;
        usrsctp_close(sock_);
        t_closing = nullptr;
        t_closing_id = 0;
        sock_ = nullptr;
        usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    }
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.entries.erase(id_);
    }
    queue_.clear();
    incoming_.clear();
    read_buffer_ = Bytes();
}

}  // namespace mirovex::rtc
