// The process's real HostController as the main view's host side.
#pragma once

#include <memory>

#include "ui/main_view_host.h"

// Declared before the namespace opens: inside it the name would mean a different class,
// quorvin::HostController. The forward declaration also keeps the controller's header out of the
// files that include this one.
class HostController;

namespace quorvin {

class HostControllerAdapter final : public MainViewHost {
public:
    HostControllerAdapter();
    // Destroying the adapter destroys the controller, whose destructor stops it.
    ~HostControllerAdapter() override;

    // The reference is good as long as the adapter lives; controller_ is filled in the constructor
    // and the class has no method that replaces it.
    HostController& controller() { return *controller_; }

    void clearUiCallbacks() override;
    void stop() override;
    void setUiCallbacks(HostUiCallbacks callbacks) override;
    void setHostIdentity(const std::string& name, const std::string& avatarBase64) override;
    void setAllowRemoteResolutionChange(bool allow) override;
    void init(const std::string& signalingUrl, const std::string& deviceId, const std::string& proxyHost,
              uint16_t proxyPort) override;
    std::optional<HostSessionInfo> sessionInfo(const std::string& sessionId) const override;
    std::string roomCode() const override;
    bool signalingOnline() const override;
    void approveConnection(const std::string& requestId, const GrantedPermissions& permissions) override;
    void rejectConnection(const std::string& requestId) override;
    void queryPresence(const std::vector<std::string>& codes) override;
    void updatePassword(const std::string& passwordHash) override;
    void updateLanguage(const std::string& language) override;
    void recordingSettingsChanged() override;
    void disconnectSession(const std::string& sessionId) override;
    void transferInputControl(const std::string& sessionId) override;
    void toggleVideoPause(const std::string& sessionId) override;
    void toggleAudioMute(const std::string& sessionId) override;
    void toggleFileTransfer(const std::string& sessionId) override;

private:
    // Sole owner. HostController is incomplete here, so the constructor and destructor are defined
    // in the .cpp, where unique_ptr can see the full type it has to delete.
    std::unique_ptr<HostController> controller_;
};

}  // namespace quorvin
