#include "rtc/rtp.h"

#include <algorithm>

#include "common/error.h"

namespace mirovex::rtc {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

}  // namespace

namespace rtp {

bool is_rtcp(std::span<const uint8_t> packet) {
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

void write_header(const RtpHeader& h, Bytes& out) {
    out.push_back(0x80);
    out.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
    put16(out, h.sequence_number);
    put32(out, h.timestamp);
    put32(out, h.ssrc);
}

std::optional<RtpPacket> parse(std::span<const uint8_t> p) {
    if (p.size() < kHeaderSize || (p[0] >> 6) != 2) return std::nullopt;
    RtpPacket pkt;
    pkt.header.marker = p[1] & 0x80;
    pkt.header.payload_type = p[1] & 0x7f;
    pkt.header.sequence_number = be16(&p[2]);
    pkt.header.timestamp = be32(&p[4]);
    pkt.header.ssrc = be32(&p[8]);
    size_t offset = kHeaderSize + 4 * static_cast<size_t>(p[0] & 0x0f);
    if (p[0] & 0x10) {  // header extension
        if (p.size() < offset + 4) return std::nullopt;
        offset += 4 + 4 * static_cast<size_t>(be16(&p[offset + 2]));
    }
    if (offset > p.size()) return std::nullopt;
    size_t end = p.size();
    if (p[0] & 0x20) {  // padding
        uint8_t pad = p[end - 1];
        if (pad == 0 || pad > end - offset) return std::nullopt;
        end -= pad;
    }
    if (offset > end) return std::nullopt;
    pkt.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(offset), p.begin() + static_cast<std::ptrdiff_t>(end));
    return pkt;
}

}  // namespace rtp

namespace rtcp {

std::vector<Packet> parse(std::span<const uint8_t> c) {
    std::vector<Packet> out;
    size_t pos = 0;
    while (pos < c.size()) {
        if (c.size() - pos < 4 || (c[pos] >> 6) != 2) throw Error("Malformed RTCP packet");
        size_t len = 4 * (static_cast<size_t>(be16(&c[pos + 2])) + 1);
        if (len > c.size() - pos) throw Error("Malformed RTCP packet");
        const uint8_t* p = &c[pos];
        Packet pkt;
        pkt.count = p[0] & 0x1f;
        pkt.type = p[1];
        if (len >= 8) pkt.sender_ssrc = be32(p + 4);
        if ((pkt.type == 205 || pkt.type == 206) && len >= 12) {
            pkt.media_ssrc = be32(p + 8);
            if (pkt.is_fir())
                for (size_t off = 12; off + 8 <= len; off += 8) pkt.fir_ssrcs.push_back(be32(p + off));
            if (pkt.is_nack())
                for (size_t off = 12; off + 4 <= len; off += 4) {
                    const uint16_t pid = be16(p + off), blp = be16(p + off + 2);
                    pkt.nack_sequences.push_back(pid);
                    for (int bit = 0; bit < 16; ++bit)
                        if (blp & (1u << bit)) pkt.nack_sequences.push_back(static_cast<uint16_t>(pid + bit + 1));
                }
        }
        if (pkt.type == 200 && len >= 16) pkt.ntp_middle = be32(p + 10);
        out.push_back(std::move(pkt));
        pos += len;
    }
    return out;
}

bool requests_keyframe(std::span<const uint8_t> compound, uint32_t media_ssrc) {
    try {
        for (const auto& p : parse(compound)) {
            if (p.is_pli() && p.media_ssrc == media_ssrc) return true;
            if (p.is_fir())
                for (uint32_t s : p.fir_ssrcs)
                    if (s == media_ssrc) return true;
        }
    } catch (const Error&) {
    }
    return false;
}

Bytes picture_loss_indication(uint32_t sender_ssrc, uint32_t media_ssrc) {
    Bytes out{0x81, 206};
    put16(out, 2);
    put32(out, sender_ssrc);
    put32(out, media_ssrc);
    return out;
}

Bytes full_intra_request(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t sequence) {
    Bytes out{0x84, 206};
    put16(out, 4);
    put32(out, sender_ssrc);
    put32(out, 0);
    put32(out, media_ssrc);
    out.push_back(sequence);
    out.insert(out.end(), {0, 0, 0});
    return out;
}

Bytes sender_report(uint32_t ssrc, uint64_t ntp_time, uint32_t rtp_time, uint32_t packets, uint32_t octets) {
    Bytes out{0x80, 200};
    put16(out, 6);
    put32(out, ssrc);
    put32(out, static_cast<uint32_t>(ntp_time >> 32));
    put32(out, static_cast<uint32_t>(ntp_time));
    put32(out, rtp_time);
    put32(out, packets);
    put32(out, octets);
    return out;
}

Bytes receiver_report(uint32_t ssrc) {
    Bytes out{0x80, 201};
    put16(out, 1);
    put32(out, ssrc);
    return out;
}

Bytes receiver_report(uint32_t ssrc, const ReportBlock& b) {
    Bytes out{0x81, 201};
    put16(out, 7);
    put32(out, ssrc);
    put32(out, b.ssrc);
    const int32_t lost = std::clamp<int32_t>(b.cumulative_lost, -0x800000, 0x7FFFFF);
    put32(out, static_cast<uint32_t>(b.fraction_lost) << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_last_sr);
    return out;
}

Bytes generic_nack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> lost) {
    Bytes fci;
    size_t i = 0;
    while (i < lost.size()) {
        const uint16_t pid = lost[i++];
        uint16_t blp = 0;
        while (i < lost.size()) {
            const uint16_t offset = static_cast<uint16_t>(lost[i] - pid);
            if (offset == 0 || offset > 16) break;
            blp = static_cast<uint16_t>(blp | 1u << (offset - 1));
            ++i;
        }
        put16(fci, pid);
        put16(fci, blp);
    }
    if (fci.empty()) return {};
    Bytes out{0x81, 205};
    put16(out, static_cast<uint16_t>(2 + fci.size() / 4));
    put32(out, sender_ssrc);
    put32(out, media_ssrc);
    out.insert(out.end(), fci.begin(), fci.end());
    return out;
}

}  // namespace rtcp
}  // namespace mirovex::rtc
