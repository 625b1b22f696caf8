// One lane per session (or for the host) and kind of work: one at a time, paced from the end of
// the previous one, the newest waiting request of each kind the one that runs.
#include "host/peer_action_pacer.h"

#include <algorithm>
#include <iterator>

namespace quorvin::host {

PeerActionPacer::Key PeerActionPacer::keyFor(const std::string& sessionId, PeerLane lane) {
    return {laneTraits(lane).hostWide ? std::string() : sessionId, lane};
}

int64_t PeerActionPacer::dueAtMs(const Lane& lane, PeerLane which, PeerAction action, int64_t nowMs) {
    // A trailing kind costs nothing that needs spacing: only its place in the lane holds it back.
    if (actionTraits(action).trailing) return nowMs;
    return lane.lastEndMs ? *lane.lastEndMs + laneTraits(which).intervalMs : nowMs;
}

PeerActionPacer::Decision PeerActionPacer::armLocked(Lane& lane, PeerLane which, int64_t nowMs) {
    Decision d;
    if (lane.running || lane.timerArmed || lane.waiting.empty()) return d;
    lane.timerArmed = true;
    d.scheduleInMs = std::max<int64_t>(0, dueAtMs(lane, which, lane.waiting.front().action, nowMs) - nowMs);
    return d;
}

PeerActionPacer::Decision PeerActionPacer::runLocked(Lane& lane, PeerAction action, Task task, std::string what) {
    lane.running = true;
    lane.runningPaces = !actionTraits(action).trailing;
    lane.runningAction = action;
    ++ran_[action];
    Decision d;
    d.runNow = std::move(task);
    d.action = action;
    d.what = std::move(what);
    return d;
}

PeerActionPacer::Decision PeerActionPacer::offer(const std::string& sessionId, PeerAction action, Task task,
                                                 int64_t nowMs, std::string what) {
    const PeerLane which = actionTraits(action).lane;
    const Key key = keyFor(sessionId, which);
    std::lock_guard<std::mutex> lock(mutex_);
    // A record idle past its interval says nothing any more: a fresh one behaves the same.
    for (auto i = lanes_.begin(); i != lanes_.end();) {
        const Lane& l = i->second;
        const bool forgettable = !l.running && !l.timerArmed && l.waiting.empty() &&
                                 (!l.lastEndMs || *l.lastEndMs + laneTraits(i->first.second).intervalMs <= nowMs);
        i = forgettable && i->first != key ? lanes_.erase(i) : std::next(i);
    }
    Lane& lane = lanes_[key];
    if (!lane.running && lane.waiting.empty() && dueAtMs(lane, which, action, nowMs) <= nowMs) {
        return runLocked(lane, action, std::move(task), std::move(what));
    }
    const auto same =
        std::find_if(lane.waiting.begin(), lane.waiting.end(), [&](const Waiting& w) { return w.action == action; });
    if (same != lane.waiting.end()) {
        ++replaced_;
        if (!actionTraits(action).trailing) {
            // The newer request takes the older one's place: what waits behind that one (a
            // report asked after it) still comes after the request that replaced it.
            same->task = std::move(task);
            same->what = std::move(what);
            return armLocked(lane, which, nowMs);
        }
        // A report answers with the state everything asked before it left: the newer one goes
        // behind the work asked between the two.
        lane.waiting.erase(same);
    }
    lane.waiting.push_back({action, std::move(task), std::move(what)});
    return armLocked(lane, which, nowMs);
}

PeerActionPacer::Lane* PeerActionPacer::findLocked(const std::string& sessionId, PeerLane which) {
    auto it = lanes_.find(keyFor(sessionId, which));
    return it == lanes_.end() ? nullptr : &it->second;
}

PeerActionPacer::Decision PeerActionPacer::finished(const std::string& sessionId, PeerLane which, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* found = findLocked(sessionId, which);
    if (!found) return {};
    Lane& lane = *found;
    if (!lane.running) return {};
    lane.running = false;
    // A trailing kind's end says nothing of the next work's: the interval still runs from the
    // last work that paces.
    if (lane.runningPaces) lane.lastEndMs = nowMs;
    lane.runningPaces = false;
    return armLocked(lane, which, nowMs);
}

PeerActionPacer::Decision PeerActionPacer::takeDue(const std::string& sessionId, PeerLane which, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* found = findLocked(sessionId, which);
    if (!found) return {};
    Lane& lane = *found;
    lane.timerArmed = false;
    if (lane.running || lane.waiting.empty()) return {};
    if (dueAtMs(lane, which, lane.waiting.front().action, nowMs) > nowMs) return armLocked(lane, which, nowMs);
    Waiting next = std::move(lane.waiting.front());
    lane.waiting.erase(lane.waiting.begin());
    return runLocked(lane, next.action, std::move(next.task), std::move(next.what));
}

void PeerActionPacer::drive(const std::string& sessionId, PeerLane lane, Decision decision, const Driver& driver) {
    const auto arm = [&](const Decision& d) {
        if (!d.scheduleInMs) return;
        driver.after(*d.scheduleInMs, [this, sessionId, lane, driver] { resume(sessionId, lane, driver); });
    };
    if (decision.runNow) {
        const Task task = std::move(decision.runNow);
        // The lane is free again however the work ended; what waits is due from here.
        try {
            task();
        } catch (...) {
            arm(finished(sessionId, lane, driver.nowMs()));
            throw;
        }
        decision = finished(sessionId, lane, driver.nowMs());
    }
    arm(decision);
}

void PeerActionPacer::submit(const std::string& sessionId, PeerAction action, Task task, const Driver& driver) {
    drive(sessionId, actionTraits(action).lane, offer(sessionId, action, std::move(task), driver.nowMs()), driver);
}

void PeerActionPacer::resume(const std::string& sessionId, PeerLane lane, const Driver& driver) {
    drive(sessionId, lane, takeDue(sessionId, lane, driver.nowMs()), driver);
}

bool PeerActionPacer::idle(const std::string& sessionId, PeerLane lane) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(keyFor(sessionId, lane));
    return it == lanes_.end() || (!it->second.running && it->second.waiting.empty());
}

size_t PeerActionPacer::laneCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lanes_.size();
}

uint64_t PeerActionPacer::replaced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
}

}  // namespace quorvin::host

namespace quorvin::host {

uint64_t PeerActionPacer::ran(PeerAction action) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = ran_.find(action);
    return it == ran_.end() ? 0 : it->second;
}

}  // namespace quorvin::host
