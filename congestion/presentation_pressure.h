// Presentation pressure: a viewer that cannot present frames fast enough says so per display in
// its reports; the host answers with a short frame-rate cap for that display, or, when the
// viewer is starved rather than flooded, with a refresh keyframe. Pure decisions only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "congestion/stream_config.h"

namespace quorvin {

namespace viewer_presentation {

// A peak present wait in [minPeakMs, maxPeakMs) asks for this frame rate for this long.
struct CadenceResponseTier {
    int64_t minPeakMs;
    int64_t maxPeakMs;
    int32_t fps;
    int64_t holdMs;
};

// The viewer's "no bound" peak: it could not measure one but knows it is stuck.
inline constexpr int64_t kUnboundedPeakMs = std::numeric_limits<int64_t>::max();

inline constexpr std::array<CadenceResponseTier, 3> kCadenceResponseTiers{{
    {100, 300, 50, 1000},
    {300, 600, 45, 2000},
    {600, kUnboundedPeakMs, 30, 3000},
}};

// Waits shorter than this are ordinary vsync jitter, not pressure.
inline constexpr int64_t kPressureFloorMs = 100;

struct PresentationSwitches {
    bool presentationV2 = true;         // QUORVIN_VIEWER_PRESENTATION_V2
    bool reasonPassthrough = true;      // QUORVIN_VIEWER_REASON_PASSTHROUGH
    bool localPressureFeedback = true;  // QUORVIN_VIEWER_LOCAL_PRESSURE_FEEDBACK
    bool lanLocalPressureNoIdr = true;  // QUORVIN_LAN_LOCAL_PRESSURE_NO_IDR
};
// Each off only for exactly "0".
PresentationSwitches readPresentationSwitches(const EnvLookup& env = {});
const PresentationSwitches& presentationSwitches();
// Each needs QUORVIN_VIEWER_PRESENTATION_V2 as well as its own switch.
bool viewerReasonPassthroughEnabled();
bool localPressureFeedbackEnabled();
bool lanLocalPressureNoIdrEnabled();

// The local-pressure reasons that keep the controller from firing self-heal keyframes: a
// keyframe is the largest frame there is and would only deepen the viewer's backlog.
bool isLocalPressureNoIdrReason(const char* reason);

}  // namespace viewer_presentation

// One "displayPresentation" entry as the host reads it.
struct PresentationEntry {
    int32_t displayIndex = -1;  // -1: the primary display
    bool localPressure = false;
    int64_t presentWaitPeakMs = 0;
    std::string reason = "none";
    int32_t suggestedMaxFps = 0;
    int32_t h264QueueDepth = 0;
    int32_t renderQueueDepth = 0;
};

// Reads an entry from the viewer's JSON. Missing or mistyped keys take their defaults; numbers
// are clamped (the peak saturates at kUnboundedPeakMs, counts are never negative) and the reason
// is cleaned of control characters and cut. False for a non-object entry.
bool parsePresentationEntry(const nlohmann::json& value, PresentationEntry& entry);

// The physical display an entry speaks of: the primary's index (0 when negative) for a negative
// wire index, else the wire index.
int32_t presentationPhysicalDisplay(int32_t wireDisplay, int32_t primaryDisplayIndex);

enum class PresentationAction {
    None,                // nothing to do
    UpstreamStarved,     // the viewer waits for frames: refresh, never cap
    InvariantViolation,  // claims pressure but gives nothing to act on
    Subfloor,            // pressure below the floor: logged, no cap
    Cap,                 // cap the display at `fpsCap` for `holdMs`
};

struct PresentationDecision {
    PresentationAction action = PresentationAction::None;
    bool noteLocalPressure = false;  // pass the reason to the controller's local-pressure block
    int32_t fpsCap = 0;
    int64_t holdMs = 0;
};

PresentationDecision decidePresentationPressure(const PresentationEntry& entry);

// Upstream-starved refreshes of one display are at least 1500 ms apart.
inline constexpr int64_t kUpstreamStarvedRefreshSpacingMs = 1500;
bool upstreamStarvedRefreshDue(int64_t lastRefreshMs, int64_t nowMs);

}  // namespace quorvin
