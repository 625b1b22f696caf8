// Presentation pressure of one extra-display window: the stability gate that holds presentation
// back for a moment after the window moves, resizes, changes screen or desktop, is covered or
// uncovered, or after a severe wait for the display; the pressure figures the presenter raises;
// and the no-progress watchdog the render thread runs on every pass, which turns a blocked
// presenter into local pressure (the host lowers the display's frame rate) and a stalled decoder
// into a keyframe request. Pure logic on an injectable clock; it acts only through its hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace quorvin::viewer {

class SubDisplayFeed;

// The clock these classes read, looked up at each use, so a test's manual clock counts.
using PresentationClock = platform::Clock& (*)();

// What a taken gate arm counts as.
enum class GateArmCause { Space, Occlusion, Transition };
// "space-change" and "occlusion-change" are their own causes; every other reason (moves,
// resizes, screen changes, miniaturising) is a window transition.
GateArmCause gateArmCauseOf(const char* reason);

// The window's stability gate. Every member is atomic: the window's observers arm it on the main
// thread, the presenter arms it for severe waits and the render thread trims against it, while
// the summary takes its counters. suspendUntilMs only ever rises through compare-and-swap, except
// for the visibility rule, which lowers it.
class PresentationStabilityGate {
public:
    // Long enough for the window server to finish a move or resize, short enough that the
    // picture does not look frozen.
    static constexpr int64_t kTransitionSuspendMs = 400;
    // A drag sends dozens of moves a second; they extend the suspension at most this often.
    static constexpr int64_t kCoalesceMs = 500;
    // A drawable wait this long means the display is saturated: stop offering pictures a while.
    static constexpr int64_t kSevereWaitMs = 500;
    static constexpr int64_t kSevereSuspendMs = 1500;
    // Waits of seconds: the window was most likely hidden or the compositor stalled.
    static constexpr int64_t kCatastrophicWaitMs = 3000;
    static constexpr int64_t kCatastrophicSuspendMs = 5000;
    // A window the user can see again must show a picture promptly.
    static constexpr int64_t kVisibleCapMs = 250;

    // `label` names the window in log lines ("sub2").
    explicit PresentationStabilityGate(std::string label, PresentationClock clock = &platform::clock);

    // A window transition (main thread): taken when no suspension is in force, the last taken
    // transition arm is 500 ms or more ago (or in the future, or never happened); a taken arm
    // suspends for at least 400 ms, counts for its cause and moves the epoch. The rest count as
    // coalesced. Nothing happens, and false is answered, while the stability gate is switched off.
    bool armTransition(const char* reason);
    // The window's occlusion changed (main thread): arms "occlusion-change", and when the window
    // is visible now, lowers a running suspension to end at most 250 ms from now.
    void occlusionChanged(bool occluded);
    // A drawable wait of `waitMs` (severe when 500 ms or more; render thread): suspends for
    // 1500 ms, or 5000 ms from 3000 ms on. Neither the coalescing time nor the epoch moves.
    // False when the wait was not severe or the gate is switched off.
    bool armSevereWait(int64_t waitMs);

    // Whether presentation is suspended at `nowMs` (false while the gate is switched off).
    bool suspended(int64_t nowMs) const;
    // The render thread's trim: of `waiting` pictures, how many to drop (all but the newest
    // while suspended, else none); they count as gate drops.
    size_t trimCount(int64_t nowMs, size_t waiting);
    // A presentation the presenter refused because of the gate or a racing arm.
    void countRefusal();
    // The same counts, for a presenter and render thread that trim and refuse themselves.
    void countSkips(uint64_t n) { gateSkips_ += n; }
    void countDrops(uint64_t n) { gateDrops_ += n; }
    // Moves with every taken transition arm: a presentation that saw it change raced an arm.
    uint64_t transitionEpoch() const { return epoch_.load(); }

    int64_t suspendUntilMs() const { return suspendUntilMs_.load(); }
    int64_t lastArmMs() const { return lastArmMs_.load(); }
    int64_t lastTransitionArmMs() const { return lastTransitionArmMs_.load(); }
    int64_t lastVisibleMs() const { return lastVisibleMs_.load(); }

    // The summary's counters, each taken and reset to 0.
    struct Counters {
        uint64_t gateSkips = 0, gateDrops = 0, spaceArms = 0, occlusionArms = 0, severeWaitArms = 0,
                 transitionArms = 0, transitionCoalescedArms = 0;
        bool operator==(const Counters&) const = default;
    };
    Counters takeCounters();
    // The same without resetting (tests, diagnostics).
    Counters counters() const;

private:
    int64_t nowMs() const { return clock_().steadyMs(); }
    void raiseSuspendTo(int64_t untilMs);

    const std::string label_;
    const PresentationClock clock_;
    std::atomic<int64_t> suspendUntilMs_{0};
    std::atomic<int64_t> lastArmMs_{0};
    std::atomic<int64_t> lastTransitionArmMs_{0};
    std::atomic<int64_t> lastVisibleMs_{0};
    std::atomic<uint64_t> gateSkips_{0};
    std::atomic<uint64_t> gateDrops_{0};
    std::atomic<uint64_t> spaceArms_{0};
    std::atomic<uint64_t> occlusionArms_{0};
    std::atomic<uint64_t> severeWaitArms_{0};
    std::atomic<uint64_t> transitionArms_{0};
    std::atomic<uint64_t> transitionCoalescedArms_{0};
    std::atomic<uint64_t> epoch_{0};
};

// Local pressure and the peak wait ask the host for a lower frame rate; from this wait on the
// presenter is late enough that the host should hear of it.
inline constexpr int64_t kPresentPressureWaitMs = 32;
// The "no bound" peak of the cadence table: nothing to suggest.
inline constexpr int64_t kUnboundedWaitMs = std::numeric_limits<int64_t>::max();
// The frame rate the cadence response tiers suggest for a peak drawable wait: 50 in
// [100, 300) ms, 45 in [300, 600), 30 from 600 on; 0 below 100 ms and for the unbounded peak.
int32_t cadenceSuggestedFps(int64_t peakWaitMs);

// What the watchdog did in one pass (tests and the render thread's diagnostics).
struct NoProgressOutcome {
    bool upstreamStarved = false;      // the source went quiet: nothing armed
    int64_t localPressureUntilMs = 0;  // > 0: local pressure armed until then
    bool presenterStalledEntered = false;
    bool keyframeSuppressed = false;  // the session already holds a recovery keyframe in flight
    bool keyframeRequested = false;   // "bounded-no-progress" sent (or due, without an engine)
    bool hardResetArmed = false;      // armed in this pass
};

// One extra-display window's presentation state: the gate, the pressure figures the presenter
// and the watchdog raise and the feedback report takes, the window's occlusion, and the watchdog.
// Any thread: the main thread sets occlusion and arms the gate, the render thread presents and
// runs the watchdog, the feedback thread builds the report; every member is atomic.
class SubDisplayPresentation {
public:
    // The figures other stages own (the window's H.264 queue, its decode and render threads),
    // read when the watchdog or the report needs them; an empty one reads as 0 or false. Called
    // on the render thread and the feedback thread, so each must be safe there. The report may
    // still hold a window's presentation while the window closes: a source holds what it reads
    // (shared or weak), never a raw pointer into the window.
    struct Sources {
        std::function<size_t()> h264QueueLength;
        std::function<int64_t()> h264QueueAgeMs;
        std::function<int32_t()> h264Dropped;
        std::function<bool()> awaitingKeyframe;
        std::function<int32_t()> awaitReason;
        std::function<int64_t()> lastH264EnqueuedMs;
        // The queue's own backlog pressure (soft and hard backlogs), reported until that steady ms.
        std::function<int64_t()> queuePressureUntilMs;
        std::function<size_t()> renderQueueLength;
        std::function<int32_t()> decodedFrames;
        std::function<int32_t()> presentedFrames;
        std::function<int32_t()> renderDropped;
        std::function<int64_t()> lastDecodeOutputMs;
        std::function<int64_t()> lastPresentOkMs;
    };
    // What the watchdog does through the session and the render thread; empty ones are skipped.
    struct Actions {
        // True: the session still repairs a recovery keyframe for the display; ask nothing.
        std::function<bool(int displayIndex, const char* reason)> keyframeRequestSuppressed;
        std::function<void(int displayIndex, const char* reason)> requestKeyframe;
        // The window counts as frozen from `nowMs` (the freeze's first decode and present are
        // reported again).
        std::function<void(int64_t nowMs)> freezeEntered;
    };

    // Decoding for 1501 ms without output while frames keep coming is a stalled decoder.
    static constexpr int64_t kDecodeStallMs = 1501;
    // Frames enqueued this recently mean the host is still sending.
    static constexpr int64_t kFlowingMs = 801;
    static constexpr int64_t kFramesKeepComingMs = 501;
    static constexpr int64_t kBoundedNoProgressSpacingMs = 1501;
    static constexpr int64_t kStarvedAfterMs = 601;
    static constexpr int64_t kBlockedFromMs = 501;
    static constexpr int64_t kBlockedToMs = 1500;
    static constexpr int64_t kStalledAfterMs = 2001;
    static constexpr int64_t kHardResetAfterMs = 5001;
    // A backlog this deep is the queue's business (it trims), not the presenter's.
    static constexpr size_t kEncodedBacklogFrames = 30;
    static constexpr int64_t kLocalPressureMs = 1500;
    static constexpr int64_t kStalledPressureMs = 3000;
    // The peaks that report the 45 and the 30 fps tiers.
    static constexpr int64_t kBlockedPeakMs = 499;
    static constexpr int64_t kStalledPeakCapMs = 5000;
    // The watchdog's log lines at most this often per window.
    static constexpr int64_t kLogSpacingMs = 1001;

    SubDisplayPresentation(int displayIndex, Sources sources, Actions actions,
                           PresentationClock clock = &platform::clock);
    SubDisplayPresentation(const SubDisplayPresentation&) = delete;
    SubDisplayPresentation& operator=(const SubDisplayPresentation&) = delete;

    int displayIndex() const { return displayIndex_; }
    PresentationStabilityGate& gate() { return gate_; }
    // The sources and actions as they stand (a snapshot: a later update does not change it).
    std::shared_ptr<const Sources> sources() const;
    // Replaces some sources or actions, e.g. the render-side figures once the window's render
    // stage exists. Any thread; a pass or report under way keeps the ones it started with.
    void updateSources(const std::function<void(Sources&)>& change);
    void updateActions(const std::function<void(Actions&)>& change);

    // The pipeline starts: pressure, peak, blocked count, the stalled and hard-reset marks and
    // the keyframe spacing start over. The gate keeps its values.
    void pipelineStarted();

    // ---- the window (main thread) ----
    // The window's occlusion: stored, then the gate is armed (and capped when visible).
    void windowOcclusionChanged(bool occluded);
    bool windowOccluded() const { return occluded_.load(); }

    // ---- the presenter (render thread) ----
    // Local pressure is reported until at least `untilMs`.
    void noteLocalPressure(int64_t untilMs);
    int64_t localPressureUntilMs() const { return localPressureUntilMs_.load(); }
    // The peak drawable wait since the last report rises to `waitMs`.
    void raisePresentWaitPeak(int64_t waitMs);
    int64_t presentWaitPeakMs() const { return presentWaitPeakMs_.load(); }
    // The report takes the peak and resets it (feedback thread).
    int64_t takePresentWaitPeak() { return presentWaitPeakMs_.exchange(0); }
    // A presentation was refused (gate, cooldown, no drawable).
    void notePresentBlocked() { ++presentBlocked_; }
    uint64_t presentBlocked() const { return presentBlocked_.load(); }
    // A picture was presented: the stalled state ends.
    void notePresented() { presenterStalled_ = false; }
    bool presenterStalled() const { return presenterStalled_.load(); }
    bool hardResetArmed() const { return hardResetArmed_.load(); }

    // ---- the watchdog (render thread, every pass) ----
    NoProgressOutcome evaluateSubNoProgress(int64_t nowMs);

private:
    template <class T>
    static T read(const std::function<T()>& source) {
        return source ? source() : T{};
    }

    const int displayIndex_;
    std::shared_ptr<const Actions> actions() const;

    mutable std::mutex hooksMutex_;  // guards the two pointers below, not what they point to
    std::shared_ptr<const Sources> sources_;
    std::shared_ptr<const Actions> actions_;
    PresentationStabilityGate gate_;
    std::atomic<bool> occluded_{false};
    std::atomic<int64_t> localPressureUntilMs_{0};
    std::atomic<int64_t> presentWaitPeakMs_{0};
    std::atomic<uint64_t> presentBlocked_{0};
    std::atomic<bool> presenterStalled_{false};
    std::atomic<bool> hardResetArmed_{false};
    std::atomic<int64_t> boundedNoProgressLastMs_{0};
    // The render thread's own: the spacing of the watchdog's log lines.
    int64_t lastStarvedLogMs_ = 0;
    int64_t lastBlockedLogMs_ = 0;
};

// The figures of a window's H.264 queue, read from its feed (held weakly: a feed that is gone
// reads as empty). The render-side figures stay for the window's render stage to fill.
SubDisplayPresentation::Sources feedSources(const std::shared_ptr<SubDisplayFeed>& feed);

}  // namespace quorvin::viewer
