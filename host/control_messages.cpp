// Typed readings of a viewer's control messages; see control_messages.h.
#include "host/control_messages.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quorvin::host {

namespace {

// An optional integer list: absent gives an empty list; anything but an array of numbers throws.
std::vector<int> intList(const json& message, const char* key, size_t& countOut) {
    auto it = message.find(key);
    if (it == message.end()) {
        countOut = 0;
        return {};
    }
    if (!it->is_array()) throw json::type_error::create(302, std::string(key) + " must be an array", &*it);
    countOut = it->size();
    std::vector<int> out;
    const size_t keep = std::min(it->size(), kMaxNackIndices);
    out.reserve(keep);
    for (size_t i = 0; i < keep; ++i) out.push_back((*it)[i].get<int>());
    return out;
}

}  // namespace

bool isInputEventType(std::string_view type) {
    static constexpr std::array<std::string_view, 8> kTypes = {"mousemove", "mousedown", "mouseup", "click",
                                                                "scroll",    "keydown",   "keyup",   "text-input"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::string controlMessageType(const json& message) { return message.value("type", std::string()); }

NackRequest parseNack(const json& message) {
    NackRequest out;
    out.hasDisplayIndex = message.contains("displayIndex");
    out.displayIndex = static_cast<uint8_t>(message.value("displayIndex", 0));
    out.hasFrameSeq = message.contains("frameSeq");
    if (out.hasFrameSeq) out.frameSeq = message.at("frameSeq").get<uint16_t>();
    out.dataIndices = intList(message, "dataIndices", out.dataCount);
    out.fecIndices = intList(message, "fecIndices", out.fecCount);
    return out;
}

SwitchEnable parseSwitchEnable(const json& message) { return {message.value("enable", false)}; }

AudioRequest parseAudioRequest(const json& message) { return {message.value("deviceId", std::string())}; }

ClipboardState parseClipboardState(const json& message) { return {message.value("enabled", true)}; }

ClipboardSync parseClipboardSync(const json& message) { return {message.value("content", std::string())}; }

KeyframeRequest parseKeyframeRequest(const json& message) {
    KeyframeRequest out;
    out.hasDisplayIndex = message.contains("displayIndex");
    out.displayIndex = message.value("displayIndex", 0);
    out.reason = message.value("reason", std::string("legacy-unset"));
    return out;
}

FreezeExit parseFreezeExit(const json& message) {
    FreezeExit out;
    out.holdMs = message.value("holdMs", int64_t{0});
    out.displayId = message.value("displayId", 0);
    out.target = message.value("target", std::string());
    return out;
}

FreezeEnter parseFreezeEnter(const json& message) {
    FreezeEnter out;
    out.source = message.value("source", std::string("viewer"));
    out.cause = message.value("cause", std::string("unknown"));
    out.displayId = message.value("displayId", 0);
    out.enteredAtMs = message.value("enteredAtMs", int64_t{0});
    out.target = message.value("target", std::string());
    return out;
}

ViewerCapabilities parseViewerCapabilities(const json& message) { return {message.value("cursorShapeV1", false)}; }

ToggleCursor parseToggleCursor(const json& message) { return {message.value("show", false)}; }

SwitchScreen parseSwitchScreen(const json& message) { return {message.value("displayIndex", 0)}; }

ViewerScreen parseViewerScreen(const json& message) {
    ViewerScreen out;
    out.width = message.value("width", 0);
    out.height = message.value("height", 0);
    out.units = message.value("units", std::string("logical-points"));
    out.viewerScaleFactor = message.value("viewerScaleFactor", 1.0);
    out.viewerPlatform = message.value("viewerPlatform", std::string());
    out.matchRequested = message.value("matchRequested", true);
    return out;
}

FeedbackReport parseCongestionFeedback(const json& message) {
    FeedbackReport out;
    out.fecFails = message.value("fecFails", 0);
    out.fecRecovers = message.value("fecRecovers", 0);
    out.framesOK = message.value("framesOK", 0);
    out.jitter = message.value("jitter", 0.0);
    out.latePackets = message.value("latePackets", 0);
    out.totalPackets = message.value("totalPackets", 0);
    out.frameDrops = message.value("frameDrops", 0);
    out.decodeQueueDepth = message.value("decodeQueueDepth", 0);
    auto it = message.find("displayPresentation");
    if (it != message.end() && it->is_array()) {
        out.hasPresentation = true;
        for (const auto& element : *it) {
            if (!element.is_object()) continue;
            PresentationReport d;
            d.displayIndex = element.value("displayIndex", -1);
            d.localPressure = element.value("localPressure", false);
            d.presentWaitPeakMs = element.value("presentWaitPeakMs", int64_t{0});
            d.reason = element.value("reason", std::string("none"));
            d.suggestedMaxFps = element.value("suggestedMaxFps", 0);
            d.h264QueueDepth = element.value("h264QueueDepth", 0);
            d.renderQueueDepth = element.value("renderQueueDepth", 0);
            out.displays.push_back(std::move(d));
        }
    }
    return out;
}

VideoRttEcho parseVideoRttEcho(const json& message) {
    VideoRttEcho out;
    const std::string text = message.value("hostTimestamp", std::string());
    if (text.empty()) return out;
    size_t used = 0;
    out.hostTimestamp = std::stoll(text, &used, 10);
    out.present = true;
    return out;
}

ProbeResponse parseProbeResponse(const json& message) {
    ProbeResponse out;
    out.burstBps = message.value("burstBps", 0.0);
    out.sustainedBps = message.value("sustainedBps", 0.0);
    out.packets = message.value("packets", 0);
    out.designedSustainedBps = message.value("designedSustainedBps", 0.0);
    return out;
}

UdpEndpointReport parseUdpEndpoint(const json& message) {
    UdpEndpointReport out;
    out.address = message.value("address", std::string());
    out.port = message.value("port", 0);
    out.localAddress = message.value("localAddress", std::string());
    out.localPort = message.value("localPort", 0);
    out.hasTransportEpoch = message.contains("transportEpoch");
    if (out.hasTransportEpoch) out.transportEpoch = message.at("transportEpoch").get<int>();
    return out;
}

UdpReady parseUdpReady(const json& message) {
    UdpReady out;
    out.ip = message.value("ip", std::string());
    out.port = message.value("port", 0);
    return out;
}

}  // namespace quorvin::host
