// The viewer's commands to the host: the window's menu actions (display switch, resolution
// matching, cursor, input blocking, blank screen, special keys, messages the window built) and
// the render threads' notes that a frozen display shows a clean picture again. Each command
// goes out only while the input channel is open; the toggles keep the latest choice anyway, so
// the channel-open sequences announce it.
#include <cstring>

#include "base/logger.h"
#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "viewer/viewer_controller.h"

namespace {

constexpr const char* kTag = "Viewer";
// The post-clean repair window a clean keyframe opens in its display's decoder.
constexpr int64_t kPostCleanWindowMs = 1000;
constexpr int32_t kAwaitReasonDisplaySwitch = 5;

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

bool nonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

void ViewerController::sendCommand(const char* route, const json& message) {
    if (auto tap = hook(&StageHooks::outgoingMessageTap)) {
        tap(route, message);
        return;
    }
    auto manager = channels();
    if (!manager) return;
    if (std::strcmp(route, "control") == 0) {
        manager->sendControlMessage(message);
    } else {
        manager->sendMessage(message);
    }
}

void ViewerController::switchDisplay(int displayIndex) {
    if (!hostChannelReady() || displayIndex == activeDisplayIndex.load()) return;
    Logger::log(LogLevel::Basic, kTag, "Switching to display %d", displayIndex);
    {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        receiver_->decoders().primary.reset();
        Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=switch_display displayIndex=%d", displayIndex);
        decode_->awaitKeyframe().awaiting = true;
        decode_->awaitKeyframe().startMs = nowMs();
        decode_->awaitKeyframe().skippedP = 0;
        decode_->awaitKeyframe().reason = kAwaitReasonDisplaySwitch;
    }
    // The active display changes with the host's "screen-switched", not here.
    sendCommand("input", {{"type", "switch-screen"}, {"displayIndex", displayIndex}});
}

void ViewerController::toggleMatchResolution(bool on) {
    if (!hostChannelReady()) return;
    matchRequested = on;
    if (!on) {
        Logger::log(LogLevel::Basic, kTag, "Match resolution OFF: requesting restore");
        sendCommand("input", {{"type", "restore-resolution"}});
        return;
    }
    const ViewerScreenMetrics screen = viewerScreen();
    Logger::log(LogLevel::Basic, kTag, "Match resolution ON: sending viewer-screen %dx%d scale=%.1f", screen.width,
                screen.height, screen.scale);
    sendCommand("input", {{"type", "viewer-screen"},
                          {"width", screen.width},
                          {"height", screen.height},
                          {"matchRequested", true},
                          {"units", "logical-points"},
                          {"viewerScaleFactor", screen.scale},
                          {"viewerPlatform", "mac"}});
}

void ViewerController::toggleShowRemoteCursor(bool show) {
    showRemoteCursor = show;
    if (hostChannelReady()) sendCommand("control", {{"type", "toggle-cursor"}, {"show", show}});
}

void ViewerController::toggleBlockInput(bool enable) {
    blockInput = enable;
    if (hostChannelReady()) sendCommand("input", {{"type", "block-input"}, {"enable", enable}});
}

void ViewerController::toggleBlankScreen(bool enable) {
    blankScreen = enable;
    if (hostChannelReady()) sendCommand("input", {{"type", "blank-screen"}, {"enable", enable}});
}

void ViewerController::sendSpecialKey(const std::string& key) {
    if (!hostChannelReady()) return;
    Logger::log(LogLevel::Basic, kTag, "Sending special key: %s", key.c_str());
    sendCommand("input", {{"type", "special-key"}, {"key", key}});
}

void ViewerController::sendDataChannelMessage(const json& message) {
    if (hostChannelReady()) sendCommand("input", message);
}

void ViewerController::notifyViewerFreezeExit(int displayIndex, const char* target, long long holdMs,
                                              const char* reason) {
    const std::string targetText = nonEmpty(target) ? target : "primary";
    const long long hold = holdMs > 0 ? holdMs : 0;
    const std::string reasonText = reason != nullptr ? reason : "";
    if (!hostChannelReady()) {
        Logger::log(LogLevel::Basic, kTag,
                    "viewer-freeze-exit drop target=%s physical=%d holdMs=%lld reason=%s dc=%d connected=%d",
                    targetText.c_str(), displayIndex, hold, reasonText.c_str(), channels() ? 1 : 0,
                    dcConnected.load() ? 1 : 0);
        return;
    }
    json message = {{"type", "viewer-freeze-exit"}, {"target", targetText}, {"displayId", displayIndex}, {"holdMs", hold}};
    if (displayIndex >= 0) message["displayIndex"] = displayIndex;
    if (!reasonText.empty()) message["reason"] = reasonText;
    sendCommand("input", message);
    Logger::log(LogLevel::Basic, kTag, "viewer-freeze-exit sent target=%s physical=%d holdMs=%lld reason=%s",
                targetText.c_str(), displayIndex, hold, reasonText.c_str());
}

void ViewerController::noteCleanKeyframePresented(int displayIndex, const char* target) {
    std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
    const int64_t until = nowMs() + kPostCleanWindowMs;
    if (displayIndex < 0 || (target != nullptr && std::strcmp(target, "primary") == 0)) {
        receiver_->decoders().primary.setPostCleanUntil(until);
        Logger::log(LogLevel::Basic, kTag, "clean-keyframe-presented noted target=primary physical=%d", displayIndex);
        return;
    }
    const int logical = displays_->logicalOf(displayIndex);
    if (logical <= 0) {
        Logger::log(LogLevel::Basic, kTag,
                    "clean-keyframe-presented note drop target=secondary physical=%d reason=no-logical-map", displayIndex);
        return;
    }
    const auto it = receiver_->decoders().byDisplay.find(static_cast<uint8_t>(logical));
    if (it == receiver_->decoders().byDisplay.end() || !it->second) {
        Logger::log(LogLevel::Basic, kTag,
                    "clean-keyframe-presented note drop target=secondary physical=%d logical=%u reason=no-decoder",
                    displayIndex, static_cast<unsigned>(logical));
        return;
    }
    it->second->setPostCleanUntil(until);
    Logger::log(LogLevel::Basic, kTag, "clean-keyframe-presented noted target=secondary physical=%d logical=%u",
                displayIndex, static_cast<unsigned>(logical));
}
