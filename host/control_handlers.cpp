// The routes the control dispatcher (host/control_dispatcher.h) hands a viewer's messages to:
// each applies its gates and hands the work to the component that owns it. They run on the
// channel's callback thread, inside the dispatcher, which keeps what they throw off that thread.
#include <string>

#include "base/clock.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "host/control_dispatcher.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/greeting_messages.h"
#include "host/host_controller.h"
#include "host/remote_input.h"

namespace cm = quorvin::host;

namespace {

constexpr const char* kTag = "Host";

}  // namespace

// ---- the dispatcher's routes --------------------------------------------------------------

void HostController::onSessionDataChannelMessage(const std::string& sessionId, const json& message) {
    dispatcher.dispatch(sessionId, message);
}

quorvin::host::ControlDispatcher::Routes HostController::controlRoutes() {
    // The messages arrive on a channel's thread that entered the core, so the controller these
    // reach is running.
    using Self = HostController;
    const auto member = [this](void (Self::*handler)(const std::string&, const json&)) {
        return [this, handler](const std::string& sessionId, const json& message) { (this->*handler)(sessionId, message); };
    };
    quorvin::host::ControlDispatcher::Routes r;
    r.inputEvent = member(&Self::handleSessionInputEvent);
    r.blockInput = member(&Self::handleBlockInput);
    r.blankScreen = member(&Self::handleBlankScreen);
    r.audioRequest = member(&Self::handleAudioRequest);
    r.audioStop = member(&Self::handleAudioStop);
    r.clipboardState = member(&Self::handleClipboardState);
    r.clipboardSync = member(&Self::handleClipboardSync);
    r.nack = member(&Self::handleNack);
    r.keyframeRequest = member(&Self::handleKeyframeRequest);
    r.viewerFreezeExit = member(&Self::handleViewerFreezeExit);
    r.viewerFreezeEnter = member(&Self::handleViewerFreezeEnter);
    r.viewerCapabilities = member(&Self::handleViewerCapabilities);
    r.toggleCursor = member(&Self::handleToggleCursor);
    r.switchScreen = member(&Self::handleSwitchScreen);
    r.viewerScreen = member(&Self::handleViewerScreen);
    r.restoreResolution = member(&Self::handleRestoreResolution);
    r.requestMultiMonitor = member(&Self::handleRequestMultiMonitor);
    r.cancelMultiMonitor = member(&Self::handleCancelMultiMonitor);
    r.congestionFeedback = member(&Self::handleCongestionFeedback);
    // The viewer's probe answer and round-trip echoes.
    r.videoRttEcho = [this](const std::string& sessionId, const json& message) { congestion.onVideoRttEcho(sessionId, message); };
    r.probeResponse = [this](const std::string& sessionId, const json& message) { probe.onResponse(sessionId, message); };
    r.rttPong = [this](const std::string& sessionId, const json& message) {
        cm::noteControlRoute(sessionId, "handleSessionRttPong");
        probe.onRttPong(sessionId, message);
    };
    r.pipelineReset = member(&Self::handlePipelineReset);
    // The media route's messages from the viewer and the server.
    r.udpEndpoint = [this](const std::string& sessionId, const json& message) { mediaRoute.onEndpoint(sessionId, message); };
    r.udpViewerReady = [this](const std::string& sessionId, const json&) { mediaRoute.onViewerReady(sessionId); };
    r.udpReady = [this](const std::string& sessionId, const json& message) { mediaRoute.onUdpReady(sessionId, message); };
    r.mediaKeyAck = [this](const std::string& sessionId, const json& message) {
        mediaRoute.onMediaKeyAck(sessionId, message);
    };
    return r;
}

// ---- audio ----------------------------------------------------------------------------------

void HostController::handleAudioRequest(const std::string& sessionId, const json& message) {
    const auto request = cm::parseAudioRequest(message);
    // The device id is the viewer's text: logged only in its printable, bounded form.
    const std::string device = request.deviceId.empty() ? "(default)" : quorvin::printableForLog(request.deviceId, 64);
    // Every request is noted, but only the paced ones are worth a line at the basic level.
    Logger::log(LogLevel::Verbose, kTag, "Viewer requested audio streaming [%s] device=%s", sessionId.c_str(),
                device.c_str());
    cm::noteControlRoute(sessionId, "startAudioForSession");
    audio.request(sessionId, true);
}

void HostController::handleAudioStop(const std::string& sessionId, const json&) {
    Logger::log(LogLevel::Verbose, kTag, "Viewer requested audio stop [%s]", sessionId.c_str());
    cm::noteControlRoute(sessionId, "stopAudioForSession");
    audio.request(sessionId, false);
}

// ---- cursor, displays and resolution ----------------------------------------------------------

void HostController::handleToggleCursor(const std::string& sessionId, const json& message) {
    const bool show = cm::parseToggleCursor(message).show;
    bool turnedOn = false;
    {
        // Only a change asks for anything: a viewer repeating "show" already has the state.
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        turnedOn = show && !session->cursorShown;
        session->cursorShown = show;
    }
    if (!turnedOn) return;
    cm::noteControlRoute(sessionId, "sendCursorResync", {{"reason", "toggle-cursor-on"}});
    paceCursorResync(sessionId, "toggle-cursor-on");
}

void HostController::paceCursorResync(const std::string& sessionId, const char* reason) {
    // The resync copies every shown display's bitmaps under the table lock: one waits per
    // session, the newest reason the one it says.
    pace(sessionId, quorvin::host::PeerAction::CursorResync, std::string("cursor resync: ") + reason,
         [this, sessionId, why = std::string(reason)] { cursor.resync(sessionId, why); });
}

void HostController::handleSwitchScreen(const std::string& sessionId, const json& message) {
    const auto request = cm::parseSwitchScreen(message);
    Logger::log(LogLevel::Basic, kTag, "Switch screen [%s]: display %d", sessionId.c_str(), request.displayIndex);
    cm::noteControlRoute(sessionId, "switchSessionDisplay", {{"displayIndex", request.displayIndex}});
    // The session's lane of stream rebuilds: one at a time, paced, the newest request of a
    // flood the one that runs (host/peer_action_pacer.h).
    const int displayIndex = request.displayIndex;
    pace(sessionId, quorvin::host::PeerAction::DisplaySwitch, "display switch to display " + std::to_string(displayIndex),
         [this, sessionId, displayIndex] { switchSessionDisplay(sessionId, displayIndex); });
}

void HostController::pace(const std::string& sessionId, quorvin::host::PeerAction action, std::string what,
                          std::function<void()> task) {
    auto decision = pacer.offer(sessionId, action, std::move(task), quorvin::platform::clock().steadyMs(), std::move(what));
    runPaced(sessionId, quorvin::host::actionTraits(action).lane, std::move(decision));
}

namespace {

// One task of a session's lane. What it throws ends here, said once with what the task was:
// the lane must be handed back and what waits in it scheduled, or every later request of the
// lane would wait for a timer that never comes.
void runLaneTask(const std::string& sessionId, const quorvin::host::PeerActionPacer::Decision& decision) {
    const char* what = decision.what.empty() ? quorvin::host::actionTraits(decision.action).name : decision.what.c_str();
    try {
        decision.runNow();
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Capture work failed [%s]: %s: %s", sessionId.c_str(), what, e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Capture work failed [%s]: %s: unknown exception", sessionId.c_str(), what);
    }
}

}  // namespace

void HostController::runPaced(const std::string& sessionId, quorvin::host::PeerLane lane,
                              quorvin::host::PeerActionPacer::Decision decision) {
    // The work captures the controller; it runs only on a thread inside the core (the
    // channel's, the timer's that entered it, or the worker's task that entered it).
    if (decision.runNow && quorvin::host::laneTraits(lane).onWorker) {
        auto shared = std::make_shared<quorvin::host::PeerActionPacer::Decision>(std::move(decision));
        const bool posted = displayWork.async([weak = weakCore(), sessionId, lane, shared] {
            auto pass = quorvin::host::ControllerCore::enter(weak);
            if (!pass) return;
            pass.controller().runPacedHere(sessionId, lane, std::move(*shared));
        });
        // The worker is gone with the controller: nothing of the lane runs any more.
        if (!posted) pacer.finished(sessionId, lane, quorvin::platform::clock().steadyMs());
        return;
    }
    runPacedHere(sessionId, lane, std::move(decision));
}

void HostController::runPacedHere(const std::string& sessionId, quorvin::host::PeerLane lane,
                                  quorvin::host::PeerActionPacer::Decision decision) {
    if (decision.runNow) {
        {
            // What the work writes is the viewer's doing wherever it runs: under its budget.
            const quorvin::LogBudgetScope budget(*logBudget_, sessionId, quorvin::host::actionTraits(decision.action).name);
            runLaneTask(sessionId, decision);
        }
        // The lane is the session's again however the work ended; what waits is due from here.
        decision = pacer.finished(sessionId, lane, quorvin::platform::clock().steadyMs());
    }
    if (!decision.scheduleInMs) return;
    runAfter(*decision.scheduleInMs, [sessionId, lane](HostController& c) {
        c.runPaced(sessionId, lane, c.pacer.takeDue(sessionId, lane, quorvin::platform::clock().steadyMs()));
    });
}

void HostController::switchSessionDisplay(const std::string& sessionId, int displayIndex) {
    displaySwitch.run(sessionId, displayIndex);
    {
        // The display the viewer now looks at counts as active, as input on it would.
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* s = findSessionLocked(sessionId)) {
            quorvin::markDisplayActivity(s->displayActivity, s->lastActiveDisplayIndex, displayIndex, s->displayIndex,
                                         quorvin::host::kDisplayActivityHoldMs, "switch-screen");
        }
    }
    applyCadenceForSession(sessionId, "switch-screen");
    paceCursorResync(sessionId, "switch-screen");
}

void HostController::handleViewerScreen(const std::string& sessionId, const json& message) {
    const auto screen = cm::parseViewerScreen(message);
    ResolutionRequest request;
    request.width = screen.width;
    request.height = screen.height;
    request.units = screen.units;
    request.viewerScaleFactor = screen.viewerScaleFactor;
    request.viewerPlatform = screen.viewerPlatform;
    // The units and the platform are the viewer's own words: logged printable and bounded.
    Logger::log(LogLevel::Basic, kTag, "viewer-screen [%s]: %dx%d match=%d units=%s scale=%.1f platform=%s", sessionId.c_str(),
                screen.width, screen.height, screen.matchRequested ? 1 : 0,
                quorvin::printableForLog(screen.units, 64).c_str(), screen.viewerScaleFactor,
                quorvin::printableForLog(screen.viewerPlatform, 64).c_str());
    cm::noteControlRoute(sessionId, "applyViewerRequestedResolution",
                         {{"width", screen.width}, {"height", screen.height}, {"match", screen.matchRequested}});
    // A match changes modes and rebuilds every capture of a changed display, so it takes the
    // session's lane like a display switch. A report answers at once when the lane is free, and
    // otherwise after the work in it: a match still waiting there has not changed the state yet.
    if (!screen.matchRequested) {
        pace(sessionId, quorvin::host::PeerAction::ResolutionReport, "resolution report",
             [this, sessionId, request] { displayModes.applyViewerRequest(sessionId, request, false); });
        return;
    }
    pace(sessionId, quorvin::host::PeerAction::Resolution,
         "resolution match to " + std::to_string(request.width) + "x" + std::to_string(request.height),
         [this, sessionId, request] { displayModes.applyViewerRequest(sessionId, request, true); });
}

void HostController::handleRestoreResolution(const std::string& sessionId, const json&) {
    Logger::log(LogLevel::Basic, kTag, "restore-resolution [%s]", sessionId.c_str());
    cm::noteControlRoute(sessionId, "restoreResolutionIfOwnedBy");
    // The restore rebuilds as a match does, in the same lane: a restore that follows a match
    // still waiting replaces it.
    pace(sessionId, quorvin::host::PeerAction::Resolution, "resolution restore",
         [this, sessionId] { displayModes.restoreIfOwnedBy(sessionId); });
}

void HostController::handleCancelMultiMonitor(const std::string& sessionId, const json&) {
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor cancelled [%s]", sessionId.c_str());
    // The session's newest wish for its extra displays, in the lane of its stream rebuilds: the
    // captures' stop waits for their encoders, never on the channel's thread.
    cm::noteControlRoute(sessionId, "stopMultiMonitorCaptures");
    pace(sessionId, quorvin::host::PeerAction::MultiMonitor, "extra displays stopped", [this, sessionId] {
        multiMonitor.stop(sessionId);
        paceCursorResync(sessionId, "cancel-multimonitor");
    });
}

// ---- route and pipeline -----------------------------------------------------------------------

void HostController::handlePipelineReset(const std::string& sessionId, const json&) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return;
    cm::noteControlRoute(sessionId, "notifyPipelineReset");
    session->congestion.notifyPipelineReset();
}

// ---- input events ---------------------------------------------------------------------------

void HostController::handleSessionInputEvent(const std::string& sessionId, const json& message) {
    // Admission (permission, the host user's priority, the guard of our windows, the target
    // display), injection and the activity that follows are RemoteInput's; it takes the table
    // lock itself through its hooks.
    if (input.remote->handleInputEvent(sessionId, message) == quorvin::host::InputVerdict::Inject) {
        cm::noteControlRoute(sessionId, "injectInput", {{"type", cm::controlMessageType(message)}});
    }
}

// ---- input blocking and blank screen (host-wide) ------------------------------------------------

// Both switches are RemoteInput's: it checks the session, flips the flag and makes or removes the
// platform objects. Each is one host-wide lane: the newest wish of a flood is what the host ends
// in, and the grab and the monitors' power change a few times a second at most. The route notes
// mark a flag that moved.
void HostController::handleBlockInput(const std::string& sessionId, const json& message) {
    const bool enable = cm::parseSwitchEnable(message).enable;
    // A wish the host is in already, with nothing waiting that it would overtake, asks nothing.
    if (pacer.idle(sessionId, quorvin::host::PeerLane::InputBlock) && input.remote->inputBlocked() == enable) return;
    pace(sessionId, quorvin::host::PeerAction::InputBlock, enable ? "input blocking on" : "input blocking off",
         [this, sessionId, enable] {
             const bool before = input.remote->inputBlocked();
             input.remote->handleBlockInput(sessionId, enable);
             if (input.remote->inputBlocked() != before) {
                 cm::noteControlRoute(sessionId, "blockLocalInput", {{"enable", enable}});
             }
         });
}

void HostController::handleBlankScreen(const std::string& sessionId, const json& message) {
    const bool enable = cm::parseSwitchEnable(message).enable;
    if (pacer.idle(sessionId, quorvin::host::PeerLane::ScreenBlank) && input.remote->screenBlanked() == enable) return;
    pace(sessionId, quorvin::host::PeerAction::ScreenBlank, enable ? "screen blanking on" : "screen blanking off",
         [this, sessionId, enable] {
             const bool before = input.remote->screenBlanked();
             input.remote->handleBlankScreen(sessionId, enable);
             if (input.remote->screenBlanked() != before) {
                 cm::noteControlRoute(sessionId, "blankScreen", {{"enable", enable}});
             }
         });
}

// ---- clipboard ------------------------------------------------------------------------------

void HostController::handleClipboardState(const std::string& sessionId, const json& message) {
    const bool enabled = cm::parseClipboardState(message).enabled;
    std::string pending;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        session->clipboardEnabled = enabled;
        session->clipboardStateKnown = true;
        Logger::log(LogLevel::Basic, kTag, "Clipboard-state from viewer [%s]: enabled=%d (known=1)", sessionId.c_str(),
                    enabled ? 1 : 0);
        if (!enabled) {
            if (!session->pendingClipboardText.empty()) {
                Logger::log(LogLevel::Basic, kTag, "Clipboard pending dropped [%s]: viewer disabled (%zu bytes)", sessionId.c_str(),
                            session->pendingClipboardText.size());
                session->pendingClipboardText.clear();
            }
            session->lastClipboardSent.clear();
            return;
        }
        // Parked while the viewer had the permission; it stays parked while it has not.
        if (session->pendingClipboardText.empty() || !quorvin::host::clipboardPermittedLocked(*session)) return;
        pending = std::move(session->pendingClipboardText);
        session->pendingClipboardText.clear();
    }
    const json sync{{"type", "clipboard-sync"}, {"content", pending}};
    const char* outcome = "re-deferred";
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->channels) {
            if (session->channels->sendClipboardMessage(sync)) {
                session->lastClipboardSent = pending;
                outcome = "delivered";
            } else {
                session->pendingClipboardText = pending;
            }
        }
    }
    Logger::log(LogLevel::Basic, kTag, "Clipboard pending flush [%s]: %zu bytes -> %s", sessionId.c_str(), pending.size(), outcome);
}

void HostController::handleClipboardSync(const std::string& sessionId, const json& message) {
    const std::string content = cm::parseClipboardSync(message).content;
    if (content.empty()) return;
    if (content.size() > cm::kMaxViewerClipboardBytes) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard-sync rejected — oversize %zu from [%s]", content.size(), sessionId.c_str());
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        if (!session->clipboardEnabled) {
            Logger::log(LogLevel::Basic, kTag, "Clipboard-sync dropped — viewer [%s] disabled", sessionId.c_str());
            return;
        }
        if (!quorvin::host::clipboardPermittedLocked(*session)) {
            Logger::log(LogLevel::Basic, kTag, "Clipboard-sync dropped — viewer [%s] has no input permission",
                        sessionId.c_str());
            return;
        }
        if (content == session->lastClipboardSent) return;  // our own text coming back
        session->lastClipboardSent = content;
    }
    // So the watcher does not send the viewer's text straight back.
    clipboard.noteViewerText(content);
    Logger::log(LogLevel::Basic, kTag, "Clipboard received from viewer [%s]: %zu chars", sessionId.c_str(), content.size());
    cm::noteControlRoute(sessionId, "pasteboardWrite", {{"bytes", content.size()}});
    // The host clipboard belongs to the main queue; the watcher then finds this text equal to
    // lastText and sends it nowhere.
    clipboard.writeToHostLater(content, sessionId);
}

// ---- NACK ---------------------------------------------------------------------------------

void HostController::handleNack(const std::string& sessionId, const json& message) {
    const cm::NackRequest nack = cm::parseNack(message);
    int captureId = -1;
    std::string targetId = sessionId;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        const ViewerSession* session = findSessionLocked(sessionId);
        if (!session || session->captureId < 0 || !nack.hasFrameSeq) return;
        if (!nack.hasDisplayIndex) {
            captureId = session->captureId;
        } else {
            auto it = capture.secondaryDisplayCaptures.find(nack.displayIndex);
            if (it == capture.secondaryDisplayCaptures.end()) return;
            captureId = it->second;
            for (const auto& secondary : session->secondaryCaptures) {
                if (secondary.displayIndex == nack.displayIndex) {
                    targetId = secondary.targetName;
                    break;
                }
            }
        }
    }
    Logger::log(LogLevel::Basic, kTag, "NACK recv seq=%u data=%zu fec=%zu target=%s di=%d [%s]",
                static_cast<unsigned>(nack.frameSeq), nack.dataCount, nack.fecCount,
                nack.hasDisplayIndex ? "secondary" : "primary", static_cast<int>(nack.displayIndex),
                sessionId.c_str());
    if (nack.dataCount > cm::kMaxNackIndices || nack.fecCount > cm::kMaxNackIndices) {
        Logger::log(LogLevel::Basic, kTag, "NACK list cut to %zu entries [%s]", cm::kMaxNackIndices, sessionId.c_str());
    }
    cm::noteControlRoute(sessionId, "CaptureHandleNackTarget",
                         {{"captureId", captureId},
                          {"target", targetId},
                          {"frameSeq", nack.frameSeq},
                          {"data", nack.dataIndices.size()},
                          {"fec", nack.fecIndices.size()}});
    CaptureHandleNackTarget(captureId, targetId, nack.frameSeq, nack.dataIndices.data(), nack.dataIndices.size(),
                            nack.fecIndices.data(), nack.fecIndices.size());
}

// ---- cursor capability ----------------------------------------------------------------------

void HostController::handleViewerCapabilities(const std::string& sessionId, const json& message) {
    const bool on = cm::parseViewerCapabilities(message).cursorShapeV1;
    bool turnedOn = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        turnedOn = on && !session->cursorShapeV1;
        session->cursorShapeV1 = on;
    }
    Logger::log(LogLevel::Basic, kTag, "viewer-capabilities [%s] cursorShapeV1=%s", sessionId.c_str(), on ? "on" : "off");
    if (turnedOn) {
        cm::noteControlRoute(sessionId, "sendCursorResync", {{"reason", "capability-on"}});
        paceCursorResync(sessionId, "capability-on");
    }
}

// ---- multi-monitor --------------------------------------------------------------------------

void HostController::handleRequestMultiMonitor(const std::string& sessionId, const json&) {
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor requested [%s]", sessionId.c_str());
    // One start or stop of the extra displays at a time, on the display worker; a flood of
    // requests and cancels ends in the newest one's state.
    pace(sessionId, quorvin::host::PeerAction::MultiMonitor, "extra displays started", [this, sessionId] {
        cm::noteControlRoute(sessionId, "startMultiMonitorCaptures");
        multiMonitor.start(sessionId);
        if (!alive->load()) return;
        paceCursorResync(sessionId, "request-multimonitor");
    });
}
