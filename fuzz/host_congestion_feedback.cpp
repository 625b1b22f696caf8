// Fuzzes the reader of a viewer's "congestion-feedback" report and its intake on the host: the
// input is one JSON text; the reading must come out in range whatever the numbers say (counts
// in [0, kMaxReportedCount], jitter finite and bounded, a peak wait never negative, reasons
// printable and short, a bounded number of display entries), and the intake of the report by a
// session with a secondary display must neither crash nor keep pressure entries for displays
// the session does not stream.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>

#include "base/checked_json.h"
#include "congestion/feedback_report.h"
#include "congestion/recovery_policy.h"
#include "fuzz/fuzz_seeds.h"
#include "host/control_messages.h"
#include "host/host_controller.h"

namespace {

const char* const kSeeds[] = {
    "{\"type\":\"congestion-feedback\",\"fecFails\":-7,\"fecRecovers\":2147483648,\"framesOK\":30.9,"
    "\"jitter\":1e400,\"latePackets\":5e6,\"totalPackets\":10,\"frameDrops\":1,\"decodeQueueDepth\":3}",
    "{\"type\":\"congestion-feedback\",\"framesOK\":30,\"displayPresentation\":["
    "{\"displayIndex\":1,\"localPressure\":true,\"presentWaitPeakMs\":350,\"reason\":\"viewer-present-blocked\","
    "\"suggestedMaxFps\":40},{\"displayIndex\":-1,\"reason\":\"upstream-starved\"},"
    "{\"displayIndex\":7,\"localPressure\":true,\"presentWaitPeakMs\":9223372036854775807,\"suggestedMaxFps\":-3},"
    "{\"displayIndex\":1e10,\"presentWaitPeakMs\":-9.3e18,\"reason\":\"\\u0001\\n\\u001b[31m\"},7,null]}",
    "{\"type\":\"congestion-feedback\",\"framesOK\":\"30\"}",
};

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool countInRange(int32_t v) { return v >= 0 && v <= quorvin::kMaxReportedCount; }

void checkReading(const quorvin::host::FeedbackReport& r) {
    for (int32_t v : {r.fecFails, r.fecRecovers, r.framesOK, r.latePackets, r.totalPackets, r.frameDrops,
                      r.decodeQueueDepth}) {
        require(countInRange(v));
    }
    require(std::isfinite(r.jitter) && r.jitter >= 0.0 && r.jitter <= quorvin::kMaxReportedJitterMs);
    require(r.displays.size() <= quorvin::host::kMaxPresentationEntries);
    for (const auto& d : r.displays) {
        require(d.displayIndex >= -1);
        require(d.presentWaitPeakMs >= 0);
        require(countInRange(d.suggestedMaxFps) && countInRange(d.h264QueueDepth) && countInRange(d.renderQueueDepth));
        require(d.reason.size() <= quorvin::kRecordReasonMaxChars);
        for (unsigned char ch : d.reason) require(ch >= 0x20 && ch < 0x7f);
    }
}

}  // namespace

// Reaches the controller's session records and its dispatcher, as the data-channel layer does.
class CongestionFeedbackFuzzPeer {
public:
    // The table of connected viewers; its `mutex` is the table lock.
    static quorvin::host::SessionTable& sessions(HostController& host) { return host.sessions; }
    // Caller holds sessions.mutex.
    static void createSession(HostController& host, const std::string& id) {
        host.approval.createSession(id, "Viewer " + id, "100000000");
    }
    static void controlMessage(HostController& host, const std::string& id, const nlohmann::json& m) {
        host.onSessionDataChannelMessage(id, m);
    }
};

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json message = quorvin::checked::parseBounded(text);
    if (message.is_discarded()) return 0;

    // No parser throws: a member of the wrong type reads as absent, so an escaping exception is
    // a finding.
    checkReading(quorvin::host::parseCongestionFeedback(message));
    const quorvin::CongestionFeedback fb = quorvin::parseCongestionFeedback(message);
    require(countInRange(fb.fecFails) && countInRange(fb.framesOK) && countInRange(fb.totalPackets));

    // The intake of a session streaming displays 0 and 1, without a capture engine.
    HostController host;
    {
        std::lock_guard<std::recursive_mutex> lock(CongestionFeedbackFuzzPeer::sessions(host).mutex);
        CongestionFeedbackFuzzPeer::createSession(host, "s1");
        ViewerSession& s = *CongestionFeedbackFuzzPeer::sessions(host).byId.at("s1");
        s.displayIndex = 0;
        ViewerSession::SecondaryCapture secondary;
        secondary.displayIndex = 1;
        secondary.targetName = "s1";
        s.secondaryCaptures.push_back(secondary);
    }
    nlohmann::json typed = message;
    if (typed.is_object()) typed["type"] = "congestion-feedback";
    CongestionFeedbackFuzzPeer::controlMessage(host, "s1", typed);
    {
        quorvin::host::SessionTable& table = CongestionFeedbackFuzzPeer::sessions(host);
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        for (const auto& [display, pressure] : table.byId.at("s1")->displayPressure) {
            require(display == 0 || display == 1);
            require(pressure.reason.size() <= quorvin::kRecordReasonMaxChars);
        }
    }
    return 0;
}
