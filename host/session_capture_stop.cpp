// A viewer session's stream ends: its audio and extra-display streams stop, its target leaves
// its display's shared capture, its reference on that capture is given back (the last one
// stops the capture), and once nobody streams the host-wide pieces that exist only while
// someone watches are shut down too. The session keeps its display index, so a later start
// returns to the same display.
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/thread_join.h"
#include "host/host_controller.h"

namespace {
constexpr const char* kTag = "Host";
}  // namespace

void HostController::stopSessionCapture(const std::string& sessionId) {
    // The session stops streaming; its workers are told to end.
    std::thread poller, heartbeat;
    std::string target;
    int display = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        // Audio always goes first, streaming or not, and in the same step that ends streaming:
        // nothing attaches a session that does not stream, so no audio target outlives the
        // sender removed below. The viewer's request stays, so a later start brings sound back.
        dropAudioTargetLocked(sessionId);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        // A start or switch still between its unlocked steps sees this and gives back what it
        // took, instead of binding the session after it was told to stop.
        ++session->captureGeneration;
        if (!session->streaming.load()) return;
        session->streaming.exchange(false);
        session->startupProbeScheduled = false;
        session->statsPollerRunning.exchange(false);
        {
            std::lock_guard<std::mutex> heartbeatLock(session->heartbeatMutex);
            session->heartbeatRunning.exchange(false);
        }
        session->heartbeatCv.notify_all();
        poller = std::move(session->statsPollerThread);
        heartbeat = std::move(session->heartbeatThread);
        target = session->udpTargetName;
        display = session->displayIndex;
    }

    // Joined outside the table lock, which a poller or heartbeat may be waiting for.
    JoinThreadSafely(poller, "stats poller");
    stopMultiMonitorCaptures(sessionId);
    JoinThreadSafely(heartbeat, "cadence heartbeat");

    // The target leaves the display's capture.
    int captureId = -1;
    if (display >= 0) captureId = displayCaptures.captureIdOf(display);
    const bool bound = captureId >= 0;
    if (bound && !target.empty()) {
        CaptureRemoveUdpTarget(captureId, target);
        Logger::log(LogLevel::Basic, kTag, "Viewer target removed [%s]", sessionId.c_str());
    } else if (!target.empty()) {
        Logger::log(LogLevel::Basic, kTag,
                    "Stop: no capture bound to session [%s] (displayIndex=%d) — skipping target removal",
                    sessionId.c_str(), display);
    }

    // The session has no target any longer.
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* session = findSessionLocked(sessionId)) session->udpTargetName.clear();
    }

    // When nobody else streams, the host-wide pieces go as well.
    bool othersStream = false;
    std::vector<int> secondaries;
    int recordingCaptureId = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        for (const auto& [id, session] : sessions.byId) {
            if (session->streaming.load()) {
                othersStream = true;
                break;
            }
        }
        if (!othersStream) {
            for (const auto& [secondaryDisplay, secondaryId] : capture.secondaryDisplayCaptures) {
                secondaries.push_back(secondaryId);
            }
            capture.secondaryDisplayCaptures.clear();
            recordingCaptureId = recording.captureId;
        }
    }
    if (!othersStream && bound && recordingCaptureId >= 0 && CaptureIsRecording(recordingCaptureId)) {
        // The recording capture itself stays until the host stops, so the automatic recording
        // does not start again during this host run.
        CaptureStopRecording(recordingCaptureId);
        Logger::log(LogLevel::Basic, kTag, "Recording stopped (last viewer disconnected)");
    }

    // The reference goes back; the last one stops the display's capture and lets the shared
    // capture go when it was this one (under the table lock, where everyone reads it).
    if (display >= 0) releaseSessionReference(display);
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* session = findSessionLocked(sessionId)) session->captureId = -1;
    }

    // Extra-display captures only run while someone streams.
    if (!othersStream) {
        for (int secondaryId : secondaries) CaptureStop(secondaryId);
    }

    // Protection and cursor tracking exist only while someone watches.
    if (!othersStream) {
        Logger::log(LogLevel::Basic, kTag, "Shared capture stopped (no viewers)");
        {
            std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
            disableSessionProtection();
        }
        cursor.stop();
    }
}
