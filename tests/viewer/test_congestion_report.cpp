// The viewer's congestion report at its own seam, on the manual clock: the report's fields
// against a golden, the early phase, the inactive window and the closed channel; and the
// keyframe the primary decoder awaits in vain, asked for again after 1 s and then every 1.5 s
// unless a recovery keyframe is still being repaired.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "viewer/congestion_report.h"

using nlohmann::json;
using quorvin::viewer::AwaitKeyframe;
using quorvin::viewer::CongestionReport;
using quorvin::viewer::MediaCounters;

namespace {

class CongestionReportCycle : public ::testing::Test {
protected:
    CongestionReport::Hooks hooks() {
        CongestionReport::Hooks h;
        h.hostReady = [this] { return hostReady.load(); };
        h.send = [this](const json& m) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(m);
        };
        h.takeFecStatistics = [] { return quorvin::FecDecoderStatistics{}; };
        h.recoveryKeyframePending = [this](const char*) { return repairing.load(); };
        h.requestKeyframe = [this](const char* reason) {
            std::lock_guard<std::mutex> lock(mutex);
            keyframes.emplace_back(reason);
        };
        h.presentationProvider = [] { return std::function<json()>{}; };
        return h;
    }
    json last() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.empty() ? json() : reports.back();
    }
    size_t sent() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }

    quorvin::platform::ScopedManualClock clock;
    MediaCounters m;
    AwaitKeyframe await;
    std::atomic<bool> hostReady{true};
    std::atomic<bool> repairing{false};
    std::mutex mutex;
    std::vector<json> reports;
    std::vector<std::string> keyframes;
    CongestionReport report{m, await, hooks()};
};

}  // namespace

TEST_F(CongestionReportCycle, TheReportGoldenOnTheManualClock) {
    await.awaiting = false;
    report.setStartMsForTests(clock->steadyMs());
    const auto golden = [](uint32_t ok, uint32_t rec, uint32_t fail, uint32_t late, uint32_t total, uint32_t drops,
                           uint32_t depth, double jitter) {
        return json({{"type", "congestion-feedback"}, {"fecFails", fail},        {"fecRecovers", rec},
                     {"framesOK", ok},                {"jitter", jitter},        {"latePackets", late},
                     {"totalPackets", total},         {"frameDrops", drops},     {"decodeQueueDepth", depth}});
    };

    // Early phase: no frame yet still reads as one, so the host does not see a dead stream.
    report.cycle();
    EXPECT_EQ(last(), golden(1, 0, 0, 0, 0, 0, 0, 0.0));

    m.framesOK = 28;
    m.fecRecovers = 3;
    m.fecFails = 1;
    m.latePackets = 2;
    m.totalPackets = 900;
    m.framesDropped = 4;
    m.decodeQueueDepth = 2;
    m.jitterMs = 12.345;
    clock->advanceMs(500);
    report.cycle();
    EXPECT_EQ(last(), golden(28, 3, 1, 2, 900, 4, 2, 12.3));
    EXPECT_EQ(last().dump(),
              R"({"decodeQueueDepth":2,"fecFails":1,"fecRecovers":3,"frameDrops":4,"framesOK":28,"jitter":12.3,)"
              R"("latePackets":2,"totalPackets":900,"type":"congestion-feedback"})");

    // Counters were taken; the depth and the jitter are levels and stay.
    m.jitterMs = 12.35;
    clock->advanceMs(5000);
    report.cycle();
    EXPECT_EQ(last(), golden(0, 0, 0, 0, 0, 0, 2, 12.4)) << "after 5 s an empty cycle reports 0";

    // While no window is key nothing is sent; the decoder counts restart, the drops add up.
    report.setActive(false);
    m.framesOK = 10;
    m.framesDropped = 3;
    const size_t before = sent();
    report.cycle();
    m.framesDropped += 2;
    report.cycle();
    EXPECT_EQ(sent(), before);
    report.setActive(true);
    report.cycle();
    EXPECT_EQ(last(), golden(0, 0, 0, 0, 0, 5, 2, 12.4));

    // Without the input channel the cycle is skipped and nothing is taken.
    hostReady = false;
    m.framesOK = 7;
    report.cycle();
    EXPECT_EQ(m.framesOK.load(), 7);
    EXPECT_TRUE(keyframes.empty());
}

TEST_F(CongestionReportCycle, AnAwaitedKeyframeIsAskedForAgainUnlessARepairIsPending) {
    report.setStartMsForTests(clock->steadyMs());
    await.awaiting = true;
    await.startMs = clock->steadyMs();
    await.reason = 0;  // no reason recorded: the bounded wait's
    await.noFrameRetryDueMs = clock->steadyMs() + 1000;

    report.cycle();
    EXPECT_TRUE(keyframes.empty()) << "not due yet";
    clock->advanceMs(1000);
    report.cycle();
    EXPECT_EQ(keyframes, std::vector<std::string>{awaitKeyframeReasonName(kAwaitReasonBoundedNoProgress)});
    EXPECT_EQ(await.noFrameRetryDueMs.load(), clock->steadyMs() + 1000) << "the first retry waits 1 s";

    // A recovery keyframe still being repaired holds the request back; the schedule goes on.
    repairing = true;
    await.reason = kAwaitReasonFec;
    clock->advanceMs(1000);
    report.cycle();
    EXPECT_EQ(keyframes.size(), 1u);
    EXPECT_EQ(await.noFrameRetryCount.load(), 2);
    EXPECT_EQ(await.noFrameRetryDueMs.load(), clock->steadyMs() + 1500) << "later retries wait 1.5 s";

    repairing = false;
    clock->advanceMs(1500);
    report.cycle();
    ASSERT_EQ(keyframes.size(), 2u);
    EXPECT_EQ(keyframes[1], awaitKeyframeReasonName(kAwaitReasonFec));

    // The keyframe came: the schedule is cleared and nothing more is asked.
    await.awaiting = false;
    report.cycle();
    EXPECT_EQ(await.noFrameRetryDueMs.load(), 0);
    EXPECT_EQ(await.noFrameRetryCount.load(), 0);
    clock->advanceMs(5000);
    report.cycle();
    EXPECT_EQ(keyframes.size(), 2u);
    EXPECT_EQ(sent(), 6u) << "every cycle reported";
}
