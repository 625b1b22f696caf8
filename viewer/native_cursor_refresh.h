// The viewer's native cursor refresh: requests from any thread become one re-application of the
// native cursor on the main queue, spaced at least 33 ms apart while the cap is on; a request
// made while one is pending re-arms it for exactly one more. Every 5 s a summary line counts
// what the requests came to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "viewer/lifeline.h"

namespace quorvin::viewer {

// request() from any thread; the refresh and release run on the main thread. Every field the
// requests touch is atomic; there is no lock. Each scheduled refresh enters `owner` first, so none runs once the
// owner has ended.
class NativeCursorRefresh {
public:
    // The clock the spacing is measured on, looked up at each use.
    using ClockSource = platform::Clock& (*)();

    // What the refresh calls on the main thread, fixed at construction: re-apply the native
    // cursor of every window, answering how many windows were left alone as unchanged; release
    // the cached native cursors. Either may be empty.
    struct Hooks {
        std::function<uint64_t()> apply;
        std::function<void()> release;
    };

    NativeCursorRefresh(Hooks hooks, std::weak_ptr<Lifeline> owner, ClockSource clock = &platform::clock);
    NativeCursorRefresh(const NativeCursorRefresh&) = delete;
    NativeCursorRefresh& operator=(const NativeCursorRefresh&) = delete;

    void request(const char* reason);
    // Main thread only: releases the cached cursors and forgets a pending refresh.
    void release();

    // Totals since construction (the summary line counts each 5 s apart).
    uint64_t requests() const { return requests_.load(); }
    uint64_t scheduled() const { return scheduled_.load(); }
    uint64_t applied() const { return applied_.load(); }
    uint64_t deferred() const { return deferred_.load(); }
    uint64_t unchangedWindows() const { return unchanged_.load(); }
    uint64_t rearmed() const { return rearmed_.load(); }

private:
    // The six counters at one moment.
    struct Counts {
        uint64_t requests = 0, scheduled = 0, applied = 0, deferred = 0, unchanged = 0, rearmed = 0;
    };
    // Runs the refresh on the main queue, at once for 0, else after `delayMs`.
    void schedule(int64_t delayMs);
    void applyNow();
    // After an apply: the re-armed one, or the end of pending.
    void finishApply(bool cap);
    // The summary of the counts since the last one, when 5 s have passed (main thread).
    void summarizeIfDue();
    int64_t nowMs() const { return clock_().steadyMs(); }

    const Hooks hooks_;
    const std::weak_ptr<Lifeline> owner_;
    const ClockSource clock_;
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> scheduled_{0};
    std::atomic<uint64_t> deferred_{0};
    std::atomic<uint64_t> applied_{0};
    std::atomic<uint64_t> unchanged_{0};
    std::atomic<uint64_t> rearmed_{0};
    std::atomic<bool> pending_{false};
    std::atomic<bool> rearm_{false};
    std::atomic<int64_t> lastMs_{0};
    // The summary's own, main thread only.
    bool summarized_ = false;
    int64_t lastSummaryMs_ = 0;
    Counts reported_;
};

}  // namespace quorvin::viewer

namespace quorvin::viewer_presentation {
// Native cursor refreshes at least 33 ms apart: on unless QUORVIN_VIEWER_PRESENTATION_V2 or
// QUORVIN_VIEWER_NATIVE_CURSOR_REFRESH_CAP is exactly "0". Read once, and again after a test's
// switch override changed.
bool nativeCursorRefreshCapEnabled();
}  // namespace quorvin::viewer_presentation
