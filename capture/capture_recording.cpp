// See capture_recording.h: no recording can be attached to a capture yet.
#include "capture/capture_recording.h"

#include "base/logger.h"

bool CaptureStartRecording(int captureId, const std::string& path) {
    Logger::log(LogLevel::Basic, "Capture", "[%d] Recording not started: this build cannot record (file would be %s)",
                captureId, path.c_str());
    return false;
}
bool CaptureIsRecording(int) { return false; }
void CaptureStopRecording(int) {}
CaptureRecordingTelemetry CaptureGetRecordingTelemetry(int) { return {}; }
