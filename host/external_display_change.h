// Displays changed outside the program (the user switched a mode, plugged a display in or
// out, moved one): every running capture is then of the wrong size or of a display that is
// gone. The display-events callback filters the notices, drops the echoes of the host's own
// mode changes, and schedules one handler, which lets the display system settle, rebuilds
// every streaming session's pipeline and reports the host's resolution state to the viewers.
//
// Threads: onNotice is called on the display-events source's thread and only filters, logs and
// arms the settle timer; the handler runs on a serial queue of its own (one thread), so at most
// one handler runs. A notice that arrives while the handler already rebuilds may have come
// after the rebuild read the displays, so the handler then runs once more. stop() cancels a
// pending settle and waits for a handler in progress; nothing runs after it returns. The mutex
// guards the phase and the flags; no hook is called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace quorvin::host {

class ExternalDisplayChange {
public:
    // Which notices matter: a mode change, a display added or removed, or the desktop's shape
    // changing; never the notice sent before a change.
    static bool relevant(uint32_t flags);

    struct Hooks {
        // How many of the host's own mode changes are in progress.
        std::function<int()> selfChangeDepth;
        // True when some session streams and the host-wide capture exists.
        std::function<bool()> streaming;
        // The host-wide rebuild and the report to every viewer.
        std::function<void()> rebuildAndReport;
    };

    // `settleMs`: how long the handler waits, on the process clock, for the display system to
    // finish a change before it acts.
    explicit ExternalDisplayChange(Hooks hooks, int64_t settleMs = kSettleMs);
    ~ExternalDisplayChange();
    ExternalDisplayChange(const ExternalDisplayChange&) = delete;
    ExternalDisplayChange& operator=(const ExternalDisplayChange&) = delete;

    void onNotice(uint32_t displayId, uint32_t flags);
    void stop();
    // A handler is scheduled or running.
    bool scheduled() const;

    // A layout change arrives as a burst of notices over about a tenth of a second; acting on
    // the first would read a half-made layout.
    static constexpr int64_t kSettleMs = 200;

private:
    enum class Phase { Idle, Settling, Running };
    void armLocked();
    void settled();

    const Hooks hooks_;
    const int64_t settleMs_;
    mutable std::mutex mutex_;
    Phase phase_ = Phase::Idle;
    bool changedAgain_ = false;
    bool stopped_ = false;
    platform::TimerHandle timer_;
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace quorvin::host
