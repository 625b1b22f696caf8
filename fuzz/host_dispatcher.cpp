// Fuzzes the host's handling of what a viewer sends on its data channels: the control
// dispatcher behind the "input", "control-recovery" and "clipboard" channels, and the file
// channel's JSON and binary messages. The controller has two sessions and no network, as the
// data-channel layer would leave it once a viewer is connected.
//
// Input: a sequence of lines; each line's first byte picks what the rest is:
//   % 8 == 0, 1, 2   a JSON text for the dispatcher, as one of the three JSON channels delivers
//   % 8 == 3         a JSON text for the file channel
//   % 8 == 4         a binary chunk for the file channel (the rest of the line, as bytes)
//   % 8 == 5         flips the session's permissions (input, file transfer)
//   % 8 == 6, 7      a JSON text for the dispatcher from the second session
// Bit 3 of the byte picks the second session for the file channel and the switches.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "base/checked_json.h"
#include "host/host_controller.h"

namespace {

// Selectors as digits keep the seeds readable: '0'..'7' pick the kinds above for the first
// session, ';' the file channel of the second, '=' its switches.
const char* const kSeeds[] = {
    "0{\"type\":\"nack\",\"frameSeq\":7,\"displayIndex\":1,\"dataIndices\":[1,2,1e300],\"fecIndices\":[0]}\n"
    "1{\"type\":\"udp-endpoint\",\"address\":\"192.0.2.1\",\"port\":1e300,\"transportEpoch\":-1e300}\n"
    "2{\"type\":\"clipboard-state\",\"enabled\":true}\n2{\"type\":\"clipboard-sync\",\"content\":\"hi\"}\n",
    "0{\"type\":\"mousemove\",\"normalX\":0.5,\"normalY\":0.5}\n5\n"
    "0{\"type\":\"block-input\",\"enable\":true}\n1{\"type\":\"blank-screen\",\"enable\":true}\n"
    "6{\"type\":\"viewer-screen\",\"width\":99999999999999999999,\"height\":800,\"viewerScaleFactor\":2}\n",
    "1{\"type\":\"congestion-feedback\",\"framesOK\":30,\"jitter\":2.5,\"displayPresentation\":"
    "[{\"displayIndex\":1e10,\"presentWaitPeakMs\":9.3e18},7]}\n"
    "1{\"type\":\"probe-response\",\"burstBps\":1e6,\"packets\":65536}\n"
    "1{\"type\":\"viewer-freeze-exit\",\"holdMs\":-1e300,\"displayId\":2147483648}\n"
    "1{\"type\":\"video-rtt-echo\",\"hostTimestamp\":\"99999999999999999999\"}\n"
    "1{\"type\":\"request-multimonitor\"}\n1{\"type\":\"cancel-multimonitor\"}\n",
    "3{\"type\":\"list-files\",\"path\":\"/\"}\n=\n;{\"type\":\"upload-start\",\"size\":1e300}\n"
    "4\x01\x02\x7f\xff" "binary\n",
};

void writeSeeds(const std::filesystem::path& folder) {
    for (size_t i = 0; i < std::size(kSeeds); ++i) {
        quorvin::fuzz::writeSeedFile(folder, i, kSeeds[i], std::strlen(kSeeds[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string sessionIds[] = {"s1", "s2"};

    HostController host;
    {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        for (const auto& id : sessionIds) host.createSession(id, "Viewer " + id, "100000000");
        host.sessions.byId.at("s1")->captureId = 3;
    }

    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos) end = input.size();
        if (end > pos) {
            const uint8_t selector = static_cast<uint8_t>(input[pos]);
            const std::string& sid = sessionIds[(selector >> 3) & 1];
            const std::string text = input.substr(pos + 1, end - pos - 1);
            const unsigned what = selector % 8;
            if (what == 4) {
                std::vector<std::byte> chunk(text.size());
                for (size_t i = 0; i < text.size(); ++i) chunk[i] = static_cast<std::byte>(text[i]);
                host.onSessionFileChannelBinary(sid, chunk);
            } else if (what == 5) {
                std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
                if (auto it = host.sessions.byId.find(sid); it != host.sessions.byId.end()) {
                    it->second->hasInput = !it->second->hasInput;
                    it->second->fileTransferEnabled.store(!it->second->fileTransferEnabled.load());
                }
            } else {
                // As the data-channel layer hands them on: parsed with the depth bound, only
                // documents that parse.
                const nlohmann::json message = quorvin::checked::parseBounded(text);
                if (!message.is_discarded()) {
                    if (what == 3) {
                        host.onSessionFileChannelJson(sid, message);
                    } else {
                        host.onSessionDataChannelMessage(what >= 6 ? sessionIds[1] : sid, message);
                    }
                }
            }
        }
        pos = end + 1;
    }
    host.stop();
    return 0;
}
