// The gates a viewer's request for a repair keyframe passes outside a settled WAN tier: a start
// waiting for its route, a keyframe already pending or in flight, the cooldown after the last
// one and the minimum interval, each of which a distressed viewer may break through now and then.
// A pure function of the controller's stamps, so the order of the gates is tested on its own.
#pragma once

#include <cstdint>

namespace quorvin {

struct ExternalIdrInputs {
    int64_t nowMs = 0;
    bool startupPendingRoute = false;      // the start waits for a new route
    bool idrPending = false;               // a controller keyframe is queued
    int64_t idrSentMs = 0;                 // a controller keyframe in flight since, 0: none
    bool distress = false;                 // a soft resync inside the recovery hold
    int64_t lastDistressOverrideMs = 0;
    int64_t recoveryCooldownUntilMs = 0;
    int64_t sinceIdrMs = 0;                // since the last confirmed keyframe
    int64_t minIntervalMs = 0;             // the tier table's keyframe spacing
};

enum class ExternalIdrGate {
    None,                 // no gate held the request
    StartupPendingRoute,
    IdrPending,
    InFlight,
    RecentIdrCooldown,
    MinInterval,
};

struct ExternalIdrVerdict {
    bool allow = false;
    ExternalIdrGate gate = ExternalIdrGate::None;  // the gate that refused it, or that it broke through
    bool distressOverride = false;                 // allowed past `gate` on distress
    bool inFlightLapsed = false;  // the in-flight keyframe is too old to count: its stamp goes
    int64_t elapsedMs = 0;        // InFlight: since the keyframe left
    int64_t remainingMs = 0;      // RecentIdrCooldown, MinInterval: left on the gate
};

ExternalIdrVerdict decideExternalIdr(const ExternalIdrInputs& in);

}  // namespace quorvin
