// The session's congestion wiring on the real capture engine, fed by the synthetic screen: a
// session streaming its primary display with secondary captures of its own, grants handed to
// the controller's apply callback and read back from the capture targets (split or whole,
// recovery focus and its ageing, frame-rate pins, deadline modes), keyframe requests fired or
// held back by single flight, "profile-info" and its republishing thresholds, the capture
// notices that keep each display's keyframe transaction, and the lock rule between the session
// table and a controller under three threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "congestion/stream_config.h"
#include "base/clock.h"
#include "test_capture_pipeline_support.h"
#include "transport/frame_sender.h"

using json = nlohmann::json;
using quorvin::EncoderOutput;

// What the tests reach of the controller beyond its public face.
class SessionCongestionTestPeer {
public:
    static CaptureCallbacks primaryHooks(HostController& h) {
        return h.congestion.captureHooks(quorvin::host::SessionCongestion::kPrimaryCapture);
    }
    static CaptureCallbacks secondaryHooks(HostController& h, uint8_t display) {
        return h.congestion.captureHooks(display);
    }
    static void profile(HostController& h, const std::string& sid, const std::string& name) {
        h.congestion.applyProfile(sid, name);
    }
    static void publish(HostController& h, const std::string& sid, const std::string& reason, bool force) {
        h.congestion.publishProfileStatus(sid, reason, force);
    }
};

namespace {

using Peer = SessionCongestionTestPeer;
using quorvin::test::CapturePipelineTest;
using quorvin::test::withSession;

int64_t steadyNow() { return quorvin::platform::clock().steadyMs(); }

EncoderOutput grantOf(uint32_t bitrate, uint32_t fps) {
    EncoderOutput g;
    g.bitrate = bitrate;
    g.fps = fps;
    g.linkBitrate = bitrate + bitrate / 5;
    g.fecPercent = 20;
    g.vbvKbit = 320;
    g.encoderCeiling = bitrate * 2;
    g.containBudget = bitrate + bitrate / 10;
    g.preserve = 1;
    g.cap = 1;
    return g;
}

// What one capture target was last told.
struct TargetView {
    uint32_t bitrate = 0;
    uint32_t linkBitrate = 0;
    uint32_t fecPercent = 0;
    uint32_t fps = 0;
    int vbvKbit = 0;
    uint8_t contentClass = 0;
    int32_t deadlineMode = 0;
    uint32_t deadlineRatio = 0;
};

TargetView viewOf(int captureId, const std::string& target) {
    TargetView v;
    const CaptureTargetInfo info = CaptureGetTargetInfo(captureId, target);
    v.bitrate = info.bitrate;
    v.fps = info.fps;
    v.vbvKbit = info.vbvKbit;
    v.contentClass = info.contentClass;
    if (const quorvin::CaptureTargetHandle link = CaptureGetUdpTarget(captureId, target)) {
        const quorvin::UdpFecState* s = &link->sendState;
        v.linkBitrate = s->linkBitrateBps.load();
        v.fecPercent = s->fecPercent.load();
        v.deadlineMode = s->deadlinePacingMode.load();
        v.deadlineRatio = s->deadlinePacingRatioPercent.load();
    }
    return v;
}

// A session "a" streaming display 0, with secondary captures of displays 1 and 2 added on
// request, as multi-monitor sharing would bind them: a shared capture started with the
// secondary hooks of its display and a target named by the session id.
class SessionCongestionTest : public CapturePipelineTest {
protected:
    void SetUp() override {
        CapturePipelineTest::SetUp();
        displays->set({quorvin::platform::headless::makeDisplay(101, kWidth0, kHeight0, true),
                       quorvin::platform::headless::makeDisplay(102, kWidth1, kHeight1, false),
                       quorvin::platform::headless::makeDisplay(103, kWidth1, kHeight1, false)});
        addViewer("a");
        HostControllerTestPeer::pipeline(*host).start("a");
        ASSERT_TRUE(streaming("a"));
        primaryCapture = captureOf("a");
    }
    void TearDown() override {
        for (int id : secondaryIds) CaptureStop(id);
        CapturePipelineTest::TearDown();
    }

    int addSecondary(uint8_t display) {
        CaptureStartOpts opts;
        opts.displayIndex = display;
        opts.callbacks = Peer::secondaryHooks(*host, display);
        const int id = CaptureStart(opts);
        EXPECT_GE(id, 0);
        secondaryIds.push_back(id);
        EXPECT_GE(CaptureAddUdpTarget(id, "a", 0, 0, 0), 0);
        withSession(*host, "a", [&](ViewerSession& s) {
            ViewerSession::SecondaryCapture sc;
            sc.captureId = id;
            sc.displayIndex = display;
            sc.targetName = "a";
            s.secondaryCaptures.push_back(sc);
        });
        return id;
    }
    void switches(bool split, bool cadencePolicy = false, uint32_t protectFps = 0) {
        withSession(*host, "a", [&](ViewerSession& s) {
            s.grantSwitches.split = split;
            s.grantSwitches.cadencePolicy = cadencePolicy;
            s.grantSwitches.activeProtectFps = protectFps;
        });
    }
    // Through the controller's apply slot, as the dispatcher carries out a decision.
    void feed(const EncoderOutput& g) { record("a").congestion.callApplyCallback(g, "test"); }
    quorvin::TargetRecoveryState& secondaryState(size_t i) { return record("a").secondaryCaptures.at(i).target; }

    int primaryCapture = -1;
    std::vector<int> secondaryIds;
};

// ---- the apply callback -----------------------------------------------------------------------

TEST_F(SessionCongestionTest, AGrantReachesEveryDisplaysTargetSplitOrWhole) {
    const int second = addSecondary(1);
    withSession(*host, "a", [](ViewerSession& s) {
        s.target.contentClass = 1;
        s.secondaryCaptures[0].target.contentClass = 2;
    });
    EncoderOutput g = grantOf(8'000'000, 30);
    g.deadline = 1;
    g.deadlineRatio = 70;

    switches(true);
    feed(g);
    for (const auto& [id, cls] : {std::pair{primaryCapture, 1}, std::pair{second, 2}}) {
        const TargetView v = viewOf(id, "a");
        EXPECT_EQ(v.bitrate, g.bitrate / 2) << id;
        EXPECT_EQ(v.linkBitrate, g.linkBitrate / 2) << id;
        EXPECT_EQ(v.fecPercent, g.fecPercent) << id;
        EXPECT_EQ(v.fps, g.fps) << id;
        EXPECT_EQ(v.vbvKbit, static_cast<int>(g.vbvKbit)) << id;
        EXPECT_EQ(v.contentClass, cls) << id;
        EXPECT_EQ(v.deadlineMode, 1) << id;
        EXPECT_EQ(v.deadlineRatio, 70u) << id;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const ViewerSession& s = record("a");
        EXPECT_EQ(s.lastSessionGrant, g);
        EXPECT_EQ(s.target.lastDisplayGrant.bitrate, g.bitrate / 2);
        EXPECT_EQ(s.target.lastDisplayGrant.encoderCeiling, g.encoderCeiling / 2);
        EXPECT_EQ(s.secondaryCaptures[0].target.lastDisplayGrant.containBudget, g.containBudget / 2);
    }

    // Split off: every display gets the whole grant.
    switches(false);
    const EncoderOutput whole = grantOf(6'000'000, 30);
    feed(whole);
    for (int id : {primaryCapture, second}) {
        EXPECT_EQ(viewOf(id, "a").bitrate, whole.bitrate) << id;
        EXPECT_EQ(viewOf(id, "a").linkBitrate, whole.linkBitrate) << id;
    }

    // A session that is not streaming takes no grant.
    withSession(*host, "a", [](ViewerSession& s) { s.captureId = -1; });
    feed(grantOf(2'000'000, 30));
    withSession(*host, "a", [&](ViewerSession& s) {
        s.captureId = primaryCapture;
        EXPECT_EQ(s.lastSessionGrant, whole);
    });
    EXPECT_EQ(viewOf(second, "a").bitrate, whole.bitrate);
}

TEST_F(SessionCongestionTest, TheRecoveringDisplayIsTheFocusForTwoGrantsAfterItsHoldRanOut) {
    const int second = addSecondary(1);
    const int third = addSecondary(2);
    switches(true);
    const EncoderOutput g = grantOf(10'000'000, 30);
    const auto shares = [&] {
        return std::vector<uint32_t>{viewOf(primaryCapture, "a").bitrate / 100'000, viewOf(second, "a").bitrate / 100'000,
                                     viewOf(third, "a").bitrate / 100'000};
    };

    feed(g);
    EXPECT_EQ(shares(), (std::vector<uint32_t>{34, 33, 33}));

    // The primary inside its hold: it is the focus, each healthy secondary gives up 9 %.
    withSession(*host, "a", [](ViewerSession& s) {
        s.target.recoveryStartMs = steadyNow();
        s.target.recoveryUntilMs = steadyNow() + 600'000;
    });
    feed(g);
    EXPECT_EQ(shares(), (std::vector<uint32_t>{52, 24, 24}));
    withSession(*host, "a", [](ViewerSession& s) { s.target = {}; });

    // The second secondary's hold has run out: still the focus for two grants, then healthy.
    withSession(*host, "a", [&](ViewerSession&) {
        secondaryState(1).recoveryStartMs = 1;
        secondaryState(1).recoveryUntilMs = 2;
        secondaryState(1).lastRecoverySignalMs = 2;
    });
    feed(g);
    EXPECT_EQ(shares(), (std::vector<uint32_t>{34, 24, 42}));
    withSession(*host, "a", [&](ViewerSession&) {
        EXPECT_EQ(secondaryState(1).recoveryGrantCount, 1);
        EXPECT_EQ(secondaryState(1).recoveryStartMs, 1);
    });
    feed(g);
    EXPECT_EQ(shares(), (std::vector<uint32_t>{34, 24, 42}));
    withSession(*host, "a", [&](ViewerSession&) {
        EXPECT_EQ(secondaryState(1).recoveryStartMs, 0);
        EXPECT_EQ(secondaryState(1).recoveryUntilMs, 0);
        EXPECT_EQ(secondaryState(1).recoveryGrantCount, 0);
    });
    feed(g);
    EXPECT_EQ(shares(), (std::vector<uint32_t>{34, 33, 33}));
}

TEST_F(SessionCongestionTest, FrameRatesArePinnedOnceAndProtectedAcrossDisplays) {
    // The first healthy frame rate is pinned for the session's life.
    feed(grantOf(4'000'000, 30));
    withSession(*host, "a", [](ViewerSession& s) { EXPECT_EQ(s.nominalFpsPin, 0u); });
    feed(grantOf(4'000'000, 45));
    feed(grantOf(4'000'000, 60));
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_EQ(s.nominalFpsPin, 45u);
        EXPECT_GT(s.nominalFpsPinnedAtMs, 0);
    });
    EXPECT_EQ(viewOf(primaryCapture, "a").fps, 60u);  // one display: never pinned
    withSession(*host, "a", [](ViewerSession& s) { s.nominalFpsPin = 0; });

    // Two displays with the cadence policy and no split: both run the protected rate whatever
    // the grant says: 60 without a pin or a configured rate, else the configured rate, else
    // the pin.
    const int second = addSecondary(1);
    struct Case {
        const char* name;
        bool split, cadencePolicy;
        uint32_t protectFps, pin, expected;
    };
    const Case cases[] = {
        {"default protect rate", false, true, 0, 0, 60},
        {"configured protect rate", false, true, 40, 0, 40},
        {"the pin wins", false, true, 40, 45, 45},
        {"policy off: the grant", false, false, 0, 0, 24},
        {"split on: the grant", true, true, 0, 0, 24},
    };
    for (const auto& c : cases) {
        switches(c.split, c.cadencePolicy, c.protectFps);
        withSession(*host, "a", [&](ViewerSession& s) { s.nominalFpsPin = c.pin; });
        feed(grantOf(3'000'000, 24));
        EXPECT_EQ(viewOf(primaryCapture, "a").fps, c.expected) << c.name;
        EXPECT_EQ(viewOf(second, "a").fps, c.expected) << c.name;
    }
    // With active priority off nothing is protected.
    withSession(*host, "a", [](ViewerSession& s) {
        s.grantSwitches.activePriority = false;
        s.grantSwitches.cadencePolicy = true;
        s.grantSwitches.split = false;
    });
    feed(grantOf(3'000'000, 24));
    EXPECT_EQ(viewOf(second, "a").fps, 24u);
}

TEST_F(SessionCongestionTest, DeadlinePacingModeFollowsTheGrant) {
    struct Case {
        uint8_t deadline;
        uint32_t ratio;
        int32_t mode;
    };
    for (const Case c : {Case{0, 0, -1}, Case{0, 80, 0}, Case{1, 0, 1}, Case{1, 65, 1}}) {
        EncoderOutput g = grantOf(5'000'000 + c.ratio * 1000 + c.deadline, 30);
        g.deadline = c.deadline;
        g.deadlineRatio = c.ratio;
        feed(g);
        const TargetView v = viewOf(primaryCapture, "a");
        EXPECT_EQ(v.deadlineMode, c.mode) << int(c.deadline) << "/" << c.ratio;
        EXPECT_EQ(v.deadlineRatio, c.ratio) << int(c.deadline) << "/" << c.ratio;
    }
}

// ---- the keyframe-request callback ------------------------------------------------------------

TEST_F(SessionCongestionTest, KeyframesGoToEveryTargetUnlessItsOpenTransactionHoldsThemBack) {
    const int second = addSecondary(1);
    auto& controller = record("a").congestion;

    // A structural reason: every target, no recovery priority.
    controller.callKeyframeCallback("pipeline-reset");
    for (int id : {primaryCapture, second}) {
        const CaptureTargetInfo info = CaptureGetTargetInfo(id, "a");
        EXPECT_EQ(info.idrReason, "pipeline-reset") << id;
        EXPECT_EQ(info.idrPriorityUntilNs, 0) << id;
    }

    // A repair reason while the primary's transaction is open: the primary is held back and
    // its episode records why; the secondary, judged by its own transaction, gets its keyframe
    // with recovery priority.
    withSession(*host, "a", [](ViewerSession& s) {
        s.target.transaction.active = true;
        s.target.transaction.openedAtMs = steadyNow();
        s.target.transaction.expiresAtMs = steadyNow() + 600'000;
    });
    controller.callKeyframeCallback("fec");
    EXPECT_EQ(CaptureGetTargetInfo(primaryCapture, "a").idrReason, "pipeline-reset");
    EXPECT_EQ(CaptureGetTargetInfo(primaryCapture, "a").idrPriorityUntilNs, 0);
    EXPECT_EQ(CaptureGetTargetInfo(second, "a").idrReason, "fec");
    EXPECT_GT(CaptureGetTargetInfo(second, "a").idrPriorityUntilNs, 0);
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_EQ(s.target.transaction.suppressed, 1u);
        EXPECT_TRUE(s.target.episode.active);
        EXPECT_GT(s.target.episode.lastNoProgressMs, 0);
        EXPECT_EQ(s.secondaryCaptures[0].target.transaction.suppressed, 0u);
    });

    // Single flight off: the open transaction holds nothing back.
    withSession(*host, "a", [](ViewerSession& s) { s.recoverySingleFlight = false; });
    controller.callKeyframeCallback("fec");
    EXPECT_EQ(CaptureGetTargetInfo(primaryCapture, "a").idrReason, "fec");
    EXPECT_GT(CaptureGetTargetInfo(primaryCapture, "a").idrPriorityUntilNs, 0);

    // Not streaming: nothing is asked for.
    withSession(*host, "a", [](ViewerSession& s) { s.captureId = -1; });
    controller.callKeyframeCallback("topology");
    EXPECT_EQ(CaptureGetTargetInfo(second, "a").idrReason, "fec");
    withSession(*host, "a", [&](ViewerSession& s) { s.captureId = primaryCapture; });
}

// ---- the profile callback and republishing ----------------------------------------------------

class ProfileRecorder {
public:
    struct Call {
        std::string sid, name;
        int level = 0;
        double mbps = 0;
        int rtt = 0;
    };
    void install(HostController& host) {
        host.onSessionProfile = [this](const std::string& sid, const std::string& name, int level, double mbps,
                                       int rtt) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({sid, name, level, mbps, rtt});
        };
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

std::vector<json> profileInfos(const std::vector<json>& messages) {
    std::vector<json> out;
    for (const auto& m : messages)
        if (m.value("type", "") == "profile-info") out.push_back(m);
    return out;
}

TEST_F(SessionCongestionTest, AnAppliedTierIsAnnouncedToTheViewerAndTheInterface) {
    ProfileRecorder ui;
    ui.install(*host);
    auto& controller = record("a").congestion;
    // The floor tier ("WAN-2", index 8), as a tier move makes it current.
    controller.applyProfile(8, 0);
    const double mbps = controller.currentBitrate() / 1e6;
    const int rtt = static_cast<int>(std::lround(std::max(0.0, controller.rttTrendMs())));
    auto infos = profileInfos(sent.of("a"));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], json({{"type", "profile-info"},
                              {"profileName", "WAN-2"},
                              {"profileTier", 2},
                              {"profileMbps", mbps},
                              {"rttMs", rtt},
                              {"signalLevel", 2},
                              {"isWan", true}}));
    ASSERT_EQ(ui.calls().size(), 1u);
    EXPECT_EQ(ui.calls()[0].name, "WAN-2");
    EXPECT_EQ(ui.calls()[0].level, 2);
    withSession(*host, "a", [&](ViewerSession& s) {
        EXPECT_EQ(s.lastProfileName, "WAN-2");
        EXPECT_EQ(s.lastProfileTier, 2);
        EXPECT_DOUBLE_EQ(s.lastProfileMbps, mbps);
    });

    // No tier in force: level 0, not WAN.
    controller.reset();
    ASSERT_LT(controller.currentTierIndex(), 0);
    Peer::profile(*host, "a", "LAN-auto");
    infos = profileInfos(sent.of("a"));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].at("profileName"), "LAN-auto");
    EXPECT_EQ(infos[1].at("profileTier"), 0);
    EXPECT_EQ(infos[1].at("signalLevel"), 0);
    EXPECT_EQ(infos[1].at("isWan"), false);

    // A session that has gone still reaches the interface, with nothing known.
    Peer::profile(*host, "gone", "WAN-5");
    ASSERT_EQ(ui.calls().size(), 3u);
    EXPECT_EQ(ui.calls()[2].sid, "gone");
    EXPECT_EQ(ui.calls()[2].level, 0);
    EXPECT_EQ(ui.calls()[2].mbps, 0.0);
    EXPECT_EQ(profileInfos(sent.of("gone")).size(), 0u);

    // Without a peer connection nothing is sent, the record is still kept.
    withSession(*host, "a", [](ViewerSession& s) { s.channels.reset(); });
    Peer::profile(*host, "a", "LAN-other");
    EXPECT_EQ(profileInfos(sent.of("a")).size(), 2u);
    withSession(*host, "a", [](ViewerSession& s) { EXPECT_EQ(s.lastProfileName, "LAN-other"); });
}

TEST_F(SessionCongestionTest, TheStatusIsRepublishedOnlyWhenItMovedEnough) {
    auto& controller = record("a").congestion;
    controller.applyProfile(3, 0);
    controller.setRttEstimateMs(40);
    const double mbps = controller.currentBitrate() / 1e6;
    const std::string name = controller.currentTierName();
    const int level = 10 - controller.currentTierIndex();
    ASSERT_EQ(name, "WAN-7");
    const auto publishedAs = [&](int rtt, int64_t publishedAtMs) {
        withSession(*host, "a", [&](ViewerSession& s) {
            s.lastProfileName = name;
            s.lastProfileTier = level;
            s.lastProfileMbps = mbps;
            s.lastProfileRttMs = rtt;
            s.lastProfilePublishMs = publishedAtMs;
        });
    };
    struct Case {
        const char* name;
        int publishedRtt;
        bool longAgo;  // last published more than a second ago
        bool force;
        bool sent;
    };
    const Case cases[] = {
        {"RTT moved 4 ms", 36, true, false, false},
        {"RTT moved 5 ms after more than a second", 35, true, false, true},
        {"RTT moved 5 ms within the second", 45, false, false, false},
        {"first RTT", 0, false, false, true},
        {"nothing moved", 40, true, false, false},
        {"forced", 40, false, true, true},
    };
    for (const auto& c : cases) {
        publishedAs(c.publishedRtt, c.longAgo ? steadyNow() - 5000 : steadyNow() + 600'000);
        const size_t before = profileInfos(sent.of("a")).size();
        Peer::publish(*host, "a", "video-rtt", c.force);
        const auto infos = profileInfos(sent.of("a"));
        ASSERT_EQ(infos.size(), before + (c.sent ? 1 : 0)) << c.name;
        if (c.sent) {
            EXPECT_EQ(infos.back(), json({{"type", "profile-info"},
                                          {"profileName", name},
                                          {"profileTier", level},
                                          {"profileMbps", mbps},
                                          {"rttMs", 40},
                                          {"signalLevel", level},
                                          {"isWan", true}}))
                << c.name;
            withSession(*host, "a", [&](ViewerSession& s) { EXPECT_EQ(s.lastProfileRttMs, 40) << c.name; });
        }
    }
    // The bitrate moves it at once from 0.05 Mbit/s on, the name whatever else holds.
    for (const auto& [published, publishedName, expectSent] :
         {std::tuple{mbps - 0.04, name, false}, std::tuple{mbps - 0.06, name, true},
          std::tuple{mbps, std::string("WAN-6"), true}}) {
        publishedAs(40, steadyNow() + 600'000);
        withSession(*host, "a", [&](ViewerSession& s) {
            s.lastProfileMbps = published;
            s.lastProfileName = publishedName;
        });
        const size_t before = profileInfos(sent.of("a")).size();
        Peer::publish(*host, "a", "video-rtt", false);
        EXPECT_EQ(profileInfos(sent.of("a")).size(), before + (expectSent ? 1 : 0)) << published << " " << publishedName;
    }
}

// ---- capture notices: keyframes fired and recovery NACKs --------------------------------------

TEST_F(SessionCongestionTest, KeyframesFiredOpenReportAndCloseEachDisplaysTransaction) {
    addSecondary(1);
    const CaptureCallbacks primary = Peer::primaryHooks(*host);
    const CaptureCallbacks secondary = Peer::secondaryHooks(*host, 1);
    const auto txn = [&](bool onSecondary) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return onSecondary ? record("a").secondaryCaptures[0].target.transaction : record("a").target.transaction;
    };
    auto& controller = record("a").congestion;

    // The first single-flight keyframe opens the display's transaction, the next one leaves it.
    primary.onIdrFired("a", 9000, "fec");
    const auto opened = txn(false);
    EXPECT_TRUE(opened.active);
    EXPECT_EQ(opened.reason, "fec");
    EXPECT_EQ(opened.expiresAtMs - opened.openedAtMs, 2500);
    EXPECT_FALSE(txn(true).active);
    EXPECT_GT(controller.lastViewerRecoverySignalMs(), 0);  // confirmed to the controller
    primary.onIdrFired("a", 9100, "akf-retry");
    EXPECT_EQ(txn(false), opened);  // duplicate fire: unchanged

    // A secondary display's keyframe opens its own transaction and is not the controller's
    // business: the startup stays where it is.
    const int32_t startup = controller.startupState();
    secondary.onIdrFired("a", 5000, "bounded-no-progress");
    EXPECT_TRUE(txn(true).active);
    EXPECT_EQ(txn(true).reason, "bounded-no-progress");
    secondary.onIdrFired("a", 5000, "startup-initial");
    EXPECT_EQ(controller.startupState(), startup);
    EXPECT_FALSE(txn(true).active);  // a structural keyframe closes it
    EXPECT_EQ(txn(false), opened);

    // A structural keyframe on the primary closes the primary's.
    primary.onIdrFired("a", 9000, "pipeline-reset");
    EXPECT_FALSE(txn(false).active);
    EXPECT_EQ(txn(false), quorvin::RecoveryIdrTransaction{});

    // Integrity refreshes are stamped per display.
    primary.onIdrFired("a", 1, "bounded-integrity-refresh");
    secondary.onIdrFired("a", 1, "bounded-integrity-refresh");
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_GT(s.target.lastIntegrityRefreshFireMs, 0);
        EXPECT_GT(s.secondaryCaptures[0].target.lastIntegrityRefreshFireMs, 0);
    });

    // Single flight off: confirmed and logged, no transaction.
    withSession(*host, "a", [](ViewerSession& s) { s.recoverySingleFlight = false; });
    primary.onIdrFired("a", 9000, "fec");
    secondary.onIdrFired("a", 9000, "fec");
    EXPECT_FALSE(txn(false).active);
    EXPECT_FALSE(txn(true).active);

    // A target that is no session changes nothing.
    primary.onIdrFired("nobody", 1, "fec");
    secondary.onIdrFired("nobody", 1, "fec");
}

TEST_F(SessionCongestionTest, RecoveryNacksOfASecondaryDisplayCountOnThatDisplaysTransaction) {
    addSecondary(1);
    const CaptureCallbacks primary = Peer::primaryHooks(*host);
    const CaptureCallbacks secondary = Peer::secondaryHooks(*host, 1);
    // Both displays have an open transaction bound to its recovery keyframe.
    withSession(*host, "a", [](ViewerSession& s) {
        for (auto* t : {&s.target.transaction, &s.secondaryCaptures[0].target.transaction}) {
            t->active = true;
            t->openedAtMs = steadyNow();
            t->expiresAtMs = steadyNow() + 600'000;
        }
        s.target.transaction.seq = 11;
        s.secondaryCaptures[0].target.transaction.seq = 22;
    });
    secondary.onNackServed("a", 22, true);
    secondary.onNackServed("a", 22, false);
    secondary.onNackServed("a", 11, true);  // not this display's keyframe
    primary.onNackServed("a", 11, true);
    primary.onNackServed("a", 22, true);  // another frame on the primary: nothing
    withSession(*host, "a", [](ViewerSession& s) {
        const auto& p = s.target.transaction;
        const auto& q = s.secondaryCaptures[0].target.transaction;
        EXPECT_EQ(p.servedRepairs, 1u);
        EXPECT_EQ(p.missedRepairs, 0u);
        EXPECT_EQ(q.servedRepairs, 1u);
        EXPECT_EQ(q.missedRepairs, 1u);
        EXPECT_GT(q.lastRepairMs, 0);
    });

    // Single flight off: nothing is counted.
    withSession(*host, "a", [](ViewerSession& s) { s.recoverySingleFlight = false; });
    secondary.onNackServed("a", 22, true);
    withSession(*host, "a",
                [](ViewerSession& s) { EXPECT_EQ(s.secondaryCaptures[0].target.transaction.servedRepairs, 1u); });
}

// ---- the lock rule ----------------------------------------------------------------------------

// A dispatcher-like thread (session table, then controller), a probe-time-out-like worker and a
// relay-activation-like worker (controller entered without the table lock) drive one session's
// controller at once; its callbacks take the table lock. Were a callback run inside the
// controller lock, the dispatcher and a worker would wait on each other for good.
TEST_F(SessionCongestionTest, ThreeThreadsDrivingOneControllerNeverDeadlock) {
    addSecondary(1);
    auto& controller = record("a").congestion;
    constexpr int kRounds = 150;
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    const auto done = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        cv.notify_all();
    };

    std::thread dispatcher([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
            quorvin::CongestionFeedback fb;
            fb.framesOK = 30;
            fb.totalPackets = 300;
            fb.latePackets = static_cast<int32_t>(i % 7);
            const quorvin::ControllerDecision d = controller.handleFeedbackAndBuildDecision(fb);
            if (d.apply) controller.callApplyCallback(d.grant, d.applyReason);
            if (d.idr) controller.callKeyframeCallback(d.idrReason);
            controller.applyProfile(i % 8, 0);
            controller.wanApplyCurrentTier("dispatch");
        }
        done();
    });
    std::thread probeTimeout([&] {
        for (int i = 0; i < kRounds; ++i) {
            const int tier = controller.selectProfile(30.0 + i % 50, 0.0, 0.0);
            controller.applyProfile((tier + i) % 8, 0);
            controller.wanApplyCurrentTier("probe-timeout");
        }
        done();
    });
    std::thread relay([&] {
        for (int i = 0; i < kRounds; ++i) {
            {
                std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
                controller.setPathFamily(quorvin::PathFamily::Wan);
            }
            controller.applySoftTransition(7 - i % 8, 0);
            controller.applyToEncoder("relay-activation");
            controller.callKeyframeCallback("udp-relay");
            Peer::publish(*host, "a", "relay", true);
        }
        done();
    });

    bool allDone = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        allDone = cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished == 3; });
    }
    if (!allDone) {
        // The threads are stuck on each other's locks: nothing can end them.
        std::fprintf(stderr, "lock hammer: the three threads deadlocked\n");
        std::fflush(stderr);
        std::abort();
    }
    dispatcher.join();
    probeTimeout.join();
    relay.join();
    // The grants went through to the targets.
    EXPECT_GT(CaptureGetTargetInfo(primaryCapture, "a").bitrate, 0u);
    EXPECT_GT(profileInfos(sent.of("a")).size(), 0u);
}

}  // namespace
