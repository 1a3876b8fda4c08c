#include "main/self_test.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "capture/color_convert.h"
#include "capture/h264_encoder.h"
#include "common/text.h"
#include "identity/device_keys.h"
#include "identity/host_state.h"
#include "identity/pin.h"
#include "input/key_codes.h"
#include "rtc/h264.h"
#include "rtc/peer_connection.h"
#include "viewer_session/i420_to_bgra.h"
#include "viewer_session/video_decoder.h"

namespace mirovex {
namespace {

constexpr uint32_t kWidth = 320, kHeight = 180;
constexpr size_t kMtu = 1100;

// Tightly packed I420 planes of the test size.
struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t{kWidth} * kHeight);
    std::vector<uint8_t> u = std::vector<uint8_t>(size_t{kWidth / 2} * (kHeight / 2));
    std::vector<uint8_t> v = std::vector<uint8_t>(size_t{kWidth / 2} * (kHeight / 2));
};

Planes to_i420(const std::vector<uint8_t>& bgra, size_t stride) {
    Planes p;
    capture::bgra_to_i420(bgra, stride, kWidth, kHeight, p.y, p.u, p.v);
    return p;
}

// Every byte 66 but the first, rows of 1344 bytes (64 of padding).
Planes encode_check_picture() {
    std::vector<uint8_t> bgra(size_t{1344} * kHeight, 66);
    bgra[0] = 255;
    return to_i420(bgra, 1344);
}

// One colour everywhere, rows of 1312 bytes (32 of padding, zero).
Planes round_trip_picture(const SelfTestInputs& in) {
    const size_t stride = 1312;
    std::vector<uint8_t> bgra(stride * kHeight, 0);
    for (size_t r = 0; r < kHeight; ++r)
        for (size_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &bgra[r * stride + x * 4];
            p[0] = in.round_trip_b, p[1] = in.round_trip_g, p[2] = in.round_trip_r, p[3] = 255;
        }
    return to_i420(bgra, stride);
}

SelfTestEncoded encode_with_capture_encoder(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t width,
                                            uint32_t height, int target_bitrate) {
    capture::H264Encoder encoder(target_bitrate);
    SelfTestEncoded out;
    out.bytes = encoder.encode(y, u, v, width, height);
    out.error = encoder.last_error();
    return out;
}

size_t count_h264_lines(std::string_view sdp) {
    size_t count = 0;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        if (end == std::string_view::npos) end = sdp.size();
        if (ascii_lower(sdp.substr(start, end - start)).find("h264") != std::string::npos) ++count;
        start = end + 1;
    }
    return count;
}

rtc::Configuration self_test_configuration(rtc::MediaEngine engine) {
    rtc::Configuration c;
    c.ice_addresses = rtc::ice_addresses_from_environment();
    c.media_engine = std::move(engine);
    return c;
}

// Closes a peer connection at once when its step fails; the step closes it
// itself (awaited) on success.
struct CloseOnFailure {
    std::shared_ptr<rtc::PeerConnection> pc;
    ~CloseOnFailure() {
        if (pc) pc->close_now();
    }
};

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

SelfTestInputs builtin_self_test_inputs() {
    SelfTestInputs in;
    in.signed_text = std::string(kSelfTestSignedText);
    in.pin = "482916";
    for (uint8_t b = 0x10; b < 0x20; ++b) in.salt.push_back(b);
    // Base64 of the 24 bytes 3, 10, 17, ... (each 7 more than the last).
    in.nonce = "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2k";
    in.iterations = 1000;
    // Computed with Python's hashlib.pbkdf2_hmac and hmac from the values above.
    in.expected_proof_v1 = "g88llScdtNG3Pn+9VDxeAKkenBYmIOJEEVJzGDs3aVA=";
    in.key_codes = {"Escape", "MetaLeft"};
    in.round_trip_b = 220, in.round_trip_g = 180, in.round_trip_r = 40;
    in.encode = encode_with_capture_encoder;
    return in;
}

Error wrap_self_test_encode_error(std::string_view e) { return Error::format("Self-test H.264 encode failed: {}", e); }
Error self_test_encode_error(std::string_view e) { return Error::format("Viewer selftest encode failed: {}", e); }
Error self_test_decoder_init_error(std::string_view e) { return Error::format("OpenH264 Decoder init failed: {}", e); }
Error self_test_decode_error(std::string_view e) { return Error::format("OpenH264 decode failed: {}", e); }

size_t self_test_h264_encode(const SelfTestInputs& in) {
    const Planes p = encode_check_picture();
    const SelfTestEncoded out = in.encode(p.y.data(), p.u.data(), p.v.data(), kWidth, kHeight, 1'500'000);
    if (!out.error.empty()) throw wrap_self_test_encode_error(out.error);
    if (out.bytes.size() <= 15) throw Error("Encoded H.264 NAL output unexpectedly empty");
    return out.bytes.size();
}

Task<size_t> self_test_host_offer() {
    auto pc = rtc::PeerConnection::create(co_await asio::this_coro::executor,
                                          self_test_configuration(rtc::default_media_engine()));
    CloseOnFailure guard{pc};
    auto track = std::make_shared<rtc::LocalSampleTrack>(rtc::CodecCapability{"video/H264", 90000, 0, "", {}},
                                                         "video", "selftest");
    pc->add_track(track);
    pc->create_data_channel("control");
    const rtc::SessionDescription offer = co_await pc->create_offer();
    const std::string fingerprints = canonical_dtls_fingerprints(offer.sdp);
    const size_t lines = count_h264_lines(offer.sdp);
    guard.pc.reset();
    co_await pc->close();
    if (lines == 0 || fingerprints.empty())
        throw Error("H.264 codec or DTLS fingerprint missing from generated WebRTC SDP");
    co_return lines;
}

Task<ViewerPipelineCounts> self_test_viewer_pipeline(const SelfTestInputs& in) {
    ViewerPipelineCounts counts;
    {
        const Planes p = round_trip_picture(in);
        const SelfTestEncoded encoded = in.encode(p.y.data(), p.u.data(), p.v.data(), kWidth, kHeight, 2'000'000);
        if (!encoded.error.empty()) throw self_test_encode_error(encoded.error);

        const auto payloads = rtc::packetize_h264(encoded.bytes, kMtu);
        if (payloads.empty()) throw Error("H264Payloader produced 0 RTP payloads");
        counts.rtp_payloads = payloads.size();
        rtc::H264Depacketizer depacketizer;
        Bytes unit;
        for (const auto& payload : payloads) depacketizer.depacketize(payload, unit);

        std::unique_ptr<viewer::H264Decoder> decoder;
        try {
            decoder = std::make_unique<viewer::H264Decoder>();
        } catch (const Error& e) {
            throw self_test_decoder_init_error(e.what());
        }
        std::optional<viewer::DecodedPicture> pic;
        try {
            pic = decoder->decode(unit);
        } catch (const Error& e) {
            throw self_test_decode_error(e.what());
        }
        if (!pic) throw Error("OpenH264 decode returned None on keyframe AU");
        if (pic->width != kWidth || pic->height != kHeight)
            throw Error::format("Decoded dimensions mismatch: got {}x{}, expected {}x{}", pic->width, pic->height,
                                kWidth, kHeight);
        const size_t chroma_rows = (pic->height + 1) / 2;
        std::vector<uint8_t> bgra;
        viewer::i420_to_bgra({pic->y, pic->y_stride * pic->height}, {pic->u, pic->uv_stride * chroma_rows},
                             {pic->v, pic->uv_stride * chroma_rows}, pic->y_stride, pic->uv_stride, pic->uv_stride,
                             pic->width, pic->height, bgra);
        if (bgra.size() != size_t{kWidth} * kHeight * 4 || bgra[0] < 150 || bgra[3] != 255)
            throw Error("BGRA color reconstruction check failed");
        counts.bgra_bytes = bgra.size();
    }

    const auto ex = co_await asio::this_coro::executor;
    auto viewer_pc = rtc::PeerConnection::create(ex, self_test_configuration(rtc::register_h264_codecs()));
    CloseOnFailure viewer_guard{viewer_pc};
    viewer_pc->add_transceiver(rtc::MediaKind::Video, rtc::TransceiverDirection::RecvOnly);
    viewer_pc->create_data_channel("control");
    const rtc::SessionDescription offer = co_await viewer_pc->create_offer();
    co_await viewer_pc->set_local_description(offer);

    auto host_pc = rtc::PeerConnection::create(ex, self_test_configuration(rtc::default_media_engine()));
    CloseOnFailure host_guard{host_pc};
    co_await host_pc->set_remote_description(offer);
    const rtc::SessionDescription answer = co_await host_pc->create_answer();
    const size_t lines = count_h264_lines(answer.sdp);

    viewer_guard.pc.reset();
    co_await viewer_pc->close();
    host_guard.pc.reset();
    co_await host_pc->close();
    if (lines == 0) throw Error("Host SDP Answer failed to negotiate H.264 with Viewer H.264-only Offer");
    co_return counts;
}

Task<> run_self_test(SelfTestInputs in) {
    // Identity: the record of this context (created with fresh keys on a new
    // machine) and its host key.
    const HostStateStore store = load_host_state();
    const SigningKey key = load_host_signing_key(store);
    const std::string public_key = key.public_key_base64();
    const std::string fingerprint = key.fingerprint();

    const std::string signature = sign_with_host_key(store, in.signed_text);
    if (!verify_peer_key(public_key, fingerprint, in.signed_text, signature))
        throw Error("Ed25519 signature verification failed in self-test");

    const std::string proof_v1 = pin_proof_v1(in.pin, in.salt, in.nonce, in.iterations);
    if (proof_v1 != in.expected_proof_v1)
        throw Error::format("Cross-language PIN PBKDF2-HMAC vector mismatch: {}", proof_v1);

    const std::string proof_v2 =
        pin_proof_v2(in.pin, in.salt, in.nonce, in.iterations, "sess-1", "sha-256 AA:BB", "sha-256 CC:DD");
    const auto proof_v2_bytes = base64_decode(proof_v2);
    if (!proof_v2_bytes) throw Error("Invalid Base64 in PIN proof");
    if (proof_v2_bytes->size() != 32) throw Error("SCRAM-v2 proof length mismatch");

    for (const auto& name : in.key_codes) {
        const auto scan = input::w3c_code_to_scan_code(name);
        const auto back = scan ? input::scan_code_to_w3c_code(scan->code, scan->extended) : std::nullopt;
        if (!back || *back != name) throw Error("W3C ScanCode roundtrip table check failed");
    }

    const size_t encoded_bytes = self_test_h264_encode(in);
    const size_t offer_lines = co_await self_test_host_offer();
    const ViewerPipelineCounts pipeline = co_await self_test_viewer_pipeline(in);

    print(fmt::format("✅ Mirovex Windows Unified Host+Viewer Self-Test OK | Ed25519+SCRAMv2 FP: {}... | OpenH264 NAL: "
                      "{}B | Viewer RTP->Decode: {} pkts -> {}B BGRA | SDP lines: {}\n",
                      fingerprint.substr(0, 16), encoded_bytes, pipeline.rtp_payloads, pipeline.bgra_bytes,
                      offer_lines));
}

Task<> run_self_test() { return run_self_test(builtin_self_test_inputs()); }

}  // namespace mirovex
