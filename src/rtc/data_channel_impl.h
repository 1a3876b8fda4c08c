// What the peer connection and a data channel share. The channel's state
// and counters are atomics readable anywhere; its events go through one
// ordered queue per channel to the user's handlers.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "common/wake_signal.h"
#include "rtc/data_channel.h"

namespace mirovex::rtc {

namespace detail {

// The side of the peer connection a channel talks to.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    virtual Executor strand() const = 0;
    // On the strand: hand one message to SCTP.
    virtual void send_channel_message(const std::shared_ptr<DataChannel::Impl>& ch, uint32_t ppid, Bytes data) = 0;
    // Any thread.
    virtual void close_channel(const std::shared_ptr<DataChannel::Impl>& ch) = 0;
    // Any thread: a channel's receive queue became full (true) or has room
    // again (false). While any channel's queue is full, nothing more is read
    // from SCTP.
    virtual void receive_queue_full(bool full) = 0;
};

// A channel's receive queue: messages wait here until its message handler
// takes them. Past either limit the channel counts as full (one message may
// overshoot); it has room again below half of both.
constexpr size_t kReceiveQueueMessages = 1024;
constexpr size_t kReceiveQueueBytes = 4 * 1024 * 1024;

// Payload protocol identifiers of WebRTC data channels (RFC 8831).
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

}  // namespace detail

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
    Impl(Executor user_executor, std::string label, std::string protocol, std::weak_ptr<detail::ChannelHost> host)
        : label(std::move(label)), protocol(std::move(protocol)), host(std::move(host)), ex_(std::move(user_executor)) {}

    const std::string label;
    const std::string protocol;
    const std::weak_ptr<detail::ChannelHost> host;
    std::atomic<int> sid{-1};
    std::atomic<DataChannelState> state{DataChannelState::Connecting};
    std::atomic<size_t> buffered{0};
    std::atomic<size_t> max_message_size{65536};
    WakeSignal room;  // raised when the buffered amount drops
    // Set once the channel is closed on our side or was never taken: what
    // still arrives for it is dropped at once.
    std::atomic<bool> discard{false};
    std::atomic<bool> closed_by_peer{false};

    Task<> send(bool is_string, Bytes data);
    void sent(size_t bytes);  // on the strand, as SCTP takes bytes

    // Events, raised on the strand.
    void deliver_open();
    void deliver_message(DataChannelMessage m);
    void deliver_close();
    // Drops the messages waiting and every later one (the channel is closed
    // or nobody takes it).
    void discard_messages();

    void set_open_handler(Handler<> h);
    void set_message_handler(Handler<DataChannelMessage> h);
    void set_close_handler(Handler<> h);

private:
    struct Event {
        enum Kind { Open, Message, Close } kind;
        DataChannelMessage message;
    };
    void kick();  // with mutex_ held
    // With mutex_ held: the queue's counts changed; tells the host when the
    // queue became full or has room again.
    void update_fullness();
    static Task<> drain(std::shared_ptr<Impl> self);

    Executor ex_;
    std::mutex mutex_;
    Handler<> on_open_;
    Handler<DataChannelMessage> on_message_;
    Handler<> on_close_;
    std::deque<Event> events_;
    size_t queued_messages_ = 0, queued_bytes_ = 0;
    bool full_ = false;
    bool running_ = false;
    bool open_pending_ = false;
    bool finished_ = false;  // the close event was handled: handlers dropped
};

}  // namespace mirovex::rtc
