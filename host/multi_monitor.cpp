// The host side of multi-monitor sharing: a session's extra displays, each on the one shared
// capture of that display with a target of the session's own that sends from the session's main
// media socket under the display's logical id, built on request and removed on cancel, on the
// session's stop or display switch, and before each new build.
//
// The session table lock is never held across a capture start (up to 15 s), a target's addition
// or removal, or a capture stop: after each unlocked stretch the session is found again, and when
// it went, stopped streaming or had its extra displays removed meanwhile, what was taken is given
// back. A capture started for a display nobody ends up using is stopped again.
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "capture/capture_engine.h"
#include "host/host_controller.h"
#include "host/multi_monitor.h"
#include "host/session_capture_pipeline.h"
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

}  // namespace quorvin::host

namespace {

using quorvin::host::MultiMonitorBuild;

// The session still is the one the build started for: streaming from the same capture, with no
// removal of its extra displays since.
bool sameBuild(const ViewerSession& s, const MultiMonitorBuild& b) {
    return s.streaming.load() && s.captureGeneration == b.captureGeneration && s.captureId == b.primaryCaptureId &&
           s.multiMonitorGeneration == b.multiMonitorGeneration;
}

}  // namespace

void HostController::startMultiMonitorCaptures(const std::string& sessionId) {
    const std::vector<DisplayIdentity> inventory = displayInventory();
    if (inventory.size() <= 1) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: only %zu display(s), nothing to do", inventory.size());
        return;
    }
    auto streamingNow = [&] {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        const ViewerSession* s = findSessionLocked(sessionId);
        return s && s->streaming.load();
    };
    if (!streamingNow()) return;
    // The previous set goes first, whole.
    stopMultiMonitorCaptures(sessionId);

    MultiMonitorBuild build;
    build.sessionId = sessionId;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sessionId);
        if (!s || !s->streaming.load()) return;
        build.captureGeneration = s->captureGeneration;
        build.multiMonitorGeneration = s->multiMonitorGeneration;
        build.primaryCaptureId = s->captureId;
        build.mainDisplay = s->displayIndex >= 0 ? s->displayIndex : input.defaultDisplay.load();
        // The handle is taken and released inside the engine; holding the table lock is fine.
        if (build.primaryCaptureId >= 0) build.mainTarget = CaptureGetUdpTarget(build.primaryCaptureId, sessionId);
    }
    if (build.mainTarget) build.mainSocket = build.mainTarget->sendState.shareSocket();
    if (build.primaryCaptureId < 0 || !build.mainSocket) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor: primary socket not available [%s]", sessionId.c_str());
        return;
    }

    const std::vector<quorvin::host::SharedDisplay> shown = quorvin::host::planSharedDisplays(
        inventory, build.mainDisplay, sessionId,
        [&](const DisplayIdentity& d, uint8_t logicalId) { return bindSecondaryDisplay(build, d, logicalId); });

    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* s = findSessionLocked(sessionId);
    if (!s || !sameBuild(*s, build)) return;
    if (s->channels) s->sendControl(quorvin::host::multiMonitorActiveMessage(shown, build.mainDisplay));
    std::vector<int> warm;
    if (s->displayIndex >= 0) warm.push_back(s->displayIndex);
    for (const auto& sc : s->secondaryCaptures) warm.push_back(sc.displayIndex);
    quorvin::warmAllDisplays(s->displayActivity, s->lastActiveDisplayIndex, warm, s->displayIndex, kWarmMs);
    Logger::log(LogLevel::Basic, kTag, "[DISPLAY-CADENCE sid=%s] STARTUP-WARM displays=%zu primary=%d warmMs=%lld",
                sessionId.c_str(), warm.size(), s->displayIndex, kWarmMs);
    applyCadenceForSession(sessionId, "warm");
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor: %zu secondary displays for [%s]", s->secondaryCaptures.size(),
                sessionId.c_str());
}

bool HostController::bindSecondaryDisplay(const quorvin::host::MultiMonitorBuild& build, const DisplayIdentity& d,
                                          uint8_t logicalId) {
    const std::string& sid = build.sessionId;
    const int display = d.index;

    // The display's shared capture, started with the table unlocked when it has none.
    int captureId = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        const auto it = capture.secondaryDisplayCaptures.find(display);
        if (it != capture.secondaryDisplayCaptures.end()) captureId = it->second;
    }
    bool startedHere = false;
    if (captureId < 0) {
        CaptureStartOpts opts;
        opts.displayIndex = static_cast<uint32_t>(display);
        opts.bitrate = kSecondaryCaptureBitrate;
        opts.fps = kSecondaryCaptureFps;
        opts.callbacks = congestion.displayCaptureHooks(display);
        const int started = CaptureStart(opts);
        if (started < 0) {
            Logger::log(LogLevel::Basic, kTag, "Multi-monitor: failed to start capture for display %lu",
                        static_cast<unsigned long>(display));
            return false;
        }
        bool raced = false;
        {
            std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
            auto [it, inserted] = capture.secondaryDisplayCaptures.emplace(display, started);
            captureId = it->second;
            raced = !inserted;
        }
        if (raced) {
            // Another session started one meanwhile: one capture per display.
            CaptureStop(started);
        } else {
            startedHere = true;
            Logger::log(LogLevel::Basic, kTag,
                        "Multi-monitor: shared secondary capture created for display %lu (instance %d)",
                        static_cast<unsigned long>(display), captureId);
        }
    }

    // The target's first settings from the session's congestion controller.
    std::optional<quorvin::host::TargetSettings> settings;
    int scrollVbv = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sid);
        if (s && sameBuild(*s, build)) {
            settings = quorvin::host::SessionCapturePipeline::initialTargetSettings(s->congestion);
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

    // Recorded only when the session is still the one the build is for and the capture is still
    // the display's shared one; otherwise everything taken goes back.
    bool recorded = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sid);
        const auto it = capture.secondaryDisplayCaptures.find(display);
        const bool captureCurrent = it != capture.secondaryDisplayCaptures.end() && it->second == captureId;
        if (target && s && sameBuild(*s, build) && captureCurrent) {
            // The viewer's address as the session knows it now, not as the build read it: the
            // route may have settled while the target was being added, and a route change
            // updates only the targets already recorded. From here on every change reaches it.
            if (!s->udpTargetHost.empty() && s->udpTargetPort != 0) {
                CaptureSetUdpTargetAddr(captureId, sid, s->udpTargetHost, s->udpTargetPort);
            }
            ViewerSession::SecondaryCapture entry;
            entry.captureId = captureId;
            entry.displayIndex = static_cast<uint8_t>(display);
            entry.logicalId = logicalId;
            entry.targetName = sid;
            s->secondaryCaptures.push_back(std::move(entry));
            recorded = true;
            Logger::log(LogLevel::Basic, kTag, "Multi-monitor: started capture for display %d (instance %d, logicalId=%u) [%s]",
                        display, captureId, static_cast<unsigned>(logicalId), sid.c_str());
        }
    }
    if (recorded) {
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

void HostController::stopSecondaryCaptureIfUnused(int display, int captureId) {
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        for (const auto& [id, session] : sessions.byId) {
            for (const auto& sc : session->secondaryCaptures) {
                if (sc.captureId == captureId) return;
            }
        }
        // Out of the map before the stop, so no start picks up a capture being stopped.
        const auto it = capture.secondaryDisplayCaptures.find(display);
        if (it == capture.secondaryDisplayCaptures.end() || it->second != captureId) return;
        capture.secondaryDisplayCaptures.erase(it);
    }
    CaptureStop(captureId);
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor: shared secondary capture stopped for display %d", display);
}

void HostController::stopMultiMonitorCaptures(const std::string& sessionId) {
    std::vector<ViewerSession::SecondaryCapture> moved;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sessionId);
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
