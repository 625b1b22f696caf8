// The congestion controller live, over the emulated link on 127.0.0.1 (tools/link): a real
// quorvin-server, host controller and viewer controller, with delay, rate caps and loss that
// change during the session. Only directions and states are checked, each waited for under a
// generous bound; how fast and how far the controller moves is bench_link_conditions' to say.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <initializer_list>
#include <functional>
#include <sstream>
#include <string>

#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/peer_connection.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "link_session_support.h"

using quorvin::link::LinkConditions;
using quorvin::link::LinkEmulator;
using quorvin::link::msUs;
using quorvin::test::HostSide;
using quorvin::test::pumpUntil;
using quorvin::test::SessionReading;
using quorvin::test::StreamLog;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Clock = std::chrono::steady_clock;

namespace {

class LinkConditionsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::test::ProcessLog::get().mark();
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        displays->set({quorvin::platform::headless::makeDisplay(101, 640, 360, true)});
        quorvin::platform::installDisplayInventory(displays);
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

    std::string connect(HostSide& host, ViewerHarness& v, StreamLog& log, LinkEmulator& link) {
        return quorvin::test::connectThroughShim(server.url(), host, v, log, &link, &surface, &device);
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> synthetic =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    ViewerFolders folders;
    quorvin::test::ServerProcess server;
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    int surface = 0, device = 0;
};

using quorvin::test::lastLogLines;

std::string controllerLog() {
    return lastLogLines({"GOVERNOR-ACTIVE", "GOVERNOR-DOWNGRADE-SKIP", "GOVERNOR-UPGRADE-BLOCK", "P-TIER-MOVE",
                         "WAN TIER CHANGE", "NetChange", "Profile:", "STARTUP-", "RTT"},
                        50);
}

// Runs the main queue until `reached` holds for a reading of the session, bounded generously;
// the last reading goes to `last`.
bool waitSession(HostSide& host, const std::string& sid, const std::function<bool(const SessionReading&)>& reached,
                 SessionReading& last, std::chrono::seconds bound = std::chrono::seconds(180)) {
    return pumpUntil(
        [&] {
            last = quorvin::test::readSession(*host.host, sid);
            return reached(last);
        },
        bound);
}

}  // namespace

// A capacity below what the stream sends makes the controller leave the tier it held, and the
// capacity coming back brings the tier up again (the heavy-loss test's shape: only directions are
// certain on a loaded machine, which may hold the clean link below the top tier). The cap is set
// from what the stream sent through the link just before, so the step bites whatever the content
// and the machine make of the tier.
TEST_F(LinkConditionsE2e, ACapStepDownMovesTheTierDownAndACapStepUpBringsItBack) {
    LinkEmulator link(20261217u);
    ASSERT_TRUE(link.ok());
    LinkConditions clean;
    clean.delayUs = msUs(10);  // 20 ms round trip
    link.setBoth(clean);
    StreamLog log;
    HostSide host(server.url(), "cap-step-host");
    ViewerHarness v;
    const std::string sid = connect(host, v, log, link);
    ASSERT_FALSE(sid.empty()) << "no session route was announced";
    ASSERT_TRUE(pumpUntil([&] { return log.frames.load() >= 10; }, std::chrono::seconds(60)));
    // A tier with room below it, above the floor ("WAN-2"), so that the cap can move it down.
    SessionReading now;
    ASSERT_TRUE(waitSession(host, sid, [](const SessionReading& r) { return r.tierNumber >= 4; }, now))
        << "the clean link never left the lowest tiers: " << describe(now) << "\n"
        << controllerLog();

    // What the tier sends over 60 frames, as a rate: the cap is a third of it.
    const auto before = link.forward();
    const auto t0 = Clock::now();
    const uint64_t frames = log.frames.load();
    ASSERT_TRUE(pumpUntil([&] { return log.frames.load() >= frames + 60; }, std::chrono::seconds(60)));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double sentBps = static_cast<double>(link.forward().bytesDelivered - before.bytesDelivered) * 8 / seconds;
    LinkConditions capped = clean;
    capped.rateBps = std::max(sentBps / 3, 200e3);
    capped.queueUs = msUs(200);
    link.setForward(capped);
    const int held = quorvin::test::readSession(*host.host, sid).tierNumber;
    ASSERT_TRUE(waitSession(host, sid, [held](const SessionReading& r) { return r.tierNumber > 0 && r.tierNumber < held; }, now))
        << "a cap of " << capped.rateBps / 1e6 << " Mbit/s under " << sentBps / 1e6
        << " Mbit/s sent left WAN-" << held << " alone: " << describe(now) << "\n"
        << controllerLog();
    EXPECT_GT(link.forward().droppedQueue + link.forward().queued, 0u) << "the cap never bit";
    const int low = now.tierNumber;

    link.setForward(clean);
    ASSERT_TRUE(waitSession(host, sid, [low](const SessionReading& r) { return r.tierNumber > low; }, now))
        << "the cap lifted, the tier stayed: " << describe(now) << "\n"
        << controllerLog();
    // The picture goes on on the recovered tier.
    const uint64_t shown = log.frames.load();
    EXPECT_TRUE(pumpUntil([&] { return log.frames.load() > shown + 10; }, std::chrono::seconds(60)));
    v.viewer->disconnect();
}

// A round trip of 200 ms is what the controller's startup sees and acts on: the pings before its
// bandwidth probe measure the link's round trip, a tier is applied on the WAN path and the
// startup settles (no low-RTT fast start, which is for round trips under 50 ms). A session that
// started at 20 ms and then steps to 200 ms keeps streaming on its WAN tier: between probes the
// controller takes no round-trip sample (the viewer's time echo is read by no part of the host),
// so the step reaches it only at its next probe (bench_link_conditions shows the figures).
TEST_F(LinkConditionsE2e, ARoundTripOf200msPutsTheSessionOnTheWanPathAndAStepTo200msKeepsItStreaming) {
    struct Case {
        double startRttMs;
        double minEstimateMs;  // of the controller's RTT estimate after startup (a loaded machine
                               // only adds to it, so no upper bound)
        bool stepTo200;
    } cases[] = {{200, 150, false}, {20, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("start at " + std::to_string(c.startRttMs) + " ms");
        quorvin::test::ProcessLog::get().mark();
        LinkEmulator link(20261218u);
        ASSERT_TRUE(link.ok());
        LinkConditions conditions;
        conditions.delayUs = msUs(c.startRttMs / 2);
        link.setBoth(conditions);
        StreamLog log;
        HostSide host(server.url(), "rtt-host");
        ViewerHarness v;
        const std::string sid = connect(host, v, log, link);
        ASSERT_FALSE(sid.empty()) << "no session route was announced";
        SessionReading now;
        ASSERT_TRUE(waitSession(
            host, sid,
            [](const SessionReading& r) { return r.tierNumber > 0 && r.wanTierActive && r.startupState == 6; }, now))
            << "the session never settled on a WAN tier: " << describe(now) << "\n"
            << controllerLog();
        EXPECT_EQ(now.pathFamily, static_cast<int>(quorvin::PathFamily::Wan));
        EXPECT_GE(now.rttMs, c.minEstimateMs) << describe(now);
        if (c.stepTo200) {
            conditions.delayUs = msUs(100);
            link.setBoth(conditions);
            // What left before the step has arrived and what follows comes 180 ms later.
            const uint64_t delayedBefore = link.forward().delayed;
            ASSERT_TRUE(pumpUntil([&] { return link.forward().delayed > delayedBefore + 200; }, std::chrono::seconds(60)));
        }
        const uint64_t frames = log.frames.load();
        EXPECT_TRUE(pumpUntil([&] { return log.frames.load() > frames + 30; }, std::chrono::seconds(60)))
            << "the stream stopped: frames=" << log.frames.load();
        now = quorvin::test::readSession(*host.host, sid);
        EXPECT_TRUE(now.wanTierActive && now.startupState == 6 && now.tierNumber > 0) << describe(now);
        v.viewer->disconnect();
    }
}
