// How a joined viewer's peer connection (host/session_peer_wiring.h) reaches the controller's
// concerns: the greeting, the dispatcher, the clipboard, the cursor, the file service, the
// teardown and the signaling client.
#include <memory>
#include <string>

#include "host/host_controller.h"
#include "signaling/signaling_client.h"

quorvin::host::SessionPeerWiring::Hooks HostController::peerWiringHooks() {
    using quorvin::host::ControllerCore;
    quorvin::host::SessionPeerWiring::Hooks h;
    // The channel events hold the controller's core weakly and enter it for the length of each
    // call; every other hook below is reached only from inside it.
    h.inCore = [weak = weakCore()](const std::function<void()>& call) {
        auto pass = ControllerCore::enter(weak);
        if (!pass) return false;
        call();
        return true;
    };
    // The lines the session's clipboard pieces cause count against the host's one budget.
    h.newChannels = [this](const std::string& sid) {
        auto channels = std::make_unique<DataChannelManager>(true);
        channels->setLogBudget(logBudget_, sid);
        return channels;
    };
    h.createSessionLocked = [this](const std::string& sid, const std::string& name, const std::string& code) {
        approval.createSession(sid, name, code);
    };
    h.setPermissionsLocked = [this](const std::string& sid, const quorvin::SessionPermissions& permissions) {
        approval.setPermissions(sid, permissions);
    };
    h.startLocalInputMonitor = [this] { startHostLocalInputMonitor(); };
    h.inputOpen = [this](const std::string& sid) { greeting.greet(sid); };
    h.inputClosed = [this](const std::string& sid) { teardown.onInputChannelClosed(sid); };
    h.controlMessage = [this](const std::string& sid, const json& m) { onSessionDataChannelMessage(sid, m); };
    h.clipboardOpen = [this](const std::string& sid) { clipboard.flushOnChannelOpen(sid); };
    h.cursorShapeOpen = [this](const std::string& sid) { cursor.resync(sid, "channel-open"); };
    h.fileOpen = [this](const std::string& sid) { onSessionFileChannelOpen(sid); };
    h.fileMessage = [this](const std::string& sid, const json& m) { onSessionFileChannelJson(sid, m); };
    h.fileData = [this](const std::string& sid, const DataChannelManager::bytes& b) {
        onSessionFileChannelBinary(sid, b);
    };
    h.disconnected = [this](const std::string& sid) { teardown.onDisconnected(sid); };
    h.peerSilent = [this](const std::string& sid) { teardown.onPeerSilent(sid); };
    h.sendOffer = [this](const std::string& sdp, const std::string& sid) {
        if (auto client = signalingClient()) client->sendOffer(sdp, sid);
    };
    h.sendIceCandidate = [this](const json& candidate, const std::string& sid) {
        if (auto client = signalingClient()) client->sendIceCandidate(candidate, sid);
    };
    return h;
}
