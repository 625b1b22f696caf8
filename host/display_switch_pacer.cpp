// At most one display switch per session and interval; the newest request waits for the next.
#include "host/display_switch_pacer.h"

#include <iterator>

namespace quorvin::host {

DisplaySwitchPacer::Decision DisplaySwitchPacer::offer(const std::string& sessionId, int displayIndex, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A record idle past its interval says nothing any more: a fresh one behaves the same.
    for (auto i = sessions_.begin(); i != sessions_.end();) {
        const bool idle = !i->second.scheduled && nowMs - i->second.lastRunMs >= kMinIntervalMs;
        i = idle && i->first != sessionId ? sessions_.erase(i) : std::next(i);
    }
    auto [it, created] = sessions_.try_emplace(sessionId);
    Session& s = it->second;
    Decision d;
    if (!s.scheduled && (created || nowMs - s.lastRunMs >= kMinIntervalMs)) {
        s.lastRunMs = nowMs;
        d.runNow = true;
        return d;
    }
    if (s.parked) ++dropped_;
    s.parked = displayIndex;
    if (!s.scheduled) {
        s.scheduled = true;
        const int64_t wait = s.lastRunMs + kMinIntervalMs - nowMs;
        d.scheduleInMs = wait > 0 ? wait : 0;
    }
    return d;
}

std::optional<int> DisplaySwitchPacer::takeDue(const std::string& sessionId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return std::nullopt;
    Session& s = it->second;
    s.scheduled = false;
    std::optional<int> due = s.parked;
    s.parked.reset();
    if (due) s.lastRunMs = nowMs;
    return due;
}

size_t DisplaySwitchPacer::sessionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

uint64_t DisplaySwitchPacer::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

}  // namespace quorvin::host
