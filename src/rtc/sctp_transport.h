// SCTP over DTLS (usrsctp, AF_CONN): the association that carries data
// channels. Below it is DTLS (one SCTP packet per DTLS record); above it the
// data channels, which see whole messages with their stream id and payload
// protocol identifier.
//
// Sending is queued: a message larger than what usrsctp accepts at once is
// handed over in pieces (explicit end-of-record), as send space frees up.
// Receiving is pulled: the socket is read only while the upper side has room
// (`can_receive`), so what it cannot take yet stays in usrsctp's receive
// buffer, whose window then closes and holds the peer back. Received pieces
// are joined until the end of record, up to a size limit.
//
// usrsctp calls back on its own threads; those callbacks copy what they get
// and post it to the strand. Every method runs on the strand.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "common/base64.h"
#include "common/runtime.h"

struct socket;

namespace mirovex::rtc {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
    struct Callbacks {
        std::function<void(std::span<const uint8_t>)> send_packet;  // to DTLS
        std::function<void()> on_connected;
        std::function<void(uint16_t sid, uint32_t ppid, Bytes data)> on_message;
        std::function<void(uint16_t sid, size_t bytes)> on_sent;  // bytes handed to usrsctp
        std::function<void(uint16_t sid)> on_incoming_reset;      // the peer closed the stream
        std::function<void(std::string)> on_failed;
        // Whether another received message may be handed up now; when it
        // says no, reading waits for resume_receiving().
        std::function<bool()> can_receive;
        // Whether messages on a stream are wanted at all; the pieces of an
        // unwanted one are dropped as they come, not joined first.
        std::function<bool(uint16_t sid)> wants_stream;
    };

    // Starts the library once per process (create() does it otherwise).
    static void prepare();

    // `max_message_size` bounds a received message; larger ones are dropped.
    static std::shared_ptr<SctpTransport> create(Executor strand, uint16_t local_port, uint16_t remote_port,
                                                 size_t max_message_size, Callbacks callbacks);
    ~SctpTransport();

    // Opens the socket and starts the association. Throws Error on failure.
    void start();
    // One SCTP packet from DTLS.
    void receive(std::span<const uint8_t> packet);
    // Queues a message (at least one byte).
    void send(uint16_t sid, uint32_t ppid, Bytes data);
    // Queues the reset of the outgoing stream, after its queued messages.
    void reset_stream(uint16_t sid);
    // Aborts the association: the ABORT goes to DTLS before this returns;
    // no callback runs afterwards. Idempotent.
    void stop();
    bool connected() const { return connected_; }
    // Sends a heartbeat now. The peer answers it at once, so while the peer
    // is silent this tells quickly when the path works again, and once it
    // is heard again the association does not wait out its backed-off
    // timers to find the path usable.
    void request_heartbeat();
    // The upper side has room again: reading goes on.
    void resume_receiving();

    // The association's path as usrsctp keeps it: smoothed round trip,
    // retransmission time-out and its bounds, congestion window. None
    // before the association is up.
    struct PathStatus {
        uint32_t srtt_ms = 0;
        uint32_t rto_ms = 0;
        uint32_t rto_min_ms = 0;
        uint32_t rto_max_ms = 0;
        uint32_t cwnd = 0;
    };
    std::optional<PathStatus> path_status() const;

    // What usrsctp's threads post here.
    void on_output(Bytes packet);
    void send_last(std::span<const uint8_t> packet);  // during stop()
    void on_socket_event();  // readable or writable
    void flush();

private:
    SctpTransport(Executor strand) : strand_(strand), retry_(strand) {}
    void read_available();
    void on_receive(std::span<const uint8_t> data, uint16_t sid, uint32_t ppid, int flags);
    void handle_notification(std::span<const uint8_t> data);
    bool try_reset(uint16_t sid);
    void schedule_retry();
    void fail(std::string reason);

    struct Outgoing {
        uint16_t sid = 0;
        uint32_t ppid = 0;
        Bytes data;
        size_t offset = 0;
        bool reset = false;
    };
    struct Incoming {
        uint32_t ppid = 0;
        Bytes data;
        bool oversize = false;
        bool unwanted = false;
    };

    Executor strand_;
    asio::steady_timer retry_;
    uintptr_t id_ = 0;
    struct socket* sock_ = nullptr;
    uint16_t local_port_ = 5000, remote_port_ = 5000;
    size_t max_message_size_ = 0;
    Callbacks cb_;
    std::deque<Outgoing> queue_;
    std::map<uint16_t, Incoming> incoming_;
    Bytes read_buffer_;
    bool read_posted_ = false;
    bool connected_ = false;
    bool stopped_ = false;
    bool retry_armed_ = false;
};

}  // namespace mirovex::rtc
