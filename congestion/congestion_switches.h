// Environment switches of tier selection and grant building. Each is read once per process and
// cached; the parsers take a lookup so tests (and the replay tool) can supply their own values.
#pragma once

#include <cstdint>

#include "congestion/stream_config.h"

namespace quorvin {

struct CongestionSwitches {
    int32_t forceTier = 0;                        // QUORVIN_FORCE_TIER: 1..10 pins "WAN-N", 0 = no pin
    bool legacyRawRttRatioTierGate = false;       // QUORVIN_LEGACY_RAW_RTT_RATIO_TIER_GATE
    bool wanDeadlinePacingShadow = false;         // QUORVIN_WAN_DEADLINE_PACING_SHADOW
    bool lanRttV2 = true;                         // QUORVIN_LAN_RTT_V2: off only for exactly "0"
    bool contentFpsPolicy = false;                // QUORVIN_CONGCTRL_CONTENT_FPS_POLICY: on when set, not empty, not "0"
    bool viewerQueueBacklogCap = true;            // QUORVIN_VIEWER_QUEUE_BACKLOG_CAP: off only for exactly "0"
    bool recoveryStormGuard = true;               // QUORVIN_RECOVERY_STORM_GUARD (the recovery switches' reading)
    bool senderPressureV2 = true;                 // QUORVIN_SENDER_PRESSURE_V2 (the sender switches' reading)
};

// 1..10 when the text is exactly such an integer, else 0.
int32_t parseForceTier(const char* value);
// On when the text reads as an integer other than 0.
bool parseLegacyRawRttRatioTierGate(const char* value);
// On when set and its first character is not '0' (an empty value is on).
bool parseWanDeadlinePacingShadow(const char* value);

// Reads all of them through `env` (null lookup: ::getenv).
CongestionSwitches readCongestionSwitches(const EnvLookup& env = {});

// The process-wide values, read from the environment on first use (thread-safe).
const CongestionSwitches& congestionSwitches();
int32_t forceTierOverride();
bool legacyRawRttRatioTierGateEnabled();
bool wanDeadlinePacingShadowMode();

}  // namespace quorvin
