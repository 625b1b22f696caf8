// The media path of a whole session under a bad link, on 127.0.0.1: quorvin-server, a real host
// controller streaming a synthetic screen and a real viewer controller, with a lossy UDP shim
// between the host's media socket and the viewer's. The viewer's report of its media endpoint
// ("udp-endpoint-ack") names the shim's port instead of its own socket's, so the host punches, confirms
// and streams towards the shim; the host's STUN question goes to the shim, which answers with its
// own endpoint, so the host announces the shim as its public endpoint and the viewer hears the
// shim as the host. Nothing in either program knows about the shim. The shim drops and reorders
// what the host sends; the viewer's datagrams go back unharmed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/peer_connection.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "lossy_link_support.h"
#include "viewer_media_test_support.h"
#include "viewer_test_support.h"

using quorvin::test::HostSide;
using quorvin::test::LossyShim;
using quorvin::test::StreamLog;
using quorvin::test::pumpUntil;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Clock = std::chrono::steady_clock;

namespace {

// 30 s of 5 % loss and reordering on the media path; what the viewer delivered per 10 s slice
// and how many repair keyframes it asked for meanwhile.
struct LossyRun {
    std::vector<uint64_t> perSlice;
    int repairRequests = 0;
    std::string requests;
    uint64_t dropped = 0;
};

class MediaUnderLoss : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::test::ProcessLog::get().mark();  // a failure shows this test's lines only
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        displays->set({quorvin::platform::headless::makeDisplay(101, 640, 360, true)});
        quorvin::platform::installDisplayInventory(displays);
        // The synthetic screen delivers on its own thread at the stream's rate.
        synthetic->setScript({});
        quorvin::platform::installScreenSource(synthetic);
        quorvin::test::ServerProcess::Options options;
        options.relay = true;
        ASSERT_TRUE(server.start(options));
    }
    void TearDown() override {
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }

    // Connects a viewer to `host` and returns the session id once the route is announced.
    // With `shim`, the viewer's endpoint report names the shim (see the top of the file).
    std::string connect(HostSide& host, ViewerHarness& v, StreamLog& log, LossyShim* shim) {
        return quorvin::test::connectThroughShim(server.url(), host, v, log, shim, &surface, &device);
    }

    // Connects through a shim and runs 30 s of loss (see below).
    LossyRun lossyRun();

    // Streams for `seconds` and returns the frames delivered in each of its 10 s slices.
    static std::vector<uint64_t> streamFor(StreamLog& log, int seconds) {
        std::vector<uint64_t> perSlice;
        for (int slice = 0; slice < seconds / 10; ++slice) {
            const uint64_t before = log.frames.load();
            const auto end = Clock::now() + std::chrono::seconds(10);
            pumpUntil([&] { return Clock::now() >= end; }, std::chrono::seconds(11));
            perSlice.push_back(log.frames.load() - before);
        }
        return perSlice;
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> synthetic =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    ViewerFolders folders;
    quorvin::test::ServerProcess server;
    int surface = 0, device = 0;  // the headless presenter's handles
};

using quorvin::test::lastLogLines;

// The route lines of the process log, for a failure's message.
std::string routeLog() {
    return lastLogLines({"HolePunch", "UdpRoute", "Media destination", "Viewer UDP", "udp-endpoint", "stranger",
                         "Learned host"},
                        80);
}

std::string governorLog() {
    return lastLogLines({"GOVERNOR-ACTIVE", "GOVERNOR-DOWNGRADE-SKIP", "GOVERNOR-OBS", "P-TIER-MOVE"}, 40);
}

// What the viewer waited for and asked, and what the host answered.
std::string keyframeLog() {
    return lastLogLines({"AKF", "request-keyframe", "REQUEST-KEYFRAME", "RECOVERY-", "CAPTURE-IDR-FIRED", "FEC-BREAK",
                         "pipeline-reset", "[Diag]", "UDP stats", "STORM", "SUPPRESS", "Frame timer"},
                        60);
}

// The tier in force as its number ("WAN-7" is 7; higher is better), 0 without one.
int tierNumber(HostController& host, const std::string& sid) {
    std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host).mutex);
    const auto it = HostControllerTestPeer::sessions(host).byId.find(sid);
    if (it == HostControllerTestPeer::sessions(host).byId.end()) return 0;
    const std::string name = it->second->congestion.currentTierName();
    return name.rfind("WAN-", 0) == 0 ? std::atoi(name.c_str() + 4) : 0;
}

}  // namespace

LossyRun MediaUnderLoss::lossyRun() {
    LossyRun out;
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    LossyShim shim(20240611u);
    StreamLog log;  // outlives the viewer, whose hooks feed it
    HostSide host(server.url(), "lossy-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, &shim);
    EXPECT_FALSE(sid.empty()) << "no session route was announced";
    if (sid.empty()) return out;
    // The stream runs clean through the shim first: the route really goes through it.
    const bool streaming = pumpUntil([&] { return log.keyframes.load() >= 1 && log.frames.load() >= 10; },
                                     std::chrono::seconds(60));
    EXPECT_TRUE(streaming) << "frames=" << log.frames.load() << " through the shim=" << shim.fromHost() << "\n"
                           << routeLog();
    if (!streaming) return out;
    const int requestsBefore = log.repairRequests();
    shim.setLoss(5, 5);
    out.perSlice = streamFor(log, 30);
    shim.setLoss(0, 0);
    out.dropped = shim.dropped();
    out.repairRequests = log.repairRequests() - requestsBefore;
    out.requests = log.requestsText();
    v.viewer->disconnect();
    return out;
}

// A start on a lossy link: the first message of each type that travels on the unreliable "input"
// channel is lost, either way (the set-up messages go on the reliable channel, which loses
// nothing; what is left here is the route's readiness, the first probes and reports, the first
// heartbeat), and so is the first hole-punch datagram each way. The session still reaches a
// picture.
TEST_F(MediaUnderLoss, ALossyStartLosingTheFirstOfEachSetUpMessageStillReachesAPicture) {
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    struct DropFirst {
        std::mutex mutex;
        std::set<std::string> seen;
        std::vector<std::string> dropped;
    };
    auto drops = std::make_shared<DropFirst>();
    quorvin::rtc::PeerConnection::setUnreliableLossForTesting([drops](const std::string& label,
                                                                     const std::string& text) {
        if (label != "input") return false;
        const nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
        const std::string type = m.is_object() ? m.value("type", "") : "";
        std::lock_guard<std::mutex> lock(drops->mutex);
        if (!drops->seen.insert(type).second) return false;
        drops->dropped.push_back(type);
        return true;
    });
    struct Restore {
        ~Restore() { quorvin::rtc::PeerConnection::setUnreliableLossForTesting(nullptr); }
    } restore;
    LossyShim shim(20240612u);
    shim.dropFirstPunches(1);
    StreamLog log;
    HostSide host(server.url(), "lossy-start-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, &shim);
    ASSERT_FALSE(sid.empty()) << "no session route was announced\n" << routeLog();
    EXPECT_TRUE(pumpUntil([&] { return log.keyframes.load() >= 1 && log.frames.load() >= 10; },
                          std::chrono::seconds(60)))
        << "frames=" << log.frames.load() << " through the shim=" << shim.fromHost() << "\n"
        << routeLog();
    v.viewer->disconnect();
    std::lock_guard<std::mutex> lock(drops->mutex);
    std::string lost;
    for (const std::string& type : drops->dropped) lost += " " + type;
    EXPECT_GE(drops->dropped.size(), 3u) << "the start lost too little to show anything:" << lost;
    EXPECT_EQ(shim.dropped(), 2u) << "the first punch datagram each way";
}

// Loss that parity and retransmission can repair keeps the frames coming and costs hardly a
// keyframe: the viewer asks again for every frame it never saw a shard of, and a repair keyframe
// that it presents tells the host that the recovery worked, so nothing escalates.
TEST_F(MediaUnderLoss, FivePercentLossAndReorderingKeepFramesComingWithAtMostOneKeyframeRequestPerTenSeconds) {
    const LossyRun run = lossyRun();
    ASSERT_EQ(run.perSlice.size(), 3u);
    EXPECT_GT(run.dropped, 0u);
    for (size_t i = 0; i < run.perSlice.size(); ++i) EXPECT_GT(run.perSlice[i], 0u) << "no frame in slice " << i;
    EXPECT_LE(run.repairRequests, 3) << "requests:" << run.requests;
}

TEST_F(MediaUnderLoss, TheForcedRelayRouteStreams) {
    quorvin::test::ScopedEnv relayMode{"QUORVIN_UDP_RELAY_MODE", "force"};
    StreamLog log;
    HostSide host(server.url(), "relay-stream-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, nullptr);
    ASSERT_FALSE(sid.empty()) << "no session route was announced";
    ASSERT_EQ(host.waitValue("route:").substr(sid.size() + 1), "Relay");
    ASSERT_TRUE(pumpUntil([&] { return log.keyframes.load() >= 1 && log.frames.load() >= 10; },
                          std::chrono::seconds(60)))
        << "frames=" << log.frames.load();
    const std::vector<uint64_t> perSlice = streamFor(log, 20);
    for (size_t i = 0; i < perSlice.size(); ++i) EXPECT_GT(perSlice[i], 0u) << "no frame in slice " << i;
    v.viewer->disconnect();
}

// Loss that the repair path cannot hide moves the session's tier down, softly and without a
// keyframe, and the bitrate with it; once the link is clean again the tier climbs back. (Loss
// that retransmission and parity repair, as at 5 %, leaves the tier alone: see above.) Only the
// directions are certain on a live link: which tier the clean link reaches, and how soon each
// move comes, depend on the machine (bench/tier_moves.cpp measures them).
TEST_F(MediaUnderLoss, HeavyLossMovesTheTierDownAndACleanLinkBringsItBack) {
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    LossyShim shim(20240612u);
    StreamLog log;
    HostSide host(server.url(), "tier-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, &shim);
    ASSERT_FALSE(sid.empty()) << "no session route was announced";
    ASSERT_TRUE(pumpUntil([&] { return log.frames.load() >= 10; }, std::chrono::seconds(60)));
    ASSERT_TRUE(pumpUntil([&] { return tierNumber(*host.host, sid) > 0; }, std::chrono::seconds(60)))
        << "the session never got a tier";

    struct Reading {
        int tier = 0;
        uint32_t bitrate = 0;  // the primary display's grant
    };
    const auto read = [&] {
        Reading r{tierNumber(*host.host, sid), 0};
        quorvin::host::SessionTable& table = HostControllerTestPeer::sessions(*host.host);
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        const auto it = table.byId.find(sid);
        if (it != table.byId.end()) r.bitrate = it->second->target.lastDisplayGrant.bitrate;
        return r;
    };
    const auto phase = [&](const char* what, const Reading& from, const std::function<bool(int)>& reached) {
        Reading now;
        const bool ok = pumpUntil(
            [&] {
                now = read();
                return reached(now.tier);
            },
            std::chrono::seconds(180));
        EXPECT_TRUE(ok) << what << ": the tier stayed WAN-" << now.tier << " (from WAN-" << from.tier << ")\n"
                        << governorLog();
        return now;
    };

    // The clean link holds a tier with room below it, so that what follows can move down.
    const Reading before = phase("clean start", {}, [](int t) { return t >= 2; });
    ASSERT_GE(before.tier, 2);
    // Half the datagrams: retransmissions are lost too, so repairs fail and the viewer asks for
    // keyframes. Lighter loss may be repaired so well that the controller rightly sees nothing.
    shim.setLoss(50, 5);
    const Reading lossy = phase("50 % loss", before, [&](int t) { return t > 0 && t < before.tier; });
    EXPECT_LT(lossy.bitrate, before.bitrate);
    shim.setLoss(0, 0);
    const Reading recovered = phase("loss over", lossy, [&](int t) { return t > lossy.tier; });
    EXPECT_GT(recovered.bitrate, lossy.bitrate);
    // The picture comes back on the recovered tier, even when the keyframe the viewer asked for
    // was lost along with everything else.
    const uint64_t frames = log.frames.load();
    EXPECT_TRUE(pumpUntil([&] { return log.frames.load() > frames + 10; }, std::chrono::seconds(30)))
        << "frames=" << log.frames.load() << " keyframes=" << log.keyframes.load() << "\n"
        << keyframeLog();
    v.viewer->disconnect();
}
