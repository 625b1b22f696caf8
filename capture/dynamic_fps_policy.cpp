// Dirty-area demand and content admission of one viewer target per capture tick.
#include "capture/dynamic_fps_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvin {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
// A missing nominal rate means the instance rate has not been set yet; 60 is what it starts at.
constexpr uint32_t kDefaultNominalFps = 60;
// At 50 fps and above a twentieth of the interval is under a millisecond, less than the tick's
// own jitter, so the slack stops shrinking there.
constexpr int64_t kHighRateSlackNs = 1 * kNsPerMs;

// The cast does not check its input, so it is meant for values whose range is non-negative and
// fits 32 bits.
uint32_t u32(int64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

DynamicFpsSwitches parseDynamicFpsSwitches(const switches::EnvLookup& env) {
    using namespace switches;
    const auto integer = [](const char* v, int64_t fallback, int64_t lo, int64_t hi) {
        return leadingInteger(v, fallback, lo, hi, Garbage::Zero);
    };
    const auto decimal = [](const char* v, double fallback, double lo, double hi) {
        return leadingDecimal(v, fallback, lo, hi, Garbage::Zero);
    };
    // The fallbacks below repeat the member defaults in the header and must change together with
    // them. The hold is read in milliseconds: 500 becomes 500'000'000 ns.
    DynamicFpsSwitches s;
    s.policyEnabled = onUnlessZero(env("QUORVIN_DYNAMIC_FPS_POLICY"));
    s.dirtyControllerEnabled = onUnlessZero(env("QUORVIN_DYNAMIC_DIRTY_CONTROLLER"));
    s.safeBaseline = onlyForOne(env("QUORVIN_SAFE_BASELINE"));
    s.debug1s = optIn(env("QUORVIN_DYNAMIC_FPS_DEBUG_1S"));
    s.idleFps = u32(integer(env("QUORVIN_DYNAMIC_FPS_IDLE_FPS"), 3, 0, 30));
    s.noiseFloor = decimal(env("QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR"), 0.003, 0.0, 0.5);
    s.fullMotion = decimal(env("QUORVIN_DYNAMIC_DIRTY_FULL_MOTION"), 0.18, 0.01, 1.0);
    s.emaAlpha = decimal(env("QUORVIN_DYNAMIC_DIRTY_EMA_ALPHA"), 0.25, 0.01, 1.0);
    s.demandAlpha = decimal(env("QUORVIN_DYNAMIC_DIRTY_DEMAND_ALPHA"), 0.3, 0.01, 1.0);
    s.idleHoldNs = integer(env("QUORVIN_DYNAMIC_DIRTY_IDLE_HOLD_MS"), 500, 0, 5000) * kNsPerMs;
    s.contentChangedPixels =
        u32(integer(env("QUORVIN_DYNAMIC_DIRTY_CONTENT_CHANGED_PIXELS"), 32, 0, 1'048'576));
    s.minFps = u32(integer(env("QUORVIN_DYNAMIC_DIRTY_MIN_FPS"), 3, 1, 30));
    s.maxFps = u32(integer(env("QUORVIN_DYNAMIC_DIRTY_MAX_FPS"), 60, 5, 240));
    s.interactiveFps = u32(integer(env("QUORVIN_DYNAMIC_DIRTY_INTERACTIVE_FPS"), 30, 1, 240));
    return s;
}

const DynamicFpsSwitches& dynamicFpsSwitches() {
    // Read for every captured frame: kept, and read again when a test changes an override.
    static const switches::CachedSnapshot<DynamicFpsSwitches> cached(
        [] { return parseDynamicFpsSwitches(switches::processEnv()); });
    return cached.get();
}

// The dirty-controller, safe-baseline and debug flags are not consulted by either decision below;
// acting on them is up to the caller.
bool dynamicFpsEnabled() { return dynamicFpsSwitches().policyEnabled; }
bool dynamicDirtyControllerEnabled() { return dynamicFpsSwitches().dirtyControllerEnabled; }
bool safeBaselineEnabled() { return dynamicFpsSwitches().safeBaseline; }
bool dynamicFpsDebug1sEnabled() { return dynamicFpsSwitches().debug1s; }
uint32_t dynamicIdleFps() { return dynamicFpsSwitches().idleFps; }
double envDirtyNoiseFloor() { return dynamicFpsSwitches().noiseFloor; }
double envDirtyFullMotion() { return dynamicFpsSwitches().fullMotion; }
double envDirtyEmaAlpha() { return dynamicFpsSwitches().emaAlpha; }
double envDirtyDemandAlpha() { return dynamicFpsSwitches().demandAlpha; }
int64_t envDirtyIdleHoldNs() { return dynamicFpsSwitches().idleHoldNs; }
uint32_t envDirtyContentChangedPixels() { return dynamicFpsSwitches().contentChangedPixels; }
uint32_t envDirtyMinFps() { return dynamicFpsSwitches().minFps; }
uint32_t envDirtyMaxFps() { return dynamicFpsSwitches().maxFps; }
uint32_t envDirtyInteractiveFps() { return dynamicFpsSwitches().interactiveFps; }

// Copies field by field, so a new counter has to be added here too; otherwise its snapshot stays 0
// and its growth reads as the whole total.
ContentFpsCounterSnapshot snapshotCounters(const ContentFpsTargetState& state) {
    ContentFpsCounterSnapshot c;
    c.duplicateSkips = state.duplicateSkips;
    c.capSkips = state.capSkips;
    c.idleKeepalives = state.idleKeepalives;
    c.contentEncodes = state.contentEncodes;
    c.keyframeBypasses = state.keyframeBypasses;
    c.fullRatePasses = state.fullRatePasses;
    c.capSkipsSubNominal = state.capSkipsSubNominal;
    c.capSkipsFullRate = state.capSkipsFullRate;
    return c;
}

const char* contentFpsReasonName(ContentFpsReason reason) {
    switch (reason) {
        case ContentFpsReason::Disabled: return "disabled";
        case ContentFpsReason::Keyframe: return "keyframe";
        case ContentFpsReason::Content: return "content";
        case ContentFpsReason::IdleKeepalive: return "idle-keepalive";
        case ContentFpsReason::CapSkip: return "cap-skip";
        case ContentFpsReason::DuplicateSkip: return "duplicate-skip";
    }
    return "?";
}

uint32_t decideDirtyDemandFps(DirtyFpsDemandState& state, const DirtyFpsSource& source) {
    return decideDirtyDemandFps(state, source, dynamicFpsSwitches());
}

// Feeds the sample into two running averages, one of the dirty level and one of its change, and
// picks the rate from whether either is above its threshold. The scores computed on the way are
// stored but do not affect the returned rate. Call it once per sample, since each call advances
// the averages.
uint32_t decideDirtyDemandFps(DirtyFpsDemandState& state, const DirtyFpsSource& source,
                              const DynamicFpsSwitches& sw) {
    const int64_t now = source.nowNs;
    const double nf = sw.noiseFloor;
    const double fm = sw.fullMotion;
    const double a = sw.emaAlpha;

    // An invalid sample still enters the averages as 0, so activity fades instead of freezing.
    const double d = source.valid ? std::clamp(source.dirty, 0.0, 1.0) : 0.0;
    const double delta = std::fabs(d - state.prevDirty);
    state.prevDirty = d;
    state.lastSampleNs = now;

    // With alpha 0.25, one sample of 0.12 from rest sets both averages to 0.03. If zeros follow,
    // the drop itself counts as change and lifts deltaEma to 0.0525; it then shrinks by a quarter
    // per call and stays above 0.0015 through the 14th call.
    state.ema = (1.0 - a) * state.ema + a * d;
    state.deltaEma = (1.0 - a) * state.deltaEma + a * delta;

    // A tiny epsilon stands in for a span that the switches collapsed to nothing, so the
    // normalisation never divides by zero or flips sign.
    double level = 0.0;
    if (state.ema > nf) level = std::clamp((state.ema - nf) / (nf < fm ? fm - nf : 0.0001), 0.0, 1.0);
    const double h = 0.5 * nf;
    const double changeSpan = 0.75 * fm;
    double change = 0.0;
    if (state.deltaEma > h) change = std::clamp((state.deltaEma - h) / (h < changeSpan ? changeSpan - h : 0.0001), 0.0, 1.0);

    const bool active = state.ema > nf || state.deltaEma > h;
    bool held = false;
    if (active) {
        state.lastActiveNs = now;
        // The square root lifts weak activity: an ema of 0.03 gives a level of about 0.15 but a
        // score of about 0.39 at the defaults. Change alone can reach at most 0.35.
        state.activityScore = std::max(std::sqrt(level), 0.35 * std::sqrt(change));
        state.activityScoreNs = now;
    } else {
        const int64_t sinceActive = now - state.lastActiveNs;
        // The hold runs from the last active call and is not renewed by held ones: at 500 ms, a
        // call 499 ms later is held and one 500 ms later is not. A zero lastActiveNs means there
        // was no activity to hold.
        held = sw.idleHoldNs > 0 && state.lastActiveNs != 0 && sinceActive >= 0 && sinceActive < sw.idleHoldNs;
        if (!held) state.idleTicks += 1;
    }

    bool small = false;
    if (source.contentChanged && source.pixels != 0 && source.valid) {
        // Catches changes too small for the noise floor: 2'073'600 pixels at 0.00002 round to 41,
        // which passes the limit of 32, while 0.00001 gives 21 and does not.
        small = std::llround(static_cast<double>(source.pixels) * d) >= static_cast<long long>(sw.contentChangedPixels);
    }

    // The raw sample is tested too because smoothing can hide a first change: 0.005 from rest
    // leaves both averages at 0.00125, under their thresholds. Such a sample gets the full rate at
    // once but starts no hold.
    const bool busy = active || d > nf || held;
    const double da = sw.demandAlpha;
    state.demandEma = (1.0 - da) * state.demandEma + da * ((busy || small) ? 1.0 : 0.0);

    // Zero has no default meaning here, unlike in decideContentDynamicFps: if either rate is 0, a
    // busy picture gets a demand of 0.
    const uint32_t base = std::min(source.nominalFps, source.capFps);
    uint32_t fps;
    if (busy) {
        fps = std::min(base, sw.maxFps);
    } else if (small) {
        fps = std::min(base, source.inputBurst ? sw.maxFps : sw.interactiveFps);
    } else {
        // The floor is deliberately not capped: the tick takes min(cap, demand) itself.
        fps = sw.minFps;
    }

    state.lastDemandFps = fps;
    state.lastDemandFpsCopy = fps;
    state.lastDirtyInput = d;
    state.lastValid = source.valid;
    return fps;
}

ContentFpsDecision decideContentDynamicFps(ContentFpsTargetState& state, const ContentFpsSourceState& source,
                                           unsigned int capFps, bool forceIdr) {
    return decideContentDynamicFps(state, source, capFps, forceIdr, dynamicFpsSwitches());
}

// The order of the tests decides the reason: a disabled policy wins over a keyframe, and a
// keyframe over content. Only skip and full-rate counters change here.
ContentFpsDecision decideContentDynamicFps(ContentFpsTargetState& state, const ContentFpsSourceState& source,
                                           unsigned int capFps, bool forceIdr, const DynamicFpsSwitches& sw) {
    if (!sw.policyEnabled) return {true, ContentFpsReason::Disabled};

    const int64_t now = source.nowNs;
    const uint32_t nominal = source.nominalFps != 0 ? source.nominalFps : kDefaultNominalFps;
    const uint32_t cap = capFps != 0 ? capFps : nominal;

    if (forceIdr) return {true, ContentFpsReason::Keyframe};

    // A skipped frame leaves lastEncodedSeq alone, so its content still counts as new on the next
    // tick and is not lost to the cap.
    const bool newContent =
        (source.contentSeq != 0 && source.contentSeq != state.lastEncodedSeq) || source.contentChanged;
    if (newContent) {
        if (cap >= nominal) {
            state.fullRatePasses += 1;
            return {true, ContentFpsReason::Content};
        }
        const int64_t interval = kNsPerSecond / cap;
        // The tick's timer fires at the nominal rate, so frames arrive slightly early or late
        // against the cap's grid; without slack a 30 fps cap on a 60 fps tick would often
        // wait one extra tick and deliver 20 fps.
        const int64_t slack = cap >= 50 ? kHighRateSlackNs : interval / 20;
        // At a cap of 30 the interval is about 33.3 ms and the slack 1.67 ms, so a frame 32 ms
        // after the last encode passes and one after 31 ms is skipped. Zero means nothing was
        // encoded yet.
        if (state.lastEncodeNs == 0 || now - state.lastEncodeNs + slack >= interval) {
            return {true, ContentFpsReason::Content};
        }
        state.capSkips += 1;
        state.capSkipsSubNominal += 1;
        return {false, ContentFpsReason::CapSkip};
    }

    const uint32_t k = sw.idleFps;
    // Zero turns keepalives off and must not reach the division. At 3 fps, an unchanged picture
    // passes once 333 ms have gone by since the later of the last encode and keepalive, or at once
    // if there was neither.
    if (k != 0) {
        const int64_t last = std::max(state.lastEncodeNs, state.lastKeepaliveNs);
        if (last == 0 || now - last >= kNsPerSecond / k) return {true, ContentFpsReason::IdleKeepalive};
    }
    state.duplicateSkips += 1;
    return {false, ContentFpsReason::DuplicateSkip};
}

}  // namespace quorvin
