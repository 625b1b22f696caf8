// A viewer moves its session to another display of the host: its target leaves the old
// display's shared capture, the session takes a reference on the new display's capture and
// gets a fresh target there, and the viewer is told to reset its pipeline and given the new
// picture size and a new UDP endpoint under the next transport epoch. Other sessions are not
// touched. As in the capture start, the table lock is never held across the registry, the
// engine's blocking calls or STUN, and every unlocked stretch ends with a fresh look-up; a
// switch that cannot complete leaves the session idle with nothing held.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/thread_join.h"
#include "host/capture_pipeline_messages.h"
#include "host/host_controller.h"
#include "host/local_address.h"

namespace gm = quorvin::host;

namespace {
constexpr const char* kTag = "Host";
}  // namespace

void HostController::switchSessionDisplay(const std::string& sessionId, int newDisplay) {
    // Only a display the host has now.
    const std::vector<DisplayIdentity> inventory = displayInventory();
    if (newDisplay < 0 || static_cast<size_t>(newDisplay) >= inventory.size()) return;

    // Read the old binding and claim the session for this switch in one step, so two
    // switches (or a switch and a start) never run side by side on one session.
    enum class Gate { Go, Gone, NotStreaming, SameDisplay, Busy } gate = Gate::Go;
    int oldDisplay = -1, oldCaptureId = -1;
    bool hadSecondaries = false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) {
            gate = Gate::Gone;
        } else {
            oldDisplay = session->displayIndex;
            oldCaptureId = session->captureId;
            hadSecondaries = !session->secondaryCaptures.empty();
            if (!session->streaming.load()) {
                gate = Gate::NotStreaming;
            } else if (oldDisplay == newDisplay) {
                gate = Gate::SameDisplay;
            } else if (session->captureOpInFlight) {
                gate = Gate::Busy;
            } else {
                session->captureOpInFlight = true;
                generation = session->captureGeneration;
            }
        }
    }
    switch (gate) {
        case Gate::Gone:
            return;
        case Gate::NotStreaming:
            Logger::log(LogLevel::Basic, kTag, "Display switch: session %s not streaming — ignoring", sessionId.c_str());
            return;
        case Gate::SameDisplay:
            Logger::log(LogLevel::Basic, kTag, "Display switch ignored — already on display %d [%s]", newDisplay,
                        sessionId.c_str());
            return;
        case Gate::Busy:
            Logger::log(LogLevel::Basic, kTag, "Display switch ignored — a start or switch is running [%s]",
                        sessionId.c_str());
            return;
        case Gate::Go:
            break;
    }
    struct Claim {
        HostController& host;
        const std::string& id;
        bool held = true;
        ~Claim() {
            if (!held) return;
            std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
            if (ViewerSession* session = host.findSessionLocked(id)) session->captureOpInFlight = false;
        }
    } claim{*this, sessionId};
    Logger::log(LogLevel::Basic, kTag, "Display switch (session-scoped): %d -> %d [%s]", oldDisplay, newDisplay,
                sessionId.c_str());

    // The viewer resets; extra displays and the session's audio target go for now.
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* session = findSessionLocked(sessionId)) {
            session->congestion.notifyPipelineReset();
            sendToViewerLocked(*session, gm::pipelineResetMessage());
        }
    }
    if (hadSecondaries) stopMultiMonitorCaptures(sessionId);

    // The old binding comes apart; the viewer must announce its endpoint again.
    std::thread heartbeat;
    // Only a session that was listening, or whose viewer asked for sound, gets audio on the new
    // target: a session the host user muted must not start hearing it here.
    bool wantsAudio = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        if (session->captureGeneration != generation) {
            // A stop ran meanwhile and took the old binding apart itself.
            Logger::log(LogLevel::Basic, kTag, "Display switch [%s]: session stopped meanwhile — abandoning",
                        sessionId.c_str());
            return;
        }
        // The audio target leaves the old sender in the step that ends streaming, so nothing
        // attaches it to that sender again before the old target goes.
        if (audioCapture) {
            const std::vector<std::string> listening = audioCapture->targetIds();
            wantsAudio = std::find(listening.begin(), listening.end(), sessionId) != listening.end();
            audioCapture->removeTarget(sessionId);
        }
        wantsAudio = (wantsAudio || session->audioRequested) && !session->audioMuted.load();
        session->streaming.exchange(false);
        session->startupProbeScheduled = false;
        session->statsPollerRunning.exchange(false);
        // Detached rather than joined, so the switch does not wait out the poller's cycle; it
        // ends by itself once it sees its flag.
        if (session->statsPollerThread.joinable()) session->statsPollerThread.detach();
        {
            std::lock_guard<std::mutex> heartbeatLock(session->heartbeatMutex);
            session->heartbeatRunning.exchange(false);
        }
        session->heartbeatCv.notify_all();
        heartbeat = std::move(session->heartbeatThread);
        session->udpTargetHost.clear();
        session->udpTargetPort = 0;
        session->udpRouteApplied = false;
        session->relay.reset();
        ++session->transportEpoch;
    }

    // The old target goes, and the reference on the old display with it.
    if (oldCaptureId >= 0) {
        CaptureRemoveUdpTarget(oldCaptureId, sessionId);
        Logger::log(LogLevel::Basic, kTag, "Display switch: removed target from capture %d [%s]", oldCaptureId,
                    sessionId.c_str());
    }
    JoinThreadSafely(heartbeat, "cadence heartbeat");
    const bool oldCaptureStopped = oldDisplay >= 0 && releaseSessionReference(oldDisplay);

    // The new display's capture and the target's first settings.
    const AcquiredDisplayCapture acquired = displayCaptures.acquire(newDisplay);
    if (acquired.captureId < 0) {
        Logger::log(LogLevel::Basic, kTag, "Display switch: acquire failed for display %d [%s]", newDisplay,
                    sessionId.c_str());
        raiseUi(onError, std::string("Display switch capture failed"));
        unwindDisplaySwitch(sessionId, oldCaptureStopped, oldDisplay, "acquire-failed");
        return;
    }
    const int captureId = acquired.captureId;
    TargetSettings settings;
    bool present = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->captureGeneration == generation) {
            present = true;
            settings = initialTargetSettings(session->congestion);
        }
    }
    if (!present) {
        releaseSessionReference(newDisplay);
        unwindDisplaySwitch(sessionId, oldCaptureStopped, oldDisplay, "session-disappeared-before-add");
        return;
    }

    // The session's target in the new capture.
    const int localPort = CaptureAddUdpTarget(captureId, sessionId, settings.vbvKbit, settings.bitrate, settings.fps);
    if (localPort < 0) {
        Logger::log(LogLevel::Basic, kTag, "Display switch: CaptureAddUdpTarget failed [%s] — unwinding", sessionId.c_str());
        releaseSessionReference(newDisplay);
        unwindDisplaySwitch(sessionId, oldCaptureStopped, oldDisplay, "add-udp-target-failed");
        return;
    }
    int scrollVbv = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* session = findSessionLocked(sessionId)) scrollVbv = session->congestion.getLastScrollVbvKbits();
    }
    CaptureSetTargetScrollVbv(captureId, sessionId, settings.vbvKbit, scrollVbv);

    // Commit the new binding.
    const std::optional<DisplayIdentity> newIdentity = findDisplayByIndex(newDisplay);
    int width = acquired.width, height = acquired.height;
    bool committed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->captureGeneration == generation) {
            committed = true;
            session->udpTargetName = sessionId;
            session->displayIndex = newDisplay;
            session->captureId = captureId;
            session->screenWidth = width;
            session->screenHeight = height;
            session->prevFramesSent = 0;
            session->prevPreEncodeSkips = 0;
            session->prevNackDrains = 0;
            session->congestion.reset();
            session->streaming.exchange(true);
            if (session->hasInput) {
                input.injector.setScreenSize(width, height);
                input.injector.setScreenOffset(newIdentity ? static_cast<int32_t>(newIdentity->boundsX) : 0,
                                               newIdentity ? static_cast<int32_t>(newIdentity->boundsY) : 0);
                input.lastDisplay = -1;
            }
            // The host's shared capture follows the session when it was the one this switch
            // stopped, and takes this capture when the host had none left.
            if ((oldCaptureStopped && oldDisplay == capture.sharedDisplayIndex) || capture.sharedCaptureId < 0) {
                setSharedCaptureLocked(captureId, newDisplay);
                input.defaultDisplay.exchange(newDisplay);
            }
            session->captureOpInFlight = false;
            claim.held = false;
        }
    }
    if (!committed) {
        CaptureRemoveUdpTarget(captureId, sessionId);
        releaseSessionReference(newDisplay);
        unwindDisplaySwitch(sessionId, oldCaptureStopped, oldDisplay, "session-disappeared-after-add");
        return;
    }

    // Workers, and sound for a session that was listening.
    startSessionStatsPoller(sessionId);
    startSessionCadenceHeartbeat(sessionId);
    if (wantsAudio) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->captureId == captureId && session->captureGeneration == generation) {
            attachAudioTargetLocked(*session);
        }
    }

    // The new picture.
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* session = findSessionLocked(sessionId)) {
            sendToViewerLocked(*session, gm::switchedScreenInfoMessage(width, height));
            sendToViewerLocked(*session, gm::screenSwitchedMessage(newDisplay));
            sendToViewerLocked(*session, gm::useEncodedVideoMessage(width, height));
        }
    }

    // The new endpoint, unless the binding changed during STUN.
    const PublicEndpoint pub = discoverTargetPublicEndpoint(captureId, sessionId);
    const std::string localAddress = GetLocalAddress();
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        if (session->captureId != captureId) {
            Logger::log(LogLevel::Basic, kTag,
                        "Display switch [%s]: primaryCaptureId changed during STUN (was %d, now %d) — discarding stale result",
                        sessionId.c_str(), captureId, session->captureId);
            return;
        }
        sendToViewerLocked(*session, gm::udpEndpointMessage(localAddress, localPort, pub.address, pub.port,
                                                            session->transportEpoch));
    }

    // Extra displays come back.
    if (hadSecondaries) startMultiMonitorCaptures(sessionId);
    Logger::log(LogLevel::Basic, kTag, "Display switch complete (session-scoped): [%s] now on display %d (%dx%d)",
                sessionId.c_str(), newDisplay, width, height);
}

void HostController::unwindDisplaySwitch(const std::string& sessionId, bool oldCaptureStopped, int oldDisplay,
                                         const char* reason) {
    Logger::log(LogLevel::Basic, kTag, "Display switch unwind [%s]: %s", sessionId.c_str(), reason);
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    if (ViewerSession* session = findSessionLocked(sessionId)) {
        session->displayIndex = -1;
        session->captureId = -1;
        session->udpTargetName.clear();
    }
    // The session's audio target went with its old binding; a capture nobody else hears stops
    // (the viewer's request stays for the session's next start).
    if (audioCapture && !audioCapture->hasTargets()) stopAudioCaptureLocked("no viewers");
    if (!oldCaptureStopped || oldDisplay != capture.sharedDisplayIndex) return;
    // The host's shared capture was the one this switch stopped: it follows the first session
    // that still streams, or there is none.
    for (const auto& [id, session] : sessions.byId) {
        if (!session->streaming.load() || session->captureId < 0 || session->displayIndex < 0) continue;
        setSharedCaptureLocked(session->captureId, session->displayIndex);
        input.defaultDisplay.exchange(session->displayIndex);
        Logger::log(LogLevel::Basic, kTag, "Display switch unwind: shared mirror re-pointed to [%s] display=%d capture=%d",
                    id.c_str(), session->displayIndex, session->captureId);
        return;
    }
    setSharedCaptureLocked(-1, capture.sharedDisplayIndex);
    Logger::log(LogLevel::Basic, kTag, "Display switch unwind: shared mirror cleared (no live captures remain)");
}
