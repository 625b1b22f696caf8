// The host's control messages on the viewer (viewer/host_message_router.h).
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "viewer/host_message_router.h"

namespace quorvin::viewer {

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

int32_t pictureSide(const nlohmann::json& message, const char* key) {
    return checked::numberIn<int32_t>(message, key, 0, kMaxPictureSide).value_or(0);
}

// A member that must be a list; anything else counts as an empty list.
const nlohmann::json& listMember(const nlohmann::json& message, const char* key) {
    static const nlohmann::json empty = nlohmann::json::array();
    if (!message.is_object()) return empty;
    const auto it = message.find(key);
    return it != message.end() && it->is_array() ? *it : empty;
}

}  // namespace

HostMessageRouter::HostMessageRouter(Stages stages, Hooks hooks, ClockSource clock)
    : stages_(stages),
      hooks_(std::move(hooks)),
      clock_(clock),
      logBudget_(std::make_shared<LogRateLimiter>(LogRateLimiter::Budget{}, LogRateLimiter::logUnder(kTag))) {}

const std::unordered_map<std::string, HostMessageRouter::Handler>& HostMessageRouter::handlers() {
    static const std::unordered_map<std::string, Handler> table = {
        {"host-capabilities", &HostMessageRouter::handleHostCapabilities},
        {"input-control", &HostMessageRouter::handleInputControl},
        {"host-local-input-override", &HostMessageRouter::handleHostLocalInputOverride},
        {"file-transfer-permission", &HostMessageRouter::handleFileTransferPermission},
        {"rtt-update", &HostMessageRouter::handleRttUpdate},
        {"probe-ack", &HostMessageRouter::handleProbeAck},
        {"udp-endpoint", &HostMessageRouter::handleUdpEndpointMessage},
        {"media-key", &HostMessageRouter::handleMediaKey},

        {"screen-info", &HostMessageRouter::handleScreenInfo},
        {"use-encoded-video", &HostMessageRouter::handleUseEncodedVideo},
        {"rtt-ping", &HostMessageRouter::handleRttPing},
        {"pipeline-reset", &HostMessageRouter::handlePipelineReset},
        {"display-list", &HostMessageRouter::handleDisplayList},
        {"multimonitor-active", &HostMessageRouter::handleMultiMonitorActive},
        {"display-feed-state", &HostMessageRouter::handleDisplayFeedState},
        {"screen-switched", &HostMessageRouter::handleScreenSwitched},
        {"view-paused", &HostMessageRouter::handleViewPaused},
        {"blank-screen-refused", &HostMessageRouter::handleBlankScreenRefused},
        {"clipboard-sync", &HostMessageRouter::handleClipboardSync},
        {"resolution-state", &HostMessageRouter::handleResolutionState},
        {"profile-info", &HostMessageRouter::handleProfileInfo},
        {"udp-host-stats", &HostMessageRouter::handleUdpHostStats},
        // Host audio (viewer/host_audio.cpp).
        {"audio-devices", &HostMessageRouter::handleAudioDevices},
        {"audio-started", &HostMessageRouter::handleAudioStarted},
        {"audio-stopped", &HostMessageRouter::handleAudioStopped},

        {"remote-cursor", &HostMessageRouter::handleRemoteCursor},
        {"cursor-state-sync", &HostMessageRouter::handleCursorStateSync},
    };
    return table;
}

void HostMessageRouter::handle(const json& message) {
    const std::string type = checked::textOr(message, "type", "");
    const auto& table = handlers();
    const auto it = table.find(type);
    if (it == table.end()) return;  // a type this viewer does not know is ignored
    // The host decides how often its messages come: their lines, the refusals below included,
    // are budgeted per type; the handler itself always runs.
    const LogBudgetScope budget(*logBudget_, kLogGroup, type);
    try {
        (this->*(it->second))(message);
    } catch (const std::exception& e) {
        // This message only; the dispatch loop goes on with the next one.
        Logger::log(LogLevel::Verbose, kTag, "Host message dropped: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Verbose, kTag, "Host message dropped");
    }
}

void HostMessageRouter::noteUnwiredHostMessage(const json& message) {
    const std::string type = checked::textOr(message, "type", "");
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(unwiredMutex_);
        first = unwiredCounts_[type]++ == 0;
    }
    if (first) Logger::log(LogLevel::Verbose, kTag, "Host message %s not handled yet", type.c_str());
}

std::map<std::string, uint64_t> HostMessageRouter::unhandledHostMessageCounts() const {
    std::lock_guard<std::mutex> lock(unwiredMutex_);
    return unwiredCounts_;
}

// ---- permissions -----------------------------------------------------------------------------

bool HostMessageRouter::tell(std::optional<std::string> Told::*slot, const std::string& value) {
    std::lock_guard<std::mutex> lock(toldMutex_);
    auto& told = told_.*slot;
    if (told && *told == value) return false;
    told = value;
    return true;
}

void HostMessageRouter::afterInputPermissionChange(bool usableBefore, bool grantChanged, const char* cause) {
    const bool usable = canUseRemoteInputTools();
    if (usable != usableBefore) hooks_.nativeCursorRefresh("input-permission");
    if (usable == usableBefore && !grantChanged) return;  // the window already knows
    hooks_.remoteInputUsable(usable, std::string(cause));
}

void HostMessageRouter::handleHostCapabilities(const json& message) {
    const auto caps = message.find("capabilities");
    if (caps == message.end() || !caps->is_object()) return;
    if (!checked::flagOr(*caps, "initialPermissionBurst", false)) return;
    const bool before = canUseRemoteInputTools();
    const bool wasSet = initialPermissionBurst_.exchange(true);
    Logger::log(LogLevel::Basic, kTag, "Host capability: initialPermissionBurst=true");
    if (wasSet) return;
    hooks_.fileTransferAllowed(fileTransferAllowed());
    afterInputPermissionChange(before, true, "host-capabilities");
}

void HostMessageRouter::handleInputControl(const json& message) {
    const bool granted = checked::flagOr(message, "granted", true);
    const bool before = canUseRemoteInputTools();
    const bool previous = inputGranted_.exchange(granted);
    const bool wasKnown = inputControlKnown_.exchange(true);
    Logger::log(LogLevel::Basic, kTag, "Input-control permission: %s (was %s)", granted ? "ALLOWED" : "BLOCKED",
                previous ? "ALLOWED" : "BLOCKED");
    // The first grant of a connection is news even when it grants what was assumed.
    afterInputPermissionChange(before, !wasKnown || previous != granted, granted ? "input-granted" : "input-revoked");
}

void HostMessageRouter::handleHostLocalInputOverride(const json& message) {
    const bool active = checked::flagOr(message, "active", false);
    const int64_t holdMs = std::clamp<int64_t>(checked::numberOr<int64_t>(message, "holdMs", 0), 0, kMaxHostLocalHoldMs);
    const bool before = canUseRemoteInputTools();
    hostLocalInputUntilMs_ = active ? nowMs() + holdMs : 0;
    Logger::log(LogLevel::Basic, kTag, "Host-local input override: %s holdMs=%lld", active ? "ACTIVE" : "CLEAR",
                static_cast<long long>(holdMs));
    // The hold itself is no news: only what it does to usability is.
    afterInputPermissionChange(before, false, "host-local-input");
}

void HostMessageRouter::handleFileTransferPermission(const json& message) {
    const bool enabled = checked::flagOr(message, "enabled", true);
    const bool allowedBefore = fileTransferAllowed();
    const bool previous = fileTransferEnabled_.exchange(enabled);
    const bool wasKnown = fileTransferKnown_.exchange(true);
    Logger::log(LogLevel::Basic, kTag, "File-transfer permission: %s (was %s)", enabled ? "ENABLED" : "DISABLED",
                previous ? "ENABLED" : "DISABLED");
    const bool allowed = fileTransferAllowed();
    if (wasKnown && previous == enabled && allowed == allowedBefore) return;  // the window already knows
    hooks_.fileTransferAllowed(allowed);
}

// ---- picture and media route ------------------------------------------------------------------

void HostMessageRouter::handleScreenInfo(const json& message) {
    const int32_t width = pictureSide(message, "width");
    const int32_t height = pictureSide(message, "height");
    state_.remoteWidth = width;
    state_.remoteHeight = height;
    Logger::log(LogLevel::Basic, kTag, "Screen info: %dx%d", width, height);
}

void HostMessageRouter::handleUseEncodedVideo(const json& message) {
    const int32_t width = pictureSide(message, "width");
    const int32_t height = pictureSide(message, "height");
    const std::string codec = checked::textOr(message, "codec", "");
    Logger::log(LogLevel::Basic, kTag, "Host activated encoded video: %s %dx%d", printableForLog(codec, 32).c_str(), width,
                height);
    state_.remoteWidth = width;
    state_.remoteHeight = height;
    hooks_.videoAnnounced(static_cast<int>(width), static_cast<int>(height));
}

void HostMessageRouter::handleUdpEndpointMessage(const json& message) {
    const int64_t epoch = checked::number<int64_t>(message, "transportEpoch").value_or(hooks_.transportEpoch());
    Logger::log(LogLevel::Basic, kTag, "Host UDP endpoint: local=%s:%d pub=%s:%d epoch=%u",
                printableForLog(checked::textOr(message, "localAddress", ""), 64).c_str(),
                checked::numberOr<int>(message, "localPort", 0),
                printableForLog(checked::textOr(message, "address", ""), 64).c_str(),
                checked::numberOr<int>(message, "port", 0), static_cast<unsigned>(epoch));
    hooks_.udpEndpoint(message);
    // The clipboard watch starts with the media route: by then the connection is up.
    stages_.clipboard.startWatch();
}

void HostMessageRouter::handleMediaKey(const json& message) {
    if (hooks_.mediaKey) hooks_.mediaKey(message);
}

void HostMessageRouter::handleRttPing(const json& message) {
    // Both go back exactly as read: the host matches the answer by them.
    const int64_t seq = checked::numberOr<int64_t>(message, "seq", 0);
    const int64_t hostTime = checked::numberOr<int64_t>(message, "hostTime", 0);
    if (!hooks_.hostReady() && !hooks_.channelPresent()) return;
    hooks_.sendToHost({{"type", "rtt-pong"}, {"seq", seq}, {"hostTime", hostTime}});
}

void HostMessageRouter::handlePipelineReset(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Received pipeline-reset from host — flushing FEC + awaiting keyframe");
    {
        std::lock_guard<std::mutex> lock(stages_.decoders.mutex);
        stages_.decoders.primary.reset();
        // Each extra display's decoder comes back with its next datagram.
        stages_.decoders.byDisplay.clear();
    }
    // The queued frames belong to the old pipeline: freed, not counted as drops.
    const size_t decodeDrained = stages_.decode.clearQueue();
    const size_t renderDrained = stages_.render.clearQueue();
    if (decodeDrained != 0 || renderDrained != 0) {
        Logger::log(LogLevel::Basic, kTag, "PIPELINE-RESET-DRAIN primary decodeQ=%zu renderQ=%zu", decodeDrained,
                    renderDrained);
    }
    const int64_t now = nowMs();
    Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=pipeline_reset decoderCfg=%d", stages_.decode.decoderConfigured() ? 1 : 0);
    stages_.decode.awaitKeyframe().awaiting = true;
    stages_.decode.awaitKeyframe().startMs = now;
    stages_.decode.awaitKeyframe().skippedP = 0;
    stages_.decode.awaitKeyframe().decoderPoisoned = true;
    stages_.decode.awaitKeyframe().noFrameRetryDueMs = now + kResetNoFrameRetryMs;
    stages_.decode.awaitKeyframe().noFrameRetryCount = 0;
    stages_.decode.awaitKeyframe().reason = kAwaitReasonTopology;
    stages_.render.setFreezeExitPending(0);
    stages_.decode.resetDecoderErrors();
    // The primary stream's statistics start afresh with the new pipeline.
    stages_.media.framesOK = 0;
    stages_.media.fecRecovers = 0;
    stages_.media.fecFails = 0;
    stages_.media.latePackets = 0;
    stages_.media.totalPackets = 0;
    stages_.media.jitterMs = 0.0;
    hooks_.requestKeyframe(-1, "pipeline-reset");
}

void HostMessageRouter::handleUdpHostStats(const json&) {
    // Recognised: the host's own transport statistics have no effect here.
}

// ---- displays --------------------------------------------------------------------------------

void HostMessageRouter::handleDisplayList(const json& message) {
    const json& displays = listMember(message, "displays");
    std::string signature;
    for (const auto& d : displays) {
        signature += std::to_string(checked::numberOr<int64_t>(d, "index", 0)) + ":" +
                     std::to_string(checked::numberOr<int64_t>(d, "width", 0)) + "x" +
                     std::to_string(checked::numberOr<int64_t>(d, "height", 0)) + "@" +
                     std::to_string(checked::numberOr<int64_t>(d, "left", 0)) + "," +
                     std::to_string(checked::numberOr<int64_t>(d, "top", 0)) + "p" +
                     (checked::flagOr(d, "primary", false) ? "1" : "0") + ";";
    }
    std::vector<quorvin::viewer::HostDisplays::RemoteDisplay> list;
    list.reserve(displays.size());
    // The list as the window shows it: the topology and every display's name.
    std::string shown = signature;
    for (const auto& d : displays) {
        list.push_back({checked::textOr(d, "name", "Display"), pictureSide(d, "width"), pictureSide(d, "height"),
                        checked::numberIn<int32_t>(d, "index", 0, kMaxHostDisplayIndex).value_or(-1)});
        shown += '|';
        shown += std::to_string(list.back().name.size());
        shown += ':';
        shown += list.back().name;
    }
    const size_t count = list.size();
    if (stages_.displays.setDisplayList(std::move(list), signature)) {
        hooks_.clearCursorCaches();
        Logger::log(LogLevel::Basic, kTag, "display-list topology shifted — cursor caches cleared");
    }
    const int32_t active = checked::numberOr<int32_t>(message, "activeIndex", 0);
    const bool activeChanged = state_.activeDisplayIndex.exchange(active) != active;
    if (activeChanged) applyActiveDisplayCursorState();
    Logger::log(LogLevel::Basic, kTag, "Display list: %zu displays, active=%d", count, active);
    // The window hears the list when it or the active display changed; a list no slot took is
    // told again with the next one.
    if (auto slot = hooks_.displayListSlot()) {
        if (tell(&Told::displayList, shown) || activeChanged) slot(message, static_cast<int>(active));
    }

    const bool canAsk = hooks_.channelPresent() || hooks_.outgoingTapSet();
    if (multiMonitorSeparate_.load() && count >= 2 && canAsk && !multiMonitorRequested_.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag, "Auto-requesting multi-monitor (%zu displays)", count);
        hooks_.sendCommand("input", {{"type", "request-multimonitor"}});
        ++stages_.choices.extraDisplayRequests;
        stages_.choices.extraDisplays = true;
    }
}

void HostMessageRouter::handleMultiMonitorActive(const json& message) {
    // Each extra display costs a window with its own decoder, GL context and threads: the host
    // gets them only while this viewer asks for its extra displays, only for displays its own
    // "display-list" named, each once and at most kMaxExtraDisplays of them.
    if (!stages_.choices.extraDisplays.load()) {
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor active ignored: extra displays were not asked for");
        return;
    }
    const int32_t mainIndex = checked::numberOr<int32_t>(message, "mainDisplayIndex", 0);
    std::map<uint8_t, int32_t> map;
    std::vector<SubDisplayInfo> subs;
    std::string description;
    size_t refused = 0;
    for (const auto& d : listMember(message, "displays")) {
        const int32_t displayIndex = checked::numberOr<int32_t>(d, "displayIndex", 0);
        const int64_t logicalId = checked::numberOr<int64_t>(d, "logicalId", displayIndex);
        if (logicalId < 0 || logicalId > kMaxLogicalDisplay) continue;
        if (logicalId != 0) {
            const bool taken = map.count(static_cast<uint8_t>(logicalId)) != 0 ||
                               std::any_of(subs.begin(), subs.end(),
                                           [&](const SubDisplayInfo& s) { return s.displayIndex == displayIndex; });
            if (taken || !stages_.displays.listed(displayIndex) || subs.size() >= size_t(kMaxExtraDisplays)) {
                ++refused;
                continue;
            }
        }
        map[static_cast<uint8_t>(logicalId)] = displayIndex;
        if (!description.empty()) description += ", ";
        description += "logicalId=" + std::to_string(logicalId) + "→physical=" + std::to_string(displayIndex);
        if (logicalId != 0) {
            subs.push_back({displayIndex, static_cast<int32_t>(logicalId), checked::textOr(d, "name", ""),
                            pictureSide(d, "width"), pictureSide(d, "height")});
        }
    }
    stages_.displays.setTopology(map);
    state_.mainDisplayIndex = mainIndex;
    // Displays whose frames arrived before this map were dropped: each now mapped gets one
    // keyframe request (outside the topology lock, which that step takes itself).
    requestPendingTopologyKeyframes();
    Logger::log(LogLevel::Basic, kTag, "Multi-monitor active: mainDisplayIndex=%d subDisplays=%zu map=[%s]", mainIndex,
                subs.size(), description.c_str());
    if (refused > 0) {
        Logger::log(LogLevel::Basic, kTag,
                    "Multi-monitor active: %zu extra displays ignored (not listed, named twice or beyond %d)", refused,
                    kMaxExtraDisplays);
    }
    if (subs.empty()) return;
    // The windows of the extra displays open once for each set the host names in answer to one
    // request of this viewer's.
    std::string shown = std::to_string(stages_.choices.extraDisplayRequests.load()) + "#";
    for (const auto& s : subs) {
        shown += std::to_string(s.displayIndex) + "/" + std::to_string(s.logicalId) + "/" + std::to_string(s.width) + "x" +
                 std::to_string(s.height) + "/" + std::to_string(s.name.size()) + ":" + s.name + ";";
    }
    if (tell(&Told::subDisplays, shown)) hooks_.subDisplays(subs);
}

void HostMessageRouter::handleDisplayFeedState(const json& message) {
    const int32_t displayIndex = checked::numberOr<int32_t>(message, "displayIndex", -1);
    if (displayIndex < 0) {
        Logger::log(LogLevel::Basic, kTag, "display-feed-state ignored — no displayIndex");
        return;
    }
    const std::string state = checked::textOr(message, "state", "");
    const std::string reason = checked::textOr(message, "reason", "");
    Logger::log(LogLevel::Basic, kTag, "display-feed-state display=%d state=%s reason=%s", displayIndex,
                printableForLog(state, 64).c_str(), printableForLog(reason).c_str());
    // No window shows a display beyond the indices a viewer takes.
    if (displayIndex > kMaxHostDisplayIndex) return;
    // Passed on every time: the display's window acts on it only when it changes what the
    // window shows. What this router was once told would go stale, since a feed resumes on its
    // next frame by itself and its window may not exist yet, or close and open again.
    hooks_.displayFeedState(static_cast<int>(displayIndex), state, reason);
}

void HostMessageRouter::handleScreenSwitched(const json& message) {
    const int32_t active = checked::numberOr<int32_t>(message, "activeIndex", 0);
    const bool activeChanged = state_.activeDisplayIndex.exchange(active) != active;
    if (activeChanged) applyActiveDisplayCursorState();
    Logger::log(LogLevel::Basic, kTag, "Screen switched to %d", active);
    {
        std::lock_guard<std::mutex> lock(stages_.decoders.mutex);
        stages_.decoders.primary.reset();
        Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=screen_switch displayIndex=%d", active);
        stages_.decode.awaitKeyframe().awaiting = true;
        stages_.decode.awaitKeyframe().startMs = nowMs();
        stages_.decode.awaitKeyframe().skippedP = 0;
        stages_.decode.awaitKeyframe().reason = kAwaitReasonDisplaySwitch;
    }
    // No keyframe is asked for: the host sends one after switching. The window's list names the
    // active display: it hears the switch only when that changed, with the displays of the last
    // list as the window reads them (by the host's index: a display without one it leaves out,
    // as it did from the list itself).
    if (!activeChanged) return;
    if (auto list = hooks_.displayListSlot()) {
        json displays = json::array();
        for (const auto& d : stages_.displays.remoteDisplays()) {
            json shown = {{"name", d.name}, {"width", d.width}, {"height", d.height}};
            if (d.index >= 0) shown["index"] = d.index;
            displays.push_back(std::move(shown));
        }
        list(json{{"displays", displays}, {"activeIndex", active}}, static_cast<int>(active));
    }
}

void HostMessageRouter::handleViewPaused(const json& message) {
    const bool paused = checked::flagOr(message, "paused", false);
    Logger::log(LogLevel::Basic, kTag, "Host video pause: %s", paused ? "PAUSED" : "RESUMED");
    if (state_.videoPaused.exchange(paused) == paused) return;
    if (paused) stages_.decode.wake();
    hooks_.videoPaused(paused);
}

void HostMessageRouter::handleBlankScreenRefused(const json& message) {
    const std::string reason = checked::textOr(message, "reason", "");
    Logger::log(LogLevel::Basic, kTag, "Host refused blank screen: %s", printableForLog(reason, 64).c_str());
    // The host's screens stay as they are, so the switch is off again.
    const bool wasOn = stages_.choices.blankScreen.exchange(false);
    const std::string told = reason == "unsupported" ? "unsupported" : "failed";
    {
        // A refusal of a switch already off, for the reason already told, is no news.
        std::lock_guard<std::mutex> lock(toldMutex_);
        if (!wasOn && told_.blankRefusal == told) return;
        told_.blankRefusal = told;
    }
    hooks_.blankScreenRefused(told);
}

void HostMessageRouter::applyActiveDisplayCursorState() {
    hooks_.applyActiveDisplayCursor(state_.activeDisplayIndex.load());
    hooks_.nativeCursorRefresh("active-display");
}

// The host's text for the local clipboard (viewer/clipboard_sync.cpp).
void HostMessageRouter::handleClipboardSync(const json& message) { stages_.clipboard.receive(message); }

// ---- resolution and profile ----------------------------------------------------------------

void HostMessageRouter::handleResolutionState(const json& message) {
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
    stages_.choices.matchRequested = s.enabled && s.applied;
    Logger::log(LogLevel::Basic, kTag, "resolution-state: enabled=%d applied=%d owner=%d canControl=%d reason=%s",
                s.enabled ? 1 : 0, s.applied ? 1 : 0, s.ownerSession ? 1 : 0, s.canControlResolution ? 1 : 0,
                printableForLog(s.reason).c_str());
    const bool changed = !(stages_.displays.resolutionState() == s);
    stages_.displays.setResolutionState(std::move(s));
    {
        std::lock_guard<std::mutex> lock(toldMutex_);
        if (!changed && told_.resolutionKnown) return;
        told_.resolutionKnown = true;
    }
    hooks_.resolutionState();
}

void HostMessageRouter::handleProfileInfo(const json& message) {
    state_.profileTier = checked::numberOr<int32_t>(message, "profileTier", 0);
    // Megabits to kilobits; a rate beyond a terabit per second is no rate this system sends.
    const double mbps = checked::numberIn<double>(message, "profileMbps", 0.0, 1'000'000.0).value_or(0.0);
    state_.profileKbps = static_cast<int32_t>(std::lround(mbps * 1000.0));
    state_.profileRttMs = checked::numberOr<int32_t>(message, "rttMs", 0);
}

// ---- the gates ----------------------------------------------------------------------------

bool HostMessageRouter::canUseRemoteInputTools() const {
    const int64_t until = hostLocalInputUntilMs_.load();
    if (until != 0 && until > nowMs()) return false;
    if (!initialPermissionBurst_.load()) return true;
    return inputControlKnown_.load() && inputGranted_.load();
}

bool HostMessageRouter::fileTransferAllowed() const {
    if (!initialPermissionBurst_.load()) return true;
    return fileTransferKnown_.load() && fileTransferEnabled_.load();
}

void HostMessageRouter::resetConnection() {
    multiMonitorRequested_ = false;
    stages_.choices.extraDisplays = false;
    inputGranted_ = true;
    inputControlKnown_ = false;
    hostLocalInputUntilMs_ = 0;
    fileTransferEnabled_ = true;
    fileTransferKnown_ = false;
    initialPermissionBurst_ = false;
    std::lock_guard<std::mutex> lock(toldMutex_);
    told_ = Told{};
}

// ---- the media path's and the other stages' messages ----------------------------------------

void HostMessageRouter::handleRttUpdate(const json& message) { hooks_.rttUpdate(message); }

void HostMessageRouter::handleProbeAck(const json&) { hooks_.probeAck(); }

void HostMessageRouter::handleAudioDevices(const json& message) { stages_.audio.handleDevices(message); }

void HostMessageRouter::handleAudioStarted(const json& message) { stages_.audio.handleStarted(message); }

void HostMessageRouter::handleAudioStopped(const json& message) { stages_.audio.handleStopped(message); }

void HostMessageRouter::handleRemoteCursor(const json& message) { stages_.cursor.handleRemoteCursor(message); }

void HostMessageRouter::handleCursorStateSync(const json& message) { stages_.cursor.handleCursorStateSync(message); }

void HostMessageRouter::requestPendingTopologyKeyframes() {
    for (const auto& [id, physical] : stages_.displays.takeMappedPending()) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay topology mapping resolved: logicalId=%d physical=%d requesting keyframe",
                    id, physical);
        hooks_.requestKeyframe(physical, "topology");
    }
}

}  // namespace quorvin::viewer
