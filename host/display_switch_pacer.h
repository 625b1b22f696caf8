// How often, and on which path, a viewer's requests may rebuild its session's stream. A
// "switch-screen" tears the session's encoder target down and builds it again on the new
// display; a match of the host's resolution ("viewer-screen" asking for it) or its restore
// starts every capture of the changed displays over. Each takes a capture start at least, and a
// viewer asking as fast as it can would keep the host doing nothing else. So each session has
// one lane for this work: one rebuild at a time, the next no sooner than an interval after the
// previous one ended (a capture start slower than the interval still leaves the interval free),
// and of the requests of one kind that wait, only the newest runs: the ones between are
// dropped (and counted). A viewer that switches from its menu never notices.
//
// A report of the resolution state rebuilds nothing, but what it reports is what the rebuilds
// ahead of it leave: it waits behind the lane's running and waiting work, and answers as soon
// as that has run, without an interval of its own and without pacing what follows it.
//
// Pure bookkeeping, time passed in; the caller runs the work. Thread-safe: the channel thread
// offers, the timer takes, whoever ran the work says when it finished.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::host {

class DisplaySwitchPacer {
public:
    // Long enough that a flood costs at most four rebuilds a second, short enough that a user
    // clicking through displays sees each switch.
    static constexpr int64_t kMinIntervalMs = 250;

    // The kinds of work: a newer request takes the place of a waiting one of its own kind only.
    // Report answers with the state the rebuilds ahead of it left.
    enum class Work { DisplaySwitch, Resolution, Report };
    using Task = std::function<void()>;

    struct Decision {
        Task runNow;                          // the lane was free: run this now, then finished()
        std::string what;                     // what runNow is, as offered (for the log)
        std::optional<int64_t> scheduleInMs;  // call takeDue() after this long (once)
    };

    // A request for the session's lane. Either it runs now (the lane is the caller's until
    // finished()), or it waits, taking the place of a waiting request of the same kind in the
    // order of the lane. `what` names the task in the decision that runs it.
    Decision offer(const std::string& sessionId, Work work, Task task, int64_t nowMs, std::string what = {});
    // The work the lane ran (from offer or takeDue) ended at `nowMs`; the next waiting request
    // is due a whole interval later.
    Decision finished(const std::string& sessionId, int64_t nowMs);
    // The timer of the lane fired: the oldest waiting request when its time has come (the lane
    // is then the caller's until finished()); otherwise nothing, and maybe a new timer.
    Decision takeDue(const std::string& sessionId, int64_t nowMs);

    // Sessions with a record (tests): one that is idle past its interval is forgotten at the
    // next offer, so ended sessions leave nothing behind.
    size_t sessionCount() const;
    // Requests replaced by a newer one before they ran.
    uint64_t dropped() const;
    // The session's lane runs nothing and nothing waits in it (tests).
    bool idle(const std::string& sessionId) const;

private:
    struct Waiting {
        Work work;
        Task task;
        std::string what;
    };
    struct Session {
        bool running = false;
        bool runningRebuild = false;       // what runs rebuilds (its end paces the next)
        std::optional<int64_t> lastEndMs;  // end of the last rebuild; none: the lane never rebuilt
        std::vector<Waiting> waiting;      // oldest first, one per kind
        bool timerArmed = false;
    };
    // When the session's next request of that kind may start.
    static int64_t dueAtMs(const Session& s, Work work, int64_t nowMs);
    // Hands the lane to `task`.
    static Decision runLocked(Session& s, Work work, Task task, std::string what);
    // Arms the lane's timer when something waits and nothing runs or is armed.
    static Decision armLocked(Session& s, int64_t nowMs);

    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    uint64_t dropped_ = 0;
};

}  // namespace quorvin::host
