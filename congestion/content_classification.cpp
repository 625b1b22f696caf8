// The content classification rule: static, suspect and real motion, and the encode frame-rate
// cap each one allows.
#include "congestion/content_classification.h"

#include <algorithm>

namespace quorvin {

namespace {

// Real motion: the full rate on a near link; a far link cannot take it at once and ramps up
// from a modest start.
void activate(ContentDecision& d, const ContentInputs& in, const AdaptiveStreamingConfig& s) {
    if (in.farLink) {
        d.encodeFpsCap = s.wanActiveStartFps;
        d.next.fpsRampTimerMs = in.nowMs;
    } else {
        d.encodeFpsCap = in.targetFps;
        d.next.fpsRampTimerMs = 0;
        d.resetLanModel = true;
    }
}

// Active content while suspect: a sustained, clear or user-driven reading makes it real.
void suspectReading(ContentDecision& d, const ContentInputs& in, const AdaptiveStreamingConfig& s) {
    const int32_t ticksBefore = d.next.suspectTicks++;
    d.suspectTick = d.next.suspectTicks;
    d.suspectHighFrac = in.lastDirtyFraction >= kInstantActiveDirty;
    d.suspectSustained = ticksBefore > 1;
    if (!(d.suspectSustained || d.userInput || d.suspectHighFrac)) {
        d.transition = ContentTransition::SuspectTick;
        return;
    }
    d.transition = ContentTransition::SuspectToRealActive;
    d.next.mode = ContentMode::RealActive;
    d.next.suspectTicks = 0;
    d.next.suspectSinceMs = 0;
    activate(d, in, s);
    d.reason = "CONTENT_REAL_ACTIVE";
}

// Active content after static: clear motion is real at once, a little change only suspect.
void staticReading(ContentDecision& d, const ContentInputs& in, const AdaptiveStreamingConfig& s) {
    if (in.lastDirtyFraction >= kInstantActiveDirty || d.userInput) {
        d.transition = ContentTransition::StaticToRealActive;
        d.next.mode = ContentMode::RealActive;
        activate(d, in, s);
        d.reason = "CONTENT_REAL_ACTIVE_INSTANT";
        return;
    }
    d.transition = ContentTransition::StaticToSuspect;
    d.next.mode = ContentMode::SuspectActive;
    d.next.suspectSinceMs = in.nowMs;
    d.next.suspectTicks = 1;
    d.encodeFpsCap = kSuspectFps;
    d.next.fpsRampTimerMs = 0;
    d.reason = "CONTENT_SUSPECT";
}

// Active content otherwise: bring a lowered cap back to the target, ramped on a far link.
void activeReading(ContentDecision& d, const ContentInputs& in, const AdaptiveStreamingConfig& s) {
    if (d.encodeFpsCap < in.targetFps && d.next.fpsRampTimerMs == 0) {
        if (in.farLink) {
            d.next.fpsRampTimerMs = in.nowMs;
        } else {
            d.encodeFpsCap = in.targetFps;
        }
        d.reason = "CONTENT_FPS_RESTORE";
    }
    if (d.next.fpsRampTimerMs != 0) {
        const int64_t periods = (in.nowMs - d.next.fpsRampTimerMs) / std::max(s.fpsRampIntervalMs, 1);
        const int64_t cap = s.wanActiveStartFps + static_cast<int64_t>(s.fpsRampStep) * periods;
        if (cap >= in.targetFps) {
            d.encodeFpsCap = in.targetFps;
            d.next.fpsRampTimerMs = 0;
        } else {
            d.encodeFpsCap = static_cast<int32_t>(cap);
        }
    }
}

// Quiet content: the cap decays towards the static rate, and after long enough it is static.
void quietReading(ContentDecision& d, const ContentInputs& in, const AdaptiveStreamingConfig& s) {
    ContentMemory& m = d.next;
    if (m.staticSinceMs == 0) m.staticSinceMs = in.nowMs;
    if (m.mode == ContentMode::SuspectActive) {
        // The suspicion ends with the motion; decay from the full rate as after real motion.
        m.mode = ContentMode::RealActive;
        m.suspectTicks = 0;
        m.suspectSinceMs = 0;
    }
    if ((m.mode == ContentMode::Unclassified || m.mode == ContentMode::RealActive) && d.encodeFpsCap > s.staticFps) {
        const int64_t periods = (in.nowMs - m.staticSinceMs) / std::max(s.fpsDecayIntervalMs, 1);
        const int64_t decayed = in.targetFps - static_cast<int64_t>(s.fpsDecayStep) * periods;
        d.encodeFpsCap = static_cast<int32_t>(std::max<int64_t>(decayed, s.staticFps));
        m.fpsRampTimerMs = 0;
    }
    if (m.mode != ContentMode::Static && in.nowMs - m.staticSinceMs >= s.staticAfterMs) {
        d.transition = ContentTransition::ToStatic;
        d.staticForMs = in.nowMs - m.staticSinceMs;
        d.fpsBeforeStatic = d.encodeFpsCap;
        m.mode = ContentMode::Static;
        d.encodeFpsCap = s.staticFps;
        m.fpsRampTimerMs = 0;
        m.suspectTicks = 0;
        m.suspectSinceMs = 0;
        d.reason = "CONTENT_STATIC";
    }
}

}  // namespace

ContentDecision classifyContent(const ContentMemory& memory, const ContentInputs& in, const AdaptiveStreamingConfig& s) {
    ContentDecision d;
    d.next = memory;
    d.encodeFpsCap = in.encodeFpsCap;

    if (!in.policyEnabled) {
        // The policy is off: nothing is classified and the cap never sits below the target.
        d.policyOff = true;
        d.next.mode = ContentMode::Unclassified;
        d.next.staticSinceMs = 0;
        d.next.fpsRampTimerMs = 0;
        d.next.suspectSinceMs = 0;
        d.next.suspectTicks = 0;
        d.encodeFpsCap = std::max(in.encodeFpsCap, in.targetFps);
        return d;
    }

    // A new stream's first seconds say nothing about its content.
    if (d.next.startMs == 0) {
        d.next.startMs = in.nowMs;
        d.graceStarted = true;
    }
    d.graceElapsedMs = in.nowMs - d.next.startMs;
    if (d.graceElapsedMs < s.contentGraceMs) {
        d.inGrace = true;
        return d;
    }

    d.userInput = in.lastUserInputMs != 0 && in.nowMs - in.lastUserInputMs < kUserInputActiveMs;
    d.emaActive = in.dirtyAverage >= s.activeDirtyThreshold;
    d.fracActive = in.lastDirtyFraction >= s.activeDirtyThreshold;
    d.active = d.emaActive || d.fracActive || d.userInput;

    if (!d.active) {
        quietReading(d, in, s);
        return d;
    }
    d.next.staticSinceMs = 0;
    switch (memory.mode) {
    case ContentMode::SuspectActive:
        suspectReading(d, in, s);
        break;
    case ContentMode::Static:
        staticReading(d, in, s);
        break;
    default:
        activeReading(d, in, s);
        break;
    }
    return d;
}

}  // namespace quorvin
