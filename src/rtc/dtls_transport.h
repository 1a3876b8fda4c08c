// DTLS 1.2 over the ICE transport (OpenSSL). Its lower neighbour is a
// datagram sender, its upper neighbours SRTP (keys exported with DTLS-SRTP)
// and SCTP (application data). The peer's certificate must match one of the
// fingerprints of the remote SDP; otherwise the handshake fails.
//
// Every method runs on the peer connection's strand; callbacks are invoked
// there too, synchronously.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/base64.h"
#include "common/runtime.h"
#include "rtc/certificate.h"
#include "rtc/sdp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
struct bio_st;
struct x509_store_ctx_st;

namespace mirovex::rtc {

// SRTP master keys and salts exported by DTLS-SRTP (RFC 5764).
struct SrtpKeys {
    Bytes local;   // key followed by salt, for what we send
    Bytes remote;  // key followed by salt, for what we receive
};

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
public:
    enum class Role { Client, Server };
    struct Callbacks {
        std::function<void(std::span<const uint8_t>)> send;  // one datagram to the peer
        std::function<void(std::optional<SrtpKeys>)> on_connected;
        std::function<void(std::span<const uint8_t>)> on_data;
        // A record of the peer's passed its check: the peer's Finished that
        // completed the handshake, or each application record, just before
        // on_data. A record that fails its tag, a replay or a stray record
        // never calls it, whatever address it came from.
        std::function<void()> on_authenticated;
        std::function<void(std::string)> on_failed;
        std::function<void()> on_closed;  // the peer sent close_notify
    };

    // Throws Error when OpenSSL refuses the set-up.
    static std::shared_ptr<DtlsTransport> create(Executor strand, std::shared_ptr<const Certificate> cert, Role role,
                                                 std::vector<sdp::Fingerprint> remote_fingerprints,
                                                 Callbacks callbacks);
    ~DtlsTransport();

    // Starts the handshake (the client sends its hello; the server waits).
    void start();
    // One datagram from the peer; one that is not an exact sequence of valid
    // records (DtlsRecordFraming) is dropped whole.
    void receive(std::span<const uint8_t> datagram);
    // Application data (one SCTP packet); false when not connected.
    bool send(std::span<const uint8_t> data);
    // Sends close_notify when connected and stops; no callback runs after it.
    void shutdown();
    bool connected() const { return connected_; }
    Role role() const { return role_; }

private:
    DtlsTransport(Executor strand, Role role);
    void drive();
    void arm_timer();
    void fail(std::string reason);
    static int bio_write(::bio_st* b, const char* data, int len);
    static int verify_certificate(::x509_store_ctx_st* store, void* arg);

    Executor strand_;
    Role role_;
    std::shared_ptr<const Certificate> cert_;
    std::vector<sdp::Fingerprint> remote_fingerprints_;
    Callbacks cb_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    asio::steady_timer timer_;
    bool started_ = false;
    bool connected_ = false;
    bool stopped_ = false;
    bool fingerprint_mismatch_ = false;
};

}  // namespace mirovex::rtc
