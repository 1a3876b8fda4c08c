// The DTLS transport against invalid records after the handshake: each is
// dropped and the connection goes on; only the peer's close_notify ends it.
#include <gtest/gtest.h>

#include <future>

#include "common/log.h"
#include "common/runtime.h"
#include "peer_fixture.h"
#include "rtc/certificate.h"
#include "rtc/dtls_framing.h"
#include "rtc/dtls_transport.h"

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
    };

    DtlsLink() : rt_(2, 1), strand_(rt_.new_strand()) {
        auto client_cert = Certificate::generate(), server_cert = Certificate::generate();
        run([&] {
            client.transport = DtlsTransport::create(strand_, client_cert, DtlsTransport::Role::Client,
                                                     {server_cert->fingerprint()}, callbacks(client, server));
            server.transport = DtlsTransport::create(strand_, server_cert, DtlsTransport::Role::Server,
                                                     {client_cert->fingerprint()}, callbacks(server, client));
            server.transport->start();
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

    End client, server;

private:
    DtlsTransport::Callbacks callbacks(End& self, End& peer) {
        DtlsTransport::Callbacks cb;
        cb.send = [this, &self, &peer](std::span<const uint8_t> d) {
            Bytes datagram(d.begin(), d.end());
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

// The framing at its edges, under the rules of a session before and after the
// version is agreed (AES-GCM, OpenSSL's longest body) or with a smaller
// longest body (a maximum fragment length).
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
        {"three records to the last byte", record(22, 0, 1, 30) + record(20, 0, 2, 1) + record(22, 1, 0, 40), handshake,
         true},
        {"a byte after the last record", record(23, 1, 1, 30) + Bytes{0x17}, agreed, false},
        {"12 bytes of a header after a record", record(23, 1, 1, 30) + Bytes(12, 0x17), agreed, false},
        {"a length a byte beyond the datagram", record(23, 1, 1, 30, 31), agreed, false},
        {"a datagram of OpenSSL's read size", record(23, 1, 1, kOpenSslRead - 13), agreed, true},
        {"a datagram a byte over it", record(23, 1, 1, kOpenSslRead - 12), agreed, false},
        {"a body of the longest fragment", record(23, 1, 1, 512 + 320), fragment_512, true},
        {"a body a byte over the longest fragment", record(23, 1, 1, 512 + 321), fragment_512, false},
        {"nothing", Bytes{}, agreed, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DtlsRecordFraming::accepts(c.datagram, c.rules), c.accepted) << c.name;
}
