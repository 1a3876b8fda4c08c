#include "rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.h"
#include "common/log.h"
#include "rtc/dtls_framing.h"
#include "rtc/log_targets.h"

namespace mirovex::rtc {
namespace {

constexpr long kDtlsMtu = 1200;
constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80";
// AEAD suites only: with a CBC suite (and encrypt-then-MAC), OpenSSL 3.0
// ends the connection on any protected record whose MAC does not verify,
// however short, instead of dropping it. WebRTC peers all have AES-GCM.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";

std::string openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "no further detail" : out;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
        default: return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO* b) {
    BIO_set_data(b, nullptr);
    return 1;
}

// The retransmission timer of a handshake flight: 500 ms, the check timeout
// ICE used on the same path just before, doubling up to OpenSSL's 60 s.
// OpenSSL's own first second cost a whole second per lost flight, often the
// longest wait of a set-up under loss.
unsigned int dtls_flight_timer(SSL*, unsigned int previous_us) {
    constexpr unsigned int kInitialUs = 500'000, kMaxUs = 60'000'000;
    if (previous_us == 0) return kInitialUs;
    return previous_us >= kMaxUs / 2 ? kMaxUs : previous_us * 2;
}

}  // namespace

int DtlsTransport::bio_write(BIO* b, const char* data, int len) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
    if (!self || self->stopped_ || len <= 0 || !self->cb_.send) return len;
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    if (!self->coalescing_) {
        self->cb_.send(bytes);
        return len;
    }
    // Each write is whole records, so records side by side make a valid
    // datagram as long as it stays within the MTU.
    if (!self->pending_.empty() && self->pending_.size() + bytes.size() > static_cast<size_t>(kDtlsMtu))
        self->send_pending();
    self->pending_.insert(self->pending_.end(), bytes.begin(), bytes.end());
    return len;
}

void DtlsTransport::send_pending() {
    if (pending_.empty()) return;
    Bytes datagram = std::move(pending_);
    pending_.clear();
    if (!stopped_ && cb_.send) cb_.send(datagram);
}

class DtlsTransport::Coalesced {
public:
    explicit Coalesced(DtlsTransport& t) : t_(t) { t_.coalescing_ = true; }
    ~Coalesced() {
        t_.coalescing_ = false;
        t_.send_pending();
    }
    Coalesced(const Coalesced&) = delete;
    Coalesced& operator=(const Coalesced&) = delete;

private:
    DtlsTransport& t_;
};

// The peer's certificate is self-signed: there is no chain to check. What
// binds it to the peer is the fingerprint in the remote SDP.
int DtlsTransport::verify_certificate(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<DtlsTransport*>(arg);
    X509* peer = X509_STORE_CTX_get0_cert(store);
    if (peer && matches_any_fingerprint(peer, self->remote_fingerprints_)) return 1;
    self->fingerprint_mismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

DtlsTransport::DtlsTransport(Executor strand, Role role) : strand_(strand), role_(role), timer_(strand) {}

std::shared_ptr<DtlsTransport> DtlsTransport::create(Executor strand, std::shared_ptr<const Certificate> cert, Role role,
                                                     std::vector<sdp::Fingerprint> remote_fingerprints,
                                                     Callbacks callbacks) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK | BIO_get_new_index(), "mirovex-dtls");
        BIO_meth_set_write(m, &DtlsTransport::bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();

    auto t = std::shared_ptr<DtlsTransport>(new DtlsTransport(strand, role));
    t->cert_ = std::move(cert);
    t->remote_fingerprints_ = std::move(remote_fingerprints);
    t->cb_ = std::move(callbacks);

    ERR_clear_error();
    t->ctx_ = SSL_CTX_new(DTLS_method());
    if (!t->ctx_) throw Error("Failed to create the DTLS context", {openssl_errors()});
    SSL_CTX* ctx = t->ctx_;
    bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) && SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) &&
              SSL_CTX_use_certificate(ctx, t->cert_->x509()) == 1 && SSL_CTX_use_PrivateKey(ctx, t->cert_->key()) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_set_cipher_list(ctx, kCiphers) == 1 &&
              SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) == 0;
    if (!ok) throw Error("Failed to configure DTLS", {openssl_errors()});
    // No renegotiation: a peer's HelloRequest or second ClientHello gets a
    // no_renegotiation warning and our side goes on. A new handshake would
    // change the record rules DtlsRecordFraming relies on midway.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::verify_certificate, t.get());

    t->ssl_ = SSL_new(ctx);
    if (!t->ssl_) throw Error("Failed to create the DTLS session", {openssl_errors()});
    DTLS_set_timer_cb(t->ssl_, dtls_flight_timer);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(method);
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        throw Error("Failed to create the DTLS buffers", {openssl_errors()});
    }
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_data(wbio, t.get());
    SSL_set_bio(t->ssl_, rbio, wbio);
    SSL_set_mtu(t->ssl_, kDtlsMtu);
    if (role == Role::Client)
        SSL_set_connect_state(t->ssl_);
    else
        SSL_set_accept_state(t->ssl_);
    return t;
}

DtlsTransport::~DtlsTransport() {
    stopped_ = true;
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
}

void DtlsTransport::start() {
    if (started_ || stopped_) return;
    started_ = true;
    log::debug(log_target::kDtls, "starting the DTLS handshake as {}", role_ == Role::Client ? "client" : "server");
    drive();
}

void DtlsTransport::receive(std::span<const uint8_t> datagram) {
    if (stopped_ || datagram.empty()) return;
    // A datagram that is not an exact sequence of records, as OpenSSL will
    // read them, is dropped whole and silently, whoever sent it (RFC 6347
    // 4.1.2.7): the source address of a datagram proves nothing.
    auto rules = DtlsRecordFraming::rules_for(ssl_);
    if (!DtlsRecordFraming::accepts(datagram, rules)) return;
    // A server answers the first hello even before ICE reports a connection.
    started_ = true;
    // Once the version is agreed the datagram goes in whole; before, record
    // by record (DtlsRecordFraming::next_part), each after the first checked
    // again under the rules in force when it is read.
    for (;;) {
        const auto part = datagram.first(DtlsRecordFraming::next_part(datagram, rules));
        BIO_write(SSL_get_rbio(ssl_), part.data(), static_cast<int>(part.size()));
        drive();
        datagram = datagram.subspan(part.size());
        if (datagram.empty() || stopped_) return;
        rules = DtlsRecordFraming::rules_for(ssl_);
        if (!DtlsRecordFraming::accepts(datagram.first(DtlsRecordFraming::next_part(datagram, rules)), rules)) return;
    }
}

bool DtlsTransport::send(std::span<const uint8_t> data) {
    if (!connected_ || stopped_) return false;
    ERR_clear_error();
    int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (r <= 0) {
        log::debug(log_target::kDtls, "DTLS write failed: {}", openssl_errors());
        return false;
    }
    return true;
}

void DtlsTransport::drive() {
    auto keep = shared_from_this();  // callbacks may drop the last other reference
    if (stopped_) return;
    ERR_clear_error();
    if (!connected_) {
        int r;
        {
            Coalesced flight(*this);
            r = SSL_do_handshake(ssl_);
        }
        if (r != 1) {
            int err = SSL_get_error(ssl_, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                if (fingerprint_mismatch_)
                    fail("DTLS certificate of the peer does not match the fingerprint of its SDP");
                else
                    fail("DTLS handshake failed: " + openssl_errors());
                return;
            }
            // Drop a datagram the handshake did not consume (a stray record).
            BIO_reset(SSL_get_rbio(ssl_));
            arm_timer();
            return;
        }
        connected_ = true;
        if (cb_.on_authenticated) cb_.on_authenticated();
        std::optional<SrtpKeys> keys;
        if (SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_)) {
            (void)profile;
            uint8_t material[60];
            static const char label[] = "EXTRACTOR-dtls_srtp";
            if (SSL_export_keying_material(ssl_, material, sizeof material, label, sizeof label - 1, nullptr, 0, 0) == 1) {
                // client key, server key, client salt, server salt
                Bytes client(material, material + 16), server(material + 16, material + 32);
                client.insert(client.end(), material + 32, material + 46);
                server.insert(server.end(), material + 46, material + 60);
                keys = role_ == Role::Client ? SrtpKeys{client, server} : SrtpKeys{server, client};
            }
        }
        log::debug(log_target::kDtls, "DTLS handshake done ({}, SRTP {})", SSL_get_cipher_name(ssl_),
                   keys ? "keyed" : "not negotiated");
        if (cb_.on_connected) cb_.on_connected(keys);
        if (stopped_) return;
    }
    uint8_t buf[16384];
    while (!stopped_) {
        int r;
        {
            // A peer that resends its last flight gets ours again from here.
            Coalesced flight(*this);
            r = SSL_read(ssl_, buf, sizeof buf);
        }
        if (r > 0) {
            // OpenSSL returns only records that decrypted and passed the
            // replay window; it drops the others silently.
            if (cb_.on_authenticated) cb_.on_authenticated();
            if (stopped_) return;
            if (cb_.on_data) cb_.on_data(std::span<const uint8_t>(buf, static_cast<size_t>(r)));
            continue;
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        if (err == SSL_ERROR_ZERO_RETURN) {
            log::debug(log_target::kDtls, "peer sent close_notify");
            stopped_ = true;
            timer_.cancel();
            if (cb_.on_closed) cb_.on_closed();
            return;
        }
        fail("DTLS connection failed: " + openssl_errors());
        return;
    }
    if (!stopped_) arm_timer();
}

void DtlsTransport::arm_timer() {
    timeval tv{};
    if (stopped_ || DTLSv1_get_timeout(ssl_, &tv) != 1) return;
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (ec || !self || self->stopped_) return;
        int r;
        {
            Coalesced flight(*self);
            r = DTLSv1_handle_timeout(self->ssl_);
        }
        if (r < 0) {
            self->fail("DTLS handshake timed out");
            return;
        }
        self->arm_timer();
    });
}

void DtlsTransport::fail(std::string reason) {
    if (stopped_) return;
    log::warn(log_target::kDtls, "{}", reason);
    stopped_ = true;
    timer_.cancel();
    if (cb_.on_failed) cb_.on_failed(std::move(reason));
}

void DtlsTransport::shutdown() {
    if (stopped_) return;
    if (connected_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // close_notify goes out through the write BIO
    }
    stopped_ = true;
    timer_.cancel();
}

}  // namespace mirovex::rtc
