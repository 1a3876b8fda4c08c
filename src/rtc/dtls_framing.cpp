#include "rtc/dtls_framing.h"

#include <algorithm>

#include <openssl/dtls1.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

// How OpenSSL 3.0 reads a datagram (ssl/record: ssl3_read_n, dtls1_get_record,
// dtls1_process_record; dtls1_read_bytes above them), and what the framing
// leaves of it:
//
// ssl3_read_n takes at most the read buffer, 16,717 bytes, from the memory
// BIO per read; the rest stays there and is read later as a datagram of its
// own, starting wherever the cut fell. Unreachable: kLargestDatagram.
//
// dtls1_get_record drops only the 13-byte header, then parses the bytes
// behind it as the next record, for
//   - a record other than an alert whose version is not exactly the
//     negotiated one, once the first message has been read;
//   - a version whose first byte is not fe;
//   - a length over SSL3_RT_MAX_ENCRYPTED_LENGTH, or over the negotiated
//     maximum fragment length plus SSL3_RT_MAX_ENCRYPTED_OVERHEAD.
// Unreachable: every record carries fe fd once the version is agreed, a
// length within the longest body, and its body is wholly in the datagram.
// Before that, OpenSSL checks only the first byte while it reads the first
// message, and that message may end, and the version be agreed, on any record
// of the datagram (a peer may send its hello in fragments, one record each):
// before the version is agreed OpenSSL gets the datagram record by record
// (next_part), each checked under the rules in force as it is read.
//
// dtls1_get_record keeps a record of the next epoch during the handshake
// (dtls1_buffer_record) together with the unread rest of its read buffer,
// and reads that rest only after the peer's ChangeCipherSpec, under the
// rules then in force; dtls1_read_bytes keeps application data between the
// ChangeCipherSpec and the Finished likewise, until the handshake is done.
// Before the version is agreed those rules differ (the version, the first
// message read): no record of epoch 1 or later passes then, as no genuine
// peer sends one to a side that has not read its hello, and a record read
// alone leaves no rest. From the agreement to the ChangeCipherSpec they do
// not (the same version, cipher and fragment length). Renegotiation is off
// (SSL_OP_NO_RENEGOTIATION in the transport), so no later handshake changes
// them either.
//
// dtls1_get_record takes an alert in any fe version, and the AEAD's
// additional data carries the negotiated version, not the record's: a copy of
// the peer's alert with its version changed still authenticates. Only fe fd
// passes here, for alerts too.
//
// dtls1_get_record dumps the rest of what it read for a partial header at
// its end, or a length beyond it. Unreachable: the records tile the datagram.
//
// dtls1_process_record fails the connection (internal_error) when the AEAD
// cipher is handed a body shorter than its explicit nonce and tag, whether
// the record is processed at once or was buffered during the handshake as one
// of the next epoch; and (record_overflow) for a length over
// SSL3_RT_MAX_ENCRYPTED_LENGTH. Unreachable: least_protected_body and
// longest_body. Its other fatal paths need a record that passed its tag (the
// peer's key) or a CBC suite, which the transport does not offer.
//
// dtls1_read_bytes fails the connection on a record of an unknown content
// type; after the handshake only an authenticated one gets that far, before
// it an epoch-0 one does. Unreachable: only types 20 to 23 pass.
//
// Left reachable, as they drop one whole record and go on with the next at
// its true boundary: a record of an epoch neither current nor next, a replay,
// a 0-length record, a record that fails its tag, a record of the next epoch
// after the handshake.
namespace mirovex::rtc {

static_assert(DtlsRecordFraming::kHeader == DTLS1_RT_HEADER_LENGTH);
static_assert(DtlsRecordFraming::kLargestDatagram ==
              SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD + DTLS1_RT_HEADER_LENGTH);

DtlsRecordFraming::Rules DtlsRecordFraming::rules_for(const SSL* ssl) {
    Rules rules;
    // DTLS_method() gives way to the DTLS 1.2 method when the version is
    // chosen: on the server as it reads the ClientHello, on the client as it
    // reads the ServerHello.
    rules.version_negotiated = SSL_get_ssl_method(ssl) != SSL_CTX_get_ssl_method(SSL_get_SSL_CTX(ssl));
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (!cipher) cipher = SSL_get_pending_cipher(ssl);
    // ChaCha20-Poly1305's nonce is implicit; before the cipher is known,
    // AES-GCM's 8-byte nonce and 16-byte tag, the largest of the suites offered.
    if (cipher && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305) rules.least_protected_body = 16;
    rules.longest_body = SSL3_RT_MAX_ENCRYPTED_LENGTH;
    const SSL_SESSION* session = SSL_get_session(ssl);
    const uint8_t mode = session ? SSL_SESSION_get_max_fragment_length(session) : 0;
    if (mode >= TLSEXT_max_fragment_length_512 && mode <= TLSEXT_max_fragment_length_4096)
        rules.longest_body = std::min<size_t>(rules.longest_body, (512u << (mode - 1)) + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);
    return rules;
}

bool DtlsRecordFraming::accepts(std::span<const uint8_t> datagram, const Rules& rules) {
    if (datagram.empty() || datagram.size() > kLargestDatagram) return false;
    while (!datagram.empty()) {
        if (datagram.size() < kHeader) return false;
        const uint8_t type = datagram[0];
        const unsigned version = datagram[1] << 8 | datagram[2];
        const unsigned epoch = datagram[3] << 8 | datagram[4];
        const size_t length = static_cast<size_t>(datagram[11] << 8 | datagram[12]);
        if (type < 20 || type > 23) return false;  // ChangeCipherSpec, alert, handshake, application data
        if (version != 0xFEFD && (version != 0xFEFF || rules.version_negotiated)) return false;
        if (length > rules.longest_body || length > datagram.size() - kHeader) return false;
        if (epoch > 0 && (!rules.version_negotiated || length < rules.least_protected_body)) return false;
        datagram = datagram.subspan(kHeader + length);
    }
    return true;
}

size_t DtlsRecordFraming::next_part(std::span<const uint8_t> datagram, const Rules& rules) {
    if (rules.version_negotiated || datagram.size() < kHeader) return datagram.size();
    return std::min(datagram.size(), kHeader + static_cast<size_t>(datagram[11] << 8 | datagram[12]));
}

}  // namespace mirovex::rtc
