// The per-display frame-rate cadence of one viewer session: which displays the viewer works on,
// how long its sender has been under pressure, LAN or WAN, and each display's frame-rate grant
// decide how many frames per second each display's target may admit. The host gathers those
// inputs from the session and carries the result out; everything here is pure, with the switch
// values handed in, so the rules run as a table in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvin {

// The one-byte content class of a viewer target (defined with the capture engine's API):
// 0 mixed, 1 text, 2 motion.
enum class ContentClass : uint8_t;

// How long and how hard a session's sender has been under pressure.
enum class CadencePressureTier : int {
    Healthy = 0,
    Stressed = 1,
    Congested = 2,
};
// "healthy", "stressed", "congested"; "?" for any other value.
const char* cadencePressureTierName(CadencePressureTier tier);

// Pressure held this long counts as congestion rather than stress.
inline constexpr int64_t kCadenceCongestedAfterMs = 5000;

// One display's decision. `reason` is static text; "init" when no rule set it.
struct CadenceDecision {
    uint8_t display = 0;
    bool active = false;
    uint32_t fps = 0;
    const char* reason = "init";
    CadencePressureTier tier = CadencePressureTier::Healthy;
};

// The configured frame rates of a display nobody works on, per path kind.
struct CadenceInactiveRates {
    unsigned lan = 30;
    unsigned wan = 15;
};

// The stepped-down rate of an inactive display: the configured rate picks a start on the ladder
// 30, 20, 15, 10, 5; stress moves one step down, congestion two, three from 10 s, four beyond
// 20 s; never above `maxFps` (0 counts as 60).
uint32_t cadenceInactiveStepFps(unsigned inactiveFps, CadencePressureTier tier, long long holdMs, unsigned maxFps);

// The fixed decision: an active display keeps its grant (trimmed to 50 on LAN, 45 on WAN when
// congested and every display is busy or the stress is sustained, unless it shows text); an
// inactive one is stepped down even when healthy.
CadenceDecision decideCadence(uint8_t display, bool active, bool lan, unsigned maxFps, CadencePressureTier tier,
                              bool allActive, bool sustained, long long holdMs, ContentClass content,
                              const CadenceInactiveRates& rates);
// The dynamic decision: like decideCadence, except that a healthy session keeps every display
// at its grant.
CadenceDecision decideDynamicFpsCap(uint8_t display, bool active, bool lan, unsigned maxFps,
                                    CadencePressureTier tier, bool allActive, bool sustained, long long holdMs,
                                    ContentClass content, const CadenceInactiveRates& rates);

// One display target of a session as the policy sees it.
struct CadenceTarget {
    uint8_t display = 0;
    bool primary = false;
    bool active = false;  // input landed on it within its hold
    bool lan = true;
    unsigned grantFps = 0;  // the display's frame-rate grant
    ContentClass content{};
    bool senderPressure = false;  // the display's own sender is under pressure
    int64_t pressureSinceMs = 0;  // in/out: start of the display's own pressure episode, 0 = none
    // Written by assessCadencePressure.
    CadencePressureTier tier = CadencePressureTier::Healthy;
    long long holdMs = 0;
};

// The session's pressure tier at `nowMs`, and each target's. With per-display pressure on, the
// session is under pressure when an active display's sender is; an inactive display under
// pressure of its own may stand worse than the session (its own episode start is kept in the
// target). With it off, the controller's state decides. `sessionPressureSinceMs` carries the
// session's episode start between runs (0 = none).
CadencePressureTier assessCadencePressure(std::vector<CadenceTarget>& targets, bool perDisplayPressure,
                                          bool controllerUnhealthy, int64_t nowMs, int64_t& sessionPressureSinceMs);

struct CadencePolicyInputs {
    bool policyInForce = false;  // the cadence policy is on and the grant is not split
    bool dynamicPolicy = true;   // decideDynamicFpsCap rather than decideCadence
    unsigned protectFps = 0;     // the active-protect rate (0: none)
    CadenceInactiveRates rates;
};

// Every target's decision, in order. A session of one display counts it as active; with two or
// more the protect rate (when in force) replaces the grants. Under congestion with an idle
// display already at a snapshot rate, the active displays are decided again as sustained.
std::vector<CadenceDecision> decideSessionCadence(const std::vector<CadenceTarget>& targets,
                                                  CadencePressureTier sessionTier, const CadencePolicyInputs& in);

// What the quality tier in force adds on deep stress: an active display's floor rate and, on the
// lowest tiers, passive displays reduced to one snapshot a second.
struct CadenceTierRules {
    int floorFps = 0;
    bool passiveSnapshot = false;
};

// The cadence a target gets from its policy rate and the viewer's presentation cap (0 = none).
struct CadenceApplication {
    uint32_t cadence = 0;     // what the capture is told (0 = no limit)
    uint32_t appliedFps = 0;  // the policy rate after the tier rules, before the viewer cap
    bool floorRaised = false;
    bool snapshot = false;
};
CadenceApplication applyCadenceRules(uint32_t policyFps, bool active, uint32_t viewerCap, CadenceTierRules rules);

// How a record describes a cadence against the nominal rate (the grant; 60 when 0).
struct CadenceRecordMode {
    const char* mode = "disabled";
    uint32_t loggedFps = 0;
};
CadenceRecordMode cadenceRecordMode(bool policyInForce, uint32_t cadence, uint32_t nominalFps);

}  // namespace quorvin
