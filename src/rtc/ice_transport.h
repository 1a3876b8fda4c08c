// ICE over libnice: one stream with one component (BUNDLE and rtcp-mux),
// UDP only (no ICE-TCP, no UPnP), trickled candidates and binding requests
// as keepalives (consent itself is the peer connection's). libnice runs on
// two GLib main-loop threads of its own (the agent's timers on one, socket
// reads on the other); its callbacks copy what they get and post it to the
// peer connection's strand, where the callbacks below run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/runtime.h"

namespace mirovex::rtc {

struct IceServer;

// One STUN or TURN server taken from an ICE server URL.
struct IceServerEndpoint {
    enum class Kind { Stun, Turn };
    enum class Transport { Udp, Tcp, Tls };
    Kind kind = Kind::Stun;
    Transport transport = Transport::Udp;
    std::string host;  // name or address literal (without brackets)
    uint16_t port = 3478;
    std::string username;
    std::string credential;
};

// Parses "stun:", "stuns:", "turn:" and "turns:" URLs (RFC 7064, RFC 7065).
// Throws Error for a malformed URL. TURN servers without credentials are
// kept but not used for gathering.
std::vector<IceServerEndpoint> parse_ice_servers(const std::vector<IceServer>& servers);

// Looks up one host name and calls `done` once with the addresses found
// (empty when none), from any thread and possibly long after the caller
// stopped waiting for it.
using HostLookup =
    std::function<void(const std::string& host, uint16_t port, std::function<void(std::vector<std::string>)> done)>;
// The system's resolver (getaddrinfo on a thread of asio's).
HostLookup system_host_lookup(Executor ex);

// The servers in their order with each host name replaced by one of its
// addresses (IPv4 first); a server whose name is not resolved within
// `budget` is left out. Every look-up starts at once, and none is waited for
// past the budget: a resolver that cannot reach its DNS server blocks for
// tens of seconds, which would hold gathering back that long.
Task<std::vector<IceServerEndpoint>> resolve_ice_servers(std::vector<IceServerEndpoint> servers,
                                                         std::chrono::milliseconds budget, HostLookup lookup);

class IceTransport : public std::enable_shared_from_this<IceTransport> {
public:
    enum class State { Checking, Connected, Failed };
    struct Callbacks {
        std::function<void(std::string)> on_candidate;  // "candidate:..."
        std::function<void()> on_gathering_done;
        std::function<void(State)> on_state;
        std::function<void(Bytes)> on_packet;
    };

    // `local_addresses` restricts host candidates (empty: every interface
    // but loopback). Throws Error when libnice cannot be set up.
    static std::shared_ptr<IceTransport> create(Executor strand, const std::vector<std::string>& local_addresses,
                                                Callbacks callbacks);
    ~IceTransport();

    const std::string& local_ufrag() const { return ufrag_; }
    const std::string& local_pwd() const { return pwd_; }

    void set_controlling(bool controlling);
    // Starts gathering with the given servers (addresses already resolved:
    // `host` must be an address literal). Later calls do nothing.
    void gather(const std::vector<IceServerEndpoint>& servers);
    void set_remote_credentials(const std::string& ufrag, const std::string& pwd);
    // False when libnice cannot read the candidate or it is not for RTP.
    bool add_remote_candidate(const std::string& candidate);
    void set_remote_gathering_done();
    // Sends one datagram on the selected pair; safe from any thread.
    bool send(std::span<const uint8_t> data);
    // Stops the agent; no callback runs afterwards. Idempotent.
    void stop();

    const Callbacks& callbacks() const { return cb_; }
    struct Glib;  // the part the GLib thread sees

private:
    IceTransport() = default;
    static int restart_checks(void* transport);  // a GLib timer's callback

    std::unique_ptr<Glib> glib_;
    std::thread thread_;     // the agent's context
    std::thread rx_thread_;  // the receive context
    std::mutex agent_mutex_;  // guards the agent against its release by the GLib thread
    std::atomic<bool> stopped_{false};
    bool gathering_ = false;
    std::string ufrag_, pwd_;
    // What a restart of the checks needs back (guarded by agent_mutex_).
    bool controlling_ = false;
    bool restarting_ = false;
    bool remote_gathering_done_ = false;
    std::chrono::steady_clock::time_point checks_began_;
    std::string remote_ufrag_, remote_pwd_;
    Callbacks cb_;
};

}  // namespace mirovex::rtc
