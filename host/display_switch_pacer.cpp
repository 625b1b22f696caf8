// One lane of stream rebuilds per session: one at a time, paced from the end of the previous
// one, the newest waiting request of each kind the one that runs.
#include "host/display_switch_pacer.h"

#include <algorithm>
#include <iterator>

namespace quorvin::host {

int64_t DisplaySwitchPacer::dueAtMs(const Session& s, int64_t nowMs) {
    return s.lastEndMs ? *s.lastEndMs + kMinIntervalMs : nowMs;
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::armLocked(Session& s, int64_t nowMs) {
    Decision d;
    if (s.running || s.timerArmed || s.waiting.empty()) return d;
    s.timerArmed = true;
    d.scheduleInMs = std::max<int64_t>(0, dueAtMs(s, nowMs) - nowMs);
    return d;
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::offer(const std::string& sessionId, Work work, Task task,
                                                       int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A record idle past its interval says nothing any more: a fresh one behaves the same.
    for (auto i = sessions_.begin(); i != sessions_.end();) {
        const Session& s = i->second;
        const bool idle = !s.running && !s.timerArmed && s.waiting.empty() && dueAtMs(s, nowMs) <= nowMs;
        i = idle && i->first != sessionId ? sessions_.erase(i) : std::next(i);
    }
    Session& s = sessions_[sessionId];
    Decision d;
    if (!s.running && s.waiting.empty() && dueAtMs(s, nowMs) <= nowMs) {
        s.running = true;
        d.runNow = std::move(task);
        return d;
    }
    const auto same = std::find_if(s.waiting.begin(), s.waiting.end(), [&](const Waiting& w) { return w.work == work; });
    if (same != s.waiting.end()) {
        s.waiting.erase(same);
        ++dropped_;
    }
    s.waiting.push_back({work, std::move(task)});
    return armLocked(s, nowMs);
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::finished(const std::string& sessionId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return {};
    it->second.running = false;
    it->second.lastEndMs = nowMs;
    return armLocked(it->second, nowMs);
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::takeDue(const std::string& sessionId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return {};
    Session& s = it->second;
    s.timerArmed = false;
    if (s.running || s.waiting.empty()) return {};
    if (dueAtMs(s, nowMs) > nowMs) return armLocked(s, nowMs);
    Decision d;
    d.runNow = std::move(s.waiting.front().task);
    s.waiting.erase(s.waiting.begin());
    s.running = true;
    return d;
}

size_t DisplaySwitchPacer::sessionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

uint64_t DisplaySwitchPacer::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool DisplaySwitchPacer::idle(const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() || (!it->second.running && it->second.waiting.empty());
}

}  // namespace quorvin::host
