// Loss containment: bursts of NACKs served by a display's sender become a short frame-rate cap
// for that display, so a lossy link gets fewer, larger-budget frames until it calms down; and the
// session's NACK-burst window, which tells fresh bursts from a persistent trickle of weak ones.
// Pure; the host keeps one containment state per display under its session-table lock.
#pragma once

#include <cstdint>

#include "congestion/stream_config.h"

namespace quorvin {

// One display's containment state.
struct LossContainmentState {
    uint32_t lastEvents = 0;  // the sender's cumulative NACK events at the last update
    uint32_t lastPkts = 0;    // ... and NACKed packets
    uint32_t cap = 0;         // frame-rate cap, 0 = none
    int64_t holdUntilMs = 0;
    int64_t lastLogMs = 0;
    int64_t lastBurstMs = 0;
};

struct LossContainmentUpdate {
    uint32_t deltaEvents = 0;
    uint32_t deltaPkts = 0;
    uint32_t oldCap = 0;
    uint32_t newCap = 0;
    int64_t holdMs = 0;      // time left of the hold
    bool active = false;     // a cap is in force
    bool changed = false;    // worth logging and re-applying cadence
    const char* reason = "hold";
};

// The default thresholds: NACK events (or NACKed packets) one report's growth must reach.
// Extreme (quarter rate): several frames' worth of loss in one report. Lower and an ordinary
// Wi-Fi hiccup takes three quarters of the frame rate away; higher and an outage keeps a rate
// the link cannot deliver.
inline constexpr uint32_t kDefaultExtremeNackEvents = 16;
// Severe (third rate): a link visibly dropping frames; lower and it crowds the moderate band.
inline constexpr uint32_t kDefaultSevereNackEvents = 8;
// Moderate (half rate): 3 separates a burst from the one or two stray NACKs a healthy link
// shows; 1 or 2 would halve the frame rate on every stray loss.
inline constexpr uint32_t kDefaultModerateNackEvents = 3;
// The default holds: worse bursts hold longer, so the cap outlasts the retransmissions it causes.
// Shorter and the cap lifts into the same burst again (caps flapping); longer and a calmed link
// stays at the low rate for no reason.
inline constexpr int64_t kDefaultExtremeHoldMs = 4500;
inline constexpr int64_t kDefaultSevereHoldMs = 3500;
inline constexpr int64_t kDefaultModerateHoldMs = 3000;
// A burst this recent still makes the tail worth a cap: one NACK window, the period the
// session's NACK-burst window judges at. Longer and an old burst keeps capping a clean link.
inline constexpr int64_t kDefaultTailRecentMs = 5000;
// The tail's half-rate hold: shorter than any burst hold, as the tail only bridges the gap to
// the next window's judgement.
inline constexpr int64_t kDefaultTailHoldMs = 2500;
// A display that reports no frame rate is taken to run at this one (the capture's default).
inline constexpr uint32_t kDefaultContainmentFps = 60;

// Thresholds and holds, read from the QUORVIN_LOSS_CONTAINMENT* switches on every update so
// they can be tuned on a running host.
struct LossContainmentSettings {
    bool enabled = true;
    uint32_t extremeEvents = kDefaultExtremeNackEvents;
    uint32_t severeEvents = kDefaultSevereNackEvents;
    uint32_t moderateEvents = kDefaultModerateNackEvents;
    int64_t extremeHoldMs = kDefaultExtremeHoldMs;
    int64_t severeHoldMs = kDefaultSevereHoldMs;
    int64_t moderateHoldMs = kDefaultModerateHoldMs;
    int64_t tailRecentMs = kDefaultTailRecentMs;
    int64_t tailHoldMs = kDefaultTailHoldMs;
};
LossContainmentSettings readLossContainmentSettings(const EnvLookup& env = {});

// One report's NACK totals of a display's sender; `fps` 0 means kDefaultContainmentFps.
LossContainmentUpdate updateLossContainment(LossContainmentState& state, uint32_t nackEventsTotal,
                                            uint32_t nackPktsTotal, uint32_t fps, int64_t nowMs,
                                            const LossContainmentSettings& settings);
LossContainmentUpdate updateLossContainment(LossContainmentState& state, uint32_t nackEventsTotal,
                                            uint32_t nackPktsTotal, uint32_t fps, int64_t nowMs);

// While the session's NACK window is fresh: a recent burst keeps a half-rate cap a little longer.
// A null reason reads "fresh-nack-tail".
LossContainmentUpdate extendLossContainmentTail(LossContainmentState& state, uint32_t fps, int64_t nowMs,
                                                const char* reason, const LossContainmentSettings& settings);
LossContainmentUpdate extendLossContainmentTail(LossContainmentState& state, uint32_t fps, int64_t nowMs,
                                                const char* reason);

// ---- The session's NACK-burst window ----

struct NackBurstWindow {
    bool primed = false;          // the first call only stores the totals
    int64_t lastEvalMs = 0;
    uint32_t lastEvents = 0;
    uint32_t lastPkts = 0;
    uint32_t lastDeltaEvents = 0;
    uint32_t lastDeltaPkts = 0;
    int64_t freshUntilMs = 0;
    int64_t weakSeriesStartMs = 0;
    int64_t persistentUntilMs = 0;
    uint32_t weakWindows = 0;
    uint32_t weakEvents = 0;
    uint32_t weakPkts = 0;
};

// What one call did: `evaluated` when a window was judged, `grew` when it saw new NACKs.
struct NackBurstWindowStep {
    bool evaluated = false;
    bool grew = false;
    int64_t windowMs = 0;  // length of the judged window
};

// The window is judged at most every 5000 ms with the NACK totals summed over the displays.
NackBurstWindowStep updateNackBurstWindow(NackBurstWindow& window, uint32_t nackEventsTotal,
                                          uint32_t nackPktsTotal, int64_t nowMs);
bool nackWindowFresh(const NackBurstWindow& window, int64_t nowMs);
bool nackWindowPersistentWeak(const NackBurstWindow& window, int64_t nowMs);

}  // namespace quorvin
