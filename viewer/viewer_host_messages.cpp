// The host's control messages on the viewer: one table from message type to handler, run on the
// dispatch thread. Wired so far: the permission messages that the input and file-transfer gates
// read, and the media path's "udp-endpoint", "probe-ack" and "rtt-update". Every other message
// the host sends is recognised and counted only, in the one block marked below, until the
// host-message handlers land.
#include <algorithm>

#include "base/checked_json.h"
#include "base/logger.h"
#include "platform/clock.h"
#include "viewer/viewer_controller.h"

namespace checked = quorvin::checked;

namespace {

constexpr const char* kTag = "Viewer";
// A host-local input hold longer than this is taken as this long (a day): it only has to be
// long, never to overflow the deadline.
constexpr int64_t kMaxHostLocalHoldMs = 86'400'000;

}  // namespace

const std::unordered_map<std::string, ViewerController::HostMessageHandler>& ViewerController::hostMessageHandlers() {
    static const std::unordered_map<std::string, HostMessageHandler> table = {
        {"host-capabilities", &ViewerController::handleHostCapabilities},
        {"input-control", &ViewerController::handleInputControl},
        {"host-local-input-override", &ViewerController::handleHostLocalInputOverride},
        {"file-transfer-permission", &ViewerController::handleFileTransferPermission},
        {"rtt-update", &ViewerController::handleRttUpdate},
        {"probe-ack", &ViewerController::handleProbeAck},
        {"udp-endpoint", &ViewerController::handleUdpEndpoint},

        // ---- NOT YET WIRED: recognised and counted, no effect. The host-message stage
        // replaces each entry with its handler. ----
        {"audio-devices", &ViewerController::noteUnwiredHostMessage},
        {"audio-started", &ViewerController::noteUnwiredHostMessage},
        {"audio-stopped", &ViewerController::noteUnwiredHostMessage},
        {"screen-info", &ViewerController::noteUnwiredHostMessage},
        {"use-encoded-video", &ViewerController::noteUnwiredHostMessage},
        {"rtt-ping", &ViewerController::noteUnwiredHostMessage},
        {"pipeline-reset", &ViewerController::noteUnwiredHostMessage},
        {"display-list", &ViewerController::noteUnwiredHostMessage},
        {"multimonitor-active", &ViewerController::noteUnwiredHostMessage},
        {"display-feed-state", &ViewerController::noteUnwiredHostMessage},
        {"screen-switched", &ViewerController::noteUnwiredHostMessage},
        {"view-paused", &ViewerController::noteUnwiredHostMessage},
        {"clipboard-sync", &ViewerController::noteUnwiredHostMessage},
        {"remote-cursor", &ViewerController::noteUnwiredHostMessage},
        {"cursor-state-sync", &ViewerController::noteUnwiredHostMessage},
        {"resolution-state", &ViewerController::noteUnwiredHostMessage},
        {"profile-info", &ViewerController::noteUnwiredHostMessage},
        {"udp-host-stats", &ViewerController::noteUnwiredHostMessage},
        // ---- end of the entries not yet wired ----
    };
    return table;
}

void ViewerController::onDataChannelMessage(const json& message) {
    try {
        const std::string type = checked::textOr(message, "type", "");
        const auto& table = hostMessageHandlers();
        const auto it = table.find(type);
        if (it == table.end()) return;  // a type this viewer does not know is ignored
        (this->*(it->second))(message);
    } catch (const std::exception& e) {
        // This message only; the dispatch loop goes on with the next one.
        Logger::log(LogLevel::Verbose, kTag, "Host message dropped: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Verbose, kTag, "Host message dropped");
    }
}

void ViewerController::noteUnwiredHostMessage(const json& message) {
    const std::string type = checked::textOr(message, "type", "");
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(unwiredMutex_);
        first = unwiredCounts_[type]++ == 0;
    }
    if (first) Logger::log(LogLevel::Verbose, kTag, "Host message %s not handled yet", type.c_str());
}

std::map<std::string, uint64_t> ViewerController::unhandledHostMessageCounts() const {
    std::lock_guard<std::mutex> lock(unwiredMutex_);
    return unwiredCounts_;
}

// ---- permissions -----------------------------------------------------------------------------

void ViewerController::afterInputPermissionChange(bool usableBefore) {
    const bool usable = canUseRemoteInputTools();
    if (usable != usableBefore) requestNativeCursorRefresh("input-permission");
    raise(&Callbacks::onRemoteInputUsable, usable);
}

void ViewerController::handleHostCapabilities(const json& message) {
    const auto caps = message.find("capabilities");
    if (caps == message.end() || !caps->is_object()) return;
    if (!checked::flagOr(*caps, "initialPermissionBurst", false)) return;
    const bool before = canUseRemoteInputTools();
    const bool wasSet = initialPermissionBurst.exchange(true);
    Logger::log(LogLevel::Basic, kTag, "Host capability: initialPermissionBurst=true");
    if (wasSet) return;
    raise(&Callbacks::onFileTransferAllowed, fileTransferAllowed());
    afterInputPermissionChange(before);
}

void ViewerController::handleInputControl(const json& message) {
    const bool granted = checked::flagOr(message, "granted", true);
    const bool before = canUseRemoteInputTools();
    const bool previous = inputGranted.exchange(granted);
    inputControlKnown = true;
    Logger::log(LogLevel::Basic, kTag, "Input-control permission: %s (was %s)", granted ? "ALLOWED" : "BLOCKED",
                previous ? "ALLOWED" : "BLOCKED");
    afterInputPermissionChange(before);
}

void ViewerController::handleHostLocalInputOverride(const json& message) {
    const bool active = checked::flagOr(message, "active", false);
    const int64_t holdMs = std::clamp<int64_t>(checked::numberOr<int64_t>(message, "holdMs", 0), 0, kMaxHostLocalHoldMs);
    const bool before = canUseRemoteInputTools();
    hostLocalInputUntilMs = active ? quorvin::platform::clock().steadyMs() + holdMs : 0;
    Logger::log(LogLevel::Basic, kTag, "Host-local input override: %s holdMs=%lld", active ? "ACTIVE" : "CLEAR",
                static_cast<long long>(holdMs));
    afterInputPermissionChange(before);
}

void ViewerController::handleFileTransferPermission(const json& message) {
    const bool enabled = checked::flagOr(message, "enabled", true);
    const bool previous = fileTransferEnabled.exchange(enabled);
    fileTransferKnown = true;
    Logger::log(LogLevel::Basic, kTag, "File-transfer permission: %s (was %s)", enabled ? "ENABLED" : "DISABLED",
                previous ? "ENABLED" : "DISABLED");
    raise(&Callbacks::onFileTransferAllowed, fileTransferAllowed());
}
