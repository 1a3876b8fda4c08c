#include "gui_win32/gui_model.h"

namespace mirovex {

GuiCommandChannel::Sender::Sender(std::shared_ptr<GuiCommandChannel> ch) : channel_(std::move(ch)) {
    if (channel_) {
        std::lock_guard<std::mutex> l(channel_->mutex_);
        ++channel_->senders_;
    }
}

GuiCommandChannel::Sender::~Sender() {
    if (!channel_) return;
    {
        std::lock_guard<std::mutex> l(channel_->mutex_);
        --channel_->senders_;
    }
    channel_->cv_.notify_all();
}

bool GuiCommandChannel::Sender::send(GuiCommand command) const {
    if (!channel_) return false;
    {
        std::lock_guard<std::mutex> l(channel_->mutex_);
        if (channel_->receiver_gone_) return false;
        channel_->queue_.push_back(std::move(command));
    }
    channel_->cv_.notify_all();
    return true;
}

GuiCommandChannel::Receiver::~Receiver() {
    if (!channel_) return;
    std::lock_guard<std::mutex> l(channel_->mutex_);
    channel_->receiver_gone_ = true;
    channel_->queue_.clear();
}

std::optional<GuiCommand> GuiCommandChannel::Receiver::receive() {
    std::unique_lock<std::mutex> l(channel_->mutex_);
    channel_->cv_.wait(l, [&] { return !channel_->queue_.empty() || channel_->senders_ == 0; });
    if (channel_->queue_.empty()) return std::nullopt;
    GuiCommand c = std::move(channel_->queue_.front());
    channel_->queue_.pop_front();
    return c;
}

std::optional<GuiCommand> GuiCommandChannel::Receiver::try_receive() {
    std::lock_guard<std::mutex> l(channel_->mutex_);
    if (channel_->queue_.empty()) return std::nullopt;
    GuiCommand c = std::move(channel_->queue_.front());
    channel_->queue_.pop_front();
    return c;
}

std::pair<GuiCommandChannel::Sender, GuiCommandChannel::Receiver> GuiCommandChannel::create() {
    auto ch = std::shared_ptr<GuiCommandChannel>(new GuiCommandChannel);
    return {Sender(ch), Receiver(ch)};
}

}  // namespace mirovex
