// Multi-monitor sharing's captures and targets (host/multi_monitor_sharing.h).
#include "host/multi_monitor_sharing.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "host/multi_monitor.h"
#include "host/session_capture_pipeline.h"
#include "host/session_table.h"
#include "host/viewer_session.h"

namespace {

constexpr const char* kTag = "Host";
constexpr uint32_t kSecondaryCaptureBitrate = 8'000'000;
constexpr uint32_t kSecondaryCaptureFps = 60;
constexpr long long kWarmMs = 1500;

}  // namespace

namespace quorvin::host {

// What one build of a session's extra displays read of the session at its start.
struct MultiMonitorBuild {
    std::string sessionId;
    uint64_t captureGeneration = 0;
    uint64_t multiMonitorGeneration = 0;
    int primaryCaptureId = -1;
    int mainDisplay = -1;
    quorvin::CaptureTargetHandle mainTarget;
    std::shared_ptr<SharedMediaSocket> mainSocket;
};

namespace {

// The session still is the one the build started for: streaming from the same capture, with no
// removal of its extra displays since.
bool sameBuild(const ViewerSession& s, const MultiMonitorBuild& b) {
    return s.streaming.load() && s.captureGeneration == b.captureGeneration && s.captureId == b.primaryCaptureId &&
           s.multiMonitorGeneration == b.multiMonitorGeneration;
}

ViewerSession* findLocked(SessionTable& sessions, const std::string& sessionId) {
    auto it = sessions.byId.find(sessionId);
    return it == sessions.byId.end() ? nullptr : it->second.get();
}

}  // namespace

void MultiMonitorSharing::start(const std::string& sessionId) {
    const std::vector<DisplayIdentity> inventory = hooks_.displays();
    if (inventory.size() <= 1) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: only %zu display(s), nothing to do", inventory.size());
        return;
    }
    auto streamingNow = [&] {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        const ViewerSession* s = findLocked(sessions_, sessionId);
        return s && s->streaming.load();
    };
    if (!streamingNow()) return;
    // The previous set goes first, whole.
    stop(sessionId);

    MultiMonitorBuild build;
    build.sessionId = sessionId;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        ViewerSession* s = findLocked(sessions_, sessionId);
        if (!s || !s->streaming.load()) return;
        build.captureGeneration = s->captureGeneration;
        build.multiMonitorGeneration = s->multiMonitorGeneration;
        build.primaryCaptureId = s->captureId;
        build.mainDisplay = s->displayIndex >= 0 ? s->displayIndex : hooks_.defaultDisplayLocked();
        // The handle is taken and released inside the engine; holding the table lock is fine.
        if (build.primaryCaptureId >= 0) build.mainTarget = CaptureGetUdpTarget(build.primaryCaptureId, sessionId);
    }
    if (build.mainTarget) build.mainSocket = build.mainTarget->sendState.shareSocket();
    if (build.primaryCaptureId < 0 || !build.mainSocket) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: primary socket not available [%s]", sessionId.c_str());
        return;
    }

    const std::vector<SharedDisplay> shown = planSharedDisplays(
        inventory, build.mainDisplay, sessionId,
        [&](const DisplayIdentity& d, uint8_t logicalId) { return bindSecondaryDisplay(build, d, logicalId); });

    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    ViewerSession* s = findLocked(sessions_, sessionId);
    if (!s || !sameBuild(*s, build)) return;
    if (s->channels) s->sendControlMessage(multiMonitorActiveMessage(shown, build.mainDisplay));
    std::vector<int> warm;
    if (s->displayIndex >= 0) warm.push_back(s->displayIndex);
    for (const auto& sc : s->secondaryCaptures) warm.push_back(sc.displayIndex);
    quorvin::warmAllDisplays(s->displayActivity, s->lastActiveDisplayIndex, warm, s->displayIndex, kWarmMs);
    Logger::log(LogLevel::Basic, kTag, "[DISPLAY-CADENCE sid=%s] STARTUP-WARM displays=%zu primary=%d warmMs=%lld",
                sessionId.c_str(), warm.size(), s->displayIndex, kWarmMs);
    hooks_.applyCadenceLocked(sessionId, "warm");
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor: %zu secondary displays for [%s]", s->secondaryCaptures.size(),
                sessionId.c_str());
}

// The display's shared extra-display capture, started with the table unlocked when it has none
// (`startedHere` then says whether this call's start is the one kept); -1 when none could start.
int MultiMonitorSharing::sharedSecondaryCapture(int display, bool& startedHere) {
    int captureId = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        const auto it = capture_.secondaryDisplayCaptures.find(display);
        if (it != capture_.secondaryDisplayCaptures.end()) captureId = it->second;
    }
    if (captureId >= 0) return captureId;
    CaptureStartOpts opts;
    opts.displayIndex = static_cast<uint32_t>(display);
    opts.bitrate = kSecondaryCaptureBitrate;
    opts.fps = kSecondaryCaptureFps;
    opts.callbacks = hooks_.displayCaptureCallbacks(display);
    const int started = CaptureStart(opts);
    if (started < 0) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: failed to start capture for display %lu",
                    static_cast<unsigned long>(display));
        return -1;
    }
    bool raced = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        auto [it, inserted] = capture_.secondaryDisplayCaptures.emplace(display, started);
        captureId = it->second;
        raced = !inserted;
    }
    if (raced) {
        // Another session started one meanwhile: one capture per display.
        CaptureStop(started);
    } else {
        startedHere = true;
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: shared secondary capture created for display %lu (instance %d)",
                    static_cast<unsigned long>(display), captureId);
    }
    return captureId;
}

bool MultiMonitorSharing::bindSecondaryDisplay(const MultiMonitorBuild& build, const DisplayIdentity& d,
                                               uint8_t logicalId) {
    const std::string& sid = build.sessionId;
    const int display = d.index;
    bool startedHere = false;
    const int captureId = sharedSecondaryCapture(display, startedHere);
    if (captureId < 0) return false;

    // The target's first settings from the session's congestion controller.
    std::optional<TargetSettings> settings;
    int scrollVbv = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        ViewerSession* s = findLocked(sessions_, sid);
        if (s && sameBuild(*s, build)) {
            settings = SessionCapturePipeline::initialTargetSettings(s->congestion);
            scrollVbv = s->congestion.getLastScrollVbvKbits();
        }
    }
    const int port =
        settings ? CaptureAddUdpTarget(captureId, sid, settings->vbvKbit, settings->bitrate, settings->fps) : -1;
    quorvin::CaptureTargetHandle target = port >= 0 ? CaptureGetUdpTarget(captureId, sid) : nullptr;
    if (target) {
        CaptureSetTargetScrollVbv(captureId, sid, settings->vbvKbit, scrollVbv);
        quorvin::UdpFecState& st = target->sendState;
        st.adoptSocket(build.mainSocket);
        st.displayId.store(logicalId);
    }
    if (target && recordSecondary(build, display, captureId, logicalId)) {
        CaptureRequestTargetKeyframe(captureId, sid, "");
        return true;
    }
    if (port >= 0) {
        CaptureRemoveUdpTarget(captureId, sid);
    } else if (settings) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: target could not be added for display %d [%s]", display,
                    sid.c_str());
    }
    if (startedHere) stopSecondaryCaptureIfUnused(display, captureId);
    return false;
}

// Recorded only when the session is still the one the build is for and the capture is still
// the display's shared one; false otherwise.
bool MultiMonitorSharing::recordSecondary(const MultiMonitorBuild& build, int display, int captureId,
                                          uint8_t logicalId) {
    const std::string& sid = build.sessionId;
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    ViewerSession* s = findLocked(sessions_, sid);
    const auto it = capture_.secondaryDisplayCaptures.find(display);
    const bool captureCurrent = it != capture_.secondaryDisplayCaptures.end() && it->second == captureId;
    if (!s || !sameBuild(*s, build) || !captureCurrent) return false;
    // The viewer's address as the session knows it now, not as the build read it: the route may
    // have settled while the target was being added, and a route change updates only the
    // targets already recorded. From here on every change reaches it.
    CaptureSetUdpTargetSealing(captureId, sid, s->mediaSealingLocked());
    if (!s->udpTargetHost.empty() && s->udpTargetPort != 0) {
        CaptureSetUdpTargetAddr(captureId, sid, s->udpTargetHost, s->udpTargetPort);
    }
    ViewerSession::SecondaryCapture entry;
    entry.captureId = captureId;
    entry.displayIndex = static_cast<uint8_t>(display);
    entry.logicalId = logicalId;
    entry.targetName = sid;
    s->secondaryCaptures.push_back(std::move(entry));
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor: started capture for display %d (instance %d, logicalId=%u) [%s]",
                display, captureId, static_cast<unsigned>(logicalId), sid.c_str());
    return true;
}

void MultiMonitorSharing::stopSecondaryCaptureIfUnused(int display, int captureId) {
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        for (const auto& [id, session] : sessions_.byId) {
            for (const auto& sc : session->secondaryCaptures) {
                if (sc.captureId == captureId) return;
            }
        }
        // Out of the map before the stop, so no start picks up a capture being stopped.
        const auto it = capture_.secondaryDisplayCaptures.find(display);
        if (it == capture_.secondaryDisplayCaptures.end() || it->second != captureId) return;
        capture_.secondaryDisplayCaptures.erase(it);
    }
    CaptureStop(captureId);
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor: shared secondary capture stopped for display %d", display);
}

void MultiMonitorSharing::stop(const std::string& sessionId) {
    std::vector<ViewerSession::SecondaryCapture> moved;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        ViewerSession* s = findLocked(sessions_, sessionId);
        if (!s) return;
        ++s->multiMonitorGeneration;
        moved.swap(s->secondaryCaptures);
    }
    for (const auto& sc : moved) {
        CaptureRemoveUdpTarget(sc.captureId, sessionId);
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: removed target from display %d [%s]",
                    static_cast<int>(sc.displayIndex), sessionId.c_str());
        stopSecondaryCaptureIfUnused(sc.displayIndex, sc.captureId);
    }
}

}  // namespace quorvin::host
