// An investigation, not part of the suite (built only with -DQUORVIN_SOAK=ON): a viewer on a
// loopback connection floods every channel of a streaming host with every message type for
// QUORVIN_SOAK_SECONDS (600 by default), at the rate the host takes them (at most 4000 messages
// of a channel on their way, so the test peer's own send buffer stays bounded), and every 10 s
// prints what the host's channel slots were handed per channel, the routes its dispatcher took
// and the file channel's answers; a window in which a channel got nothing is marked STALL.
// QUORVIN_SOAK_LIGHT=1 leaves out the types that rebuild the session's capture, and
// QUORVIN_SOAK_SKIP=type,type… the types named.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/control_route_probe.h"
#include "signaling/clipboard_pieces.h"
#include "support/loopback_udp.h"
#include "host/test_capture_pipeline_support.h"
#include "host/test_host_controller_support.h"

using nlohmann::json;
using namespace quorvin::test;

namespace {

long rssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The types left out of the flood: QUORVIN_SOAK_SKIP (comma-separated types), or with
// QUORVIN_SOAK_LIGHT=1 the types that rebuild a session's capture (a display switch, extra
// displays, a pipeline reset, a resolution restore).
bool skipped(const std::string& type) {
    const char* light = getenv("QUORVIN_SOAK_LIGHT");
    if (light && *light == '1' &&
        (type == "switch-screen" || type == "request-multimonitor" || type == "cancel-multimonitor" ||
         type == "pipeline-reset" || type == "restore-resolution"))
        return true;
    const char* skip = getenv("QUORVIN_SOAK_SKIP");
    const std::string list = std::string(",") + (skip ? skip : "") + ",";
    return list.find("," + type + ",") != std::string::npos;
}

std::vector<json> controlCycle(int i) {
    const double x = (i % 100) / 100.0;
    std::vector<json> all = {
        {{"type", "mousemove"}, {"x", x}, {"y", x}, {"displayIndex", 0}},
        {{"type", "request-keyframe"}, {"reason", "decoder-error"}},
        {{"type", "nack"}, {"frameSeq", i}, {"missing", json::array({0, 1})}, {"displayIndex", 0}},
        {{"type", "congestion-feedback"}, {"framesOK", 30}, {"totalPackets", 300}, {"lostPackets", i % 7}},
        {{"type", "clipboard-state"}, {"enabled", (i % 2) == 0}},
        {{"type", "rtt-pong"}, {"seq", i}, {"t", i}},
        {{"type", "video-rtt-echo"}, {"t", i}},
        {{"type", "probe-response"}, {"probeId", i}},
        {{"type", i % 2 ? "viewer-freeze-enter" : "viewer-freeze-exit"}},
        {{"type", "toggle-cursor"}, {"enabled", (i % 2) == 0}},
        {{"type", "viewer-capabilities"}, {"cursorShape", (i % 2) == 0}},
        {{"type", "viewer-screen"}, {"width", 1280}, {"height", 720}, {"scale", 1}},
        {{"type", "block-input"}, {"enable", (i % 2) == 0}},
        {{"type", "request-audio"}},
        {{"type", "stop-audio"}},
        {{"type", "restore-resolution"}},
        {{"type", "switch-screen"}, {"displayIndex", i % 2}},
        {{"type", i % 2 ? "request-multimonitor" : "cancel-multimonitor"}},
        {{"type", "pipeline-reset"}, {"reason", "decoder"}},
        {{"type", "keydown"}, {"key", "a"}, {"code", "KeyA"}},
        {{"type", "keyup"}, {"key", "a"}, {"code", "KeyA"}},
    };
    std::vector<json> kept;
    for (const json& m : all) {
        if (!skipped(m.value("type", ""))) kept.push_back(m);
    }
    return kept;
}

}  // namespace

TEST_F(CapturePipelineTest, SoakEveryChannelFlood) {
    const char* env = getenv("QUORVIN_SOAK_SECONDS");
    const int seconds = env ? atoi(env) : 600;
    std::atomic<uint64_t> routes{0};
    quorvin::host::setControlRouteProbe(
        [&](const std::string&, const std::string&, const json&) { routes.fetch_add(1, std::memory_order_relaxed); });

    // What the host's channel slots were handed, per channel, counted on the way in.
    std::atomic<uint64_t> gotInput{0}, gotControl{0}, gotClip{0}, gotFile{0};
    const auto counted = [](std::function<void(const json&)> inner, std::atomic<uint64_t>& n) {
        return [inner = std::move(inner), &n](const json& m) {
            inner(m);
            n.fetch_add(1);
        };
    };
    LoopbackChannels loop([&](DataChannelManager& c) {
        HostControllerTestPeer::installSessionCallbacks(*host, "v", c);
        c.onInputMessage = counted(c.onInputMessage, gotInput);
        c.onControlMessage = counted(c.onControlMessage, gotControl);
        c.onClipboardMessage = counted(c.onClipboardMessage, gotClip);
        c.onFileMessage = counted(c.onFileMessage, gotFile);
    });
    std::atomic<uint64_t> fileAnswers{0}, viewerInput{0};
    loop.viewerEnd().onFileMessage = [&](const json&) { fileAnswers.fetch_add(1); };
    ASSERT_TRUE(loop.waitOpen());
    ASSERT_TRUE(loop.waitClipboardOpen());
    addSession(*host, "v");
    withSession(*host, "v", [&](ViewerSession& s) {
        s.channels = loop.takeHostEnd();
        s.serverSeenAddress = "127.0.0.1";
        s.fileTransferEnabled = true;
    });
    HostControllerTestPeer::greet(*host, "v");
    json endpoint;
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : loop.received())
            if (m.value("type", "") == "udp-endpoint") endpoint = m;
        return !endpoint.is_null();
    }));
    uint16_t viewerPort = 0;
    const int fd = openStampedLoopbackSocket(viewerPort, 1 << 21);
    ASSERT_GE(fd, 0);
    loop.viewerSend({{"type", "udp-endpoint-ack"}, {"address", "127.0.0.1"}, {"port", viewerPort},
                     {"localAddress", "127.0.0.1"}, {"localPort", viewerPort},
                     {"transportEpoch", endpoint.value("transportEpoch", 0)}});
    loop.viewerSend({{"type", "udp-viewer-ready"}});

    std::atomic<bool> stop{false};
    // Keeps at most `bound` messages of one channel on their way: the test peer's own send
    // buffer would otherwise grow without end. A channel that may lose messages (input) gives
    // up waiting after a while and counts the rest as lost.
    const auto pace = [&](const std::atomic<uint64_t>& sent, const std::atomic<uint64_t>& got, uint64_t& lost,
                          bool lossy) {
        const auto since = std::chrono::steady_clock::now();
        while (!stop && sent.load() > got.load() + lost + 4000) {
            if (lossy && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(200)) {
                lost = sent.load() - got.load();
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::atomic<uint64_t> sentInput{0}, sentControl{0}, sentClip{0}, sentFile{0}, mediaBytes{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // frames and the media socket drained
        uint8_t buf[2048];
        while (!stop) {
            synthetic->deliver();
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) mediaBytes += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    threads.emplace_back([&] {  // input channel, unreliable
        uint64_t lost = 0;
        for (int i = 0; !stop; ++i) {
            pace(sentInput, gotInput, lost, true);
            const auto cycle = controlCycle(i);
            for (const json& m : cycle) loop.viewerSend(m);
            sentInput += cycle.size();
        }
    });
    threads.emplace_back([&] {  // control channel, reliable
        uint64_t lost = 0;
        for (int i = 0; !stop; ++i) {
            pace(sentControl, gotControl, lost, false);
            const auto cycle = controlCycle(i);
            for (const json& m : cycle) loop.viewerEnd().sendControlMessage(m);
            sentControl += cycle.size();
        }
    });
    threads.emplace_back([&] {  // clipboard channel: whole texts, one-piece texts, broken pieces
        namespace pieces = quorvin::signaling::clipboard_pieces;
        const json broken{{"type", pieces::kPartType}, {"id", 1}, {"index", 1}, {"count", 2}, {"content", "x"}};
        uint64_t lost = 0;
        for (uint32_t i = 1; !stop; ++i) {
            pace(sentClip, gotClip, lost, false);
            loop.viewerSendClipboard({{"type", "clipboard-sync"}, {"content", "whole " + std::to_string(i)}});
            loop.viewerSendClipboard(pieces::partMessages(i, "pieced " + std::to_string(i))[0]);
            loop.viewerSendClipboard(broken);  // refused by the host's manager: never reaches the slot
            sentClip += 2;
        }
    });
    threads.emplace_back([&] {  // file channel: unknown messages, listings, offers
        uint64_t lost = 0;
        for (int i = 0; !stop; ++i) {
            pace(sentFile, gotFile, lost, false);
            auto& v = loop.viewerEnd();
            v.sendFileMessage({{"type", "no-such-type"}, {"n", i}});
            v.sendFileMessage({{"type", "dir-request"}, {"path", "/tmp"}, {"requestId", i}});
            v.sendFileMessage({{"type", "file-offer"}, {"transferId", "t" + std::to_string(i % 500)}, {"name", "f.txt"},
                               {"size", 10}, {"path", "/tmp"}});
            v.sendFileMessage({{"type", "file-cancel"}, {"transferId", "t" + std::to_string(i % 500)}});
            sentFile += 4;
        }
    });
    // The main queue runs as the program's would.
    threads.emplace_back([&] {
        while (!stop) {
            quorvin::platform::pumpMainQueue(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    uint64_t lastRoutes = 0, lastFile = 0, lastIn = 0, lastCtl = 0, lastClip = 0, lastFileIn = 0;
    int stalledWindows = 0;
    for (int t = 10; t <= seconds; t += 10) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        const uint64_t r = routes.load(), f = fileAnswers.load();
        const uint64_t gi = gotInput.load(), gc = gotControl.load(), gl = gotClip.load(), gf = gotFile.load();
        const bool stalled = r == lastRoutes || f == lastFile || gc == lastCtl || gl == lastClip || gf == lastFileIn;
        stalledWindows += stalled;
        printf("SOAK t=%d handled(in=+%llu ctl=+%llu clip=+%llu file=+%llu) routes=+%llu fileAnswers=+%llu sent(in=%llu ctl=%llu clip=%llu file=%llu) media=%llu rssKb=%ld "
               "viewerBuffered(clip=%zu file=%zu) connected=%d%s\n",
               t, (unsigned long long)(gi - lastIn), (unsigned long long)(gc - lastCtl),
               (unsigned long long)(gl - lastClip), (unsigned long long)(gf - lastFileIn), (unsigned long long)(r - lastRoutes), (unsigned long long)(f - lastFile),
               (unsigned long long)sentInput.load(), (unsigned long long)sentControl.load(),
               (unsigned long long)sentClip.load(), (unsigned long long)sentFile.load(),
               (unsigned long long)mediaBytes.load(), rssKb(), loop.viewerEnd().clipboardBufferedAmount(),
               loop.viewerEnd().fileBufferedAmount(), loop.viewerEnd().isConnected() ? 1 : 0,
               stalled ? " STALL" : "");
        fflush(stdout);
        lastRoutes = r;
        lastFile = f;
        lastIn = gi;
        lastCtl = gc;
        lastClip = gl;
        lastFileIn = gf;
    }
    stop = true;
    for (auto& th : threads) th.join();
    quorvin::host::setControlRouteProbe({});
    ::close(fd);
    EXPECT_EQ(stalledWindows, 0);
}
