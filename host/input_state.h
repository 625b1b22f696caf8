// The controller's part of remote input: the injector viewers' events reach, the remote-input
// concern that decides what reaches it, and the display bookkeeping of the input path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/remote_input.h"
#include "input/input_simulator.h"

namespace quorvin::host {

// `remote` decides what reaches the injector and runs the host user's priority monitor, input
// blocking and the blank screen (built by the controller's constructor, alive as long as the
// controller). defaultDisplay is where input events without a display index go; lastDisplay
// (under the table lock) is the display the injector was last set up for, -1 to set it up
// again. overrideSeq numbers the "host-local-input-override" messages; overrideLastLogMs
// throttles their active lines.
struct InputState {
    input::InputSimulator injector;
    std::unique_ptr<RemoteInput> remote;
    std::atomic<int> defaultDisplay{0};
    int lastDisplay = -1;
    std::atomic<int> overrideSeq{0};
    std::atomic<int64_t> overrideLastLogMs{0};
};

}  // namespace quorvin::host
