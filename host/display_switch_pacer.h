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

    // The kinds of rebuild: a newer request replaces a waiting one of its own kind only.
    enum class Work { DisplaySwitch, Resolution };
    using Task = std::function<void()>;

    struct Decision {
        Task runNow;                          // the lane was free: run this now, then finished()
        std::optional<int64_t> scheduleInMs;  // call takeDue() after this long (once)
    };

    // A request for the session's lane. Either it runs now (the lane is the caller's until
    // finished()), or it waits, replacing a waiting request of the same kind.
    Decision offer(const std::string& sessionId, Work work, Task task, int64_t nowMs);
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
    };
    struct Session {
        bool running = false;
        std::optional<int64_t> lastEndMs;  // none: the lane never ran
        std::vector<Waiting> waiting;      // oldest first, one per kind
        bool timerArmed = false;
    };
    // When the session's next request may start.
    static int64_t dueAtMs(const Session& s, int64_t nowMs);
    // Arms the lane's timer when something waits and nothing runs or is armed.
    static Decision armLocked(Session& s, int64_t nowMs);

    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    uint64_t dropped_ = 0;
};

}  // namespace quorvin::host
