// Viewer-supplied report values and probe rates are clamped before any arithmetic.
#include <cmath>
#include <deque>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "congestion/congestion_controller.h"
#include "congestion/feedback_report.h"
#include "base/clock.h"

namespace quorvin {
namespace {

using nlohmann::json;

TEST(FeedbackReportTest, CountsReadAsClampedNonNegativeIntegers) {
    struct Case {
        json value;
        int32_t expected;
    };
    // Fractions are cut toward zero, so 3.9 gives 3. Large values have to be bounded before the
    // conversion, since turning an out-of-range double into an integer is undefined. The largest
    // uint64 must reach the cap; read as signed it would be -1 and give 0. Text, booleans, null
    // and arrays count as 0 and are not converted.
    const Case cases[] = {
        {json(12), 12},
        {json(0), 0},
        {json(-3), 0},
        {json(3.9), 3},
        {json(-0.5), 0},
        {json(1e12), kMaxReportedCount},
        {json(int64_t{99999999999}), kMaxReportedCount},
        {json(uint64_t{18446744073709551615u}), kMaxReportedCount},
        {json("17"), 0},
        {json(true), 0},
        {json(nullptr), 0},
        {json::array({1}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(readReportedCount(c.value), c.expected);
    }
}

TEST(FeedbackReportTest, MessageParsesEightKeysWithMissingOnesZero) {
    // fecRecovers is left out, one count is negative, one is a floating-point number above the cap
    // and one is a number in quotes, so each way of repairing a field shows up in a single
    // message.
    const json msg = json::parse(R"({"type":"congestion-feedback","fecFails":2,"framesOK":28,
        "jitter":3.25,"latePackets":-1,"totalPackets":700,"frameDrops":1e9,"decodeQueueDepth":"3"})");
    const CongestionFeedback fb = parseCongestionFeedback(msg);
    EXPECT_EQ(fb.fecFails, 2);
    EXPECT_EQ(fb.fecRecovers, 0);
    EXPECT_EQ(fb.framesOK, 28);
    EXPECT_DOUBLE_EQ(fb.jitter, 3.25);
    EXPECT_EQ(fb.latePackets, 0);
    EXPECT_EQ(fb.totalPackets, 700);
    EXPECT_EQ(fb.frameDrops, kMaxReportedCount);
    EXPECT_EQ(fb.decodeQueueDepth, 0);
    EXPECT_FALSE(fb.viewerFrozen);

    EXPECT_EQ(readReportedJitter(json(-2.0)), 0.0);
    EXPECT_EQ(readReportedJitter(json(1e9)), kMaxReportedJitterMs);
    // A message that is no object must give zeros and not an exception, which nlohmann's value()
    // would throw on an array.
    const CongestionFeedback empty = parseCongestionFeedback(json::array());
    EXPECT_EQ(empty.framesOK, 0);
}

TEST(FeedbackReportTest, RatiosStayInUnitRange) {
    EXPECT_EQ(lossRatio(0, 0), 0.0);
    EXPECT_EQ(lossRatio(5, 10), 0.5);
    EXPECT_EQ(lossRatio(50, 10), 1.0);
    EXPECT_EQ(lossRatio(-5, 10), 0.0);
    EXPECT_EQ(lateRatio(30, 10), 1.0);
    EXPECT_EQ(lateRatio(-30, 10), 0.0);
    EXPECT_EQ(lateRatio(3, 0), 0.0);
    // NaN compares false with everything, so a plain lower and upper bound could let it through.
    EXPECT_EQ(clampUnitRatio(std::numeric_limits<double>::quiet_NaN()), 0.0);

    // Entries with counts that would overflow a 32-bit sum: each is clamped, the sum is 64-bit.
    std::deque<FeedbackEntry> history;
    const int32_t big = std::numeric_limits<int32_t>::max();
    // These entries lie at 1000 to 1700 ms, inside the 5 s window that ends at 5000 but outside
    // the 1 s one.
    for (int i = 0; i < 8; ++i) history.push_back(FeedbackEntry{big, big, big, 1000 + i * 100});
    history.push_back(FeedbackEntry{big, 0, 0, 5000});  // the newest: all failures
    const double loss = windowLoss(history, 5000, 5000);
    EXPECT_GT(loss, 0.0);
    EXPECT_LE(loss, 1.0);
    EXPECT_DOUBLE_EQ(windowLoss(history, 5000, 1000), 1.0) << "only the newest entry is within 1 s";
    // Every count is clamped to the same cap, so count in caps: the eight old entries give 8
    // failures out of 24, the newest 1 out of 1, together 9 / 25.
    EXPECT_DOUBLE_EQ(loss, 9.0 / 25.0);
}

TEST(FeedbackReportTest, ProbedRatesAreFiniteNonNegativeAndBelowNoCap) {
    struct Case {
        double in;
        double expected;
    };
    // Infinity is treated as unreadable and gives 0, while a finite but huge rate is cut to one
    // below kNoCap, so that it can never equal that value.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
        {std::numeric_limits<double>::infinity(), 0.0},
        {-std::numeric_limits<double>::infinity(), 0.0},
        {-1.0, 0.0},
        {0.0, 0.0},
        {9.5e6, 9.5e6},
        {1e20, static_cast<double>(kNoCap - 1u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizeProbedRate(c.in), c.expected);
    }
    // The integer form keeps the same bounds and drops the fraction; a direct cast of NaN or 1e20
    // would be undefined.
    EXPECT_EQ(rateToU32(1e20), kNoCap - 1u);
    EXPECT_EQ(rateToU32(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(rateToU32(1234.9), 1234u);
}

// The sender queue age the LAN step's queue signals read comes from the host's sender evidence
// of the round: an old queue that persists over reports stresses a link showing no loss at all,
// a young one leaves it healthy.
TEST(FeedbackIngestTest, TheHostsSenderQueueAgeReachesTheLanStep) {
    platform::ScopedManualClock clock;
    // Each run builds its own controller, so nothing from the young queue carries over to the old
    // one, although both share the clock.
    const auto run = [&](uint32_t queueAgeMs) {
        CongestionController ctrl{CongestionSwitches{}};
        SenderGovernorInput evidence;
        evidence.worst.queueAgeMs = queueAgeMs;
        CongestionFeedback clean;
        // No failures, drops or late packets are reported, which leaves the queue age as the sole
        // difference between the runs.
        clean.framesOK = 30;
        clean.totalPackets = 600;
        for (int i = 0; i < 8; ++i) {
            // The evidence goes in before the report, because the decision step reads what the
            // host has stored by then.
            ctrl.updateSenderGovernorV2(evidence);
            ctrl.handleFeedbackAndBuildDecision(clean);
            clock->advanceMs(500);
        }
        return ctrl.lanStatus().netState;
    };
    EXPECT_EQ(run(10), HEALTHY);
    EXPECT_NE(run(120), HEALTHY);
}

}  // namespace
}  // namespace quorvin
