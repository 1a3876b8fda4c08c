#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "rtc/media_engine.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

using namespace mirovex;
using namespace mirovex::rtc;

namespace {

// The shape of an offer made by another implementation: session-level ICE
// and DTLS attributes, a wildcard rtcp-fb, RTX, candidates per section.
const char* kForeignOffer =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic:WMS *\r\n"
    "a=ice-ufrag:sess\r\n"
    "a=ice-pwd:sessionpassword0123456789\r\n"
    "a=fingerprint:SHA-256 ab:cd:EF:01\r\n"
    "a=setup:actpass\r\n"
    "m=video 51000 UDP/TLS/RTP/SAVPF 97 98 99\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=rtcp-fb:97 nack pli\r\n"
    "a=fmtp:97 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42001f\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=fmtp:99 packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=ssrc-group:FID 11 12\r\n"
    "a=ssrc:11 cname:abc\r\n"
    "a=ssrc:12 cname:abc\r\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 51000 typ host\r\n"
    "a=end-of-candidates\r\n"
    "m=application 51001 DTLS/SCTP 5000\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:1\r\n"
    "a=ice-ufrag:own1\r\n"
    "a=ice-pwd:ownpassword0123456789012\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n";

}  // namespace

TEST(Sdp, ParsesForeignOfferWithSessionDefaults) {
    sdp::Description d = sdp::parse(kForeignOffer);
    EXPECT_EQ(d.session_id, 3912345678u);
    EXPECT_EQ(d.bundle_mids, (std::vector<std::string>{"0", "1"}));
    ASSERT_EQ(d.media.size(), 2u);

    const sdp::Media& v = d.media[0];
    EXPECT_EQ(v.kind, "video");
    EXPECT_EQ(v.direction, sdp::Direction::RecvOnly);
    EXPECT_TRUE(v.rtcp_mux);
    EXPECT_EQ(v.ice_ufrag, "sess");
    ASSERT_EQ(v.fingerprints.size(), 1u);
    EXPECT_EQ(v.fingerprints[0], (sdp::Fingerprint{"sha-256", "AB:CD:EF:01"}));
    EXPECT_EQ(v.setup, sdp::Setup::ActPass);
    ASSERT_EQ(v.codecs.size(), 3u);
    EXPECT_EQ(v.codecs[0].encoding, "H264");
    EXPECT_EQ(v.codecs[0].fmtp, "packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42001f");
    EXPECT_EQ(v.codecs[0].feedback, (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}}));
    EXPECT_EQ(v.codecs[1].feedback, (std::vector<RtcpFeedback>{{"nack", ""}}));
    EXPECT_EQ(v.ssrcs, (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(v.cname, "abc");
    EXPECT_EQ(v.candidates, (std::vector<std::string>{"candidate:1 1 UDP 2130706431 127.0.0.1 51000 typ host"}));
    EXPECT_TRUE(v.end_of_candidates);

    const sdp::Media& a = d.media[1];
    EXPECT_TRUE(a.is_sctp());
    EXPECT_EQ(a.sctp_port, 5000);
    EXPECT_EQ(a.max_message_size, 65536u);
    EXPECT_EQ(a.ice_ufrag, "own1");  // media level wins over session level
    EXPECT_EQ(a.fingerprints, v.fingerprints);
}

// A section in use has a port, or is bundle-only inside the BUNDLE group.
TEST(Sdp, BundleOnlySectionsAreInUseInsideTheGroupOnly) {
    sdp::Description d = sdp::parse(
        "v=0\r\na=group:BUNDLE 0 1\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=bundle-only\r\n"
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=bundle-only\r\n"
        "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:3\r\n");
    ASSERT_EQ(d.media.size(), 4u);
    const bool bundle_only[] = {false, true, true, false}, live[] = {true, true, false, false};
    for (size_t i = 0; i < d.media.size(); ++i) {
        EXPECT_EQ(d.media[i].bundle_only, bundle_only[i]) << i;
        EXPECT_EQ(d.live(d.media[i]), live[i]) << i;  // 2 is outside the group, 3 is rejected
    }
}

TEST(Sdp, WriteThenParseKeepsWhatIsNegotiated) {
    sdp::Description d;
    d.session_id = 42;
    d.session_version = 2;
    d.bundle_mids = {"0", "1"};
    sdp::Media v;
    v.kind = "video";
    v.protocol = "UDP/TLS/RTP/SAVPF";
    v.formats = {"102", "106"};
    v.mid = "0";
    v.direction = sdp::Direction::SendOnly;
    v.codecs = {{102, "H264", 90000, 0, "packetization-mode=1", {{"ccm", "fir"}, {"nack", "pli"}}},
                {106, "H264", 90000, 0, "", {}}};
    v.ice_ufrag = "abcd";
    v.ice_pwd = "0123456789012345678901";
    v.ice_trickle = true;
    v.fingerprints = {{"sha-256", "AA:BB"}};
    v.setup = sdp::Setup::Active;
    v.rtcp_mux = true;
    v.ssrcs = {1234};
    v.cname = "c";
    v.msid = "stream track";
    v.candidates = {"candidate:1 1 UDP 1 127.0.0.1 5 typ host"};
    v.end_of_candidates = true;
    sdp::Media a;
    a.kind = "application";
    a.protocol = "UDP/DTLS/SCTP";
    a.formats = {"webrtc-datachannel"};
    a.mid = "1";
    a.ice_ufrag = v.ice_ufrag;
    a.ice_pwd = v.ice_pwd;
    a.fingerprints = v.fingerprints;
    a.setup = v.setup;
    a.sctp_port = 5000;
    a.max_message_size = 4194304;
    d.media = {v, a};

    std::string text = sdp::write(d);
    EXPECT_NE(text.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=fmtp:102 packetization-mode=1\r\n"), std::string::npos);
    sdp::Description back = sdp::parse(text);
    ASSERT_EQ(back.media.size(), 2u);
    const auto& bv = back.media[0];
    EXPECT_EQ(bv.direction, sdp::Direction::SendOnly);
    EXPECT_EQ(bv.setup, sdp::Setup::Active);
    EXPECT_EQ(bv.codecs.size(), 2u);
    EXPECT_EQ(bv.codecs[0].feedback, v.codecs[0].feedback);
    EXPECT_EQ(bv.ssrcs, v.ssrcs);
    EXPECT_EQ(bv.msid, v.msid);
    EXPECT_EQ(bv.candidates, v.candidates);
    EXPECT_TRUE(bv.ice_trickle);
    EXPECT_EQ(back.media[1].sctp_port, 5000);
    EXPECT_EQ(back.media[1].max_message_size, 4194304u);
}

TEST(Sdp, RejectsMalformedDescriptions) {
    const char* bad[] = {
        "",
        "hello",
        "v=1\r\n",
        "v=0\r\nm=video\r\n",
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF x\r\n",
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 200\r\n",
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264\r\n",
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=setup:holdconn\r\n",
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:big\r\n",
        "v=0\r\na=fingerprint:sha-256\r\n",
    };
    for (const char* b : bad) EXPECT_THROW(sdp::parse(b), Error) << b;
}

// Each limit: a description exactly at it parses, one line or format past it
// is refused naming the fault.
TEST(Sdp, RefusesWhatNoRealOfferHolds) {
    auto video = [](std::string formats) { return "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF" + formats + "\r\n"; };
    auto repeat = [](const std::string& line, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += line;
        return out;
    };
    std::string formats_at_limit, formats_over;
    for (size_t pt = 0; pt < sdp::kMaxFormats; ++pt) formats_at_limit += " " + std::to_string(pt);
    formats_over = formats_at_limit + " 0";
    const std::string rtpmap = "a=rtpmap:96 H264/90000\r\n";
    struct Case {
        std::string at_limit, over, fault;
    };
    const std::vector<Case> cases = {
        {video(" 96 97"), video(" 96 97 96"), "repeated payload type"},
        {video(formats_at_limit), "v=0\r\nm=application 9 UDP/DTLS/SCTP" + formats_over + "\r\n", "too many formats"},
        {repeat("m=application 9 UDP/DTLS/SCTP 5000\r\n", sdp::kMaxMediaSections).insert(0, "v=0\r\n"),
         repeat("m=application 9 UDP/DTLS/SCTP 5000\r\n", sdp::kMaxMediaSections + 1).insert(0, "v=0\r\n"),
         "too many media sections"},
        {video(" 96") + repeat("a=rtcp-mux\r\n", sdp::kMaxAttributeLines),
         video(" 96") + repeat("a=rtcp-mux\r\n", sdp::kMaxAttributeLines + 1), "too many attribute lines"},
        {"v=0\r\n" + repeat("a=ice-options:trickle\r\n", sdp::kMaxAttributeLines),
         "v=0\r\n" + repeat("a=ice-options:trickle\r\n", sdp::kMaxAttributeLines + 1), "too many attribute lines"},
        {video(" 96") + rtpmap + repeat("a=rtcp-fb:* nack\r\n", sdp::kMaxFeedbackLines),
         video(" 96") + rtpmap + repeat("a=rtcp-fb:* nack\r\n", sdp::kMaxFeedbackLines + 1), "too many rtcp-fb lines"},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(sdp::parse(c.at_limit)) << c.fault;
        try {
            sdp::parse(c.over);
            ADD_FAILURE() << "accepted: " << c.fault;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
    }
}

// The shape of a hostile offer that fits one gateway frame: thousands of
// repeated formats and wildcard feedback lines. Refused at once, not
// multiplied into codecs.
TEST(Sdp, RefusesAMultiplyingOfferAtOnce) {
    std::string offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
    for (int i = 0; i < 23'000; ++i) offer += " 96";
    offer += "\r\na=rtpmap:96 H264/90000\r\n";
    for (int i = 0; i < 2'750; ++i) offer += "a=rtcp-fb:* nack\r\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(sdp::parse(offer), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(Sdp, CandidateAttribute) {
    EXPECT_EQ(sdp::candidate_attribute("a=candidate:1 1 udp 5 1.2.3.4 9 typ host\r\n"),
              "candidate:1 1 udp 5 1.2.3.4 9 typ host");
    EXPECT_EQ(sdp::candidate_attribute("candidate:x"), "candidate:x");
    EXPECT_FALSE(sdp::candidate_attribute("candidate:"));
    EXPECT_FALSE(sdp::candidate_attribute("a=end-of-candidates"));
}

TEST(MediaEngine, ViewerEngineHoldsThreeH264Variants) {
    MediaEngine e = register_h264_codecs();
    const std::vector<RtcpFeedback> fb{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
    ASSERT_EQ(e.video_codecs().size(), 3u);
    const char* fmtp[] = {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                          "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"};
    uint8_t pts[] = {102, 104, 106};
    for (int i = 0; i < 3; ++i) {
        const auto& c = e.video_codecs()[i];
        EXPECT_EQ(c.payload_type, pts[i]);
        EXPECT_EQ(c.capability.mime_type, "video/H264");
        EXPECT_EQ(c.capability.clock_rate, 90000u);
        EXPECT_EQ(c.capability.channels, 0);
        EXPECT_EQ(c.capability.sdp_fmtp_line, fmtp[i]);
        EXPECT_EQ(c.capability.rtcp_feedback, fb);
    }
    EXPECT_THROW(e.register_codec(e.video_codecs()[0], MediaKind::Video), Error);
    EXPECT_THROW(e.register_codec({{"audio/opus", 48000, 2, "", {}}, 111}, MediaKind::Audio), Error);
    EXPECT_THROW(e.register_codec({{"video/VP8", 90000, 0, "", {}}, 96}, MediaKind::Video), Error);
}

TEST(MediaEngine, H264Compatibility) {
    struct Case { const char* a; const char* b; bool ok; };
    Case cases[] = {
        {"packetization-mode=1;profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=1", true},
        {"packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42e034", true},
        {"packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42001f", false},
        {"packetization-mode=1;profile-level-id=42e01f", "packetization-mode=0;profile-level-id=42e01f", false},
        {"packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=4d801f", true},
        {"packetization-mode=1;profile-level-id=640032", "packetization-mode=1;profile-level-id=64001f", true},
        {"", "profile-level-id=42000a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(h264::compatible(c.a, c.b), c.ok) << c.a << " vs " << c.b;
}

TEST(Rtcp, FeedbackRoundTrip) {
    Bytes compound = rtcp::sender_report(7, 0x0102030405060708ull, 90000, 3, 300);
    Bytes pli = rtcp::picture_loss_indication(0, 1234);
    Bytes fir = rtcp::full_intra_request(1, 5678, 3);
    compound.insert(compound.end(), pli.begin(), pli.end());
    compound.insert(compound.end(), fir.begin(), fir.end());
    auto packets = rtcp::parse(compound);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 200);
    EXPECT_EQ(packets[0].sender_ssrc, 7u);
    EXPECT_TRUE(packets[1].is_pli());
    EXPECT_EQ(packets[1].media_ssrc, 1234u);
    EXPECT_TRUE(packets[2].is_fir());
    EXPECT_EQ(packets[2].fir_ssrcs, (std::vector<uint32_t>{5678}));
    EXPECT_TRUE(rtcp::requests_keyframe(compound, 1234));
    EXPECT_TRUE(rtcp::requests_keyframe(compound, 5678));
    EXPECT_FALSE(rtcp::requests_keyframe(compound, 7));
    EXPECT_FALSE(rtcp::requests_keyframe(rtcp::receiver_report(9), 9));

    Bytes truncated(pli.begin(), pli.end() - 1);
    EXPECT_THROW(rtcp::parse(truncated), Error);
    EXPECT_FALSE(rtcp::requests_keyframe(truncated, 1234));
}

TEST(Rtp, HeaderRoundTripAndDemux) {
    Bytes pkt;
    rtp::write_header({true, 102, 65535, 0xdeadbeef, 42}, pkt);
    pkt.insert(pkt.end(), {1, 2, 3});
    auto parsed = rtp::parse(pkt);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->header.marker);
    EXPECT_EQ(parsed->header.payload_type, 102);
    EXPECT_EQ(parsed->header.sequence_number, 65535);
    EXPECT_EQ(parsed->header.timestamp, 0xdeadbeefu);
    EXPECT_EQ(parsed->payload, (Bytes{1, 2, 3}));
    EXPECT_FALSE(rtp::is_rtcp(pkt));
    EXPECT_TRUE(rtp::is_rtcp(rtcp::picture_loss_indication(0, 1)));

    Bytes padded = pkt;
    padded[0] |= 0x20;
    padded.back() = 2;  // two bytes of padding
    EXPECT_EQ(rtp::parse(padded)->payload, (Bytes{1}));
    padded.back() = 9;  // more padding than payload
    EXPECT_FALSE(rtp::parse(padded));
    Bytes csrc = pkt;
    csrc[0] |= 0x0f;  // 15 CSRCs that are not there
    EXPECT_FALSE(rtp::parse(csrc));
}
