// The host's recording of its capture, as the controller keeps it (the recording itself lives on
// that capture: capture/capture_recording.h).
#pragma once

#include <memory>

#include "capture/capture_recording.h"

namespace quorvin::host {

// Under the table lock. autoStartTried: the automatic recording of this host run was tried (it
// is tried once, with the host's first capture).
struct RecordingCapture {
    RecordingStatePtr state;  // a recording detached from its capture; nothing fills it yet
    bool active = false;
    bool autoStartTried = false;
    int displayIndex = -1;
    int captureId = -1;
};

}  // namespace quorvin::host
