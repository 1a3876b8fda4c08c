// The media path: H.264 samples out as paced RTP with a send history that
// answers NACKs, RTP in to the remote track in order with gaps repaired
// before the reader sees them (rtc/video_repair.h: NACKs, the wait and
// key-frame requests timed by the repair round trip), sender and receiver
// reports.
#include "rtc/peer_connection_impl.h"

namespace mirovex::rtc {

void PeerConnection::Impl::arm_rtcp() {
    if (!srtp_) return;
    rtcp_timer_.expires_after(1s);
    rtcp_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->torn_down_ || !s->srtp_) return;
        auto& v = s->video_;
        if (v.send && v.sender->sent_any) {
            auto& c = *v.sender;
            auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.last_sent).count();
            uint32_t ts = c.last_timestamp + static_cast<uint32_t>(since * 90 / 1000);
            s->send_protected_rtcp(rtcp::sender_report(c.ssrc, ntp_now(), ts, c.packets, c.octets));
        } else if (v.receiver && v.receiver->started) {
            s->send_protected_rtcp(rtcp::receiver_report(v.local_ssrc, s->report_block(*v.receiver)));
        } else {
            // A receiver, or a sender with nothing sent yet, still reports:
            // it keeps this side audible to the peer's silence check.
            s->send_protected_rtcp(rtcp::receiver_report(v.local_ssrc));
        }
        s->arm_rtcp();
    });
}

void PeerConnection::Impl::send_protected_rtcp(Bytes packet) {
    if (!srtp_ || !srtp_->protect_rtcp(packet)) return;
    ice_->send(packet);
}

void PeerConnection::Impl::on_rtp(Bytes p) {
    if (!video_.recv || !srtp_->unprotect_rtp(p)) return;
    heard_from_peer();
    auto pkt = rtp::parse(p);
    if (!pkt) return;
    if (!video_.receiver) {
        const CodecParameters* codec = nullptr;
        for (const auto& c : video_.codecs)
            if (c.payload_type == pkt->header.payload_type) codec = &c;
        if (!codec) return;
        video_.receiver = std::make_shared<detail::ReceiverCore>(user_ex_, pkt->header.ssrc, *codec);
        Handler<std::shared_ptr<RemoteTrack>> h;
        {
            std::lock_guard lock(track_mutex_);
            h = track_handler_;
        }
        if (h) {
            auto track = std::make_shared<RemoteTrack>(video_.receiver);
            asio::co_spawn(
                asio::make_strand(user_ex_),
                [h, track]() -> Task<> {
                    try {
                        co_await h(track);
                    } catch (...) {
                        log::error(log_target::kPeerConnection, "track handler failed: {}",
                                   error_from_exception(std::current_exception()).message());
                    }
                },
                asio::detached);
        }
    }
    if (pkt->header.ssrc != video_.receiver->ssrc) return;
    receive_packet(*video_.receiver, std::move(*pkt), Clock::now());
}

void PeerConnection::Impl::receive_packet(detail::ReceiverCore& r, RtpPacket pkt, Clock::time_point now) {
    const uint32_t ext = r.extend(pkt.header.sequence_number);
    if (!r.started) {
        r.started = true;
        r.base = r.highest = ext;
    }
    const uint32_t timestamp = pkt.header.timestamp;
    const bool taken = r.repair.receive(ext, std::move(pkt), now, r.repaired);
    if (taken) {
        // Interarrival jitter in timestamp units.
        const int64_t arrival =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() * 90 / 1000;
        const int64_t transit = arrival - static_cast<int64_t>(timestamp);
        if (r.last_transit) {
            const double d = static_cast<double>(std::llabs(transit - *r.last_transit));
            r.jitter += (d - r.jitter) / 16;
        }
        r.last_transit = transit;
        ++r.received;
        r.highest = std::max(r.highest, ext);
    }
    send_repair_output(r);
}

// Hands the repaired packets to the track's reader and sends the NACKs and
// the key-frame request the repair asks for; comes back while it waits.
void PeerConnection::Impl::send_repair_output(detail::ReceiverCore& r) {
    auto& out = r.repaired;
    for (auto& packet : out.packets) r.packets.try_send(boost::system::error_code{}, std::move(packet));
    if (!out.nacks.empty()) send_protected_rtcp(rtcp::generic_nack(video_.local_ssrc, r.ssrc, out.nacks));
    if (out.keyframe_request) send_protected_rtcp(rtcp::picture_loss_indication(video_.local_ssrc, r.ssrc));
    out.clear();
    if (auto due = r.repair.next_due()) arm_repair(*due);
}

// Wakes the repair when it next has something to do, and not before: while
// only a key-frame request is out, that is its next repeat. An earlier time
// re-arms the timer (the wait it replaces ends as cancelled); a poll that
// comes anyway does no harm.
void PeerConnection::Impl::arm_repair(Clock::time_point due) {
    if (torn_down_ || (repair_armed_ && due >= repair_due_)) return;
    repair_armed_ = true;
    repair_due_ = due;
    repair_timer_.expires_at(due);
    repair_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto s = w.lock();
        if (!s || ec) return;  // re-armed, or torn down
        s->repair_armed_ = false;
        auto r = s->video_.receiver;
        if (s->torn_down_ || !r) return;
        r->repair.poll(Clock::now(), r->repaired);
        s->send_repair_output(*r);
    });
}

rtcp::ReportBlock PeerConnection::Impl::report_block(detail::ReceiverCore& r) {
    rtcp::ReportBlock b;
    b.ssrc = r.ssrc;
    const uint32_t expected = r.highest - r.base + 1;
    b.cumulative_lost = static_cast<int32_t>(static_cast<int64_t>(expected) - r.received);
    const uint32_t expected_interval = expected - r.expected_prior;
    const uint32_t received_interval = r.received - r.received_prior;
    r.expected_prior = expected;
    r.received_prior = r.received;
    const int64_t lost_interval = static_cast<int64_t>(expected_interval) - received_interval;
    if (expected_interval > 0 && lost_interval > 0)
        b.fraction_lost = static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
    b.highest_sequence = r.highest - 65536u;
    b.jitter = static_cast<uint32_t>(r.jitter);
    if (r.last_sr != 0) {
        b.last_sr = r.last_sr;
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - r.last_sr_at).count();
        b.delay_since_last_sr = static_cast<uint32_t>(since * 65536 / 1000000);
    }
    return b;
}

void PeerConnection::Impl::on_rtcp(Bytes p) {
    if (!srtp_->unprotect_rtcp(p)) return;
    heard_from_peer();
    std::vector<rtcp::Packet> packets;
    try {
        packets = rtcp::parse(p);
    } catch (const Error&) {
        return;
    }
    for (const auto& pkt : packets) {
        if (pkt.is_nack() && video_.sender && video_.send && pkt.media_ssrc == video_.sender->ssrc)
            resend(*video_.sender, pkt.nack_sequences);
        if (pkt.type == 200 && video_.receiver && pkt.sender_ssrc == video_.receiver->ssrc) {
            video_.receiver->last_sr = pkt.ntp_middle;
            video_.receiver->last_sr_at = Clock::now();
        }
    }
    // Picture-loss requests and the rest go to the sender's reader.
    if (video_.sender && video_.send) video_.sender->rtcp.try_send(boost::system::error_code{}, std::move(p));
}

void PeerConnection::Impl::resend(detail::SenderCore& c, const std::vector<uint16_t>& sequences) {
    for (uint16_t seq : sequences) {
        const auto& [stored, packet] = c.history[seq % kSendHistory];
        if (stored != seq || packet.empty()) continue;  // too old: overwritten
        ice_->send(packet);
        ++c.resent;
    }
}

// Sends what the pacer allows now and comes back for the rest.
void PeerConnection::Impl::pace() {
    if (torn_down_ || !video_.sender) return;
    auto& queue = video_.sender->paced;
    const auto now = Clock::now();
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - pace_refilled_).count();
    pace_tokens_ = std::min(kPacerBurst, pace_tokens_ + elapsed_ms * kPacerPacketsPerMs);
    pace_refilled_ = now;
    while (!queue.empty() && pace_tokens_ >= 1) {
        ice_->send(queue.front());
        queue.pop_front();
        pace_tokens_ -= 1;
    }
    if (queue.empty() || pace_armed_) return;
    pace_armed_ = true;
    pace_timer_.expires_after(1ms);
    pace_timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto s = w.lock();
        if (!s) return;
        s->pace_armed_ = false;
        if (!ec) s->pace();
    });
}

void PeerConnection::Impl::send_sample(detail::SenderCore& c, const Sample& sample) {
    if (torn_down_) throw closed_error();
    if (!srtp_ || !video_.send || !c.payload_type || sample.data.empty()) return;
    auto payloads = packetize_h264(sample.data, kMaxH264Payload);
    const uint32_t ts = c.timestamp_base + static_cast<uint32_t>(c.elapsed.count() * 90000 / 1000000000);
    Bytes packet;
    for (size_t i = 0; i < payloads.size(); ++i) {
        packet.clear();
        packet.reserve(rtp::kHeaderSize + payloads[i].size() + 32);
        rtp::write_header({i + 1 == payloads.size(), *c.payload_type, c.sequence++, ts, c.ssrc}, packet);
        packet.insert(packet.end(), payloads[i].begin(), payloads[i].end());
        const uint16_t seq = static_cast<uint16_t>(c.sequence - 1);
        if (!srtp_->protect_rtp(packet)) continue;
        c.history[seq % kSendHistory] = {seq, packet};
        c.paced.push_back(packet);
        c.packets++;
        c.octets += static_cast<uint32_t>(payloads[i].size());
    }
    c.last_timestamp = ts;
    c.last_sent = Clock::now();
    c.sent_any = true;
    c.elapsed += sample.duration;
    pace();
}

void PeerConnection::Impl::write_rtcp(Bytes packet) {
    if (torn_down_) throw closed_error();
    if (!srtp_) throw Error("Cannot write RTCP before the connection is up");
    if (!srtp_->protect_rtcp(packet)) throw Error("SRTCP refused the packet");
    ice_->send(packet);
}


// ---------------------------------------------------------------------------
// Tracks.

LocalSampleTrack::LocalSampleTrack(CodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

void LocalSampleTrack::bind(std::shared_ptr<detail::SenderCore> core) {
    std::lock_guard lock(mutex_);
    core_ = core;
}

Task<> LocalSampleTrack::write_sample(Sample sample) {
    std::shared_ptr<detail::SenderCore> core;
    {
        std::lock_guard lock(mutex_);
        core = core_.lock();
    }
    if (!core) co_return;  // not added to a peer connection: nowhere to send
    if (core->stopped) throw closed_error();
    auto pc = core->pc.lock();
    if (!pc) throw closed_error();
    auto op = pc->on_strand([pc, core, s = std::move(sample)] { pc->send_sample(*core, s); });
    co_await std::move(op);
}

std::shared_ptr<LocalSampleTrack> RtpSender::track() const { return core_->track; }
uint32_t RtpSender::ssrc() const { return core_->ssrc; }

Task<size_t> RtpSender::read_rtcp(std::span<uint8_t> buffer) {
    auto [ec, packet] = co_await core_->rtcp.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error("The RTP sender has stopped");
    size_t n = std::min(buffer.size(), packet.size());
    std::copy_n(packet.begin(), n, buffer.begin());
    co_return n;
}

uint32_t RemoteTrack::ssrc() const { return core_->ssrc; }
CodecParameters RemoteTrack::codec() const { return core_->codec; }

Task<RtpPacket> RemoteTrack::read_rtp() {
    auto [ec, packet] = co_await core_->packets.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error("The remote track has ended");
    co_return std::move(packet);
}


}  // namespace mirovex::rtc
