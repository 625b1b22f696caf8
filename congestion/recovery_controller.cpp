// The controller's side of keyframe recovery: authorising the viewer's repair requests (with the
// recovery hold and its distress overrides), recording viewer recovery evidence and the storm
// guard, the effects of a fired keyframe, the viewer freeze mask and the pipeline reset.
#include <algorithm>
#include <string>
#include <string_view>

#include "congestion/congestion_controller.h"
#include "congestion/external_idr_gate.h"
#include "congestion/recovery_policy.h"

namespace quorvin {

namespace {

// Two "viewer-soft-resync" requests this close together mean the viewer is in distress.
constexpr int64_t kDistressWindowMs = 3500;
// How long one distress signal holds the recovery hold open.
constexpr int64_t kRecoveryHoldMs = 5000;
// In fixed-quality mode keyframes are only de-duplicated, not spaced.
constexpr int64_t kFixedQualityIdrSpacingMs = 50;
// A fired keyframe keeps grant changes back for this long, so the encoder is not reconfigured
// while the repair is still travelling.
constexpr int64_t kRecoveryApplyCooldownMs = 1500;
// A repair keyframe silences the self-heal check for a while: short for the generic repairs,
// longer for everything else, which already changed the stream on purpose.
constexpr int64_t kSelfHealQuietShortMs = 3000;
constexpr int64_t kSelfHealQuietLongMs = 5000;
constexpr int64_t kSelfHealEpisodeTtlMs = 4000;
constexpr int64_t kStormGuardMs = 2000;
constexpr int64_t kPipelineGraceMs = 5000;
// The startup deadline is set this far ahead when a startup state is entered.
constexpr int64_t kStartupWindowMs = 20000;

constexpr int32_t kFreezeBits = 32;

const char* orUnknown(const std::string& text) { return text.empty() ? "unknown" : text.c_str(); }

int freezeBit(int32_t displayIndex) { return displayIndex >= 0 && displayIndex < kFreezeBits ? displayIndex : 0; }

// The "EXTERNAL-IDR" line of a request outside a settled WAN tier.
void logExternalIdrVerdict(const ExternalIdrVerdict& v, const char* shown, bool distress, int overrideCount,
                           const char* pendingReason, int64_t pendingEtaMs) {
    using C = CongestionController;
    const int d = distress ? 1 : 0;
    const long long elapsed = static_cast<long long>(v.elapsedMs);
    const long long remaining = static_cast<long long>(v.remainingMs);
    switch (v.gate) {
    case ExternalIdrGate::StartupPendingRoute:
        C::CLog("EXTERNAL-IDR suppress: reason=%s gate=startup-pending-route distress=%d", shown, d);
        return;
    case ExternalIdrGate::IdrPending:
        C::CLog("EXTERNAL-IDR suppress: reason=%s gate=idr-pending pending=%s eta=%lldms distress=%d", shown,
                pendingReason, static_cast<long long>(pendingEtaMs), d);
        return;
    case ExternalIdrGate::InFlight:
        if (v.distressOverride) {
            C::CLog("EXTERNAL-IDR allow: reason=%s gate=distress-override prev=idr-in-flight elapsed=%lldms override#%d",
                    shown, elapsed, overrideCount);
        } else {
            C::CLog("EXTERNAL-IDR suppress: reason=%s gate=idr-in-flight elapsed=%lldms distress=%d", shown, elapsed, d);
        }
        return;
    case ExternalIdrGate::RecentIdrCooldown:
        if (v.distressOverride) {
            C::CLog("EXTERNAL-IDR allow: reason=%s gate=distress-override prev=recent-idr-cooldown remaining=%lldms "
                    "override#%d",
                    shown, remaining, overrideCount);
        } else {
            C::CLog("EXTERNAL-IDR suppress: reason=%s gate=recent-idr-cooldown remaining=%lldms distress=%d", shown,
                    remaining, d);
        }
        return;
    case ExternalIdrGate::MinInterval:
        if (v.distressOverride) {
            C::CLog("EXTERNAL-IDR allow: reason=%s gate=distress-override prev=min-interval remaining=%lldms override#%d",
                    shown, remaining, overrideCount);
        } else {
            C::CLog("EXTERNAL-IDR suppress: reason=%s gate=min-interval remaining=%lldms distress=%d", shown, remaining,
                    d);
        }
        return;
    case ExternalIdrGate::None:
        C::CLog("EXTERNAL-IDR allow: reason=%s distress=%d", shown, d);
        return;
    }
}

}  // namespace

// ---- Authorisation of a viewer's repair request ----

bool CongestionController::authorizeExternalRecoveryIdr(const char* rawReason) {
    Lock lk(*this);
    const int64_t now = nowMs();
    const bool empty = rawReason == nullptr || *rawReason == '\0';
    const std::string reasonText = empty ? std::string("viewer-soft-resync") : std::string(rawReason);
    const std::string shownText = sanitizeReasonText(reasonText);
    const char* shown = shownText.c_str();
    const int64_t sinceIdr = now - idr_.lastConfirmedMs;

    if (wan_.tierActive && startup_.state == kStartupSettled) {
        if (idr_.pending) {
            CLog("EXTERNAL-IDR suppress: reason=%s gate=idr-pending pending=%s eta=%lldms (lock-simplify)", shown,
                 idr_.pendingReason.c_str(), static_cast<long long>(std::max<int64_t>(0, idr_.pendingDueMs - now)));
            return false;
        }
        if (sinceIdr >= kFixedQualityIdrSpacingMs) {
            CLog("EXTERNAL-IDR authorize=1 reason=%s (lock-simplify)", shown);
            return true;
        }
        CLog("EXTERNAL-IDR suppress: reason=%s gate=lock-simplify-cooldown remaining=%lldms", shown,
             static_cast<long long>(kFixedQualityIdrSpacingMs - sinceIdr));
        return false;
    }

    if (recovery_.holdUntilMs > 0 && now >= recovery_.holdUntilMs) {
        CLog("RECOVERY-HOLD exit: reason=ttl duration=%lldms overrides=%d",
             static_cast<long long>(now - recovery_.holdStartMs), recovery_.holdOverrides);
        recovery_.holdUntilMs = 0;
        recovery_.holdOverrides = 0;
        recovery_.distressTimes.clear();
    }

    const bool softResync = reasonText == "viewer-soft-resync";
    if (softResync) {
        while (!recovery_.distressTimes.empty() && recovery_.distressTimes.front() < now - kDistressWindowMs) recovery_.distressTimes.pop_front();
        recovery_.distressTimes.push_back(now);
        if (recovery_.distressTimes.size() > 1) {
            const int count = static_cast<int>(recovery_.distressTimes.size());
            if (recovery_.holdUntilMs <= now) {
                recovery_.holdStartMs = now;
                recovery_.holdOverrides = 0;
                CLog("RECOVERY-HOLD enter: reason=viewer-distress count=%d span=%lldms ttl=%lldms", count,
                     static_cast<long long>(now - recovery_.distressTimes.front()), static_cast<long long>(kRecoveryHoldMs));
            } else {
                CLog("RECOVERY-HOLD extend: count=%d new-ttl=%lldms", count, static_cast<long long>(kRecoveryHoldMs));
            }
            recovery_.holdUntilMs = now + kRecoveryHoldMs;
        }
    }
    const bool distress = softResync && now < recovery_.holdUntilMs;

    // The gates, in their fixed order; a distress override is counted against the hold.
    ExternalIdrInputs in;
    in.nowMs = now;
    in.startupPendingRoute = startup_.state == kStartupRebootstrap;
    in.idrPending = idr_.pending;
    in.idrSentMs = idr_.sentMs;
    in.distress = distress;
    in.lastDistressOverrideMs = recovery_.lastDistressOverrideMs;
    in.recoveryCooldownUntilMs = quiet_.recoveryCooldownUntilMs;
    in.sinceIdrMs = sinceIdr;
    in.minIntervalMs = table().idrMinIntervalMs;
    const ExternalIdrVerdict v = decideExternalIdr(in);
    if (v.inFlightLapsed) {
        CLog("EXTERNAL-IDR in-flight lapsed: elapsed=%lldms (never judged)", static_cast<long long>(now - idr_.sentMs));
        idr_.sentMs = 0;
    }
    int overrideCount = 0;
    if (v.distressOverride) {
        recovery_.lastDistressOverrideMs = now;
        overrideCount = ++recovery_.holdOverrides;
    }
    logExternalIdrVerdict(v, shown, distress, overrideCount, idr_.pendingReason.c_str(),
                          std::max<int64_t>(0, idr_.pendingDueMs - now));
    return v.allow;
}

// ---- Recovery evidence and the storm guard ----

void CongestionController::recordExternalRecoveryEvidence(const char* reason) {
    if (reason == nullptr || *reason == '\0') return;
    if (!isRecoveryFamily(classifyRecoveryReason(reason))) return;
    // Only reasons of the table get here, so the text is one of ours; it is cleaned all the same,
    // as every text that may have come from the viewer is before it reaches a log line.
    noteViewerRecoverySignal(sanitizeReasonText(reason, kRecordReasonMaxChars));
}

void CongestionController::recordViewerRecoverySignal(const char* reason, int64_t now) {
    Lock lk(*this);
    const std::string shownText = sanitizeReasonText(reason);
    const char* shown = shownText.c_str();
    selfHeal_.lastViewerRecoverySignalMs = now;
    if (selfHeal_.episodeEndMs < now) {
        selfHeal_.episodeStartMs = now;
        CLog("SELF-HEAL-EPISODE open reason=%s ttl=%lldms", shown, static_cast<long long>(kSelfHealEpisodeTtlMs));
    } else {
        CLog("SELF-HEAL-EPISODE extend reason=%s ttl=%lldms", shown, static_cast<long long>(kSelfHealEpisodeTtlMs));
    }
    selfHeal_.episodeEndMs = now + kSelfHealEpisodeTtlMs;
    if (selfHeal_.suppressUntilMs < now + kSelfHealQuietShortMs) {
        selfHeal_.suppressUntilMs = now + kSelfHealQuietShortMs;
        selfHeal_.suppressReason = "viewer-soft-resync";
        CLog("SELF-HEAL-SUPPRESS reason=%s duration=%lldms", "viewer-soft-resync",
             static_cast<long long>(kSelfHealQuietShortMs));
    }
    if (switches_.recoveryStormGuard && quiet_.stormGuardUntilMs < now + kStormGuardMs) {
        quiet_.stormGuardUntilMs = now + kStormGuardMs;
        CLog("RECOVERY-STORM-GUARD arm reason=%s (internal) quietMs=2000", shown);
    }
    CLog("SELF-HEAL-EVIDENCE add reason=%s (viewer-recovery)", shown);
}

int64_t CongestionController::lastViewerRecoverySignalMs() const {
    Lock lk(*this);
    return selfHeal_.lastViewerRecoverySignalMs;
}

int64_t CongestionController::stormGuardUntilMs() const {
    Lock lk(*this);
    return quiet_.stormGuardUntilMs;
}

void CongestionController::resetCadenceBackoffForRecovery(const char* reason) {
    if (cadence_.backoffLevel == 0) return;
    CLog("SHADOW-CADENCE: backoff reset %d→0 reason=%s", cadence_.backoffLevel, reason);
    cadence_.backoffLevel = 0;
    cadence_.backoffMs = 0;
}

// ---- A keyframe was encoded ----

void CongestionController::confirmIdrFired(const char* reason) {
    Lock lk(*this);
    const int64_t now = nowMs();
    idr_.lastConfirmedMs = now;
    idr_.failCount = 0;
    idr_.sentMs = now;
    idr_.framesOkAtSend = 0;
    quiet_.recoveryCooldownUntilMs = now + kRecoveryApplyCooldownMs;
    if (reason == nullptr) return;

    // The reason may be the viewer's own text (reason passthrough): store and log it cleaned, cut
    // to what a record keeps.
    const std::string cleanText = sanitizeReasonText(reason, kRecordReasonMaxChars);
    const char* clean = cleanText.c_str();
    const std::string_view r(reason);

    if (r == "self-heal") {
        selfHeal_.lastFiredMs = now;
    } else {
        const int64_t quiet =
            r == "viewer-soft-resync" || r == "zero-frames" ? kSelfHealQuietShortMs : kSelfHealQuietLongMs;
        suppressSelfHeal(now + quiet, clean);
        if (isRecoveryFamily(classifyRecoveryReason(reason))) recordViewerRecoverySignal(reason, now);
    }

    // Whole names only: a viewer may choose any reason text (passthrough), and one that merely
    // contains a startup name must not settle the startup.
    const bool startupKeyframe = r == "startup-initial" || r == "startup-initial-idr";
    if (startupKeyframe) {
        startup_.state = kStartupSettled;
        startup_.idrFired = true;
        const int64_t elapsed = startup_.deadlineMs != 0 ? now - startup_.deadlineMs + kStartupWindowMs : 0;
        CLog("STARTUP-IDR-FIRED state=Settled reason=%s elapsed=%lldms", clean, static_cast<long long>(elapsed));
    }

    if (r != "self-heal") {
        if (selfHeal_.evidenceMs != 0) {
            CLog("SELF-HEAL-EVIDENCE reset reason=%s state=%s age=%llds", clean, networkStateName(lan_.netState),
                 static_cast<long long>((now - selfHeal_.evidenceMs) / 1000));
        }
        selfHeal_.evidenceMs = 0;
        selfHeal_.evidenceReason = cleanText;
        resetCadenceBackoffForRecovery(clean);
    }

    if (startupKeyframe) {
        // Delivered once the outermost lock is released, like every other controller callback.
        StartupNoticeCallback cb = startupNoticeCb_;
        if (cb) raiseCallback([cb, text = std::string(reason)] { cb(kStartupSettled, text); });
    }
}

// ---- Pipeline reset ----

void CongestionController::notifyPipelineReset() {
    Lock lk(*this);
    const int64_t now = nowMs();
    pipelineResetUntilMs_ = now + kPipelineGraceMs;
    CLog("notifyPipelineReset() — grace until +5s, clearing: feedbackHistory=%d lossRate=%.3f lossRate5s=%.3f "
         "zeroCount=%d",
         static_cast<int>(link_.feedbackHistory.size()), link_.loss1s, link_.loss5s, idr_.zeroFrameCount);
    link_.feedbackHistory.clear();
    link_.loss1s = 0.0;
    link_.loss5s = 0.0;
    idr_.zeroFrameCount = 0;
    if (selfHeal_.evidenceMs != 0) {
        CLog("SELF-HEAL-EVIDENCE reset reason=%s state=%s age=%llds", "pipeline-reset", networkStateName(lan_.netState),
             static_cast<long long>((now - selfHeal_.evidenceMs) / 1000));
    }
    selfHeal_.evidenceMs = 0;
    selfHeal_.evidenceReason = "pipeline-reset";
    // The old pipeline's evidence says nothing about the new one.
    selfHeal_.correlatedEvidenceMs = 0;
    selfHeal_.zeroFrameEvidenceMs = 0;
    selfHeal_.lastViewerRecoverySignalMs = 0;

    std::lock_guard<std::mutex> freeze(freezeMutex_);
    freeze_.mask = 0;
    freeze_.enterMs = 0;
    freeze_.exitMs = 0;
    freeze_.lastDisplay = 0;
    freeze_.bitEnterMs.fill(0);
    freeze_.source.clear();
    freeze_.cause.clear();
}

// ---- Viewer freeze mask ----

void CongestionController::lapseStaleFreezeBits(int64_t now) {
    if (freeze_.mask == 0) return;
    const int64_t timeout = recoverySwitches_.viewerProgressTimeoutMs;
    for (int bit = 0; bit < kFreezeBits; ++bit) {
        const uint32_t mask = 1u << bit;
        if ((freeze_.mask & mask) == 0) continue;
        const int64_t age = now - freeze_.bitEnterMs[static_cast<size_t>(bit)];
        if (age < timeout) continue;
        // A viewer that never reports the exit (it crashed, or the message was lost) must not
        // keep the session in distress for ever.
        freeze_.mask &= ~mask;
        freeze_.bitEnterMs[static_cast<size_t>(bit)] = 0;
        if (freeze_.mask == 0) freeze_.exitMs = now;
        CLog("FREEZE-LAPSE [display=%d mask=0x%x ageMs=%lld timeoutMs=%lld] no freeze exit from the viewer", bit,
             freeze_.mask, static_cast<long long>(age), static_cast<long long>(timeout));
    }
}

void CongestionController::notifyViewerFreezeEnter(const char* source, const char* cause, int32_t displayIndex) {
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> freeze(freezeMutex_);
    lapseStaleFreezeBits(now);
    const int bit = freezeBit(displayIndex);
    const uint32_t mask = 1u << bit;
    const bool duplicate = (freeze_.mask & mask) != 0;
    freeze_.mask |= mask;
    freeze_.bitEnterMs[static_cast<size_t>(bit)] = now;
    freeze_.enterMs = now;
    freeze_.lastDisplay = displayIndex;
    freeze_.source = sanitizeReasonText(source, kRecordReasonMaxChars);
    freeze_.cause = sanitizeReasonText(cause, kRecordReasonMaxChars);
    CLog("FREEZE-ENTER [src=%s cause=%s display=%d mask=0x%x%s]", orUnknown(freeze_.source), orUnknown(freeze_.cause),
         displayIndex, freeze_.mask, duplicate ? " (duplicate)" : "");
}

void CongestionController::notifyViewerFreezeExit(int32_t displayIndex) {
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> freeze(freezeMutex_);
    lapseStaleFreezeBits(now);
    const int bit = freezeBit(displayIndex);
    const uint32_t mask = 1u << bit;
    const bool wasSet = (freeze_.mask & mask) != 0;
    freeze_.mask &= ~mask;
    freeze_.bitEnterMs[static_cast<size_t>(bit)] = 0;
    int64_t duration = 0;
    if (wasSet && freeze_.mask == 0) {
        freeze_.exitMs = now;
        duration = freeze_.enterMs != 0 ? now - freeze_.enterMs : 0;
    }
    CLog("FREEZE-EXIT [src=%s cause=%s display=%d mask=0x%x%s%s]", orUnknown(freeze_.source), orUnknown(freeze_.cause),
         displayIndex, freeze_.mask, wasSet ? "" : " (spurious)",
         freeze_.mask != 0 ? " (partial)" : " (session clean)");
    if (freeze_.mask == 0 && duration > 0) {
        CLog("FREEZE-EPISODE duration=%lldms", static_cast<long long>(duration));
    }
}

CongestionController::ViewerFreezeSnapshot CongestionController::viewerFreezeSnapshot() {
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> freeze(freezeMutex_);
    lapseStaleFreezeBits(now);
    return ViewerFreezeSnapshot{freeze_.mask, freeze_.enterMs, freeze_.exitMs, freeze_.lastDisplay};
}

uint32_t CongestionController::viewerFreezeMask() { return viewerFreezeSnapshot().mask; }

bool CongestionController::viewerDisplayFrozen(int32_t displayIndex) {
    return (viewerFreezeMask() & (1u << freezeBit(displayIndex))) != 0;
}

}  // namespace quorvin
