// The viewer's commands to the host and the render threads' clean-picture notes
// (viewer/viewer_commands.h).
#include "viewer/viewer_commands.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "base/checked_json.h"
#include "base/logger.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
// The post-clean repair window a clean keyframe opens in its display's decoder.
constexpr int64_t kPostCleanWindowMs = 1000;
constexpr int32_t kAwaitReasonDisplaySwitch = 5;

// The null test must come first, since the second test reads through the pointer.
bool nonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

ViewerCommands::ViewerCommands(Hooks hooks, MediaReceiver::Decoders& decoders, AwaitKeyframe& awaitKeyframe,
                               const HostDisplays& displays, ClockSource clock)
    : hooks_(std::move(hooks)), decoders_(decoders), await_(awaitKeyframe), displays_(displays), clock_(clock) {}

// Asking for the display that is already active does nothing, so the decoder is not reset and no
// keyframe wait begins without a switch to end it.
void ViewerCommands::switchDisplay(int displayIndex) {
    if (!hooks_.hostReady() || displayIndex == hooks_.activeDisplay()) return;
    Logger::log(LogLevel::Basic, kTag, "Switching to display %d", displayIndex);
    {
        // The decoder reset and the new keyframe wait are made under one lock, so a thread that
        // takes this mutex sees both or neither. The block ends before the send, which therefore
        // runs without the lock and with the wait already in place when the host gets the request.
        std::lock_guard<std::mutex> lock(decoders_.mutex);
        decoders_.primary.reset();
        Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=switch_display displayIndex=%d", displayIndex);
        await_.awaiting = true;
        await_.startMs = nowMs();
        // The count starts again from zero, so it covers this wait alone.
        await_.skippedP = 0;
        await_.reason = kAwaitReasonDisplaySwitch;
    }
    // The active display changes with the host's "screen-switched", not here.
    hooks_.send("control", {{"type", "switch-screen"}, {"displayIndex", displayIndex}});
}

// Unlike the three toggles that follow, this one records the choice only when the host is ready; a
// call before that leaves the earlier choice as it was.
void ViewerCommands::toggleMatchResolution(bool on) {
    if (!hooks_.hostReady()) return;
    choices_.matchRequested = on;
    if (!on) {
        Logger::log(LogLevel::Basic, kTag, "Match resolution OFF: requesting restore");
        hooks_.send("control", {{"type", "restore-resolution"}});
        return;
    }
    // The screen is read anew at each switch-on, so the message carries the metrics of that
    // moment.
    const ViewerScreenMetrics screen = hooks_.screen();
    Logger::log(LogLevel::Basic, kTag, "Match resolution ON: sending viewer-screen %dx%d scale=%.1f", screen.width,
                screen.height, screen.scale);
    hooks_.send("control", {{"type", "viewer-screen"},
                          {"width", screen.width},
                          {"height", screen.height},
                          {"matchRequested", true},
                          {"units", "logical-points"},
                          {"viewerScaleFactor", screen.scale},
                          {"viewerPlatform", "mac"}});
}

// The choice is kept even when the host is not ready; only the message is left out then. The input
// and blanking toggles work the same way.
void ViewerCommands::toggleShowRemoteCursor(bool show) {
    choices_.showRemoteCursor = show;
    if (hooks_.hostReady()) hooks_.send("control", {{"type", "toggle-cursor"}, {"show", show}});
}

void ViewerCommands::toggleBlockInput(bool enable) {
    choices_.blockInput = enable;
    if (hooks_.hostReady()) hooks_.send("control", {{"type", "block-input"}, {"enable", enable}});
}

void ViewerCommands::toggleBlankScreen(bool enable) {
    choices_.blankScreen = enable;
    if (hooks_.hostReady()) hooks_.send("control", {{"type", "blank-screen"}, {"enable", enable}});
}

void ViewerCommands::sendSpecialKey(const std::string& key) {
    if (!hooks_.hostReady()) return;
    Logger::log(LogLevel::Basic, kTag, "Sending special key: %s", key.c_str());
    hooks_.send("input", {{"type", "special-key"}, {"key", key}});
}

// The message goes out unchanged, and only then is its type looked at to keep the extra-display
// choices in step. A message stopped by the readiness test changes neither of them.
void ViewerCommands::sendDataChannelMessage(const json& message) {
    if (!hooks_.hostReady()) return;
    hooks_.send("input", message);
    const std::string type = checked::textOr(message, "type", "");
    if (type == "request-multimonitor") {
        // Requests are only counted up: two requests and a cancel leave the count at 2 and
        // `extraDisplays` false.
        ++choices_.extraDisplayRequests;
        choices_.extraDisplays = true;
    } else if (type == "cancel-multimonitor") {
        choices_.extraDisplays = false;
    }
}

// The arguments are put in order before the readiness test, so the drop line logs the same values
// that would have been sent. A null or empty target becomes "primary", a negative hold becomes 0
// and a null reason becomes empty text.
void ViewerCommands::notifyViewerFreezeExit(int displayIndex, const char* target, long long holdMs, const char* reason) {
    const std::string targetText = nonEmpty(target) ? target : "primary";
    const long long hold = holdMs > 0 ? holdMs : 0;
    const std::string reasonText = reason != nullptr ? reason : "";
    if (!hooks_.hostReady()) {
        Logger::log(LogLevel::Basic, kTag,
                    "viewer-freeze-exit drop target=%s physical=%d holdMs=%lld reason=%s dc=%d connected=%d",
                    targetText.c_str(), displayIndex, hold, reasonText.c_str(), hooks_.channelPresent() ? 1 : 0,
                    hooks_.inputChannelOpen() ? 1 : 0);
        return;
    }
    // `displayId` is always present, even when negative, while `displayIndex` and `reason` are
    // added only when they hold something. Index -1 with a null target, hold -5 and no reason
    // gives target "primary", displayId -1 and holdMs 0, with no other fields but the type.
    json message = {{"type", "viewer-freeze-exit"}, {"target", targetText}, {"displayId", displayIndex}, {"holdMs", hold}};
    if (displayIndex >= 0) message["displayIndex"] = displayIndex;
    if (!reasonText.empty()) message["reason"] = reasonText;
    hooks_.send("input", message);
    Logger::log(LogLevel::Basic, kTag, "viewer-freeze-exit sent target=%s physical=%d holdMs=%lld reason=%s",
                targetText.c_str(), displayIndex, hold, reasonText.c_str());
}

// The lock is held from the lookup to the last use of the decoder, so code that changes the
// decoders under this mutex cannot remove it in between.
void ViewerCommands::noteCleanKeyframePresented(int displayIndex, const char* target) {
    std::lock_guard<std::mutex> lock(decoders_.mutex);
    // The time is taken once the lock is held, so waiting for the lock does not shorten the
    // window.
    const int64_t until = nowMs() + kPostCleanWindowMs;
    // Either sign is enough for the primary decoder: a negative index whatever the target says, or
    // the target "primary" whatever the index.
    if (displayIndex < 0 || (target != nullptr && std::strcmp(target, "primary") == 0)) {
        decoders_.primary.setPostCleanUntil(until);
        Logger::log(LogLevel::Basic, kTag, "clean-keyframe-presented noted target=primary physical=%d", displayIndex);
        return;
    }
    const int logical = displays_.logicalOf(displayIndex);
    // Extra displays have logical numbers from 1 up here; 0 or less means there is no secondary
    // decoder to look for, and the note is dropped.
    if (logical <= 0) {
        Logger::log(LogLevel::Basic, kTag,
                    "clean-keyframe-presented note drop target=secondary physical=%d reason=no-logical-map", displayIndex);
        return;
    }
    const auto it = decoders_.byDisplay.find(static_cast<uint8_t>(logical));
    // An entry may exist with an empty pointer, so both are tested before the decoder is used. The
    // note is not kept for a decoder created later.
    if (it == decoders_.byDisplay.end() || !it->second) {
        Logger::log(LogLevel::Basic, kTag,
                    "clean-keyframe-presented note drop target=secondary physical=%d logical=%u reason=no-decoder",
                    displayIndex, static_cast<unsigned>(logical));
        return;
    }
    it->second->setPostCleanUntil(until);
    Logger::log(LogLevel::Basic, kTag, "clean-keyframe-presented noted target=secondary physical=%d logical=%u",
                displayIndex, static_cast<unsigned>(logical));
}

}  // namespace quorvin::viewer
