// The host user's answers to connection requests and the switches of a session card, handed
// to the session approval (host/session_approval.h).
#include <string>

#include "host/host_controller.h"
#include "signaling/signaling_client.h"

void HostController::approveConnection(const std::string& requestId, const quorvin::SessionPermissions& permissions) {
    approval.approve(requestId, permissions);
}

void HostController::rejectConnection(const std::string& requestId) { approval.reject(requestId); }
void HostController::transferInputControl(const std::string& sessionId) { approval.transferInputControl(sessionId); }
void HostController::toggleVideoPause(const std::string& sessionId) { approval.toggleVideoPause(sessionId); }
void HostController::toggleAudioMute(const std::string& sessionId) { approval.toggleAudioMute(sessionId); }
void HostController::toggleFileTransfer(const std::string& sessionId) { approval.toggleFileTransfer(sessionId); }

quorvin::host::SessionApproval::Hooks HostController::approvalHooks() {
    // The owner's calls come on the main thread while the controller runs, and the peer wiring's
    // on a signaling handler that entered the core.
    quorvin::host::SessionApproval::Hooks h;
    h.serverApproval = [this](const std::string& requestId) -> std::function<void()> {
        auto client = signalingClient();
        if (!client) return {};
        return [client, requestId] { client->approveConnection(requestId); };
    };
    h.serverRefusal = [this](const std::string& requestId) -> std::function<void()> {
        auto client = signalingClient();
        if (!client) return {};
        return [client, requestId] { client->rejectConnection(requestId); };
    };
    h.startLocalInputMonitor = [this] { startHostLocalInputMonitor(); };
    h.sharedDisplayIndexLocked = [this] { return capture.sharedDisplayIndex; };
    h.installCongestionLocked = [this](const std::string& sessionId) { congestion.install(sessionId); };
    h.permissionsChangedLocked = [this](const std::string& sessionId, bool in, bool paused, bool muted, bool files) {
        raiseUi(onPermissionsChanged, sessionId, in, paused, muted, files);
    };
    h.inputWithdrawn = [this](const std::string& sessionId) { input.remote->inputWithdrawn(sessionId); };
    return h;
}
