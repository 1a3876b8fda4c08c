// Negotiation without a connection: what an answer says about an offer,
// and the small forms around signalling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "common/runtime.h"
#include "rtc/ice_transport.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"
#include "peer_fixture.h"

using namespace mirovex;
using namespace mirovex::rtc;
using namespace std::chrono_literals;

namespace {

// An offer from a browser-like peer: audio, VP8 before two H.264 variants,
// and a data section.
const char* kBrowserOffer =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a v d\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\na=setup:actpass\r\na=ice-ufrag:uf01\r\na=ice-pwd:0123456789012345678901\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\na=recvonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 H264/90000\r\na=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 transport-cc\r\n"
    "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:98 H264/90000\r\na=rtcp-fb:98 nack pli\r\na=rtcp-fb:98 ccm fir\r\n"
    "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\na=sctp-port:5000\r\n";

// An offer in the shape of another stack, section by section: each section
// with its own transport attributes, a bundle-only one (port 0) with none of
// them and no rtcp-mux, as a max-bundle offerer writes it.
struct Section {
    std::string kind;  // "video" or "application"
    std::string mid;
    bool bundle_only = false;
    std::string codec = "H264";
};

std::string offer_of(const std::vector<Section>& sections, const std::string& group) {
    std::string s = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    if (!group.empty()) s += "a=group:BUNDLE " + group + "\r\n";
    for (const auto& section : sections) {
        const std::string port = section.bundle_only ? "0" : "9";
        if (section.kind == "video")
            s += "m=video " + port + " UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=rtpmap:96 " +
                 section.codec + "/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
        else
            s += "m=application " + port + " UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sctp-port:5000\r\n";
        s += "a=mid:" + section.mid + "\r\n";
        if (section.bundle_only) {
            s += "a=bundle-only\r\n";
            continue;
        }
        if (section.kind == "video") s += "a=rtcp-mux\r\n";
        s += "a=ice-ufrag:uf01\r\na=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 AA:BB:CC\r\n"
             "a=setup:actpass\r\n";
    }
    return s;
}

class Negotiation : public ::testing::Test {
protected:
    void SetUp() override { rt = std::make_unique<Runtime>(2, 1); }
    void TearDown() override {
        for (auto* pc : {&host, &viewer})
            if (*pc) block_on(*rt, [p = *pc]() -> Task<> { co_await p->close(); });
        host.reset();
        viewer.reset();
        rt->shutdown();
    }
    std::shared_ptr<PeerConnection> make(Configuration c = {}) {
        c.ice_addresses = {"127.0.0.1"};
        return PeerConnection::create(rt->io().get_executor(), std::move(c));
    }
    static std::shared_ptr<LocalSampleTrack> host_track(std::string fmtp) {
        return std::make_shared<LocalSampleTrack>(CodecCapability{"video/H264", 90000, 0, std::move(fmtp), {}}, "video",
                                                  "mirovex-win");
    }
    std::unique_ptr<Runtime> rt;
    std::shared_ptr<PeerConnection> host, viewer;
};

TEST_F(Negotiation, AnswerCarriesTheTrackCodecAndRejectsTheRest) {
    host = make();
    host->add_track(host_track("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
    sdp::Description answer;
    block_on(*rt, [&]() -> Task<> {
        co_await host->set_remote_description({SdpType::Offer, kBrowserOffer});
        auto a = co_await host->create_answer();
        answer = sdp::parse(a.sdp);
    });
    ASSERT_EQ(answer.media.size(), 3u);
    EXPECT_EQ(answer.media[0].port, 0);  // audio is not carried
    EXPECT_EQ(answer.media[0].mid, "a");
    const auto& v = answer.media[1];
    EXPECT_EQ(v.direction, sdp::Direction::SendOnly);
    ASSERT_EQ(v.codecs.size(), 2u);  // the H.264 variants, under the offer's numbers
    EXPECT_EQ(v.codecs[0].payload_type, 97);
    EXPECT_EQ(v.codecs[1].payload_type, 98);
    EXPECT_EQ(v.codecs[1].feedback, (std::vector<RtcpFeedback>{{"nack", "pli"}, {"ccm", "fir"}}));
    EXPECT_EQ(v.codecs[0].feedback, (std::vector<RtcpFeedback>{{"nack", "pli"}}));  // transport-cc is not ours
    EXPECT_EQ(v.ssrcs.size(), 1u);
    EXPECT_EQ(v.msid, "mirovex-win video");
    EXPECT_EQ(v.setup, sdp::Setup::Active);
    EXPECT_EQ(answer.media[2].sctp_port, 5000);
    EXPECT_EQ(answer.media[2].max_message_size, 4194304u);
    EXPECT_EQ(answer.bundle_mids, (std::vector<std::string>{"v", "d"}));
}

// How a BUNDLE group is answered: the tagged section is the first one the
// group lists that the answer takes and that has a port; a bundle-only
// section is taken inside the group; without a tagged section there is no
// group, and a bundle-only section cannot leave it, so it is rejected. The
// candidates the host trickles name the tagged section.
TEST_F(Negotiation, BundleGroupsAreAnsweredOnTheirTaggedSection) {
    struct Case {
        const char* what;
        std::vector<Section> sections;
        std::string group;
        std::vector<uint16_t> ports;  // of the answer; none: the offer is refused
        std::vector<std::string> bundle;
        uint16_t tag = 0;
    } cases[] = {
        {"bundle-only data section", {{"video", "0"}, {"application", "1", true}}, "0 1", {9, 9}, {"0", "1"}, 0},
        {"the group names the bundle-only section first",
         {{"video", "0"}, {"application", "1", true}}, "1 0", {9, 9}, {"0", "1"}, 0},
        {"bundle-only video behind the data section",
         {{"application", "d"}, {"video", "v", true}}, "d v", {9, 9}, {"d", "v"}, 0},
        {"first section rejected", {{"video", "0", false, "VP8"}, {"application", "1"}}, "0 1", {0, 9}, {"1"}, 1},
        {"first rejected, the next bundle-only, the third tagged",
         {{"video", "0", false, "VP8"}, {"application", "1", true}, {"video", "2"}}, "0 1 2", {0, 9, 9}, {"2", "1"}, 2},
        {"bundle-only without a group", {{"video", "0"}, {"application", "1", true}}, "", {9, 0}, {}, 0},
        {"the only section with a port rejected, the rest bundle-only",
         {{"video", "0", false, "VP8"}, {"application", "1", true}}, "0 1", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pc = make();
        pc->add_track(host_track("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
        mirovex::rtc::testing::Mailbox<IceCandidateInit> trickled;
        pc->on_ice_candidate([&trickled](std::optional<IceCandidateInit> candidate) {
            if (candidate) trickled.push(*candidate);
        });
        std::optional<sdp::Description> answer;
        bool refused = false;
        block_on(*rt, [&]() -> Task<> {
            try {
                co_await pc->set_remote_description({SdpType::Offer, offer_of(c.sections, c.group)});
                auto a = co_await pc->create_answer();
                answer = sdp::parse(a.sdp);
                co_await pc->set_local_description(a);
            } catch (const Error&) {
                refused = true;
            }
        });
        EXPECT_EQ(refused, c.ports.empty());
        if (answer) {
            std::vector<uint16_t> ports;
            for (const auto& m : answer->media) {
                ports.push_back(m.port);
                if (m.port == 0) continue;
                EXPECT_EQ(m.setup, sdp::Setup::Active) << m.mid;  // the tagged section's role
                EXPECT_TRUE(m.kind != "video" || !m.codecs.empty()) << m.mid;
            }
            EXPECT_EQ(ports, c.ports);
            EXPECT_EQ(answer->bundle_mids, c.bundle);
            auto candidate = trickled.next(5s);
            ASSERT_TRUE(candidate);
            EXPECT_EQ(candidate->sdp_mid, answer->media[c.tag].mid);
            EXPECT_EQ(candidate->sdp_mline_index, c.tag);
        }
        block_on(*rt, [&]() -> Task<> { co_await pc->close(); });
    }
}

TEST_F(Negotiation, TrackCodecTheOfferLacksIsNotSent) {
    host = make();
    host->add_track(host_track("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032"));
    std::string text;
    block_on(*rt, [&]() -> Task<> {
        co_await host->set_remote_description({SdpType::Offer, kBrowserOffer});
        text = (co_await host->create_answer()).sdp;
    });
    EXPECT_EQ(sdp::parse(text).media[1].direction, sdp::Direction::Inactive);
}

// The self-test's question: does a default host answer a viewer's
// H.264-only offer with H.264?
TEST_F(Negotiation, ViewerOfferAndHostAnswer) {
    Configuration vc;
    vc.media_engine = register_h264_codecs();
    viewer = make(vc);
    viewer->add_transceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
    viewer->create_data_channel("control");
    host = make();
    host->add_track(host_track("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
    block_on(*rt, [&]() -> Task<> {
        auto offer = co_await viewer->create_offer();
        co_await viewer->set_local_description(offer);
        auto o = sdp::parse(offer.sdp);
        EXPECT_EQ(o.media[0].direction, sdp::Direction::RecvOnly);
        EXPECT_EQ(o.media[0].formats, (std::vector<std::string>{"102", "104", "106"}));
        EXPECT_EQ(o.media[0].setup, sdp::Setup::ActPass);
        EXPECT_EQ(o.media[1].max_message_size, 4194304u);
        co_await host->set_remote_description(offer);
        auto answer = co_await host->create_answer();
        auto a = sdp::parse(answer.sdp);
        std::vector<uint8_t> pts;
        for (const auto& c : a.media[0].codecs) pts.push_back(c.payload_type);
        EXPECT_EQ(pts, (std::vector<uint8_t>{102, 104, 106}));
        EXPECT_EQ(a.media[0].direction, sdp::Direction::SendOnly);
        co_await host->set_local_description(answer);
        co_await viewer->set_remote_description(answer);
        // A second answer is refused.
        bool refused = false;
        try {
            co_await viewer->set_remote_description(answer);
        } catch (const Error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    });
}

TEST_F(Negotiation, RefusedDescriptionsAndCandidates) {
    host = make();
    host->create_data_channel("x");
    auto refused = [&](std::function<Task<>()> op) {
        bool r = false;
        block_on(*rt, [&]() -> Task<> {
            try {
                co_await op();
            } catch (const Error&) {
                r = true;
            }
        });
        return r;
    };
    // A candidate before any remote description is refused and lost.
    EXPECT_TRUE(refused([&]() -> Task<> {
        co_await host->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0, std::nullopt});
    }));
    std::string offer = kBrowserOffer;
    struct Case { const char* what; std::string sdp; };
    auto without = [&](const std::string& line) {
        std::string s = offer;
        s.erase(s.find(line), line.size());
        return s;
    };
    Case cases[] = {
        {"no fingerprint", without("a=fingerprint:sha-256 AA:BB:CC\r\n")},
        {"no ICE password", without("a=ice-pwd:0123456789012345678901\r\n")},
        {"not bundled", without("a=group:BUNDLE a v d\r\n")},
        {"no rtcp-mux on video", [&] {
             std::string s = offer;
             size_t v = s.find("m=video");
             s.erase(s.find("a=rtcp-mux\r\n", v), 12);
             return s;
         }()},
        {"not SDP", "hello"},
    };
    for (const auto& c : cases) {
        auto pc = make();
        EXPECT_TRUE(refused([&]() -> Task<> { co_await pc->set_remote_description({SdpType::Offer, c.sdp}); })) << c.what;
        block_on(*rt, [&]() -> Task<> { co_await pc->close(); });
    }
    // An answer without an offer of ours.
    EXPECT_TRUE(refused([&]() -> Task<> { co_await host->set_remote_description({SdpType::Answer, offer}); }));
    block_on(*rt, [&]() -> Task<> {
        co_await host->set_remote_description({SdpType::Offer, offer});
    });
    // Candidates for an unknown section or another ICE session are refused.
    EXPECT_TRUE(refused([&]() -> Task<> {
        co_await host->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "zz", std::nullopt, std::nullopt});
    }));
    EXPECT_TRUE(refused([&]() -> Task<> {
        co_await host->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "v", std::nullopt, "other"});
    }));
    EXPECT_TRUE(refused([&]() -> Task<> { co_await host->add_ice_candidate({"candidate:garbage", "v", 1, "uf01"}); }));
    EXPECT_FALSE(refused([&]() -> Task<> {
        co_await host->add_ice_candidate({"candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host", "v", 1, "uf01"});
    }));
    // After close every operation is refused.
    block_on(*rt, [&]() -> Task<> { co_await host->close(); });
    EXPECT_EQ(host->connection_state(), PeerConnectionState::Closed);
    EXPECT_TRUE(refused([&]() -> Task<> { (void)co_await host->create_answer(); }));
}

TEST(IceServers, UrlsAreParsedOrRefused) {
    auto one = [](std::string url, std::string user = "", std::string cred = "") {
        return parse_ice_servers({IceServer{{std::move(url)}, std::move(user), std::move(cred)}}).at(0);
    };
    auto s = one("stun:stun.example.org");
    EXPECT_EQ(s.kind, IceServerEndpoint::Kind::Stun);
    EXPECT_EQ(s.host, "stun.example.org");
    EXPECT_EQ(s.port, 3478);
    s = one("stun:[2001:db8::1]:19302");
    EXPECT_EQ(s.host, "2001:db8::1");
    EXPECT_EQ(s.port, 19302);
    s = one("turn:127.0.0.1:3479?transport=tcp", "u", "p");
    EXPECT_EQ(s.kind, IceServerEndpoint::Kind::Turn);
    EXPECT_EQ(s.transport, IceServerEndpoint::Transport::Tcp);
    EXPECT_EQ(s.username, "u");
    s = one("turns:relay.example.org", "u", "p");
    EXPECT_EQ(s.transport, IceServerEndpoint::Transport::Tls);
    EXPECT_EQ(s.port, 5349);
    EXPECT_EQ(parse_ice_servers({IceServer{{"stun:a", "stun:b:1"}, "", ""}}).size(), 2u);

    const char* bad[] = {"stun", "http://x", "stun:", "stun:host:0", "stun:host:99999", "stun:host?transport=udp",
                         "turn:host?transport=sctp", "stun:[::1", "stun:user@host"};
    for (const char* b : bad) EXPECT_THROW(one(b), Error) << b;
    // The host passes every URL of an offer with empty credentials: a TURN URL
    // without them is accepted (gathering leaves it out) rather than failing the session.
    s = one("turn:host", "", "");
    EXPECT_EQ(s.host, "host");
    EXPECT_TRUE(s.username.empty() && s.credential.empty());
    Configuration bad_config;
    bad_config.ice_servers = {IceServer{{"nope"}, "", ""}};
    EXPECT_THROW(PeerConnection::create(asio::system_executor(), bad_config), Error);
}

// Host names of ICE servers: each answer in its server's place (IPv4 first),
// and a look-up that does not answer is not waited for past the budget.
TEST(IceServers, NamesAreResolvedWithinTheBudget) {
    using Done = std::function<void(std::vector<std::string>)>;
    const std::map<std::string, std::vector<std::string>> answers{
        {"dual.example", {"2001:db8::7", "192.0.2.7"}}, {"v6.example", {"2001:db8::8"}}, {"none.example", {}}};
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<Done> held;  // "silent.example": answered only after the resolution ended
    std::vector<std::thread> late;
    HostLookup lookup = [&](const std::string& host, uint16_t, Done done) {
        std::lock_guard lock(mutex);
        asked.push_back(host);
        if (host == "silent.example") {
            held.push_back(std::move(done));
        } else if (host == "slow.example") {
            late.emplace_back([done = std::move(done)] {
                std::this_thread::sleep_for(50ms);
                done({"192.0.2.9"});
            });
        } else {
            done(answers.at(host));
        }
    };
    auto hosts = [](const std::vector<IceServerEndpoint>& eps) {
        std::vector<std::string> out;
        for (const auto& e : eps) out.push_back(e.host + " " + std::to_string(e.port));
        return out;
    };
    auto rt = std::make_unique<Runtime>(2);
    struct Case {
        std::vector<std::string> urls;
        std::chrono::milliseconds budget;
        std::vector<std::string> expected;
    } cases[] = {
        // All answer: the result comes with the last answer, not at the budget.
        {{"stun:192.0.2.1:3479", "stun:dual.example:19302", "stun:none.example", "stun:v6.example",
          "stun:slow.example", "stun:[2001:db8::1]"},
         60s,
         {"192.0.2.1 3479", "192.0.2.7 19302", "2001:db8::8 3478", "192.0.2.9 3478", "2001:db8::1 3478"}},
        // One never answers: the others are used once the budget is spent.
        {{"stun:silent.example", "stun:dual.example"}, 200ms, {"192.0.2.7 3478"}},
    };
    for (const auto& c : cases) {
        auto servers = parse_ice_servers({IceServer{c.urls, "", ""}});
        std::vector<IceServerEndpoint> got;
        const auto start = std::chrono::steady_clock::now();
        block_on(*rt, [&]() -> Task<> { got = co_await resolve_ice_servers(servers, c.budget, lookup); });
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.urls.front();
        EXPECT_EQ(hosts(got), c.expected);
    }
    for (auto& t : late) t.join();
    EXPECT_EQ(asked, (std::vector<std::string>{"dual.example", "none.example", "v6.example", "slow.example",
                                               "silent.example", "dual.example"}));
    // An answer after the end changes nothing and harms nothing.
    for (auto& done : held) done({"192.0.2.10"});
    rt.reset();
}

TEST(IceCandidateJson, RoundTripAndRefusals) {
    IceCandidateInit c{"candidate:1 1 UDP 5 127.0.0.1 9 typ host", "0", 0, "abcd"};
    Json j = to_json(c);
    EXPECT_EQ(to_compact_json(j),
              R"({"candidate":"candidate:1 1 UDP 5 127.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"abcd"})");
    auto back = ice_candidate_from_json(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sdp_mid, "0");
    EXPECT_EQ(back->sdp_mline_index, 0);
    Json nulls = to_json({"candidate:x", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(nulls["sdpMid"].is_null() && nulls["sdpMLineIndex"].is_null() && nulls["usernameFragment"].is_null());
    EXPECT_TRUE(ice_candidate_from_json(nulls));
    EXPECT_TRUE(ice_candidate_from_json(Json{{"candidate", "candidate:x"}}));
    const char* bad[] = {R"([])", R"({})", R"({"candidate":1})", R"({"candidate":"c","sdpMid":3})",
                         R"({"candidate":"c","sdpMLineIndex":-1})", R"({"candidate":"c","sdpMLineIndex":65536})",
                         R"({"candidate":"c","sdpMLineIndex":1.5})", R"({"candidate":"c","usernameFragment":false})"};
    for (const char* b : bad) EXPECT_FALSE(ice_candidate_from_json(Json::parse(b))) << b;
}

TEST(IceAddresses, ReadFromTheEnvironment) {
    unsetenv("MIROVEX_ICE_ADDRESSES");
    EXPECT_TRUE(ice_addresses_from_environment().empty());
    setenv("MIROVEX_ICE_ADDRESSES", " 127.0.0.1, ,::1 ", 1);
    EXPECT_EQ(ice_addresses_from_environment(), (std::vector<std::string>{"127.0.0.1", "::1"}));
    unsetenv("MIROVEX_ICE_ADDRESSES");
}

}  // namespace
