// Fuzzes the host's handling of what a viewer sends on its data channels: the control
// dispatcher behind the "input", "control-recovery" and "clipboard" channels, and the file
// channel's JSON and binary messages. The controller has two sessions and no network, as the
// data-channel layer would leave it once a viewer is connected. One controller serves the whole
// run, as one serves the host: each input makes its two sessions afresh and, at its end, ends
// them and puts back the host-wide state it changed (input blocking, blank screen, held keys,
// the clipboard's last viewer text, queued main-queue work, timers on a manual clock), so every
// input finds the controller as the first one did, and the set-up costs an input two session
// records rather than a controller.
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
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "base/checked_json.h"
#include "host/host_controller.h"
#include "base/clock.h"
#include "platform/dispatch.h"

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
    // The viewer's answers to a relay key: refused, taken, and both with fields out of range.
    "1{\"type\":\"media-key-refused\",\"transportEpoch\":1,\"allocationId\":\"77\"}\n"
    "1{\"type\":\"media-key-ack\",\"transportEpoch\":1,\"allocationId\":\"77\"}\n"
    "6{\"type\":\"media-key-refused\",\"transportEpoch\":-1e300,\"allocationId\":\"99999999999999999999999\"}\n"
    "1{\"type\":\"media-key-refused\",\"transportEpoch\":4294967296,\"allocationId\":[77]}\n",
};

const std::string kSessionIds[] = {"s1", "s2"};

// Time stands still within an input and moves on between inputs (see closeSessions), so the
// timers an input leaves fire, or are dropped, before it ends, and every input finds the
// throttles and hold times of the last one long past.
quorvin::platform::ManualClock& runClock() {
    static quorvin::platform::ManualClock clock;
    return clock;
}
constexpr int64_t kBetweenInputsMs = 60'000;

// The run's controller: made before the first input, stopped when the process exits.
HostController& controller() {
    static HostController host;
    return host;
}

// The threads of the process, as the kernel counts them ("num_threads" of /proc/self/stat),
// read without allocating: every allocation here would count against the input.
size_t threadCount() {
    char buffer[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buffer[n] = '\0';
    // The fields after the command name, which ends at the last ')': state is the 3rd field,
    // num_threads the 20th.
    const char* p = std::strrchr(buffer, ')');
    if (!p) return 0;
    for (int field = 2; field < 20 && p; ++field) p = std::strchr(p + 1, ' ');
    return p ? static_cast<size_t>(std::strtoul(p + 1, nullptr, 10)) : 0;
}

// Detached work an input started (a multi-monitor worker) runs on a thread of its own, which
// may not even have begun when the input's last message has been handled: waits until every
// thread started since `before` has ended, freeing all it held. At most kThreadWait, for a
// thread of the process's own that some input starts on first use and keeps (the threads of
// the timers and of the worker pool are started before the first input).
constexpr auto kThreadWait = std::chrono::seconds(2);
void waitForThreadsToEnd(size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + kThreadWait;
    while (threadCount() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

// Reaches the controller's session teardown, as the tests' peer does.
class HostControllerFuzzPeer {
public:
    // The table of connected viewers; its `mutex` is the table lock.
    static quorvin::host::SessionTable& sessions(HostController& host) { return host.sessions; }
    static void removeSession(HostController& host, const std::string& id) { host.teardown.removeSession(id); }
    static void liftProtection(HostController& host) { host.input.remote->liftProtection(); }
    static void forgetViewerClipboard(HostController& host) { host.clipboard.noteViewerText(std::string()); }
    static std::weak_ptr<quorvin::host::ControllerCore> weakCore(HostController& host) { return host.weakCore(); }
    // The file service acts on the real disk: every path it is given points nowhere, so the
    // fuzzer reaches the file channel's reading and answers without reading or writing files
    // (fuzz_host_file_channel covers the service itself in a scratch folder).
    static void fileJson(HostController& host, const std::string& id, const nlohmann::json& m) {
        nlohmann::json confined = m;
        if (confined.is_object()) {
            for (const char* key : {"path", "savePath"}) confined[key] = "/nonexistent/quorvin-fuzz";
        }
        host.onSessionFileChannelJson(id, confined);
    }
    static void fileBinary(HostController& host, const std::string& id, const std::vector<std::byte>& data) {
        host.onSessionFileChannelBinary(id, data);
    }
    // Caller holds sessions.mutex.
    static void createSession(HostController& host, const std::string& id) {
        host.approval.createSession(id, "Viewer " + id, "100000000");
    }
    static void controlMessage(HostController& host, const std::string& id, const nlohmann::json& m) {
        host.onSessionDataChannelMessage(id, m);
    }
};

namespace {

// The two sessions, as the data-channel layer leaves them once their viewers are connected.
void openSessions(HostController& host) {
    std::lock_guard<std::recursive_mutex> lock(HostControllerFuzzPeer::sessions(host).mutex);
    for (const auto& id : kSessionIds) HostControllerFuzzPeer::createSession(host, id);
    HostControllerFuzzPeer::sessions(host).byId.at("s1")->captureId = 3;
}

// What the input left goes, so the next one finds the controller as this one did: the
// detached work it started (a multi-monitor worker, say) finishes, its sessions end as a
// teardown ends them (what they held down released, their channels closed), the host-wide
// switches come off, the work it queued for the main queue runs and the clock moves past the
// timers it set. Done within the input, so that what it allocated is freed within it too: the
// fuzzer looks for leaks only in inputs that allocate more than they free, and a leak stays a
// leak to it.
void closeSessions(HostController& host, size_t threadsBefore) {
    const auto core = HostControllerFuzzPeer::weakCore(host).lock();
    waitForThreadsToEnd(threadsBefore);
    if (core) core->waitIdle();
    for (const auto& id : kSessionIds) HostControllerFuzzPeer::removeSession(host, id);
    HostControllerFuzzPeer::liftProtection(host);
    quorvin::platform::pumpMainQueue();
    HostControllerFuzzPeer::forgetViewerClipboard(host);
    runClock().advanceMs(kBetweenInputsMs);
    if (core) core->waitIdle();
    quorvin::platform::pumpMainQueue();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, kSeeds);
    quorvin::platform::setClock(&runClock());
    // The threads the process keeps start now, not in the first input that needs them.
    quorvin::platform::after(0, [] {});
    quorvin::platform::globalQueue().async([] {});
    runClock().advanceMs(1);
    (void)controller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto& sessionIds = kSessionIds;
    HostController& host = controller();
    const size_t threadsBefore = threadCount();
    openSessions(host);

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
                HostControllerFuzzPeer::fileBinary(host, sid, chunk);
            } else if (what == 5) {
                quorvin::host::SessionTable& table = HostControllerFuzzPeer::sessions(host);
                std::lock_guard<std::recursive_mutex> lock(table.mutex);
                if (auto it = table.byId.find(sid); it != table.byId.end()) {
                    it->second->hasInput = !it->second->hasInput;
                    it->second->fileTransferEnabled.store(!it->second->fileTransferEnabled.load());
                }
            } else {
                // As the data-channel layer hands them on: parsed with the depth bound, only
                // documents that parse.
                const nlohmann::json message = quorvin::checked::parseBounded(text);
                if (!message.is_discarded()) {
                    if (what == 3) {
                        HostControllerFuzzPeer::fileJson(host, sid, message);
                    } else {
                        HostControllerFuzzPeer::controlMessage(host, what >= 6 ? sessionIds[1] : sid, message);
                    }
                }
            }
        }
        pos = end + 1;
    }
    closeSessions(host, threadsBefore);
    return 0;
}
