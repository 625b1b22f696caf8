// What the host tells each viewer on its "input" channel and where it points the host-wide
// shared capture, for tests that follow a session's capture pipeline step by step. Without a
// probe installed each note costs one atomic load.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::host {

struct PipelineProbe {
    // A message handed to a session's data-channel manager (sessions.mutex held).
    std::function<void(const std::string& sessionId, const nlohmann::json& message)> onViewerMessage;
    // capture.sharedCaptureId / sharedDisplayIndex were just written (on the writing thread).
    std::function<void(int captureId, int displayIndex)> onSharedCapture;
};

// Tests only; a probe with both slots empty removes it. Slots must not call into the host.
void setPipelineProbe(PipelineProbe probe);
void noteViewerMessage(const std::string& sessionId, const nlohmann::json& message);
void noteSharedCapture(int captureId, int displayIndex);

}  // namespace quorvin::host
