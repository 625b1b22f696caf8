// The host's control messages on the viewer: one table from message type to handler, run on the
// dispatch thread in arrival order. Each handler reads its fields with the checked readers (a
// member that is missing, mistyped or out of range reads as its default), updates the
// controller's state, raises the window's callbacks with no lock held, and in a few cases
// answers the host or asks for a keyframe. Texts the host chose (reasons, states, codecs,
// addresses) are made printable and bounded before they reach a log line.
#include <algorithm>
#include <cmath>

#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "viewer/viewer_controller.h"

namespace checked = quorvin::checked;
using quorvin::printableForLog;

namespace {

constexpr const char* kTag = "Viewer";
// A host-local input hold longer than this is taken as this long (a day): it only has to be
// long, never to overflow the deadline.
constexpr int64_t kMaxHostLocalHoldMs = 86'400'000;
// Picture sizes beyond this are no picture this system sends; they read as 0.
constexpr int32_t kMaxPictureSide = 65'535;
// After a pipeline reset the decode stage retries its keyframe request this long after.
constexpr int64_t kResetNoFrameRetryMs = 750;
// The await-keyframe reasons these handlers enter with.
constexpr int32_t kAwaitReasonTopology = 4;
constexpr int32_t kAwaitReasonDisplaySwitch = 5;
// Logical displays of multi-monitor sharing: 0 is the main display, 1 to 3 the extra ones.
constexpr int64_t kMaxLogicalDisplay = 3;

// Steady-clock milliseconds, so the await-keyframe start and retry times built from it don't jump
// when the system time is changed.
int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

// Reads one side of a picture. A value outside 0 to 65,535 is replaced by 0, not clamped: 1920
// stays 1920, but 70,000 and -1 both give 0, so callers must expect 0 to mean no usable size.
int32_t pictureSide(const nlohmann::json& message, const char* key) {
    return checked::numberIn<int32_t>(message, key, 0, kMaxPictureSide).value_or(0);
}

// A member that must be a list; anything else counts as an empty list.
const nlohmann::json& listMember(const nlohmann::json& message, const char* key) {
    // Static because the function returns a reference: the fallback has to outlive the call.
    static const nlohmann::json empty = nlohmann::json::array();
    if (!message.is_object()) return empty;
    const auto it = message.find(key);
    // Both branches are lvalues of the same const type, so the result refers straight into the
    // message or to the static list, with no copy. It stays valid only as long as the caller's
    // message does.
    return it != message.end() && it->is_array() ? *it : empty;
}

}  // namespace

// Built once, on the first call, and shared by all controllers since it holds member pointers
// rather than bound objects. A new message type needs a row here, or onDataChannelMessage passes
// over it silently.
const std::unordered_map<std::string, ViewerController::HostMessageHandler>& ViewerController::hostMessageHandlers() {
    static const std::unordered_map<std::string, HostMessageHandler> table = {
        {"host-capabilities", &ViewerController::handleHostCapabilities},
        {"input-control", &ViewerController::handleInputControl},
        {"host-local-input-override", &ViewerController::handleHostLocalInputOverride},
        {"file-transfer-permission", &ViewerController::handleFileTransferPermission},
        {"rtt-update", &ViewerController::handleRttUpdate},
        {"probe-ack", &ViewerController::handleProbeAck},
        {"udp-endpoint", &ViewerController::handleUdpEndpointMessage},

        {"screen-info", &ViewerController::handleScreenInfo},
        {"use-encoded-video", &ViewerController::handleUseEncodedVideo},
        {"rtt-ping", &ViewerController::handleRttPing},
        {"pipeline-reset", &ViewerController::handlePipelineReset},
        {"display-list", &ViewerController::handleDisplayList},
        {"multimonitor-active", &ViewerController::handleMultiMonitorActive},
        {"display-feed-state", &ViewerController::handleDisplayFeedState},
        {"screen-switched", &ViewerController::handleScreenSwitched},
        {"view-paused", &ViewerController::handleViewPaused},
        {"blank-screen-refused", &ViewerController::handleBlankScreenRefused},
        {"clipboard-sync", &ViewerController::handleClipboardSync},
        {"resolution-state", &ViewerController::handleResolutionState},
        {"profile-info", &ViewerController::handleProfileInfo},
        {"udp-host-stats", &ViewerController::handleUdpHostStats},
        // Host audio (viewer_audio.cpp).
        {"audio-devices", &ViewerController::handleAudioDevices},
        {"audio-started", &ViewerController::handleAudioStarted},
        {"audio-stopped", &ViewerController::handleAudioStopped},

        {"remote-cursor", &ViewerController::handleRemoteCursor},
        {"cursor-state-sync", &ViewerController::handleCursorStateSync},
    };
    return table;
}

// Entry point for one host message. An exception ends only that message, but nothing is rolled
// back: whatever a handler stored or raised before it threw stays in effect.
void ViewerController::onDataChannelMessage(const json& message) {
    try {
        // A missing or mistyped type reads as the empty string, which has no row in the table, so
        // such a message takes the same quiet exit as an unknown type.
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

// Counts messages by type and logs a type only the first time it is seen, so a message that
// repeats does not flood the log.
void ViewerController::noteUnwiredHostMessage(const json& message) {
    const std::string type = checked::textOr(message, "type", "");
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(unwiredMutex_);
        // A new key starts at 0 and the post-increment yields the old count, so the first message
        // of a type gives true and leaves 1; the second compares 1 with 0 and gives false.
        first = unwiredCounts_[type]++ == 0;
    }
    // Logged after the lock is released, so a slow log write does not hold up a reader of the
    // counts.
    if (first) Logger::log(LogLevel::Verbose, kTag, "Host message %s not handled yet", type.c_str());
}

// Returns a copy taken under the lock; later messages do not change what the caller holds.
std::map<std::string, uint64_t> ViewerController::unhandledHostMessageCounts() const {
    std::lock_guard<std::mutex> lock(unwiredMutex_);
    return unwiredCounts_;
}

// ---- permissions -----------------------------------------------------------------------------

void ViewerController::afterInputPermissionChange(bool usableBefore, const char* cause) {
    // Shared last step of the handlers that can change whether remote input is usable. The caller
    // must take usableBefore before it stores its change; taken afterwards, the two values would
    // match and the cursor request below would be skipped.
    const bool usable = canUseRemoteInputTools();
    // The native cursor is requested only when usability flips, while the callback that follows is
    // raised on every call, so its receiver can also see the same value again with a different
    // cause.
    if (usable != usableBefore) nativeCursor_->request("input-permission");
    raise(&Callbacks::onRemoteInputUsable, usable, std::string(cause));
}

// One-way latch: a message with the capability false or absent returns early and does not clear a
// flag set earlier.
void ViewerController::handleHostCapabilities(const json& message) {
    const auto caps = message.find("capabilities");
    if (caps == message.end() || !caps->is_object()) return;
    if (!checked::flagOr(*caps, "initialPermissionBurst", false)) return;
    const bool before = canUseRemoteInputTools();
    // The exchange sets the flag and tells whether it was set already. A repeated announcement is
    // still logged, but the callbacks run only for the first one.
    const bool wasSet = initialPermissionBurst.exchange(true);
    Logger::log(LogLevel::Basic, kTag, "Host capability: initialPermissionBurst=true");
    if (wasSet) return;
    // Evaluated after the flag is set, so the answer passed on reflects the new capability.
    raise(&Callbacks::onFileTransferAllowed, fileTransferAllowed());
    afterInputPermissionChange(before, "host-capabilities");
}

void ViewerController::handleInputControl(const json& message) {
    const bool granted = checked::flagOr(message, "granted", true);
    // Must be read before the exchange on the next line, as afterInputPermissionChange compares
    // the state on either side of it.
    const bool before = canUseRemoteInputTools();
    const bool previous = inputGranted.exchange(granted);
    // Set after the permission itself; the other way round there would be a moment when the
    // permission counts as known while the old value is still in place.
    inputControlKnown = true;
    Logger::log(LogLevel::Basic, kTag, "Input-control permission: %s (was %s)", granted ? "ALLOWED" : "BLOCKED",
                previous ? "ALLOWED" : "BLOCKED");
    afterInputPermissionChange(before, granted ? "input-granted" : "input-revoked");
}

// Turns a relative hold into a deadline on this machine's steady clock, so the host's clock does
// not matter. With the clock at 5,000 and holdMs 2,000 the deadline is 7,000; an inactive message
// stores 0 whatever its holdMs.
void ViewerController::handleHostLocalInputOverride(const json& message) {
    const bool active = checked::flagOr(message, "active", false);
    // Negative holds become 0 and long ones a day: -5 gives 0, and 200,000,000 gives 86,400,000.
    // The sum with the clock below therefore cannot overflow.
    const int64_t holdMs = std::clamp<int64_t>(checked::numberOr<int64_t>(message, "holdMs", 0), 0, kMaxHostLocalHoldMs);
    const bool before = canUseRemoteInputTools();
    hostLocalInputUntilMs = active ? quorvin::platform::clock().steadyMs() + holdMs : 0;
    Logger::log(LogLevel::Basic, kTag, "Host-local input override: %s holdMs=%lld", active ? "ACTIVE" : "CLEAR",
                static_cast<long long>(holdMs));
    afterInputPermissionChange(before, "host-local-input");
}

void ViewerController::handleFileTransferPermission(const json& message) {
    const bool enabled = checked::flagOr(message, "enabled", true);
    // The exchange returns the former value for the log line. The callback below passes on
    // fileTransferAllowed(), not this flag, so a message that changes nothing still raises it with
    // the current overall answer.
    const bool previous = fileTransferEnabled.exchange(enabled);
    fileTransferKnown = true;
    Logger::log(LogLevel::Basic, kTag, "File-transfer permission: %s (was %s)", enabled ? "ENABLED" : "DISABLED",
                previous ? "ENABLED" : "DISABLED");
    raise(&Callbacks::onFileTransferAllowed, fileTransferAllowed());
}

// ---- picture and media route ------------------------------------------------------------------

void ViewerController::handleScreenInfo(const json& message) {
    // Both sides are read before either is stored. A side that is missing or out of range
    // overwrites the earlier size with 0 rather than leaving it.
    const int32_t width = pictureSide(message, "width");
    const int32_t height = pictureSide(message, "height");
    remoteWidth = width;
    remoteHeight = height;
    Logger::log(LogLevel::Basic, kTag, "Screen info: %dx%d", width, height);
}

void ViewerController::handleUseEncodedVideo(const json& message) {
    const int32_t width = pictureSide(message, "width");
    const int32_t height = pictureSide(message, "height");
    const std::string codec = checked::textOr(message, "codec", "");
    Logger::log(LogLevel::Basic, kTag, "Host activated encoded video: %s %dx%d", printableForLog(codec, 32).c_str(), width,
                height);
    // Stored before the callback, so code reacting to onVideoStart finds the new size already in
    // place. The callback runs only when announcement() returns true; the size is updated for
    // every message.
    remoteWidth = width;
    remoteHeight = height;
    if (videoStart_.announcement()) raise(&Callbacks::onVideoStart, static_cast<int>(width), static_cast<int>(height));
}

void ViewerController::handleUdpEndpointMessage(const json& message) {
    // Used only for the log line below; handleUdpEndpoint gets the whole message and reads it for
    // itself. Without the member, the log shows the epoch currently in use.
    const int64_t epoch = checked::number<int64_t>(message, "transportEpoch").value_or(udp.transportEpoch.load());
    Logger::log(LogLevel::Basic, kTag, "Host UDP endpoint: local=%s:%d pub=%s:%d epoch=%u",
                printableForLog(checked::textOr(message, "localAddress", ""), 64).c_str(),
                checked::numberOr<int>(message, "localPort", 0),
                printableForLog(checked::textOr(message, "address", ""), 64).c_str(),
                checked::numberOr<int>(message, "port", 0), static_cast<unsigned>(epoch));
    handleUdpEndpoint(message);
    // The clipboard watch starts with the media route: by then the connection is up.
    clipboard_->startWatch();
}

void ViewerController::handleRttPing(const json& message) {
    // Both go back exactly as read: the host matches the answer by them.
    const int64_t seq = checked::numberOr<int64_t>(message, "seq", 0);
    const int64_t hostTime = checked::numberOr<int64_t>(message, "hostTime", 0);
    // The answer is dropped only when the host channel is not ready and there is no channel
    // manager either; one of the two is enough to try sending.
    if (!hostChannelReady() && !channels()) return;
    sendToHost({{"type", "rtt-pong"}, {"seq", seq}, {"hostTime", hostTime}});
}

// Restarts the primary video path in order: drop the decoders, empty the queues, enter the
// await-keyframe state, clear the statistics, then ask the host for a keyframe. Extra displays
// lose their decoders here as well.
void ViewerController::handlePipelineReset(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Received pipeline-reset from host — flushing FEC + awaiting keyframe");
    {
        // Covers only the decoder objects and is released before the queues are cleared, so the
        // two stages' queue work is not done while holding it.
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        receiver_->decoders().primary.reset();
        // Each extra display's decoder comes back with its next datagram.
        receiver_->decoders().byDisplay.clear();
    }
    // The queued frames belong to the old pipeline: freed, not counted as drops.
    const size_t decodeDrained = decode_->clearQueue();
    const size_t renderDrained = render_->clearQueue();
    if (decodeDrained != 0 || renderDrained != 0) {
        Logger::log(LogLevel::Basic, kTag, "PIPELINE-RESET-DRAIN primary decodeQ=%zu renderQ=%zu", decodeDrained,
                    renderDrained);
    }
    // Read once so that the wait's start and its retry time share a base: a reset at 10,000 gives
    // a start of 10,000 and a retry at 10,750.
    const int64_t now = nowMs();
    Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=pipeline_reset decoderCfg=%d", decode_->decoderConfigured() ? 1 : 0);
    decode_->awaitKeyframe().awaiting = true;
    decode_->awaitKeyframe().startMs = now;
    decode_->awaitKeyframe().skippedP = 0;
    // Set here but not in handleScreenSwitched, which also enters the await-keyframe state: there
    // the reset covers less and leaves this mark as it was.
    decode_->awaitKeyframe().decoderPoisoned = true;
    decode_->awaitKeyframe().noFrameRetryDueMs = now + kResetNoFrameRetryMs;
    decode_->awaitKeyframe().noFrameRetryCount = 0;
    decode_->awaitKeyframe().reason = kAwaitReasonTopology;
    render_->setFreezeExitPending(0);
    decode_->resetDecoderErrors();
    // The primary stream's statistics start afresh with the new pipeline.
    media.framesOK = 0;
    media.fecRecovers = 0;
    media.fecFails = 0;
    media.latePackets = 0;
    media.totalPackets = 0;
    media.jitterMs = 0.0;
    // Sent last, once the await state is set and the queues are empty, so a keyframe that comes
    // back quickly is not cleared away with the old frames.
    requestKeyframe(-1, "pipeline-reset");
}

void ViewerController::handleUdpHostStats(const json&) {
    // Recognised: the host's own transport statistics have no effect here.
}

// ---- displays --------------------------------------------------------------------------------

void ViewerController::handleDisplayList(const json& message) {
    const json& displays = listMember(message, "displays");
    std::string signature;
    for (const auto& d : displays) {
        // One entry for display 1, 1920x1080 at left 1920, top 0, not primary, reads
        // "1:1920x1080@1920,0p0;". Sizes go in as sent, without the picture limit, so 70,000 and
        // 80,000 differ here though both are stored as 0 below. Order matters too: the same
        // displays listed differently give another signature.
        signature += std::to_string(checked::numberOr<int64_t>(d, "index", 0)) + ":" +
                     std::to_string(checked::numberOr<int64_t>(d, "width", 0)) + "x" +
                     std::to_string(checked::numberOr<int64_t>(d, "height", 0)) + "@" +
                     std::to_string(checked::numberOr<int64_t>(d, "left", 0)) + "," +
                     std::to_string(checked::numberOr<int64_t>(d, "top", 0)) + "p" +
                     (checked::flagOr(d, "primary", false) ? "1" : "0") + ";";
    }
    std::vector<quorvin::viewer::HostDisplays::RemoteDisplay> list;
    list.reserve(displays.size());
    for (const auto& d : displays) {
        list.push_back({checked::textOr(d, "name", "Display"), pictureSide(d, "width"), pictureSide(d, "height")});
    }
    // Taken before the list is moved away, since a moved-from vector's size can't be relied on for
    // the log and the check below.
    const size_t count = list.size();
    if (displays_->setDisplayList(std::move(list), signature)) {
        if (auto clear = hook(&StageHooks::clearCursorCaches)) clear();
        Logger::log(LogLevel::Basic, kTag, "display-list topology shifted — cursor caches cleared");
    }
    const int32_t active = checked::numberOr<int32_t>(message, "activeIndex", 0);
    // The new index has to be stored before the cursor step, which reads it back from the member.
    // When the index is unchanged the cursor work is skipped.
    if (activeDisplayIndex.exchange(active) != active) applyActiveDisplayCursorState();
    Logger::log(LogLevel::Basic, kTag, "Display list: %zu displays, active=%d", count, active);
    raise(&Callbacks::onDisplayList, message, static_cast<int>(active));

    const bool canAsk = channels() != nullptr || static_cast<bool>(hook(&StageHooks::outgoingMessageTap));
    // The exchange stands last so that the request is marked as made only when all other
    // conditions hold. A list with one display leaves the mark clear, and a later list with two
    // can still send the request; after that, further lists do not repeat it.
    if (multiMonitorSeparate.load() && count >= 2 && canAsk && !multiMonitorRequested.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag, "Auto-requesting multi-monitor (%zu displays)", count);
        sendCommand("input", {{"type", "request-multimonitor"}});
    }
}

// Builds the map from logical to physical display, and beside it the list of extra displays for
// the window. The map is installed before the pending keyframe requests, which depend on it.
void ViewerController::handleMultiMonitorActive(const json& message) {
    const int32_t mainIndex = checked::numberOr<int32_t>(message, "mainDisplayIndex", 0);
    std::map<uint8_t, int32_t> map;
    std::vector<SubDisplayInfo> subs;
    std::string description;
    for (const auto& d : listMember(message, "displays")) {
        const int32_t displayIndex = checked::numberOr<int32_t>(d, "displayIndex", 0);
        // A display without a logicalId uses its physical index instead: index 2 becomes logical
        // 2, while index 5 falls outside 0 to 3 and is skipped by the next line.
        const int64_t logicalId = checked::numberOr<int64_t>(d, "logicalId", displayIndex);
        if (logicalId < 0 || logicalId > kMaxLogicalDisplay) continue;
        // The range check above makes the narrowing to one byte lossless. If a logicalId comes
        // twice, the later display takes the place of the earlier one in the map.
        map[static_cast<uint8_t>(logicalId)] = displayIndex;
        if (!description.empty()) description += ", ";
        description += "logicalId=" + std::to_string(logicalId) + "→physical=" + std::to_string(displayIndex);
        // Logical 0 is the main display; it belongs in the map but is not announced as an extra
        // one. A message naming only the main display therefore raises no onSubDisplays.
        if (logicalId != 0) {
            subs.push_back({displayIndex, static_cast<int32_t>(logicalId), checked::textOr(d, "name", ""),
                            pictureSide(d, "width"), pictureSide(d, "height")});
        }
    }
    displays_->setTopology(map);
    mainDisplayIndex = mainIndex;
    // Displays whose frames arrived before this map were dropped: each now mapped gets one
    // keyframe request (outside the topology lock, which that step takes itself).
    requestPendingTopologyKeyframes();
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor active: mainDisplayIndex=%d subDisplays=%zu map=[%s]", mainIndex,
                subs.size(), description.c_str());
    if (!subs.empty()) raise(&Callbacks::onSubDisplays, subs);
}

void ViewerController::handleDisplayFeedState(const json& message) {
    // The default of -1 lets one test catch both a missing index and a negative one; falling back
    // to 0 would pin the state on a real display.
    const int32_t displayIndex = checked::numberOr<int32_t>(message, "displayIndex", -1);
    if (displayIndex < 0) {
        Logger::log(LogLevel::Basic, kTag, "display-feed-state ignored — no displayIndex");
        return;
    }
    const std::string state = checked::textOr(message, "state", "");
    const std::string reason = checked::textOr(message, "reason", "");
    // Only the log gets the printable copies; the callback below receives state and reason as they
    // were read.
    Logger::log(LogLevel::Basic, kTag, "display-feed-state display=%d state=%s reason=%s", displayIndex,
                printableForLog(state, 64).c_str(), printableForLog(reason).c_str());
    raise(&Callbacks::onDisplayFeedState, static_cast<int>(displayIndex), state, reason);
}

// Smaller than a pipeline reset: only the primary decoder is dropped and the stage set to wait.
// The queues, the statistics and the extra displays' decoders are left alone.
void ViewerController::handleScreenSwitched(const json& message) {
    const int32_t active = checked::numberOr<int32_t>(message, "activeIndex", 0);
    if (activeDisplayIndex.exchange(active) != active) applyActiveDisplayCursorState();
    Logger::log(LogLevel::Basic, kTag, "Screen switched to %d", active);
    {
        // The decoder reset and the await state change under one hold of the mutex, so code that
        // takes it does not find the decoder gone with the wait not yet set. The scope ends before
        // the display callback is raised.
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        receiver_->decoders().primary.reset();
        Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=screen_switch displayIndex=%d", active);
        decode_->awaitKeyframe().awaiting = true;
        decode_->awaitKeyframe().startMs = nowMs();
        decode_->awaitKeyframe().skippedP = 0;
        decode_->awaitKeyframe().reason = kAwaitReasonDisplaySwitch;
    }
    // No keyframe is asked for: the host sends one after switching.
    if (auto list = slot(&Callbacks::onDisplayList)) {
        // The switch message is not passed on; the list is rebuilt from the stored displays, and
        // only if a callback is set. Unlike the host's own message from handleDisplayList, it
        // carries just name, width and height, so a receiver can't count on index, position or
        // primary being there.
        json displays = json::array();
        for (const auto& d : displays_->remoteDisplays()) {
            displays.push_back({{"name", d.name}, {"width", d.width}, {"height", d.height}});
        }
        list(json{{"displays", displays}, {"activeIndex", active}}, static_cast<int>(active));
    }
}

void ViewerController::handleViewPaused(const json& message) {
    const bool paused = checked::flagOr(message, "paused", false);
    Logger::log(LogLevel::Basic, kTag, "Host video pause: %s", paused ? "PAUSED" : "RESUMED");
    // Stored before the wake, so a decode stage that wakes finds the pause already set. On resume
    // no wake is made here.
    videoPaused = paused;
    if (paused) decode_->wake();
    raise(&Callbacks::onVideoPaused, paused);
}

void ViewerController::handleBlankScreenRefused(const json& message) {
    const std::string reason = checked::textOr(message, "reason", "");
    Logger::log(LogLevel::Basic, kTag, "Host refused blank screen: %s", printableForLog(reason, 64).c_str());
    // The host's screens stay as they are, so the switch is off again.
    blankScreen = false;
    // The callback sees one of two fixed words: "unsupported" passes through, and anything else,
    // such as "busy" or an empty reason, becomes "failed". The host's own wording goes only to the
    // log.
    raise(&Callbacks::onBlankScreenRefused, std::string(reason == "unsupported" ? "unsupported" : "failed"));
}

// Takes the index from the member, so callers store the new one first. The hook is optional; the
// native cursor is requested either way.
void ViewerController::applyActiveDisplayCursorState() {
    if (auto apply = hook(&StageHooks::applyActiveDisplayCursor)) apply(activeDisplayIndex.load());
    nativeCursor_->request("active-display");
}

// The host's text for the local clipboard (viewer/clipboard_sync.cpp).
void ViewerController::handleClipboardSync(const json& message) { clipboard_->receive(message); }

// ---- resolution and profile ----------------------------------------------------------------

void ViewerController::handleResolutionState(const json& message) {
    // Filled as a local and handed over whole at the end, so members absent from this message take
    // their defaults instead of keeping values from the previous state.
    quorvin::viewer::HostDisplays::ResolutionState s;
    s.enabled = checked::flagOr(message, "enabled", false);
    s.applied = checked::flagOr(message, "applied", false);
    s.restorable = checked::flagOr(message, "restorable", false);
    s.ownerSession = checked::flagOr(message, "ownerSession", false);
    s.canControlResolution = checked::flagOr(message, "canControlResolution", false);
    s.canRestoreResolution = checked::flagOr(message, "canRestoreResolution", false);
    s.ownerViewerName = checked::textOr(message, "ownerViewerName", "");
    s.hostPlatform = checked::textOr(message, "hostPlatform", "");
    s.currentWidth = pictureSide(message, "currentWidth");
    s.currentHeight = pictureSide(message, "currentHeight");
    s.currentUnits = checked::textOr(message, "currentUnits", "");
    s.requestedWidth = pictureSide(message, "requestedWidth");
    s.requestedHeight = pictureSide(message, "requestedHeight");
    s.requestedUnits = checked::textOr(message, "requestedUnits", "");
    s.reason = checked::textOr(message, "reason", "");
    s.error = checked::textOr(message, "error", "");
    // Follows the host's report on every message: true only when the match is both enabled and
    // applied, so enabled without applied turns it off.
    matchRequested = s.enabled && s.applied;
    Logger::log(LogLevel::Basic, kTag, "resolution-state: enabled=%d applied=%d owner=%d canControl=%d reason=%s",
                s.enabled ? 1 : 0, s.applied ? 1 : 0, s.ownerSession ? 1 : 0, s.canControlResolution ? 1 : 0,
                printableForLog(s.reason).c_str());
    // Moved only after the log line has used the reason. The callback that follows carries no
    // data, so the state must be stored by then for its receiver to read the new one.
    displays_->setResolutionState(std::move(s));
    raise(&Callbacks::onResolutionState);
}

// Only stores the values for later readers; no callback is raised, and a missing member resets its
// field to 0.
void ViewerController::handleProfileInfo(const json& message) {
    profileTier = checked::numberOr<int32_t>(message, "profileTier", 0);
    // Megabits to kilobits; a rate beyond a terabit per second is no rate this system sends.
    const double mbps = checked::numberIn<double>(message, "profileMbps", 0.0, 1'000'000.0).value_or(0.0);
    // Rounded to the nearest kilobit: 12.3456 gives 12,345.6 and is stored as 12,346. The upper
    // limit of 1,000,000 gives 1,000,000,000, which still fits in 32 bits; raising that limit past
    // about 2,147,483 would overflow the cast.
    profileKbps = static_cast<int32_t>(std::lround(mbps * 1000.0));
    profileRttMs = checked::numberOr<int32_t>(message, "rttMs", 0);
}
