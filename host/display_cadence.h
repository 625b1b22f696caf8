// The host's side of the display cadence policy: the switches it reads, the per-display record
// bookkeeping it keeps in the session, and the warm-up that marks every display of a
// multi-display start active. applySessionCadence gathers a session's inputs through the session
// directory, decides with capture/display_cadence_policy.h and the per-target rules below, and
// applies the result to the capture targets.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/capture_engine.h"
#include "capture/display_cadence_policy.h"

namespace quorvin::host {

class SessionDirectory;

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

// What one capture target is told: the cadence the capture gets (0 = no limit) and the rates its
// records show.
struct TargetCadence {
    uint32_t cadence = 0;
    uint32_t policyFps = 0;   // the policy's rate, 0 while the policy is not in force
    uint32_t appliedFps = 0;  // the policy rate after the tier rules, before the viewer cap
    bool floorRaised = false;
    bool snapshot = false;
};

// The target's cadence from the policy's decided rate, its activity and the viewer's cap (0 =
// none). The safe baseline keeps only the viewer's cap; otherwise the tier rules apply.
TargetCadence decideTargetCadence(bool safeBaseline, bool policyInForce, uint32_t decidedFps, bool active,
                                  uint32_t viewerCap, CadenceTierRules tierRules);

// The display's "DISPLAY-CADENCE-APPLY" record is due: first time, a new cadence, or a stale one.
bool viewerCapRecordDue(const DisplayCadenceRecord& record, uint32_t cadence, int64_t nowMs);
// The display's "[DISPLAY-CADENCE" record is due: something changed, or it is about 5 s old.
bool cadenceRecordDue(const DisplayCadenceRecord& record, uint32_t cadence, bool active, int tier, int64_t nowMs);
// The quality-clone check's name for the session's per-display rates: "split", "debug-split"
// (the displays run well below the tier's rate without the splitter) or "clone".
const char* qualityCloneMode(bool split, double maxDisplayBps, double profileBps);

// Applies the cadence policy to every capture target of `sessionId`: its inputs are read and its
// records written under the table lock, the targets are set outside it (the capture engine takes
// its own lock). `trigger` names the cause in the records ("?" when empty). Nothing for an
// unknown session.
void applySessionCadence(SessionDirectory& sessions, const std::string& sessionId, const std::string& trigger);

}  // namespace quorvin::host

namespace quorvin {

// Marks every display id of `displays` that is not negative active for `holdMs` from now (reason
// "startup-warm"), the primary one as primary, and makes the primary the focused display when
// it is not negative.
void warmAllDisplays(std::unordered_map<int, DisplayActivityState>& activity, int& focusedDisplay,
                     const std::vector<int>& displays, int primaryDisplay, long long holdMs);

}  // namespace quorvin
