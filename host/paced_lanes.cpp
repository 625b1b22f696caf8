// One lane per key: one piece of work at a time, paced from the end of the previous one, the
// newest waiting request the one that runs.
#include "host/paced_lanes.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvin::host {

// submit() and resume() both feed drive(), which runs the task that offer() or takeDue() hands
// out, reports its end through finished() and arms the timer that leads back to resume(). The
// three bookkeeping methods change a lane under the lock and only return a Decision, so tasks and
// driver calls happen unlocked.
int64_t PacedLanes::dueAtMs(const Lane& lane, int64_t nowMs) const {
    return lane.lastEndMs ? *lane.lastEndMs + intervalMs_ : nowMs;
}

// Nothing is armed while work runs, because finished() arms then. With an interval of 250, an end
// at 1000 and now 1100, the delay is 150; an overdue lane gets 0.
PacedLanes::Decision PacedLanes::armLocked(Lane& lane, int64_t nowMs) const {
    Decision d;
    if (lane.running || lane.timerArmed || !lane.waiting) return d;
    lane.timerArmed = true;
    d.scheduleInMs = std::max<int64_t>(0, dueAtMs(lane, nowMs) - nowMs);
    return d;
}

PacedLanes::Decision PacedLanes::offer(const std::string& key, Task task, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A record idle past its interval says nothing any more: a fresh one behaves the same.
    for (auto i = lanes_.begin(); i != lanes_.end();) {
        const Lane& l = i->second;
        // A lane with an armed timer must stay: a fresh record would have lost timerArmed and
        // could get a second timer.
        const bool forgettable = !l.running && !l.timerArmed && !l.waiting && dueAtMs(l, nowMs) <= nowMs;
        i = forgettable && i->first != key ? lanes_.erase(i) : std::next(i);
    }
    Lane& lane = lanes_[key];
    Decision d;
    // A waiting request blocks this path even when the lane is due, so the new one replaces it
    // below and runs from the timer already armed.
    if (!lane.running && !lane.waiting && dueAtMs(lane, nowMs) <= nowMs) {
        lane.running = true;
        d.runNow = std::move(task);
        return d;
    }
    if (lane.waiting) ++replaced_;
    lane.waiting = std::move(task);
    return armLocked(lane, nowMs);
}

PacedLanes::Decision PacedLanes::finished(const std::string& key, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return {};
    it->second.running = false;
    it->second.lastEndMs = nowMs;
    return armLocked(it->second, nowMs);
}

PacedLanes::Decision PacedLanes::takeDue(const std::string& key, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return {};
    Lane& lane = it->second;
    // Cleared first, since armLocked() refuses to arm while it is set.
    lane.timerArmed = false;
    if (lane.running || !lane.waiting) return {};
    // A timer that fires early is armed again for the time left.
    if (dueAtMs(lane, nowMs) > nowMs) return armLocked(lane, nowMs);
    Decision d;
    // The exchange leaves waiting surely empty; a moved-from std::function has no specified state.
    d.runNow = std::exchange(lane.waiting, nullptr);
    lane.running = true;
    return d;
}

void PacedLanes::drive(const std::string& key, Decision decision, const Driver& driver) {
    const auto arm = [&](const Decision& d) {
        if (!d.scheduleInMs) return;
        // The key and driver are copied because the timer may fire after this call has returned.
        driver.after(*d.scheduleInMs, [this, key, driver] { resume(key, driver); });
    };
    if (decision.runNow) {
        const Task task = std::move(decision.runNow);
        // The lane is the key's again however the work ended; what waits is due from here.
        try {
            task();
        } catch (...) {
            arm(finished(key, driver.nowMs()));
            throw;
        }
        // Work that waited meanwhile goes through the timer even at delay 0, so one call runs at
        // most one task.
        decision = finished(key, driver.nowMs());
    }
    arm(decision);
}

void PacedLanes::submit(const std::string& key, Task task, const Driver& driver) {
    drive(key, offer(key, std::move(task), driver.nowMs()), driver);
}

void PacedLanes::resume(const std::string& key, const Driver& driver) { drive(key, takeDue(key, driver.nowMs()), driver); }

bool PacedLanes::idle(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(key);
    return it == lanes_.end() || (!it->second.running && !it->second.waiting);
}

size_t PacedLanes::laneCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lanes_.size();
}

uint64_t PacedLanes::replaced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
}

}  // namespace quorvin::host
