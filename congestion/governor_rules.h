// The decisions of the fixed-quality governor of a settled WAN session: which distress the
// viewer shows, what the evidence scores, and whether the tier moves down, holds or moves up.
// Pure functions over one record of the report's evidence, so each rule is tested on its own.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin {

namespace governor {

// A freeze exit is followed by a quiet period in which the picture is still settling.
inline constexpr int64_t kPostFreezeQuietMs = 15000;
// Viewer recovery evidence and frame drops count as recent distress this long ...
inline constexpr int64_t kRecentDistressMs = 5000;
// ... and recovery evidence this fresh means the viewer's picture is not progressing.
inline constexpr int64_t kNoProgressMs = 2000;
// Two runtime moves need this much time between them (unless a storm bypasses it).
inline constexpr int64_t kMoveDwellMs = 4999;
// After a managed tier move the link needs a moment; only hard evidence moves the tier again.
inline constexpr int64_t kManagedGraceMs = 8000;
// A probe this old still describes the link for the quarantine.
inline constexpr int64_t kQuarantineProbeAgeMs = 120000;
inline constexpr double kTrustedProbeConfidence = 0.8;
// Clean windows before an upgrade: the normal one and the short one of a strictly clean path.
inline constexpr int64_t kCleanWindowMs = 8000;
inline constexpr int64_t kFastCleanWindowMs = 5000;
// The RTT ratio from which the RTT counts as spiking, and below which it counts as clean.
inline constexpr double kRttSpikeRatio = 1.35;
inline constexpr double kRttCleanRatio = 1.3;

// A stamp set and younger than the window.
inline bool within(int64_t stamp, int64_t now, int64_t windowMs) { return stamp != 0 && now - stamp < windowMs; }

}  // namespace governor

// What the viewer's side shows, for the distress name.
struct GovernorDistressInputs {
    int64_t nowMs = 0;
    bool frozen = false;  // a display's freeze bit is set
    int64_t freezeEnterMs = 0;
    int64_t freezeExitMs = 0;
    int64_t episodeEndMs = 0;  // the corruption episode's end, 0: none
    int64_t lastViewerRecoverySignalMs = 0;
    int64_t lastFrameDropMs = 0;
};

// The first distress that applies: "viewer-frozen", "post-freeze-quiet", "corruption-episode",
// "recent-viewer-recovery", "recent-viewer-drop", else "none".
const char* classifyGovernorDistress(const GovernorDistressInputs& in);

// Everything the governor's score and move rules read from one report's step.
struct GovernorInputs {
    int64_t nowMs = 0;
    int tierIndex = -1;
    int floorIndex = 0;
    bool hasTier = false;
    double tierMinSustainedBps = 0.0;
    // The viewer.
    bool frozen = false;
    const char* distress = "none";  // classifyGovernorDistress's name
    bool inDistress = false;
    bool noProgress = false;  // viewer recovery evidence fresher than kNoProgressMs
    // The sender.
    bool senderUnhealthy = false;
    bool senderRecovery = false;     // the sender governor's recovery context
    bool senderTransport = false;    // the worst sender evidence names the transport
    bool senderScheduler = false;    // the sender governor's scheduler pressure
    int32_t queueAgeMs = 0;
    int32_t queueDepth = 0;
    uint32_t preEncodeSkips = 0;
    uint32_t writeBlockedStreak = 0;
    bool nackBurst = false;
    // The link.
    int32_t rttMs = 0;
    double rttBaseMs = 0.0;
    double rttRatio = 0.0;
    double loss5s = 0.0;
    bool legacyRawRttRatioGate = false;  // QUORVIN_LEGACY_RAW_RTT_RATIO_TIER_GATE
    bool deadlinePacing = false;
    // The last probe.
    int64_t probeAgeMs = -1;  // -1: none
    double probeConfidence = 0.0;
    double probedBps = 0.0;
    // The governor's memory.
    bool dwellOk = false;          // the last runtime move is old enough for another
    bool inManagedGrace = false;   // a runtime move happened within kManagedGraceMs
    bool stormBypassUsed = false;  // the current storm already had its two-row drop
    int64_t cleanSinceMs = 0;
    // The upgrade's view of the path and the next tier up.
    bool fastCleanUpgrade = true;  // QUORVIN_FAST_CLEAN_TIER_UPGRADE
    bool strictCleanPath = false;
    double estimateBps = 0.0;
    double nextTierMinBps = 0.0;   // 0: there is no tier above
    bool probeSupportsNextTier = false;
};

struct GovernorScore {
    int score = 0;
    std::string parts;  // the scored evidence, joined with "+"; empty: none
    bool rttAboveSpikeRatio = false;  // the RTT ratio alone is high: the RTT score line is written
    bool rttSpike = false;            // ... and it counts as a spike
    bool rttHigh = false;
    int signals = 0;                  // sender unhealthy, frozen and no progress, counted
    // Enough evidence for the downgrade path.
    bool callsForDowngrade() const { return score > 3 || signals >= 2; }
    const char* reasonText() const { return parts.empty() ? "none" : parts.c_str(); }
};

GovernorScore scoreGovernorDistress(const GovernorInputs& in);

enum class GovernorDowngradeKind {
    CleanPathSkip,        // deadline pacing keeps the path clean: nothing to cure
    QuarantineSkip,       // a recent confident probe vouches for the tier
    NoActionableSkip,     // nothing the tier could fix
    Down,                 // move down by `step` rows
    Held,                 // on the floor, or waiting out the dwell
};

struct GovernorDowngradeDecision {
    GovernorDowngradeKind kind = GovernorDowngradeKind::Held;
    const char* verdict = "";
    bool storm = false;
    bool bypass = false;   // the storm's first two-row drop, ahead of the dwell
    int targetIndex = -1;  // Down only
};

// The downgrade path, for a score that calls for it.
GovernorDowngradeDecision decideGovernorDowngrade(const GovernorInputs& in, const GovernorScore& score);

struct GovernorUpgradeDecision {
    bool rttClean = false;
    bool clean = false;
    int64_t cleanSinceMs = 0;        // the clean window's start after this report, 0: not clean
    bool lowAbsoluteRttClean = false;  // the window opens on a short path whose ratio is high
    int64_t cleanMs = 0;
    int64_t windowMs = governor::kCleanWindowMs;
    const char* fastReason = "none";
    bool fastEscape = false;
    const char* block = nullptr;     // nullptr: move up one row
    bool estimateBlock = false;
    bool estimateBypass = false;     // the estimate is low, but a probe vouches for the next tier
    int targetIndex = -1;
};

// The upgrade path, for a score that does not call for a downgrade.
GovernorUpgradeDecision decideGovernorUpgrade(const GovernorInputs& in);

}  // namespace quorvin
