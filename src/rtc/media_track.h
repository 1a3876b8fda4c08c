// Media tracks: a local track that takes whole encoded H.264 samples and its
// RTP sender (with the RTCP that reaches it), and a remote track that yields
// the RTP packets it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/base64.h"
#include "common/runtime.h"
#include "rtc/media_engine.h"
#include "rtc/rtp.h"

namespace mirovex::rtc {

// One encoded picture: an Annex-B access unit and how long it lasts.
// (A constructor on purpose: see SessionDescription in peer_connection.h.)
struct Sample {
    Sample() = default;
    Sample(Bytes d, std::chrono::system_clock::time_point ts, std::chrono::nanoseconds dur)
        : data(std::move(d)), timestamp(ts), duration(dur) {}
    Bytes data;
    std::chrono::system_clock::time_point timestamp{};
    std::chrono::nanoseconds duration{};
};

namespace detail {
struct SenderCore;
struct ReceiverCore;
}  // namespace detail

class LocalSampleTrack {
public:
    LocalSampleTrack(CodecCapability codec, std::string id, std::string stream_id);

    const CodecCapability& codec() const { return codec_; }
    const std::string& id() const { return id_; }
    const std::string& stream_id() const { return stream_id_; }
    MediaKind kind() const { return MediaKind::Video; }

    // Sends the sample as one picture: H.264 packetised at an MTU of about
    // 1,200 bytes, the RTP timestamp advanced by the sample's duration at
    // 90 kHz. Before the connection is up the sample is dropped. Throws Error
    // once the peer connection has closed or failed.
    Task<> write_sample(Sample sample);

private:
    friend class PeerConnection;
    void bind(std::shared_ptr<detail::SenderCore> core);

    CodecCapability codec_;
    std::string id_, stream_id_;
    std::mutex mutex_;
    std::weak_ptr<detail::SenderCore> core_;
};

class RtpSender {
public:
    explicit RtpSender(std::shared_ptr<detail::SenderCore> core) : core_(std::move(core)) {}
    std::shared_ptr<LocalSampleTrack> track() const;
    uint32_t ssrc() const;
    // Reads the next RTCP compound packet that reached this sender (picture
    // loss indications, full intra requests, receiver reports) into `buffer`,
    // cut to its size, and returns its length. Throws Error once the sender
    // has stopped (peer connection closed or failed).
    Task<size_t> read_rtcp(std::span<uint8_t> buffer);

private:
    std::shared_ptr<detail::SenderCore> core_;
};

class RemoteTrack {
public:
    explicit RemoteTrack(std::shared_ptr<detail::ReceiverCore> core) : core_(std::move(core)) {}
    MediaKind kind() const { return MediaKind::Video; }
    uint32_t ssrc() const;
    CodecParameters codec() const;
    // The next RTP packet, in sequence order: after a gap the packets behind
    // it wait (up to 150 ms) while the gap is NACKed, then the gap is skipped.
    // Throws Error once the track has ended (peer connection closed or
    // failed). Packets that arrive while 4,096 wait unread are dropped.
    Task<RtpPacket> read_rtp();

private:
    std::shared_ptr<detail::ReceiverCore> core_;
};

}  // namespace mirovex::rtc
