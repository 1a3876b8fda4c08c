#include "signaling/signaling_message.h"

#include <array>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>

#include "common/error.h"

namespace mirovex {
namespace {

constexpr std::array<std::pair<SignalingType, std::string_view>, 12> kCatalogue{{
    {SignalingType::HelloChallenge, "hello_challenge"},
    {SignalingType::Auth, "auth"},
    {SignalingType::AuthOk, "auth_ok"},
    {SignalingType::Error, "error"},
    {SignalingType::Ping, "ping"},
    {SignalingType::RtcOffer, "rtc_offer"},
    {SignalingType::RtcAnswer, "rtc_answer"},
    {SignalingType::RtcIce, "rtc_ice"},
    {SignalingType::RtcHangup, "rtc_hangup"},
    {SignalingType::AccountDeleted, "account_deleted"},
    {SignalingType::TwoFaApproved, "2fa_approved"},
    {SignalingType::HostOffline, "host_offline"},
}};

}  // namespace

std::optional<SignalingType> signaling_type_from_name(std::string_view name) {
    for (const auto& [type, text] : kCatalogue)
        if (text == name) return type;
    return std::nullopt;
}

std::string_view signaling_type_name(SignalingType type) {
    for (const auto& [t, text] : kCatalogue)
        if (t == type) return text;
    return {};
}

SignalingMessage::SignalingMessage(Json body) : body_(std::move(body)) {
    std::optional<SignalingType> t;
    if (body_.is_object()) {
        auto it = body_.find("type");
        if (it != body_.end() && it->is_string()) t = signaling_type_from_name(it->get_ref<const std::string&>());
    }
    if (!t) throw Error("not a gateway message: missing or unknown \"type\"");
    type_ = *t;
}

std::optional<SignalingMessage> decode_incoming_frame(std::string_view text, size_t limit) {
    if (text.size() > limit) return std::nullopt;
    auto j = parse_typed_object(text);
    if (!j || !signaling_type_from_name((*j)["type"].get_ref<const std::string&>())) return std::nullopt;
    return SignalingMessage(std::move(*j));
}

SignalingMessage ping_message() { return SignalingMessage(Json{{"type", "ping"}}); }

SignalingMessage auth_message(std::string_view access_token, std::string_view device_id, uint64_t timestamp,
                              std::string_view signature_base64) {
    return SignalingMessage(Json{{"type", "auth"},
                                 {"accessToken", access_token},
                                 {"deviceId", device_id},
                                 {"timestamp", timestamp},
                                 {"signature", signature_base64}});
}

SignalingMessage rtc_hangup_message(std::string_view target_device_id, std::string_view session_id,
                                    std::string_view reason) {
    return SignalingMessage(Json{{"type", "rtc_hangup"},
                                 {"targetDeviceId", target_device_id},
                                 {"sessionId", session_id},
                                 {"reason", reason}});
}

SignalingMessage rtc_answer_message(std::string_view target_viewer_id, std::string_view session_id,
                                    std::string_view dtls_signature_base64, std::string_view answer_sdp) {
    return SignalingMessage(Json{{"type", "rtc_answer"},
                                 {"targetViewerId", target_viewer_id},
                                 {"sessionId", session_id},
                                 {"dtlsSignature", dtls_signature_base64},
                                 {"sdp", Json{{"type", "answer"}, {"sdp", answer_sdp}}}});
}

SignalingMessage rtc_ice_message(std::string_view target_device_id, std::string_view session_id,
                                 const IceCandidateInit& candidate) {
    return SignalingMessage(Json{{"type", "rtc_ice"},
                                 {"targetDeviceId", target_device_id},
                                 {"sessionId", session_id},
                                 {"candidate", ice_candidate_json(candidate)}});
}

SignalingMessage rtc_offer_message(std::string_view target_host_id, std::string_view grant_token,
                                   std::string_view session_id, std::string_view dtls_signature_base64,
                                   std::string_view offer_sdp) {
    return SignalingMessage(Json{{"type", "rtc_offer"},
                                 {"targetHostId", target_host_id},
                                 {"grantToken", grant_token},
                                 {"sessionId", session_id},
                                 {"dtlsSignature", dtls_signature_base64},
                                 {"sdp", Json{{"type", "offer"}, {"sdp", offer_sdp}}}});
}

SignalingOutbox::SignalingOutbox(Executor ex)
    : channel_(std::make_shared<Channel>(ex, std::numeric_limits<size_t>::max())) {}

SignalingOutbox::~SignalingOutbox() { close(); }

bool SignalingOutbox::Sender::send(SignalingMessage message) const {
    return channel_->try_send(boost::system::error_code{}, std::optional<SignalingMessage>(std::move(message)));
}

bool SignalingOutbox::Sender::is_open() const { return channel_->is_open(); }

Task<std::optional<SignalingMessage>> SignalingOutbox::receive() {
    auto [ec, message] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return message;
}

void SignalingOutbox::close() { channel_->close(); }

void SignalingOutbox::finish() { channel_->try_send(boost::system::error_code{}, std::optional<SignalingMessage>()); }

}  // namespace mirovex
