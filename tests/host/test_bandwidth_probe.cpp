// The bandwidth probe: sizes per RTT row and phase, the burst floor that never exceeds the
// probe, the datagrams with their header bytes on a real socket, RTT samples and their median,
// the RTT phase through the controller on the manual clock with scripted answers, and what the
// host hands the controller of the viewer's "probe-response" and "video-rtt-echo".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/bandwidth_probe.h"
#include "host/rtt_probe.h"
#include "base/clock.h"
#include "support/loopback_udp.h"
#include "test_capture_pipeline_support.h"
#include "test_session_support.h"
#include "test_host_controller_support.h"
#include "support/media_seal_support.h"

namespace qh = quorvin::host;
using nlohmann::json;
using quorvin::ProbePhase;
using quorvin::test::CapturePipelineTest;

TEST(ProbeSizing, EachRttRowAndPhaseGivesItsDatagramCounts) {
    const auto& tuning = quorvin::cfg().stream;
    struct Case {
        double rttMs;
        ProbePhase phase;
        bool minCapacity;
        int bytes, packets, burst, sustained;
    };
    const Case cases[] = {
        {29.9, ProbePhase::Reprobe, true, 512000, 427, 85, 342},
        {30.0, ProbePhase::Reprobe, true, 204800, 171, 34, 137},
        {99.0, ProbePhase::ForcedFloorReprobe, true, 204800, 171, 34, 137},
        {100.0, ProbePhase::Reprobe, true, 102400, 86, 17, 69},
        {250000.0, ProbePhase::Reprobe, true, 102400, 86, 17, 69},  // beyond every row
        {5.0, ProbePhase::Startup, true, 786432, 656, 131, 525},
        {5.0, ProbePhase::ValidationReprobe, true, 786432, 656, 131, 525},
        {5.0, ProbePhase::Startup, false, 512000, 427, 85, 342},
    };
    for (const auto& c : cases) {
        const auto p = qh::planProbe(c.rttMs, c.phase, c.minCapacity, tuning);
        EXPECT_EQ(p.probeBytes, c.bytes) << c.rttMs;
        EXPECT_EQ(p.packets, c.packets) << c.rttMs;
        EXPECT_EQ(p.burst, c.burst) << c.rttMs;
        EXPECT_EQ(p.sustained, c.sustained) << c.rttMs;
    }
    const auto table = qh::planProbe(50.0, ProbePhase::Reprobe, true, tuning);
    EXPECT_DOUBLE_EQ(table.designedSustainedBps, 1232.0 * 137 * 8 * 1000 / 200);
    EXPECT_DOUBLE_EQ(table.designedTotalBps, 1232.0 * 171 * 8 * 1000 / 200);
}

TEST(ProbeSizing, TheBurstFloorNeverExceedsTheProbeAndSustainedIsNeverNegative) {
    struct Case {
        int bytes, packets, burst, sustained;
    };
    const Case cases[] = {
        {28800, 24, 5, 19},  // a fifth is 4: the floor of 5
        {4800, 4, 4, 0},     // fewer datagrams than the floor: all of them are the burst
        {1, 1, 1, 0},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto p = qh::planProbeBytes(c.bytes, 1200, 200);
        EXPECT_EQ(p.packets, c.packets) << c.bytes;
        EXPECT_EQ(p.burst, c.burst) << c.bytes;
        EXPECT_EQ(p.sustained, c.sustained) << c.bytes;
        EXPECT_GE(p.designedSustainedBps, 0.0) << c.bytes;
    }
}

// The sustained datagrams are spread evenly over the designed duration, however many there are:
// the start-up probe's 525 go out within its 200 ms (whole milliseconds between them would
// stretch it to 525 ms with the video held, at a third of the designed rate). Without a
// duration they go one a millisecond. The count due at any moment agrees with the times.
TEST(ProbeSizing, TheSustainedPhaseSpreadsItsDatagramsOverTheDesignedDuration) {
    struct Case {
        int bytes, durationMs;
        int64_t secondUs, lastUs;  // when the second and the last sustained datagram are due
    };
    const Case cases[] = {
        {786432, 200, 380, 199619},  // 525 sustained
        {512000, 200, 584, 199415},  // 342
        {204800, 200, 1459, 198540}, // 137
        {102400, 200, 2898, 197101}, // 69
        {28800, 200, 10526, 189473}, // 19
        {102400, 0, 1000, 68000},    // 69, no duration
    };
    for (const Case& c : cases) {
        const auto plan = qh::planProbeBytes(c.bytes, 1200, c.durationMs);
        SCOPED_TRACE(plan.sustained);
        EXPECT_EQ(qh::sustainedDueUs(plan, 0), 0);
        EXPECT_EQ(qh::sustainedDueUs(plan, 1), c.secondUs);
        EXPECT_EQ(qh::sustainedDueUs(plan, plan.sustained - 1), c.lastUs);
        EXPECT_EQ(qh::sustainedDueBy(plan, -1), 0);
        EXPECT_EQ(qh::sustainedDueBy(plan, c.lastUs), plan.sustained);
        EXPECT_EQ(qh::sustainedDueBy(plan, 10'000'000), plan.sustained);
        for (int64_t at = 0; at <= c.lastUs + 1000; at += 97) {
            int due = 0;
            while (due < plan.sustained && qh::sustainedDueUs(plan, due) <= at) ++due;
            ASSERT_EQ(qh::sustainedDueBy(plan, at), due) << at;
        }
    }
    const auto none = qh::planProbeBytes(4800, 1200, 200);
    EXPECT_EQ(qh::sustainedDueBy(none, 1'000'000), 0) << "a probe without a sustained phase";
}

TEST(ProbeDatagrams, EveryDatagramOfARowArrivesSealedWithItsIndexTotalAndBurstCount) {
    uint16_t port = 0;
    const int rx = quorvin::test::openStampedLoopbackSocket(port, 1 << 22);
    ASSERT_GE(rx, 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const auto key = quorvin::test::testMediaKey();
    quorvin::MediaSealer sealer(key, quorvin::SealDirection::HostToViewer, quorvin::SealStream::Probe);
    quorvin::test::Opener viewer(key);
    for (const int bytes : {102400, 4800}) {
        const auto plan = qh::planProbeBytes(bytes, 1200, 200);
        EXPECT_EQ(qh::sendProbeDatagrams(sealer, tx, to, plan, 0, plan.burst, 0), plan.burst);
        EXPECT_EQ(qh::sendProbeDatagrams(sealer, tx, to, plan, plan.burst, plan.packets, 1), plan.sustained);
        // Nothing past the probe's end, whatever the caller asks.
        EXPECT_EQ(qh::sendProbeDatagrams(sealer, tx, to, plan, plan.packets, plan.packets + 5, 0), 0);
        std::vector<uint8_t> wire(2048);
        for (int i = 0; i < plan.packets; ++i) {
            pollfd p{rx, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 20000), 1) << i;
            const ssize_t n = ::recv(rx, wire.data(), wire.size(), 0);
            ASSERT_EQ(n, static_cast<ssize_t>(1232 + quorvin::kSealOverheadBytes)) << i;
            EXPECT_NE(wire[0], 0xFE) << "no probe header readable on the wire";
            const auto opened = viewer.open({wire.data(), static_cast<size_t>(n)});
            ASSERT_TRUE(opened) << i;
            const std::vector<uint8_t>& buf = *opened;
            ASSERT_EQ(buf.size(), 1232u) << i;
            EXPECT_EQ(buf[0], 0xFE);
            EXPECT_EQ(buf[1], i < plan.burst ? 1 : 2) << i;
            EXPECT_EQ(buf[2] | buf[3] << 8, i) << "index, little-endian";
            EXPECT_EQ(buf[4] | buf[5] << 8, plan.packets);
            EXPECT_EQ(buf[6] | buf[7] << 8, plan.burst);
            EXPECT_EQ(buf[8], 0xAA);
            EXPECT_EQ(buf[1231], 0xAA);
        }
        pollfd p{rx, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << "no datagram beyond the probe";
    }
    ::close(tx);
    ::close(rx);
}

TEST(RttSamples, PongsOutsideOneTo4999MsAndMistypedOnesAreDroppedTheMedianIsTheUpperMiddle) {
    const int64_t now = 100000;
    struct Case {
        json pong;
        std::optional<double> rtt;
    };
    const Case cases[] = {
        {{{"hostTime", now - 20}}, 20.0},
        {{{"hostTime", now - 4999}}, 4999.0},
        {{{"hostTime", now - 5000}}, std::nullopt},
        {{{"hostTime", now}}, std::nullopt},
        {{{"hostTime", now + 10}}, std::nullopt},
        {{{"hostTime", std::to_string(now - 20)}}, std::nullopt},
        {{{"hostTime", 1e300}}, std::nullopt},
        {{{"seq", 1}}, std::nullopt},
        {json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qh::rttFromPong(c.pong, now), c.rtt) << c.pong.dump();

    EXPECT_EQ(qh::medianRtt({20, 40, 35}), 35.0);
    EXPECT_EQ(qh::medianRtt({20, 40}), 40.0);
    EXPECT_EQ(qh::medianRtt({}), std::nullopt);
    EXPECT_EQ(qh::roundRttMs(34.5), 35);
    EXPECT_EQ(qh::roundRttMs(std::nan("")), 0);
}

// The RTT phase on the manual clock: three pings 50 ms apart, the answers that come back
// within the wait, their median handed to the session's controller, and (without a capture)
// the fallback result that ends the probe without a datagram.
TEST(RttPhase, ScriptedAnswersGiveTheControllerTheirMedian) {
    quorvin::platform::ScopedManualClock clock;
    HostController host;
    quorvin::test::addSession(host, "s");
    quorvin::test::withSession(host, "s", [](ViewerSession& s) {
        s.channels = std::make_unique<DataChannelManager>(true);
        s.streaming.store(true);
    });
    const auto pings = [&] {
        uint32_t n = 0;
        quorvin::test::withSession(host, "s", [&](ViewerSession& s) { n = s.rttPingsSent; });
        return n;
    };
    HostControllerTestPeer::probe(host).start("s", ProbePhase::Startup);
    const double answers[] = {20, 40, 35};
    for (int i = 0; i < 3; ++i) {
        // Each ping goes out when its turn comes on the clock, and is answered at once.
        // (The clock moves a millisecond at a time until it has, well inside the 1 s wait.)
        ASSERT_TRUE(quorvin::test::eventually([&] {
            if (pings() == static_cast<uint32_t>(i + 1)) return true;
            clock->advanceMs(1);
            return false;
        })) << i;
        const int64_t now = quorvin::platform::clock().steadyMs();
        HostControllerTestPeer::probe(host).onRttPong("s", {{"type", "rtt-pong"}, {"hostTime", now - static_cast<int64_t>(answers[i])}});
    }
    // An answer outside the window counts for nothing.
    HostControllerTestPeer::probe(host).onRttPong("s", {{"type", "rtt-pong"}, {"hostTime", quorvin::platform::clock().steadyMs() - 6000}});
    ASSERT_TRUE(quorvin::test::eventually([&] {
        clock->advanceMs(10);
        bool done = false;
        // Settled, and the probe's result handed on: the RTT is stored before the fallback
        // result is handed to the controller, outside the table's lock.
        quorvin::test::withSession(host, "s", [&](ViewerSession& s) {
            done = s.probeRttMs != 0.0 && s.congestion.currentTierIndex() >= 0;
        });
        return done;
    }));
    quorvin::test::withSession(host, "s", [](ViewerSession& s) {
        EXPECT_EQ(s.rttSamples.size(), 3u);
        EXPECT_DOUBLE_EQ(s.probeRttMs, 35.0);
        EXPECT_EQ(s.congestion.rttEstimateMs(), 35);
        // No capture: the controller got the all-zero result at once and nothing is in flight.
        EXPECT_EQ(s.probeGeneration, 0u);
        EXPECT_FALSE(s.probeAwaitingAnswer);
        EXPECT_EQ(s.congestion.currentTierIndex(), 0) << "the start-up probe without a result pins the top tier";
    });
    host.stop();
}

// The probe goes only where the media may go, to an address it could resolve: a third party,
// a port of the viewer's that never answered, or a name that does not resolve takes the
// all-zero fallback at once (no datagram, nothing in flight); the port that answered gets the burst.
TEST_F(CapturePipelineTest, ProbeDatagramsGoOnlyToAResolvedDestinationTheViewerIsKnownBy) {
    addViewer("a");  // the server saw it at 127.0.0.1
    HostControllerTestPeer::pipeline(*host).start("a");
    uint16_t port = 0;
    const int rx = quorvin::test::openStampedLoopbackSocket(port, 1 << 22);
    ASSERT_GE(rx, 0);
    const auto fire = [&](const std::string& target) {
        quorvin::test::withSession(*host, "a", [&](ViewerSession& s) {
            s.udpTargetHost = target;
            s.udpTargetPort = port;
        });
        HostControllerTestPeer::probe(*host).fire("a", 50.0, ProbePhase::Reprobe);
        uint32_t generation = 0;
        quorvin::test::withSession(*host, "a", [&](ViewerSession& s) { generation = s.probeGeneration; });
        return generation;
    };
    EXPECT_EQ(fire("203.0.113.9"), 0u) << "a third party";
    EXPECT_EQ(fire("relay.invalid"), 0u) << "an unresolvable name is not 0.0.0.0";
    EXPECT_EQ(fire(""), 0u);
    EXPECT_EQ(fire("127.0.0.1"), 0u) << "the viewer's own address, on a port that never answered";
    quorvin::test::withSession(*host, "a", [&](ViewerSession& s) {
        s.punchAnsweredIp = "127.0.0.1";
        s.punchAnsweredPort = port;
    });
    EXPECT_EQ(fire("127.0.0.1"), 1u);
    // The burst (34 datagrams of the 50 ms row) arrives at the viewer's socket, sealed under the
    // session's key.
    std::optional<quorvin::MediaKey> key;
    quorvin::test::withSession(*host, "a", [&](ViewerSession& s) { key = s.mediaKey; });
    ASSERT_TRUE(key);
    quorvin::test::Opener viewer(*key);
    std::vector<uint8_t> buf(2048);
    int probes = 0;
    while (probes < 34) {
        pollfd p{rx, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << probes;
        const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
        const auto plain = n > 0 ? viewer.open({buf.data(), static_cast<size_t>(n)}) : std::nullopt;
        probes += plain && plain->size() == 1232 && (*plain)[0] == 0xFE;
    }
    ::close(rx);
}

namespace {

// Timers the test runs itself: each at its own deadline on the manual clock, in deadline order.
class ScriptedTimers {
public:
    explicit ScriptedTimers(quorvin::platform::ManualClock& clock) : clock_(clock) {}
    void after(int64_t delayMs, std::function<void()> work) {
        timers_.push_back({clock_.steadyNs() + delayMs * 1'000'000, next_++, std::move(work)});
    }
    // Runs every timer due by `untilNs`, those they add included, then leaves the clock there.
    void runUntil(int64_t untilNs) {
        for (;;) {
            const auto first = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.atNs != b.atNs ? a.atNs < b.atNs : a.order < b.order;
            });
            if (first == timers_.end() || first->atNs > untilNs) break;
            Timer t = std::move(*first);
            timers_.erase(first);
            if (t.atNs > clock_.steadyNs()) clock_.advanceNs(t.atNs - clock_.steadyNs());
            t.work();
        }
        if (untilNs > clock_.steadyNs()) clock_.advanceNs(untilNs - clock_.steadyNs());
    }

private:
    struct Timer {
        int64_t atNs;
        uint64_t order;
        std::function<void()> work;
    };
    quorvin::platform::ManualClock& clock_;
    std::vector<Timer> timers_;
    uint64_t next_ = 0;
};

// The manual clock is in place before the pipeline fixture's host starts, and stays after it.
struct ManualClockFirst {
    quorvin::platform::ScopedManualClock clock;
};
class ProbePacingTest : public ManualClockFirst, public CapturePipelineTest {
protected:
    // Viewer "a" streaming to a loopback socket of the test's; its descriptor (negative when it
    // could not be opened) and port.
    int streamToLoopback(uint16_t& port) {
        addViewer("a");
        HostControllerTestPeer::pipeline(*host).start("a");
        const int rx = quorvin::test::openStampedLoopbackSocket(port, 1 << 22);
        quorvin::test::withSession(*host, "a", [&](ViewerSession& s) {
            s.udpTargetHost = "127.0.0.1";
            s.udpTargetPort = port;
        });
        return rx;
    }
    // Adds the probe datagrams at `rx` (sealed under `viewer`'s key) to `received` once `atLeast`
    // have come (a bounded wait), with any others already there; the new count.
    static int countProbeDatagrams(int rx, quorvin::test::Opener& viewer, int& received, int atLeast) {
        std::vector<uint8_t> buf(2048);
        for (;;) {
            pollfd p{rx, POLLIN, 0};
            if (::poll(&p, 1, received < atLeast ? 30000 : 0) != 1) break;
            const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
            const auto plain = n > 0 ? viewer.open({buf.data(), static_cast<size_t>(n)}) : std::nullopt;
            received += plain && plain->size() == 1232 && (*plain)[0] == 0xFE;
        }
        return received;
    }
    // A probe's hooks: its timers on the test's script, every send allowed, every target on loopback.
    static qh::SessionBandwidthProbe::Hooks loopbackProbeHooks(ScriptedTimers& timers) {
        return {[&timers](int64_t delayMs, std::function<void()> work) { timers.after(delayMs, std::move(work)); },
                [](const ViewerSession&, const std::string&, int) { return true; },
                [](const std::string&, uint16_t p, sockaddr_in& out) {
                    out = {};
                    out.sin_family = AF_INET;
                    out.sin_port = htons(p);
                    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    return true;
                }};
    }
};

}  // namespace

// The probe holds the target's sender for the quiet time, the burst, the gap and the designed
// sustained duration, and no longer; meanwhile the sustained datagrams that went out are exactly
// those due by the clock. (With whole milliseconds between them, this row's 342 went out one a
// millisecond: the sender was held 342 ms instead of 200, and the viewer measured a rate 40 %
// below the designed one.)
TEST_F(ProbePacingTest, TheSustainedPhaseFollowsTheClockAndReleasesTheSenderOnTime) {
    uint16_t port = 0;
    const int rx = streamToLoopback(port);
    ASSERT_GE(rx, 0);
    const auto link = CaptureGetUdpTarget(captureOf("a"), "a");
    ASSERT_TRUE(link);
    ScriptedTimers timers(*clock);
    qh::SessionBandwidthProbe probe(HostControllerTestPeer::sessions(*host), loopbackProbeHooks(timers));
    const auto plan = qh::planProbe(20.0, ProbePhase::Reprobe, true, quorvin::cfg().stream);
    ASSERT_EQ(plan.burst, 85);
    ASSERT_EQ(plan.sustained, 342);
    int received = 0;
    std::optional<quorvin::MediaKey> key;
    quorvin::test::withSession(*host, "a", [&](ViewerSession& s) { key = s.mediaKey; });
    ASSERT_TRUE(key);
    quorvin::test::Opener viewer(*key);
    // The probe datagrams at the socket (sealed under the session's key) once `atLeast` have
    // come (a bounded wait), with any others already there.
    const auto arrived = [&](int atLeast) { return countProbeDatagrams(rx, viewer, received, atLeast); };
    const int64_t fireNs = clock->steadyNs();
    const auto at = [&](int64_t ms) { timers.runUntil(fireNs + ms * 1'000'000); };
    probe.fire("a", 20.0, ProbePhase::Reprobe);
    EXPECT_TRUE(link->sendState.probeActive.load());
    at(199);
    EXPECT_EQ(arrived(0), 0) << "the quiet time";
    at(200);
    EXPECT_EQ(arrived(85), 85) << "the burst";
    at(250);
    EXPECT_EQ(arrived(86), 86) << "the first sustained datagram";
    at(350);
    const int half = qh::sustainedDueBy(plan, 100'000);
    EXPECT_EQ(half, 172) << "the first and one for each 200/342 ms since";
    EXPECT_EQ(arrived(85 + half), 85 + half) << "half of the sustained phase";
    at(449);
    EXPECT_EQ(arrived(85 + qh::sustainedDueBy(plan, 199'000)), 85 + qh::sustainedDueBy(plan, 199'000));
    EXPECT_TRUE(link->sendState.probeActive.load());
    at(450);
    EXPECT_EQ(arrived(plan.packets), plan.packets);
    EXPECT_FALSE(link->sendState.probeActive.load()) << "the sender is free once the sustained phase ends";
    quorvin::test::withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_FALSE(s.probeInFlight);
        EXPECT_EQ(s.lastProbeDurationMs, 450);
    });
    ::close(rx);
}

// A move to the relay re-keys the route while a probe runs: the probe's datagrams would go out
// under the key the viewer has let go and read as loss. It stops at the switch instead, frees
// the sender, and what the viewer answers about it picks no tier.
TEST_F(ProbePacingTest, AProbeTheRouteIsReKeyedUnderStopsAndItsAnswerPicksNoTier) {
    uint16_t port = 0;
    const int rx = streamToLoopback(port);
    ASSERT_GE(rx, 0);
    const auto link = CaptureGetUdpTarget(captureOf("a"), "a");
    ASSERT_TRUE(link);
    ScriptedTimers timers(*clock);
    qh::SessionBandwidthProbe probe(HostControllerTestPeer::sessions(*host), loopbackProbeHooks(timers));
    std::optional<quorvin::MediaKey> key;
    quorvin::test::withSession(*host, "a", [&](ViewerSession& s) { key = s.mediaKey; });
    ASSERT_TRUE(key);
    quorvin::test::Opener viewer(*key);
    int received = 0;
    const auto arrived = [&](int atLeast) { return countProbeDatagrams(rx, viewer, received, atLeast); };
    const int64_t fireNs = clock->steadyNs();
    const auto at = [&](int64_t ms) { timers.runUntil(fireNs + ms * 1'000'000); };
    probe.fire("a", 20.0, ProbePhase::Reprobe);
    at(200);
    ASSERT_EQ(arrived(85), 85) << "the burst";
    // The relay's key is adopted between the burst and the sustained phase.
    quorvin::test::withSession(*host, "a", [&](ViewerSession& s) {
        quorvin::MediaKey relayKey = *s.mediaKey;
        relayKey.key[0] ^= 0x42;
        s.mediaKey = relayKey;
        s.mediaSealing = std::make_shared<quorvin::SealingKey>(relayKey, quorvin::SealDirection::HostToViewer);
    });
    at(450);
    EXPECT_FALSE(link->sendState.probeActive.load()) << "the sender is free";
    EXPECT_EQ(arrived(0), 85) << "nothing more under the key let go";
    quorvin::test::withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_FALSE(s.probeInFlight);
        EXPECT_TRUE(s.probeStoppedByRekey);
    });
    HostControllerTestPeer::controlMessage(
        *host, "a", {{"type", "probe-response"}, {"burstBps", 40e6}, {"sustainedBps", 1e6}, {"packets", 85}});
    quorvin::test::withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_EQ(s.lastProbeSustainedBps, 0.0) << "the switch's loss is no measurement";
        EXPECT_FALSE(s.probeAwaitingAnswer);
    });
    ::close(rx);
}

// "probe-response" is the viewer's word about the link: a rate that is not a finite,
// non-negative number counts as nothing measured, a rate beyond 32 bits is capped below "no
// cap" before anything converts it, and a session that never sent a probe datagram takes no
// answer at all (else a viewer could pick its own tier whenever it liked). An answer that
// comes late to a probe that did go out is still a measurement.
TEST(ProbeAnswers, ViewerRatesAreClampedAndOnlyFiredProbesAreAnswered) {
    quorvin::platform::ScopedManualClock clock;
    const double below = static_cast<double>(quorvin::kNoCap - 1u);
    struct Case {
        const char* name;
        json answer;
        uint32_t generation;  // probes sent to the session
        double sustained;     // as the session keeps it
        int tier;             // -1: no tier chosen
    };
    const Case cases[] = {
        {"negative", {{"burstBps", -5e6}, {"sustainedBps", -5e6}, {"packets", 200}}, 1, 0.0, 0},
        {"NaN", {{"burstBps", std::nan("")}, {"sustainedBps", std::nan("")}, {"packets", 200}}, 1, 0.0, 0},
        {"infinite", {{"sustainedBps", HUGE_VAL}, {"packets", 200}}, 1, 0.0, 0},
        {"2^32", {{"burstBps", 4294967296.0}, {"sustainedBps", 4294967296.0}, {"packets", 200}}, 1, below, 0},
        {"huge", {{"sustainedBps", 1e300}, {"designedSustainedBps", 1e300}, {"packets", 200}}, 1, below, 0},
        {"missing", json::object(), 1, 0.0, 0},
        {"a real answer", {{"burstBps", 12e6}, {"sustainedBps", 12e6}, {"packets", 200}}, 1, 12e6, 1},
        {"no probe fired", {{"burstBps", 12e6}, {"sustainedBps", 12e6}, {"packets", 200}}, 0, 0.0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostController host;
        quorvin::test::addSession(host, "s");
        quorvin::test::withSession(host, "s", [&](ViewerSession& s) {
            s.probeGeneration = c.generation;
            s.probeExpectedPackets = c.generation != 0 ? 200 : 0;
            s.probeDesignedSustainedBps = 30e6;
            // The answer wait already ran out: a late answer to a fired probe still counts.
            s.probeAwaitingAnswer = false;
        });
        json message = c.answer;
        message["type"] = "probe-response";
        HostControllerTestPeer::controlMessage(host, "s", message);
        quorvin::test::withSession(host, "s", [&](ViewerSession& s) {
            EXPECT_EQ(s.lastProbeSustainedBps, c.sustained);
            EXPECT_LE(s.lastProbeBurstBps, below);
            EXPECT_EQ(s.congestion.currentTierIndex(), c.tier);
            EXPECT_EQ(s.congestion.probeState(), c.generation != 0 ? quorvin::kProbeStateDone : quorvin::kProbeStatePending);
            EXPECT_LE(s.congestion.lastLiveBudget().probeCap, quorvin::kNoCap);
        });
        host.stop();
    }
}

// "video-rtt-echo" carries the host's wall-clock stamp as decimal text; the controller's RTT
// follows the echoes that are 1..5000 ms old, and a stamp that is not a number ends the handling
// before it reaches the controller.
TEST(VideoRttEcho, EchoesMoveTheControllersRttAndBadStampsChangeNothing) {
    quorvin::platform::ScopedManualClock clock;
    HostController host;
    quorvin::test::addSession(host, "s");
    const auto stamp = [&](int64_t ageMs) { return std::to_string(quorvin::platform::clock().wallMs() - ageMs); };
    EXPECT_NO_THROW(
        HostControllerTestPeer::controlMessage(host, "s", {{"type", "video-rtt-echo"}, {"hostTimestamp", "abc"}}));
    HostControllerTestPeer::controlMessage(host, "s", {{"type", "video-rtt-echo"}, {"hostTimestamp", ""}});
    HostControllerTestPeer::controlMessage(host, "s", {{"type", "video-rtt-echo"}});
    HostControllerTestPeer::controlMessage(host, "s", {{"type", "video-rtt-echo"}, {"hostTimestamp", stamp(6000)}});
    HostControllerTestPeer::controlMessage(host, "nobody", {{"type", "video-rtt-echo"}, {"hostTimestamp", stamp(40)}});
    quorvin::test::withSession(host, "s", [](ViewerSession& s) {
        EXPECT_EQ(s.congestion.rttTrendMs(), 0.0);
        EXPECT_EQ(s.congestion.rttEstimateMs(), 80);
    });
    HostControllerTestPeer::controlMessage(host, "s", {{"type", "video-rtt-echo"}, {"hostTimestamp", stamp(140)}});
    quorvin::test::withSession(host, "s", [](ViewerSession& s) {
        EXPECT_EQ(s.congestion.rttTrendMs(), 140.0);
        EXPECT_EQ(s.congestion.rttEstimateMs(), 140);
    });
    host.stop();
}
