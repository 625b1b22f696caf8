// NACK-burst frame-rate caps per display and the session's NACK-burst window.
#include "congestion/loss_containment.h"

#include <algorithm>
#include <cstdint>

#include "base/switches.h"

namespace quorvin {

namespace {

// A cap that is only re-reported says so at most this often.
constexpr int64_t kRelogMs = 5000;
// The NACK window is judged at this period; its fresh and persistent marks last as long.
constexpr int64_t kNackWindowMs = 5000;
// A series of weak windows counts only while it is this young.
constexpr int64_t kWeakSeriesMs = 20000;
// Fewer than 3 frames a second is a slide show; no cap goes below it.
constexpr uint32_t kMinCapFps = 3;

// The C library's decimal reading: leading digits, none (and an empty value) read as 0; huge
// values saturate.
int64_t readInteger(const char* value) {
    return switches::leadingInteger(value, 0, INT64_MIN, INT64_MAX, switches::Garbage::Zero);
}

// A total below the last one yields 0 rather than a huge wrapped difference. Callers then store
// the new total, so the next comparison counts from there.
uint32_t growth(uint32_t total, uint32_t last) { return total >= last ? total - last : 0; }

// A frame rate divided by `divisor` (rounded up), never above the frame rate itself and never
// below the slide-show floor.
uint32_t fractionCap(uint32_t fps, uint32_t divisor) {
    // Widened to 64 bits so that adding divisor - 1 cannot wrap for a very large frame rate.
    const uint64_t f = fps;
    // True exactly when the rounded-up quotient would be below 3. With divisor 4, 8 fps gives 11 <
    // 12 and so the floor, while 60 fps passes and becomes 63 / 4 = 15.
    if (f + (divisor - 1) < uint64_t{kMinCapFps} * divisor) return kMinCapFps;
    return static_cast<uint32_t>(std::min<uint64_t>(f, (f + (divisor - 1)) / divisor));
}

// A zero lastLogMs stands for nothing reported yet, which makes the first report due at once.
bool relogDue(const LossContainmentState& state, int64_t nowMs) {
    return state.lastLogMs == 0 || nowMs - state.lastLogMs >= kRelogMs;
}

}  // namespace

LossContainmentSettings readLossContainmentSettings(const EnvLookup& env) {
    auto get = [&env](const char* name) { return switches::read(env, name); };
    LossContainmentSettings s;

    const char* enabled = get("QUORVIN_LOSS_CONTAINMENT");
    // Containment is on unless the variable is set and reads as 0. Text without leading digits
    // also reads as 0, so it turns containment off too.
    s.enabled = !(enabled != nullptr && readInteger(enabled) == 0);

    // Values below 1 fall back to the default, small ones up to `low` become `lowValue`, and the
    // rest are limited to `max`. For the severe threshold, 0 gives the default, 1 gives 2 and 500
    // gives 200.
    const auto events = [&](const char* name, uint32_t fallback, uint32_t low, uint32_t lowValue, uint32_t max) {
        const char* v = get(name);
        if (v == nullptr) return fallback;
        const int64_t n = readInteger(v);
        if (n < 1) return fallback;
        if (n <= low) return lowValue;
        return static_cast<uint32_t>(std::min<int64_t>(n, max));
    };
    s.extremeEvents = events("QUORVIN_LOSS_CONTAINMENT_EXTREME_EVENTS", kDefaultExtremeNackEvents, 4, 4, 300);
    s.severeEvents = events("QUORVIN_LOSS_CONTAINMENT_SEVERE_EVENTS", kDefaultSevereNackEvents, 1, 2, 200);
    s.moderateEvents = events("QUORVIN_LOSS_CONTAINMENT_MOD_EVENTS", kDefaultModerateNackEvents, 0, 0, 100);

    // Zero and negative values mean the default, not the lower bound. An extreme hold of 100
    // becomes 750, but 0 becomes kDefaultExtremeHoldMs.
    const auto hold = [&](const char* name, int64_t fallback, int64_t lo, int64_t hi) {
        const char* v = get(name);
        if (v == nullptr) return fallback;
        const int64_t n = readInteger(v);
        return n < 1 ? fallback : std::clamp(n, lo, hi);
    };
    s.extremeHoldMs = hold("QUORVIN_LOSS_CONTAINMENT_EXTREME_HOLD_MS", kDefaultExtremeHoldMs, 750, 20000);
    s.severeHoldMs = hold("QUORVIN_LOSS_CONTAINMENT_SEVERE_HOLD_MS", kDefaultSevereHoldMs, 500, 15000);
    s.moderateHoldMs = hold("QUORVIN_LOSS_CONTAINMENT_MOD_HOLD_MS", kDefaultModerateHoldMs, 250, 10000);
    s.tailRecentMs = hold("QUORVIN_LOSS_CONTAINMENT_TAIL_RECENT_MS", kDefaultTailRecentMs, 1000, 30000);
    s.tailHoldMs = hold("QUORVIN_LOSS_CONTAINMENT_TAIL_HOLD_MS", kDefaultTailHoldMs, 500, 10000);
    return s;
}

LossContainmentUpdate updateLossContainment(LossContainmentState& state, uint32_t nackEventsTotal,
                                            uint32_t nackPktsTotal, uint32_t fps, int64_t nowMs,
                                            const LossContainmentSettings& settings) {
    if (fps == 0) fps = kDefaultContainmentFps;
    LossContainmentUpdate update;

    // An expired cap stays in the state until a later call clears or replaces it, so a nonzero cap
    // alone does not prove it is still in force.
    const bool held = nowMs < state.holdUntilMs && state.cap != 0;
    update.oldCap = held ? state.cap : 0;
    // A sender that restarted counts from 0 again: no growth, not a burst.
    update.deltaEvents = growth(nackEventsTotal, state.lastEvents);
    update.deltaPkts = growth(nackPktsTotal, state.lastPkts);
    // The totals are stored before the enabled check, so growth seen while containment is off is
    // not taken for a burst once it is on again.
    state.lastEvents = nackEventsTotal;
    state.lastPkts = nackPktsTotal;
    // Any growth counts here, even below the moderate threshold. extendLossContainmentTail
    // measures how recent the NACKs are from this time.
    if (update.deltaEvents > 0 || update.deltaPkts > 0) state.lastBurstMs = nowMs;

    if (!settings.enabled) {
        // Dropping the cap is reported once; later calls while disabled find it 0 and return an
        // unchanged update.
        if (state.cap != 0) {
            state.cap = 0;
            state.holdUntilMs = 0;
            update.reason = "disabled";
            update.changed = true;
        }
        return update;
    }

    const auto reaches = [&](uint32_t threshold) {
        return update.deltaEvents >= threshold || update.deltaPkts >= threshold;
    };
    uint32_t burstCap = 0;
    int64_t holdMs = 0;
    // Tested from the highest tier down, because a large burst usually reaches the lower
    // thresholds as well. At 60 fps the tiers cap at 15, 20 and 30.
    if (reaches(settings.extremeEvents)) {
        burstCap = fractionCap(fps, 4);
        holdMs = settings.extremeHoldMs;
        update.reason = "extreme-nack-burst";
    } else if (reaches(settings.severeEvents)) {
        burstCap = fractionCap(fps, 3);
        holdMs = settings.severeHoldMs;
        update.reason = "severe-nack-burst";
    } else if (reaches(settings.moderateEvents)) {
        burstCap = fractionCap(fps, 2);
        holdMs = settings.moderateHoldMs;
        update.reason = "nack-burst";
    }

    if (burstCap != 0) {
        // A milder burst never raises a cap that is still held.
        state.cap = held ? std::min(burstCap, state.cap) : burstCap;
        // The hold only moves later: with 10000 stored, a burst at 9000 with a 500 ms hold leaves
        // it at 10000.
        state.holdUntilMs = std::max(state.holdUntilMs, nowMs + holdMs);
        update.newCap = state.cap;
        update.holdMs = state.holdUntilMs - nowMs;
        update.active = true;
        update.changed = !held || burstCap < update.oldCap || relogDue(state, nowMs);
        // Returning before lastLogMs is written keeps the relog interval running from the last
        // update that was flagged as changed.
        if (!update.changed) return update;
    } else if (state.cap == 0) {
        return update;
    } else if (held) {
        // Without a new burst the cap is only carried along; its hold is not lengthened.
        update.newCap = state.cap;
        update.holdMs = state.holdUntilMs - nowMs;
        update.active = true;
        update.changed = relogDue(state, nowMs);
        if (!update.changed) return update;
    } else {
        // The hold has run out. Clearing the cap makes the next quiet call return early, so the
        // expiry is reported once.
        state.cap = 0;
        state.holdUntilMs = 0;
        update.reason = "clean-expired";
        update.changed = true;
    }
    state.lastLogMs = nowMs;
    return update;
}

LossContainmentUpdate updateLossContainment(LossContainmentState& state, uint32_t nackEventsTotal,
                                            uint32_t nackPktsTotal, uint32_t fps, int64_t nowMs) {
    // The settings are read anew on each call of this overload.
    return updateLossContainment(state, nackEventsTotal, nackPktsTotal, fps, nowMs, readLossContainmentSettings());
}

LossContainmentUpdate extendLossContainmentTail(LossContainmentState& state, uint32_t fps, int64_t nowMs,
                                                const char* reason, const LossContainmentSettings& settings) {
    LossContainmentUpdate update;
    // Without a recorded burst, or with one older than tailRecentMs, the state stays untouched.
    if (!settings.enabled || state.lastBurstMs <= 0 || nowMs - state.lastBurstMs > settings.tailRecentMs) {
        return update;
    }
    if (fps == 0) fps = kDefaultContainmentFps;
    const bool held = nowMs < state.holdUntilMs && state.cap != 0;
    uint32_t cap = fractionCap(fps, 2);
    // A tighter cap survives the tail: at 60 fps a held 15 stays 15, while with nothing held the
    // cap is 30.
    if (held) cap = std::min(cap, state.cap);
    update.oldCap = held ? state.cap : 0;

    state.cap = cap;
    // Repeated calls keep pushing the hold out, but lastBurstMs is not refreshed here, so without
    // new NACKs the extensions stop after tailRecentMs.
    state.holdUntilMs = std::max(state.holdUntilMs, nowMs + settings.tailHoldMs);
    update.newCap = cap;
    update.holdMs = state.holdUntilMs - nowMs;
    update.active = cap != 0;
    update.reason = reason != nullptr ? reason : "fresh-nack-tail";
    update.changed = (!held && cap != 0) || relogDue(state, nowMs) || cap < update.oldCap;
    if (update.changed) state.lastLogMs = nowMs;
    return update;
}

LossContainmentUpdate extendLossContainmentTail(LossContainmentState& state, uint32_t fps, int64_t nowMs,
                                                const char* reason) {
    return extendLossContainmentTail(state, fps, nowMs, reason, readLossContainmentSettings());
}

// ---- NACK-burst window ----

NackBurstWindowStep updateNackBurstWindow(NackBurstWindow& window, uint32_t nackEventsTotal,
                                          uint32_t nackPktsTotal, int64_t nowMs) {
    NackBurstWindowStep step;
    // The first call only records a baseline, so NACKs counted before it never enter a window.
    if (!window.primed) {
        window.primed = true;
        window.lastEvents = nackEventsTotal;
        window.lastPkts = nackPktsTotal;
        window.lastEvalMs = nowMs;
        return step;
    }
    // The baselines stay as they are until the period is over, so growth from calls in between
    // adds up. A late call makes a longer window, which windowMs reports.
    if (nowMs - window.lastEvalMs < kNackWindowMs) return step;

    step.evaluated = true;
    step.windowMs = nowMs - window.lastEvalMs;
    const uint32_t dEvents = growth(nackEventsTotal, window.lastEvents);
    const uint32_t dPkts = growth(nackPktsTotal, window.lastPkts);
    window.lastDeltaEvents = dEvents;
    window.lastDeltaPkts = dPkts;
    step.grew = dEvents > 0 || dPkts > 0;

    if (dEvents >= 2 || dPkts >= 20) window.freshUntilMs = nowMs + kNackWindowMs;

    // A window with at most one event and fewer than 12 packets is neither weak nor strong and
    // leaves a running series as it is.
    const bool weak = dEvents >= 2 && dEvents < 8 && dPkts < 12;
    const bool strong = dEvents >= 8 || dPkts >= 12;
    if (weak) {
        // Age is measured from the first weak window of the series, not the latest, so even an
        // unbroken trickle starts over after 20 seconds.
        if (window.weakSeriesStartMs > 0 && nowMs - window.weakSeriesStartMs <= kWeakSeriesMs) {
            ++window.weakWindows;
            window.weakEvents += dEvents;
            window.weakPkts += dPkts;
        } else {
            window.weakSeriesStartMs = nowMs;
            window.weakWindows = 1;
            window.weakEvents = dEvents;
            window.weakPkts = dPkts;
        }
        // A few NACKs now and then are normal; only a steady trickle that adds up is a problem.
        if (window.weakWindows >= 4 && window.weakEvents >= 18 && window.weakPkts >= 18) {
            // Four windows of 5 events and 5 packets reach 20 and set the mark; four of 4 reach
            // only 16. Further weak windows renew it while the series lasts.
            window.persistentUntilMs = nowMs + kNackWindowMs;
        }
    } else if (strong) {
        // A strong window ends the weak series and withdraws the persistent mark at once, without
        // waiting for it to expire.
        window.weakSeriesStartMs = 0;
        window.weakWindows = 0;
        window.weakEvents = 0;
        window.weakPkts = 0;
        window.persistentUntilMs = 0;
    }

    window.lastEvents = nackEventsTotal;
    window.lastPkts = nackPktsTotal;
    window.lastEvalMs = nowMs;
    return step;
}

bool nackWindowFresh(const NackBurstWindow& window, int64_t nowMs) {
    return window.freshUntilMs > 0 && nowMs < window.freshUntilMs;
}

bool nackWindowPersistentWeak(const NackBurstWindow& window, int64_t nowMs) {
    return window.persistentUntilMs > 0 && nowMs < window.persistentUntilMs;
}

}  // namespace quorvin
