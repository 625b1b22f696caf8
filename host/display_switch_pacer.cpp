// One lane of stream rebuilds per session: one at a time, paced from the end of the previous
// one, the newest waiting request of each kind the one that runs.
#include "host/display_switch_pacer.h"

#include <algorithm>
#include <iterator>

namespace quorvin::host {

int64_t DisplaySwitchPacer::dueAtMs(const Session& s, Work work, int64_t nowMs) {
    // A report costs no capture start: only its place behind the rebuilds holds it back.
    if (work == Work::Report) return nowMs;
    return s.lastEndMs ? *s.lastEndMs + kMinIntervalMs : nowMs;
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::armLocked(Session& s, int64_t nowMs) {
    Decision d;
    if (s.running || s.timerArmed || s.waiting.empty()) return d;
    s.timerArmed = true;
    d.scheduleInMs = std::max<int64_t>(0, dueAtMs(s, s.waiting.front().work, nowMs) - nowMs);
    return d;
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::runLocked(Session& s, Work work, Task task, std::string what) {
    s.running = true;
    s.runningRebuild = work != Work::Report;
    Decision d;
    d.runNow = std::move(task);
    d.what = std::move(what);
    return d;
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::offer(const std::string& sessionId, Work work, Task task,
                                                       int64_t nowMs, std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A record idle past its interval says nothing any more: a fresh one behaves the same.
    for (auto i = sessions_.begin(); i != sessions_.end();) {
        const Session& s = i->second;
        const bool idle =
            !s.running && !s.timerArmed && s.waiting.empty() && dueAtMs(s, Work::DisplaySwitch, nowMs) <= nowMs;
        i = idle && i->first != sessionId ? sessions_.erase(i) : std::next(i);
    }
    Session& s = sessions_[sessionId];
    if (!s.running && s.waiting.empty() && dueAtMs(s, work, nowMs) <= nowMs) {
        return runLocked(s, work, std::move(task), std::move(what));
    }
    // The newer request takes the older one's place: a report waiting behind a match still
    // comes after the match that replaced it.
    const auto same = std::find_if(s.waiting.begin(), s.waiting.end(), [&](const Waiting& w) { return w.work == work; });
    if (same != s.waiting.end()) {
        same->task = std::move(task);
        same->what = std::move(what);
        ++dropped_;
    } else {
        s.waiting.push_back({work, std::move(task), std::move(what)});
    }
    return armLocked(s, nowMs);
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::finished(const std::string& sessionId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return {};
    Session& s = it->second;
    if (!s.running) return {};
    s.running = false;
    // A report's end says nothing of the next rebuild's: the interval still runs from the last
    // rebuild.
    if (s.runningRebuild) s.lastEndMs = nowMs;
    s.runningRebuild = false;
    return armLocked(s, nowMs);
}

DisplaySwitchPacer::Decision DisplaySwitchPacer::takeDue(const std::string& sessionId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return {};
    Session& s = it->second;
    s.timerArmed = false;
    if (s.running || s.waiting.empty()) return {};
    if (dueAtMs(s, s.waiting.front().work, nowMs) > nowMs) return armLocked(s, nowMs);
    Waiting next = std::move(s.waiting.front());
    s.waiting.erase(s.waiting.begin());
    return runLocked(s, next.work, std::move(next.task), std::move(next.what));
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
