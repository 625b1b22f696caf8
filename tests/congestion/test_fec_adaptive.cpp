// The adaptive FEC rule: the loss table, the CONGESTED cap, the late filter and the lowering hold.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "congestion/adaptive_fec.h"

namespace quorvin {
namespace {

const AdaptiveStreamingConfig& table() {
    static const StreamConfig config = buildStreamConfig([](const char*) -> const char* { return nullptr; });
    return config.stream;
}

TEST(AdaptiveFecTest, TableCapAndLateFilter) {
    struct Case {
        const char* label;
        double loss5s;
        double late;
        bool congested;
        int current;
        int tableIndex;
        int target;
    };
    const Case cases[] = {
        {"clean", 0.0, 0.0, false, 33, 0, 20},
        {"row bound is exclusive", 0.005, 0.0, false, 20, 1, 25},
        {"congested 0.006: table 25, cap 25", 0.006, 0.0, true, 20, 1, 25},
        {"congested 0.05: table 40 capped", 0.05, 0.0, true, 20, 3, 25},
        {"healthy 0.05", 0.05, 0.0, false, 20, 3, 40},
        {"heavy loss", 0.5, 0.0, false, 20, 4, 50},
        {"late filter keeps 20", 0.01, 0.08, false, 20, 2, 20},
        {"late filter never lowers by itself", 0.01, 0.08, false, 40, 2, 33},
        {"real loss ends the late filter", 0.02, 0.08, false, 20, 2, 33},
        {"unreadable loss", std::numeric_limits<double>::quiet_NaN(), 0.0, false, 20, -1, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FecInputs in;
        in.loss5s = c.loss5s;
        in.lateAverage = c.late;
        in.congested = c.congested;
        in.currentPercent = c.current;
        const FecDecision d = decideAdaptiveFec(in, table());
        EXPECT_EQ(d.tableIndex, c.tableIndex);
        EXPECT_EQ(d.target, c.target);
        if (c.target > c.current) {
            EXPECT_EQ(d.newPercent, c.target) << "a raise is taken at once";
        }
    }
}

TEST(AdaptiveFecTest, LoweringWaitsMoreThanFiveSecondsAndARaiseRestartsTheHold) {
    // Each step: 5 s loss at a time; expected percent after it.
    struct Step {
        int64_t atMs;
        double loss5s;
        int percent;
    };
    const Step steps[] = {
        {0, 0.02, 33},      // raise from 20 at once
        {1000, 0.0, 33},    // lower wish: the hold starts
        {6000, 0.0, 33},    // exactly 5 s: not yet
        {6001, 0.0, 20},    // more than 5 s: lowered
        {7000, 0.02, 33},   // raise again
        {8000, 0.0, 33},    // new hold from 8000
        {9000, 0.04, 40},   // a raise in between clears it
        {10000, 0.0, 40},   // the hold starts over here
        {14000, 0.0, 40},
        {15001, 0.0, 20},
        {16000, 0.006, 25}, // raise
        {17000, 0.0, 25},   // hold starts
        {18000, 0.006, 25}, // an equal target clears the hold
        {22500, 0.0, 25},   // so 5.5 s after the first wish nothing happens yet
        {27501, 0.0, 20},
    };
    int32_t percent = 20;
    int64_t hold = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        FecInputs in;
        in.loss5s = s.loss5s;
        in.currentPercent = percent;
        in.lowerHoldUntilMs = hold;
        in.nowMs = s.atMs;
        const FecDecision d = decideAdaptiveFec(in, table());
        percent = d.newPercent;
        hold = d.newLowerHoldUntilMs;
        EXPECT_EQ(percent, s.percent);
    }
}

}  // namespace
}  // namespace quorvin
