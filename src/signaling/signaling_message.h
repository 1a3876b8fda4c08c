// Messages of the signaling gateway: one JSON object with a string "type" per
// WebSocket text frame, the catalogue of types, the builders of the messages
// the host sends, and the outbox that carries them to the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/ice_candidate.h"
#include "common/json.h"
#include "common/runtime.h"

namespace mirovex {

// Incoming text frames longer than this (in bytes) are dropped by the host.
inline constexpr size_t kMaxIncomingFrameBytes = 98'304;
// An ICE candidate text longer than this is dropped.
inline constexpr size_t kMaxIceCandidateBytes = 4'096;

// Every type either role sends to or reads from the gateway.
enum class SignalingType {
    HelloChallenge,
    Auth,
    AuthOk,
    Error,
    Ping,
    RtcOffer,
    RtcAnswer,
    RtcIce,
    RtcHangup,
    AccountDeleted,
    TwoFaApproved,
    HostOffline,
};

// "hello_challenge" -> HelloChallenge; none for a name outside the catalogue.
std::optional<SignalingType> signaling_type_from_name(std::string_view name);
std::string_view signaling_type_name(SignalingType type);

// One gateway message: a JSON object whose "type" is a catalogued name.
class SignalingMessage {
public:
    // Throws Error unless `body` is an object whose "type" names a catalogued type.
    explicit SignalingMessage(Json body);

    SignalingType type() const { return type_; }
    const Json& body() const { return body_; }
    // Compact JSON with the keys of every object in ascending byte order.
    std::string encode() const { return to_compact_json(body_); }

private:
    Json body_;
    SignalingType type_;
};

// Reads one incoming text frame. None (drop it, reply nothing) when it is
// longer than `limit` bytes, is not a JSON document, is not an object with a
// string "type", or its type is not catalogued.
std::optional<SignalingMessage> decode_incoming_frame(std::string_view text, size_t limit = kMaxIncomingFrameBytes);

// The "candidate" member of "rtc_ice" (common/ice_candidate.h).
inline std::optional<IceCandidateInit> read_ice_candidate(const Json& record) { return ice_candidate_from_json(record); }
inline Json ice_candidate_json(const IceCandidateInit& c) { return ice_candidate_to_json(c); }

// Builders of the messages the host sends.
SignalingMessage ping_message();
SignalingMessage auth_message(std::string_view access_token, std::string_view device_id, uint64_t timestamp,
                              std::string_view signature_base64);
SignalingMessage rtc_hangup_message(std::string_view target_device_id, std::string_view session_id,
                                    std::string_view reason);
SignalingMessage rtc_answer_message(std::string_view target_viewer_id, std::string_view session_id,
                                    std::string_view dtls_signature_base64, std::string_view answer_sdp);
SignalingMessage rtc_ice_message(std::string_view target_device_id, std::string_view session_id,
                                 const IceCandidateInit& candidate);
// The viewer's offer: {"type","targetHostId","grantToken","sessionId","dtlsSignature","sdp":{"type":"offer","sdp"}}.
SignalingMessage rtc_offer_message(std::string_view target_host_id, std::string_view grant_token,
                                   std::string_view session_id, std::string_view dtls_signature_base64,
                                   std::string_view offer_sdp);

// The unbounded queue of one gateway connection's outgoing messages: many
// senders on any thread, one receiver (the pump that writes the socket).
// Messages of one sender leave in the order they were sent.
class SignalingOutbox {
    using Channel =
        asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<SignalingMessage>)>;

public:
    class Sender {
    public:
        // Queues the message; false (message dropped) once the outbox is closed.
        bool send(SignalingMessage message) const;
        bool is_open() const;

    private:
        friend class SignalingOutbox;
        explicit Sender(std::shared_ptr<Channel> ch) : channel_(std::move(ch)) {}
        std::shared_ptr<Channel> channel_;
    };

    explicit SignalingOutbox(Executor ex);
    SignalingOutbox(const SignalingOutbox&) = delete;
    SignalingOutbox& operator=(const SignalingOutbox&) = delete;
    ~SignalingOutbox();

    Sender sender() const { return Sender(channel_); }
    // The next message; none once the outbox is closed.
    Task<std::optional<SignalingMessage>> receive();
    // Closes the queue: later sends are dropped, a waiting receive ends.
    void close();
    // Marks the end of the queue: the receiver still gets every message
    // queued before this call, then none; later messages are never received.
    void finish();

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace mirovex
