// Reaches the members of the host controller the main window never uses, for the benchmarks
// that drive a real controller: its session table and its shared capture.
#pragma once

#include "host/host_controller.h"

class HostControllerBenchPeer {
public:
    // The table of connected viewers; its `mutex` is the table lock.
    static quorvin::host::SessionTable& sessions(HostController& c) { return c.sessions; }
    // The shared capture and the STUN server its targets ask (set before init()).
    static quorvin::host::CaptureState& capture(HostController& c) { return c.capture; }
};
