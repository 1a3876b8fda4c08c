// A gateway frame: decoding and, for offers, the checks made before any
// session exists (members, fingerprints of the SDP, the viewer's signature);
// candidates of "rtc_ice" are read as the session reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/host_state.h"
#include "signaling/offer_acceptance.h"
#include "signaling/signaling_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirovex;
    auto m = decode_incoming_frame(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) return 0;
    if (m->type() == SignalingType::RtcOffer) {
        static const HostPersistedState snapshot = [] {
            HostPersistedState s;
            s.deviceId = "host-1";
            return s;
        }();
        check_rtc_offer(m->body(), snapshot, 1'700'000'000);
    } else if (m->type() == SignalingType::RtcIce && m->body().contains("candidate")) {
        read_ice_candidate(m->body()["candidate"]);
    }
    return 0;
}
