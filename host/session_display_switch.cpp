// A viewer moves its session to another display of the host: its target leaves the old
// display's shared capture, the session takes a reference on the new display's capture and
// gets a fresh target there, and the viewer is told to reset its pipeline and given the new
// picture size and a new UDP endpoint under the next transport epoch. Other sessions are not
// touched. As in the capture start, the table lock is never held across the registry, the
// engine's blocking calls or STUN, and every unlocked stretch ends with a fresh look-up; a
// switch that cannot complete leaves the session idle with nothing held.
#include "host/session_display_switch.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/thread_join.h"
#include "capture/capture_engine.h"
#include "host/capture_pipeline_messages.h"
#include "host/display_switch.h"
#include "host/session_capture_pipeline.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "transport/local_address.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";

void logSwitchRefusal(DisplaySwitchGate gate, const std::string& sessionId, int newDisplay) {
    switch (gate) {
        case DisplaySwitchGate::NotStreaming:
            Logger::log(LogLevel::Basic, kTag, "Display switch: session %s not streaming — ignoring", sessionId.c_str());
            return;
        case DisplaySwitchGate::SameDisplay:
            Logger::log(LogLevel::Basic, kTag, "Display switch ignored — already on display %d [%s]", newDisplay,
                        sessionId.c_str());
            return;
        case DisplaySwitchGate::Busy:
            Logger::log(LogLevel::Basic, kTag, "Display switch ignored — a start or switch is running [%s]",
                        sessionId.c_str());
            return;
        case DisplaySwitchGate::Gone:
        case DisplaySwitchGate::Go:
            return;
    }
}

}  // namespace

// The steps of one switch and everything they work out and hand on to the next. While the
// switch holds its claim on the session, leaving ends the claim.
struct DisplaySwitchSteps {
    SessionDisplaySwitch& owner;
    SessionDirectory& sessions;
    const SessionDisplaySwitch::Hooks& hooks;
    const std::string& sessionId;
    const int newDisplay;

    // The old binding, read when the switch claimed the session.
    int oldDisplay = -1;
    int oldCaptureId = -1;
    bool hadSecondaries = false;
    uint64_t generation = 0;
    bool claimHeld = false;
    // Whether the new target gets the session's sound.
    bool wantsAudio = false;
    std::thread heartbeat;
    bool oldCaptureStopped = false;
    // The new binding.
    int captureId = -1;
    int localPort = -1;
    int width = 0;
    int height = 0;

    DisplaySwitchSteps(SessionDisplaySwitch& o, const std::string& id, int display)
        : owner(o), sessions(o.sessions_), hooks(o.hooks_), sessionId(id), newDisplay(display) {}
    ~DisplaySwitchSteps() {
        if (!claimHeld) return;
        sessions.withSession(sessionId, [](ViewerSession& session) { session.captureOpInFlight = false; });
    }
    DisplaySwitchSteps(const DisplaySwitchSteps&) = delete;
    DisplaySwitchSteps& operator=(const DisplaySwitchSteps&) = delete;

    DisplaySwitchGate claimSession();
    void resetViewer();
    bool endOldBinding();  // false: a stop ran meanwhile, or the session is gone
    void dropOldTarget();
    bool bindNewTarget();  // false: unwound
    bool commitNewBinding();  // false: unwound
    void startWorkers();
    void sendNewPicture();
    bool sendNewEndpoint();  // false: the binding changed during STUN
    void unwind(const char* reason) { owner.unwind(sessionId, oldCaptureStopped, oldDisplay, reason); }
};

void SessionDisplaySwitch::run(const std::string& sessionId, int newDisplay) {
    // Only a display the host has now.
    const std::vector<DisplayIdentity> inventory = hooks_.displays();
    if (newDisplay < 0 || static_cast<size_t>(newDisplay) >= inventory.size()) return;

    // Read the old binding and claim the session for this switch in one step, so two
    // switches (or a switch and a start) never run side by side on one session.
    DisplaySwitchSteps sw(*this, sessionId, newDisplay);
    const DisplaySwitchGate gate = sw.claimSession();
    if (gate != DisplaySwitchGate::Go) {
        logSwitchRefusal(gate, sessionId, newDisplay);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Display switch (session-scoped): %d -> %d [%s]", sw.oldDisplay, newDisplay,
                sessionId.c_str());

    // The viewer resets; extra displays and the session's audio target go for now.
    sw.resetViewer();
    if (sw.hadSecondaries) hooks_.stopExtraDisplays(sessionId);

    // The old binding comes apart; the viewer must announce its endpoint again.
    if (!sw.endOldBinding()) return;

    // The old target goes, and the reference on the old display with it.
    sw.dropOldTarget();

    // The new display's capture and the session's target in it.
    if (!sw.bindNewTarget()) return;

    // Commit the new binding.
    if (!sw.commitNewBinding()) return;

    // Workers, and sound for a session that was listening.
    sw.startWorkers();

    // The new picture.
    sw.sendNewPicture();

    // The new endpoint, unless the binding changed during STUN.
    if (!sw.sendNewEndpoint()) return;

    // Extra displays come back.
    if (sw.hadSecondaries) hooks_.startExtraDisplays(sessionId);
    Logger::log(LogLevel::Basic, kTag, "Display switch complete (session-scoped): [%s] now on display %d (%dx%d)",
                sessionId.c_str(), newDisplay, sw.width, sw.height);
}

DisplaySwitchGate DisplaySwitchSteps::claimSession() {
    DisplaySwitchGate gate = DisplaySwitchGate::Gone;  // no such session
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        oldDisplay = session.displayIndex;
        oldCaptureId = session.captureId;
        hadSecondaries = !session.secondaryCaptures.empty();
        DisplaySwitchGateInputs in;
        in.sessionFound = true;
        in.newDisplay = newDisplay;
        in.streaming = session.streaming.load();
        in.currentDisplay = oldDisplay;
        in.captureOpInFlight = session.captureOpInFlight;
        gate = decideDisplaySwitchGate(in);
        if (gate == DisplaySwitchGate::Go) {
            session.captureOpInFlight = true;
            generation = session.captureGeneration;
            claimHeld = true;
        }
    });
    return gate;
}

void DisplaySwitchSteps::resetViewer() {
    sessions.withSession(sessionId, [](ViewerSession& session) {
        session.congestion.notifyPipelineReset();
        session.sendControlMessage(pipelineResetMessage());
    });
}

bool DisplaySwitchSteps::endOldBinding() {
    bool ended = false;
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        if (session.captureGeneration != generation) {
            // A stop ran meanwhile and took the old binding apart itself.
            Logger::log(LogLevel::Basic, kTag, "Display switch [%s]: session stopped meanwhile — abandoning",
                        sessionId.c_str());
            return;
        }
        // The audio target leaves the old sender in the step that ends streaming, so nothing
        // attaches it to that sender again before the old target goes.
        const bool listening = hooks.dropAudioLocked(sessionId);
        wantsAudio = displaySwitchKeepsAudio(listening, session.audioRequested, session.audioMuted.load());
        session.streaming.exchange(false);
        session.startupProbeScheduled = false;
        session.statsPollerRunning.exchange(false);
        // Detached rather than joined, so the switch does not wait out the poller's cycle; it
        // ends by itself once it sees its flag.
        if (session.statsPollerThread.joinable()) session.statsPollerThread.detach();
        {
            std::lock_guard<std::mutex> heartbeatLock(session.heartbeatMutex);
            session.heartbeatRunning.exchange(false);
        }
        session.heartbeatCv.notify_all();
        heartbeat = std::move(session.heartbeatThread);
        session.udpTargetHost.clear();
        session.udpTargetPort = 0;
        session.udpRouteApplied = false;
        session.relay.reset();
        ++session.transportEpoch;
        ended = true;
    });
    return ended;
}

void DisplaySwitchSteps::dropOldTarget() {
    if (oldCaptureId >= 0) {
        CaptureRemoveUdpTarget(oldCaptureId, sessionId);
        Logger::log(LogLevel::Basic, kTag, "Display switch: removed target from capture %d [%s]", oldCaptureId,
                    sessionId.c_str());
    }
    JoinThreadSafely(heartbeat, "cadence heartbeat");
    // Given back to the capture it was taken on: when a rebuild has started the old display
    // over meanwhile, the new capture's references are its viewers', not this switch's.
    oldCaptureStopped = oldDisplay >= 0 && hooks.releaseReference(oldDisplay, oldCaptureId);
}

bool DisplaySwitchSteps::bindNewTarget() {
    // The new display's capture and the target's first settings.
    const DisplayCaptureRegistry::Acquired acquired = hooks.acquire(newDisplay);
    if (acquired.captureId < 0) {
        Logger::log(LogLevel::Basic, kTag, "Display switch: acquire failed for display %d [%s]", newDisplay,
                    sessionId.c_str());
        hooks.error(std::string("Display switch capture failed"));
        unwind("acquire-failed");
        return false;
    }
    captureId = acquired.captureId;
    width = acquired.width;
    height = acquired.height;
    TargetSettings settings;
    bool present = false;
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        if (session.captureGeneration != generation) return;
        present = true;
        settings = SessionCapturePipeline::initialTargetSettings(session.congestion);
    });
    if (!present) {
        hooks.releaseReference(newDisplay, captureId);
        unwind("session-disappeared-before-add");
        return false;
    }

    // The session's target in the new capture.
    localPort = CaptureAddUdpTarget(captureId, sessionId, settings.vbvKbit, settings.bitrate, settings.fps);
    if (localPort < 0) {
        Logger::log(LogLevel::Basic, kTag, "Display switch: CaptureAddUdpTarget failed [%s] — unwinding", sessionId.c_str());
        hooks.releaseReference(newDisplay, captureId);
        unwind("add-udp-target-failed");
        return false;
    }
    int scrollVbv = 0;
    sessions.withSession(sessionId,
                         [&](ViewerSession& session) { scrollVbv = session.congestion.getLastScrollVbvKbits(); });
    CaptureSetTargetScrollVbv(captureId, sessionId, settings.vbvKbit, scrollVbv);
    return true;
}

bool DisplaySwitchSteps::commitNewBinding() {
    std::optional<DisplayIdentity> newIdentity;
    for (const auto& d : hooks.displays()) {
        if (d.index == newDisplay) {
            newIdentity = d;
            break;
        }
    }
    bool committed = false;
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        if (session.captureGeneration != generation) return;
        committed = true;
        session.udpTargetName = sessionId;
        session.displayIndex = newDisplay;
        session.captureId = captureId;
        session.screenWidth = width;
        session.screenHeight = height;
        session.prevFramesSent = 0;
        session.prevPreEncodeSkips = 0;
        session.prevNackDrains = 0;
        session.congestion.reset();
        session.streaming.exchange(true);
        if (session.hasInput) {
            hooks.pointInjectorLocked(width, height, newIdentity ? static_cast<int32_t>(newIdentity->boundsX) : 0,
                                      newIdentity ? static_cast<int32_t>(newIdentity->boundsY) : 0);
        }
        if (sharedCaptureFollowsSwitch(oldCaptureStopped, oldDisplay, owner.capture_.sharedDisplayIndex,
                                       owner.capture_.sharedCaptureId)) {
            hooks.setSharedCaptureLocked(captureId, newDisplay);
            hooks.setDefaultDisplay(newDisplay);
        }
        session.captureOpInFlight = false;
        claimHeld = false;
    });
    if (committed) return true;
    CaptureRemoveUdpTarget(captureId, sessionId);
    hooks.releaseReference(newDisplay, captureId);
    unwind("session-disappeared-after-add");
    return false;
}

void DisplaySwitchSteps::startWorkers() {
    hooks.startWorkers(sessionId);
    if (!wantsAudio) return;
    bool current = false;
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        current = session.captureId == captureId && session.captureGeneration == generation;
    });
    // With the table unlocked: the sound capture may have to start, which waits for the sound
    // server. The attach itself checks again that the session streams.
    if (current) hooks.attachAudio(sessionId);
}

void DisplaySwitchSteps::sendNewPicture() {
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        session.sendControlMessage(switchedScreenInfoMessage(width, height));
        session.sendControlMessage(screenSwitchedMessage(newDisplay));
        session.sendControlMessage(useEncodedVideoMessage(width, height));
    });
}

bool DisplaySwitchSteps::sendNewEndpoint() {
    const PublicEndpoint pub = hooks.discoverPublicEndpoint(captureId, sessionId);
    const std::string localAddress = GetLocalAddress();
    bool sent = false;
    sessions.withSession(sessionId, [&](ViewerSession& session) {
        if (session.captureId != captureId) {
            Logger::log(LogLevel::Basic, kTag,
                        "Display switch [%s]: primaryCaptureId changed during STUN (was %d, now %d) — discarding stale result",
                        sessionId.c_str(), captureId, session.captureId);
            return;
        }
        CaptureSetUdpTargetSealing(captureId, sessionId, session.mediaSealingLocked());
        session.sendControlMessage(udpEndpointMessage(localAddress, localPort, pub.address, pub.port, session.mediaKeyLocked()));
        sent = true;
    });
    return sent;
}

void SessionDisplaySwitch::unwind(const std::string& sessionId, bool oldCaptureStopped, int oldDisplay,
                                  const char* reason) {
    Logger::log(LogLevel::Basic, kTag, "Display switch unwind [%s]: %s", sessionId.c_str(), reason);
    sessions_.whileLocked([&] {
        sessions_.withSession(sessionId, [](ViewerSession& session) {
            session.displayIndex = -1;
            session.captureId = -1;
            session.udpTargetName.clear();
        });
        // The session's audio target went with its old binding; a capture nobody else hears
        // stops (the viewer's request stays for the session's next start).
        hooks_.stopUnheardAudioLocked();
        if (!oldCaptureStopped || oldDisplay != capture_.sharedDisplayIndex) return;
        // The host's shared capture was the one this switch stopped: it follows the first
        // session that still streams, or there is none.
        bool followed = false;
        sessions_.forEachSession([&](ViewerSession& session) {
            if (followed) return;
            if (!session.streaming.load() || session.captureId < 0 || session.displayIndex < 0) return;
            hooks_.setSharedCaptureLocked(session.captureId, session.displayIndex);
            hooks_.setDefaultDisplay(session.displayIndex);
            Logger::log(LogLevel::Basic, kTag,
                        "Display switch unwind: shared mirror re-pointed to [%s] display=%d capture=%d",
                        session.sessionId.c_str(), session.displayIndex, session.captureId);
            followed = true;
        });
        if (followed) return;
        hooks_.setSharedCaptureLocked(-1, capture_.sharedDisplayIndex);
        Logger::log(LogLevel::Basic, kTag, "Display switch unwind: shared mirror cleared (no live captures remain)");
    });
}

}  // namespace quorvin::host
