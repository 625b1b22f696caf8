// How often a viewer's repeated requests of one kind may make the host work. A viewer may send
// "request-audio" and "stop-audio", or its media endpoint and readiness, as fast as its link
// carries them, and each one the host acted on would restart the sound capture, punch holes,
// ask for keyframes or tell the server. So each key (a session and what it asks for) has one
// lane: one piece of work at a time, the next no sooner than an interval after the previous one
// ended, and of the requests that wait only the newest runs (it replaces the one waiting, which
// is dropped and counted). The state a flood ends in is the one its last request asked for, and
// the work it costs is bounded by the time it lasts, not by its length.
//
// Pure bookkeeping, time passed in; the caller runs the work (submit() and resume() run it on
// the calling thread and arm the lane's timer through the driver). Thread-safe: its lock is a
// leaf, never held while work runs or the driver is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvin::host {

class PacedLanes {
public:
    using Task = std::function<void()>;

    struct Decision {
        Task runNow;                          // the lane was free: run this now, then finished()
        std::optional<int64_t> scheduleInMs;  // call takeDue() after this long (once)
    };

    // What submit() and resume() need of their owner: the time, and a timer.
    struct Driver {
        std::function<int64_t()> nowMs;
        // Calls `work` once after `delayMs`, while the owner still runs then (else never).
        std::function<void(int64_t delayMs, Task work)> after;
    };

    explicit PacedLanes(int64_t intervalMs) : intervalMs_(intervalMs) {}
    PacedLanes(const PacedLanes&) = delete;
    PacedLanes& operator=(const PacedLanes&) = delete;

    // A request for the key's lane: it runs now (the lane is the caller's until finished()), or
    // waits, replacing the one waiting.
    Decision offer(const std::string& key, Task task, int64_t nowMs);
    // The work the lane ran ended at `nowMs`; what waits is due a whole interval later.
    Decision finished(const std::string& key, int64_t nowMs);
    // The lane's timer fired: what waits when its time has come (the lane is then the caller's
    // until finished()); otherwise nothing, and maybe a new timer.
    Decision takeDue(const std::string& key, int64_t nowMs);

    // offer() and what follows from it: the work runs on this thread when the lane is free, and
    // the lane's timer, when one is due, calls resume().
    void submit(const std::string& key, Task task, const Driver& driver);
    // The lane's timer fired (the driver's `after` calls it).
    void resume(const std::string& key, const Driver& driver);

    // Nothing runs in the key's lane and nothing waits there.
    bool idle(const std::string& key) const;
    // Keys with a record: one idle past its interval is forgotten at the next offer, so lanes of
    // ended sessions leave nothing behind.
    size_t laneCount() const;
    // Requests replaced by a newer one before they ran.
    uint64_t replaced() const;
    int64_t intervalMs() const { return intervalMs_; }

private:
    struct Lane {
        bool running = false;
        std::optional<int64_t> lastEndMs;  // none: the lane never ran
        Task waiting;                      // the newest request not yet run
        bool timerArmed = false;
    };
    int64_t dueAtMs(const Lane& lane, int64_t nowMs) const;
    Decision armLocked(Lane& lane, int64_t nowMs) const;
    // Runs what the decision says and what follows from it, then arms the timer if one is due.
    void drive(const std::string& key, Decision decision, const Driver& driver);

    const int64_t intervalMs_;
    mutable std::mutex mutex_;
    std::map<std::string, Lane> lanes_;
    uint64_t replaced_ = 0;
};

}  // namespace quorvin::host
