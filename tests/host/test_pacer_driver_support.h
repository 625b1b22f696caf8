// A manual stand-in for the pacing lanes' driver: time the caller moves, timers run in deadline
// order as it moves. Header-only so the host tests and the pacing benchmark share one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "host/peer_action_pacer.h"

namespace quorvin::host::pacer_test {

class ManualDriver {
public:
    PeerActionPacer::Driver driver() {
        return {[this] { return nowMs_; },
                [this](int64_t delayMs, PeerActionPacer::Task work) { timers_.emplace(nowMs_ + delayMs, std::move(work)); }};
    }
    // Moves time to `toMs`, running every timer due on the way.
    void advanceTo(int64_t toMs) {
        while (!timers_.empty() && timers_.begin()->first <= toMs) {
            auto first = timers_.begin();
            nowMs_ = first->first;
            PeerActionPacer::Task work = std::move(first->second);
            timers_.erase(first);
            work();
        }
        nowMs_ = toMs;
    }
    int64_t now() const { return nowMs_; }
    size_t timersArmed() const { return timers_.size(); }

private:
    int64_t nowMs_ = 1000;
    std::multimap<int64_t, PeerActionPacer::Task> timers_;
};

}  // namespace quorvin::host::pacer_test
