// Rate-factor cap policy of one viewer target, and its coalescing and pressure-gate companions.
#include "capture/rf_cap_policy.h"

#include <algorithm>
#include <cstdlib>

namespace quorvin::rf_cap {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t ms(int64_t v) { return v * kNsPerMs; }

// x264 accepts rate factors up to 51; above 30 a still desktop picture visibly smears, which is
// why the stable cap stops there.
constexpr int kStableCapCeiling = 30;
constexpr int kMotionCapCeiling = 51;

// The leading decimal number of a capture switch, text that does not start with one counting as 0.
int64_t leadingOrZero(const char* value, int64_t fallback, int64_t lo, int64_t hi) {
    return quorvin::switches::leadingInteger(value, fallback, lo, hi, quorvin::switches::Garbage::Zero);
}


// A cap the tick applied less than this long ago has not reached the encoder's output yet;
// moving again on the same evidence would flap between the caps.
constexpr int64_t kRecentChangeNs = ms(100);
// After leaving motion the fading motion trend must not count as new motion for this long.
constexpr int64_t kStableHoldNs = ms(500);
// A large change has settled once no large frame came for this long and the picture is quiet.
constexpr int64_t kFastExitQuietNs = ms(120);
// Motion must last this long before calm may end it, and calm must last this long.
constexpr int64_t kMinMotionNs = ms(250);
constexpr int64_t kCalmExitNs = ms(600);

// Dirty levels (share of the picture changed per tick).
constexpr double kLargeChangeDirty = 0.35;   // a window opening, a page switch
constexpr double kHoldDirty = 0.3;           // keeps motion alive on its own
constexpr double kQuietDirty = 0.02;         // nothing worth a frame is changing
constexpr double kSettleDirty = 0.06;        // a coalesced change counts as settled
constexpr double kTrendEma = 0.08;
constexpr double kTrendDeltaEma = 0.05;
constexpr double kCalmEma = 0.015;
constexpr double kCalmDeltaEma = 0.01;

bool isSet(int64_t ns) { return ns != 0; }

bool recentChange(const RfCapState& s, int64_t now) {
    return isSet(s.lastCapChangeNs) && now - s.lastCapChangeNs < kRecentChangeNs;
}

uint64_t wholeMs(int64_t ageNs) { return ageNs > 0 ? static_cast<uint64_t>(ageNs / kNsPerMs) : 0; }

void resetCoalesceRun(RfCapState& s) {
    s.coalesceStartNs = 0;
    s.coalesceCount = 0;
    s.coalesceExpired = false;
}

void resetPressureRun(RfCapState& s) {
    s.pressureStartNs = 0;
    s.pressureCount = 0;
    s.pressureExpired = false;
}

// Forgets a large user-interface change once it has settled, and keeps the trend it leaves
// behind from counting as motion for the stable hold.
void settleLargeChange(RfCapState& s, int64_t now) {
    s.bigDirtySeen = false;
    s.uiTransitionUntilNs = 0;
    s.proofCount = 0;
    s.coalesceCount = 0;
    s.coalesceExpired = false;
    s.proofStartNs = 0;
    s.coalesceStartNs = 0;
    s.stableHoldUntilNs = now + kStableHoldNs;
}

// Leaves motion at once (a transition without motion evidence, or a settled large change).
RfCapDecision exitMotionNow(RfCapState& s, int64_t now, const RfCapSwitches& sw, const char* reason) {
    s.mode = kModeStable;
    s.calmSinceNs = 0;
    s.stableHoldUntilNs = now + kStableHoldNs;
    s.proofCount = 0;
    s.coalesceCount = 0;
    s.coalesceExpired = false;
    s.proofStartNs = 0;
    s.coalesceStartNs = 0;
    s.motionExits += 1;
    return {sw.stableCrfMax, kModeStable, true, reason};
}

// Leaves motion after a long enough calm period.
RfCapDecision exitMotionAfterCalm(RfCapState& s, const RfCapSwitches& sw) {
    s.mode = kModeStable;
    s.bigDirtySeen = false;
    s.coalesceExpired = false;
    s.proofCount = 0;
    s.coalesceCount = 0;
    s.uiTransitionUntilNs = 0;
    s.stableHoldUntilNs = 0;
    s.proofStartNs = 0;
    s.coalesceStartNs = 0;
    s.motionExits += 1;
    return {sw.stableCrfMax, kModeStable, true, "motion-exit"};
}

struct Signals {
    bool evidence = false;
    bool hold = false;
    bool inTransition = false;
    bool fastExit = false;
    bool calm = false;
    bool recent = false;
};

RfCapDecision stayInMotion(RfCapState& s, const RfCapInput& in, const Signals& sig, const RfCapSwitches& sw) {
    const int64_t now = in.nowNs;
    if (sig.evidence && sig.inTransition) {
        // Motion during the transition window is real motion, not the tail of one large change.
        s.bigDirtySeen = false;
        s.coalesceExpired = false;
        s.uiTransitionUntilNs = 0;
        s.coalesceStartNs = 0;
        s.coalesceCount = 0;
    } else if (sig.inTransition && !sig.recent) {
        return exitMotionNow(s, now, sw, "ui-transition-preserve");
    }
    if (sig.fastExit && !sig.recent) {
        s.bigDirtySeen = false;
        s.uiTransitionUntilNs = 0;
        return exitMotionNow(s, now, sw, "ui-settle-fast-exit");
    }
    if (sig.hold) {
        s.calmSinceNs = 0;
        return {0, kModeMotion, false, "motion-hold"};
    }
    if (sig.calm) {
        if (!isSet(s.calmSinceNs)) s.calmSinceNs = now;
        if (now - s.motionEnterNs < kMinMotionNs || now - s.calmSinceNs < kCalmExitNs || sig.recent) {
            return {0, kModeMotion, false, "motion"};
        }
        return exitMotionAfterCalm(s, sw);
    }
    s.calmSinceNs = 0;
    return {0, kModeMotion, false, "motion"};
}

RfCapDecision stayStable(RfCapState& s, const RfCapInput& in, const Signals& sig, const RfCapSwitches& sw) {
    const int64_t now = in.nowNs;
    if (sig.fastExit) settleLargeChange(s, now);

    if (!sig.evidence) {
        s.proofStartNs = 0;
        s.proofCount = 0;
        return {0, kModeStable, false, "stable"};
    }
    if (!isSet(s.proofStartNs)) {
        s.proofStartNs = now;
        s.proofCount = 1;
        return {0, kModeStable, false, sig.inTransition ? "ui-transition-motion-proof-start" : "motion-proof-start"};
    }
    s.proofCount += 1;
    // The dual-budget variant reacts faster because it only counts explicit scrolling as
    // evidence, which is far less likely to be a one-off.
    const uint32_t ticksNeeded = sw.dualBudget ? 2 : 3;
    const int64_t spanNeeded = sw.dualBudget ? ms(120) : ms(350);
    if (s.proofCount < ticksNeeded || sig.recent || now - s.proofStartNs < spanNeeded) {
        return {0, kModeStable, false, sig.inTransition ? "ui-transition-motion-proof-wait" : "motion-proof-wait"};
    }
    s.mode = kModeMotion;
    s.motionEnterNs = now;
    s.calmSinceNs = 0;
    if (sig.inTransition) {
        s.bigDirtySeen = false;
        s.uiTransitionUntilNs = 0;
    }
    s.proofStartNs = 0;
    s.proofCount = 0;
    s.motionEntries += 1;
    const char* reason = sig.inTransition ? "scroll-proof-override"
                         : in.scroll      ? "explicit-scroll-enter"
                                          : "sustained-motion-enter";
    return {sw.motionCrfMax, kModeMotion, true, reason};
}

}  // namespace

int computeStableCrfMax(int visualCrf, const char* stableValue) {
    const int c = visualCrf;
    if (stableValue == nullptr || stableValue[0] == '\0') {
        return c < 27 ? 27 : std::min(c + 1, kStableCapCeiling);
    }
    const int64_t v = leadingOrZero(stableValue, 0, INT32_MIN, INT32_MAX);
    const int64_t cap = v > c ? v : static_cast<int64_t>(c) + 1;
    return static_cast<int>(std::min<int64_t>(cap, kStableCapCeiling));
}

int computeMotionCrfMax(int stableCap, const char* motionValue) {
    const int64_t v = leadingOrZero(motionValue, 30, INT32_MIN, INT32_MAX);
    return static_cast<int>(std::clamp<int64_t>(v, stableCap, std::max(stableCap, kMotionCapCeiling)));
}

RfCapSwitches parseRfCapSwitches(const quorvin::switches::EnvLookup& env, int visualCrf) {
    using quorvin::switches::onUnlessZero;
    using quorvin::switches::onUnlessZeroOr;
    using quorvin::switches::optIn;
    const auto decimal = [](const char* v, double fallback, double lo, double hi) {
        return quorvin::switches::leadingDecimal(v, fallback, lo, hi, quorvin::switches::Garbage::Zero);
    };
    RfCapSwitches s;
    s.enabled = onUnlessZero(env("QUORVIN_RF_CAP_POLICY"));
    s.dualBudget = s.enabled && optIn(env("QUORVIN_DUAL_BUDGET_SHARPNESS"));
    s.uiSettleFastExit = onUnlessZero(env("QUORVIN_RF_CAP_UI_SETTLE_FAST_EXIT"));
    s.stableCrfMax = computeStableCrfMax(visualCrf, env("QUORVIN_RF_CAP_STABLE"));
    s.motionCrfMax = computeMotionCrfMax(s.stableCrfMax, env("QUORVIN_RF_CAP_MOTION"));

    // Coalescing and the gate belong to the dual-budget variant unless switched explicitly.
    s.stableUiCoalesce = onUnlessZeroOr(env("QUORVIN_RF_CAP_UI_COALESCE"), s.dualBudget);
    s.stableUiCoalesceMaxNs =
        ms(leadingOrZero(env("QUORVIN_RF_CAP_UI_COALESCE_MS"), s.dualBudget ? 140 : 350, 0, 1000));
    const int64_t windowMs = s.stableUiCoalesceMaxNs / kNsPerMs;
    s.stableUiCoalesceHardMaxNs = ms(leadingOrZero(env("QUORVIN_RF_CAP_UI_COALESCE_HARD_MS"),
                                                   s.dualBudget ? 220 : windowMs, windowMs, 3000));
    s.stableUiSettleIdr = optIn(env("QUORVIN_RF_CAP_SETTLE_IDR"));
    s.stableUiSnapshotIdr = optIn(env("QUORVIN_RF_CAP_SNAPSHOT_IDR"));

    s.stablePressureGate = onUnlessZeroOr(env("QUORVIN_RF_CAP_STABLE_PRESSURE_GATE"), s.dualBudget);
    s.pressureLargeFrameBytes =
        static_cast<uint32_t>(leadingOrZero(env("QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES"), 32000, 12000, 160000));
    s.pressureDirtyRaw = decimal(env("QUORVIN_RF_CAP_STABLE_PRESSURE_DIRTY"), 0.18, 0.03, 1.0);
    s.pressureQueueAgeMs =
        static_cast<uint32_t>(leadingOrZero(env("QUORVIN_RF_CAP_STABLE_PRESSURE_QAGE_MS"), 30, 5, 250));
    s.pressureSlowEmaUs =
        static_cast<uint32_t>(leadingOrZero(env("QUORVIN_RF_CAP_STABLE_PRESSURE_SLOW_US"), 15000, 3000, 100000));
    s.pressureInflightAgeMs =
        static_cast<uint32_t>(leadingOrZero(env("QUORVIN_RF_CAP_STABLE_PRESSURE_INFLIGHT_MS"), 80, 10, 500));
    s.pressureMaxNs = ms(leadingOrZero(env("QUORVIN_RF_CAP_STABLE_PRESSURE_MS"), 180, 50, 500));
    s.explicitScrollIntentNs = ms(leadingOrZero(env("QUORVIN_RF_CAP_SCROLL_INTENT_MS"), 650, 100, 2000));
    s.encDiag = optIn(env("QUORVIN_ENC_DIAG"));
    return s;
}

const RfCapSwitches& switches() {
    // Read for every captured frame: kept, and read again when a test changes an override.
    static const quorvin::switches::CachedSnapshot<RfCapSwitches> s(
        [] { return parseRfCapSwitches(quorvin::switches::processEnv(), quorvin::runtimeVisualCrf()); });
    return s.get();
}

bool enabled() { return switches().enabled; }
bool dualBudgetEnabled() { return switches().dualBudget; }
bool uiSettleFastExitEnabled() { return switches().uiSettleFastExit; }
int stableCrfMax() { return switches().stableCrfMax; }
int motionCrfMax() { return switches().motionCrfMax; }
bool stableUiCoalesceEnabled() { return switches().stableUiCoalesce; }
int64_t stableUiCoalesceMaxNs() { return switches().stableUiCoalesceMaxNs; }
int64_t stableUiCoalesceHardMaxNs() { return switches().stableUiCoalesceHardMaxNs; }
bool stableUiSettleIdrEnabled() { return switches().stableUiSettleIdr; }
bool stableUiSnapshotIdrEnabled() { return switches().stableUiSnapshotIdr; }
bool stablePressureGateEnabled() { return switches().stablePressureGate; }
uint32_t stablePressureGateLargeFrameBytes() { return switches().pressureLargeFrameBytes; }
double stablePressureGateDirtyRaw() { return switches().pressureDirtyRaw; }
uint32_t stablePressureGateQueueAgeMs() { return switches().pressureQueueAgeMs; }
uint32_t stablePressureGateSlowEmaUs() { return switches().pressureSlowEmaUs; }
uint32_t stablePressureGateInflightAgeMs() { return switches().pressureInflightAgeMs; }
int64_t stablePressureGateMaxNs() { return switches().pressureMaxNs; }
int64_t explicitScrollIntentNs() { return switches().explicitScrollIntentNs; }
bool encDiagEnabled() { return switches().encDiag; }

RfCapDecision updateRfCap(RfCapState& state, const RfCapInput& input) {
    return updateRfCap(state, input, switches());
}

RfCapDecision updateRfCap(RfCapState& s, const RfCapInput& in, const RfCapSwitches& sw) {
    if (!sw.enabled) return {0, s.mode, false, "disabled"};

    const int64_t now = in.nowNs;
    const double d = in.dirty;
    const bool dual = sw.dualBudget;

    Signals sig;
    const bool trend = in.ema >= kTrendEma || in.deltaEma >= kTrendDeltaEma;
    // Without the dual budget any sustained change counts as motion; with it only explicit
    // scrolling does, so that busy but still pictures keep the sharp cap.
    sig.evidence = d >= (dual ? 0.06 : 0.1) && trend && (in.scroll || !dual);
    sig.hold = d >= kHoldDirty ||
               (trend && (!isSet(s.stableHoldUntilNs) || now >= s.stableHoldUntilNs || sig.evidence));

    if (d >= kLargeChangeDirty) {
        // Only the first large frame opens the window: a run of them must not keep it open.
        if (!s.bigDirtySeen) s.uiTransitionUntilNs = now + (dual ? ms(250) : ms(900));
        s.bigDirtySeen = true;
        s.bigDirtyLastNs = now;
    }
    sig.inTransition = sw.uiSettleFastExit && isSet(s.uiTransitionUntilNs) && now < s.uiTransitionUntilNs;
    sig.fastExit = sw.uiSettleFastExit && s.bigDirtySeen && d <= kQuietDirty && isSet(s.bigDirtyLastNs) &&
                   now - s.bigDirtyLastNs >= kFastExitQuietNs;
    sig.calm = in.ema <= kCalmEma && in.deltaEma <= kCalmDeltaEma && d < kHoldDirty;
    sig.recent = recentChange(s, now);

    return s.mode == kModeMotion ? stayInMotion(s, in, sig, sw) : stayStable(s, in, sig, sw);
}

StableUiCoalesceDecision decideStableUiCoalesce(RfCapState& state, const RfCapInput& input) {
    return decideStableUiCoalesce(state, input, switches());
}

StableUiCoalesceDecision decideStableUiCoalesce(RfCapState& s, const RfCapInput& in, const RfCapSwitches& sw) {
    StableUiCoalesceDecision out;
    const int64_t now = in.nowNs;
    const double d = in.dirty;

    if (!sw.enabled || !sw.stableUiCoalesce || sw.stableUiCoalesceMaxNs == 0) {
        resetCoalesceRun(s);
        out.reason = "disabled";
        return out;
    }
    if (s.mode == kModeMotion) {
        resetCoalesceRun(s);
        out.reason = "not-stable";
        return out;
    }
    if (in.scroll) {
        resetCoalesceRun(s);
        out.reason = "explicit-scroll";
        return out;
    }

    const bool largeUi =
        s.bigDirtySeen && ((isSet(s.uiTransitionUntilNs) && now < s.uiTransitionUntilNs) || isSet(s.coalesceStartNs));
    if (!largeUi) {
        if (d <= kQuietDirty) {
            resetCoalesceRun(s);
            out.reason = "settled";
        } else {
            out.reason = "not-large-ui";
        }
        return out;
    }
    if (s.coalesceExpired) {
        out.reason = "deadline-expired";
        return out;
    }

    if (!isSet(s.coalesceStartNs)) {
        s.coalesceStartNs = now;
        s.coalesceCount = 0;
    }
    const int64_t age = now - s.coalesceStartNs;
    out.ageMs = wholeMs(age);

    if (age >= sw.stableUiCoalesceMaxNs && d <= kSettleDirty && s.coalesceCount != 0) {
        // The change has settled: this frame carries its final picture.
        out.count = s.coalesceCount;
        out.requestIdr = sw.stableUiSettleIdr;
        out.reason = out.requestIdr ? "stable-ui-settle-idr" : "stable-ui-settled-release";
        settleLargeChange(s, now);
        return out;
    }
    if (age < sw.stableUiCoalesceMaxNs) {
        s.coalesceCount += 1;
        out.hold = true;
        out.logFirst = s.coalesceCount == 1;
        out.count = s.coalesceCount;
        out.reason = "stable-ui-coalesce";
        return out;
    }
    if (age < sw.stableUiCoalesceHardMaxNs) {
        s.coalesceCount += 1;
        out.hold = true;
        out.count = s.coalesceCount;
        out.reason = "stable-ui-wait-settle";
        return out;
    }
    // Still changing at the hard limit: send what is there rather than hold the viewer back longer.
    s.coalesceExpired = true;
    out.count = s.coalesceCount;
    out.requestIdr = sw.stableUiSnapshotIdr;
    out.reason = out.requestIdr ? "stable-ui-snapshot-idr" : "deadline-expired";
    return out;
}

StablePressureGateDecision decideStablePressureGate(RfCapState& state, const RfCapInput& input,
                                                    unsigned int queueDepth, unsigned int queueAgeMs,
                                                    unsigned int slowEmaUs, bool inFlight,
                                                    unsigned int inFlightAgeMs, unsigned int inFlightBytes,
                                                    unsigned int lastFrameBytes) {
    return decideStablePressureGate(state, input, queueDepth, queueAgeMs, slowEmaUs, inFlight, inFlightAgeMs,
                                    inFlightBytes, lastFrameBytes, switches());
}

StablePressureGateDecision decideStablePressureGate(RfCapState& s, const RfCapInput& in, unsigned int queueDepth,
                                                    unsigned int queueAgeMs, unsigned int slowEmaUs, bool inFlight,
                                                    unsigned int inFlightAgeMs, unsigned int inFlightBytes,
                                                    unsigned int lastFrameBytes, const RfCapSwitches& sw) {
    StablePressureGateDecision out;
    const int64_t now = in.nowNs;
    const double d = in.dirty;

    if (!sw.enabled || !sw.stablePressureGate || s.mode == kModeMotion) {
        resetPressureRun(s);
        out.reason = "disabled";
        return out;
    }
    if (in.scroll) {
        resetPressureRun(s);
        out.reason = "explicit-scroll";
        return out;
    }

    const uint32_t large = sw.pressureLargeFrameBytes;
    const bool smallFrames = inFlightBytes < large && lastFrameBytes < large;
    // Once large frames are on the wire even a moderate change would queue another large one.
    const bool largeContent = d >= sw.pressureDirtyRaw || (!smallFrames && d >= kSettleDirty);
    const bool pressure = queueDepth > 0 || queueAgeMs >= sw.pressureQueueAgeMs || slowEmaUs >= sw.pressureSlowEmaUs ||
                          (inFlight && inFlightAgeMs >= sw.pressureInflightAgeMs);
    const bool clean = queueDepth == 0 && d <= kQuietDirty && queueAgeMs < sw.pressureQueueAgeMs &&
                       slowEmaUs < sw.pressureSlowEmaUs;

    if (clean || !largeContent || !pressure) {
        resetPressureRun(s);
        out.reason = clean ? "clean" : !largeContent ? "not-large" : "no-pressure";
        return out;
    }
    if (s.pressureExpired) {
        out.reason = "deadline-expired";
        return out;
    }

    if (!isSet(s.pressureStartNs)) {
        s.pressureStartNs = now;
        s.pressureCount = 0;
    }
    const int64_t age = now - s.pressureStartNs;
    out.ageMs = wholeMs(age);
    if (age < sw.pressureMaxNs) {
        s.pressureCount += 1;
        out.hold = true;
        out.logFirst = s.pressureCount == 1;
        out.count = s.pressureCount;
        out.reason = smallFrames ? "dirty-pressure" : "recent-large-pressure";
        return out;
    }
    // The gate never starves the viewer: past its window frames go out whatever the pressure.
    s.pressureExpired = true;
    out.count = s.pressureCount;
    out.reason = "deadline-expired";
    return out;
}

}  // namespace quorvin::rf_cap
