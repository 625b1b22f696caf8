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

// Thresholds and holds, read from the QUORVIN_LOSS_CONTAINMENT* switches on every update so
// they can be tuned on a running host.
struct LossContainmentSettings {
    bool enabled = true;
    uint32_t extremeEvents = 16;
    uint32_t severeEvents = 8;
    uint32_t moderateEvents = 3;
    int64_t extremeHoldMs = 4500;
    int64_t severeHoldMs = 3500;
    int64_t moderateHoldMs = 3000;
    int64_t tailRecentMs = 5000;
    int64_t tailHoldMs = 2500;
};
LossContainmentSettings readLossContainmentSettings(const EnvLookup& env = {});

// One report's NACK totals of a display's sender; `fps` 0 means 60.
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
