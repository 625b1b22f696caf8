// Recording a capture to a file, as the capture engine's callers reach it.
// NOT YET WIRED: the recording encoders and the file writer have not landed; no recording can
// be attached to a capture, so a start is refused and every capture reports "not recording".
#pragma once

#include <cstdint>
#include <string>

struct CaptureRecordingTelemetry {
    bool active = false;
    bool paused = false;
    uint64_t videoFramesCaptured = 0;
    uint32_t videoSamplesMuxed = 0;
    uint32_t audioSamplesMuxed = 0;
    int32_t audioToVideoDelayMs = 0;
    uint32_t audioSkippedBeforeKeyframe = 0;
};

// The recording state of a capture; the host only owns and destroys one.
struct RecordingState {};

// Starts recording the capture into `path`; false (logged) when it cannot.
bool CaptureStartRecording(int captureId, const std::string& path);
bool CaptureIsRecording(int captureId);
void CaptureStopRecording(int captureId);
CaptureRecordingTelemetry CaptureGetRecordingTelemetry(int captureId);
