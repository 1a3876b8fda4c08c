// RTP headers (RFC 3550) and the RTCP packets this transport writes and reads:
// sender and receiver reports, generic NACK and picture-loss indication
// (RFC 4585), full intra request (RFC 5104).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base64.h"

namespace mirovex::rtc {

struct RtpHeader {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence_number = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// One received RTP packet, header fields and payload (padding removed).
struct RtpPacket {
    RtpHeader header;
    Bytes payload;
};

namespace rtp {

constexpr size_t kHeaderSize = 12;

// True when `next` directly follows `prev` (modulo 65,536).
inline bool sequence_follows(uint16_t prev, uint16_t next) { return static_cast<uint16_t>(prev + 1) == next; }

// RTCP packet types share the byte where RTP has marker and payload type
// (RFC 5761): 192..223 is RTCP.
bool is_rtcp(std::span<const uint8_t> packet);

// Appends a 12-byte header (no CSRC, no extension) to `out`.
void write_header(const RtpHeader& h, Bytes& out);
// Parses a packet; none when it is not valid RTP version 2.
std::optional<RtpPacket> parse(std::span<const uint8_t> packet);

}  // namespace rtp

namespace rtcp {

enum class Type : uint8_t { SenderReport = 200, ReceiverReport = 201, Sdes = 202, Bye = 203, TransportFeedback = 205,
                            PayloadFeedback = 206 };

// One packet of a compound RTCP packet, as far as this transport reads it.
struct Packet {
    uint8_t type = 0;  // Type
    uint8_t count = 0;   // report count, or the feedback message type (FMT)
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;                  // feedback packets
    std::vector<uint32_t> fir_ssrcs;          // FIR entries
    std::vector<uint16_t> nack_sequences;     // generic NACK: the sequence numbers it names, in order
    uint32_t ntp_middle = 0;                  // sender report: the middle 32 bits of its NTP time
    bool is_pli() const { return type == 206 && count == 1; }
    bool is_fir() const { return type == 206 && count == 4; }
    bool is_nack() const { return type == 205 && count == 1; }
};

// One report block of a receiver report (RFC 3550 6.4.1).
struct ReportBlock {
    uint32_t ssrc = 0;               // the source reported on
    uint8_t fraction_lost = 0;       // since the previous report, in 1/256
    int32_t cumulative_lost = 0;     // 24 bits, signed
    uint32_t highest_sequence = 0;   // extended highest sequence number received
    uint32_t jitter = 0;             // interarrival jitter, in timestamp units
    uint32_t last_sr = 0;            // middle 32 bits of the last sender report's NTP time, 0 if none
    uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

// Splits a compound packet; throws Error on a malformed length.
std::vector<Packet> parse(std::span<const uint8_t> compound);

// True when the compound packet asks the sender of `media_ssrc` for a key
// frame (PLI or a FIR entry naming it).
bool requests_keyframe(std::span<const uint8_t> compound, uint32_t media_ssrc);

Bytes picture_loss_indication(uint32_t sender_ssrc, uint32_t media_ssrc);
Bytes full_intra_request(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t sequence);
// Sender report without report blocks.
Bytes sender_report(uint32_t ssrc, uint64_t ntp_time, uint32_t rtp_time, uint32_t packets, uint32_t octets);
// Receiver report without report blocks (a liveness signal from a receiver).
Bytes receiver_report(uint32_t ssrc);
// Receiver report with one report block.
Bytes receiver_report(uint32_t ssrc, const ReportBlock& block);
// Generic NACK naming the lost sequence numbers (packed into PID and bitmask
// entries); empty when `lost` is.
Bytes generic_nack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> lost);

}  // namespace rtcp
}  // namespace mirovex::rtc
