// Content classification for the pre-tier LAN controller: whether the captured screen is static,
// may have started moving, or really moves, and the encode frame-rate cap that follows from it.
// The rule is pure: the controller hands it its content memory and readings and carries out the
// decision it gets back.
#pragma once

#include <cstdint>

#include "congestion/stream_config.h"

namespace quorvin {

// The numbers are what the controller logs and reports as "content mode".
enum class ContentMode : int32_t {
    Unclassified = 0,   // nothing judged yet, or the content policy is off
    Static = 1,         // nothing moved for a while: the low static frame rate
    SuspectActive = 2,  // a little change after static: a cursor blink or the start of motion
    RealActive = 3,     // real motion: the full frame rate, ramped on a far link
};

inline int32_t contentModeNumber(ContentMode mode) { return static_cast<int32_t>(mode); }

// A capture this dirty is real motion at once, not a cursor blink.
inline constexpr double kInstantActiveDirty = 0.05;
// While the content is only suspected to move, the encoder runs at this rate.
inline constexpr int32_t kSuspectFps = 15;
// Input this recent means someone is watching and working: the content counts as active.
inline constexpr int64_t kUserInputActiveMs = 2000;

// What the classification remembers between reports.
struct ContentMemory {
    ContentMode mode = ContentMode::Unclassified;
    int64_t startMs = 0;  // the first classification; the grace runs from here
    int64_t staticSinceMs = 0;
    int64_t fpsRampTimerMs = 0;  // start of the frame-rate ramp on a far link, 0 = no ramp
    int64_t suspectSinceMs = 0;
    int32_t suspectTicks = 0;
};

struct ContentInputs {
    int64_t nowMs = 0;
    bool policyEnabled = true;
    bool farLink = false;  // the RTT estimate is at or above the LAN threshold
    int32_t targetFps = 30;
    int32_t encodeFpsCap = 30;
    double dirtyAverage = 0.0;
    double lastDirtyFraction = 0.0;
    int64_t lastUserInputMs = 0;  // 0: never
};

// The change of mode a step made, as far as it is logged.
enum class ContentTransition {
    None,
    SuspectTick,          // still suspect, one more active reading
    SuspectToRealActive,  // the suspicion held: real motion
    StaticToRealActive,   // static, then clearly real motion at once
    StaticToSuspect,      // static, then a little change
    ToStatic,             // quiet long enough: static
};

struct ContentDecision {
    ContentMemory next;        // the memory after this step
    int32_t encodeFpsCap = 0;  // the encode cap after this step
    bool policyOff = false;    // the policy is off: memory cleared, cap at least the target
    bool graceStarted = false; // the first classification: the grace starts now
    bool inGrace = false;      // within the grace: nothing else was judged
    int64_t graceElapsedMs = 0;
    // The activity reading (valid when neither policyOff nor inGrace).
    bool userInput = false;
    bool emaActive = false;
    bool fracActive = false;
    bool active = false;
    ContentTransition transition = ContentTransition::None;
    int32_t suspectTick = 0;       // the tick count a suspect reading reached
    bool suspectHighFrac = false;  // ... whether that reading alone was clearly real motion
    bool suspectSustained = false; // ... whether enough ticks came before it
    int64_t staticForMs = 0;       // ToStatic: how long nothing moved
    int32_t fpsBeforeStatic = 0;   // ToStatic: the cap just before the static rate
    // Real motion on a near link: the link is judged afresh (HEALTHY, streaks and keyframe
    // failures cleared).
    bool resetLanModel = false;
    const char* reason = nullptr;  // the step's reason, if the caller has none yet
};

ContentDecision classifyContent(const ContentMemory& memory, const ContentInputs& in, const AdaptiveStreamingConfig& s);

}  // namespace quorvin
