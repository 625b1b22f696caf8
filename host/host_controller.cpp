// The controller's construction and the wiring of its concerns to one another, the handlers of
// a new signaling client, init and the ordered stop (its shared steps: host/controller_steps.cpp).
#include "host/host_controller.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <system_error>
#include <utility>

#include "app/identity.h"
#include "base/home_path.h"
#include "base/logger.h"
#include "base/thread_join.h"
#include "capture/dynamic_fps_policy.h"
#include "base/clock.h"
#include "host/display_cadence.h"
#include "platform/display_inventory.h"
#include "signaling/signaling_client.h"

std::atomic<int64_t> g_hostLocalInputUntilMs{0};

std::string GenerateDeviceId() { return quorvin::getOrCreateDeviceId(); }

namespace quorvin {

void logSafeBaselineBannerOnce() {
    if (!safeBaselineEnabled()) return;
    Logger::log(LogLevel::Basic, "HOST",
                "[SAFE-BASELINE-MODE active=1 reason=diagnostic — cadence-policy / dynamic-fps / "
                "active-inactive-step / grant-split bypassed; viewer-pressure-cap / frame-integrity / V2 queue / "
                "FEC recovery preserved]");
}

}  // namespace quorvin


// ---- construction and destruction ------------------------------------------------------------

// Which signaling client is the controller's current one, for the handlers below that ignore
// the calls of a client a fresh start replaced.
struct CurrentSignalingClient {
    static bool is(const HostController& controller, const SignalingClient* client) {
        return controller.signalingClient().get() == client;
    }
};

namespace {

// The relay's way into the controller: the shared core, held weakly and entered for the call.
quorvin::host::ClipboardRelay::Hooks clipboardHooks(std::weak_ptr<quorvin::host::ControllerCore> weak) {
    return {[weak = std::move(weak)](const std::function<void()>& work) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return false;
        work();
        return true;
    }};
}

// A handler of the signaling client's: holds the controller's core weakly and enters it for the
// length of the call. With `onlyFrom` set, a call from any client but the current one is ignored
// (the pointer is only compared, never followed). Nothing the handler throws reaches the
// client's thread.
using SignalingHandler = void (*)(HostController& controller, const nlohmann::json& message);
SignalingClient::Handler signalingSlot(std::weak_ptr<quorvin::host::ControllerCore> weak, const char* type,
                                       SignalingHandler handler, const SignalingClient* onlyFrom) {
    return [weak = std::move(weak), type, handler, onlyFrom](const nlohmann::json& message) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        HostController& controller = pass.controller();
        try {
            if (onlyFrom && !CurrentSignalingClient::is(controller, onlyFrom)) return;
            handler(controller, message);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Host", "%s handler failed: %s", type, e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, "Host", "%s handler failed", type);
        }
    };
}

}  // namespace

HostController::HostController()
    : core_(std::make_shared<quorvin::host::ControllerCore>(this)),
      registration({[this](SignalingClient& client) { registerSignalingHandlers(client); },
                    [this](int64_t delayMs, std::function<void()> work) {
                        return runAfter(delayMs, [work = std::move(work)](HostController&) { work(); });
                    },
                    [this](const std::string& text) { raiseUi(onStatusChanged, text); },
                    [this] { return stopped.load(); }}),
      displayCaptures({[this] { return displayInventory(); },
                       [this](int displayIndex) { return congestion.displayCaptureHooks(displayIndex); }}),
      automaticRecording(sessions, recording,
                         {[] { return quorvin::paths::videosDir(); },
                          [this](const quorvin::RecordingReport& report) { raiseUi(onRecordingReport, report); }}),
      clipboard(sessions, clipboardHooks(core_), logBudget_),
      cursor(sessions, cursorHooks()),
      probe(sessions, probeHooks()),
      mediaRoute(sessions, routeHooks()),
      congestion(sessions, congestionHooks()),
      greeting(sessions, greetingHooks()),
      pipeline(sessions, capture, pipelineHooks()),
      displaySwitch(sessions, capture, displaySwitchHooks()),
      pipelineRebuild(sessions, capture, displayCaptures, resolution, rebuildHooks()),
      displayModes(sessions, capture, resolution,
                   {[this] { return displayInventory(); },
                    [this](const std::string& excludedSessionId) { pipelineRebuild.run(excludedSessionId); }}),
      multiMonitor(sessions, capture,
                   {[this] { return displayInventory(); }, [this] { return input.defaultDisplay.load(); },
                    [this](int displayIndex) { return congestion.displayCaptureHooks(displayIndex); },
                    [this](const std::string& sessionId, const std::string& trigger) {
                        applyCadenceForSession(sessionId, trigger);
                    }}),
      teardown(sessions, teardownHooks()),
      signalingHandlers(sessions, registration, userSettings, teardown, signalingHandlerHooks()),
      workers(sessions, {clipboardHooks(core_).enter, [this] { return recording.captureId; }}) {
    quorvin::logSafeBaselineBannerOnce();
    input.remote = std::make_unique<quorvin::host::RemoteInput>(input.injector, g_hostLocalInputUntilMs,
                                                                remoteInputHooks());
    // The handler runs on a queue of its own that stop() ends before anything it reaches goes.
    resolution.externalChange = std::make_unique<quorvin::host::ExternalDisplayChange>(
        quorvin::host::ExternalDisplayChange::Hooks{
            [this] { return resolution.selfChangeDepth.load(); },
            [this] { return alive->load() && pipelineRebuild.streamingWithSharedCapture(); },
            [this] {
                if (alive->load()) displayModes.rebuildAndReportAfterExternalChange();
            }});
}

void HostController::registerSignalingHandlers(SignalingClient& client) {
    // Each handler holds the controller's core weakly and enters it for the length of the call,
    // as detached work does: none starts once stop() has begun, and stop() waits for one in
    // progress, however many others still hold the client (a pass-through's copy, say).
    const auto weak = weakCore();
    auto bind = [weak](const char* type, SignalingHandler handler) { return signalingSlot(weak, type, handler, nullptr); };
    using H = HostController;
    client.on("device-registered",
              bind("device-registered", [](H& c, const json& m) { c.signalingHandlers.onDeviceRegistered(m); }));
    client.on("room-created", bind("room-created", [](H& c, const json& m) { c.signalingHandlers.onRoomCreated(m); }));
    client.on("presence-result",
              bind("presence-result", [](H& c, const json& m) { c.signalingHandlers.onPresenceResult(m); }));
    client.on("connection-request",
              bind("connection-request", [](H& c, const json& m) { c.signalingHandlers.onConnectionRequest(m); }));
    client.on("pending-resolved",
              bind("pending-resolved", [](H& c, const json& m) { c.signalingHandlers.onPendingResolved(m); }));
    client.on("pending-cancelled",
              bind("pending-cancelled", [](H& c, const json& m) { c.signalingHandlers.onPendingCancelled(m); }));
    client.on("peer-joined", bind("peer-joined", [](H& c, const json& m) { c.peerWiring.peerJoined(m); }));
    client.on("answer", bind("answer", [](H& c, const json& m) { c.peerWiring.answer(m); }));
    client.on("ice-candidate", bind("ice-candidate", [](H& c, const json& m) { c.peerWiring.iceCandidate(m); }));
    client.on("relay-allocation", bind("relay-allocation", [](H& c, const json& m) { c.mediaRoute.onRelayAllocation(m); }));
    client.on("udp-relay-bound", bind("udp-relay-bound", [](H& c, const json& m) { c.mediaRoute.onViewerBound(m); }));
    client.on("udp-relay-activate-result",
              bind("udp-relay-activate-result", [](H& c, const json& m) { c.mediaRoute.onActivateResult(m); }));
    client.on("error", bind("error", [](H& c, const json& m) { c.signalingHandlers.onError(m); }));
    client.on("peer-disconnected",
              bind("peer-disconnected", [](H& c, const json& m) { c.signalingHandlers.onPeerDisconnected(m); }));
    client.on("reconnecting", bind("reconnecting", [](H& c, const json& m) { c.signalingHandlers.onReconnecting(m); }));
    // The server's answer to a successful resumption, which the client passes on once it has
    // adopted the new socket.
    client.on("reconnected", bind("reconnected", [](H& c, const json& m) { c.signalingHandlers.onReconnected(m); }));
    // A client already replaced by a fresh start may still report its own end; only the
    // current client's end may start another one.
    client.on("reconnect-failed",
              signalingSlot(
                  weak, "reconnect-failed", [](H& c, const json& m) { c.signalingHandlers.onReconnectFailed(m); },
                  &client));
    client.on("open", bind("open", [](H& c, const json& m) { c.signalingHandlers.onOpen(m); }));
    // An unplanned close before the server gave the client a session: nothing to resume, so
    // the host starts afresh rather than staying unreachable.
    client.on("disconnected",
              signalingSlot(
                  weak, "disconnected", [](H& c, const json& m) { c.signalingHandlers.onDisconnected(m); }, &client));
    client.setKeepResuming([weak] {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        return pass && pass.controller().signalingHandlers.keepResuming();
    });
}

quorvin::host::SignalingHandlers::Hooks HostController::signalingHandlerHooks() {
    // The handlers run inside the core (registerSignalingHandlers enters it), so the controller
    // these reach is running.
    quorvin::host::SignalingHandlers::Hooks h;
    h.hostName = [this] { return hostName; };
    h.hostAvatar = [this] { return hostAvatar; };
    h.rejectConnection = [this](const std::string& requestId) { rejectConnection(requestId); };
    h.roomCreated = [this](const std::string& code) { raiseUi(onRoomCreated, code); };
    h.statusChanged = [this](const std::string& text) { raiseUi(onStatusChanged, text); };
    h.error = [this](const std::string& text) { raiseUi(onError, text); };
    h.presenceResult = [this](const std::map<std::string, bool>& presence) { raiseUi(onPresenceResult, presence); };
    h.connectionRequest = [this](const std::string& requestId, const std::string& viewerName,
                                 const std::string& viewerCode, const std::string& viewerAvatar, const AdData& ad) {
        raiseUi(onConnectionRequest, requestId, viewerName, viewerCode, viewerAvatar, ad);
    };
    h.pendingResolved = [this](const std::string& requestId) { raiseUi(onPendingResolved, requestId); };
    return h;
}

quorvin::host::SessionBandwidthProbe::Hooks HostController::probeHooks() {
    // The probe's timers run through runAfter, which enters the core; the other two hooks are
    // the media route's own checks.
    return {[this](int64_t delayMs, std::function<void()> work) {
                runAfter(delayMs, [work = std::move(work)](HostController&) { work(); });
            },
            [](const ViewerSession& session, const std::string& ip, int port) {
                return quorvin::host::SessionMediaRoute::destinationAllowedLocked(session, ip, port);
            },
            [](const std::string& host, uint16_t port, sockaddr_in& out) {
                return quorvin::host::SessionMediaRoute::resolveIpv4(host, port, out);
            }};
}

quorvin::host::SessionAudio::Hooks HostController::audioHooks() {
    // Built while the controller is constructed: each hook reaches the worker and the timers only
    // when called, and the work enters the core, so nothing of a stopped controller runs.
    return {[this, weak = weakCore()](std::function<void()> work) {
                return audioWork.async([weak, work = std::move(work)] {
                    auto pass = quorvin::host::ControllerCore::enter(weak);
                    if (!pass) return;
                    try {
                        work();
                    } catch (const std::exception& e) {
                        Logger::log(LogLevel::Basic, "Host", "Audio work threw: %s", e.what());
                    }
                });
            },
            [this](int64_t delayMs, std::function<void()> work) {
                runAfter(delayMs, [work = std::move(work)](HostController&) { work(); });
            }};
}

quorvin::host::SessionMediaRoute::Hooks HostController::routeHooks() {
    // `enter` and the timers hold the core weakly; the other hooks run only inside work they
    // let in (or on the owner's own calls), so the controller they reach is running.
    return {clipboardHooks(core_).enter,
            [this](int64_t delayMs, std::function<void()> work) {
                runAfter(delayMs, [work = std::move(work)](HostController&) { work(); });
            },
            [this](const json& message) {
                auto client = signalingClient();
                if (!client) return false;
                client->sendRelayControlMessage(message);
                return true;
            },
            [this](const std::string& sessionId, const std::string& route) { notifyConnectionRoute(sessionId, route); },
            [this](ViewerSession& session) { pipeline.scheduleStartupProbeLocked(session); }};
}

quorvin::host::SessionCongestion::Hooks HostController::congestionHooks() {
    // `enter` holds the core weakly; the profile hook runs only inside work it let in (or on the
    // owner's own calls), so the controller it reaches is running.
    return {clipboardHooks(core_).enter,
            [this](const std::string& sessionId, const std::string& profileName, int level, double mbps, int rttMs) {
                raiseUi(onSessionProfile, sessionId, profileName, level, mbps, rttMs);
            }};
}

quorvin::host::SessionGreeting::Hooks HostController::greetingHooks() {
    // The greeting runs on a channel thread that entered the core (the session's wiring), so
    // the controller these reach is running.
    quorvin::host::SessionGreeting::Hooks h;
    h.viewerConnected = [this](const std::string& sessionId) { raiseUi(onViewerConnected, sessionId); };
    h.statusChanged = [this](const std::string& text) { raiseUi(onStatusChanged, text); };
    h.startClipboardWatch = [this] {
        if (!stopped.load()) clipboard.start(alive);
    };
    h.displays = [this] { return displayInventory(); };
    h.localInputUntilMs = [] { return g_hostLocalInputUntilMs.load(); };
    h.nextOverrideSeq = [this] { return input.overrideSeq.fetch_add(1) + 1; };
    h.pointInjector = [this](int32_t width, int32_t height, int32_t x, int32_t y) {
        input.injector.setScreenSize(width, height);
        input.injector.setScreenOffset(x, y);
    };
    h.startCapture = [this](const std::string& sessionId) { pipeline.start(sessionId); };
    return h;
}

quorvin::host::SessionCapturePipeline::Hooks HostController::pipelineHooks() {
    // A start or stop runs inside the core (the greeting, the dispatcher, a teardown worker) or
    // on the owner's own calls, so the controller these reach is running; the probe's timer
    // goes through runAfter, which enters the core when it fires.
    quorvin::host::SessionCapturePipeline::Hooks h;
    h.displays = [this] { return displayInventory(); };
    h.acquire = [this](int displayIndex) { return displayCaptures.acquire(displayIndex); };
    h.release = [this](int displayIndex, int captureId, const std::function<void(int)>& stopping) {
        displayCaptures.release(displayIndex, captureId, stopping);
    };
    h.captureIdOf = [this](int displayIndex) { return displayCaptures.captureIdOf(displayIndex); };
    h.error = [this](const std::string& text) { raiseUi(onError, text); };
    h.startCursor = [this] { cursor.start(); };
    h.stopCursor = [this] { cursor.stop(); };
    h.resyncCursor = [this](const std::string& sessionId, const std::string& reason) {
        cursor.resync(sessionId, reason);
    };
    h.attachAudio = [this](const std::string& sessionId) { audio.attach(sessionId); };
    h.dropAudioLocked = [this](const std::string& sessionId) { audio.dropTargetLocked(sessionId); };
    h.startWorkers = [this](const std::string& sessionId) {
        workers.startPoller(sessionId);
        workers.startHeartbeat(sessionId);
    };
    h.stopExtraDisplays = [this](const std::string& sessionId) { multiMonitor.stop(sessionId); };
    h.disableProtectionLocked = [this] { disableSessionProtection(); };
    h.probeLater = [this](int64_t delayMs, const std::string& sessionId) {
        runAfter(delayMs, [sessionId](HostController& c) { c.probe.start(sessionId, quorvin::ProbePhase::Startup); });
    };
    h.firstCaptureStarted = [this] { automaticRecording.firstCaptureStarted(); };
    h.resolutionStateLocked = [this](const std::string& sessionId) {
        quorvin::host::FallbackResolutionState state;
        state.modesOwned = resolution.changed;
        state.ownedByThisSession = resolution.changed && resolution.ownerId == sessionId;
        state.remoteChangeAllowed = resolution.allowRemoteChange.load();
        if (resolution.changed) {
            if (ViewerSession* owner = findSessionLocked(resolution.ownerId)) state.ownerViewerName = owner->viewerName;
        }
        return state;
    };
    return h;
}

quorvin::host::CursorTracker::Hooks HostController::cursorHooks() {
    // `enter` holds the core weakly; the other hooks run only inside work it let in (or on the
    // owner's own calls), so the controller they reach is running.
    return {clipboardHooks(core_).enter, [this] { return displayInventory(); },
            [this](int displayIndex) {
                int captureId = displayCaptures.captureIdOf(displayIndex);
                if (captureId >= 0) return captureId;
                std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
                auto it = capture.secondaryDisplayCaptures.find(displayIndex);
                return it != capture.secondaryDisplayCaptures.end() ? it->second : captureId;
            },
            [alive = alive] { return alive->load(); }};
}

quorvin::host::RemoteInput::Hooks HostController::remoteInputHooks() {
    // The hooks hold the controller itself: RemoteInput is a member, stop() ends its monitor and
    // publish timer (the only work of its own that calls them), and the channel threads that
    // call into it come through the controller's core.
    using quorvin::host::RemoteInput;
    RemoteInput::Hooks h;
    h.sessionFacts = [this](const std::string& sessionId) -> std::optional<RemoteInput::SessionFacts> {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        const ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return std::nullopt;
        return RemoteInput::SessionFacts{session->hasInput, session->trusted.load(), session->displayIndex};
    };
    h.displays = [this] { return displayInventory(); };
    h.currentDisplayIndex = [this] { return input.defaultDisplay.load(); };
    h.sessionCaptureId = [this](const std::string& sessionId) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        const ViewerSession* session = findSessionLocked(sessionId);
        return session ? session->captureId : -1;
    };
    h.frameSize = [](int captureId) {
        int width = 0, height = 0;
        CaptureGetFrameSize(captureId, width, height);
        return std::pair<int, int>(width, height);
    };
    h.send = [this](const std::string& sessionId, const json& message) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->channels) session->channels->sendMessage(message);
    };
    h.planActivity = [this](const std::string& sessionId, quorvin::input::InputEventType type,
                            int requestedDisplay) -> std::optional<quorvin::host::ActivityPlan> {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return std::nullopt;
        const int64_t now = quorvin::platform::clock().steadyMs();
        // The session's stream treats recent input as activity (its content and tier steps):
        // every injected event counts, also a move the activity plan below coalesces.
        session->congestion.setLastUserInputMs(now);
        quorvin::host::SessionTargets targets;
        targets.displayIndex = session->displayIndex;
        targets.captureId = session->captureId;
        targets.primaryTargetId = session->udpTargetName;
        for (const auto& secondary : session->secondaryCaptures) {
            targets.secondaries.push_back({secondary.captureId, secondary.displayIndex, secondary.targetName});
        }
        return quorvin::host::planInputActivity(
            type, requestedDisplay, targets,
            {session->displayActivity, session->lastActiveDisplayIndex, session->lastPointerMoveMarkMs}, now);
    };
    h.setInputBurst = [](int captureId, uint32_t burstMs) { CaptureSetInputBurst(captureId, burstMs); };
    h.setScrollIntent = [](int captureId, const std::string& targetId) {
        CaptureSetTargetScrollIntent(captureId, targetId);
    };
    h.applyCadence = [this](const std::string& sessionId, const std::string& trigger) {
        applyCadenceForSession(sessionId, trigger);
    };
    h.broadcastOverride = [this](bool active, int64_t untilMs) { broadcastHostLocalInputOverride(active, untilMs); };
    h.logBudget = logBudget_;
    return h;
}

quorvin::host::SessionDisplaySwitch::Hooks HostController::displaySwitchHooks() {
    // A switch runs on the dispatcher's channel thread, inside the core, so the controller these
    // reach is running.
    quorvin::host::SessionDisplaySwitch::Hooks h;
    h.displays = [this] { return displayInventory(); };
    h.acquire = [this](int displayIndex) { return displayCaptures.acquire(displayIndex); };
    h.releaseReference = [this](int displayIndex, int captureId) {
        return pipeline.releaseReference(displayIndex, captureId);
    };
    h.setSharedCaptureLocked = [this](int captureId, int displayIndex) {
        pipeline.setSharedCaptureLocked(captureId, displayIndex);
    };
    h.discoverPublicEndpoint = [this](int captureId, const std::string& targetId) {
        return pipeline.discoverPublicEndpoint(captureId, targetId);
    };
    h.error = [this](const std::string& text) { raiseUi(onError, text); };
    h.stopExtraDisplays = [this](const std::string& sessionId) { multiMonitor.stop(sessionId); };
    h.startExtraDisplays = [this](const std::string& sessionId) { multiMonitor.start(sessionId); };
    h.startWorkers = [this](const std::string& sessionId) {
        workers.startPoller(sessionId);
        workers.startHeartbeat(sessionId);
    };
    h.dropAudioLocked = [this](const std::string& sessionId) {
        bool listening = false;
        if (const auto& shared = audio.sharedCapture()) {
            const std::vector<std::string> targets = shared->targetIds();
            listening = std::find(targets.begin(), targets.end(), sessionId) != targets.end();
            shared->removeTarget(sessionId);
        }
        return listening;
    };
    h.attachAudio = [this](const std::string& sessionId) { audio.attach(sessionId); };
    h.stopUnheardAudioLocked = [this] {
        if (audio.sharedCapture() && !audio.sharedCapture()->hasTargets()) audio.stopCaptureLocked("no viewers");
    };
    h.pointInjectorLocked = [this](int32_t width, int32_t height, int32_t x, int32_t y) {
        input.injector.setScreenSize(width, height);
        input.injector.setScreenOffset(x, y);
        input.lastDisplay = -1;
    };
    h.setDefaultDisplay = [this](int displayIndex) { input.defaultDisplay.exchange(displayIndex); };
    return h;
}

quorvin::host::PipelineRebuild::Hooks HostController::rebuildHooks() {
    // A rebuild runs inside the core: on the dispatcher's channel thread, on a teardown worker,
    // or on the external-change handler's queue, which stop() ends before anything here goes.
    quorvin::host::PipelineRebuild::Hooks h;
    h.displays = [this] { return displayInventory(); };
    h.forgetInputDisplayLocked = [this] { input.lastDisplay = -1; };
    h.invalidateInputGeometry = [this] { input.remote->invalidateGeometry(); };
    h.audioListenersLocked = [this]() -> std::optional<std::vector<std::string>> {
        if (const auto& shared = audio.sharedCapture()) return shared->targetIds();
        return std::nullopt;
    };
    h.stopAudioLocked = [this](const char* reason) { audio.stopCaptureLocked(reason); };
    h.followAudioLocked = [this](ViewerSession& s) {
        if (const auto& shared = audio.sharedCapture()) {
            shared->removeTarget(s.sessionId);
            if (s.audioRequested) audio.attachTargetLocked(s);
        }
    };
    h.attachAudio = [this](const std::string& sessionId) { audio.attach(sessionId); };
    h.dropAudioLocked = [this](const std::string& sessionId) { audio.dropTargetLocked(sessionId); };
    h.stopExtraDisplays = [this](const std::string& sessionId) { multiMonitor.stop(sessionId); };
    h.startExtraDisplays = [this](const std::string& sessionId) { multiMonitor.start(sessionId); };
    h.primaryCaptureCallbacks = [this] {
        return congestion.captureHooks(quorvin::host::SessionCongestion::kPrimaryCapture);
    };
    h.setSharedCaptureLocked = [this](int captureId, int displayIndex) {
        pipeline.setSharedCaptureLocked(captureId, displayIndex);
    };
    h.releaseReference = [this](int displayIndex, int captureId) {
        return pipeline.releaseReference(displayIndex, captureId);
    };
    h.discoverPublicEndpoint = [this](int captureId, const std::string& targetId) {
        return pipeline.discoverPublicEndpoint(captureId, targetId);
    };
    h.initialTargetSettingsLocked = [](const ViewerSession& s) {
        return quorvin::host::SessionCapturePipeline::initialTargetSettings(s.congestion);
    };
    h.resyncCursor = [this](const std::string& sessionId, const std::string& reason) {
        cursor.resync(sessionId, reason);
    };
    h.setDefaultDisplay = [this](int displayIndex) { input.defaultDisplay.store(displayIndex); };
    h.stopWorkers = [this](const std::string& sessionId) {
        workers.stopPoller(sessionId);
        workers.stopHeartbeat(sessionId);
    };
    h.ownerNameLocked = [this] { return displayModes.ownerNameLocked(); };
    return h;
}

quorvin::host::SessionTeardown::Hooks HostController::teardownHooks() {
    // The ends arrive on threads that entered the core (a channel's or the signaling client's)
    // or on the owner's own call, and the teardown runs on a detached worker that entered it,
    // so the controller these reach is running.
    quorvin::host::SessionTeardown::Hooks h;
    h.tellServer = [this](const json& message) {
        if (auto client = signalingClient()) client->sendRelayControlMessage(message);
    };
    h.runDetached = [this](const char* what, std::function<void()> work) {
        return runDetached(what, [work = std::move(work)](HostController&) { work(); });
    };
    h.running = [this] { return alive->load(); };
    h.inputWithdrawn = [this](const std::string& sessionId) { input.remote->inputWithdrawn(sessionId); };
    h.inputEnded = [this](const std::string& sessionId) {
        input.remote->sessionEnded(sessionId);
        files.sessionEnded(sessionId);
    };
    h.restoreModesOwnedBy = [this](const std::string& sessionId) { displayModes.restoreOwnedBy(sessionId); };
    h.stopCapture = [this](const std::string& sessionId) { pipeline.stop(sessionId); };
    h.viewerDisconnected = [this](const std::string& sessionId) { raiseUi(onViewerDisconnected, sessionId); };
    h.statusChanged = [this](const std::string& text) { raiseUi(onStatusChanged, text); };
    h.permissionsChangedLocked = [this](const std::string& sessionId, bool in, bool paused, bool muted, bool files) {
        raiseUi(onPermissionsChanged, sessionId, in, paused, muted, files);
    };
    h.liftProtection = [this] { disableSessionProtection(); };
    h.stopLocalInputMonitor = [this] { stopHostLocalInputMonitor(); };
    return h;
}

HostController::~HostController() {
    alive->store(false);
    stop();
}

void HostController::clearUiCallbacks() {
    std::lock_guard<std::mutex> lock(uiCallbacksMutex);
    onRoomCreated = nullptr;
    onConnectionRequest = nullptr;
    onPendingResolved = nullptr;
    onViewerConnected = nullptr;
    onViewerDisconnected = nullptr;
    onError = nullptr;
    onStatusChanged = nullptr;
    onSessionProfile = nullptr;
    onConnectionRoute = nullptr;
    onPermissionsChanged = nullptr;
    onPresenceResult = nullptr;
    onRecordingReport = nullptr;
}

// ---- init ----------------------------------------------------------------------------------

void HostController::init(const std::string& url, const std::string& id, const std::string& proxyHostIn,
                          uint16_t proxyPortIn) {
    std::lock_guard<std::recursive_mutex> initLock(initMutex);
    if (stopped.load()) return;
    registration.start(url, id, proxyHostIn, proxyPortIn);

    if (!resolution.displayCallbackRegistered) {
        // Display changes come from the installed platform's display-events source (X11 in the
        // program, none when headless); stop() unregisters on the same object.
        auto events = quorvin::platform::displayEvents();
        const int err = events->registerCallback(&HostController::displayReconfigurationCallback, this);
        if (err == 0) {
            resolution.displayEvents = std::move(events);
            resolution.displayCallbackRegistered = true;
            Logger::log(LogLevel::Basic, "Host", "[RES-EXT-CHANGE] Watching display changes (%s display events)",
                        resolution.displayEvents->sourceName());
        } else {
            Logger::log(LogLevel::Basic, "Host", "[RES-EXT-CHANGE] Cannot watch display changes (%s display events): %d",
                        events->sourceName(), err);
        }
    }
}

void HostController::displayReconfigurationCallback(uint32_t displayId, uint32_t flags, void* userData) {
    auto* self = static_cast<HostController*>(userData);
    if (!self) return;
    // Unregistering (stop) waits for a callback in progress, so `self` is valid here; the copy
    // of the flag decides whether the controller still wants the event.
    const auto flag = self->alive;
    if (!flag->load()) return;
    self->handleExternalDisplayChange(displayId, flags);
}

void HostController::handleExternalDisplayChange(uint32_t displayId, uint32_t flags) {
    if (quorvin::host::ExternalDisplayChange::relevant(flags)) input.remote->invalidateGeometry();
    if (resolution.externalChange) resolution.externalChange->onNotice(displayId, flags);
}

void HostController::setAllowRemoteResolutionChange(bool allow) { displayModes.setAllowRemoteChange(allow); }

void HostController::recordingSettingsChanged() {
    // Called on the interface's thread; the capture start may take seconds.
    runDetached("recording settings", [](HostController& c) { c.automaticRecording.settingsChanged(); });
}

// ---- stop ----------------------------------------------------------------------------------

void HostController::stop() {
    if (stopped.exchange(true)) return;
    Logger::log(LogLevel::Basic, "Host", "stop() begin");
    alive->store(false);
    // No detached task starts from here on; wait for the ones inside the controller.
    core_->close();
    registration.cancelRestart();
    // Downloads stop before their next chunk; listings finish; later file messages are dropped.
    files.stop();

    stopLocalInputMonitorNow();

    if (resolution.displayCallbackRegistered) {
        resolution.displayEvents->unregisterCallback(&HostController::displayReconfigurationCallback, this);
        resolution.displayEvents.reset();
        resolution.displayCallbackRegistered = false;
        Logger::log(LogLevel::Basic, "Host", "[RES-EXT-CHANGE] Stopped watching display changes");
    }
    // No external-change handler runs past this point (one in progress is waited for).
    if (resolution.externalChange) resolution.externalChange->stop();

    // The records are freed only at the very end, after the signaling client is gone.
    std::vector<std::unique_ptr<ViewerSession>> taken = endSessionsForStop();
    stopRecordingForStop();
    stopSharedCaptureForStop();
    displayCaptures.drain();
    displayModes.restoreForStop();

    disableSessionProtection();
    Logger::log(LogLevel::Basic, "Host", "stop() stopping clipboard watcher");
    clipboard.stop();
    Logger::log(LogLevel::Basic, "Host", "stop() stopping cursor tracking");
    cursor.stop();

    Logger::log(LogLevel::Basic, "Host", "stop() disconnecting signaling");
    registration.disconnect();
    Logger::log(LogLevel::Basic, "Host", "stop() complete");
    taken.clear();
}

std::vector<std::unique_ptr<ViewerSession>> HostController::endSessionsForStop() {
    std::vector<std::unique_ptr<ViewerSession>> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        for (auto& [id, session] : sessions.byId) {
            session->signalWorkersToStop();
            taken.push_back(std::move(session));
        }
        sessions.byId.clear();
        sessions.inputHolderId.clear();
        sessions.lastApprovedRequestId.clear();
    }
    Logger::log(LogLevel::Basic, "Host", "stop() joining %zu sessions", taken.size());
    // The senders the audio capture holds die with the captures stopped below: the shared
    // audio capture ends with the host (session audio routing).
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        audio.stopCaptureLocked("host stopping");
    }
    for (auto& session : taken) {
        session->joinWorkers();
        if (session->channels) {
            session->channels->close();
            session->channels.reset();
        }
        input.remote->sessionEnded(session->sessionId);
    }
    Logger::log(LogLevel::Basic, "Host", "stop() sessions done");
    return taken;
}

void HostController::stopRecordingForStop() {
    int recordingCaptureId = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        recordingCaptureId = std::exchange(recording.captureId, -1);
        recording.active = false;
        recording.displayIndex = -1;
    }
    if (recordingCaptureId >= 0) {
        if (CaptureIsRecording(recordingCaptureId)) CaptureStopRecording(recordingCaptureId);
        CaptureStop(recordingCaptureId);
        Logger::log(LogLevel::Basic, "Host", "Recording capture stopped");
    }
    recording.state.reset();
}

void HostController::stopSharedCaptureForStop() {
    // The captures are stopped outside the table lock: a stop waits for the capture's frame
    // timer, whose hooks take that lock.
    int sharedId = -1, sharedDisplay = 0;
    std::map<int, int> secondaries;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sharedId = capture.sharedCaptureId;
        sharedDisplay = capture.sharedDisplayIndex;
        if (sharedId >= 0) {
            secondaries.swap(capture.secondaryDisplayCaptures);
            pipeline.setSharedCaptureLocked(-1, sharedDisplay);
        }
    }
    if (sharedId >= 0) {
        Logger::log(LogLevel::Basic, "Host", "stop() stopping shared capture %d", sharedId);
        for (const auto& [display, captureId] : secondaries) CaptureStop(captureId);
        displayCaptures.forget(sharedDisplay, sharedId);
        CaptureStop(sharedId);
        Logger::log(LogLevel::Basic, "Host", "stop() shared capture stopped");
    }
}
