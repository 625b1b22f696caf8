// The capture engine as the host controller calls it: the free Capture* functions over the
// registry of captured displays (each named by the integer id CaptureStart hands out, each
// viewer target inside it named by text), the display inventory record and the display-mode
// changer.
//
// NOT YET WIRED: the engine that grabs the screen and encodes per viewer has not landed. Until
// it does, these are "no capture" bodies: CaptureStart hands out no id, every lookup finds
// nothing, every change is ignored. That keeps the host sound (sessions live without a stream)
// and lets the host's own logic run and be tested headless. An id or target that does not
// exist is never an error, so callers behave exactly as they will with an empty registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvin {
class AsyncFrameSender;
struct UdpFecState;

// Per display of a session: when it last saw input and until when it counts as active.
struct DisplayActivityState {
    uint8_t displayIndex = 0;
    bool primary = false;
    int64_t lastInputMs = 0;
    int64_t activeUntilMs = 0;
    const char* reason = "";  // static text
};

// The one-byte content class of a viewer target.
enum class ContentClass : uint8_t { Mixed = 0, Text = 1, Motion = 2 };
}  // namespace quorvin

// The four callbacks CaptureStart takes; the host fills only the IDR-fired and NACK-served ones.
struct CaptureCallbacks {
    std::function<void(const std::string& targetName, size_t encodedBytes, const std::string& reason)> onIdrFired;
    std::function<void(const std::string& targetName, uint16_t frameSeq, bool served)> onNackServed;
    std::function<void()> onStreamStarted;
    std::function<void(const std::string& error)> onStreamError;
};

struct CaptureStartOpts {
    int32_t displayIndex = 0;
    uint32_t bitrateBps = 0;
    int32_t fps = 60;
    CaptureCallbacks callbacks;
};

struct CaptureStats {
    float measuredFps = 0.0f;
    float avgEncodeMs = 0.0f;
    uint32_t contentFrames = 0;  // delivered frames that carried new screen content
};

struct CaptureRecordingTelemetry {
    bool active = false;
    bool paused = false;
    uint64_t videoFramesCaptured = 0;
    uint32_t videoSamplesMuxed = 0;
    uint32_t audioSamplesMuxed = 0;
    int32_t audioToVideoDelayMs = 0;
    uint32_t audioSkippedBeforeKeyframe = 0;
};

// One active display of the host's display inventory.
struct DisplayIdentity {
    int32_t index = 0;  // position in the active-display order, from 0
    uint32_t displayId = 0;
    double boundsX = 0.0, boundsY = 0.0, boundsWidth = 0.0, boundsHeight = 0.0;  // points
    int32_t width = 0, height = 0;  // current mode (even numbers)
    bool primary = false;
    double backingScale = 1.0;
};

// A viewer's requested host resolution.
struct ResolutionRequest {
    int32_t width = 0;
    int32_t height = 0;
    std::string units = "logical-points";
    double viewerScaleFactor = 1.0;
    std::string viewerPlatform;
};

// The recording state of a capture; the host only owns and destroys one.
struct RecordingState {};

// Keeps, for each display it changed, the mode the display had before its first change.
// NOT YET WIRED: nothing ever changes a mode yet, so nothing is ever saved.
class ResolutionManager {
public:
    struct RestoreSummary {
        std::string text;
    };
    bool hasSavedModes() const { return false; }
    // Puts back every saved mode; `changed` (optional) is set when a mode actually changed.
    RestoreSummary restoreAll(bool* changed = nullptr);
};

// The registry functions. Every one accepts an unknown capture id or target name silently.
int CaptureStart(const CaptureStartOpts& opts);  // -1: no capture could be started
void CaptureStop(int captureId);
bool CaptureIsRecording(int captureId);
void CaptureStopRecording(int captureId);
bool CaptureAddUdpTarget(int captureId, const std::string& targetName);
void CaptureRemoveUdpTarget(int captureId, const std::string& targetName);
void CapturePauseUdpTarget(int captureId, const std::string& targetName, bool paused);
void CaptureRequestTargetKeyframe(int captureId, const std::string& targetName, const std::string& reason);
quorvin::AsyncFrameSender* CaptureGetUdpTargetSender(int captureId, const std::string& targetName);
quorvin::UdpFecState* CaptureGetUdpTargetState(int captureId, const std::string& targetName);
int CaptureGetUdpTargetSocket(int captureId, const std::string& targetName);
void CaptureSetUdpTargetAddr(int captureId, const std::string& targetName, const std::string& host, uint16_t port);
uint32_t CaptureGetTargetPreEncodeSkips(int captureId, const std::string& targetName);
void CaptureSetTargetContentClass(int captureId, const std::string& targetName, uint8_t contentClass);
CaptureStats CaptureGetStats(int captureId);
void CaptureGetFrameSize(int captureId, int& width, int& height);
void CaptureSetInputBurst(int captureId, uint32_t burstMs);
void CaptureSetTargetScrollIntent(int captureId, const std::string& targetName);
void CaptureSetTargetRecoveryIdrPriority(int captureId, const std::string& targetName, uint32_t durationMs);
void CaptureClearTargetRecoveryProtect(int captureId, const std::string& targetName, const std::string& reason);
void CaptureHandleNackTarget(int captureId, const std::string& targetName, uint16_t frameSeq, const int* dataIndices,
                             size_t dataCount, const int* parityIndices, size_t parityCount);
CaptureRecordingTelemetry CaptureGetRecordingTelemetry(int captureId);

// The active displays in the platform's order, taken fresh on each call (empty: none reported).
std::vector<DisplayIdentity> CaptureListDisplays();

// Until the engine lands, a test (or a headless tool) may stand in for part of it: the calls
// below are forwarded to the installed stand-in, the rest stay "no capture". Null uninstalls.
// Install before the host starts and uninstall after it stopped.
class CaptureEngineStandIn {
public:
    virtual ~CaptureEngineStandIn() = default;
    virtual int start(const CaptureStartOpts&) { return -1; }
    virtual void stop(int) {}
    virtual void pauseTarget(int, const std::string&, bool) {}
    virtual void requestKeyframe(int, const std::string&, const std::string&) {}
    virtual quorvin::AsyncFrameSender* targetSender(int, const std::string&) { return nullptr; }
    virtual std::vector<DisplayIdentity> displays() { return {}; }
};
void installCaptureEngineStandIn(CaptureEngineStandIn* standIn);
