// A data channel: ordered and reliable, opened in band (DCEP), carrying
// whole text or binary messages up to the peer's maximum message size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/runtime.h"
#include "rtc/handler.h"

namespace mirovex::rtc {

enum class DataChannelState { Connecting, Open, Closing, Closed };
const char* to_string(DataChannelState s);

struct DataChannelMessage {
    bool is_string = false;
    Bytes data;
    std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class DataChannel {
public:
    struct Impl;
    explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    const std::string& label() const;
    const std::string& protocol() const;
    // The SCTP stream id, once the DTLS role has fixed it.
    std::optional<uint16_t> id() const;
    DataChannelState ready_state() const;
    // Bytes accepted by send and not yet handed to SCTP.
    size_t buffered_amount() const;
    // The largest message the peer accepts (its a=max-message-size).
    size_t max_message_size() const;
    // True once the peer has closed the channel (reset its stream) after it
    // was open; set before the close handler runs. A channel closed by us,
    // or with its connection or SCTP association, leaves it false.
    bool closed_by_peer() const;

    // Queues one message. Completes once it is queued; while more than
    // 16 MiB wait in the queue it first waits for room. Throws Error when the
    // channel is not open or the message exceeds max_message_size().
    Task<> send_text(std::string text);
    Task<> send_binary(Bytes data);

    // Closes the channel (both directions); idempotent, callable anywhere.
    // Messages not yet handled, and any that still arrive, are dropped.
    void close();

    // Handlers. The open handler also runs when set after the channel
    // opened (once); messages that arrive before a message handler is set
    // wait for it. After the close handler has run, all handlers are dropped.
    // Received messages wait in a bounded queue (1,024 messages or 4 MiB):
    // while a channel's queue is full nothing more is read from the
    // connection, so SCTP's flow control holds the peer back (on every
    // channel of the connection). A channel the peer opens while no
    // data-channel handler is set is closed at once.
    template <typename F>
    void on_open(F&& f) { set_open_handler(to_handler<>(std::forward<F>(f))); }
    template <typename F>
    void on_message(F&& f) { set_message_handler(to_handler<DataChannelMessage>(std::forward<F>(f))); }
    template <typename F>
    void on_close(F&& f) { set_close_handler(to_handler<>(std::forward<F>(f))); }
    void set_open_handler(Handler<> h);
    void set_message_handler(Handler<DataChannelMessage> h);
    void set_close_handler(Handler<> h);

    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirovex::rtc
