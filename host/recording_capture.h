// The host's recording of its capture, as the controller keeps it. Recordings are not built yet
// (capture/capture_recording.h refuses every start); this is only what the host already tracks.
#pragma once

#include <memory>

#include "capture/capture_recording.h"

namespace quorvin::host {

// Under the table lock. autoStartTried: the automatic recording of this host run was tried (it
// is tried once, with the host's first capture).
struct RecordingCapture {
    std::unique_ptr<RecordingState> state;
    bool active = false;
    bool autoStartTried = false;
    int displayIndex = -1;
    int captureId = -1;
};

}  // namespace quorvin::host
