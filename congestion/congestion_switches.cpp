// Parsing and process-wide caching of the tier-selection and grant switches.
#include "congestion/congestion_switches.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "congestion/recovery_policy.h"
#include "congestion/sender_pressure.h"

namespace quorvin {

namespace {

bool parseWholeInteger(const char* value, long& out) {
    if (value == nullptr || *value == '\0') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtol(value, &end, 10);
    return end != value && *end == '\0' && errno != ERANGE;
}

}  // namespace

int32_t parseForceTier(const char* value) {
    long v = 0;
    if (!parseWholeInteger(value, v) || v < 1 || v > 10) return 0;
    return static_cast<int32_t>(v);
}

bool parseLegacyRawRttRatioTierGate(const char* value) {
    long v = 0;
    return parseWholeInteger(value, v) && v != 0;
}

bool parseWanDeadlinePacingShadow(const char* value) {
    return value != nullptr && value[0] != '0';
}

bool parseSwitchOffOnlyForZero(const char* value) {
    return value == nullptr || std::strcmp(value, "0") != 0;
}

bool parseSwitchOnWhenSet(const char* value) {
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

CongestionSwitches readCongestionSwitches(const EnvLookup& env) {
    auto get = [&env](const char* name) { return env ? env(name) : std::getenv(name); };
    CongestionSwitches s;
    s.forceTier = parseForceTier(get("QUORVIN_FORCE_TIER"));
    s.legacyRawRttRatioTierGate = parseLegacyRawRttRatioTierGate(get("QUORVIN_LEGACY_RAW_RTT_RATIO_TIER_GATE"));
    s.wanDeadlinePacingShadow = parseWanDeadlinePacingShadow(get("QUORVIN_WAN_DEADLINE_PACING_SHADOW"));
    s.lanRttV2 = parseSwitchOffOnlyForZero(get("QUORVIN_LAN_RTT_V2"));
    s.contentFpsPolicy = parseSwitchOnWhenSet(get("QUORVIN_CONGCTRL_CONTENT_FPS_POLICY"));
    s.viewerQueueBacklogCap = parseSwitchOffOnlyForZero(get("QUORVIN_VIEWER_QUEUE_BACKLOG_CAP"));
    s.recoveryStormGuard = readRecoverySwitches(env).stormGuard;
    s.senderPressureV2 = readSenderPressureSwitches(env).v2;
    return s;
}

const CongestionSwitches& congestionSwitches() {
    static const CongestionSwitches instance = readCongestionSwitches();
    return instance;
}

int32_t forceTierOverride() { return congestionSwitches().forceTier; }
bool legacyRawRttRatioTierGateEnabled() { return congestionSwitches().legacyRawRttRatioTierGate; }
bool wanDeadlinePacingShadowMode() { return congestionSwitches().wanDeadlinePacingShadow; }

}  // namespace quorvin
