// The host's recording of its capture, as the controller keeps it (the recording itself lives on
// that capture: capture/capture_recording.h).
#pragma once

#include <memory>

#include "capture/capture_recording.h"

namespace quorvin::host {

// Under the table lock. `active`: the run's automatic recording runs (until the host stops);
// `autoStarting`: a try to start it is under way (host/automatic_recording.h).
struct RecordingCapture {
    RecordingStatePtr state;  // a recording detached from its capture; nothing fills it yet
    bool active = false;
    bool autoStarting = false;
    int displayIndex = -1;
    int captureId = -1;
};

}  // namespace quorvin::host
