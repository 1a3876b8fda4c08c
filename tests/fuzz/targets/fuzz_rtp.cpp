// Datagrams from the peer: RTP and RTCP parsing, and the H.264 depacketiser
// fed with the RTP payloads of a stream of packets (two length bytes before
// each packet), gathering access units as a receiver does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "rtc/h264.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirovex;
    using namespace mirovex::rtc;
    H264Depacketizer depacketizer;
    Bytes unit;
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= 2) {
        size_t n = std::min<size_t>(rest.size() - 2, static_cast<size_t>(rest[0] << 8 | rest[1]));
        std::span<const uint8_t> packet = rest.subspan(2, n);
        rest = rest.subspan(2 + n);
        if (rtp::is_rtcp(packet)) {
            try {
                rtcp::parse(packet);
            } catch (const Error&) {
            }
            rtcp::requests_keyframe(packet, 1);
            continue;
        }
        auto p = rtp::parse(packet);
        if (!p) continue;
        try {
            depacketizer.depacketize(p->payload, unit);
        } catch (const H264DepacketizeError&) {
            depacketizer.reset();
            unit.clear();
        }
        if (p->header.marker) unit.clear();
    }
    return 0;
}
