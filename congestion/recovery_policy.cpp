// Reason families, the recovery-episode gate and the viewer-message addressing rules.
#include "congestion/recovery_policy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/switches.h"

namespace quorvin {

namespace {

struct ReasonRow {
    std::string_view reason;
    RecoveryReasonFamily family;
};

// Whole, case-sensitive texts. The size must match the row count: a spare slot would hold an empty
// reason, and one row too many does not compile.
constexpr std::array<ReasonRow, 22> kReasonTable{{
    {"fec", RecoveryReasonFamily::FecRecovery},
    {"fec-on-idr", RecoveryReasonFamily::FecRecovery},
    {"akf-retry", RecoveryReasonFamily::FecRecovery},
    {"sub-akf-retry", RecoveryReasonFamily::FecRecovery},
    {"sub-soft-budget", RecoveryReasonFamily::FecRecovery},
    {"sub-hard-budget", RecoveryReasonFamily::FecRecovery},
    {"viewer-soft-resync", RecoveryReasonFamily::FecRecovery},
    {"pipeline-reset", RecoveryReasonFamily::PipelineReset},
    {"local-pipeline-reset", RecoveryReasonFamily::PipelineReset},
    {"display-switch", RecoveryReasonFamily::DisplayTopology},
    {"topology", RecoveryReasonFamily::DisplayTopology},
    {"startup-initial", RecoveryReasonFamily::StartupBootstrap},
    {"startup-initial-idr", RecoveryReasonFamily::StartupBootstrap},
    {"first-encoded-video", RecoveryReasonFamily::StartupBootstrap},
    {"same-resolution-reannounce", RecoveryReasonFamily::StartupBootstrap},
    {"udp-setup", RecoveryReasonFamily::StartupBootstrap},
    {"initial-probe", RecoveryReasonFamily::StartupBootstrap},
    {"decoder-error", RecoveryReasonFamily::DecoderIntegrity},
    {"bounded-no-progress", RecoveryReasonFamily::DecoderIntegrity},
    {"recovery-tail-clean-idr", RecoveryReasonFamily::DecoderIntegrity},
    {"manual-resync", RecoveryReasonFamily::ManualOrOperator},
    {"operator-resync", RecoveryReasonFamily::ManualOrOperator},
}};

// Kept apart from the family table: "pending-progress" and "viewer-idr-fired" have no family row
// and classify as Unknown, while "viewer-soft-resync" is in the FEC family but not listed here.
constexpr std::array<std::string_view, 8> kSingleFlightReasons{
    "fec", "fec-on-idr", "bounded-no-progress", "akf-retry", "sub-akf-retry",
    "pending-progress", "recovery-tail-clean-idr", "viewer-idr-fired",
};

// Indexed by the numeric value of RecoveryReasonFamily, so the order must follow the enum.
constexpr std::array<const char*, 7> kFamilyNames{
    "fec-recovery", "pipeline-reset", "display-topology", "startup-bootstrap",
    "decoder-integrity", "manual-or-operator", "unknown",
};

// Two requests closer than this are one burst of the viewer's own retry logic, not two needs.
constexpr int64_t kDuplicateTickMs = 50;
// A keyframe needs this long to reach the viewer and be decoded before its absence of effect
// means anything; until then the episode waits for progress instead of rescuing.
constexpr int64_t kPendingProgressMs = 2000;
constexpr int64_t kFreshFireMs = 5000;
constexpr int64_t kFreshNoProgressMs = 3000;
// The recovery window of a display grows in 2000 ms steps and lives at most 5000 ms.
constexpr int64_t kRecoveryWindowStepMs = 2000;
constexpr int64_t kRecoveryWindowMaxMs = 5000;

}  // namespace

const char* recoveryReasonFamilyName(int32_t family) {
    // Checked before the cast: a negative value would become a huge index as size_t.
    if (family < 0 || family >= static_cast<int32_t>(kFamilyNames.size())) return "unknown";
    return kFamilyNames[static_cast<size_t>(family)];
}

RecoveryReasonFamily classifyRecoveryReason(const char* reason) {
    if (reason == nullptr || *reason == '\0') return RecoveryReasonFamily::Unknown;
    const std::string_view text(reason);
    for (const ReasonRow& row : kReasonTable) {
        if (row.reason == text) return row.family;
    }
    return RecoveryReasonFamily::Unknown;
}

// Unknown is left out, so a viewer's free text that matches no table row leaves no recovery
// evidence in the controller.
bool isRecoveryFamily(RecoveryReasonFamily family) {
    return family == RecoveryReasonFamily::FecRecovery || family == RecoveryReasonFamily::DecoderIntegrity ||
           family == RecoveryReasonFamily::ManualOrOperator;
}

bool isSingleFlightRecoveryReason(const char* reason) {
    if (reason == nullptr || *reason == '\0') return false;
    const std::string_view text(reason);
    return std::find(kSingleFlightReasons.begin(), kSingleFlightReasons.end(), text) != kSingleFlightReasons.end();
}

std::string sanitizeReasonText(const char* text, size_t maxChars) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != '\0' && out.size() < maxChars; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

// ---- Episodes ----

int32_t recoveryTierLevel(int tierIndex) {
    return tierIndex >= 0 && tierIndex <= 9 ? 10 - tierIndex : 0;
}

// Tier index 3 is level 7 and waits 5000 ms, index 4 is level 6 and waits 7000 ms, index 7 is
// level 3 and waits 10000 ms. Level 0, an index outside the table, gets the shortest wait.
int64_t recoveryCooldownMs(int32_t tierLevel) {
    if (tierLevel >= 7 && tierLevel <= 10) return 5000;
    if (tierLevel >= 4 && tierLevel <= 6) return 7000;
    if (tierLevel >= 1 && tierLevel <= 3) return 10000;
    return 5000;
}

// Reads the episode without changing it; judgeRecoveryRequest and noteRecoveryFired do the
// bookkeeping. Example at level 8 (cooldown 5000) with a fire at 10000 and no-progress evidence at
// 11000: a request at 11500 is refused as pending-progress with a 500 ms wait, one at 12100 passes
// as the rescue, and if the rescue is already spent it is refused with 2900 ms to wait. From 15000
// on, a request passes as blind-duplicate.
RecoveryFireVerdict shouldAllowRecoveryFire(const RecoveryEpisodeState& episode, RecoveryReasonFamily family,
                                            int32_t tierLevel, int64_t nowMs) {
    RecoveryFireVerdict verdict;
    // Comes before the family test, so even startup and operator requests are de-duplicated. A
    // request at 1030 after one at 1000 is told to wait 20 ms; a stored 0 means no earlier
    // request.
    if (episode.lastRequestMs > 0 && nowMs - episode.lastRequestMs < kDuplicateTickMs) {
        verdict.allow = false;
        verdict.gate = "duplicate-tick";
        verdict.waitMs = episode.lastRequestMs + kDuplicateTickMs - nowMs;
        return verdict;
    }
    // Structural, startup, integrity and operator keyframes are never held by an episode.
    if (family != RecoveryReasonFamily::FecRecovery && family != RecoveryReasonFamily::Unknown) return verdict;
    if (!episode.active) return verdict;

    // An episode that was opened but has not fired yet has lastFireMs 0, so sinceFire is the whole
    // clock value and normally exceeds any cooldown.
    const int64_t sinceFire = nowMs - episode.lastFireMs;
    const int64_t remaining = recoveryCooldownMs(tierLevel) - sinceFire;
    // The cooldown is over: `allow` stays true, and the gate text only labels the keyframe as one
    // sent without evidence being checked.
    if (remaining <= 0) {
        verdict.gate = "blind-duplicate";
        return verdict;
    }
    // One early keyframe per episode, and only when the evidence is newer than the last fire:
    // older evidence says nothing about whether that keyframe worked.
    if (episode.rescues == 0 && episode.lastNoProgressMs > episode.lastFireMs && sinceFire >= kPendingProgressMs) {
        verdict.rescue = true;
        verdict.gate = "rescue-idr";
        return verdict;
    }
    verdict.allow = false;
    if (episode.rescues > 0) {
        verdict.gate = "rescue-cooldown";
        verdict.waitMs = remaining;
    } else if (sinceFire >= kPendingProgressMs) {
        // No evidence has arrived since the last fire. Through judgeRecoveryRequest this is
        // reached by Unknown reasons, because a FEC request stamps its own evidence first.
        verdict.gate = "episode-structural-cooldown";
        verdict.waitMs = remaining;
    } else {
        verdict.gate = "pending-progress";
        // Counts down to the moment a rescue becomes possible, not to the end of the cooldown.
        verdict.waitMs = kPendingProgressMs - sinceFire;
    }
    return verdict;
}

bool episodeIsFreshRecovery(const RecoveryEpisodeState& episode, int64_t nowMs) {
    if (!episode.active) return false;
    const bool freshFire = episode.lastFireMs > 0 && nowMs - episode.lastFireMs < kFreshFireMs;
    const bool freshNoProgress = episode.lastNoProgressMs > 0 && nowMs - episode.lastNoProgressMs < kFreshNoProgressMs;
    return freshFire || freshNoProgress;
}

RecoveryFireVerdict judgeRecoveryRequest(RecoveryEpisodeState& episode, RecoveryReasonFamily family,
                                         int32_t tierLevel, int64_t nowMs) {
    // Must precede the gate, which compares this stamp with the last fire. With a fire at 10000
    // and a 7000 ms cooldown, a repeat at 12500 earns the rescue by itself; stamped afterwards, it
    // would be refused for lack of evidence.
    if (episode.active && family == RecoveryReasonFamily::FecRecovery) episode.lastNoProgressMs = nowMs;
    const RecoveryFireVerdict verdict = shouldAllowRecoveryFire(episode, family, tierLevel, nowMs);
    ++episode.requests;
    // Must follow the gate, or each request would be compared with itself and refused as a
    // duplicate tick. Refused requests are stamped too, so the 50 ms run from the latest request.
    episode.lastRequestMs = nowMs;
    // Opens the episode but records no fire; the cooldown starts only with noteRecoveryFired.
    if (verdict.allow && !episode.active) {
        episode.active = true;
        episode.startMs = nowMs;
    }
    if (episode.active) episode.family = static_cast<int32_t>(family);
    if (!verdict.allow) ++episode.suppressed;
    return verdict;
}

// Pass the verdict's `rescue` flag on: this count is what stops the gate from granting a second
// rescue. The family is not touched, so an episode opened here stays Unknown until a request
// records one.
void noteRecoveryFired(RecoveryEpisodeState& episode, bool rescue, int64_t nowMs) {
    ++episode.fires;
    episode.lastFireMs = nowMs;
    if (rescue) ++episode.rescues;
    if (!episode.active) {
        episode.active = true;
        episode.startMs = nowMs;
    }
}

void noteFreezeEntryNoProgress(RecoveryEpisodeState& episode, int64_t nowMs) {
    if (episode.active) episode.lastNoProgressMs = nowMs;
}

// Also clears lastRequestMs, so a request right after closing is not taken for a duplicate tick.
void closeRecoveryEpisode(RecoveryEpisodeState& episode) { episode = RecoveryEpisodeState{}; }

// ---- Addressing ----

std::string viewerRequestPolicyReason(const std::string& viewerReason, bool passthrough) {
    // With passthrough off, even "manual-resync" is judged as a FEC reason and can be held by the
    // episode.
    return passthrough ? viewerReason : std::string("viewer-soft-resync");
}

ViewerFreezeAddress addressViewerFreeze(std::string_view target, int32_t displayId, int32_t primaryDisplayIndex) {
    ViewerFreezeAddress address;
    const auto secondariesWithId = [&] {
        address.secondaries = true;
        address.secondaryIndex = displayId;
    };
    if (target == "primary") {
        address.primary = true;
    } else if (target == "secondary") {
        secondariesWithId();
    } else if (target.empty()) {
        if (displayId < 0 || displayId == primaryDisplayIndex) {
            address.primary = true;
        } else {
            secondariesWithId();
        }
    }
    return address;
}

int32_t viewerFreezeEnterIndex(std::string_view target, int32_t displayId, int32_t primaryDisplayIndex) {
    // With an empty target and no display id this can return a negative index, which the
    // controller's freeze mask maps to bit 0.
    return target == "primary" ? primaryDisplayIndex : displayId;
}

// For a window opened at 1000, the end is 3000; a signal at 2500 moves it to 4500, and one at 4400
// to 6000, the cap. The start is set only while it is 0, so the caller must zero it before a new
// window can open.
bool openOrExtendDisplayRecoveryWindow(int64_t& recoveryStartMs, int64_t& recoveryUntilMs,
                                       int64_t& lastRecoverySignalMs, int32_t& recoveryGrantCount, int64_t nowMs) {
    // Taken before the end moves, or an opening would look like a running window.
    const bool running = recoveryUntilMs > nowMs;
    if (recoveryStartMs == 0) recoveryStartMs = nowMs;
    recoveryUntilMs = std::max(recoveryUntilMs,
                               std::min(nowMs + kRecoveryWindowStepMs, recoveryStartMs + kRecoveryWindowMaxMs));
    lastRecoverySignalMs = nowMs;
    recoveryGrantCount = 0;
    return running;
}

// ---- Switches ----

bool parseRecoveryDefaultOn(const char* value) { return switches::onUnlessOffWordOr(value, true); }

bool parseRecoveryDefaultOff(const char* value) { return switches::onUnlessOffWordOr(value, false); }

bool parseOffOnlyForZero(const char* value) { return switches::onUnlessZero(value); }

int64_t parseViewerProgressTimeoutMs(const char* value) {
    constexpr int64_t kDefaultMs = 12000;
    // A sign is not a digit: "-5" must not read as a time-out clamped up to the minimum.
    if (value == nullptr || value[0] < '0' || value[0] > '9') return kDefaultMs;
    // "500" gives 3000 and "90000" gives 60000. The lower bound matters because the controller
    // lapses viewer freeze bits after this time; at 0 they would lapse at the next check.
    return switches::leadingInteger(value, kDefaultMs, 3000, 60000, switches::Garbage::Fallback);
}

RecoverySwitches readRecoverySwitches(const EnvLookup& env) {
    auto get = [&env](const char* name) { return switches::read(env, name); };
    RecoverySwitches s;
    s.singleFlight = parseRecoveryDefaultOn(get("QUORVIN_RECOVERY_IDR_SINGLE_FLIGHT"));
    s.protectV2 = parseRecoveryDefaultOn(get("QUORVIN_RECOVERY_PROTECT_V2"));
    s.tailCleanIdr = parseRecoveryDefaultOn(get("QUORVIN_RECOVERY_TAIL_CLEAN_IDR"));
    s.requireViewerProgress = parseRecoveryDefaultOn(get("QUORVIN_RECOVERY_REQUIRE_VIEWER_PROGRESS"));
    s.viewerProgressTimeoutMs = parseViewerProgressTimeoutMs(get("QUORVIN_RECOVERY_VIEWER_PROGRESS_TIMEOUT_MS"));
    s.hardEscalation = parseRecoveryDefaultOn(get("QUORVIN_RECOVERY_HARD_ESCALATION"));
    s.boundedRefreshNackOnly = parseRecoveryDefaultOff(get("QUORVIN_BOUNDED_REFRESH_ON_NACK_ONLY"));
    // Unlike the other switches, "false" and "off" leave this one on.
    s.stormGuard = parseOffOnlyForZero(get("QUORVIN_RECOVERY_STORM_GUARD"));
    return s;
}

namespace {

std::mutex& overrideMutex() {
    static std::mutex mutex;
    return mutex;
}

// Use the returned reference only while holding overrideMutex.
std::optional<RecoverySwitches>& overrideSlot() {
    static std::optional<RecoverySwitches> slot;
    return slot;
}

}  // namespace

// The environment is read once, so later changes to it are not seen. The result is a copy, so
// nothing refers to the slot after the lock is released.
RecoverySwitches recoverySwitches() {
    static const RecoverySwitches instance = readRecoverySwitches();
    std::lock_guard<std::mutex> lock(overrideMutex());
    return overrideSlot().value_or(instance);
}

void overrideRecoverySwitchesForTesting(std::optional<RecoverySwitches> switches) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    overrideSlot() = switches;
}

// Each of these readers takes its own copy; code that needs several values to agree should call
// recoverySwitches() once.
bool recoveryIdrSingleFlightEnabled() { return recoverySwitches().singleFlight; }
bool recoveryProtectV2Enabled() { return recoverySwitches().protectV2; }
bool recoveryTailCleanIdrEnabled() { return recoverySwitches().tailCleanIdr; }
bool recoveryRequireViewerProgressEnabled() { return recoverySwitches().requireViewerProgress; }
int64_t recoveryViewerProgressTimeoutMs() { return recoverySwitches().viewerProgressTimeoutMs; }
bool recoveryHardEscalationEnabled() { return recoverySwitches().hardEscalation; }
bool boundedIntegrityRefreshNackOnlyEnabled() { return recoverySwitches().boundedRefreshNackOnly; }

}  // namespace quorvin
