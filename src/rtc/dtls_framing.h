// The framing of DTLS 1.2 records in a datagram from the peer, decided before
// OpenSSL sees it. OpenSSL 3.0's record layer, given a datagram it does not
// read as one exact sequence of records, drops a part of it (a header, or the
// first bytes it reads) and parses what follows as new records; such a record
// can then fail the connection. A datagram this framing accepts is read by
// OpenSSL record by record exactly as here, also where OpenSSL keeps a part
// of it to read after the peer's ChangeCipherSpec; anything else is to be
// dropped whole and silently (RFC 6347 4.1.2.7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

typedef struct ssl_st SSL;

namespace mirovex::rtc {

class DtlsRecordFraming {
public:
    static constexpr size_t kHeader = 13;  // type, version, epoch, sequence number, length
    // What OpenSSL reads from the memory BIO at once: its read buffer less the
    // alignment at its start (16,384 + 320 + 13). Bytes after it are read as
    // a datagram of their own.
    static constexpr size_t kLargestDatagram = 16717;

    struct Rules {
        // DTLS 1.2 is agreed: records carry fe fd only. Before, fe ff is
        // valid too (a first ClientHello's), and no record may be of epoch 1
        // or later.
        bool version_negotiated = false;
        // The cipher's explicit nonce and tag: the least body of a record of
        // epoch 1 or later.
        size_t least_protected_body = 24;
        // The longest record body OpenSSL takes.
        size_t longest_body = 0;
    };

    // The rules in force for the session's next datagram.
    static Rules rules_for(const SSL* ssl);
    // Whether the datagram is an exact sequence of records under the rules.
    static bool accepts(std::span<const uint8_t> datagram, const Rules& rules);
    // How much of an accepted datagram OpenSSL is to read at once: all of it
    // once the version is agreed; before, its first record alone, since
    // OpenSSL may agree the version on any record and read the ones after
    // it under other rules. Each part is to be checked again under the rules
    // in force when it is read.
    static size_t next_part(std::span<const uint8_t> datagram, const Rules& rules);
};

}  // namespace mirovex::rtc
