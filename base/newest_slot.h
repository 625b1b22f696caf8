// One value on its way to a consumer that runs on another queue, where only the newest value
// matters (a clipboard text the peer sent, to be written on the main queue). However fast the
// producer offers, at most one drain task is outstanding and one value is held: a value that
// a newer one replaces before the drain took it is dropped and counted. So a peer's flood
// costs neither memory nor queued work, and whatever else waits on that queue (a stop request)
// is not stuck behind it.
//
// Thread-safe: offer() from any producer thread, take() from the drain task.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvin {

template <class T>
class NewestSlot {
public:
    struct Offered {
        bool postDrain = false;  // no drain is outstanding: the caller posts one now
        bool replaced = false;   // an older value was waiting and is dropped
    };

    Offered offer(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        Offered o;
        o.replaced = value_.has_value();
        if (o.replaced) ++dropped_;
        value_ = std::move(value);
        o.postDrain = !drainPosted_;
        drainPosted_ = true;
        return o;
    }

    // The drain task: the newest value, if any. Once it has been taken, the next offer posts a
    // drain of its own, so a value offered while the consumer works is never stranded.
    std::optional<T> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        drainPosted_ = false;
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }

    // The drain could not be posted (the queue is gone): the value is dropped with it, and the
    // next offer tries again.
    void drainRefused() {
        std::lock_guard<std::mutex> lock(mutex_);
        drainPosted_ = false;
        if (value_) ++dropped_;
        value_.reset();
    }

    // Values dropped since construction, replaced or refused.
    uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    bool waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    bool drainPosted_ = false;
    uint64_t dropped_ = 0;
};

}  // namespace quorvin
