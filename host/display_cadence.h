// The host's side of the display cadence policy: the switches it reads, the per-display record
// bookkeeping it keeps in the session, and the warm-up that marks every display of a
// multi-display start active. HostController::applyCadenceForSession gathers a session's inputs,
// decides with capture/display_cadence_policy.h and applies the result to the capture targets.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "capture/capture_engine.h"
#include "capture/display_cadence_policy.h"

namespace quorvin::host {

// The switches of the policy beyond the multi-display ones the session's grant split reads
// (DisplayGrantSwitches, copied into each session record): copied into each record the same
// way, so one session never sees them change and tests set their own on the record.
struct DisplayCadenceSwitches {
    bool dynamicPolicy = true;             // QUORVIN_DYNAMIC_FPS_POLICY
    bool perDisplaySenderPressure = true;  // QUORVIN_MM_SENDER_PRESSURE_V2 / QUORVIN_SENDER_PRESSURE_V2
    bool viewerPresentationCaps = true;    // the viewer's local-pressure feedback is on
    bool safeBaseline = false;             // QUORVIN_SAFE_BASELINE
};

// The process's values, from the cached switch readers.
DisplayCadenceSwitches displayCadenceSwitches();

// Per display of a session: what the last cadence application did, so the records are written
// only on a change or after about 5 s.
struct DisplayCadenceRecord {
    int64_t lastEvalMs = 0;
    uint32_t lastAppliedFps = 0;  // 0 = no limit
    bool lastActive = false;
    int lastTier = 0;
    int64_t lastLogMs = 0;
    // The last "DISPLAY-CADENCE-APPLY" record of the display's viewer cap.
    bool applyLogged = false;
    int64_t lastApplyLogMs = 0;
    uint32_t lastApplyFps = 0;
};

// A record is written again after this long even when nothing changed.
inline constexpr int64_t kCadenceRecordRefreshMs = 5000;
// The hold of the warm-up marks.
inline constexpr int64_t kWarmDisplayHoldMs = 1500;

}  // namespace quorvin::host

namespace quorvin {

// Marks every display id of `displays` that is not negative active for `holdMs` from now (reason
// "startup-warm"), the primary one as primary, and makes the primary the focused display when
// it is not negative.
void warmAllDisplays(std::unordered_map<int, DisplayActivityState>& activity, int& focusedDisplay,
                     const std::vector<int>& displays, int primaryDisplay, long long holdMs);

}  // namespace quorvin
