// Reaches the members of the host controller the main window never uses, for the tests of
// every folder: one definition, so programs that link tests of several folders agree on it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "host/host_controller.h"
#include "signaling/datachannel_manager.h"

// Reaches the controller's private signaling handlers, so edge cases the local server never
// produces can be fed directly.
class HostControllerTestPeer {
public:
    using json = nlohmann::json;
    // The table of connected viewers and pending requests; its `mutex` is the table lock.
    static quorvin::host::SessionTable& sessions(HostController& c) { return c.sessions; }
    // The shared capture, its secondary displays and the STUN server the targets ask.
    static quorvin::host::CaptureState& capture(HostController& c) { return c.capture; }
    // The current signaling client (null before init and after stop).
    static std::shared_ptr<SignalingClient> signalingClient(const HostController& c) { return c.signalingClient(); }
    static void connectionRequest(HostController& c, const json& m) { c.signalingHandlers.onConnectionRequest(m); }
    static void pendingResolved(HostController& c, const json& m) { c.signalingHandlers.onPendingResolved(m); }
    static void pendingCancelled(HostController& c, const json& m) { c.signalingHandlers.onPendingCancelled(m); }
    static void presenceResult(HostController& c, const json& m) { c.signalingHandlers.onPresenceResult(m); }
    static void reconnecting(HostController& c, const json& m) { c.signalingHandlers.onReconnecting(m); }
    static void error(HostController& c, const json& m) { c.signalingHandlers.onError(m); }
    static void peerDisconnected(HostController& c, const json& m) { c.signalingHandlers.onPeerDisconnected(m); }
    static std::map<std::string, HostController::PendingViewerInfo> pendingViewers(HostController& c) {
        std::lock_guard<std::recursive_mutex> lock(c.sessions.mutex);
        return c.sessions.pendingViewers;
    }
    // The controller's copy of the user's settings, whose source a test may count reads of.
    static quorvin::host::SettingsSnapshot& settings(HostController& c) { return c.userSettings; }
    static std::map<std::string, quorvin::SessionPermissions> pendingPermissions(HostController& c) {
        std::lock_guard<std::recursive_mutex> lock(c.sessions.mutex);
        return c.sessions.pendingPermissions;
    }
    // Keyframe recovery: the staggered keyframe the feedback intake starts.
    static void startStaggeredKeyframe(HostController& c, const std::string& id, int captureId, int delayMs,
                                       const std::string& reason) {
        c.startStaggeredKeyframe(id, captureId, delayMs, reason);
    }
    // The congestion wiring, with the feedback intake's host-wide keyframe time.
    static quorvin::host::SessionCongestion& congestion(HostController& c) { return c.congestion; }
    // The greeting of a session whose "input" channel opened.
    static void greet(HostController& c, const std::string& id) { c.greeting.greet(id); }
    // Each session's capture start and stop.
    static quorvin::host::SessionCapturePipeline& pipeline(HostController& c) { return c.pipeline; }
    // A session's extra displays, built and removed.
    static void startMultiMonitor(HostController& c, const std::string& id) { c.multiMonitor.start(id); }
    static void stopMultiMonitor(HostController& c, const std::string& id) { c.multiMonitor.stop(id); }
    // The cursor's state and bitmaps, sent again on a viewer's word.
    static quorvin::host::CursorTracker& cursor(HostController& c) { return c.cursor; }
    static quorvin::host::SessionMediaRoute& mediaRoute(HostController& c) { return c.mediaRoute; }
    // State and steps the owner never reaches.
    static quorvin::host::InputState& input(HostController& c) { return c.input; }
    static quorvin::host::DisplayCaptureRegistry& displayCaptures(HostController& c) { return c.displayCaptures; }
    static quorvin::host::RecordingCapture& recording(HostController& c) { return c.recording; }
    static quorvin::host::DisplayModeState& resolution(HostController& c) { return c.resolution; }
    static quorvin::host::SessionBandwidthProbe& probe(HostController& c) { return c.probe; }
    static quorvin::host::SessionWorkers& workers(HostController& c) { return c.workers; }
    static std::shared_ptr<std::atomic<bool>> alive(HostController& c) { return c.alive; }
    static bool stopped(const HostController& c) { return c.stopped.load(); }
    static std::weak_ptr<quorvin::host::ControllerCore> weakCore(const HostController& c) { return c.weakCore(); }
    static std::string currentDeviceCode(const HostController& c) { return c.currentDeviceCode(); }
    static void notifyConnectionRoute(HostController& c, const std::string& id, const std::string& route) {
        c.notifyConnectionRoute(id, route);
    }
    static bool runDetached(HostController& c, const char* what, std::function<void(HostController&)> work) {
        return c.runDetached(what, std::move(work));
    }
    static quorvin::platform::TimerHandle runAfter(HostController& c, int64_t delayMs,
                                                   std::function<void(HostController&)> work) {
        return c.runAfter(delayMs, std::move(work));
    }
    static void setSessionPermissions(HostController& c, const std::string& id, const quorvin::SessionPermissions& p) {
        c.approval.setPermissions(id, p);
    }
    static void startHostLocalInputMonitor(HostController& c) { c.startHostLocalInputMonitor(); }
    // The end of a session from any of its causes.
    static quorvin::host::SessionTeardown& teardown(HostController& c) { return c.teardown; }
    // A streaming session's move to another display.
    static void switchDisplay(HostController& c, const std::string& id, int displayIndex) {
        c.displaySwitch.run(id, displayIndex);
    }
    // Connects a peer connection's events to the controller as "peer-joined" does for `id`.
    static void installSessionCallbacks(HostController& c, const std::string& id, DataChannelManager& channels) {
        std::lock_guard<std::recursive_mutex> lock(c.sessions.mutex);
        c.peerWiring.install(id, channels);
    }
    // The members the main window never reaches.
    static size_t sessionCount(const HostController& c) { return c.sessionCount(); }
    // Caller holds sessions.mutex, as for the controller's own call.
    static void createSession(HostController& c, const std::string& id, const std::string& viewerName,
                              const std::string& viewerCode) {
        c.approval.createSession(id, viewerName, viewerCode);
    }
    // A viewer's control message, as its "input" channel hands it over.
    // The stream rebuilds it starts run on the display worker: they are over when it returns, as
    // the viewer's next message on the channel would find them.
    static void controlMessage(HostController& c, const std::string& id, const json& message) {
        c.onSessionDataChannelMessage(id, message);
        drainDisplayWork(c);
    }
    // The same without waiting for the display worker (a test that holds the worker up).
    static void controlMessageOnly(HostController& c, const std::string& id, const json& message) {
        c.onSessionDataChannelMessage(id, message);
    }
    static quorvin::host::SessionAudio& audio(HostController& c) { return c.audio; }
    // How the file service reaches the session table, for a service of a test's own.
    static quorvin::filetransfer::HostFileService::Hooks fileServiceHooks(HostController& c) {
        return c.fileServiceHooks();
    }
    static quorvin::host::ClipboardRelay& clipboard(HostController& c) { return c.clipboard; }
    // How often, and in which order, a viewer's actions may run.
    static quorvin::host::PeerActionPacer& pacer(HostController& c) { return c.pacer; }
    // Work of a test's own through the session's lane, as the handlers hand theirs over.
    static void pace(HostController& c, const std::string& id, quorvin::host::PeerAction action, std::string what,
                     std::function<void()> task) {
        c.pace(id, action, std::move(what), std::move(task));
        drainDisplayWork(c);
    }
    // Waits for what the display worker was handed so far (at once on the worker itself).
    static void drainDisplayWork(HostController& c) {
        c.displayWork.sync([] {});
    }
    // A joined viewer's connection as the controller builds it.
    static std::unique_ptr<DataChannelManager> newSessionChannels(HostController& c, const std::string& id) {
        return c.peerWiringHooks().newChannels(id);
    }
};
