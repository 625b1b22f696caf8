/*
 * Forwards the calls of the main view's host interface to the one HostController it owns,
 * translating where the two sides use different types. Reports travel the other way:
 * setUiCallbacks moves the view's handlers into the controller's public slots, under the mutex the
 * controller keeps for them. Data is converted in three places: the sponsored content of a
 * request, the snapshot of a session and the permissions granted to a viewer. The host's identity
 * is written straight into the controller's fields; the main view sets callbacks and identity
 * before it calls init.
 */
#include "ui/host_controller_adapter.h"

#include "host/host_controller.h"

namespace quorvin {

HostControllerAdapter::HostControllerAdapter() : controller_(std::make_unique<HostController>()) {}
HostControllerAdapter::~HostControllerAdapter() = default;

void HostControllerAdapter::clearUiCallbacks() { controller_->clearUiCallbacks(); }
void HostControllerAdapter::stop() { controller_->stop(); }

// Replaces the whole set in one locked step, so a thread that takes the same mutex sees either the
// old handlers or the new ones, not a mixture. A handler left empty in cb empties its slot as
// well.
void HostControllerAdapter::setUiCallbacks(HostUiCallbacks cb) {
    HostController& h = *controller_;
    std::lock_guard<std::mutex> lock(h.uiCallbacksMutex);
    h.onRoomCreated = std::move(cb.onRoomCreated);
    h.onStatusChanged = std::move(cb.onStatusChanged);
    h.onError = std::move(cb.onError);
    // The controller hands over sponsored content in its own AdData type, so this handler is
    // wrapped instead of moved. The test comes first because a lambda around an empty function
    // would make the slot look set, and calling it would throw std::bad_function_call.
    if (auto request = std::move(cb.onConnectionRequest)) {
        h.onConnectionRequest = [request](const std::string& rid, const std::string& name, const std::string& code,
                                          const std::string& avatar, const HostController::AdData& ad) {
            request(rid, name, code, avatar, SponsoredAd{ad.id, ad.title, ad.imageUrl, ad.clickUrl, ad.durationSec});
        };
    } else {
        h.onConnectionRequest = nullptr;
    }
    h.onPendingResolved = std::move(cb.onPendingResolved);
    h.onViewerConnected = std::move(cb.onViewerConnected);
    h.onViewerDisconnected = std::move(cb.onViewerDisconnected);
    h.onSessionProfile = std::move(cb.onSessionProfile);
    h.onConnectionRoute = std::move(cb.onConnectionRoute);
    h.onPermissionsChanged = std::move(cb.onPermissionsChanged);
    h.onPresenceResult = std::move(cb.onPresenceResult);
    h.onRecordingReport = std::move(cb.onRecordingReport);
}

void HostControllerAdapter::setHostIdentity(const std::string& name, const std::string& avatarBase64) {
    controller_->hostName = name;
    controller_->hostAvatar = avatarBase64;
}

void HostControllerAdapter::setAllowRemoteResolutionChange(bool allow) {
    controller_->setAllowRemoteResolutionChange(allow);
}

void HostControllerAdapter::init(const std::string& url, const std::string& deviceId, const std::string& proxyHost,
                                 uint16_t proxyPort) {
    controller_->init(url, deviceId, proxyHost, proxyPort);
}

// The result is filled by position, so the order here must follow the members of HostSessionInfo.
// An id the controller has no session for gives nullopt.
std::optional<HostSessionInfo> HostControllerAdapter::sessionInfo(const std::string& sessionId) const {
    auto s = controller_->getSession(sessionId);
    if (!s) return std::nullopt;
    return HostSessionInfo{s->viewerName, s->viewerCode, s->viewerAvatar, s->hasInput,
                           s->videoPaused, s->audioMuted, s->fileTransferEnabled};
}

std::string HostControllerAdapter::roomCode() const { return controller_->roomCode(); }
// The client's connection is open only while the link stands, and it knows its room from the
// room's creation (or resumption) on; a fresh start begins with a client that knows none.
bool HostControllerAdapter::signalingOnline() const {
    return controller_->isConnected() && !controller_->roomCode().empty();
}

// Copied member by member because the two structs are separate types and one member differs in
// name: fileTransfer here is ft in the controller.
void HostControllerAdapter::approveConnection(const std::string& requestId, const GrantedPermissions& p) {
    quorvin::SessionPermissions permissions;
    permissions.audio = p.audio;
    permissions.input = p.input;
    permissions.video = p.video;
    permissions.ft = p.fileTransfer;
    permissions.trusted = p.trusted;
    controller_->approveConnection(requestId, permissions);
}

void HostControllerAdapter::rejectConnection(const std::string& requestId) { controller_->rejectConnection(requestId); }
void HostControllerAdapter::queryPresence(const std::vector<std::string>& codes) { controller_->queryPresence(codes); }
void HostControllerAdapter::updatePassword(const std::string& hash) { controller_->updatePassword(hash); }
void HostControllerAdapter::updateLanguage(const std::string& language) { controller_->updateLanguage(language); }
void HostControllerAdapter::recordingSettingsChanged() { controller_->recordingSettingsChanged(); }
void HostControllerAdapter::disconnectSession(const std::string& id) { controller_->disconnectSession(id); }
void HostControllerAdapter::transferInputControl(const std::string& id) { controller_->transferInputControl(id); }
void HostControllerAdapter::toggleVideoPause(const std::string& id) { controller_->toggleVideoPause(id); }
void HostControllerAdapter::toggleAudioMute(const std::string& id) { controller_->toggleAudioMute(id); }
void HostControllerAdapter::toggleFileTransfer(const std::string& id) { controller_->toggleFileTransfer(id); }

}  // namespace quorvin
