// Displays changed outside the program; see external_display_change.h.
#include "host/external_display_change.h"

#include <utility>

#include "base/logger.h"
#include "platform/display_events.h"

namespace quorvin::host {

namespace {
// Turns a burst of display notices into one host-wide rebuild. A notice that passes the filter
// takes the phase from Idle to Settling and arms a timer; the timer's task takes it to Running,
// asks the hooks with the mutex released, then returns to Idle or settles once more. Further
// notices arm no second timer. Once stop() has set stopped_, neither onNotice nor settled starts
// new work.
constexpr const char* kTag = "Host";
}  // namespace

bool ExternalDisplayChange::relevant(uint32_t flags) {
    using namespace quorvin::platform;
    // The begin flag wins: a notice that carries it together with a mode change is still refused.
    if (flags & kDisplayBeginConfiguration) return false;
    return (flags & (kDisplaySetMode | kDisplayAdded | kDisplayRemoved | kDisplayDesktopShapeChanged)) != 0;
}

ExternalDisplayChange::ExternalDisplayChange(Hooks hooks, int64_t settleMs)
    : hooks_(std::move(hooks)),
      settleMs_(settleMs),
      queue_(std::make_unique<platform::SerialQueue>("com.quorvin.display-change")) {}

ExternalDisplayChange::~ExternalDisplayChange() { stop(); }

void ExternalDisplayChange::onNotice(uint32_t displayId, uint32_t flags) {
    using namespace quorvin::platform;
    if (!relevant(flags)) return;
    const bool addRemove = (flags & (kDisplayAdded | kDisplayRemoved)) != 0;
    Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] display=0x%x flags=0x%x mode=%d topology=%d addRemove=%d",
                displayId, flags, (flags & kDisplaySetMode) ? 1 : 0, (flags & kDisplayDesktopShapeChanged) ? 1 : 0,
                addRemove ? 1 : 0);
    // A notice dropped for this count leaves no trace: the phase stays and changedAgain_ is not
    // set, even while a handler runs.
    const int depth = hooks_.selfChangeDepth();
    if (depth >= 1) {
        Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] Self-induced echo (count=%d) — dropping", depth);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (phase_ != Phase::Idle) {
        // During the settle the coming rebuild reads the displays after this change anyway;
        // once it runs, it may already have read them.
        if (phase_ == Phase::Running) changedAgain_ = true;
        Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] Another external-change handler already scheduled — dropping");
        return;
    }
    armLocked();
}

// The caller holds mutex_ and has seen stopped_ false; after stop() queue_ is null and must not be
// dereferenced.
void ExternalDisplayChange::armLocked() {
    phase_ = Phase::Settling;
    // The timer reaches the handler only through the queue, which stop() destroys first.
    timer_ = platform::after(settleMs_, *queue_, [this] { settled(); });
}

void ExternalDisplayChange::settled() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        phase_ = Phase::Running;
        // Cleared as the run begins, so only notices from here on ask for another one.
        changedAgain_ = false;
    }
    // Asked a second time, since the count was zero at the notice but may have risen during the
    // settle.
    if (hooks_.selfChangeDepth() >= 1) {
        Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] Self-induced transition started during settle — dropping");
    } else if (!hooks_.streaming()) {
        Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] No streaming sessions — skipped pipeline restart");
    } else {
        Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] Triggering host-wide transition pipeline");
        hooks_.rebuildAndReport();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Skipped runs come through here too. The stopped_ test matters because stop() may have moved
    // queue_ out while the hooks ran.
    if (!stopped_ && changedAgain_) {
        Logger::log(LogLevel::Basic, kTag, "[RES-EXT-CHANGE] Displays changed again during the restart — running once more");
        changedAgain_ = false;
        armLocked();
        return;
    }
    phase_ = Phase::Idle;
}

void ExternalDisplayChange::stop() {
    std::unique_ptr<platform::SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        timer_.cancel();
        // Moved out so that the queue is destroyed with the mutex free: a handler in progress
        // locks it once more at its end, and waiting for it under the lock would deadlock.
        queue = std::move(queue_);
    }
    // A repeated call, such as the destructor's after an explicit stop(), ends here.
    if (!queue) return;
    // Nothing queued runs any more (each task sees `stopped_`); destroying the queue waits for
    // a handler in progress.
    queue->cancelPending();
    queue.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    // A cancelled settle never reaches settled(), so without this scheduled() would stay true.
    phase_ = Phase::Idle;
}

bool ExternalDisplayChange::scheduled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_ != Phase::Idle;
}

}  // namespace quorvin::host
