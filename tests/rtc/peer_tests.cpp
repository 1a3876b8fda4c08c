#include "peer_fixture.h"

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "rtc/h264.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace mirovex::rtc::testing {
namespace {

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

TEST_F(PeerPair, DataChannelMessagesArriveWholeAndInOrder) {
    make(a);
    make(b);
    auto ch = a.pc->create_data_channel("control");
    Mailbox<DataChannelMessage> at_a;
    Mailbox<bool> opened;
    ch->on_open([&] { opened.push(true); });
    ch->on_message([&](DataChannelMessage m) { at_a.push(std::move(m)); });
    connect();
    ASSERT_TRUE(opened.next());

    // Gathering ends; the description then carries the loopback candidate only.
    bool gathered = false;
    block_on(*rt, [&]() -> Task<> { gathered = co_await a.pc->gathering_complete_promise().wait_for(5s); });
    EXPECT_TRUE(gathered);
    std::string local = a.pc->local_description()->sdp;
    EXPECT_NE(local.find(" 127.0.0.1 "), std::string::npos);
    EXPECT_NE(local.find("a=end-of-candidates"), std::string::npos);
    for (const auto& m : sdp::parse(local).media)
        for (const auto& c : m.candidates) EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;

    auto remote = b.channels.next();
    ASSERT_TRUE(remote);
    EXPECT_EQ((*remote)->label(), "control");
    EXPECT_EQ(ch->max_message_size(), 4u * 1024 * 1024);
    Mailbox<DataChannelMessage> at_b;
    (*remote)->on_message([&](DataChannelMessage m) { at_b.push(std::move(m)); });

    const size_t sizes[] = {1, 65536, 3 * 1024 * 1024, 4 * 1024 * 1024, 0};
    block_on(*rt, [&]() -> Task<> {
        uint8_t seed = 0;
        for (size_t n : sizes) {
            co_await ch->send_binary(pattern(n, seed++));
            Bytes t = pattern(n, seed++);
            for (auto& c : t) c = static_cast<uint8_t>('a' + c % 26);
            co_await ch->send_text(std::string(t.begin(), t.end()));
        }
    });
    uint8_t seed = 0;
    for (size_t n : sizes) {
        auto bin = at_b.next(20s);
        ASSERT_TRUE(bin) << n;
        EXPECT_FALSE(bin->is_string);
        EXPECT_EQ(bin->data, pattern(n, seed++)) << "binary message of " << n << " bytes";
        auto txt = at_b.next(20s);
        ASSERT_TRUE(txt) << n;
        EXPECT_TRUE(txt->is_string);
        Bytes t = pattern(n, seed++);
        for (auto& c : t) c = static_cast<uint8_t>('a' + c % 26);
        EXPECT_EQ(txt->data, t) << "text message of " << n << " bytes";
    }
    EXPECT_EQ(ch->buffered_amount(), 0u);

    // The answering side can send too; one byte over the limit is refused.
    block_on(*rt, [&]() -> Task<> {
        co_await (*remote)->send_text("pong");
        bool refused = false;
        try {
            co_await (*remote)->send_binary(Bytes(4 * 1024 * 1024 + 1));
        } catch (const Error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    });
    auto pong = at_a.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->text(), "pong");
}

// An access unit shaped like an encoder's: parameter sets, then slices of
// various sizes (one far above the MTU).
Bytes access_unit(int frame) {
    Bytes au;
    auto add = [&au](uint8_t header, size_t size, uint8_t seed) {
        au.insert(au.end(), {0, 0, 0, 1, header});
        Bytes body = pattern(size, seed);
        for (size_t i = 0; i < body.size(); ++i)
            if (body[i] < 4) body[i] = 0x80;  // no start-code emulation
        au.insert(au.end(), body.begin(), body.end());
    };
    if (frame % 10 == 0) {
        add(0x67, 12, 1);
        add(0x68, 4, 2);
        add(0x65, 30000 + 997 * static_cast<size_t>(frame), static_cast<uint8_t>(frame));
    } else {
        add(0x41, 200 + 1500 * static_cast<size_t>(frame % 4), static_cast<uint8_t>(frame));
    }
    return au;
}

// The host's track and the viewer's offer: receive-only H.264 with the
// viewer's codec list, and the "control" channel.
TEST_F(PeerPair, H264SamplesArriveAsRtpAndPictureLossReachesTheSender) {
    make_viewer_and_host();
    a.pc->create_data_channel("control");
    Mailbox<std::shared_ptr<RemoteTrack>> tracks;
    a.pc->on_track([&](std::shared_ptr<RemoteTrack> t) { tracks.push(t); });
    auto track = std::make_shared<LocalSampleTrack>(
        CodecCapability{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
        "video", "mirovex-win");
    auto sender = b.pc->add_track(track);
    connect();
    ASSERT_NE(b.pc->local_description()->sdp.find("a=sendonly"), std::string::npos);

    const int frames = 12;
    block_on(*rt, [&]() -> Task<> {
        for (int i = 0; i < frames; ++i) {
            Sample s{access_unit(i), std::chrono::system_clock::now(), 33ms};
            co_await track->write_sample(std::move(s));
        }
    });
    auto remote = tracks.next();
    ASSERT_TRUE(remote);
    EXPECT_EQ((*remote)->ssrc(), sender->ssrc());
    EXPECT_EQ((*remote)->codec().payload_type, 102);  // the viewer's Constrained Baseline, mode 1

    // Reassemble the way the viewer does: a new timestamp or the marker bit
    // ends an access unit.
    std::vector<Bytes> units;
    std::vector<uint32_t> stamps;
    block_on(*rt, [&]() -> Task<> {
        H264Depacketizer d;
        Bytes unit;
        std::optional<uint16_t> prev;
        while (units.size() < static_cast<size_t>(frames)) {
            RtpPacket p = co_await (*remote)->read_rtp();
            if (prev) {
                EXPECT_TRUE(rtp::sequence_follows(*prev, p.header.sequence_number));
            }
            prev = p.header.sequence_number;
            EXPECT_LE(p.payload.size() + rtp::kHeaderSize, 1200u);
            d.depacketize(p.payload, unit);
            if (p.header.marker) {
                units.push_back(std::move(unit));
                unit.clear();
                stamps.push_back(p.header.timestamp);
            }
        }
    });
    for (int i = 0; i < frames; ++i) EXPECT_EQ(units[static_cast<size_t>(i)], access_unit(i)) << "frame " << i;
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 2970u);  // 33 ms at 90 kHz

    // A picture-loss request from the receiver reaches the sender's RTCP reader.
    block_on(*rt, [&]() -> Task<> {
        Bytes pli = rtcp::picture_loss_indication(0, (*remote)->ssrc());
        co_await a.pc->write_rtcp(std::move(pli));
        uint8_t buf[1500];
        for (;;) {
            size_t n = co_await sender->read_rtcp(buf);
            if (rtcp::requests_keyframe(std::span<const uint8_t>(buf, n), sender->ssrc())) break;
        }
    });

    // Closing ends the reader and the sender's RTCP reader.
    block_on(*rt, [&]() -> Task<> {
        co_await b.pc->close();
        bool ended = false;
        try {
            for (;;) (void)co_await (*remote)->read_rtp();
        } catch (const Error&) {
            ended = true;
        }
        EXPECT_TRUE(ended);
        uint8_t buf[1500];
        bool stopped = false;
        try {
            for (;;) (void)co_await sender->read_rtcp(buf);
        } catch (const Error&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped);
        bool refused = false;
        try {
            Sample late{access_unit(1), {}, 33ms};
            co_await track->write_sample(std::move(late));
        } catch (const Error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    });
}

// The DTLS certificate must match the fingerprint of the SDP it came with.
// A failure above ICE fails the ICE state too, the one a viewer watches.
TEST_F(PeerPair, CertificateNotMatchingTheFingerprintFailsTheConnection) {
    make(a);
    make(b);
    a.pc->create_data_channel("control");
    negotiate([](std::string& offer) {
        size_t at = offer.find("a=fingerprint:sha-256 ");
        ASSERT_NE(at, std::string::npos);
        char& c = offer[at + 22];
        c = c == 'A' ? 'B' : 'A';
    });
    EXPECT_TRUE(b.wait_state(PeerConnectionState::Failed));
    EXPECT_TRUE(a.wait_state(PeerConnectionState::Failed));
    EXPECT_TRUE(b.states.snapshot().empty() || b.states.snapshot().back() != PeerConnectionState::Connected);
    for (Peer* p : {&a, &b}) {
        EXPECT_TRUE(p->ice_states.wait([](IceConnectionState s) { return s == IceConnectionState::Failed; }));
        EXPECT_EQ(p->pc->ice_connection_state(), IceConnectionState::Failed);
        EXPECT_FALSE(p->pc->closed_by_peer());
    }
}

// An answer that rejects the first section bundles on the next one, and the
// candidates the answerer trickles name that section: here they are the only
// way the connection comes up (the offerer's are not passed on, so the
// answerer learns the offerer's address from its checks alone).
TEST_F(PeerPair, TrickledCandidatesNameTheSectionTheAnswerBundlesOn) {
    make_viewer_and_host();
    auto ch = a.pc->create_data_channel("control");
    Mailbox<bool> opened;
    ch->on_open([&] { opened.push(true); });
    b.pc->add_track(std::make_shared<LocalSampleTrack>(
        CodecCapability{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
        "video", "mirovex-win"));
    Mailbox<IceCandidateInit> from_b;
    b.pc->on_ice_candidate([this, &from_b](std::optional<IceCandidateInit> c) -> Task<> {
        if (!c) co_return;
        from_b.push(*c);
        co_await deliver(a, *c);
    });
    a.pc->on_ice_candidate([](std::optional<IceCandidateInit>) {});
    // The answerer sees no H.264 in the video section and rejects it.
    negotiate([](std::string& offer) {
        for (size_t at; (at = offer.find(" H264/90000")) != std::string::npos;) offer.replace(at, 11, " VP8/90000");
    });
    sdp::Description answer = sdp::parse(b.pc->local_description()->sdp);
    ASSERT_EQ(answer.media.size(), 2u);
    EXPECT_EQ(answer.media[0].port, 0);
    EXPECT_EQ(answer.bundle_mids, (std::vector<std::string>{"1"}));
    ASSERT_TRUE(a.wait_state(PeerConnectionState::Connected)) << "offerer did not connect";
    ASSERT_TRUE(b.wait_state(PeerConnectionState::Connected)) << "answerer did not connect";
    EXPECT_TRUE(opened.next());
    auto sent = from_b.snapshot();
    ASSERT_FALSE(sent.empty());
    for (const auto& c : sent) {
        EXPECT_EQ(c.sdp_mid, "1") << c.candidate;
        EXPECT_EQ(c.sdp_mline_index, 1) << c.candidate;
    }
}

// An answerer of the older BUNDLE form gives every section but the tagged one
// port 0 and a=bundle-only, with no transport of its own: the offerer takes
// such a section inside the group, so the channel opens.
TEST_F(PeerPair, AnAnswerWithABundleOnlyDataSectionOpensTheChannel) {
    make(a);
    make(b);
    auto ch = a.pc->create_data_channel("control");
    Mailbox<bool> opened;
    ch->on_open([&] { opened.push(true); });
    a.pc->add_transceiver(MediaKind::Video, TransceiverDirection::RecvOnly);
    negotiate(nullptr, [](std::string& answer) {
        size_t at = answer.find("m=application 9 ");
        ASSERT_NE(at, std::string::npos);
        answer.replace(at + 14, 1, "0");
        std::string kept = answer.substr(0, at), line;
        std::istringstream rest(answer.substr(at));
        while (std::getline(rest, line))
            if (line.rfind("a=ice-", 0) != 0 && line.rfind("a=fingerprint:", 0) != 0 && line.rfind("a=setup:", 0) != 0)
                kept += line + "\n";
        answer = kept + "a=bundle-only\r\n";
    });
    ASSERT_TRUE(a.wait_state(PeerConnectionState::Connected));
    EXPECT_TRUE(opened.next());
}

// Closing is seen on both sides, and only the other side reports it as the
// peer's close; a handler may close its own connection.
TEST_F(PeerPair, CloseIsSeenOnBothSidesAsThePeersAndWorksFromAHandler) {
    make(a);
    make(b);
    Mailbox<std::string> closed_by_peer;
    a.pc->on_closed_by_peer([&] { closed_by_peer.push("a"); });
    b.pc->on_closed_by_peer([&] { closed_by_peer.push("b"); });
    auto ch = a.pc->create_data_channel("control");
    Mailbox<bool> a_channel_closed, opened;
    ch->on_close([&] { a_channel_closed.push(true); });
    ch->on_open([&] { opened.push(true); });
    connect();
    ASSERT_TRUE(opened.next());
    auto remote = b.channels.next();
    ASSERT_TRUE(remote);
    Mailbox<bool> b_channel_closed;
    (*remote)->on_close([&] { b_channel_closed.push(true); });
    // The answerer closes its peer connection from inside its message
    // handler, twice, and from another thread at the same time.
    (*remote)->on_message([pc = b.pc](DataChannelMessage) -> Task<> {
        co_await pc->close();
        co_await pc->close();
    });
    block_on(*rt, [&]() -> Task<> { co_await ch->send_text("bye"); });
    b.pc->close_now();
    // The closing side aborts SCTP before its close_notify: still a close.
    EXPECT_TRUE(b.wait_state(PeerConnectionState::Closed));
    EXPECT_TRUE(a.wait_state(PeerConnectionState::Closed));
    for (Peer* p : {&a, &b}) EXPECT_EQ(p->pc->ice_connection_state(), IceConnectionState::Closed);
    EXPECT_TRUE(a_channel_closed.next());
    EXPECT_TRUE(b_channel_closed.next());
    EXPECT_EQ(ch->ready_state(), DataChannelState::Closed);
    EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::Closed);
    // The same closed states on both sides; who closed tells them apart.
    EXPECT_EQ(closed_by_peer.next(), "a");
    EXPECT_TRUE(a.pc->closed_by_peer());
    EXPECT_FALSE(b.pc->closed_by_peer());
    // The channel went with the association, not closed on its own by b.
    EXPECT_FALSE(ch->closed_by_peer());
    bool refused = false;
    block_on(*rt, [&]() -> Task<> {
        try {
            co_await ch->send_text("late");
        } catch (const Error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

// A data channel closed by one side closes on the other; the connection stays.
TEST_F(PeerPair, ClosingAChannelKeepsTheConnection) {
    make(a);
    make(b);
    auto first = a.pc->create_data_channel("first");
    auto second = a.pc->create_data_channel("second");
    Mailbox<bool> opened;
    second->on_open([&] { opened.push(true); });
    connect();
    ASSERT_TRUE(opened.next());
    auto r1 = b.channels.next();
    auto r2 = b.channels.next();
    ASSERT_TRUE(r1 && r2);
    Mailbox<std::string> closed, got;
    first->on_close([&] { closed.push("a first"); });
    (*r1)->on_close([&] { closed.push("b first"); });
    (*r2)->on_message([&](DataChannelMessage m) { got.push(std::string(m.text())); });
    (*r1)->close();
    // Each side reports its own close; nothing orders the two reports.
    std::set<std::string> both;
    for (int i = 0; i < 2; ++i) {
        if (auto s = closed.next()) both.insert(*s);
        else break;
    }
    EXPECT_EQ(both, (std::set<std::string>{"a first", "b first"}));
    block_on(*rt, [&]() -> Task<> { co_await second->send_text("still here"); });
    EXPECT_EQ(got.next(), "still here");
    EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
    // The side that was closed says so, the side that closed does not.
    EXPECT_TRUE(first->closed_by_peer());
    EXPECT_FALSE((*r1)->closed_by_peer());
    EXPECT_FALSE(second->closed_by_peer());
}

// A channel whose messages nobody reads yet: its receive queue fills, SCTP
// stops reading and the window closes, so the sender is held back with its
// messages in its own buffer; once they are read, every one arrives in order.
// The other direction keeps working meanwhile.
TEST_F(PeerPair, AChannelNobodyReadsHoldsTheSenderBackAndLosesNothing) {
    make(a);
    make(b);
    auto bulk = a.pc->create_data_channel("bulk");
    auto control = a.pc->create_data_channel("control");
    Mailbox<bool> opened;
    control->on_open([&] { opened.push(true); });
    Mailbox<std::string> at_a;
    control->on_message([&](DataChannelMessage m) { at_a.push(std::string(m.text())); });
    connect();
    ASSERT_TRUE(opened.next());
    std::shared_ptr<DataChannel> bulk_b, control_b;
    for (int i = 0; i < 2; ++i) {
        auto ch = b.channels.next();
        ASSERT_TRUE(ch);
        ((*ch)->label() == "bulk" ? bulk_b : control_b) = *ch;
    }
    ASSERT_TRUE(bulk_b && control_b);

    constexpr int kCount = 40;
    constexpr size_t kSize = 1024 * 1024;
    std::atomic<int> queued{0};
    spawn_detached(*rt, [&]() -> Task<> {
        for (int i = 0; i < kCount; ++i) {
            co_await bulk->send_binary(pattern(kSize, static_cast<uint8_t>(i)));
            ++queued;
        }
    });
    std::this_thread::sleep_for(3s);
    // What left the sender's buffer: at most the receiver's queue (4 MiB and
    // one message), the two SCTP buffers (1 MiB each) and a partial message.
    const size_t taken = static_cast<size_t>(queued.load()) * kSize - bulk->buffered_amount();
    EXPECT_LT(queued.load(), kCount);
    EXPECT_LE(taken, 12 * kSize) << queued.load() << " queued, " << bulk->buffered_amount() << " still buffered";
    block_on(*rt, [&]() -> Task<> { co_await control_b->send_text("b to a"); });
    EXPECT_EQ(at_a.next(), "b to a");

    Mailbox<DataChannelMessage> got;
    bulk_b->on_message([&](DataChannelMessage m) { got.push(std::move(m)); });
    for (int i = 0; i < kCount; ++i) {
        auto m = got.next(20s);
        ASSERT_TRUE(m) << "message " << i;
        ASSERT_EQ(m->data, pattern(kSize, static_cast<uint8_t>(i))) << "message " << i;
    }
    EXPECT_EQ(queued.load(), kCount);
}

// Without a data-channel handler nobody could read a channel the peer opens:
// it is closed at once, and the connection stays.
TEST_F(PeerPair, AChannelTheApplicationDoesNotTakeIsClosed) {
    make(a);
    make(b);
    b.pc->set_data_channel_handler(nullptr);
    auto extra = a.pc->create_data_channel("extra");
    Mailbox<std::string> events;
    extra->on_open([&] { events.push("open"); });
    extra->on_close([&] { events.push("close"); });
    connect();
    EXPECT_TRUE(events.wait([](const std::string& e) { return e == "close"; }));
    EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
    EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::Connected);
}

}  // namespace
}  // namespace mirovex::rtc::testing
