// The extra-display window's stability gate, pressure figures and no-progress watchdog; see
// presentation_pressure.h.
#include "viewer/presentation_pressure.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "congestion/presentation_pressure.h"
#include "viewer/sub_display_feed.h"
#include "viewer/video_pipeline.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
// One string for both the suppression check and the keyframe request, so the two hooks are asked
// about the same reason.
constexpr const char* kBoundedNoProgress = "bounded-no-progress";

template <class T>
void raiseTo(std::atomic<T>& target, T value) {
    T seen = target.load();
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

template <class T>
void lowerTo(std::atomic<T>& target, T value) {
    T seen = target.load();
    while (value < seen && !target.compare_exchange_weak(seen, value)) {
    }
}

bool gateSwitchedOn() { return quorvin::viewer_presentation::presentationStabilityGateEnabled(); }

}  // namespace

// Matches the whole string, case included; null and every reason not listed here count as
// Transition.
GateArmCause gateArmCauseOf(const char* reason) {
    if (reason == nullptr) return GateArmCause::Transition;
    if (std::strcmp(reason, "space-change") == 0) return GateArmCause::Space;
    if (std::strcmp(reason, "occlusion-change") == 0) return GateArmCause::Occlusion;
    return GateArmCause::Transition;
}

// Takes the first tier whose half-open range holds the wait: a wait equal to a tier's maxPeakMs is
// outside that tier. 0 means that no tier applies, which is also the answer for kUnboundedWaitMs,
// tested before the ranges are looked at.
int32_t cadenceSuggestedFps(int64_t peakWaitMs) {
    namespace vp = quorvin::viewer_presentation;
    if (peakWaitMs == kUnboundedWaitMs) return 0;
    for (const auto& tier : vp::kCadenceResponseTiers) {
        if (peakWaitMs >= tier.minPeakMs && peakWaitMs < tier.maxPeakMs) return tier.fps;
    }
    return 0;
}

// ---- the gate ------------------------------------------------------------------------------

PresentationStabilityGate::PresentationStabilityGate(std::string label, PresentationClock clock)
    : label_(std::move(label)), clock_(clock) {}

void PresentationStabilityGate::raiseSuspendTo(int64_t untilMs) { raiseTo(suspendUntilMs_, untilMs); }

bool PresentationStabilityGate::armTransition(const char* reason) {
    if (!gateSwitchedOn()) return false;
    const int64_t now = nowMs();
    const int64_t last = lastTransitionArmMs_.load();
    // An arm is taken when there was none before, when the suspension has already run out, when
    // the clock reads earlier than the last arm, or when kCoalesceMs has passed. Without the `now
    // < last` case a clock that went back would give a negative distance and keep coalescing until
    // it caught up.
    const bool taken = last <= 0 || suspendUntilMs_.load() <= now || now < last || now - last >= kCoalesceMs;
    if (!taken) {
        // A coalesced arm leaves the deadline, the epoch and the time of the last arm as they are,
        // so a burst of transitions cannot push the coalescing window ahead of itself.
        ++transitionCoalescedArms_;
        return false;
    }
    lastTransitionArmMs_ = now;
    // Raised, not stored: a longer suspension left by a severe wait must not be cut short by a
    // transition.
    raiseSuspendTo(now + kTransitionSuspendMs);
    lastArmMs_ = now;
    switch (gateArmCauseOf(reason)) {
        case GateArmCause::Space: ++spaceArms_; break;
        case GateArmCause::Occlusion: ++occlusionArms_; break;
        case GateArmCause::Transition: ++transitionArms_; break;
    }
    // Advances for arms taken here; armSevereWait leaves the epoch alone.
    ++epoch_;
    Logger::log(LogLevel::Basic, kTag, "VIEWER-PRESENTATION-GATE display=%s reason=%s suspendMs=%lld", label_.c_str(),
                reason ? reason : "transition", static_cast<long long>(kTransitionSuspendMs));
    return true;
}

// Both directions arm the gate, but becoming visible then caps the suspension at kVisibleCapMs
// from now. The arm has to come first, since after the cap it could raise the deadline again.
void PresentationStabilityGate::occlusionChanged(bool occluded) {
    armTransition("occlusion-change");
    if (occluded) return;
    const int64_t now = nowMs();
    lastVisibleMs_ = now;
    // Applies also when the arm was coalesced, and to a deadline that a severe wait raised. A
    // deadline that is already nearer stays.
    lowerTo(suspendUntilMs_, now + kVisibleCapMs);
}

// Not coalesced, unlike armTransition: each wait of at least kSevereWaitMs counts and may push the
// deadline out. From kCatastrophicWaitMs on, the catastrophic length replaces the severe one.
bool PresentationStabilityGate::armSevereWait(int64_t waitMs) {
    if (waitMs < kSevereWaitMs || !gateSwitchedOn()) return false;
    const int64_t now = nowMs();
    const bool catastrophic = waitMs >= kCatastrophicWaitMs;
    const int64_t suspendMs = catastrophic ? kCatastrophicSuspendMs : kSevereSuspendMs;
    ++severeWaitArms_;
    raiseSuspendTo(now + suspendMs);
    lastArmMs_ = now;
    Logger::log(LogLevel::Basic, kTag, "VIEWER-PRESENTATION-GATE display=%s reason=%s suspendMs=%lld waitMs=%lld",
                label_.c_str(), catastrophic ? "catastrophic-wait" : "severe-wait", static_cast<long long>(suspendMs),
                static_cast<long long>(waitMs));
    return true;
}

// The deadline itself is outside the suspension: with 2000 stored, 1999 is suspended and 2000 is
// not. With the switch off the stored deadline has no effect.
bool PresentationStabilityGate::suspended(int64_t nowMs) const {
    return gateSwitchedOn() && nowMs < suspendUntilMs_.load();
}

// How many waiting frames to drop so that one remains: 5 waiting gives 4, while 0 or 1 gives 0.
// The drops are counted here, so the caller must drop exactly the number returned and not count
// them again.
size_t PresentationStabilityGate::trimCount(int64_t nowMs, size_t waiting) {
    if (waiting < 2 || !suspended(nowMs)) return 0;
    const size_t drop = waiting - 1;
    gateDrops_ += drop;
    return drop;
}

// A refused frame is both a skip and a drop, so gateDrops_ holds refusals and trimmed frames
// together.
void PresentationStabilityGate::countRefusal() {
    ++gateSkips_;
    ++gateDrops_;
}

// Each counter is read and zeroed in one step, so an increment made meanwhile lands in this result
// or the next. The counters are taken one after another, not as one snapshot. The values are
// positional and must keep the field order of Counters.
PresentationStabilityGate::Counters PresentationStabilityGate::takeCounters() {
    return {gateSkips_.exchange(0),     gateDrops_.exchange(0),      spaceArms_.exchange(0),
            occlusionArms_.exchange(0), severeWaitArms_.exchange(0), transitionArms_.exchange(0),
            transitionCoalescedArms_.exchange(0)};
}

PresentationStabilityGate::Counters PresentationStabilityGate::counters() const {
    return {gateSkips_.load(),     gateDrops_.load(),      spaceArms_.load(),
            occlusionArms_.load(), severeWaitArms_.load(), transitionArms_.load(),
            transitionCoalescedArms_.load()};
}

// ---- the window's presentation state -------------------------------------------------------

SubDisplayPresentation::SubDisplayPresentation(int displayIndex, Sources sources, Actions actions,
                                               PresentationClock clock)
    : displayIndex_(displayIndex),
      sources_(std::make_shared<const Sources>(std::move(sources))),
      actions_(std::make_shared<const Actions>(std::move(actions))),
      gate_("sub" + std::to_string(displayIndex), clock) {}

// The lock covers just the copy of the pointer. The caller then calls the hooks without it, on a
// set that stays alive and unchanged while the pointer is held.
std::shared_ptr<const SubDisplayPresentation::Sources> SubDisplayPresentation::sources() const {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    return sources_;
}

std::shared_ptr<const SubDisplayPresentation::Actions> SubDisplayPresentation::actions() const {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    return actions_;
}

// Copy, change, swap: readers holding the earlier set are undisturbed, and if `change` throws, the
// set in force stays. `change` runs with hooksMutex_ held, so it must not call sources(),
// actions() or either update method.
void SubDisplayPresentation::updateSources(const std::function<void(Sources&)>& change) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    auto next = std::make_shared<Sources>(*sources_);
    change(*next);
    sources_ = std::move(next);
}

void SubDisplayPresentation::updateActions(const std::function<void(Actions&)>& change) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    auto next = std::make_shared<Actions>(*actions_);
    change(*next);
    actions_ = std::move(next);
}

// Clears what belongs to one run of the pipeline, which lets the stalled entry and the hard reset
// be reported once more. The gate and the occlusion state carry over.
void SubDisplayPresentation::pipelineStarted() {
    localPressureUntilMs_ = 0;
    presentWaitPeakMs_ = 0;
    presentBlocked_ = 0;
    presenterStalled_ = false;
    hardResetArmed_ = false;
    boundedNoProgressLastMs_ = 0;
}

void SubDisplayPresentation::windowOcclusionChanged(bool occluded) {
    occluded_ = occluded;
    gate_.occlusionChanged(occluded);
}

void SubDisplayPresentation::noteLocalPressure(int64_t untilMs) { raiseTo(localPressureUntilMs_, untilMs); }

void SubDisplayPresentation::raisePresentWaitPeak(int64_t waitMs) { raiseTo(presentWaitPeakMs_, waitMs); }

// Three independent checks on one set of readings: local pressure, keyframe request, hard reset.
// One call can report several of them.
NoProgressOutcome SubDisplayPresentation::evaluateSubNoProgress(int64_t now) {
    NoProgressOutcome out;
    // Held to the end of the call, since `src` and `act` refer into them; a concurrent update
    // takes effect at the next evaluation.
    const std::shared_ptr<const Sources> sources = this->sources();
    const std::shared_ptr<const Actions> actions = this->actions();
    const Sources& src = *sources;
    const Actions& act = *actions;
    const int64_t sinceDecode = now - read(src.lastDecodeOutputMs);
    const int64_t sincePresent = now - read(src.lastPresentOkMs);
    const int64_t lastH264 = read(src.lastH264EnqueuedMs);
    const size_t h264Q = read(src.h264QueueLength);
    const size_t renderQ = read(src.renderQueueLength);
    const int64_t peak = presentWaitPeakMs_.load();
    // A stamp of 0 means that no frame was enqueued yet.
    const int64_t sinceH264 = lastH264 > 0 ? now - lastH264 : kUnboundedWaitMs;

    // Local pressure: a presenter that cannot keep up. A deep encoded backlog is the queue's to
    // trim, and a decoder that stalled while frames arrive is the keyframe stage's.
    const bool decoderStalled = sinceDecode >= kDecodeStallMs && sinceH264 < kFlowingMs;
    if (h264Q < kEncodedBacklogFrames && !decoderStalled) {
        const bool backlog = h264Q > 0 || renderQ > 0;
        const bool flowing = sinceH264 < kFlowingMs;
        // Nothing queued and nothing arriving: the presenter has nothing to show, so no pressure
        // is raised. The outcome is set at each evaluation; kLogSpacingMs limits just the log
        // line.
        if (sincePresent >= kStarvedAfterMs && !backlog && !flowing) {
            out.upstreamStarved = true;
            if (lastStarvedLogMs_ == 0 || now - lastStarvedLogMs_ >= kLogSpacingMs) {
                lastStarvedLogMs_ = now;
                Logger::log(LogLevel::Basic, kTag,
                            "SubDisplay[%d] upstream-starved sincePresent=%lldms sinceH264=%lldms h264Q=%d (no local "
                            "pressure armed)",
                            displayIndex_, static_cast<long long>(sincePresent), static_cast<long long>(sinceH264),
                            static_cast<int>(h264Q));
            }
        } else if (peak >= kPresentPressureWaitMs && (backlog || flowing)) {
            if (sincePresent >= kBlockedFromMs && sincePresent <= kBlockedToMs) {
                out.localPressureUntilMs = now + kLocalPressureMs;
                noteLocalPressure(out.localPressureUntilMs);
                raisePresentWaitPeak(kBlockedPeakMs);
                if (lastBlockedLogMs_ == 0 || now - lastBlockedLogMs_ >= kLogSpacingMs) {
                    lastBlockedLogMs_ = now;
                    Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] present-blocked %lldms (no IDR — local pressure cap=45)",
                                displayIndex_, static_cast<long long>(sincePresent));
                }
            } else if (sincePresent >= kStalledAfterMs) {
                out.localPressureUntilMs = now + kStalledPressureMs;
                noteLocalPressure(out.localPressureUntilMs);
                // The gap itself becomes the peak, up to kStalledPeakCapMs.
                raisePresentWaitPeak(std::min(sincePresent, kStalledPeakCapMs));
                // The pressure deadline is renewed at each evaluation, but the entry is reported
                // and logged once until pipelineStarted clears the flag.
                if (!presenterStalled_.exchange(true)) {
                    out.presenterStalledEntered = true;
                    Logger::log(LogLevel::Basic, kTag,
                                "SubDisplay[%d] presenter-stalled enter sincePresent=%lldms (no IDR — local pressure "
                                "cap=30)",
                                displayIndex_, static_cast<long long>(sincePresent));
                }
            }
        }
    }

    // A decoder that produces nothing while the host keeps sending needs a fresh keyframe.
    if (sinceDecode >= kDecodeStallMs && lastH264 > 0 && now - lastH264 < kFramesKeepComingMs &&
        now - boundedNoProgressLastMs_.load() >= kBoundedNoProgressSpacingMs) {
        // A suppressed request leaves the spacing stamp alone, so the next evaluation may ask
        // again at once.
        if (act.keyframeRequestSuppressed && act.keyframeRequestSuppressed(displayIndex_, kBoundedNoProgress)) {
            out.keyframeSuppressed = true;
        } else {
            boundedNoProgressLastMs_ = now;
            if (act.freezeEntered) act.freezeEntered(now);
            out.keyframeRequested = true;
            if (act.requestKeyframe) {
                act.requestKeyframe(displayIndex_, kBoundedNoProgress);
                Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] bounded-no-progress keyframe request (sinceDecode=%lldms)",
                            displayIndex_, static_cast<long long>(sinceDecode));
            }
        }
    }

    // Nothing decoded nor presented for five seconds: marked once per start for a reset.
    if (sinceDecode >= kHardResetAfterMs && sincePresent >= kHardResetAfterMs && !hardResetArmed_.exchange(true)) {
        out.hardResetArmed = true;
        Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] hard-no-progress reset armed sinceDecode=%lldms sincePresent=%lldms",
                    displayIndex_, static_cast<long long>(sinceDecode), static_cast<long long>(sincePresent));
    }
    return out;
}

// The hooks hold the feed weakly, so they do not keep it alive; each call locks it for its own
// duration and answers 0 or false once it is gone. The decode and present stamps and the render
// queue length are not set here.
SubDisplayPresentation::Sources feedSources(const std::shared_ptr<SubDisplayFeed>& feed) {
    const std::weak_ptr<SubDisplayFeed> weak = feed;
    SubDisplayPresentation::Sources s;
    s.h264QueueLength = [weak]() -> size_t {
        auto f = weak.lock();
        return f ? f->queued() : 0;
    };
    s.h264QueueAgeMs = [weak]() -> int64_t {
        auto f = weak.lock();
        return f ? f->queueAgeMs() : 0;
    };
    s.h264Dropped = [weak]() -> int32_t {
        auto f = weak.lock();
        return f ? f->droppedFrames() : 0;
    };
    s.awaitingKeyframe = [weak] {
        auto f = weak.lock();
        return f && f->awaitingKeyframe();
    };
    s.awaitReason = [weak]() -> int32_t {
        auto f = weak.lock();
        return f ? f->awaitReason() : 0;
    };
    // The 0 of an ended feed reads as "no frame enqueued yet" in evaluateSubNoProgress, so no
    // keyframe is requested for it.
    s.lastH264EnqueuedMs = [weak]() -> int64_t {
        auto f = weak.lock();
        return f ? f->lastEnqueuedMs() : 0;
    };
    s.queuePressureUntilMs = [weak]() -> int64_t {
        auto f = weak.lock();
        return f ? f->localPressureUntilMs() : 0;
    };
    return s;
}

}  // namespace quorvin::viewer
