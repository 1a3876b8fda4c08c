// "--self-test": a fixed sequence of checks of what the host and the viewer
// rely on (record and host key, signatures, PIN proofs, the key-code table,
// the H.264 encoder, RTP packetisation with decoding and colour conversion,
// SDP negotiation), stopping at the first failure. Nothing leaves the
// process: the peer connections exchange their descriptions in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "common/runtime.h"

namespace mirovex {

// What an encoder made of one I420 picture: its Annex-B bytes, or why the
// encode step failed.
struct SelfTestEncoded {
    std::vector<uint8_t> bytes;
    std::string error;  // empty unless the step failed
};
// Encodes one tightly packed I420 picture at a target bit rate with a new
// encoder; throws the encoder-creation error.
using SelfTestEncoder = std::function<SelfTestEncoded(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                      uint32_t width, uint32_t height, int target_bitrate)>;

// The built-in inputs. Tests replace single ones to make a check fail.
struct SelfTestInputs {
    std::string signed_text;
    std::string pin;
    Bytes salt;
    std::string nonce;  // standard Base64 of 24 bytes
    uint32_t iterations = 0;
    std::string expected_proof_v1;
    std::vector<std::string> key_codes;
    uint8_t round_trip_b = 0, round_trip_g = 0, round_trip_r = 0;
    SelfTestEncoder encode;  // the capture encoder
};
SelfTestInputs builtin_self_test_inputs();

Error wrap_self_test_encode_error(std::string_view library_error);
Error self_test_encode_error(std::string_view library_error);
Error self_test_decoder_init_error(std::string_view library_error);
Error self_test_decode_error(std::string_view library_error);

// The encode check: the byte count of one encoded picture.
size_t self_test_h264_encode(const SelfTestInputs& in);
// The host's offer: the number of its SDP lines that mention H.264.
Task<size_t> self_test_host_offer();
struct ViewerPipelineCounts {
    size_t rtp_payloads = 0;
    size_t bgra_bytes = 0;
};
// Encode -> RTP -> depacketise -> decode -> BGRA, then an H.264-only viewer
// offer against a host with the default codecs.
Task<ViewerPipelineCounts> self_test_viewer_pipeline(const SelfTestInputs& in);

// Runs every check in order and prints the summary line; throws the first
// failure.
Task<> run_self_test(SelfTestInputs in);
Task<> run_self_test();

}  // namespace mirovex
