// The viewer's per-display presentation entries: reading them from JSON, the caps chosen from
// the peak present wait and the viewer's suggestion, and the upstream-starved refresh spacing.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "congestion/presentation_pressure.h"

namespace quorvin {
namespace {

using viewer_presentation::kUnboundedPeakMs;

PresentationEntry pressure(int64_t peakMs, int32_t suggestion, const char* reason = "viewer-present-blocked") {
    PresentationEntry e;
    e.localPressure = true;
    e.presentWaitPeakMs = peakMs;
    e.suggestedMaxFps = suggestion;
    e.reason = reason;
    e.h264QueueDepth = 1;
    return e;
}

TEST(PresentationPressureTest, CapsFromPeakAndSuggestion) {
    struct Case {
        const char* name;
        PresentationEntry entry;
        PresentationAction action;
        int32_t cap;
        int64_t hold;
    };
    PresentationEntry hard;
    hard.reason = "viewer-h264-backlog-hard";
    const std::vector<Case> cases = {
        {"450 ms, suggestion 40", pressure(450, 40), PresentationAction::Cap, 40, 2000},
        {"450 ms, no suggestion", pressure(450, 0), PresentationAction::Cap, 45, 2000},
        {"450 ms, suggestion above the row", pressure(450, 55), PresentationAction::Cap, 45, 2000},
        {"100 ms is the floor", pressure(100, 0), PresentationAction::Cap, 50, 1000},
        {"299 ms", pressure(299, 0), PresentationAction::Cap, 50, 1000},
        {"300 ms", pressure(300, 0), PresentationAction::Cap, 45, 2000},
        {"600 ms", pressure(600, 0), PresentationAction::Cap, 30, 3000},
        {"huge", pressure(kUnboundedPeakMs - 1, 20), PresentationAction::Cap, 20, 3000},
        {"unbounded with suggestion", pressure(kUnboundedPeakMs, 24), PresentationAction::Cap, 24, 2000},
        {"unbounded without suggestion", pressure(kUnboundedPeakMs, 0), PresentationAction::None, 0, 0},
        {"below the floor", pressure(99, 40), PresentationAction::Subfloor, 0, 0},
        {"hard backlog without local pressure", hard, PresentationAction::Cap, 30, 2000},
        {"no local pressure", PresentationEntry{}, PresentationAction::None, 0, 0},
    };
    for (const Case& c : cases) {
        const PresentationDecision d = decidePresentationPressure(c.entry);
        EXPECT_EQ(d.action, c.action) << c.name;
        EXPECT_EQ(d.fpsCap, c.cap) << c.name;
        EXPECT_EQ(d.holdMs, c.hold) << c.name;
        EXPECT_TRUE(d.noteLocalPressure) << c.name;
    }
}

TEST(PresentationPressureTest, StarvedAndInvariantEntriesAreNotCapped) {
    PresentationEntry starved;
    starved.reason = "upstream-starved";
    starved.localPressure = true;
    starved.presentWaitPeakMs = 900;
    EXPECT_EQ(decidePresentationPressure(starved).action, PresentationAction::UpstreamStarved);
    EXPECT_FALSE(decidePresentationPressure(starved).noteLocalPressure);

    PresentationEntry blockedIdle = pressure(0, 0);
    blockedIdle.h264QueueDepth = 0;  // blocked with nothing queued and no wait: starved, not flooded
    EXPECT_EQ(decidePresentationPressure(blockedIdle).action, PresentationAction::UpstreamStarved);
    blockedIdle.renderQueueDepth = 1;
    EXPECT_EQ(decidePresentationPressure(blockedIdle).action, PresentationAction::Subfloor);

    PresentationEntry empty;
    empty.localPressure = true;
    EXPECT_EQ(decidePresentationPressure(empty).action, PresentationAction::InvariantViolation);
}

TEST(PresentationPressureTest, UpstreamStarvedRefreshesAreSpaced) {
    // Reason "upstream-starved" twice within 1 s: one refresh keyframe.
    int64_t last = 0;
    int refreshes = 0;
    for (int64_t now : {int64_t{10'000}, int64_t{10'900}, int64_t{11'499}, int64_t{11'500}}) {
        if (upstreamStarvedRefreshDue(last, now)) {
            last = now;
            ++refreshes;
        }
    }
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(last, 11'500);
}

TEST(PresentationPressureTest, EntriesFromJson) {
    PresentationEntry e;
    EXPECT_FALSE(parsePresentationEntry(nlohmann::json::array(), e)) << "a non-object entry is skipped";
    EXPECT_FALSE(parsePresentationEntry(nlohmann::json(3), e));

    ASSERT_TRUE(parsePresentationEntry(nlohmann::json::object(), e));
    EXPECT_EQ(e.displayIndex, -1);
    EXPECT_FALSE(e.localPressure);
    EXPECT_EQ(e.reason, "none");
    EXPECT_EQ(e.presentWaitPeakMs, 0);

    const auto j = nlohmann::json::parse(R"({"displayIndex": 2, "localPressure": true, "presentWaitPeakMs": 450,
        "reason": "viewer-present-blocked", "suggestedMaxFps": 40, "h264QueueDepth": 3, "renderQueueDepth": 1})");
    ASSERT_TRUE(parsePresentationEntry(j, e));
    EXPECT_EQ(e.displayIndex, 2);
    EXPECT_TRUE(e.localPressure);
    EXPECT_EQ(e.presentWaitPeakMs, 450);
    EXPECT_EQ(e.suggestedMaxFps, 40);
    EXPECT_EQ(e.h264QueueDepth, 3);

    // Hostile values: clamped, cleaned, never negative.
    const auto bad = nlohmann::json::parse(R"({"displayIndex": -7, "localPressure": "yes",
        "presentWaitPeakMs": 1e300, "reason": "x\ny\u0001zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
        "suggestedMaxFps": -40, "h264QueueDepth": "9"})");
    ASSERT_TRUE(parsePresentationEntry(bad, e));
    EXPECT_EQ(e.displayIndex, -1);
    EXPECT_FALSE(e.localPressure);
    EXPECT_EQ(e.presentWaitPeakMs, kUnboundedPeakMs);
    EXPECT_EQ(e.reason.size(), 31u);
    EXPECT_EQ(e.reason.substr(0, 4), "x?y?");
    EXPECT_EQ(e.suggestedMaxFps, 0);
    EXPECT_EQ(e.h264QueueDepth, 0);

    ASSERT_TRUE(parsePresentationEntry(nlohmann::json::parse(R"({"presentWaitPeakMs": 18446744073709551615})"), e));
    EXPECT_EQ(e.presentWaitPeakMs, kUnboundedPeakMs);
    ASSERT_TRUE(parsePresentationEntry(nlohmann::json::parse(R"({"presentWaitPeakMs": 9223372036854775807})"), e));
    EXPECT_EQ(e.presentWaitPeakMs, kUnboundedPeakMs);
    ASSERT_TRUE(parsePresentationEntry(nlohmann::json::parse(R"({"presentWaitPeakMs": -5})"), e));
    EXPECT_EQ(e.presentWaitPeakMs, 0);

    EXPECT_EQ(presentationPhysicalDisplay(-1, 3), 3);
    EXPECT_EQ(presentationPhysicalDisplay(-1, -2), 0);
    EXPECT_EQ(presentationPhysicalDisplay(1, 3), 1);
}

TEST(PresentationPressureTest, LocalPressureReasonsAndSwitches) {
    using namespace viewer_presentation;
    for (const char* r : {"viewer-present-blocked", "viewer-h264-backlog-soft", "viewer-render-backlog-soft",
                          "decode-backpressure"}) {
        EXPECT_TRUE(isLocalPressureNoIdrReason(r)) << r;
    }
    EXPECT_FALSE(isLocalPressureNoIdrReason("viewer-h264-backlog-hard"));
    EXPECT_FALSE(isLocalPressureNoIdrReason(nullptr));

    const PresentationSwitches off = readPresentationSwitches([](const char* name) -> const char* {
        return std::string(name) == "QUORVIN_VIEWER_REASON_PASSTHROUGH" ? "0" : "false";
    });
    EXPECT_FALSE(off.reasonPassthrough);
    EXPECT_TRUE(off.presentationV2) << "off only for exactly 0";
    EXPECT_TRUE(off.localPressureFeedback);
}

}  // namespace
}  // namespace quorvin
