/*
 * Turns sender pressure, display activity and frame-rate grants into a frame rate per display, and
 * keeps no state of its own between calls. assessCadencePressure writes a tier and hold time into
 * the targets, decideSessionCadence turns each target into a decision, and applyCadenceRules then
 * adjusts a single rate for floor, snapshot and viewer cap. Assessment has to come before the
 * decisions, because they read tier and hold from the targets. Pressure episodes last from one
 * pass to the next only through start times the caller keeps, in the session value and in each
 * target.
 */
#include "capture/display_cadence_policy.h"

#include <algorithm>

namespace quorvin {

namespace {

// Ordered from fastest to slowest, so a higher index can only lower the rate. kLastStep must stay
// the index of the last entry, as it keeps the lookup in range.
constexpr uint32_t kStepLadder[] = {30, 20, 15, 10, 5};
constexpr int kLastStep = 4;
constexpr unsigned kDefaultMaxFps = 60;
// A congested active display is trimmed to these rates when every display is busy or the
// stress is sustained: enough for motion, room for the rest of the session.
constexpr unsigned kLanActiveTrimFps = 50;
constexpr unsigned kWanActiveTrimFps = 45;
// An inactive display at this rate or more is not yet a snapshot: the active ones keep theirs.
constexpr uint32_t kDeepStressInactiveFps = 6;
// The viewer's presentation cap alone never lets a target run faster than this.
constexpr uint32_t kViewerCapCeilingFps = 60;

bool isText(ContentClass content) { return static_cast<uint8_t>(content) == 1; }

// Rounds a configured rate down to a ladder entry: 29 starts at index 1 (20 fps), 12 at index 3
// (10 fps). Anything below 10, including 0, starts at the last entry.
int ladderStart(unsigned inactiveFps) {
    if (inactiveFps >= 30) return 0;
    if (inactiveFps >= 20) return 1;
    if (inactiveFps >= 15) return 2;
    if (inactiveFps >= 10) return 3;
    return 4;
}

// Steps to add to the ladder start. Hold time counts only under congestion: 9999 ms gives 2, 10000
// ms gives 3, 20000 ms gives 4.
int tierBonus(CadencePressureTier tier, long long holdMs) {
    switch (tier) {
        case CadencePressureTier::Stressed:
            return 1;
        case CadencePressureTier::Congested:
            if (holdMs > 19999) return 4;
            if (holdMs >= 10000) return 3;
            return 2;
        default:
            return 0;
    }
}

// The congested trim of an active display shared by both decisions; `names` are the reasons
// for {LAN text, WAN text, LAN all active, WAN all active, LAN sustained, WAN sustained}.
void trimCongestedActive(CadenceDecision& d, bool lan, unsigned maxFps, bool allActive, bool sustained,
                         ContentClass content, const char* const (&names)[6]) {
    const unsigned trim = lan ? kLanActiveTrimFps : kWanActiveTrimFps;
    // Returning here keeps the rate and reason already in `d`, so the caller must fill in both
    // before the call.
    if (maxFps <= trim || !(allActive || sustained)) return;
    if (isText(content)) {
        d.fps = maxFps;
        d.reason = names[lan ? 0 : 1];
    } else {
        d.fps = trim;
        d.reason = allActive ? names[lan ? 2 : 3] : names[lan ? 4 : 5];
    }
}

constexpr const char* kFixedTrimReasons[6] = {"lan-active-text-preserve", "wan-active-text-preserve",
                                              "lan-active-all-active",    "wan-active-all-active",
                                              "lan-active-sustained",     "wan-active-sustained"};
constexpr const char* kDynamicTrimReasons[6] = {
    "dynamic-lan-active-text-preserve", "dynamic-wan-active-text-preserve", "dynamic-lan-active-all-active",
    "dynamic-wan-active-all-active",    "dynamic-lan-active-sustained",     "dynamic-wan-active-sustained"};

CadencePressureTier tierForHeld(int64_t heldMs) {
    return heldMs >= kCadenceCongestedAfterMs ? CadencePressureTier::Congested : CadencePressureTier::Stressed;
}

}  // namespace

const char* cadencePressureTierName(CadencePressureTier tier) {
    switch (tier) {
        case CadencePressureTier::Healthy:
            return "healthy";
        case CadencePressureTier::Stressed:
            return "stressed";
        case CadencePressureTier::Congested:
            return "congested";
    }
    return "?";
}

uint32_t cadenceInactiveStepFps(unsigned inactiveFps, CadencePressureTier tier, long long holdMs, unsigned maxFps) {
    if (maxFps == 0) maxFps = kDefaultMaxFps;
    // A display set to 15 starts at index 2; congestion held for 12000 ms adds 3, and the sum of 5
    // is cut to 4, which gives 5 fps. One set to 30 under stress moves to index 1, 20 fps.
    const int step = std::min(ladderStart(inactiveFps) + tierBonus(tier, holdMs), kLastStep);
    return std::min<uint32_t>(kStepLadder[step], maxFps);
}

CadenceDecision decideCadence(uint8_t display, bool active, bool lan, unsigned maxFps, CadencePressureTier tier,
                              bool allActive, bool sustained, long long holdMs, ContentClass content,
                              const CadenceInactiveRates& rates) {
    if (maxFps == 0) maxFps = kDefaultMaxFps;
    CadenceDecision d;
    d.display = display;
    d.active = active;
    d.tier = tier;
    if (active) {
        d.fps = maxFps;
        d.reason = "active";
        if (tier == CadencePressureTier::Congested) {
            trimCongestedActive(d, lan, maxFps, allActive, sustained, content, kFixedTrimReasons);
        }
    } else {
        d.fps = cadenceInactiveStepFps(lan ? rates.lan : rates.wan, tier, holdMs, maxFps);
        d.reason = lan ? "lan-inactive" : "wan-inactive";
    }
    return d;
}

CadenceDecision decideDynamicFpsCap(uint8_t display, bool active, bool lan, unsigned maxFps,
                                    CadencePressureTier tier, bool allActive, bool sustained, long long holdMs,
                                    ContentClass content, const CadenceInactiveRates& rates) {
    if (maxFps == 0) maxFps = kDefaultMaxFps;
    CadenceDecision d;
    d.display = display;
    d.active = active;
    d.tier = tier;
    // Tested before activity, so the inactive rates matter only under pressure: with a grant of
    // 60, a healthy inactive display gets 60 here but at most 30 from decideCadence.
    if (tier == CadencePressureTier::Healthy) {
        d.fps = maxFps;
        d.reason = active ? "dynamic-active-healthy" : "dynamic-inactive-healthy";
    } else if (active) {
        d.fps = maxFps;
        d.reason = "dynamic-active-pressure";
        if (tier == CadencePressureTier::Congested) {
            trimCongestedActive(d, lan, maxFps, allActive, sustained, content, kDynamicTrimReasons);
        }
    } else {
        d.fps = cadenceInactiveStepFps(lan ? rates.lan : rates.wan, tier, holdMs, maxFps);
        d.reason = lan ? "dynamic-lan-inactive-pressure" : "dynamic-wan-inactive-pressure";
    }
    return d;
}

CadencePressureTier assessCadencePressure(std::vector<CadenceTarget>& targets, bool perDisplayPressure,
                                          bool controllerUnhealthy, int64_t nowMs, int64_t& sessionPressureSinceMs) {
    bool pressure = controllerUnhealthy;
    // Per-display mode replaces the controller's verdict instead of adding to it; an empty target
    // list then means no pressure.
    if (perDisplayPressure) {
        pressure = std::any_of(targets.begin(), targets.end(),
                               [](const CadenceTarget& t) { return t.active && t.senderPressure; });
    }
    CadencePressureTier sessionTier = CadencePressureTier::Healthy;
    long long sessionHold = 0;
    if (pressure) {
        // Zero means no episode is running, so the start is set once and kept until pressure ends.
        // An episode begun at 1000 ms is stressed at 5999 and congested from 6000.
        if (sessionPressureSinceMs == 0) sessionPressureSinceMs = nowMs;
        sessionHold = nowMs - sessionPressureSinceMs;
        sessionTier = tierForHeld(sessionHold);
    } else {
        sessionPressureSinceMs = 0;
    }
    for (CadenceTarget& t : targets) {
        t.tier = sessionTier;
        t.holdMs = sessionHold;
        // Targets skipped here keep the session's tier and hold, and their pressureSinceMs stays
        // as it was.
        if (!perDisplayPressure || t.active) continue;
        if (!t.senderPressure) {
            t.pressureSinceMs = 0;
            continue;
        }
        if (t.pressureSinceMs == 0) t.pressureSinceMs = nowMs;
        const long long held = nowMs - t.pressureSinceMs;
        const CadencePressureTier own = tierForHeld(held);
        // A display's own pressure can only worsen its result. At equal tiers the longer hold wins
        // because it can mean more steps down: 6 s of congestion adds 2, 12 s adds 3.
        if (static_cast<int>(own) > static_cast<int>(sessionTier)) {
            t.tier = own;
            t.holdMs = held;
        } else if (own == sessionTier && held > sessionHold) {
            t.holdMs = held;
        }
    }
    return sessionTier;
}

std::vector<CadenceDecision> decideSessionCadence(const std::vector<CadenceTarget>& targets,
                                                  CadencePressureTier sessionTier, const CadencePolicyInputs& in) {
    std::vector<CadenceTarget> ts = targets;
    if (ts.size() <= 1) {
        for (CadenceTarget& t : ts) t.active = true;
    }
    const bool allActive = std::all_of(ts.begin(), ts.end(), [](const CadenceTarget& t) { return t.active; });
    const bool protect = ts.size() >= 2 && in.protectFps != 0 && in.policyInForce;

    const auto decide = [&](const CadenceTarget& t, bool all, bool sustained) {
        const unsigned maxFps = protect ? in.protectFps : t.grantFps;
        return in.dynamicPolicy ? decideDynamicFpsCap(t.display, t.active, t.lan, maxFps, t.tier, all, sustained,
                                                      t.holdMs, t.content, in.rates)
                                : decideCadence(t.display, t.active, t.lan, maxFps, t.tier, all, sustained,
                                                t.holdMs, t.content, in.rates);
    };

    std::vector<CadenceDecision> out;
    out.reserve(ts.size());
    // The first pass runs with sustained off, because that flag depends on the rates inactive
    // displays get here. The second pass relies on `out` having the same order as `ts`.
    for (const CadenceTarget& t : ts) out.push_back(decide(t, allActive, false));

    if (sessionTier == CadencePressureTier::Congested && !allActive) {
        // Every inactive display must be below 6 fps, not just one. At the default LAN rate of 30
        // and a grant of 60, congestion gives 15, then 10 from 10 s and 5 from 20 s, so such a
        // display holds back the second pass until then.
        const bool idleAtSnapshot = std::none_of(out.begin(), out.end(), [](const CadenceDecision& d) {
            return !d.active && d.fps >= kDeepStressInactiveFps;
        });
        if (idleAtSnapshot) {
            for (size_t i = 0; i < ts.size(); ++i) {
                if (ts[i].active) out[i] = decide(ts[i], false, true);
            }
        }
    }
    return out;
}

CadenceApplication applyCadenceRules(uint32_t policyFps, bool active, uint32_t viewerCap, CadenceTierRules rules) {
    CadenceApplication a;
    // Without a policy rate the tier rules are skipped: a viewer cap of 144 gives 60, a cap of 30
    // gives 30.
    if (policyFps == 0) {
        a.cadence = viewerCap != 0 ? std::min(viewerCap, kViewerCapCeilingFps) : 0;
        return a;
    }
    a.appliedFps = policyFps;
    // The sign test must precede the cast, or a negative floor would become a huge unsigned rate.
    if (active && rules.floorFps > 0 && policyFps < static_cast<uint32_t>(rules.floorFps)) {
        a.appliedFps = static_cast<uint32_t>(rules.floorFps);
        a.floorRaised = true;
    }
    if (!active && rules.passiveSnapshot && a.appliedFps >= 2) {
        a.appliedFps = 1;
        a.snapshot = true;
    }
    // The viewer cap comes last and can undercut the floor: policy 5, floor 15 and cap 10 give
    // appliedFps 15 but cadence 10.
    a.cadence = viewerCap != 0 ? std::min(a.appliedFps, viewerCap) : a.appliedFps;
    return a;
}

CadenceRecordMode cadenceRecordMode(bool policyInForce, uint32_t cadence, uint32_t nominalFps) {
    if (nominalFps == 0) nominalFps = kDefaultMaxFps;
    if (policyInForce) {
        if (cadence == 0) return {"stop", 0};
        if (cadence < nominalFps) return {"gated", cadence};
        return {"nominal", cadence};
    }
    // With a nominal rate of 60, a cadence of 30 is logged as disabled-cap 30, 0 as disabled 60
    // and 90 as disabled 90.
    if (cadence != 0 && cadence < nominalFps) return {"disabled-cap", cadence};
    return {"disabled", cadence != 0 ? cadence : nominalFps};
}

}  // namespace quorvin
