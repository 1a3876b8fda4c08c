// Datagrams from the peer into a live DTLS connection. One client/server pair
// of DtlsTransport, handshaked in memory with the product's settings, gets
// each input as one datagram from the peer through DtlsTransport::receive,
// first the server, then the client. The oracle is the connection itself:
// after each datagram application data must pass both ways, and neither end
// may have failed or closed, unless one of the datagram's records is the
// peer's genuine close_notify.
//
// Built with MIROVEX_FUZZ_DTLS_HANDSHAKE (fuzz_dtls_handshake), each input
// goes to a fresh pair during the handshake instead: to the server before
// the ClientHello reaches it, and to another pair's client between its
// ClientHello and the ServerHello. The handshake may fail then; a pair whose
// ends both report connected is held to the same oracle.
//
// The pair is made the same every time (OpenSSL's random numbers from a
// fixed stream, the clock stopped), so the genuine records of the seed corpus
// are genuine for every pair: MIROVEX_FUZZ_DTLS_CAPTURE=DIR fuzz_dtls_datagram
// writes them to DIR (the handshake's datagrams, the first application data
// and a close_notify each way).
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: a fixed stream for the whole library

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "common/runtime.h"
#include "rtc/certificate.h"
#include "rtc/dtls_transport.h"

using namespace mirovex;
using namespace mirovex::rtc;

// The certificates' validity and everything else OpenSSL dates.
extern "C" time_t time(time_t* t) noexcept {
    const time_t fixed = 1767225600;  // 2026-01-01
    if (t) *t = fixed;
    return fixed;
}

namespace {

uint64_t rng_state = 0;

int fixed_bytes(unsigned char* buf, int num) {
    for (int i = 0; i < num; ++i) {
        uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);  // splitmix64
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        buf[i] = static_cast<unsigned char>(z ^ (z >> 31));
    }
    return 1;
}
int fixed_seed(const void*, int) { return 1; }
int fixed_add(const void*, int, double) { return 1; }
int fixed_status() { return 1; }
const RAND_METHOD fixed_rand = {fixed_seed, fixed_bytes, nullptr, fixed_add, fixed_bytes, fixed_status};

// The peer's genuine records lie this far ahead of a fresh pair's sequence
// numbers; a pair is made afresh before its own records get there.
constexpr int kCapturedAhead = 10000;
constexpr int kPingTries = 4;  // a genuine record fed in can make the peer's next ones replays

struct End {
    std::shared_ptr<DtlsTransport> transport;
    std::deque<Bytes> outbox;  // datagrams sent, not yet delivered
    std::vector<Bytes> sent;   // every datagram sent, when capturing
    std::vector<std::string> received;
    bool connected = false, closed = false, capture = false;
    std::string failed;
};

// The certificates, made once from the start of the fixed stream; each pair
// goes on from where they left it, as if it had made them itself.
struct Identities {
    std::shared_ptr<const Certificate> client, server;
    uint64_t rng_after = 0;
};

const Identities& identities() {
    static const Identities ids = [] {
        rng_state = 0;
        Identities i{Certificate::generate(), Certificate::generate()};
        i.rng_after = rng_state;
        return i;
    }();
    return ids;
}

class Pair {
public:
    // A connected pair, or with `connect` false one whose handshake has just
    // begun: the server waits, the client's hello is in its outbox.
    explicit Pair(bool capture, bool connect = true) {
        const Identities& ids = identities();
        rng_state = ids.rng_after;
        client_.capture = server_.capture = capture;
        client_.transport = DtlsTransport::create(strand_, ids.client, DtlsTransport::Role::Client,
                                                  {ids.server->fingerprint()}, callbacks(client_));
        server_.transport = DtlsTransport::create(strand_, ids.server, DtlsTransport::Role::Server,
                                                  {ids.client->fingerprint()}, callbacks(server_));
        server_.transport->start();
        client_.transport->start();
        if (!connect) return;
        pump();
        if (!client_.connected || !server_.connected) fault("the pair did not connect");
    }
    ~Pair() {
        for (End* e : {&client_, &server_}) {
            e->transport->shutdown();
            e->transport.reset();
        }
        io_.poll();
    }

    End& client() { return client_; }
    End& server() { return server_; }
    End& peer_of(End& e) { return &e == &client_ ? server_ : client_; }

    // Delivers what each end sent until both are quiet.
    void pump() {
        while (!client_.outbox.empty() || !server_.outbox.empty()) {
            for (End* from : {&client_, &server_}) {
                while (!from->outbox.empty()) {
                    Bytes d = std::move(from->outbox.front());
                    from->outbox.pop_front();
                    peer_of(*from).transport->receive(d);
                }
            }
        }
        io_.poll();
    }

    void send(End& from, const std::string& text) {
        from.transport->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // Whether application data from one end reaches the other.
    bool carries(End& from, End& to) {
        for (int i = 0; i < kPingTries; ++i) {
            const std::string text = "ping " + std::to_string(++pings_);
            send(from, text);
            pump();
            if (std::find(to.received.begin(), to.received.end(), text) != to.received.end()) {
                to.received.clear();
                return true;
            }
        }
        return false;
    }

    [[noreturn]] static void fault(const std::string& what) {
        std::fprintf(stderr, "fuzz_dtls_datagram: %s\n", what.c_str());
        std::abort();
    }

private:
    DtlsTransport::Callbacks callbacks(End& self) {
        DtlsTransport::Callbacks cb;
        cb.send = [&self](std::span<const uint8_t> d) {
            self.outbox.emplace_back(d.begin(), d.end());
            if (self.capture) self.sent.emplace_back(d.begin(), d.end());
        };
        cb.on_connected = [&self](std::optional<SrtpKeys>) { self.connected = true; };
        cb.on_data = [&self](std::span<const uint8_t> d) { self.received.emplace_back(d.begin(), d.end()); };
        cb.on_failed = [&self](std::string reason) { self.failed = std::move(reason); };
        cb.on_closed = [&self] { self.closed = true; };
        return cb;
    }

    asio::io_context io_;
    Executor strand_ = asio::make_strand(io_);
    End client_, server_;
    uint64_t pings_ = 0;
};

// The genuine records the oracle knows, each as a whole datagram.
struct Captured {
    std::vector<Bytes> client_handshake, server_handshake;
    Bytes client_data, server_data;    // the first application data
    Bytes client_close, server_close;  // close_notify, kCapturedAhead records on
};

Captured capture() {
    Captured c;
    Pair pair(true);
    c.client_handshake = pair.client().sent;
    c.server_handshake = pair.server().sent;
    for (End* e : {&pair.client(), &pair.server()}) {
        e->outbox.clear();
        e->capture = false;
        pair.send(*e, "genuine application data");
        (e == &pair.client() ? c.client_data : c.server_data) = e->outbox.back();
        for (int i = 1; i < kCapturedAhead - 1; ++i) pair.send(*e, "skipped");
        e->outbox.clear();
        e->transport->shutdown();
        if (e->outbox.empty()) Pair::fault("no close_notify was sent");
        (e == &pair.client() ? c.client_close : c.server_close) = e->outbox.back();
        e->outbox.clear();
    }
    return c;
}

void write_seed(const std::string& dir, const std::string& name, const Bytes& d) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
}

// Whether `record` (one whole record) is one of the records the datagram
// is made of, read from its start as OpenSSL reads them.
bool holds_record(std::span<const uint8_t> datagram, const Bytes& record) {
    while (datagram.size() >= 13) {
        const size_t size = 13 + static_cast<size_t>(datagram[11] << 8 | datagram[12]);
        if (size > datagram.size()) return false;
        if (std::ranges::equal(datagram.first(size), record)) return true;
        datagram = datagram.subspan(size);
    }
    return false;
}

const Captured* genuine = nullptr;

// The oracle after `datagram` reached one end of a connected pair and the
// pair went quiet; true when that end closed on the peer's close_notify.
bool check(Pair& pair, bool to_server, std::span<const uint8_t> datagram) {
    End& self = to_server ? pair.server() : pair.client();
    End& peer = pair.peer_of(self);
    for (End* e : {&self, &peer})
        if (!e->failed.empty())
            Pair::fault("the " + std::string(e == &pair.client() ? "client" : "server") + " failed: " + e->failed);
    if (peer.closed) Pair::fault("the sender closed");
    if (self.closed) {
        if (!holds_record(datagram, to_server ? genuine->client_close : genuine->server_close))
            Pair::fault("closed without the peer's close_notify");
        return true;
    }
    if (!pair.carries(peer, self) || !pair.carries(self, peer))
        Pair::fault(std::string("application data no longer passes, ") + (to_server ? "server" : "client") +
                    " receiving");
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RAND_set_rand_method(&fixed_rand);
    static const Captured captured = capture();
    genuine = &captured;
    if (const char* dir = std::getenv("MIROVEX_FUZZ_DTLS_CAPTURE")) {
        for (size_t i = 0; i < captured.client_handshake.size(); ++i)
            write_seed(dir, "handshake_client_" + std::to_string(i + 1), captured.client_handshake[i]);
        for (size_t i = 0; i < captured.server_handshake.size(); ++i)
            write_seed(dir, "handshake_server_" + std::to_string(i + 1), captured.server_handshake[i]);
        write_seed(dir, "data_client", captured.client_data);
        write_seed(dir, "data_server", captured.server_data);
        write_seed(dir, "close_notify_client", captured.client_close);
        write_seed(dir, "close_notify_server", captured.server_close);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65507) return 0;  // no UDP datagram is longer
    const std::span<const uint8_t> datagram(data, size);
#ifdef MIROVEX_FUZZ_DTLS_HANDSHAKE
    for (bool to_server : {true, false}) {
        Pair pair(false, false);
        (to_server ? pair.server() : pair.client()).transport->receive(datagram);
        pair.pump();
        if (pair.client().connected && pair.server().connected) check(pair, to_server, datagram);
    }
#else
    constexpr int kInputsPerPair = 2048;
    static std::unique_ptr<Pair> pair;
    static int inputs = 0;
    if (!pair || ++inputs % kInputsPerPair == 0) pair = std::make_unique<Pair>(false);
    for (bool to_server : {true, false}) {
        End& self = to_server ? pair->server() : pair->client();
        self.transport->receive(datagram);
        pair->pump();
        if (check(*pair, to_server, datagram)) pair = std::make_unique<Pair>(false);
    }
#endif
    return 0;
}
