// The capture engine as the host controller calls it: the free Capture* functions over the
// registry of captured displays. CaptureStart hands out an integer id per captured display
// (1, 2, 3 … never reused within a process); each viewer target inside a capture is named by
// text (the viewer session id) and has its own UDP socket, its own H.264 encoder and its own
// frame sender. No caller holds a capture object: only a target's send state and sender leave
// the engine, as a shared handle that keeps them alive for its holder after the target is
// removed. An unknown capture id or target is never an error: getters give their empty value,
// setters do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_recording.h"
#include "capture/capture_target_link.h"
#include "capture/resolution_manager.h"
#include "platform/display_inventory.h"
#include "transport/media_seal.h"

namespace quorvin {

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

// The callbacks a capture is started with, copied into it. An empty slot is skipped; a filled
// one is called with no engine lock held, on the thread that fires it.
struct CaptureCallbacks {
    // At the first tick after a target's encode worker encoded a keyframe whose request carried
    // a reason, once per such keyframe (the frame-timer thread).
    std::function<void(const std::string& targetId, uint32_t encodedBytes, const std::string& reason)> onIdrFired;
    // A NACK for a recovery keyframe answered from the cache (served) or missed.
    std::function<void(const std::string& targetId, uint16_t frameSeq, bool served)> onNackServed;
};

struct CaptureStartOpts {
    uint32_t displayIndex = 0;  // position in the display inventory
    uint32_t bitrate = 8'000'000;  // bit/s; the fallback of targets added with bitrate 0
    uint32_t fps = 60;             // initial capture and frame-timer rate (0 counts as 1)
    uint32_t reserved = 0;
    CaptureCallbacks callbacks;
};

struct CaptureStats {
    float fps = 0.0f;        // ticks that had a frame, per second, over the last window of >= 5 s
    float avgTickMs = 0.0f;  // mean and peak tick time over that window
    float maxTickMs = 0.0f;
    float avgEncodeMs = 0.0f;  // mean and peak of one target's encode of one frame (the workers'
    float maxEncodeMs = 0.0f;  // own times) over the last window that encoded anything
    uint32_t contentFrames = 0;  // non-idle frames the display delivered
    uint32_t skippedFrames = 0;  // nothing counts into it
    uint32_t keyframes = 0;      // encoded over all targets
    uint32_t encodedFrames = 0;
};


// A viewer's requested host resolution: ResolutionRequest (capture/resolution_manager.h).

// ---- Registry ------------------------------------------------------------------------------
bool CaptureIsAvailable();
// Starts capturing one display; blocks up to 15 s. The new capture id, or -1.
int CaptureStart(const CaptureStartOpts& opts);
// Stops and destroys a capture: its frame timer and stream are drained first, then every target's
// encode worker and sender thread are joined and its encoder and socket closed.
void CaptureStop(int captureId);
CaptureStats CaptureGetStats(int captureId);
// The first delivered frame's pixel size, or else the configured (even) display size; 0 x 0 unknown.
void CaptureGetFrameSize(int captureId, int& width, int& height);
void CaptureSetPaused(int captureId, bool paused);
// Moves the capture's input-burst window forward to now + burstMs (never backward; 0 does nothing).
void CaptureSetInputBurst(int captureId, uint32_t burstMs);

// ---- Viewer targets ------------------------------------------------------------------------
// Adds a viewer target with its own socket, encoder, encode worker thread and sender: the local
// UDP port, or -1 (unknown capture, socket or encoder failure: nothing is left behind). A
// duplicate id appends a second target (logged); every function then acts on the earlier one
// until it is gone.
int CaptureAddUdpTarget(int captureId, const std::string& targetId, int vbvKbit, uint32_t bitrate, uint32_t fps);
// Returns once the target's encode worker and sender are joined (a frame being encoded is finished).
void CaptureRemoveUdpTarget(int captureId, const std::string& targetId);
// Sets where the target's media goes; refused (logged, previous destination kept) unless it is a
// unicast IPv4 address with a non-zero port. True when it was set.
bool CaptureSetUdpTargetAddr(int captureId, const std::string& targetId, const std::string& address, int port);
// The route's sending side every datagram of the target is sealed under (null: nothing is sent
// until one is given). Set before the address, so nothing ever goes out plain.
bool CaptureSetUdpTargetSealing(int captureId, const std::string& targetId, std::shared_ptr<quorvin::SealingKey> key);
// The target's send state and sender, kept alive by the handle (see capture_target_link.h);
// null for an unknown capture or target. Taken under the engine's locks and released before it
// returns: a holder may call it with sessions.mutex held and use the handle with no engine lock.
quorvin::CaptureTargetHandle CaptureGetUdpTarget(int captureId, const std::string& targetId);
int CaptureGetUdpTargetSocket(int captureId, const std::string& targetId);
uint32_t CaptureGetTargetPreEncodeSkips(int captureId, const std::string& targetId);
uint64_t CaptureGetTargetCadenceSkips(int captureId, const std::string& targetId);
void CaptureSetTargetBitrate(int captureId, const std::string& targetId, uint32_t bps);
void CaptureSetTargetLinkBitrate(int captureId, const std::string& targetId, uint32_t bps);
void CaptureSetTargetFecOverhead(int captureId, const std::string& targetId, uint32_t percent);
void CaptureSetTargetFps(int captureId, const std::string& targetId, uint32_t fps);
void CaptureSetTargetCadenceFps(int captureId, const std::string& targetId, uint32_t fps);
void CaptureSetTargetVbv(int captureId, const std::string& targetId, int kbit);
void CaptureSetTargetScrollVbv(int captureId, const std::string& targetId, int vbvKbit, int scrollVbvKbit);
void CaptureSetTargetContentClass(int captureId, const std::string& targetId, uint8_t contentClass);
void CaptureSetTargetDeadlinePacing(int captureId, const std::string& targetId, int mode, uint32_t budgetPercent);
void CaptureClearTargetDeadlinePacing(int captureId, const std::string& targetId);
void CapturePauseUdpTarget(int captureId, const std::string& targetId, bool paused);
void CaptureRequestTargetKeyframe(int captureId, const std::string& targetId, const std::string& reason);
void CaptureSetTargetRecoveryIdrPriority(int captureId, const std::string& targetId, uint32_t durationMs);
void CaptureClearTargetRecoveryProtect(int captureId, const std::string& targetId, const char* reason);
void CaptureSetTargetScrollIntent(int captureId, const std::string& targetId);
// Serves a viewer's retransmission request from the target's sent-frame cache.
void CaptureHandleNackTarget(int captureId, const std::string& targetId, uint16_t frameSeq, const int* dataIndices,
                             size_t dataCount, const int* parityIndices, size_t parityCount);

// What a target looks like from outside, for the host's tests and diagnostics.
struct CaptureTargetInfo {
    bool found = false;
    bool paused = false;
    bool encoderReady = false;
    bool forceIdr = false;
    std::string idrReason;
    uint32_t bitrate = 0;
    uint32_t fps = 0;
    int vbvKbit = 0;
    int effectiveVbvKbit = 0;
    uint32_t cadenceFps = 0;
    uint8_t contentClass = 0;
    uint64_t framesSubmitted = 0;
    uint32_t protectSeq = 0;
    bool protectOpen = false;
    bool idrPriorityOpen = false;
    int64_t idrPriorityUntilNs = 0;  // end of the recovery priority; 0 = none asked or used by a keyframe
};
CaptureTargetInfo CaptureGetTargetInfo(int captureId, const std::string& targetId);
// The capture's current frame-timer rate; 0 for an unknown capture.
uint32_t CaptureGetInstanceFps(int captureId);

// The active displays in the platform's order, taken fresh on each call (empty: none reported).
std::vector<DisplayIdentity> CaptureListDisplays();
