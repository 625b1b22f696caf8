// Pure decisions of the viewer's primary video pipeline: H.264 NAL scanning, the decode queue's
// backlog thresholds and trims, the drawable-wait classes and the p95 estimate of the
// presentation summary. No state, no clocks: the controller calls these with its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace quorvin::viewer_video {

// ---- H.264 Annex B ----
// Calls `nal` for every NAL unit after a 3- or 4-byte start code, with the unit's bytes (header
// byte first, start codes excluded). Stops early when `nal` returns false.
void forEachNal(const uint8_t* data, size_t size, const std::function<bool(const uint8_t* nal, size_t length)>& nal);
// Whether forEachNal finds a unit other than SPS (7) and PPS (8): something for the decoder. Stops
// at the first such unit's header byte, so a slice is never scanned through.
bool hasNalBesidesParameterSets(const uint8_t* data, size_t size);

// ---- decode queue (V2) ----
inline constexpr size_t kSoftBacklogFrames = 12;
inline constexpr size_t kHardBacklogFrames = 30;
inline constexpr int64_t kSoftBacklogAgeMs = 200;
inline constexpr int64_t kHardBacklogAgeMs = 500;
// Keyframe requests of the V2 queue are more than this many whole milliseconds apart.
inline constexpr int64_t kAwaitRetrySpacingMs = 1500;
// A backlog marks local presentation pressure for this long.
inline constexpr int64_t kLocalPressureMs = 1500;
// The legacy queue keeps at most this many frames before a new one.
inline constexpr size_t kLegacyQueueKeep = 4;
// The render queue never holds more pictures than this.
inline constexpr size_t kRenderQueueMax = 3;

enum class Backlog { None, Soft, Hard };
// `size` counts the new frame; `oldestAgeMs` is the front frame's age.
Backlog classifyBacklog(size_t size, int64_t oldestAgeMs);

struct TrimOutcome {
    bool keyframeFound = false;  // trim (true) or flush (false)
    size_t removed = 0;          // frames taken out
    size_t removedP = 0;         // of them, P frames
};
// A hard backlog: everything in front of the newest keyframe goes, or everything when none is
// queued. `Frame` has a bool `keyframe`.
template <class Frame>
TrimOutcome trimHardBacklog(std::deque<Frame>& queue) {
    TrimOutcome out;
    for (size_t i = queue.size(); i-- > 0;) {
        if (!queue[i].keyframe) continue;
        out.keyframeFound = true;
        for (size_t k = 0; k < i; ++k)
            if (!queue[k].keyframe) ++out.removedP;
        out.removed = i;
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(i));
        return out;
    }
    out.removed = queue.size();
    out.removedP = queue.size();
    queue.clear();
    return out;
}

// ---- presentation ----
// The bucket of a drawable wait: under 5 ms (by nanoseconds), then by whole milliseconds under
// 16, 50, 200, 1000, else the last.
int waitBucket(int64_t waitNs);
// The summary's p95 estimate from the six bucket counts: 2, 10, 33, 125, 600 or 1500 ms; 0 when
// there were no waits.
int64_t p95ApproxMs(const std::array<uint32_t, 6>& buckets);

struct WaitClass {
    bool pressure = false;      // at least 32 ms: local pressure for 1500 ms
    bool suspend = false;       // at least 100 ms: no presentation for 250 ms
    bool severe = false;        // at least 500 ms: the stability gate is armed
    int64_t stabilityHoldMs = 0;  // 5000 from 3000 ms on, else 1500 (severe only)
};
WaitClass classifyDrawableWait(int64_t waitNs);
inline constexpr int64_t kPresentSuspendMs = 250;

}  // namespace quorvin::viewer_video

namespace quorvin::viewer_presentation {
// The presentation switches, each read once in the program (again after a test changed an
// override). The occlusion gate, the stability gate and the V2 decode queue also need
// QUORVIN_VIEWER_PRESENTATION_V2.
bool presentationV2Enabled();
bool occlusionGateEnabled();
bool presentationStabilityGateEnabled();
bool h264QueueV2Enabled();
}  // namespace quorvin::viewer_presentation
