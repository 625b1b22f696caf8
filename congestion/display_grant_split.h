// Dividing one session grant between the displays a viewer session streams, and the cached
// switches that choose the multi-display behaviour (the split itself, the display cadence
// policy and the active display's frame-rate protection).
#pragma once

#include <cstdint>
#include <vector>

#include "base/switches.h"
#include "congestion/congestion_types.h"

namespace quorvin {

// One display of a session as the split sees it.
struct DisplayRuntimePressure {
    uint8_t displayIndex = 0;  // host display index; the primary's is clamped to 0 when negative
    bool primary = false;
    bool active = false;      // takes part in the split
    bool recovering = false;  // inside (or just leaving) its recovery window
    int64_t lastRecoverySignalMs = 0;  // ranks recovering secondary displays
};

// One display's share of a session grant.
struct DisplayGrant {
    uint8_t displayIndex = 0;
    bool primary = false;
    EncoderOutput grant;

    bool operator==(const DisplayGrant&) const = default;
};

// One grant per pressure entry, in the same order. The primary display gets 100 / n percent of
// the split fields (bitrate, link bitrate, encoder ceiling, containment budget), the secondary
// displays share the rest; a recovering display is the focus and receives 30 % of each healthy
// secondary's share; rounding leftovers go to the primary. No display value exceeds the session
// value in sum. Every other field is copied. Pure.
std::vector<DisplayGrant> splitSessionGrantAcrossDisplays(const EncoderOutput& grant,
                                                          const std::vector<DisplayRuntimePressure>& pressures);

// The shares (percent) the split gives each entry, before they scale the fields; exposed for
// tests and diagnostics. Pure.
std::vector<int> displayGrantShares(const std::vector<DisplayRuntimePressure>& pressures);

// The multi-display switches, read once per process (or through `env` for tests).
struct DisplayGrantSwitches {
    bool split = false;              // QUORVIN_DISPLAY_GRANT_SPLIT / QUORVIN_LEGACY_QUALITY_SPLIT / QUORVIN_SAFE_BASELINE
    bool cadencePolicy = false;      // QUORVIN_MM_CADENCE_POLICY
    bool activePriority = true;      // QUORVIN_MM_ACTIVE_PRIORITY
    uint32_t activeProtectFps = 0;   // QUORVIN_MM_ACTIVE_PROTECT_FPS, 0 = none, else 10..240
    uint32_t lanInactiveFps = 30;    // QUORVIN_MM_INACTIVE_FPS_LAN, 5..240
    uint32_t wanInactiveFps = 15;    // QUORVIN_MM_INACTIVE_FPS_WAN, 5..240

    bool operator==(const DisplayGrantSwitches&) const = default;
};

DisplayGrantSwitches readDisplayGrantSwitches(const switches::EnvLookup& env = {});
// The process-wide values, read on first use (thread-safe).
const DisplayGrantSwitches& displayGrantSwitches();
bool displayGrantSplitEnabled();
bool displayCadencePolicyEnabled();
bool activePriorityEnabled();
uint32_t activeProtectFpsOrDefault();
uint32_t cadenceLanInactiveFps();
uint32_t cadenceWanInactiveFps();

}  // namespace quorvin
