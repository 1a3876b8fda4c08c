// The DTLS transport against foreign datagrams, after the handshake and in
// its window, and against a peer's renegotiation: each is dropped or refused
// and the connection goes on; only the peer's close_notify ends it. The
// framing's rules, alone and from real sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include "common/log.h"
#include "common/runtime.h"
#include "peer_fixture.h"
#include "rtc/certificate.h"
#include "rtc/dtls_framing.h"
#include "rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

using namespace mirovex;
using namespace mirovex::rtc;
using mirovex::rtc::testing::Mailbox;
using namespace std::chrono_literals;

namespace {

// A DTLS record header: content type, version, epoch, sequence number and
// the declared length of the body.
Bytes header(uint8_t type, uint16_t version, uint16_t epoch, uint64_t sequence, size_t length) {
    Bytes r{type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), static_cast<uint8_t>(epoch >> 8),
            static_cast<uint8_t>(epoch)};
    for (int shift = 40; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(sequence >> shift));
    r.push_back(static_cast<uint8_t>(length >> 8));
    r.push_back(static_cast<uint8_t>(length));
    return r;
}

// `n` bytes of junk after `to`.
Bytes junk(Bytes to, size_t n) {
    for (size_t i = 0; i < n; ++i) to.push_back(static_cast<uint8_t>(0xA5 ^ i));
    return to;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One DTLS 1.2 record with a body of junk, its length declared as the
// body's own unless given.
Bytes record(uint8_t type, uint16_t epoch, uint64_t sequence, size_t body, std::optional<size_t> declared = {}) {
    return junk(header(type, 0xFEFD, epoch, sequence, declared.value_or(body)), body);
}

// What OpenSSL reads of a datagram at once, and the longest record body it takes.
constexpr size_t kOpenSslRead = 16717;
constexpr size_t kOpenSslLongestBody = SSL3_RT_MAX_ENCRYPTED_LENGTH;

// A handshake record split in two fragments, each a record of its own with
// the same version, as a peer with a small MTU sends its hello. The second
// takes a sequence number the sender has not used yet (10), so that its next
// genuine records are not replays.
Bytes in_two_fragments(const Bytes& record, size_t cut) {
    if (record.size() < 13 + 12) return {};
    const Bytes message(record.begin() + 13, record.end());
    const size_t length = message.size() - 12;
    auto fragment = [&](size_t offset, size_t n, uint64_t sequence) {
        Bytes body(message.begin(), message.begin() + 6);  // type, length, message sequence
        for (size_t v : {offset, n})
            for (int shift = 16; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(v >> shift));
        body.insert(body.end(), message.begin() + 12 + offset, message.begin() + 12 + offset + n);
        return header(22, static_cast<uint16_t>(record[1] << 8 | record[2]), 0, sequence, body.size()) + body;
    };
    return fragment(0, cut, 0) + fragment(cut, length - cut, 10);
}

// A client and a server joined in process on one strand: what one sends,
// the other receives, posted as a network would deliver it. One side's next
// datagram can be held back instead.
class DtlsLink {
public:
    struct End {
        std::shared_ptr<DtlsTransport> transport;
        Mailbox<std::string> events;  // "authenticated", "connected", "data <text>", "failed <reason>", "closed"
        bool hold_next = false;
        std::optional<Bytes> held;
        bool drop = false;  // what it sends is lost (and still counted in `sent`)
        std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> sent;  // when, how long
    };

    // With `hold_client_hello`, the client's first datagram waits in
    // client.held until release(client).
    explicit DtlsLink(bool hold_client_hello = false) : rt_(2, 1), strand_(rt_.new_strand()) {
        auto client_cert = Certificate::generate(), server_cert = Certificate::generate();
        run([&] {
            client.transport = DtlsTransport::create(strand_, client_cert, DtlsTransport::Role::Client,
                                                     {server_cert->fingerprint()}, callbacks(client, server));
            server.transport = DtlsTransport::create(strand_, server_cert, DtlsTransport::Role::Server,
                                                     {client_cert->fingerprint()}, callbacks(server, client));
            server.transport->start();
            client.hold_next = hold_client_hello;
            client.transport->start();
        });
    }
    ~DtlsLink() {
        run([&] {
            for (End* e : {&client, &server}) {
                if (e->transport) e->transport->shutdown();
                e->transport.reset();
            }
        });
        rt_.shutdown();
    }

    // Runs `fn` on the strand and waits for it.
    void run(std::function<void()> fn) {
        std::promise<void> done;
        asio::post(strand_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Sends application data from one end; true when the other received it.
    bool carries(End& from, End& to, const std::string& text) {
        run([&] { from.transport->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); });
        return to.events.wait([&](const std::string& e) { return e == "data " + text; }, 5s).has_value();
    }

    // The next datagram the end sends, held back from its peer.
    Bytes next_datagram(End& from, const std::string& text) {
        run([&] {
            from.hold_next = true;
            from.transport->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        });
        EXPECT_TRUE(from.held);
        Bytes d = from.held.value_or(Bytes{});
        from.held.reset();
        return d;
    }

    // Delivers the datagram held back from `from` (on the strand).
    void release(End& from) {
        ASSERT_TRUE(from.held);
        End& to = &from == &client ? server : client;
        to.transport->receive(*from.held);
        from.held.reset();
    }

    End client, server;

private:
    DtlsTransport::Callbacks callbacks(End& self, End& peer) {
        DtlsTransport::Callbacks cb;
        cb.send = [this, &self, &peer](std::span<const uint8_t> d) {
            Bytes datagram(d.begin(), d.end());
            self.sent.emplace_back(std::chrono::steady_clock::now(), datagram.size());
            if (self.drop) return;
            if (self.hold_next) {
                self.hold_next = false;
                self.held = std::move(datagram);
                return;
            }
            asio::post(strand_, [&peer, datagram = std::move(datagram)] {
                if (peer.transport) peer.transport->receive(datagram);
            });
        };
        cb.on_connected = [&self](std::optional<SrtpKeys>) { self.events.push("connected"); };
        cb.on_data = [&self](std::span<const uint8_t> d) {
            self.events.push("data " + std::string(d.begin(), d.end()));
        };
        cb.on_authenticated = [&self] { self.events.push("authenticated"); };
        cb.on_failed = [&self](std::string reason) { self.events.push("failed " + reason); };
        cb.on_closed = [&self] { self.events.push("closed"); };
        return cb;
    }

    Runtime rt_;
    Executor strand_;
};

// A peer of plain OpenSSL over memory buffers, for what the transport does
// not do itself: another suite, a maximum fragment length, a renegotiation.
// Everything it sent since the last take_output() goes out as one datagram.
class OpenSslPeer {
public:
    struct Options {
        bool server = false;
        const char* ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
        uint8_t max_fragment_length = 0;  // TLSEXT_max_fragment_length_*, asked for by a client
    };

    OpenSslPeer(Options o, std::shared_ptr<const Certificate> cert) : cert_(std::move(cert)) {
        ctx_ = SSL_CTX_new(DTLS_method());
        SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx_, cert_->x509());
        SSL_CTX_use_PrivateKey(ctx_, cert_->key());
        SSL_CTX_set_cipher_list(ctx_, o.ciphers);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
        SSL_CTX_set_read_ahead(ctx_, 1);
        if (o.max_fragment_length) SSL_CTX_set_tlsext_max_fragment_length(ctx_, o.max_fragment_length);
        ssl_ = SSL_new(ctx_);
        BIO* rbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio, -1);
        SSL_set_bio(ssl_, rbio, BIO_new(BIO_s_mem()));
        SSL_set_mtu(ssl_, 1200);
        o.server ? SSL_set_accept_state(ssl_) : SSL_set_connect_state(ssl_);
    }
    ~OpenSslPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    OpenSslPeer(const OpenSslPeer&) = delete;
    OpenSslPeer& operator=(const OpenSslPeer&) = delete;

    SSL* ssl() const { return ssl_; }
    const Certificate& certificate() const { return *cert_; }

    void receive(const Bytes& datagram) {
        BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
        step();
    }
    // The handshake until it is done once, then reads (which also go through
    // a renegotiation OpenSSL is in).
    void step() {
        if (!connected_) connected_ = SSL_do_handshake(ssl_) == 1;
        if (!connected_) return;
        char buf[2048];
        for (int n; (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) received.emplace_back(buf, static_cast<size_t>(n));
    }
    void send(const std::string& text) { SSL_write(ssl_, text.data(), static_cast<int>(text.size())); }
    Bytes take_output() {
        Bytes out(static_cast<size_t>(BIO_ctrl_pending(SSL_get_wbio(ssl_))));
        if (!out.empty()) BIO_read(SSL_get_wbio(ssl_), out.data(), static_cast<int>(out.size()));
        return out;
    }
    bool connected() const { return connected_; }

    std::vector<std::string> received;

private:
    std::shared_ptr<const Certificate> cert_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

// Our transport and an OpenSslPeer, driven by hand on one thread.
class OpenSslLink {
public:
    // The peer takes the other role.
    OpenSslLink(DtlsTransport::Role ours_role, OpenSslPeer::Options o)
        : peer(facing(ours_role, o), Certificate::generate()) {
        DtlsTransport::Callbacks cb;
        cb.send = [this](std::span<const uint8_t> d) { from_ours.emplace_back(d.begin(), d.end()); };
        cb.on_connected = [this](std::optional<SrtpKeys>) { ours_connected = true; };
        cb.on_data = [this](std::span<const uint8_t> d) { ours_received.emplace_back(d.begin(), d.end()); };
        cb.on_failed = [this](std::string reason) { ours_failed = std::move(reason); };
        cb.on_closed = [this] { ours_failed = "closed"; };
        ours = DtlsTransport::create(strand_, Certificate::generate(), ours_role,
                                     {peer.certificate().fingerprint()}, std::move(cb));
        ours->start();
        peer.step();
        pump();
    }
    ~OpenSslLink() { ours.reset(); }

    // Delivers both ways until both sides are quiet. With `withhold_alerts`,
    // alert records from our transport are counted instead of delivered.
    void pump() {
        for (;;) {
            Bytes out = peer.take_output();
            if (!out.empty()) ours->receive(out);
            if (out.empty() && from_ours.empty()) return;
            while (!from_ours.empty()) {
                Bytes d = std::move(from_ours.front());
                from_ours.pop_front();
                sent_by_ours.push_back(d);
                if (withhold_alerts && d[0] == 21) {
                    ++withheld;
                    continue;
                }
                peer.receive(d);
            }
        }
    }
    bool to_ours(const std::string& text) {
        peer.send(text);
        pump();
        return std::ranges::find(ours_received, text) != ours_received.end();
    }
    bool to_peer(const std::string& text) {
        ours->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        pump();
        return std::ranges::find(peer.received, text) != peer.received.end();
    }

    OpenSslPeer peer;
    std::shared_ptr<DtlsTransport> ours;
    bool ours_connected = false;
    std::string ours_failed;
    std::vector<std::string> ours_received;
    std::deque<Bytes> from_ours;
    std::vector<Bytes> sent_by_ours;
    bool withhold_alerts = false;
    int withheld = 0;

private:
    static OpenSslPeer::Options facing(DtlsTransport::Role ours_role, OpenSslPeer::Options o) {
        o.server = ours_role == DtlsTransport::Role::Client;
        return o;
    }

    asio::io_context io_;
    Executor strand_ = asio::make_strand(io_);
};

// The content types of a datagram's records, read from its start.
std::vector<uint8_t> record_types(std::span<const uint8_t> d) {
    std::vector<uint8_t> types;
    while (d.size() >= 13) {
        types.push_back(d[0]);
        d = d.subspan(std::min(d.size(), 13 + static_cast<size_t>(d[11] << 8 | d[12])));
    }
    return types;
}

}  // namespace

TEST(DtlsTransport, InvalidRecordsAfterTheHandshakeAreDroppedAndACloseNotifyStillCloses) {
    log::install_from_environment();
    using End = DtlsLink::End;
    // Each datagram arrives from the peer's address after the handshake.
    const struct {
        const char* name;
        std::function<Bytes(DtlsLink&, End& peer)> datagram;
    } cases[] = {
        {"application data, 1-byte body", [](DtlsLink&, End&) { return record(23, 1, 1000, 1); }},
        {"alert, 2-byte body", [](DtlsLink&, End&) { return record(21, 1, 1001, 2); }},
        {"handshake, 8-byte body", [](DtlsLink&, End&) { return record(22, 1, 1002, 8); }},
        {"application data, 15-byte body", [](DtlsLink&, End&) { return record(23, 1, 1003, 15); }},
        {"ChangeCipherSpec, 23-byte body", [](DtlsLink&, End&) { return record(20, 1, 1004, 23); }},
        {"length beyond the datagram", [](DtlsLink&, End&) { return record(23, 1, 1005, 15, 200); }},
        {"length short of the body", [](DtlsLink&, End&) { return record(23, 1, 1006, 40, 15); }},
        // A short epoch-1 alert where OpenSSL would look for the next record
        // after dropping only part of the datagram.
        {"version fe ff carrying a short epoch-1 record",
         [](DtlsLink&, End&) {
             return Bytes{0x17, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x0E, 0x15,
                          0xFE, 0xFD, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
         }},
        {"version fe 00 carrying a short epoch-1 record",
         [](DtlsLink&, End&) { return header(23, 0xFE00, 0, 8, 14) + record(21, 1, 1010, 1); }},
        {"a record crossing OpenSSL's read size, a short record at that offset",
         [](DtlsLink&, End&) {
             return junk(header(23, 0xFEFD, 1, 1011, kOpenSslRead - 13 + 14), kOpenSslRead - 13) +
                    record(21, 1, 1012, 1);
         }},
        {"a length over OpenSSL's limit, a short record behind its header",
         [](DtlsLink&, End&) {
             return junk(header(23, 0xFEFD, 1, 1013, kOpenSslLongestBody + 1) + record(21, 1, 1014, 1),
                         kOpenSslLongestBody + 1 - 14);
         }},
        {"a 65,507-byte datagram ending in a short record",
         [](DtlsLink&, End&) {
             Bytes d;
             for (uint64_t i = 0; i < 3; ++i) d = d + record(23, 1, 1015 + i, 16360);
             return d + record(23, 1, 1018, 16361) + record(21, 1, 1019, 1);
         }},
        // Only the read size rejects it: OpenSSL cuts the datagram somewhere
        // in the second record's body (its alignment decides where, within
        // 8 bytes) and reads the rest as a datagram of its own, 13 bytes
        // at a time until a header is valid: one of the 1-byte alerts.
        {"records over OpenSSL's read size, short records where it cuts",
         [](DtlsLink&, End&) {
             Bytes hidden;
             for (uint64_t i = 0; i < 80; ++i) hidden = hidden + record(21, 1, 1100 + i, 1);
             return record(23, 1, 1020, 16000) + header(23, 0xFEFD, 1, 1021, hidden.size()) + hidden;
         }},
        {"a genuine record with a bad tag",
         [](DtlsLink& link, End& peer) {
             Bytes d = link.next_datagram(peer, "never delivered");
             if (!d.empty()) d.back() ^= 0x01;
             return d;
         }},
    };
    for (bool client_receives : {true, false}) {
        SCOPED_TRACE(client_receives ? "the client receives" : "the server receives");
        DtlsLink link;
        End& self = client_receives ? link.client : link.server;
        End& peer = client_receives ? link.server : link.client;
        ASSERT_TRUE(self.events.wait([](const std::string& e) { return e == "connected"; }, 10s));
        ASSERT_TRUE(peer.events.wait([](const std::string& e) { return e == "connected"; }, 10s));
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes d = c.datagram(link, peer);
            link.run([&] { self.transport->receive(d); });
            ++n;
            ASSERT_TRUE(link.carries(peer, self, "to the receiver " + std::to_string(n)));
            ASSERT_TRUE(link.carries(self, peer, "from the receiver " + std::to_string(n)));
        }
        for (const auto& e : self.events.snapshot()) EXPECT_EQ(e.rfind("failed", 0), std::string::npos) << e;
        // The peer's close_notify with its version changed to fe 00 is
        // dropped (OpenSSL takes an alert in any fe version, and the tag
        // does not cover the version); the genuine one closes.
        Bytes close_notify;
        link.run([&] {
            peer.hold_next = true;
            peer.transport->shutdown();
            close_notify = peer.held.value_or(Bytes{});
        });
        ASSERT_GE(close_notify.size(), 13u);
        Bytes altered = close_notify;
        altered[2] = 0x00;
        link.run([&] { self.transport->receive(altered); });
        for (const auto& e : self.events.snapshot()) EXPECT_NE(e, "closed") << "on the altered close_notify";
        link.run([&] { self.transport->receive(close_notify); });
        auto end = self.events.wait([](const std::string& e) { return e == "closed" || e.starts_with("failed"); }, 5s);
        EXPECT_EQ(end.value_or("nothing"), "closed");
    }
}

// Only a record that passed OpenSSL's checks tells that the peer is there
// (the connection's consent rests on it): the handshake's last flight and a
// genuine record do; junk from the peer's address, a genuine record with a
// bad tag and a replay of a genuine one do not.
TEST(DtlsTransport, OnlyRecordsThatPassTheirChecksAreReportedAsThePeers) {
    log::install_from_environment();
    DtlsLink link;
    for (DtlsLink::End* end : {&link.client, &link.server}) {
        ASSERT_TRUE(end->events.wait([](const std::string& e) { return e == "authenticated"; }, 10s));
        ASSERT_TRUE(end->events.wait([](const std::string& e) { return e == "connected"; }, 10s));
    }
    auto& self = link.client;
    const Bytes genuine = link.next_datagram(link.server, "genuine");
    ASSERT_FALSE(genuine.empty());
    Bytes bad_tag = genuine;
    bad_tag.back() ^= 0x01;
    const struct {
        const char* name;
        Bytes datagram;
        std::vector<std::string> events;
    } cases[] = {
        {"junk application data at epoch 1", record(23, 1, 5000, 48), {}},
        {"junk alert at epoch 1", record(21, 1, 5001, 26), {}},
        {"the genuine record with a bad tag", bad_tag, {}},
        {"the genuine record", genuine, {"authenticated", "data genuine"}},
        {"the genuine record again", genuine, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = self.events.snapshot().size();
        link.run([&] { self.transport->receive(c.datagram); });
        auto events = self.events.snapshot();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), c.events);
    }
    ASSERT_TRUE(link.carries(link.server, self, "still connected"));
}

// Datagrams in the handshake window: to a side before it has read its
// peer's hello (the server before the ClientHello, the client between its
// ClientHello and the ServerHello), and once it has, before the peer's
// ChangeCipherSpec reaches it. The handshake goes on, and the pair carries
// data both ways.
TEST(DtlsTransport, ForeignDatagramsInTheHandshakeWindowLeaveAWorkingPair) {
    log::install_from_environment();
    using End = DtlsLink::End;
    // An epoch-1 record, then a record whose body is a 1-byte epoch-1
    // alert: OpenSSL keeps the first with the rest of the datagram until the
    // peer's ChangeCipherSpec, and reads the rest then as of DTLS 1.2.
    auto carrying_short_epoch_1 = [](uint16_t version) {
        return header(23, version, 0, 7, 14) + header(21, 0xFEFD, 1, 0x010000000000, 1) + Bytes{2};
    };
    const struct {
        const char* name;
        std::function<Bytes(DtlsLink&)> datagram;
        bool to_client, after_hello;
    } cases[] = {
        {"an epoch-1 record, then a fe ff record carrying a short epoch-1 record",
         [&](DtlsLink&) { return record(23, 1, 5, 24) + carrying_short_epoch_1(0xFEFF); }, true, true},
        {"an epoch-1 record, then a fe fd record carrying a short epoch-1 record",
         [&](DtlsLink&) { return record(23, 1, 5, 24) + carrying_short_epoch_1(0xFEFD); }, true, true},
        {"an epoch-1 record alone", [](DtlsLink&) { return record(23, 1, 5, 24); }, true, true},
        // The copy is read as the first message: the version is agreed
        // within the datagram, and the fe ff record after it loses its header.
        {"a copy of the ClientHello, then a fe ff record carrying a short epoch-1 record",
         [&](DtlsLink& link) { return link.client.held.value_or(Bytes{}) + carrying_short_epoch_1(0xFEFF); }, false,
         false},
        // Fragments of the first message pass in fe ff up to the one that ends it.
        {"a copy of the ClientHello in two fragments, then a fe ff record carrying a short epoch-1 record",
         [&](DtlsLink& link) {
             return in_two_fragments(link.client.held.value_or(Bytes{}), 100) + carrying_short_epoch_1(0xFEFF);
         },
         false, false},
    };
    for (const auto& c : cases) {
        for (bool to_server : {true, false}) {
            for (bool after_hello : {false, true}) {
                if ((!to_server && !c.to_client) || (after_hello && !c.after_hello)) continue;
                SCOPED_TRACE(std::string(c.name) + (to_server ? ", to the server" : ", to the client") +
                             (after_hello ? " after the hello" : " before the hello"));
                DtlsLink link(true);
                End& self = to_server ? link.server : link.client;
                if (after_hello) {
                    // The flight with the peer's ChangeCipherSpec is held back
                    // (the peer's next datagram once the hellos are out).
                    End& peer = to_server ? link.client : link.server;
                    link.run([&] {
                        link.release(link.client);
                        peer.hold_next = true;
                    });
                    bool held = false;
                    for (int i = 0; i < 500 && !held; ++i, std::this_thread::sleep_for(10ms))
                        link.run([&] { held = peer.held.has_value(); });
                    ASSERT_TRUE(held);
                    link.run([&] {
                        self.transport->receive(c.datagram(link));
                        link.release(peer);
                    });
                } else {
                    link.run([&] {
                        self.transport->receive(c.datagram(link));
                        link.release(link.client);
                    });
                }
                for (auto* e : {&link.client, &link.server})
                    ASSERT_TRUE(e->events.wait([](const std::string& e) { return e == "connected"; }, 10s));
                const bool both_ways = link.carries(link.client, link.server, "to the server") &&
                                       link.carries(link.server, link.client, "to the client");
                for (auto* e : {&link.client, &link.server})
                    for (const auto& event : e->events.snapshot())
                        EXPECT_FALSE(event.starts_with("failed")) << (e == &link.client ? "client " : "server ") << event;
                EXPECT_TRUE(both_ways);
            }
        }
    }
}

// The framing at its edges, under the rules of a session before and after the
// version is agreed (AES-GCM, OpenSSL's longest body) or with a smaller
// longest body (a maximum fragment length). Each rule has a case that it
// alone rejects; OpenSSL's longest body is never alone (a longer record
// overruns the read size), a maximum fragment length is.
TEST(DtlsRecordFraming, TakesExactSequencesOfRecordsOnly) {
    const DtlsRecordFraming::Rules handshake{false, 24, kOpenSslLongestBody}, agreed{true, 24, kOpenSslLongestBody},
        chacha{true, 16, kOpenSslLongestBody}, fragment_512{true, 24, 512 + 320};
    const struct {
        const char* name;
        Bytes datagram;
        DtlsRecordFraming::Rules rules;
        bool accepted;
    } cases[] = {
        {"a ClientHello with fe ff during the handshake", junk(header(22, 0xFEFF, 0, 0, 40), 40), handshake, true},
        {"fe ff once the version is agreed", junk(header(22, 0xFEFF, 0, 0, 40), 40), agreed, false},
        {"fe 00 during the handshake", junk(header(22, 0xFE00, 0, 0, 40), 40), handshake, false},
        {"ff fd", junk(header(23, 0xFFFD, 1, 1, 40), 40), agreed, false},
        {"content type 19", record(19, 0, 1, 4), handshake, false},
        {"content type 24", record(24, 1, 1, 40), agreed, false},
        {"ChangeCipherSpec, 1 byte at epoch 0", record(20, 0, 1, 1), handshake, true},
        {"a 0-length record at epoch 0", record(22, 0, 1, 0), agreed, true},
        {"an epoch-1 body of nonce and tag", record(23, 1, 1, 24), agreed, true},
        {"an epoch-1 body a byte short", record(23, 1, 1, 23), agreed, false},
        {"an epoch-2 body a byte short", record(21, 2, 1, 23), agreed, false},
        {"an epoch-1 body a byte short during the handshake", record(22, 1, 0, 23), handshake, false},
        {"a ChaCha20-Poly1305 tag alone", record(23, 1, 1, 16), chacha, true},
        {"a ChaCha20-Poly1305 tag a byte short", record(23, 1, 1, 15), chacha, false},
        {"an epoch-1 record during the handshake", record(22, 1, 0, 40), handshake, false},
        {"an epoch-2 record during the handshake", record(21, 2, 0, 40), handshake, false},
        {"hello fragments with fe ff during the handshake",
         junk(header(22, 0xFEFF, 0, 0, 40), 40) + junk(header(22, 0xFEFF, 0, 1, 40), 40), handshake, true},
        {"three records to the last byte", record(22, 0, 1, 30) + record(20, 0, 2, 1) + record(22, 1, 0, 40), agreed,
         true},
        {"a byte after the last record", record(23, 1, 1, 30) + Bytes{0x17}, agreed, false},
        {"12 bytes of a header after a record", record(23, 1, 1, 30) + Bytes(12, 0x17), agreed, false},
        {"a length a byte beyond the datagram", record(23, 1, 1, 30, 31), agreed, false},
        {"a datagram of OpenSSL's read size", record(23, 1, 1, kOpenSslRead - 13), agreed, true},
        {"a datagram a byte over it", record(23, 1, 1, kOpenSslRead - 12), agreed, false},
        {"records of valid lengths over it", record(23, 1, 1, 16000) + record(23, 1, 2, 800), agreed, false},
        {"a body of the longest fragment", record(23, 1, 1, 512 + 320), fragment_512, true},
        {"a body a byte over the longest fragment", record(23, 1, 1, 512 + 321), fragment_512, false},
        {"nothing", Bytes{}, agreed, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DtlsRecordFraming::accepts(c.datagram, c.rules), c.accepted) << c.name;
}

// A peer's renegotiation (the server's HelloRequest, the client's second
// ClientHello) gets a no_renegotiation warning and nothing else; the
// connection carries data both ways after it. OpenSSL, having asked, would
// end its own side on the warning; RFC 5246 leaves that to the one who asked,
// so this peer does not see it.
TEST(DtlsTransport, RenegotiationIsRefusedAndTheConnectionGoesOn) {
    log::install_from_environment();
    for (auto ours_role : {DtlsTransport::Role::Client, DtlsTransport::Role::Server}) {
        const bool ours_client = ours_role == DtlsTransport::Role::Client;
        SCOPED_TRACE(ours_client ? "the peer's HelloRequest" : "the peer's second ClientHello");
        OpenSslLink link(ours_role, {});
        ASSERT_TRUE(link.ours_connected && link.peer.connected());
        ASSERT_TRUE(link.to_ours("before"));
        // A client renegotiating writes nothing until it is done: its data
        // for after the refusal is written first and delivered then.
        link.peer.send("written before the renegotiation");
        const Bytes written_before = link.peer.take_output();
        link.withhold_alerts = true;
        link.sent_by_ours.clear();
        ASSERT_EQ(SSL_renegotiate(link.peer.ssl()), 1);
        SSL_do_handshake(link.peer.ssl());
        link.pump();
        EXPECT_EQ(link.withheld, 1);
        for (const Bytes& d : link.sent_by_ours)
            for (uint8_t type : record_types(d)) EXPECT_EQ(type, 21) << "our transport answered with a type " << int(type);
        link.ours->receive(written_before);
        EXPECT_NE(std::ranges::find(link.ours_received, "written before the renegotiation"), link.ours_received.end());
        EXPECT_TRUE(link.to_peer("after the refusal"));
        if (ours_client) {
            EXPECT_TRUE(link.to_ours("after the refusal"));
        }
        EXPECT_EQ(link.ours_failed, "");
    }
}

// The framing's rules from real sessions: the suite and the fragment length
// negotiated, and when each side takes the version as agreed.
TEST(DtlsRecordFraming, RulesFollowTheSession) {
    const struct {
        const char* name;
        OpenSslPeer::Options client;
        size_t least_protected_body, longest_body;
    } cases[] = {
        {"AES-GCM", {}, 24, kOpenSslLongestBody},
        {"ChaCha20-Poly1305", {.ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"}, 16, kOpenSslLongestBody},
        {"a maximum fragment length of 512", {.max_fragment_length = TLSEXT_max_fragment_length_512}, 24, 512 + 320},
    };
    auto agreed = [](const OpenSslPeer& p) { return DtlsRecordFraming::rules_for(p.ssl()).version_negotiated; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenSslPeer client(c.client, Certificate::generate());
        OpenSslPeer server({.server = true, .ciphers = c.client.ciphers}, Certificate::generate());
        EXPECT_FALSE(agreed(client));
        EXPECT_FALSE(agreed(server));
        client.step();
        server.receive(client.take_output());
        EXPECT_TRUE(agreed(server)) << "once the server has read the ClientHello";
        EXPECT_FALSE(agreed(client));
        client.receive(server.take_output());
        EXPECT_TRUE(agreed(client)) << "once the client has read the ServerHello";
        for (int i = 0; i < 4 && !(client.connected() && server.connected()); ++i) {
            server.receive(client.take_output());
            client.receive(server.take_output());
        }
        ASSERT_TRUE(client.connected() && server.connected());
        for (const OpenSslPeer* p : {&client, &server}) {
            const auto rules = DtlsRecordFraming::rules_for(p->ssl());
            EXPECT_TRUE(rules.version_negotiated);
            EXPECT_EQ(rules.least_protected_body, c.least_protected_body);
            EXPECT_EQ(rules.longest_body, c.longest_body);
        }
    }
}

// A record over the fragment length the peer asked for, in a datagram no
// other rule rejects: OpenSSL would drop its header alone and read the
// 1-byte epoch-1 record at the start of its body.
TEST(DtlsTransport, ARecordOverTheNegotiatedFragmentLengthIsDropped) {
    log::install_from_environment();
    OpenSslLink link(DtlsTransport::Role::Server, {.max_fragment_length = TLSEXT_max_fragment_length_512});
    ASSERT_TRUE(link.ours_connected && link.peer.connected());
    link.ours->receive(junk(header(23, 0xFEFD, 1, 1000, 512 + 321) + record(21, 1, 1001, 1), 512 + 321 - 14));
    EXPECT_TRUE(link.to_ours("to the receiver"));
    EXPECT_TRUE(link.to_peer("from the receiver"));
    EXPECT_EQ(link.ours_failed, "");
}

// A lost handshake flight is resent as it first went out: in as few
// datagrams as fit the MTU, not one datagram per message, so that on a
// lossy path a resend is lost no more often than the original.
TEST(DtlsTransport, AResentFlightLeavesInAsFewDatagramsAsTheFirst) {
    log::install_from_environment();
    DtlsLink link(true);
    // The client's second flight (certificate to Finished) is lost, and so
    // is each resend, for a while; the server's resends of its own flight
    // bring more of the client's.
    link.run([&] {
        link.client.drop = true;
        link.release(link.client);
    });
    std::this_thread::sleep_for(1800ms);
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> sent;
    link.run([&] {
        sent = link.client.sent;
        link.client.drop = false;
    });
    for (auto* e : {&link.client, &link.server})
        ASSERT_TRUE(e->events.wait([](const std::string& e) { return e == "connected"; }, 10s));
    EXPECT_TRUE(link.carries(link.client, link.server, "after the resends"));
    // Flights by the pause before each: the ClientHello, then the flight and its resends.
    std::vector<std::pair<size_t, size_t>> flights;  // datagrams, bytes
    for (size_t i = 0; i < sent.size(); ++i) {
        if (i == 0 || sent[i].first - sent[i - 1].first > 100ms) flights.emplace_back(0, 0);
        flights.back().first += 1;
        flights.back().second += sent[i].second;
    }
    ASSERT_GE(flights.size(), 3u) << "the ClientHello, the second flight and at least one resend";
    const auto first = flights[1];
    ASSERT_LE(first.second, 1200u);
    EXPECT_EQ(first.first, 1u);
    for (size_t i = 2; i < flights.size(); ++i) {
        SCOPED_TRACE("resend " + std::to_string(i - 1));
        EXPECT_EQ(flights[i].second, first.second);
        EXPECT_EQ(flights[i].first, first.first);
    }
}
