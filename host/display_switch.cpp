// The plain decisions of a viewer's display switch (host/display_switch.h); the switch itself is
// host/session_display_switch.cpp.
#include "host/display_switch.h"

namespace quorvin::host {

DisplaySwitchGate decideDisplaySwitchGate(const DisplaySwitchGateInputs& in) {
    if (!in.sessionFound) return DisplaySwitchGate::Gone;
    if (!in.streaming) return DisplaySwitchGate::NotStreaming;
    if (in.currentDisplay == in.newDisplay) return DisplaySwitchGate::SameDisplay;
    if (in.captureOpInFlight) return DisplaySwitchGate::Busy;
    return DisplaySwitchGate::Go;
}

}  // namespace quorvin::host
