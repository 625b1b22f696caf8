// The repair-keyframe gates of a viewer's request; see external_idr_gate.h. The controller
// updates its recovery hold, asks these gates and writes the verdict's line and stamps.
#include "congestion/external_idr_gate.h"

namespace quorvin {

namespace {

// A distressed viewer may break through a gate at most this often ...
constexpr int64_t kOverrideSpacingMs = 1000;
// ... and only past a keyframe that has been on its way for this long without helping.
constexpr int64_t kOverrideInFlightMs = 500;
// A keyframe is judged by the next feedback step, which clears its in-flight stamp. When no step
// runs (no reports, only zero-frame reports, a pipeline-reset grace) the stamp lapses after this
// long, so it cannot keep refusing every repair the viewer asks for.
constexpr int64_t kInFlightLapseMs = 10000;

}  // namespace

ExternalIdrVerdict decideExternalIdr(const ExternalIdrInputs& in) {
    ExternalIdrVerdict v;
    const int64_t now = in.nowMs;
    if (in.startupPendingRoute) {
        v.gate = ExternalIdrGate::StartupPendingRoute;
        return v;
    }
    if (in.idrPending) {
        v.gate = ExternalIdrGate::IdrPending;
        return v;
    }
    const bool overridePossible = in.distress && now - in.lastDistressOverrideMs >= kOverrideSpacingMs;
    // A gate a distressed viewer may break through.
    const auto held = [&](ExternalIdrGate gate, bool breakable) {
        v.gate = gate;
        v.distressOverride = breakable && overridePossible;
        v.allow = v.distressOverride;
        return v;
    };

    int64_t sentMs = in.idrSentMs;
    if (sentMs > 0 && now - sentMs >= kInFlightLapseMs) {
        v.inFlightLapsed = true;
        sentMs = 0;
    }
    if (sentMs > 0) {
        v.elapsedMs = now - sentMs;
        return held(ExternalIdrGate::InFlight, v.elapsedMs >= kOverrideInFlightMs);
    }
    if (now < in.recoveryCooldownUntilMs) {
        v.remainingMs = in.recoveryCooldownUntilMs - now;
        return held(ExternalIdrGate::RecentIdrCooldown, true);
    }
    if (in.sinceIdrMs >= in.minIntervalMs) {
        v.allow = true;
        return v;
    }
    v.remainingMs = in.minIntervalMs - in.sinceIdrMs;
    return held(ExternalIdrGate::MinInterval, true);
}

}  // namespace quorvin
