// H.264 over RTP (RFC 6184, non-interleaved): the packetiser splits an Annex-B
// access unit into RTP payloads (single NAL unit, STAP-A, FU-A); the
// depacketiser turns payloads back into Annex-B with 4-byte start codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/base64.h"
#include "common/error.h"

namespace mirovex::rtc {

// The NAL units of an Annex-B byte stream (3- or 4-byte start codes), without
// their start codes. Bytes before the first start code are skipped.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream);

// Payloads for one access unit, each at most `max_payload` bytes (at least
// 8). Consecutive NAL units that fit together go into one STAP-A; a NAL unit
// larger than `max_payload` is cut into FU-A fragments.
std::vector<Bytes> packetize_h264(std::span<const uint8_t> access_unit, size_t max_payload);

// True when an RTP payload starts an IDR slice: an IDR NAL unit, a STAP-A
// holding one, or the first FU-A fragment of one.
bool starts_idr_slice(std::span<const uint8_t> payload);

class H264DepacketizeError : public Error {
public:
    using Error::Error;
};

// Output that would make the access unit (or a FU-A fragment) larger than
// kMaxAccessUnitBytes: the unit is lost, but the stream itself is not broken.
class H264AccessUnitTooLarge : public H264DepacketizeError {
public:
    using H264DepacketizeError::H264DepacketizeError;
};

// The largest access unit taken from a peer, start codes included.
inline constexpr size_t kMaxAccessUnitBytes = 4'194'304;

class H264Depacketizer {
public:
    // Appends the Annex-B bytes of one payload to `out` and returns how many
    // were appended (0 while a FU-A fragment is incomplete). Throws
    // H264DepacketizeError for payloads of 2 bytes or fewer, unsupported NAL
    // unit types, STAP-A lengths that overrun the payload, FU-A fragments
    // that do not continue a started one, and output that would make `out`
    // (the access unit being gathered) or a FU-A fragment longer than
    // kMaxAccessUnitBytes, which also drops the fragment; `out` is then
    // left unchanged.
    size_t depacketize(std::span<const uint8_t> payload, Bytes& out);
    // Drops a partially gathered FU-A fragment.
    void reset();
    bool fragment_in_progress() const { return in_fragment_; }

private:
    Bytes fragment_;
    bool in_fragment_ = false;
};

}  // namespace mirovex::rtc
