// A mutex with a name that is poisoned when a holder fails while holding it
// (its guard is released during stack unwinding). The next `lock` then fails
// with an error whose message begins with the lock's name.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace mirovex {

class PoisonedLock : public Error {
public:
    explicit PoisonedLock(const std::string& name)
        : Error(name + " poisoned: a previous holder failed while holding it") {}
};

template <typename T>
class NamedMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
            o.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class NamedMutex;
        Guard(NamedMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        NamedMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit NamedMutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

    // Takes the lock; throws PoisonedLock when it is poisoned.
    Guard lock() {
        std::unique_lock<std::mutex> l(mutex_);
        if (poisoned_) throw PoisonedLock(name_);
        return Guard(this, std::move(l));
    }

    // Takes the lock; none when it is poisoned (for callers that skip quietly).
    std::optional<Guard> lock_unless_poisoned() {
        std::unique_lock<std::mutex> l(mutex_);
        if (poisoned_) return std::nullopt;
        return Guard(this, std::move(l));
    }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace mirovex
