// The DTLS transport against invalid records after the handshake: each is
// dropped and the connection goes on; only the peer's close_notify ends it.
#include <gtest/gtest.h>

#include <future>

#include "common/log.h"
#include "common/runtime.h"
#include "peer_fixture.h"
#include "rtc/certificate.h"
#include "rtc/dtls_transport.h"

using namespace mirovex;
using namespace mirovex::rtc;
using mirovex::rtc::testing::Mailbox;
using namespace std::chrono_literals;

namespace {

// One DTLS record: content type, DTLS 1.2, epoch, sequence number, the
// declared length (the body's own unless given) and a body of junk.
Bytes record(uint8_t type, uint16_t epoch, uint64_t sequence, size_t body, std::optional<size_t> declared = {}) {
    const size_t length = declared.value_or(body);
    Bytes r{type, 0xFE, 0xFD, static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch)};
    for (int shift = 40; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(sequence >> shift));
    r.push_back(static_cast<uint8_t>(length >> 8));
    r.push_back(static_cast<uint8_t>(length));
    for (size_t i = 0; i < body; ++i) r.push_back(static_cast<uint8_t>(0xA5 ^ i));
    return r;
}

// A client and a server joined in process on one strand: what one sends,
// the other receives, posted as a network would deliver it. One side's next
// datagram can be held back instead.
class DtlsLink {
public:
    struct End {
        std::shared_ptr<DtlsTransport> transport;
        Mailbox<std::string> events;  // "connected", "data <text>", "failed <reason>", "closed"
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
        link.run([&] { peer.transport->shutdown(); });
        auto end = self.events.wait([](const std::string& e) { return e == "closed" || e.starts_with("failed"); }, 5s);
        EXPECT_EQ(end.value_or("nothing"), "closed");
    }
}
