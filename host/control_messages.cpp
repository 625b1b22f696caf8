// Typed readings of a viewer's control messages; see control_messages.h.
#include "host/control_messages.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/checked_json.h"
#include "congestion/feedback_report.h"
#include "congestion/recovery_policy.h"

namespace quorvin::host {

namespace {

namespace checked = quorvin::checked;

// A numeric member through the checked readers: absent, not a number, or a number outside
// [lo, hi] (T's whole range by default) gives nullopt.
template <class T>
std::optional<T> numberMember(const json& message, const char* key, T lo = std::numeric_limits<T>::lowest(),
                              T hi = std::numeric_limits<T>::max()) {
    return checked::numberIn<T>(message, key, lo, hi);
}

template <class T>
T numberMemberOr(const json& message, const char* key, T fallback) {
    return numberMember<T>(message, key).value_or(fallback);
}

// A UDP port: a number outside 0..65535 names no port and counts as absent.
int portMember(const json& message, const char* key) { return numberMember<int>(message, key, 0, 65535).value_or(0); }

// The viewer asks for a frame it never saw any shard of with this one entry in both lists.
constexpr int kWholeFrameIndex = -1;

// An optional list of shard indices: absent, or anything but an array, gives an empty list. A
// shard index is never negative; the whole-frame mark goes to the sender as it is. An entry that
// is not a number, lies below the mark or beyond int is skipped rather than handed on.
std::vector<int> indexList(const json& message, const char* key, size_t& countOut) {
    countOut = 0;
    if (!message.is_object()) return {};
    auto it = message.find(key);
    if (it == message.end() || !it->is_array()) return {};
    countOut = it->size();
    std::vector<int> out;
    const size_t keep = std::min(it->size(), kMaxNackIndices);
    out.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
        const auto index = checked::asNumber<int>((*it)[i]);
        if (index && *index >= kWholeFrameIndex) out.push_back(*index);
    }
    return out;
}

}  // namespace

bool isInputEventType(std::string_view type) {
    static constexpr std::array<std::string_view, 8> kTypes = {"mousemove", "mousedown", "mouseup", "click",
                                                                "scroll",    "keydown",   "keyup",   "text-input"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::string controlMessageType(const json& message) { return checked::textOr(message, "type", ""); }

NackRequest parseNack(const json& message) {
    NackRequest out;
    // The display index travels as one byte; one outside it names no display.
    const auto displayIndex = numberMember<uint8_t>(message, "displayIndex");
    out.hasDisplayIndex = displayIndex.has_value();
    out.displayIndex = displayIndex.value_or(0);
    const auto frameSeq = numberMember<uint16_t>(message, "frameSeq");
    out.hasFrameSeq = frameSeq.has_value();
    out.frameSeq = frameSeq.value_or(0);
    out.dataIndices = indexList(message, "dataIndices", out.dataCount);
    out.fecIndices = indexList(message, "fecIndices", out.fecCount);
    return out;
}

SwitchEnable parseSwitchEnable(const json& message) { return {checked::flagOr(message, "enable", false)}; }

AudioRequest parseAudioRequest(const json& message) { return {checked::textOr(message, "deviceId", "")}; }

ClipboardState parseClipboardState(const json& message) { return {checked::flagOr(message, "enabled", true)}; }

ClipboardSync parseClipboardSync(const json& message) { return {checked::textOr(message, "content", "")}; }

KeyframeRequest parseKeyframeRequest(const json& message) {
    KeyframeRequest out;
    const auto displayIndex = numberMember<int>(message, "displayIndex");
    out.hasDisplayIndex = displayIndex.has_value();
    out.displayIndex = displayIndex.value_or(0);
    out.reason = checked::textOr(message, "reason", "legacy-unset");
    return out;
}

FreezeExit parseFreezeExit(const json& message) {
    FreezeExit out;
    out.holdMs = numberMemberOr<int64_t>(message, "holdMs", 0);
    out.displayId = numberMemberOr<int>(message, "displayId", 0);
    out.target = checked::textOr(message, "target", "");
    return out;
}

FreezeEnter parseFreezeEnter(const json& message) {
    FreezeEnter out;
    out.source = checked::textOr(message, "source", "viewer");
    out.cause = checked::textOr(message, "cause", "unknown");
    out.displayId = numberMemberOr<int>(message, "displayId", 0);
    out.enteredAtMs = numberMemberOr<int64_t>(message, "enteredAtMs", 0);
    out.target = checked::textOr(message, "target", "");
    return out;
}

ViewerCapabilities parseViewerCapabilities(const json& message) { return {checked::flagOr(message, "cursorShapeV1", false)}; }

ToggleCursor parseToggleCursor(const json& message) { return {checked::flagOr(message, "show", false)}; }

SwitchScreen parseSwitchScreen(const json& message) { return {numberMemberOr<int>(message, "displayIndex", 0)}; }

ViewerScreen parseViewerScreen(const json& message) {
    ViewerScreen out;
    out.width = numberMemberOr<int>(message, "width", 0);
    out.height = numberMemberOr<int>(message, "height", 0);
    out.units = checked::textOr(message, "units", "logical-points");
    out.viewerScaleFactor = numberMemberOr<double>(message, "viewerScaleFactor", 1.0);
    out.viewerPlatform = checked::textOr(message, "viewerPlatform", "");
    out.matchRequested = checked::flagOr(message, "matchRequested", true);
    return out;
}

namespace {

// A report counter: the wire carries an int32; one beyond it counts as absent, one within it is
// clamped to [0, kMaxReportedCount], so sums over many reports stay far from overflow.
int32_t reportCountMember(const json& message, const char* key) {
    const auto value = numberMember<int64_t>(message, key, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
    return value ? quorvin::clampReportedCount(*value) : 0;
}

double reportJitterMember(const json& message, const char* key) {
    const auto value = numberMember<double>(message, key);
    return value ? quorvin::readReportedJitter(json(*value)) : 0.0;
}

}  // namespace

quorvin::CongestionFeedback FeedbackReport::counters() const {
    quorvin::CongestionFeedback fb;
    fb.fecFails = fecFails;
    fb.fecRecovers = fecRecovers;
    fb.framesOK = framesOK;
    fb.jitter = jitter;
    fb.latePackets = latePackets;
    fb.totalPackets = totalPackets;
    fb.frameDrops = frameDrops;
    fb.decodeQueueDepth = decodeQueueDepth;
    // Parsed values are clamped already; the same clamps again keep a record built elsewhere safe.
    return quorvin::sanitizeFeedback(fb);
}

FeedbackReport parseCongestionFeedback(const json& message) {
    FeedbackReport out;
    out.fecFails = reportCountMember(message, "fecFails");
    out.fecRecovers = reportCountMember(message, "fecRecovers");
    out.framesOK = reportCountMember(message, "framesOK");
    out.jitter = reportJitterMember(message, "jitter");
    out.latePackets = reportCountMember(message, "latePackets");
    out.totalPackets = reportCountMember(message, "totalPackets");
    out.frameDrops = reportCountMember(message, "frameDrops");
    out.decodeQueueDepth = reportCountMember(message, "decodeQueueDepth");
    auto it = message.find("displayPresentation");
    if (it != message.end() && it->is_array()) {
        out.hasPresentation = true;
        for (const auto& element : *it) {
            if (!element.is_object()) continue;
            if (out.displays.size() >= kMaxPresentationEntries) break;
            PresentationReport d;
            // Any negative index names the primary display.
            d.displayIndex = std::max(numberMemberOr<int32_t>(element, "displayIndex", -1), -1);
            d.localPressure = checked::flagOr(element, "localPressure", false);
            d.presentWaitPeakMs = std::max<int64_t>(numberMemberOr<int64_t>(element, "presentWaitPeakMs", 0), 0);
            // The reason is compared with the known ones and logged: nothing unprintable, nothing long.
            d.reason = quorvin::sanitizeReasonText(checked::textOr(element, "reason", "none"),
                                                   quorvin::kRecordReasonMaxChars);
            d.suggestedMaxFps = reportCountMember(element, "suggestedMaxFps");
            d.h264QueueDepth = reportCountMember(element, "h264QueueDepth");
            d.renderQueueDepth = reportCountMember(element, "renderQueueDepth");
            out.displays.push_back(std::move(d));
        }
    }
    return out;
}

VideoRttEcho parseVideoRttEcho(const json& message) {
    VideoRttEcho out;
    const std::string text = checked::textOr(message, "hostTimestamp", "");
    if (text.empty()) return out;
    // The leading decimal number, as stoll reads it; text without one, or one beyond int64,
    // names no stamp.
    errno = 0;
    char* end = nullptr;
    const long long stamp = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return out;
    out.hostTimestamp = stamp;
    out.present = true;
    return out;
}

ProbeResponse parseProbeResponse(const json& message) {
    ProbeResponse out;
    out.burstBps = numberMemberOr<double>(message, "burstBps", 0.0);
    out.sustainedBps = numberMemberOr<double>(message, "sustainedBps", 0.0);
    out.packets = numberMemberOr<int>(message, "packets", 0);
    out.designedSustainedBps = numberMemberOr<double>(message, "designedSustainedBps", 0.0);
    return out;
}

UdpEndpointReport parseUdpEndpoint(const json& message) {
    UdpEndpointReport out;
    out.address = checked::textOr(message, "address", "");
    out.port = portMember(message, "port");
    out.localAddress = checked::textOr(message, "localAddress", "");
    out.localPort = portMember(message, "localPort");
    const auto epoch = numberMember<int>(message, "transportEpoch");
    out.hasTransportEpoch = epoch.has_value();
    out.transportEpoch = epoch.value_or(0);
    return out;
}

UdpReady parseUdpReady(const json& message) {
    UdpReady out;
    out.ip = checked::textOr(message, "ip", "");
    out.port = portMember(message, "port");
    return out;
}

}  // namespace quorvin::host
