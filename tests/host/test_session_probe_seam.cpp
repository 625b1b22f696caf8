// The session bandwidth probe at its own seam: a session table without a controller or capture
// engine, timers the test runs itself (so each wait the probe asks for is seen, and nothing runs
// on a clock), and a media route the test scripts. The RTT pings and their waits, what ends the
// pings, that a probe with nowhere to go ends at once in the fallback, and what of the viewer's
// answers is taken. (Where the datagrams go on a real socket: test_bandwidth_probe.cpp.)
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "congestion/stream_config.h"
#include "host/bandwidth_probe.h"
#include "host/session_table.h"

using nlohmann::json;
using quorvin::ProbePhase;
using quorvin::host::SessionBandwidthProbe;

namespace {

class SessionProbeSeam : public ::testing::Test {
protected:
    ViewerSession& addSession(const std::string& id, bool withChannel, bool streaming) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        if (withChannel) session->channels = std::make_unique<DataChannelManager>(true);
        session->streaming.store(streaming);
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    // Runs the oldest timer the probe asked for; false when none waits.
    bool runNextTimer() {
        if (timers_.empty()) return false;
        auto work = std::move(timers_.front().second);
        timers_.pop_front();
        work();
        return true;
    }
    SessionBandwidthProbe::Hooks hooks() {
        return {[this](int64_t delayMs, std::function<void()> work) {
                    delays_.push_back(delayMs);
                    timers_.emplace_back(delayMs, std::move(work));
                },
                [this](const ViewerSession&, const std::string& ip, int) {
                    askedAllowed_.push_back(ip);
                    return allowed_;
                },
                [this](const std::string& host, uint16_t, sockaddr_in&) {
                    askedResolve_.push_back(host);
                    return false;
                }};
    }

    quorvin::platform::ScopedManualClock clock_;
    std::deque<std::pair<int64_t, std::function<void()>>> timers_;
    std::vector<int64_t> delays_;
    std::vector<std::string> askedAllowed_;
    std::vector<std::string> askedResolve_;
    bool allowed_ = true;
    quorvin::host::SessionTable table_;
    SessionBandwidthProbe probe_{table_, hooks()};
};

}  // namespace

TEST_F(SessionProbeSeam, PingsGoOutAtTheirIntervalsAndTheMedianReachesTheController) {
    const auto& tuning = quorvin::cfg().stream;
    ViewerSession& s = addSession("s", true, true);
    ASSERT_TRUE(probe_.start("s", ProbePhase::Startup));
    EXPECT_EQ(s.probesStarted, 1u);
    const double answers[] = {20, 40, 35};
    for (int i = 0; i < tuning.rttPingCount; ++i) {
        ASSERT_TRUE(runNextTimer()) << i;
        EXPECT_EQ(s.rttPingsSent, static_cast<uint32_t>(i + 1));
        if (i < 3) {
            probe_.onRttPong("s", {{"type", "rtt-pong"},
                                   {"hostTime", quorvin::platform::clock().steadyMs() - static_cast<int64_t>(answers[i])}});
        }
    }
    // The first ping at once, the others an interval apart, then the settle wait.
    std::vector<int64_t> expected(1, 0);
    for (int i = 1; i < tuning.rttPingCount; ++i) expected.push_back(tuning.rttPingIntervalMs);
    expected.push_back(tuning.rttPingIntervalMs + tuning.rttPingSettleMs);
    EXPECT_EQ(delays_, expected);

    ASSERT_TRUE(runNextTimer());  // settled: the median, then the probe itself
    EXPECT_DOUBLE_EQ(s.probeRttMs, 35.0);
    EXPECT_EQ(s.congestion.rttEstimateMs(), 35);
    // No capture to send on: the all-zero fallback at once, nothing asked of the route.
    EXPECT_EQ(s.probeGeneration, 0u);
    EXPECT_FALSE(s.probeAwaitingAnswer);
    EXPECT_TRUE(askedAllowed_.empty());
    EXPECT_FALSE(runNextTimer());
}

TEST_F(SessionProbeSeam, PingsEndWhenTheSessionCannotTakeThem) {
    addSession("silent", false, true);
    EXPECT_FALSE(probe_.start("silent", ProbePhase::Startup)) << "no channel";
    EXPECT_FALSE(probe_.start("nobody", ProbePhase::Startup));
    EXPECT_TRUE(timers_.empty());

    ViewerSession& s = addSession("s", true, true);
    ASSERT_TRUE(probe_.start("s", ProbePhase::Reprobe));
    ASSERT_TRUE(runNextTimer());
    EXPECT_EQ(s.rttPingsSent, 1u);
    s.streaming.store(false);
    ASSERT_TRUE(runNextTimer());
    EXPECT_EQ(s.rttPingsSent, 1u) << "a session that stopped streaming gets no more pings";
    EXPECT_FALSE(runNextTimer()) << "and the phase ends";

    // A session removed between two pings ends the phase too.
    ASSERT_TRUE(probe_.start("s", ProbePhase::Reprobe));
    s.streaming.store(true);
    {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId.erase("s");
    }
    ASSERT_TRUE(runNextTimer());
    EXPECT_FALSE(runNextTimer());
}

TEST_F(SessionProbeSeam, TheProbeGoesNowhereTheRouteRefuses) {
    struct Case {
        const char* what;
        int captureId;
        std::string host;
        uint16_t port;
        bool allowed;
        bool askedRoute;
        bool askedResolve;
    };
    const Case cases[] = {
        {"no capture", -1, "127.0.0.1", 5000, true, false, false},
        {"a capture without the session's target", 3, "127.0.0.1", 5000, true, true, false},
        {"a third party", 3, "203.0.113.9", 5000, false, true, false},
        {"no port", 3, "127.0.0.1", 0, true, true, false},
    };
    for (const Case& c : cases) {
        ViewerSession& s = addSession(c.what, true, true);
        s.captureId = c.captureId;
        s.udpTargetHost = c.host;
        s.udpTargetPort = c.port;
        allowed_ = c.allowed;
        askedAllowed_.clear();
        askedResolve_.clear();
        probe_.fire(c.what, 50.0, ProbePhase::Reprobe);
        EXPECT_EQ(s.probeGeneration, 0u) << c.what;
        EXPECT_FALSE(s.probeAwaitingAnswer) << c.what;
        EXPECT_EQ(!askedAllowed_.empty(), c.askedRoute) << c.what;
        EXPECT_EQ(!askedResolve_.empty(), c.askedResolve) << c.what;
        EXPECT_TRUE(timers_.empty()) << c.what;
    }
}

TEST_F(SessionProbeSeam, AnswersAreTakenOnlyWhenAProbeWentOutAndPongsAreBounded) {
    ViewerSession& s = addSession("s", true, true);
    s.probeAwaitingAnswer = true;
    probe_.onResponse("s", {{"type", "probe-response"}, {"burstBps", 9e6}, {"sustainedBps", 8e6}, {"packets", 10}});
    EXPECT_TRUE(s.probeAwaitingAnswer) << "no probe went out: the answer is dropped";
    EXPECT_EQ(s.lastProbeSustainedBps, 0.0);

    s.probeGeneration = 1;
    probe_.onResponse("s", {{"type", "probe-response"}, {"burstBps", 9e6}, {"sustainedBps", 8e6}, {"packets", 10}});
    EXPECT_FALSE(s.probeAwaitingAnswer);
    EXPECT_DOUBLE_EQ(s.lastProbeSustainedBps, 8e6);
    EXPECT_DOUBLE_EQ(s.lastProbeBurstBps, 9e6);

    const int64_t now = quorvin::platform::clock().steadyMs();
    for (int i = 0; i < 80; ++i) probe_.onRttPong("s", {{"type", "rtt-pong"}, {"hostTime", now - 10}});
    EXPECT_EQ(s.rttSamples.size(), 64u);
    EXPECT_EQ(s.rttPongsReceived, 64u);
    probe_.onRttPong("nobody", {{"type", "rtt-pong"}, {"hostTime", now - 10}});
}
