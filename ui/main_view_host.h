// The host side as the main view uses it: the process's one host controller behind a small
// interface, so the view's flows run against a fake in tests and against the real controller
// (host_controller_adapter.h) in the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frame_services.h"
#include "app/recording_report.h"
#include "ui/sponsored_content.h"

namespace quorvin {

// The twelve reports of the host side. Raised on the controller's own threads; the view's
// handlers copy their arguments and hop to the main queue.
struct HostUiCallbacks {
    std::function<void(const std::string& code)> onRoomCreated;
    std::function<void(const std::string& status)> onStatusChanged;
    std::function<void(const std::string& message)> onError;
    std::function<void(const std::string& requestId, const std::string& viewerName, const std::string& viewerCode,
                       const std::string& viewerAvatar, const SponsoredAd& ad)>
        onConnectionRequest;
    std::function<void(const std::string& requestId)> onPendingResolved;
    std::function<void(const std::string& sessionId)> onViewerConnected;
    std::function<void(const std::string& sessionId)> onViewerDisconnected;
    std::function<void(const std::string& sessionId, const std::string& profileName, int32_t tier, double mbps,
                       int32_t rttMs)>
        onSessionProfile;
    std::function<void(const std::string& sessionId, const std::string& route)> onConnectionRoute;
    std::function<void(const std::string& sessionId, bool input, bool videoPaused, bool audioMuted, bool fileTransfer)>
        onPermissionsChanged;
    std::function<void(const std::map<std::string, bool>& presence)> onPresenceResult;
    std::function<void(const RecordingReport& report)> onRecordingReport;
};

// A copy of one connected session's identity and switches, taken under the controller's lock.
struct HostSessionInfo {
    std::string viewerName;
    std::string viewerCode;
    std::string viewerAvatar;  // Base64 text, empty for none
    bool hasInputControl = true;
    bool videoPaused = false;
    bool audioMuted = false;
    bool fileTransferAllowed = true;
};

// What the host user granted a request.
struct GrantedPermissions {
    bool audio = true;
    bool input = true;
    bool video = true;
    bool fileTransfer = true;
    bool trusted = false;
    bool operator==(const GrantedPermissions&) const = default;
};

class MainViewHost : public FrameHostController {
public:
    // Before init(): the reports, the name and picture the host announces.
    virtual void setUiCallbacks(HostUiCallbacks callbacks) = 0;
    virtual void setHostIdentity(const std::string& name, const std::string& avatarBase64) = 0;
    virtual void setAllowRemoteResolutionChange(bool allow) = 0;
    // Connects to the signaling server on the controller's own threads; returns at once.
    virtual void init(const std::string& signalingUrl, const std::string& deviceId, const std::string& proxyHost,
                      uint16_t proxyPort) = 0;

    // Any thread.
    virtual std::optional<HostSessionInfo> sessionInfo(const std::string& sessionId) const = 0;
    virtual std::string roomCode() const = 0;
    // Registered with the signaling server now: its connection is open and the room exists.
    virtual bool signalingOnline() const = 0;
    virtual void approveConnection(const std::string& requestId, const GrantedPermissions& permissions) = 0;
    virtual void rejectConnection(const std::string& requestId) = 0;
    virtual void queryPresence(const std::vector<std::string>& codes) = 0;
    virtual void updatePassword(const std::string& passwordHash) = 0;
    virtual void updateLanguage(const std::string& language) = 0;
    // The automatic recording's settings were changed by the host user.
    virtual void recordingSettingsChanged() = 0;
    virtual void disconnectSession(const std::string& sessionId) = 0;
    virtual void transferInputControl(const std::string& sessionId) = 0;
    virtual void toggleVideoPause(const std::string& sessionId) = 0;
    virtual void toggleAudioMute(const std::string& sessionId) = 0;
    virtual void toggleFileTransfer(const std::string& sessionId) = 0;
};

}  // namespace quorvin
