// The decisions of a viewer's display switch that need no session table: whether the switch may
// claim the session, whether the session keeps its sound, and whether the host's shared capture
// follows it. Plain functions of the values the switch read under the table lock.
#pragma once

namespace quorvin::host {

enum class DisplaySwitchGate {
    Go,            // the switch claims the session
    Gone,          // no such session: nothing to say
    NotStreaming,  // the session streams nothing yet
    SameDisplay,   // it already streams the display asked for
    Busy,          // a capture start or another switch runs on it
};

struct DisplaySwitchGateInputs {
    bool sessionFound = false;
    bool streaming = false;
    int currentDisplay = -1;
    int newDisplay = -1;
    bool captureOpInFlight = false;
};

DisplaySwitchGate decideDisplaySwitchGate(const DisplaySwitchGateInputs& in);

// Sound on the new target only for a session that was listening or whose viewer asked for it,
// and never for one the host user muted.
inline bool displaySwitchKeepsAudio(bool wasListening, bool audioRequested, bool audioMuted) {
    return (wasListening || audioRequested) && !audioMuted;
}

// The host's shared capture follows the switched session when it was the capture the switch
// stopped, and takes the new capture when the host had none left.
inline bool sharedCaptureFollowsSwitch(bool oldCaptureStopped, int oldDisplay, int sharedDisplayIndex,
                                       int sharedCaptureId) {
    return (oldCaptureStopped && oldDisplay == sharedDisplayIndex) || sharedCaptureId < 0;
}

}  // namespace quorvin::host
