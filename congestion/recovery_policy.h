// Keyframe-recovery policy: which family a keyframe reason belongs to, the per-display recovery
// episode and its gate, and the small addressing rules of the viewer's recovery messages.
// Everything here is pure; the host keeps one episode per display under its session-table lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "congestion/stream_config.h"

namespace quorvin {

// ---- Reason families ----

// What a keyframe reason is for. The family decides priority, single flight and evidence.
enum class RecoveryReasonFamily : int32_t {
    FecRecovery = 0,
    PipelineReset = 1,
    DisplayTopology = 2,
    StartupBootstrap = 3,
    DecoderIntegrity = 4,
    ManualOrOperator = 5,
    Unknown = 6,
};

// "fec-recovery" … "unknown"; any value outside 0..6 prints "unknown".
const char* recoveryReasonFamilyName(int32_t family);
inline const char* recoveryReasonFamilyName(RecoveryReasonFamily family) {
    return recoveryReasonFamilyName(static_cast<int32_t>(family));
}

// Exact match against the reason table; null, empty and unlisted texts are Unknown.
RecoveryReasonFamily classifyRecoveryReason(const char* reason);
inline RecoveryReasonFamily classifyRecoveryReason(const std::string& reason) {
    return classifyRecoveryReason(reason.c_str());
}

// The families whose keyframes repair a broken stream: they get recovery priority in the
// capture engine, count as viewer recovery evidence and open a self-heal episode when fired.
bool isRecoveryFamily(RecoveryReasonFamily family);

// Reasons of which at most one keyframe may be in flight per display. Null or empty: false.
bool isSingleFlightRecoveryReason(const char* reason);
inline bool isSingleFlightRecoveryReason(const std::string& reason) {
    return isSingleFlightRecoveryReason(reason.c_str());
}

// ---- Reason texts from the network ----

// Record fields that keep a reason hold at most this many characters.
inline constexpr size_t kRecordReasonMaxChars = 31;
// Log lines show at most this many characters of a reason that came from a peer: enough for
// every reason the programs send, short enough that a hostile one cannot flood a record.
inline constexpr size_t kLoggedReasonMaxChars = 64;

// A peer-supplied reason made safe for a log line or a record: every byte outside printable
// ASCII becomes '?', so a reason cannot start a forged log record, and the text is cut to
// `maxChars`. Null reads as empty.
std::string sanitizeReasonText(const char* text, size_t maxChars = kLoggedReasonMaxChars);
inline std::string sanitizeReasonText(const std::string& text, size_t maxChars = kLoggedReasonMaxChars) {
    return sanitizeReasonText(text.c_str(), maxChars);
}

// ---- Recovery episodes ----

// One display's recovery episode. A closed episode has `active` clear, `family` 6 and every
// other field 0.
struct RecoveryEpisodeState {
    bool active = false;
    int32_t family = static_cast<int32_t>(RecoveryReasonFamily::Unknown);
    int64_t startMs = 0;
    int64_t lastFireMs = 0;
    int64_t lastRequestMs = 0;
    int32_t fires = 0;
    int32_t suppressed = 0;
    int32_t requests = 0;
    int64_t lastNoProgressMs = 0;  // the viewer showed it is still broken
    int32_t rescues = 0;
    int32_t failures = 0;
    int64_t lastFailureMs = 0;
    int32_t escalations = 0;
    int64_t lastEscalationMs = 0;

    bool operator==(const RecoveryEpisodeState&) const = default;
};

// The episode gate's answer. `gate` is a static text: "ok", "duplicate-tick", "blind-duplicate",
// "rescue-idr", "rescue-cooldown", "episode-structural-cooldown" or "pending-progress".
struct RecoveryFireVerdict {
    bool allow = true;
    bool rescue = false;
    const char* gate = "ok";
    int64_t waitMs = 0;
};

// 10 minus the tier index for indexes 0..9 (WAN-10 is level 10), else 0.
int32_t recoveryTierLevel(int tierIndex);
// How long an episode waits between blind keyframes: longer on lower tiers, where a keyframe
// costs a larger share of the link.
int64_t recoveryCooldownMs(int32_t tierLevel);

// Whether one more keyframe of `family` may be fired for the display's episode now.
RecoveryFireVerdict shouldAllowRecoveryFire(const RecoveryEpisodeState& episode, RecoveryReasonFamily family,
                                            int32_t tierLevel, int64_t nowMs);

// True while an open episode fired within 5000 ms or saw no-progress evidence within 3000 ms.
bool episodeIsFreshRecovery(const RecoveryEpisodeState& episode, int64_t nowMs);

// One viewer request judged by the gate, with the episode's bookkeeping: a repeated
// "fec-recovery" request of an open episode is itself no-progress evidence; the request is
// counted; an allowing verdict opens a closed episode; an open one records the family; a
// refusal counts as suppressed.
RecoveryFireVerdict judgeRecoveryRequest(RecoveryEpisodeState& episode, RecoveryReasonFamily family,
                                         int32_t tierLevel, int64_t nowMs);
// A keyframe fired for the episode (opening it when closed).
void noteRecoveryFired(RecoveryEpisodeState& episode, bool rescue, int64_t nowMs);
// A viewer freeze entry of the display: no-progress evidence for an open episode only.
void noteFreezeEntryNoProgress(RecoveryEpisodeState& episode, int64_t nowMs);
// Back to the closed state.
void closeRecoveryEpisode(RecoveryEpisodeState& episode);

// ---- Viewer request addressing ----

// The reason a viewer request is judged with: the viewer's own with passthrough on, else the
// generic "viewer-soft-resync".
std::string viewerRequestPolicyReason(const std::string& viewerReason, bool passthrough);

// Which displays a "viewer-freeze-enter" / "viewer-freeze-exit" message addresses.
struct ViewerFreezeAddress {
    bool primary = false;
    bool secondaries = false;     // every secondary entry whose display index is `secondaryIndex`
    int32_t secondaryIndex = -1;
};
// "primary": the primary display; "secondary": the secondaries with index `displayId`; empty:
// the primary when `displayId` is negative or the primary's index, else those secondaries;
// anything else: nothing.
ViewerFreezeAddress addressViewerFreeze(std::string_view target, int32_t displayId, int32_t primaryDisplayIndex);
// The freeze-mask index a "viewer-freeze-enter" sets: the primary's index for "primary", else
// `displayId`.
int32_t viewerFreezeEnterIndex(std::string_view target, int32_t displayId, int32_t primaryDisplayIndex);

// ---- A display's recovery window ----

// Opens or extends a display's recovery window by 2000 ms, never beyond 5000 ms after it
// opened. Returns whether it was already running (so the caller logs only an opening).
bool openOrExtendDisplayRecoveryWindow(int64_t& recoveryStartMs, int64_t& recoveryUntilMs,
                                       int64_t& lastRecoverySignalMs, int32_t& recoveryGrantCount, int64_t nowMs);

// ---- Switches ----

struct RecoverySwitches {
    bool singleFlight = true;              // QUORVIN_RECOVERY_IDR_SINGLE_FLIGHT
    bool protectV2 = true;                 // QUORVIN_RECOVERY_PROTECT_V2
    bool tailCleanIdr = true;              // QUORVIN_RECOVERY_TAIL_CLEAN_IDR
    bool requireViewerProgress = true;     // QUORVIN_RECOVERY_REQUIRE_VIEWER_PROGRESS
    int64_t viewerProgressTimeoutMs = 12000;  // QUORVIN_RECOVERY_VIEWER_PROGRESS_TIMEOUT_MS
    bool hardEscalation = true;            // QUORVIN_RECOVERY_HARD_ESCALATION
    bool boundedRefreshNackOnly = false;   // QUORVIN_BOUNDED_REFRESH_ON_NACK_ONLY
    bool stormGuard = true;                // QUORVIN_RECOVERY_STORM_GUARD
};

// On when unset or empty; off only for exactly "0", "false" or "off".
bool parseRecoveryDefaultOn(const char* value);
// On when set, non-empty and not exactly "0", "false" or "off".
bool parseRecoveryDefaultOff(const char* value);
// Off only for exactly "0".
bool parseOffOnlyForZero(const char* value);
// Leading decimal digits clamped to 3000..60000; a value that does not start with a digit (a
// sign, a space, text) gives 12000, as unset and empty do.
int64_t parseViewerProgressTimeoutMs(const char* value);

RecoverySwitches readRecoverySwitches(const EnvLookup& env = {});
// The process-wide values, read on first use (thread-safe).
RecoverySwitches recoverySwitches();
// Tests only: every reader above answers from `switches` until this is called with nullopt,
// which restores the environment's values. Controllers copy the values when they are built.
void overrideRecoverySwitchesForTesting(std::optional<RecoverySwitches> switches);
bool recoveryIdrSingleFlightEnabled();
bool recoveryProtectV2Enabled();
bool recoveryTailCleanIdrEnabled();
bool recoveryRequireViewerProgressEnabled();
int64_t recoveryViewerProgressTimeoutMs();
bool recoveryHardEscalationEnabled();
bool boundedIntegrityRefreshNackOnlyEnabled();

// Recovery priority a viewer-requested repair keyframe gets in the capture engine.
inline int64_t recoveryIdrPriorityMs(bool protectV2) { return protectV2 ? 2500 : 500; }

}  // namespace quorvin
