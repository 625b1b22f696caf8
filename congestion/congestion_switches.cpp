// Parsing and process-wide caching of the tier-selection and grant switches.
#include "congestion/congestion_switches.h"

#include "base/switches.h"
#include "congestion/recovery_policy.h"
#include "congestion/sender_pressure.h"

namespace quorvin {

// Turns environment text into one CongestionSwitches record and keeps it for the life of the
// process. readCongestionSwitches fetches each text through the given lookup and hands it to a
// parser, or asks the recovery and sender readers for their own switch. congestionSwitches runs
// that reading once, on first use, and the small accessors return fields of the cached record.
int32_t parseForceTier(const char* value) {
    const std::optional<int64_t> v = switches::wholeInteger(value);
    return v && *v >= 1 && *v <= 10 ? static_cast<int32_t>(*v) : 0;
}

bool parseLegacyRawRttRatioTierGate(const char* value) {
    const std::optional<int64_t> v = switches::wholeInteger(value);
    // Text that yields no integer leaves the gate off: "true" is off, while "2" is on.
    return v && *v != 0;
}

// Unlike the other opt-in switches an empty value counts as on here.
bool parseWanDeadlinePacingShadow(const char* value) {
    return switches::flag(value, false, true, switches::OffWhen::LeadingZero);
}

CongestionSwitches readCongestionSwitches(const EnvLookup& env) {
    auto get = [&env](const char* name) { return switches::read(env, name); };
    CongestionSwitches s;
    s.forceTier = parseForceTier(get("QUORVIN_FORCE_TIER"));
    s.legacyRawRttRatioTierGate = parseLegacyRawRttRatioTierGate(get("QUORVIN_LEGACY_RAW_RTT_RATIO_TIER_GATE"));
    s.wanDeadlinePacingShadow = parseWanDeadlinePacingShadow(get("QUORVIN_WAN_DEADLINE_PACING_SHADOW"));
    s.lanRttV2 = switches::onUnlessZero(get("QUORVIN_LAN_RTT_V2"));
    s.contentFpsPolicy = switches::optIn(get("QUORVIN_CONGCTRL_CONTENT_FPS_POLICY"));
    s.viewerQueueBacklogCap = switches::onUnlessZero(get("QUORVIN_VIEWER_QUEUE_BACKLOG_CAP"));
    // These two come from their own modules' readers, so the parsing rule stays in one place;
    // passing env on lets a supplied lookup reach them too.
    s.recoveryStormGuard = readRecoverySwitches(env).stormGuard;
    s.senderPressureV2 = readSenderPressureSwitches(env).v2;
    return s;
}

const CongestionSwitches& congestionSwitches() {
    // Initialised on the first call only, so later changes to the environment go unnoticed until
    // the process restarts.
    static const CongestionSwitches instance = readCongestionSwitches();
    return instance;
}

int32_t forceTierOverride() { return congestionSwitches().forceTier; }
bool legacyRawRttRatioTierGateEnabled() { return congestionSwitches().legacyRawRttRatioTierGate; }
bool wanDeadlinePacingShadowMode() { return congestionSwitches().wanDeadlinePacingShadow; }

}  // namespace quorvin
