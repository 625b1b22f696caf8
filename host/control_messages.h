// What the host reads out of a viewer's control messages: the type families of the dispatcher
// and one typed record per message, parsed with the members' defaults. Pure: JSON in, records
// out, so the readings are tested without a session.
//
// Every parser follows the same rule, through the checked readers (base/checked_json.h): a
// member that is absent, of the wrong JSON type ("width": "800", "enable": "yes"), or a number
// outside its field's range (a port beyond 0..65535, "port": 1e300, an integer too long for
// int64) counts as absent and gives its default. No parser throws, whatever the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "congestion/congestion_types.h"
#include "congestion/presentation_pressure.h"

namespace quorvin::host {

using json = nlohmann::json;

// The eight input-event types; they go to the input path ahead of every other type.
bool isInputEventType(std::string_view type);

// The message's "type"; the empty text when absent, when it is not a string, or when the message
// is not an object.
std::string controlMessageType(const json& message);

// A viewer's clipboard text above this is refused: the clipboard channel never carries more in
// one message, and a larger text would otherwise land on the host's pasteboard unchecked.
constexpr size_t kMaxViewerClipboardBytes = 0x20000;

// A frame has at most 1024 data shards, and k + m <= 255 bounds the parity shards, so a
// retransmission request never names more than this many shards of either kind. A longer list
// is cut here instead of handing the sender thousands of lookups from one message.
constexpr size_t kMaxNackIndices = 1024;

struct NackRequest {
    bool hasDisplayIndex = false;  // present and within a byte
    uint8_t displayIndex = 0;
    bool hasFrameSeq = false;
    uint16_t frameSeq = 0;
    std::vector<int> dataIndices;  // at most kMaxNackIndices, none below -1 (whole frame)
    std::vector<int> fecIndices;   // at most kMaxNackIndices, none below -1 (whole frame)
    size_t dataCount = 0;          // as received, before bounding
    size_t fecCount = 0;
};
NackRequest parseNack(const json& message);

struct SwitchEnable {
    bool enable = false;
};
SwitchEnable parseSwitchEnable(const json& message);  // "block-input", "blank-screen"

struct AudioRequest {
    std::string deviceId;
};
AudioRequest parseAudioRequest(const json& message);

struct ClipboardState {
    bool enabled = true;
};
ClipboardState parseClipboardState(const json& message);

struct ClipboardSync {
    std::string content;
};
ClipboardSync parseClipboardSync(const json& message);

struct KeyframeRequest {
    bool hasDisplayIndex = false;
    int displayIndex = 0;
    std::string reason = "legacy-unset";
};
KeyframeRequest parseKeyframeRequest(const json& message);

struct FreezeExit {
    int64_t holdMs = 0;
    int displayId = 0;
    std::string target;
};
FreezeExit parseFreezeExit(const json& message);

struct FreezeEnter {
    std::string source = "viewer";
    std::string cause = "unknown";
    int displayId = 0;
    int64_t enteredAtMs = 0;
    std::string target;
};
FreezeEnter parseFreezeEnter(const json& message);

struct ViewerCapabilities {
    bool cursorShapeV1 = false;
};
ViewerCapabilities parseViewerCapabilities(const json& message);

struct ToggleCursor {
    bool show = false;
};
ToggleCursor parseToggleCursor(const json& message);

struct SwitchScreen {
    int displayIndex = 0;
};
SwitchScreen parseSwitchScreen(const json& message);

struct ViewerScreen {
    int width = 0;
    int height = 0;
    std::string units = "logical-points";
    double viewerScaleFactor = 1.0;
    std::string viewerPlatform;
    bool matchRequested = true;
};
ViewerScreen parseViewerScreen(const json& message);

// "congestion-feedback". Besides the type rule above, every number is the viewer's and is made
// safe for arithmetic here: counts, depths and frame rates are whole numbers in
// [0, kMaxReportedCount] (negative reads 0, larger is clamped; one beyond int32 counts as
// absent), jitter is finite in [0, kMaxReportedJitterMs], a peak wait is never negative, a
// negative display index means the primary display (-1) and the reason is printable and cut to
// kRecordReasonMaxChars.
using PresentationReport = quorvin::PresentationEntry;
struct FeedbackReport {
    int32_t fecFails = 0, fecRecovers = 0, framesOK = 0;
    double jitter = 0.0;
    int32_t latePackets = 0, totalPackets = 0, frameDrops = 0, decodeQueueDepth = 0;
    bool hasPresentation = false;               // "displayPresentation" is an array
    std::vector<PresentationReport> displays;   // its object elements, in order (at most kMaxPresentationEntries)

    // The report as the congestion controller takes it.
    quorvin::CongestionFeedback counters() const;
};
// A viewer streams a handful of displays; entries beyond this are not read.
constexpr size_t kMaxPresentationEntries = 16;
FeedbackReport parseCongestionFeedback(const json& message);

struct VideoRttEcho {
    bool present = false;  // "hostTimestamp" is text that starts with a number within int64
    int64_t hostTimestamp = 0;
};
// A stamp whose text does not start with a decimal number, or names one beyond int64, is absent.
VideoRttEcho parseVideoRttEcho(const json& message);

struct ProbeResponse {
    double burstBps = 0.0;
    double sustainedBps = 0.0;
    int packets = 0;
    double designedSustainedBps = 0.0;
};
ProbeResponse parseProbeResponse(const json& message);

struct UdpEndpointReport {
    std::string address;
    int port = 0;
    std::string localAddress;
    int localPort = 0;
    bool hasTransportEpoch = false;
    int transportEpoch = 0;
};
UdpEndpointReport parseUdpEndpoint(const json& message);  // "udp-endpoint", "udp-endpoint-ack"

struct UdpReady {
    std::string ip;
    int port = 0;
};
UdpReady parseUdpReady(const json& message);

}  // namespace quorvin::host
