#include "common/error.h"
#include "identity/device_keys.h"
#include "viewer_session/video_receiver.h"
#include "viewer_session/viewer_checks.h"
#include "viewer_session/viewer_flow.h"

// The peer connection, the signed offer and the checks of the host's answer.
namespace mirovex::viewer::flow {
namespace {

constexpr const char* kVerifiedDetail = "보안 서명 확인 완료 · 직접 연결 통로를 여는 중...";
constexpr const char* kLocalOfferMissing = "Local SDP Offer missing";
constexpr const char* kNoLocalFingerprint = "보안 DTLS 지문 생성에 실패했습니다.";
constexpr const char* kIceFailed = "네트워크 방화벽 설정으로 직접 연결이 제한되었습니다.";

void send_viewer_ice_candidate(const std::string& host_id, const std::string& session_id,
                               const SignalingOutbox::Sender& outbox, const std::optional<rtc::IceCandidateInit>& c) {
    if (!c) return;  // the end of gathering
    outbox.send(rtc_ice_message(host_id, session_id, *c));
}

}  // namespace

Task<> ViewerFlow::open_peer_connection() {
    rtc::Configuration config;
    config.ice_servers = {rtc::IceServer{grant_.ice_urls, "", ""}};
    config.ice_addresses = rtc::ice_addresses_from_environment();
    config.media_engine = rtc::register_h264_codecs();
    pc_ = rtc::PeerConnection::create(Runtime::current()->io().get_executor(), std::move(config));
    pc_->add_transceiver(rtc::MediaKind::Video, rtc::TransceiverDirection::RecvOnly);

    pc_->on_ice_candidate([host = in_.host.deviceId, sid = grant_.grant_id,
                           tx = outbox_->sender()](std::optional<rtc::IceCandidateInit> c) {
        send_viewer_ice_candidate(host, sid, tx, c);
    });
    session_end_->set_listener([sink = sink_, pending = end_pending_] {
        if (!pending->exchange(true)) sink(SessionEndEvent{});
    });
    pc_->on_ice_connection_state_change([end = session_end_](rtc::IceConnectionState state) {
        if (state == rtc::IceConnectionState::Failed) end->send(kIceFailed);
    });
    std::weak_ptr<rtc::PeerConnection> weak_pc = pc_;
    // The decoder thread starts now and prepares for the size the PIN
    // challenge announces, ahead of the first video packet.
    auto video = std::make_shared<VideoIntake>(in_.frame, in_.ui, in_.on_state, in_.on_frame);
    pc_->on_track(on_viewer_track_callback(weak_pc, in_.ui, in_.frame, in_.on_state, in_.on_frame, video));

    channel_ = pc_->create_data_channel("control");
    end_on_host_close(*pc_, channel_, session_end_);
    auto prepare_video = [weak_video = std::weak_ptr<VideoIntake>(video)](uint32_t w, uint32_t h) {
        if (auto v = weak_video.lock()) v->prepare_for(PictureSize{w, h});
    };
    ViewerControlContext control{grant_.grant_id, slots_,      in_.ui, in_.on_state, session_end_,
                                 control_text_sender(channel_), prepare_video};
    channel_->on_message([control](rtc::DataChannelMessage m) { return handle_viewer_message(control, std::move(m)); });
    co_return;
}

Task<> ViewerFlow::send_offer() {
    rtc::SessionDescription offer;
    {
        auto op = pc_->create_offer();
        offer = co_await std::move(op);
    }
    rtc::GatheringCompleteSignal gathering = pc_->gathering_complete_promise();
    {
        auto op = pc_->set_local_description(std::move(offer));
        co_await std::move(op);
    }
    {
        auto op = gathering.wait_for(t_.ice_gathering);
        co_await std::move(op);
    }
    std::optional<rtc::SessionDescription> local = pc_->local_description();
    if (!local) throw Error(kLocalOfferMissing);
    viewer_fp_ = canonical_dtls_fingerprints(local->sdp);
    if (viewer_fp_.empty()) throw Error(kNoLocalFingerprint);  // the connection is closed on the way out
    *slots_->vfp.lock() = viewer_fp_;
    const std::string& sid = grant_.grant_id;
    std::string signature = sign_with_viewer_key(
        in_.ctx->store, offer_signed_text(sid, sid, in_.host.deviceId, viewer_id_, viewer_fp_));
    outbox_->sender().send(rtc_offer_message(in_.host.deviceId, grant_.grant_token, sid, signature, local->sdp));
}

Task<std::optional<std::string>> ViewerFlow::on_answer(const Json& m) {
    AnswerExpectation expected{grant_.grant_id, in_.host.deviceId, viewer_id_, viewer_fp_,
                               HostKey{grant_.host_public_key, grant_.host_key_fingerprint}};
    AnswerVerdict v = check_rtc_answer(m, expected);
    if (v.kind == AnswerVerdict::Ignore) co_return std::nullopt;
    if (v.kind == AnswerVerdict::Fail) co_return v.text;
    *slots_->hfp.lock() = v.host_fingerprint;
    set_phase(*in_.ui, in_.on_state, Connecting{kVerifiedDetail});
    auto op = pc_->set_remote_description({rtc::SdpType::Answer, v.sdp});
    co_await std::move(op);  // a refusal ends the flow with the stack's error
    co_return std::nullopt;
}

}  // namespace mirovex::viewer::flow
