// Offer and answer: what the sections say, which codecs and roles are agreed on.
#include "rtc/peer_connection_impl.h"

namespace mirovex::rtc {

namespace {

// The answer's tagged section: the first its BUNDLE group lists (or the only
// section in use), which must have a port; every other section in use must be
// in the group.
size_t answer_tag(const sdp::Description& d) {
    std::optional<size_t> tag;
    for (size_t i = 0; i < d.media.size(); ++i) {
        const sdp::Media& m = d.media[i];
        if (!d.live(m)) continue;
        if (d.bundle_mids.empty() ? tag.has_value() : !d.bundles(m.mid))
            throw Error("Every media section must be bundled (BUNDLE)");
        if (d.bundle_mids.empty() || m.mid == d.bundle_mids.front()) tag = i;
    }
    if (!tag && d.bundle_mids.empty()) throw Error("The remote description has no usable media section");
    if (!tag || d.media[*tag].port == 0) throw Error("The remote BUNDLE group names no usable section");
    return *tag;
}

}  // namespace

// ---------------------------------------------------------------------------
// Signalling.

void PeerConnection::Impl::add_sender(std::shared_ptr<detail::SenderCore> core) {
    check_open();
    if (negotiated_ || signaling_ != Signaling::Stable) throw Error("Tracks must be added before negotiation");
    if (!video_.exists) {
        video_.exists = true;
        video_.direction = TransceiverDirection::SendRecv;
    } else if (video_.direction == TransceiverDirection::RecvOnly) {
        video_.direction = TransceiverDirection::SendRecv;
    } else if (video_.direction == TransceiverDirection::Inactive) {
        video_.direction = TransceiverDirection::SendOnly;
    }
    video_.sender = std::move(core);
}

void PeerConnection::Impl::add_transceiver(TransceiverDirection direction) {
    check_open();
    if (negotiated_ || signaling_ != Signaling::Stable) throw Error("Transceivers must be added before negotiation");
    if (video_.exists) throw Error("This transport carries one video section only");
    video_.exists = true;
    video_.direction = direction;
    if (video_.sender && direction == TransceiverDirection::RecvOnly) video_.direction = TransceiverDirection::SendRecv;
}


sdp::Media PeerConnection::Impl::transport_media(const std::string& kind, const std::string& protocol,
                                                 sdp::Setup setup) const {
    sdp::Media m;
    m.kind = kind;
    m.protocol = protocol;
    m.ice_ufrag = ice_->local_ufrag();
    m.ice_pwd = ice_->local_pwd();
    m.ice_trickle = true;
    m.fingerprints = {cert_->fingerprint()};
    m.setup = setup;
    return m;
}

SessionDescription PeerConnection::Impl::create_offer() {
    check_open();
    if (signaling_ == Signaling::HaveRemoteOffer) throw Error("Cannot create an offer while a remote offer is pending");
    if (negotiated_) throw Error("Renegotiation is not supported");
    if (!video_.exists && !data_wanted_) throw Error("Nothing to negotiate: add a track, a transceiver or a data channel");
    sdp::Description d;
    d.session_id = session_id_;
    d.session_version = session_version_++;
    int index = 0;
    if (video_.exists) {
        sdp::Media m = transport_media("video", "UDP/TLS/RTP/SAVPF", sdp::Setup::ActPass);
        m.mid = video_.mid = std::to_string(index++);
        for (const auto& c : engine_.video_codecs()) {
            m.formats.push_back(std::to_string(c.payload_type));
            m.codecs.push_back({c.payload_type, mime_subtype(c.capability.mime_type), c.capability.clock_rate,
                                c.capability.channels, c.capability.sdp_fmtp_line, c.capability.rtcp_feedback});
        }
        m.direction = to_sdp(video_.direction);
        if (!video_.sender && sends(m.direction)) m.direction = receives(m.direction) ? sdp::Direction::RecvOnly : sdp::Direction::Inactive;
        m.rtcp_mux = true;
        m.rtcp_rsize = true;
        if (video_.sender && sends(m.direction)) {
            m.ssrcs = {video_.sender->ssrc};
            m.cname = cname_;
            m.msid = video_.sender->track->stream_id() + " " + video_.sender->track->id();
        }
        d.media.push_back(std::move(m));
    }
    if (data_wanted_) {
        sdp::Media m = transport_media("application", "UDP/DTLS/SCTP", sdp::Setup::ActPass);
        m.formats = {"webrtc-datachannel"};
        m.mid = app_mid_ = std::to_string(index++);
        m.sctp_port = kSctpPort;
        m.max_message_size = kMaxMessageSize;
        d.media.push_back(std::move(m));
    }
    for (const auto& m : d.media) d.bundle_mids.push_back(m.mid);
    created_offer_ = d;
    return {SdpType::Offer, sdp::write(d)};
}

std::vector<sdp::Codec> PeerConnection::Impl::answer_codecs(const sdp::Media& rm) const {
    std::vector<sdp::Codec> out;
    for (const auto& rc : rm.codecs) {
        if (!equals_ignore_ascii_case(rc.encoding, "H264") || rc.clock_rate != 90000) continue;
        for (const auto& ec : engine_.video_codecs()) {
            if (!h264::compatible(ec.capability.sdp_fmtp_line, rc.fmtp)) continue;
            sdp::Codec c = rc;
            std::erase_if(c.feedback, [&ec](const RtcpFeedback& f) {
                return std::find(ec.capability.rtcp_feedback.begin(), ec.capability.rtcp_feedback.end(), f) ==
                       ec.capability.rtcp_feedback.end();
            });
            out.push_back(std::move(c));
            break;
        }
    }
    return out;
}

// Which sections an answer takes and on whose transport (RFC 8843 section
// 7.3): the first video section with an H.264 format in common and the first
// data section, each in use. The tagged section is the first the offer's
// BUNDLE group lists that is taken and has a port; without one the answer has
// no group, and a bundle-only section, which cannot leave the group, is
// rejected. One transport carries everything, so what is taken must be bundled.
PeerConnection::Impl::AnswerPlan PeerConnection::Impl::plan_answer(const sdp::Description& offer) const {
    AnswerPlan plan;
    plan.taken.assign(offer.media.size(), false);
    bool any_live = false, video = false, app = false;
    for (size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::Media& rm = offer.media[i];
        if (!offer.live(rm)) continue;
        any_live = true;
        if (rm.kind == "video" && rm.is_rtp() && !video && !answer_codecs(rm).empty())
            plan.taken[i] = video = true;
        else if (rm.is_sctp() && !app)
            plan.taken[i] = app = true;
    }
    if (!any_live) throw Error("The remote description has no usable media section");
    for (const auto& mid : offer.bundle_mids) {
        const sdp::Media* m = offer.find_mid(mid);
        const size_t i = m ? static_cast<size_t>(m - offer.media.data()) : 0;
        if (m && plan.taken[i] && m->port != 0) {
            plan.tag = i;
            plan.grouped = true;
            break;
        }
    }
    size_t taken = 0;
    for (size_t i = 0; i < offer.media.size(); ++i) {
        if (!plan.grouped && offer.media[i].port == 0) plan.taken[i] = false;
        if (!plan.taken[i]) continue;
        if (plan.grouped ? !offer.bundles(offer.media[i].mid) : taken > 0)
            throw Error("Every media section must be bundled (BUNDLE)");
        if (taken++ == 0 && !plan.grouped) plan.tag = i;
    }
    if (taken == 0) throw Error("The offer has nothing this peer can accept");
    return plan;
}

SessionDescription PeerConnection::Impl::create_answer() {
    check_open();
    if (signaling_ != Signaling::HaveRemoteOffer || !remote_) throw Error("Cannot create an answer without a remote offer");
    const sdp::Description& offer = *remote_;
    const AnswerPlan& plan = answer_plan_;
    // Every section takes its DTLS role from the transport it shares.
    const sdp::Setup setup = offer.media[plan.tag].setup == sdp::Setup::Active ? sdp::Setup::Passive : sdp::Setup::Active;
    sdp::Description d;
    d.session_id = session_id_;
    d.session_version = session_version_++;
    if (plan.grouped) d.bundle_mids.push_back(offer.media[plan.tag].mid);
    for (size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::Media& rm = offer.media[i];
        if (!plan.taken[i]) {
            sdp::Media rejected;
            rejected.kind = rm.kind;
            rejected.protocol = rm.protocol;
            rejected.port = 0;
            rejected.mid = rm.mid;
            rejected.formats = rm.formats.empty() ? std::vector<std::string>{"0"} : rm.formats;
            d.media.push_back(std::move(rejected));
            continue;
        }
        sdp::Media m = transport_media(rm.kind, rm.protocol, setup);
        m.mid = rm.mid;
        if (rm.kind == "video") {
            m.codecs = answer_codecs(rm);
            for (const auto& c : m.codecs) m.formats.push_back(std::to_string(c.payload_type));
            video_.mid = rm.mid;
            bool can_send = video_.sender && sends(to_sdp(video_.direction)) && receives(rm.direction);
            if (can_send) {
                // The track's codec must be among those agreed on.
                const std::string& want = video_.sender->track->codec().sdp_fmtp_line;
                can_send = want.empty() || std::any_of(m.codecs.begin(), m.codecs.end(), [&want](const sdp::Codec& c) {
                               return h264::compatible(want, c.fmtp);
                           });
            }
            bool can_recv = receives(to_sdp(video_.direction)) && sends(rm.direction);
            m.direction = direction_of(can_send, can_recv);
            m.rtcp_mux = true;
            m.rtcp_rsize = rm.rtcp_rsize;
            if (can_send) {
                m.ssrcs = {video_.sender->ssrc};
                m.cname = cname_;
                m.msid = video_.sender->track->stream_id() + " " + video_.sender->track->id();
            }
        } else {
            app_mid_ = rm.mid;
            m.formats = rm.formats;
            m.sctp_port = kSctpPort;
            m.max_message_size = kMaxMessageSize;
        }
        if (plan.grouped && i != plan.tag) d.bundle_mids.push_back(m.mid);
        d.media.push_back(std::move(m));
    }
    created_answer_ = d;
    return {SdpType::Answer, sdp::write(d)};
}

void PeerConnection::Impl::set_local(const SessionDescription& desc) {
    check_open();
    if (desc.type == SdpType::Offer) {
        if (!created_offer_ || signaling_ != Signaling::Stable) throw Error("No offer to set as local description");
        local_ = created_offer_;
        local_type_ = SdpType::Offer;
        local_tag_ = 0;  // the first section, which the offer's group lists first
        signaling_ = Signaling::HaveLocalOffer;
        ice_->set_controlling(true);
    } else {
        if (!created_answer_ || signaling_ != Signaling::HaveRemoteOffer)
            throw Error("No answer to set as local description");
        local_ = created_answer_;
        local_type_ = SdpType::Answer;
        local_tag_ = answer_plan_.tag;
        signaling_ = Signaling::Stable;
        ice_->set_controlling(false);
        apply_negotiation(*remote_, *local_, false);
    }
    update_local_snapshot();
    request_gathering();
    maybe_start();
}

void PeerConnection::Impl::set_remote(const SessionDescription& desc) {
    check_open();
    sdp::Description d = sdp::parse(desc.sdp);
    if (desc.type == SdpType::Offer) {
        if (negotiated_ || signaling_ != Signaling::Stable) throw Error("Cannot take a remote offer now");
        AnswerPlan plan = plan_answer(d);
        apply_remote_transport(d, plan.tag);
        // A video section the peer sends on gets a receiving transceiver.
        if (!video_.exists)
            for (const auto& m : d.media)
                if (d.live(m) && m.kind == "video" && sends(m.direction)) {
                    video_.exists = true;
                    video_.direction = TransceiverDirection::RecvOnly;
                    break;
                }
        remote_ = std::move(d);
        answer_plan_ = std::move(plan);
        signaling_ = Signaling::HaveRemoteOffer;
    } else {
        if (signaling_ != Signaling::HaveLocalOffer || !local_) throw Error("Cannot take a remote answer now");
        if (d.media.size() != local_->media.size()) throw Error("The answer does not match the offer's media sections");
        for (size_t i = 0; i < d.media.size(); ++i)
            if (d.media[i].mid != local_->media[i].mid || d.media[i].kind != local_->media[i].kind)
                throw Error("The answer does not match the offer's media sections");
        for (const auto& m : d.media)
            if (m.port != 0 && m.setup == sdp::Setup::ActPass) throw Error("The answer must choose a DTLS role");
        const size_t tag = answer_tag(d);
        apply_remote_transport(d, tag);
        local_tag_ = tag;  // the same m-line in our offer
        remote_ = std::move(d);
        signaling_ = Signaling::Stable;
        apply_negotiation(*local_, *remote_, true);
    }
    {
        std::lock_guard lock(snapshot_mutex_);
        remote_snapshot_ = desc;
    }
    maybe_start();
}

// The one transport of a bundle: the tagged section carries ICE credentials,
// fingerprint and candidates; sections bundled with it share them.
void PeerConnection::Impl::apply_remote_transport(const sdp::Description& d, size_t tag_index) {
    const sdp::Media* tag = &d.media[tag_index];
    std::vector<const sdp::Media*> live;
    for (const auto& m : d.media)
        if (d.live(m)) live.push_back(&m);
    // A bundle-only section has no transport of its own: RTCP goes with the tag's.
    for (const auto* m : live)
        if (m->is_rtp() && !m->rtcp_mux && !m->bundle_only) throw Error("RTP sections must use rtcp-mux");
    if (tag->ice_ufrag.empty() || tag->ice_pwd.empty()) throw Error("The remote description has no ICE credentials");
    if (tag->fingerprints.empty()) throw Error("The remote description has no DTLS fingerprint");
    remote_ufrag_ = tag->ice_ufrag;
    remote_fingerprints_ = tag->fingerprints;
    remote_mids_.clear();
    for (const auto* m : live) remote_mids_.push_back(m->mid);
    ice_->set_remote_credentials(tag->ice_ufrag, tag->ice_pwd);
    bool end = false;
    for (const auto* m : live) {
        if (m->ice_ufrag != tag->ice_ufrag) continue;  // a transport the bundle replaces
        for (const auto& c : m->candidates)
            if (!ice_->add_remote_candidate(c)) log::debug(log_target::kIce, "ignored remote candidate {}", c);
        end = end || m->end_of_candidates;
    }
    if (end) ice_->set_remote_gathering_done();
}

void PeerConnection::Impl::apply_negotiation(const sdp::Description& offer, const sdp::Description& answer,
                                             bool we_offered) {
    negotiated_ = true;
    const sdp::Description& remote = we_offered ? answer : offer;
    for (size_t i = 0; i < answer.media.size(); ++i) {
        const sdp::Media& am = answer.media[i];
        if (!answer.live(am)) continue;
        if (am.kind == "video" && am.is_rtp() && video_.exists && am.mid == video_.mid) {
            video_.negotiated = true;
            sdp::Direction mine = we_offered ? sdp::reverse(am.direction) : am.direction;
            const sdp::Media& om = offer.media[i];
            for (const auto& c : am.codecs) {
                // Only payload types both sides listed count.
                if (we_offered && !om.codec(c.payload_type)) continue;
                video_.codecs.push_back({{"video/" + c.encoding, c.clock_rate, c.channels, c.fmtp, c.feedback}, c.payload_type});
            }
            video_.recv = receives(mine) && !video_.codecs.empty();
            video_.send = sends(mine) && video_.sender && !video_.codecs.empty();
            if (video_.send) {
                const std::string& want = video_.sender->track->codec().sdp_fmtp_line;
                for (const auto& c : video_.codecs)
                    if (want.empty() || h264::compatible(want, c.capability.sdp_fmtp_line)) {
                        video_.sender->payload_type = c.payload_type;
                        break;
                    }
                video_.send = video_.sender->payload_type.has_value();
            }
        } else if (am.is_sctp() && am.mid == app_mid_) {
            app_negotiated_ = true;
            app_mid_ = am.mid;
            const sdp::Media* rm = remote.find_mid(am.mid);
            remote_sctp_port_ = rm && rm->sctp_port ? *rm->sctp_port : kSctpPort;
            size_t limit = kDefaultRemoteMessageSize;
            if (rm && rm->max_message_size)
                limit = *rm->max_message_size == 0 ? SIZE_MAX : static_cast<size_t>(*rm->max_message_size);
            remote_max_message_ = limit;
        }
        if (answer.bundle_mids.empty() || am.mid == answer.bundle_mids.front()) {
            // Our DTLS role: the answer's setup, seen from whichever side we are.
            bool answer_active = !am.setup || am.setup == sdp::Setup::Active;  // active when unsaid (RFC 4145)
            bool we_are_client = we_offered ? !answer_active : answer_active;
            dtls_role_ = we_are_client ? DtlsTransport::Role::Client : DtlsTransport::Role::Server;
        }
    }
    if (app_negotiated_) {
        for (auto& ch : pending_channels_) ch->max_message_size = remote_max_message_;
    } else {
        // No data section was agreed on: channels made so far never open.
        auto pending = std::move(pending_channels_);
        pending_channels_.clear();
        for (auto& ch : pending) finish_channel(ch);
    }
    log::debug(log_target::kPeerConnection, "negotiated: video {} (send {}, receive {}), data {}, DTLS {}",
               video_.negotiated, video_.send, video_.recv, app_negotiated_,
               dtls_role_ == DtlsTransport::Role::Client ? "client" : "server");
}

void PeerConnection::Impl::add_candidate(const IceCandidateInit& c) {
    check_open();
    if (!remote_) throw Error("Cannot add an ICE candidate before the remote description");
    if (c.username_fragment && !c.username_fragment->empty() && *c.username_fragment != remote_ufrag_)
        throw Error("The ICE candidate belongs to another ICE session");
    if (c.sdp_mid) {
        if (std::find(remote_mids_.begin(), remote_mids_.end(), *c.sdp_mid) == remote_mids_.end())
            throw Error::format("No media section \"{}\" for the ICE candidate", *c.sdp_mid);
    } else if (c.sdp_mline_index) {
        if (*c.sdp_mline_index >= remote_->media.size() || !remote_->live(remote_->media[*c.sdp_mline_index]))
            throw Error("No media section for the ICE candidate");
    } else if (!c.candidate.empty()) {
        throw Error("The ICE candidate names no media section");
    }
    if (c.candidate.empty()) {
        ice_->set_remote_gathering_done();
        return;
    }
    auto attr = sdp::candidate_attribute(c.candidate);
    if (!attr || !ice_->add_remote_candidate(*attr)) throw Error("ICE cannot use the candidate");
}


}  // namespace mirovex::rtc
