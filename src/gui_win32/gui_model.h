// What the main window shows (`GuiModel`, shared under one lock by the GUI
// thread, the GUI worker, its refresher and the change callback), the
// commands the window sends to the worker (`GuiCommand`) and the channel
// between them. Standard library only: the window's code builds on its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "signaling/remote_host_entry.h"

namespace mirovex {

struct AppContextData;
using AppContext = std::shared_ptr<AppContextData>;

// The GUI worker's runtime as the GUI thread sees it.
class GuiRuntime {
public:
    virtual ~GuiRuntime() = default;
    // Ends the running remote session from the worker runtime, without
    // waiting behind queued commands; the model says when it has ended.
    virtual void cut_remote_session() = 0;
    // Opens a viewer window for a host; its session runs on the worker runtime.
    virtual void open_viewer(const AppContext& context, const RemoteHostEntry& host) = 0;
};

struct GuiModel {
    std::shared_ptr<GuiRuntime> runtime;
    std::string device_name;
    std::string status_text;
    std::vector<RemoteHostEntry> hosts;
    std::optional<std::string> display_name;
    std::optional<std::string> notice;
    AppContext app_context;
    bool auth_is_host_only = false;
    bool pin_set = false;
    bool online = false;
    bool remote_active = false;
    bool notice_is_error = false;
    bool auth_busy = false;
    bool hosts_loading = false;
    bool autostart_enabled = false;
    bool autostart_blocked = false;
    // A cut asked for before the worker published `runtime`; the worker runs it then.
    bool cut_requested = false;
};

// The model behind its lock. A writer that fails while holding the lock
// poisons it; from then on `with` skips its function.
class SharedGuiModel {
public:
    explicit SharedGuiModel(GuiModel initial) : model_(std::move(initial)) {}

    // Runs `fn(model)` under the lock; false (and `fn` not run) when poisoned.
    template <typename F>
    bool with(F&& fn) {
        std::lock_guard<std::mutex> l(mutex_);
        if (poisoned_) return false;
        try {
            fn(model_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
        return true;
    }
    // A copy of the whole model; none when poisoned.
    std::optional<GuiModel> copy() {
        std::optional<GuiModel> out;
        with([&](GuiModel& m) { out = m; });
        return out;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    GuiModel model_;
};
using GuiModelPtr = std::shared_ptr<SharedGuiModel>;

struct SaveNameAndPin {
    std::string name;
    std::string pin;
};
struct SignIn {
    std::string provider;
    std::string name;
};
struct RegisterCode {
    std::string code;
    std::string name;
};
struct RefreshHosts {};
struct UnlinkAccount {};
// The session cut goes straight to the worker runtime (GuiRuntime), so it
// has no command here.
using GuiCommand = std::variant<SaveNameAndPin, SignIn, RegisterCode, RefreshHosts, UnlinkAccount>;

// An unbounded first-in first-out queue. Sending never blocks and fails only
// when the receiver is gone; receiving blocks and fails once every sender is
// gone and the queue is empty.
class GuiCommandChannel {
public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<GuiCommandChannel> ch);
        Sender(const Sender& o) : Sender(o.channel_) {}
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&& o) noexcept : channel_(std::move(o.channel_)) {}
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                Sender released(std::move(*this));
                channel_ = std::move(o.channel_);
            }
            return *this;
        }
        ~Sender();
        bool send(GuiCommand command) const;

    private:
        std::shared_ptr<GuiCommandChannel> channel_;
    };
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<GuiCommandChannel> ch) : channel_(std::move(ch)) {}
        Receiver(Receiver&&) = default;
        ~Receiver();
        std::optional<GuiCommand> receive();
        // The next command if one is queued, without waiting.
        std::optional<GuiCommand> try_receive();

    private:
        std::shared_ptr<GuiCommandChannel> channel_;
    };

    // A new channel with one sender and its receiver.
    static std::pair<Sender, Receiver> create();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<GuiCommand> queue_;
    int senders_ = 0;
    bool receiver_gone_ = false;
};

}  // namespace mirovex
