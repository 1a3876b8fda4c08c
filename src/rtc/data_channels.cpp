// Data channels over SCTP: in-band open (DCEP, RFC 8832), messages, close.
#include "rtc/peer_connection_impl.h"

namespace mirovex::rtc {

void PeerConnection::Impl::add_channel(std::shared_ptr<DataChannel::Impl> ch) {
    if (torn_down_ || sctp_lost_) {
        finish_channel(ch);
        return;
    }
    data_wanted_ = true;
    pending_channels_.push_back(ch);
    if (sctp_ && sctp_->connected()) open_channel(ch);
}


// ---------------------------------------------------------------------------
// Data channels (DCEP, RFC 8832).

namespace {

Bytes dcep_open(const std::string& label, const std::string& protocol) {
    Bytes b{0x03, 0x00, 0, 0, 0, 0, 0, 0};  // DATA_CHANNEL_OPEN, reliable ordered, priority 0, no parameter
    b.push_back(static_cast<uint8_t>(label.size() >> 8));
    b.push_back(static_cast<uint8_t>(label.size()));
    b.push_back(static_cast<uint8_t>(protocol.size() >> 8));
    b.push_back(static_cast<uint8_t>(protocol.size()));
    b.insert(b.end(), label.begin(), label.end());
    b.insert(b.end(), protocol.begin(), protocol.end());
    return b;
}

}  // namespace

void PeerConnection::Impl::on_sctp_connected() {
    auto pending = pending_channels_;
    for (auto& ch : pending) open_channel(ch);
}

void PeerConnection::Impl::open_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
    // The DTLS client takes even stream ids, the server odd ones.
    uint16_t sid = dtls_role_ == DtlsTransport::Role::Client ? 0 : 1;
    while (channels_.count(sid)) sid = static_cast<uint16_t>(sid + 2);
    if (sid >= 1024) {
        log::warn(log_target::kSctp, "no free stream for data channel \"{}\"", ch->label);
        std::erase(pending_channels_, ch);
        finish_channel(ch);
        return;
    }
    std::erase(pending_channels_, ch);
    ch->sid = sid;
    ch->max_message_size = remote_max_message_;
    channels_[sid] = ch;
    sctp_->send(sid, detail::kPpidControl, dcep_open(ch->label, ch->protocol));
}

void PeerConnection::Impl::on_sctp_message(uint16_t sid, uint32_t ppid, Bytes data) {
    auto it = channels_.find(sid);
    if (ppid == detail::kPpidControl) {
        if (data.empty()) return;
        if (data[0] == 0x02) {  // DATA_CHANNEL_ACK
            if (it != channels_.end() && it->second->state == DataChannelState::Connecting) {
                it->second->state = DataChannelState::Open;
                it->second->deliver_open();
            }
            return;
        }
        if (data[0] != 0x03 || data.size() < 12) return;
        if (it != channels_.end()) {
            log::warn(log_target::kSctp, "the peer opened stream {} twice", sid);
            return;
        }
        size_t label_len = static_cast<size_t>(data[8] << 8 | data[9]);
        size_t proto_len = static_cast<size_t>(data[10] << 8 | data[11]);
        if (12 + label_len + proto_len > data.size()) return;
        std::string label(data.begin() + 12, data.begin() + 12 + static_cast<std::ptrdiff_t>(label_len));
        std::string protocol(data.begin() + 12 + static_cast<std::ptrdiff_t>(label_len),
                             data.begin() + 12 + static_cast<std::ptrdiff_t>(label_len + proto_len));
        auto ch = std::make_shared<DataChannel::Impl>(
            user_ex_, std::move(label), std::move(protocol),
            std::weak_ptr<detail::ChannelHost>(std::static_pointer_cast<detail::ChannelHost>(shared_from_this())));
        ch->sid = sid;
        ch->max_message_size = remote_max_message_;
        ch->state = DataChannelState::Open;
        channels_[sid] = ch;
        sctp_->send(sid, detail::kPpidControl, Bytes{0x02});
        if (!channel_q_.has_handler()) {
            // Nobody could ever read it: closed at once, and whatever the
            // peer sends on it meanwhile is dropped.
            log::debug(log_target::kPeerConnection, "closed data channel \"{}\" on stream {}: nobody takes it",
                       ch->label, sid);
            ch->discard = true;
            ch->state = DataChannelState::Closing;
            sctp_->reset_stream(sid);
            return;
        }
        log::debug(log_target::kPeerConnection, "the peer opened data channel \"{}\" on stream {}", ch->label, sid);
        channel_q_.emit(std::make_shared<DataChannel>(ch));
        ch->deliver_open();
        return;
    }
    if (it == channels_.end() || !wants_stream(sid)) return;
    auto& ch = it->second;
    // The peer may send right after its open, before our ACK reaches it.
    switch (ppid) {
        case detail::kPpidString:
        case 52:  // partial string (deprecated), taken as a whole message
            ch->deliver_message({true, std::move(data)});
            break;
        case detail::kPpidBinary:
        case 54:
            ch->deliver_message({false, std::move(data)});
            break;
        case detail::kPpidStringEmpty: ch->deliver_message({true, {}}); break;
        case detail::kPpidBinaryEmpty: ch->deliver_message({false, {}}); break;
        default: break;
    }
}

// A stream without a channel may be opening one; a channel closed on our
// side takes nothing more.
bool PeerConnection::Impl::wants_stream(uint16_t sid) const {
    auto it = channels_.find(sid);
    if (it == channels_.end()) return true;
    const auto& ch = it->second;
    auto st = ch->state.load();
    return st != DataChannelState::Closed && st != DataChannelState::Closing && !ch->discard;
}

void PeerConnection::Impl::send_channel_message(const std::shared_ptr<DataChannel::Impl>& ch, uint32_t ppid, Bytes data) {
    if (torn_down_ || !sctp_ || ch->state != DataChannelState::Open || ch->sid < 0) {
        ch->sent(data.size());
        return;
    }
    sctp_->send(static_cast<uint16_t>(ch->sid.load()), ppid, std::move(data));
}

void PeerConnection::Impl::close_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
    asio::post(strand_, [w = weak_from_this(), ch] {
        auto s = w.lock();
        if (!s) return;
        auto st = ch->state.load();
        if (st == DataChannelState::Closing || st == DataChannelState::Closed) return;
        if (ch->sid < 0 || !s->sctp_) {
            std::erase(s->pending_channels_, ch);
            s->finish_channel(ch);
            return;
        }
        ch->state = DataChannelState::Closing;
        s->sctp_->reset_stream(static_cast<uint16_t>(ch->sid.load()));
    });
}

void PeerConnection::Impl::receive_queue_full(bool full) {
    if (full) {
        ++full_channels_;
        return;
    }
    if (--full_channels_ == 0)
        asio::post(strand_, [w = weak_from_this()] {
            auto s = w.lock();
            if (s && s->sctp_) s->sctp_->resume_receiving();
        });
}

void PeerConnection::Impl::on_sctp_reset(uint16_t sid) {
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;
    auto ch = it->second;
    const auto st = ch->state.load();
    if (st != DataChannelState::Closing) {
        // The peer closed: close our side too.
        ch->closed_by_peer = st == DataChannelState::Open;
        sctp_->reset_stream(sid);
    }
    channels_.erase(it);
    finish_channel(ch);
}

void PeerConnection::Impl::close_all_channels() {
    auto channels = std::move(channels_);
    channels_.clear();
    auto pending = std::move(pending_channels_);
    pending_channels_.clear();
    for (auto& [sid, ch] : channels) finish_channel(ch);
    for (auto& ch : pending) finish_channel(ch);
}

// The association ended (the peer aborted or shut it down, or it was lost):
// its channels close at once. SCTP is a layer of the connection, so the
// connection fails kSctpLossGrace later, unless the peer's close_notify comes
// first (a peer that closes aborts SCTP just before it), which makes it the
// peer's close.
void PeerConnection::Impl::on_sctp_failed(const std::string& reason) {
    log::debug(log_target::kPeerConnection, "data channels closed: {}", reason);
    close_all_channels();
    sctp_.reset();
    sctp_lost_ = true;
    if (torn_down_) return;
    sctp_lost_timer_.expires_after(kSctpLossGrace);
    sctp_lost_timer_.async_wait([w = weak_from_this(), reason](boost::system::error_code ec) {
        if (auto s = w.lock(); s && !ec) s->fail(reason);
    });
}

void PeerConnection::Impl::finish_channel(const std::shared_ptr<DataChannel::Impl>& ch) {
    if (ch->state.exchange(DataChannelState::Closed) == DataChannelState::Closed) return;
    ch->buffered = 0;
    ch->room.raise();
    ch->deliver_close();
}


std::shared_ptr<DataChannel> PeerConnection::create_data_channel(std::string label) {
    auto ch = std::make_shared<DataChannel::Impl>(
        impl_->user_ex_, std::move(label), std::string(),
        std::weak_ptr<detail::ChannelHost>(std::static_pointer_cast<detail::ChannelHost>(impl_)));
    asio::post(impl_->strand_, [impl = impl_, ch] { impl->add_channel(ch); });
    return std::make_shared<DataChannel>(ch);
}

}  // namespace mirovex::rtc
