// The "displayPresentation" builder; see display_presentation_report.h.
#include "viewer/display_presentation_report.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/logger.h"
#include "viewer/decode_stage.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";

// Reason codes (names: awaitKeyframeReasonName).
constexpr int32_t kReasonNone = 0;
constexpr int32_t kReasonBacklogSoft = 6;
constexpr int32_t kReasonBacklogHard = 7;
constexpr int32_t kReasonPresentBlocked = 8;
constexpr int32_t kReasonUpstreamStarved = 11;

// The queue depths and ages the H.264 queue itself calls soft and hard backlogs.
constexpr size_t kSoftFrames = 12;
constexpr size_t kHardFrames = 30;
constexpr int64_t kSoftAgeMs = 200;
constexpr int64_t kHardAgeMs = 500;
// A window waiting for a keyframe or drowning in frames is asked to take 30 fps; a soft backlog 50.
constexpr int32_t kRecoveringFps = 30;
constexpr int32_t kSoftBacklogFps = 50;
constexpr int64_t kDecodeNoProgressMs = 1500;

// Kept apart from the reason codes: the class goes only into the log line, while the reason goes
// into the JSON entry as well.
enum Class { kHealthy, kEncodedBacklog, kDecodeNoProgress, kUpstreamStarved, kLocalPresentPressure };

// A source that was left unset reads as zero or false, so a window with few sources still gets a
// complete entry.
template <class T>
T read(const std::function<T()>& source) {
    return source ? source() : T{};
}

}  // namespace

const char* presentationClassName(int presentationClass) {
    switch (presentationClass) {
        case kEncodedBacklog: return "encoded-backlog";
        case kDecodeNoProgress: return "decode-no-progress";
        case kUpstreamStarved: return "upstream-starved";
        case kLocalPresentPressure: return "local-present-pressure";
        default: return "healthy";
    }
}

DisplayPresentationReport::DisplayPresentationReport(PresentationClock clock) : clock_(clock) {}

// The map keeps only a weak reference, so registering does not prolong a window's life. A second
// window with the same display index takes the first one's place.
void DisplayPresentationReport::registerWindow(std::shared_ptr<SubDisplayPresentation> window) {
    if (!window) return;
    std::lock_guard<std::mutex> lock(mutex_);
    windows_[window->displayIndex()] = window;
}

// Erases whatever holds that index, so when a window is replaced the old one must be unregistered
// before the new one is registered.
void DisplayPresentationReport::unregisterWindow(int displayIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.erase(displayIndex);
}

void DisplayPresentationReport::unregisterAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.clear();
}

// Counts registrations, including windows already destroyed but not unregistered; build() skips
// those without erasing them.
size_t DisplayPresentationReport::windows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_.size();
}

nlohmann::json DisplayPresentationReport::build(const PrimaryPresentationSource* primary) {
    const int64_t now = clock_().steadyMs();
    nlohmann::json out = nlohmann::json::array();
    out.push_back(primaryEntry(primary, now));
    // These references keep each window alive until its entry is built. If the owner lets go
    // meanwhile, the last reference ends here and the window is destroyed on the calling thread.
    std::vector<std::shared_ptr<SubDisplayPresentation>> windows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [index, weak] : windows_) {
            if (auto w = weak.lock()) windows.push_back(std::move(w));
        }
    }
    for (const auto& w : windows) out.push_back(windowEntry(*w, now));
    return out;
}

nlohmann::json DisplayPresentationReport::primaryEntry(const PrimaryPresentationSource* primary, int64_t now) {
    int64_t peak = 0;
    bool pressure = false;
    uint64_t blocked = 0;
    if (primary != nullptr) {
        // Taking the peak resets it, so every build consumes it and a second caller would see only
        // the waits since the first.
        peak = read(primary->takePeakWaitMs);
        pressure = now < read(primary->localPressureUntilMs);
        blocked = read(primary->presentBlocked);
    }
    int32_t fps = 0;
    bool localPressure = false;
    // From 100 ms up the wait yields a suggested rate and the pressure deadline alone decides
    // localPressure. Below that no rate is suggested, and the peak must also reach
    // kPresentPressureWaitMs.
    if (peak >= 100) {
        fps = cadenceSuggestedFps(peak);
        localPressure = pressure;
    } else {
        localPressure = pressure && peak >= kPresentPressureWaitMs;
    }
    // Index -1 marks the main display. The reason follows the peak alone, so it can read
    // "viewer-present-blocked" while localPressure is false because the deadline has passed.
    return {{"displayIndex", -1},
            {"localPressure", localPressure},
            {"reason", peak < kPresentPressureWaitMs ? "none" : "viewer-present-blocked"},
            {"presentWaitPeakMs", peak},
            {"h264QueueDepth", 0},
            {"h264QueueAgeMs", 0},
            {"h264Dropped", 0},
            {"presentBlocked", blocked},
            {"renderQueueDepth", 0},
            {"suggestedMaxFps", fps}};
}

nlohmann::json DisplayPresentationReport::windowEntry(SubDisplayPresentation& w, int64_t now) {
    // Holding the shared pointer keeps the sources valid for as long as `s` refers to them.
    const std::shared_ptr<const SubDisplayPresentation::Sources> sources = w.sources();
    const auto& s = *sources;
    const bool pressure = now < std::max(w.localPressureUntilMs(), read(s.queuePressureUntilMs));
    const int64_t peak = w.takePresentWaitPeak();
    const int64_t age = read(s.h264QueueAgeMs);
    const size_t h264Q = read(s.h264QueueLength);
    const size_t renderQ = read(s.renderQueueLength);
    const int64_t lastH264 = read(s.lastH264EnqueuedMs);
    const int64_t lastDecode = read(s.lastDecodeOutputMs);
    const int64_t lastPresent = read(s.lastPresentOkMs);
    const int64_t sinceH264 = lastH264 > 0 ? now - lastH264 : kUnboundedWaitMs;
    const bool awaiting = read(s.awaitingKeyframe);
    const int32_t awaitReason = read(s.awaitReason);

    // Depth or age is enough by itself: 5 frames with an age of 600 ms are a hard backlog, 5
    // frames at 250 ms a soft one.
    const bool hard = h264Q >= kHardFrames || age >= kHardAgeMs;
    const bool soft = !hard && (h264Q >= kSoftFrames || age >= kSoftAgeMs);
    // While a keyframe is awaited its reason wins over either backlog; a blocked presenter is
    // named only when nothing else applies.
    int32_t code = kReasonNone;
    if (hard) {
        code = awaiting ? awaitReason : kReasonBacklogHard;
    } else if (awaiting) {
        code = awaitReason;
    } else if (soft) {
        code = kReasonBacklogSoft;
    } else if (peak >= kPresentPressureWaitMs) {
        code = kReasonPresentBlocked;
    }

    int cls = kHealthy;
    if (h264Q >= kHardFrames) {
        // Judged by depth alone, so 5 frames aged 600 ms are hard for the reason and the rate but
        // do not get this class.
        cls = kEncodedBacklog;
    } else if (sinceH264 < SubDisplayPresentation::kFlowingMs && lastDecode > 0 &&
               lastDecode < now - kDecodeNoProgressMs) {
        // Frames still arrive, but the last decoder output is over 1500 ms old: at now = 10000, an
        // output at 8499 counts and one at 8500 does not. A decoder with no output yet (0) is not
        // classed here.
        cls = kDecodeNoProgress;
    } else if (lastPresent > 0 && lastPresent <= now - SubDisplayPresentation::kStarvedAfterMs && h264Q == 0 &&
               renderQ == 0 && sinceH264 >= SubDisplayPresentation::kFlowingMs) {
        // Requires an earlier presentation, so a window that has yet to show its first picture is
        // not called starved.
        cls = kUpstreamStarved;
    } else if ((h264Q > 0 || renderQ > 0 || sinceH264 < SubDisplayPresentation::kFlowingMs) &&
               peak >= kPresentPressureWaitMs) {
        cls = kLocalPresentPressure;
    }

    int32_t fps = 0;
    bool localPressure = pressure;
    if (cls == kUpstreamStarved) {
        // The window waits for frames: a lower rate would only starve it more.
        localPressure = false;
        // Replaces even an await-keyframe reason chosen above.
        code = kReasonUpstreamStarved;
    } else if (awaiting || hard) {
        fps = kRecoveringFps;
    } else if (peak >= 100 && peak != kUnboundedWaitMs) {
        // An unbounded peak is no measured cadence to derive a rate from, so it falls through to
        // the branches below.
        fps = cadenceSuggestedFps(peak);
    } else if (soft) {
        fps = kSoftBacklogFps;
    } else {
        // Only a blocked presenter can still have set a code here, so pressure without a long
        // enough wait is not reported, as for the main display.
        localPressure = pressure && code != kReasonNone;
    }

    const char* reason = awaitKeyframeReasonName(code);
    // A window with nothing to report stays out of the log, though its entry is still sent.
    if (cls == kUpstreamStarved || fps > 0 || localPressure) {
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-PRESENTATION-FEEDBACK display=%d localPressure=%d reason=%s class=%s peakWaitMs=%lld "
                    "sinceH264Ms=%lld h264Q=%d suggestedFps=%d",
                    w.displayIndex(), localPressure ? 1 : 0, reason, presentationClassName(cls),
                    static_cast<long long>(peak), static_cast<long long>(sinceH264), static_cast<int>(h264Q), fps);
    }
    return {{"displayIndex", w.displayIndex()},
            {"localPressure", localPressure},
            {"reason", reason},
            {"presentWaitPeakMs", peak},
            {"h264QueueDepth", h264Q},
            {"h264QueueAgeMs", age},
            {"h264Dropped", read(s.h264Dropped)},
            {"presentBlocked", w.presentBlocked()},
            {"decodedFrames", read(s.decodedFrames)},
            {"presentedFrames", read(s.presentedFrames)},
            {"renderDropped", read(s.renderDropped)},
            {"renderQueueDepth", renderQ},
            {"suggestedMaxFps", fps}};
}

}  // namespace quorvin::viewer
