// How often a viewer's "switch-screen" may rebuild its session's stream. A switch tears the
// session's encoder target down and builds it again on the new display, on the thread that
// delivers every message of the session's channels; a viewer asking for switches as fast as it
// can would keep that thread busy with nothing else, and its other channels would wait. So a
// session switches at most once per interval: a request inside the interval waits, the newest
// replacing an older one (which is dropped and counted), and runs when the interval is over.
// A viewer that switches from its menu never notices.
//
// Pure logic, time passed in. Thread-safe: the channel thread offers, the timer takes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvin::host {

class DisplaySwitchPacer {
public:
    // Long enough that a flood costs at most four rebuilds a second, short enough that a user
    // clicking through displays sees each switch.
    static constexpr int64_t kMinIntervalMs = 250;

    struct Decision {
        bool runNow = false;                  // switch now; the interval starts
        std::optional<int64_t> scheduleInMs;  // parked: run takeDue() after this long (once)
    };

    Decision offer(const std::string& sessionId, int displayIndex, int64_t nowMs);
    // The parked request of the session, taken when its time has come (the interval starts
    // again); none when nothing is parked.
    std::optional<int> takeDue(const std::string& sessionId, int64_t nowMs);
    // Sessions with a record (tests): one that is idle past its interval is forgotten at the
    // next offer, so ended sessions leave nothing behind.
    size_t sessionCount() const;
    // Requests replaced by a newer one before they ran.
    uint64_t dropped() const;

private:
    struct Session {
        int64_t lastRunMs = 0;
        std::optional<int> parked;
        bool scheduled = false;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    uint64_t dropped_ = 0;
};

}  // namespace quorvin::host
