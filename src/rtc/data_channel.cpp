#include "rtc/data_channel_impl.h"

#include <boost/asio/detached.hpp>

#include "common/error.h"
#include "common/log.h"
#include "rtc/log_targets.h"

namespace mirovex::rtc {
namespace {

// Beyond this many queued bytes a send waits for room instead of queueing.
constexpr size_t kHighWater = 16 * 1024 * 1024;

}  // namespace

const char* to_string(DataChannelState s) {
    switch (s) {
        case DataChannelState::Connecting: return "connecting";
        case DataChannelState::Open: return "open";
        case DataChannelState::Closing: return "closing";
        default: return "closed";
    }
}

const std::string& DataChannel::label() const { return impl_->label; }
const std::string& DataChannel::protocol() const { return impl_->protocol; }
std::optional<uint16_t> DataChannel::id() const {
    int sid = impl_->sid.load();
    if (sid < 0) return std::nullopt;
    return static_cast<uint16_t>(sid);
}
DataChannelState DataChannel::ready_state() const { return impl_->state.load(); }
size_t DataChannel::buffered_amount() const { return impl_->buffered.load(); }
size_t DataChannel::max_message_size() const { return impl_->max_message_size.load(); }
bool DataChannel::closed_by_peer() const { return impl_->closed_by_peer.load(); }

Task<> DataChannel::send_text(std::string text) {
    Bytes data(text.begin(), text.end());
    co_await impl_->send(true, std::move(data));
}
Task<> DataChannel::send_binary(Bytes data) { co_await impl_->send(false, std::move(data)); }

void DataChannel::close() {
    impl_->discard_messages();
    if (auto host = impl_->host.lock()) host->close_channel(impl_);
}

void DataChannel::set_open_handler(Handler<> h) { impl_->set_open_handler(std::move(h)); }
void DataChannel::set_message_handler(Handler<DataChannelMessage> h) { impl_->set_message_handler(std::move(h)); }
void DataChannel::set_close_handler(Handler<> h) { impl_->set_close_handler(std::move(h)); }

Task<> DataChannel::Impl::send(bool is_string, Bytes data) {
    auto not_open = [this] { return Error::format("Data channel \"{}\" is not open", label); };
    if (state.load() != DataChannelState::Open) throw not_open();
    const size_t size = data.size();
    if (size > max_message_size.load())
        throw Error::format("Message of {} bytes exceeds the peer's limit of {} bytes", size, max_message_size.load());
    while (buffered.load() > kHighWater) {
        if (state.load() != DataChannelState::Open) throw not_open();
        co_await room.wait_for(std::chrono::milliseconds(50));
    }
    auto h = host.lock();
    if (!h || state.load() != DataChannelState::Open) throw not_open();
    uint32_t ppid = is_string ? (size ? detail::kPpidString : detail::kPpidStringEmpty)
                              : (size ? detail::kPpidBinary : detail::kPpidBinaryEmpty);
    if (size == 0) data = Bytes{0};  // SCTP carries no empty message: one byte stands for it
    buffered += size;
    asio::post(h->strand(), [h, self = shared_from_this(), ppid, data = std::move(data)]() mutable {
        h->send_channel_message(self, ppid, std::move(data));
    });
}

void DataChannel::Impl::sent(size_t bytes) {
    size_t cur = buffered.load();
    while (!buffered.compare_exchange_weak(cur, cur - std::min(cur, bytes))) {
    }
    room.raise();
}

void DataChannel::Impl::deliver_open() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (on_open_)
        events_.push_back({Event::Open, {}});
    else
        open_pending_ = true;
    kick();
}

void DataChannel::Impl::deliver_message(DataChannelMessage m) {
    std::lock_guard lock(mutex_);
    if (finished_ || discard.load()) return;
    ++queued_messages_;
    queued_bytes_ += m.data.size();
    events_.push_back({Event::Message, std::move(m)});
    update_fullness();
    kick();
}

void DataChannel::Impl::discard_messages() {
    std::lock_guard lock(mutex_);
    discard = true;
    std::erase_if(events_, [](const Event& e) { return e.kind == Event::Message; });
    queued_messages_ = queued_bytes_ = 0;
    update_fullness();
}

void DataChannel::Impl::update_fullness() {
    const bool full = full_ ? queued_messages_ >= detail::kReceiveQueueMessages / 2 || queued_bytes_ >= detail::kReceiveQueueBytes / 2
                            : queued_messages_ >= detail::kReceiveQueueMessages || queued_bytes_ >= detail::kReceiveQueueBytes;
    if (full == full_) return;
    full_ = full;
    if (auto h = host.lock()) h->receive_queue_full(full);
}

void DataChannel::Impl::deliver_close() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Messages nobody will read go; an open that was never seen is moot.
    if (!on_message_) {
        std::erase_if(events_, [](const Event& e) { return e.kind == Event::Message; });
        queued_messages_ = queued_bytes_ = 0;
        update_fullness();
    }
    open_pending_ = false;
    events_.push_back({Event::Close, {}});
    kick();
}

void DataChannel::Impl::set_open_handler(Handler<> h) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    on_open_ = std::move(h);
    if (on_open_ && open_pending_) {
        open_pending_ = false;
        events_.push_front({Event::Open, {}});  // the channel was open before anything queued
    }
    kick();
}

void DataChannel::Impl::set_message_handler(Handler<DataChannelMessage> h) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    on_message_ = std::move(h);
    kick();
}

void DataChannel::Impl::set_close_handler(Handler<> h) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    on_close_ = std::move(h);
    kick();
}

void DataChannel::Impl::kick() {
    if (running_ || events_.empty()) return;
    if (events_.front().kind == Event::Message && !on_message_) return;  // waits for a handler
    running_ = true;
    // Posted: starting the task here could run it at once, under the lock.
    asio::post(ex_, [self = shared_from_this()] {
        asio::co_spawn(asio::make_strand(self->ex_), drain(self), asio::detached);
    });
}

Task<> DataChannel::Impl::drain(std::shared_ptr<Impl> self) {
    for (;;) {
        Handler<> h;
        Handler<DataChannelMessage> hm;
        DataChannelMessage msg;
        bool closing = false;
        {
            std::lock_guard lock(self->mutex_);
            if (self->events_.empty() || (self->events_.front().kind == Event::Message && !self->on_message_)) {
                self->running_ = false;
                co_return;
            }
            Event e = std::move(self->events_.front());
            self->events_.pop_front();
            if (e.kind == Event::Open) {
                h = self->on_open_;
            } else if (e.kind == Event::Message) {
                hm = self->on_message_;
                msg = std::move(e.message);
                --self->queued_messages_;
                self->queued_bytes_ -= msg.data.size();
                self->update_fullness();
            } else {
                h = self->on_close_;
                closing = true;
                // Handlers may hold the channel: drop them to end the cycle.
                self->finished_ = true;
                self->on_open_ = nullptr;
                self->on_message_ = nullptr;
                self->on_close_ = nullptr;
                self->events_.clear();
                self->queued_messages_ = self->queued_bytes_ = 0;
                self->update_fullness();
            }
        }
        try {
            if (h)
                co_await h();
            else if (hm)
                co_await hm(std::move(msg));
        } catch (...) {
            log::error(log_target::kPeerConnection, "data channel \"{}\" handler failed: {}", self->label,
                       error_from_exception(std::current_exception()).message());
        }
        if (closing) {
            std::lock_guard lock(self->mutex_);
            self->running_ = false;
            co_return;
        }
    }
}

}  // namespace mirovex::rtc
