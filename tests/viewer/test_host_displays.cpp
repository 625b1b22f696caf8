// The host's displays as the viewer keeps them, at their own seam: a rearrangement is told
// from the first list and from a repeat, the maps answer both ways, and the extra displays that
// wait for a topology keyframe leave the set once each, only when mapped.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "viewer/host_displays.h"

using quorvin::viewer::HostDisplays;

TEST(HostDisplays, OnlyAChangedSignatureAfterAKnownOneIsARearrangement) {
    HostDisplays d;
    struct Step {
        const char* signature;
        bool shifted;
    };
    const std::vector<Step> steps = {
        {"0:1920x1080@0,0p1;", false},  // the first list
        {"0:1920x1080@0,0p1;", false},  // the same again
        {"0:1920x1080@0,0p1;1:1280x720@1920,0p0;", true},
        {"", true},                      // no displays at all is a change too,
        {"0:1920x1080@0,0p1;", false},  // but leaves nothing to compare the next list with
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.signature);
        EXPECT_EQ(d.setDisplayList({{"Main", 1920, 1080}}, step.signature), step.shifted);
        EXPECT_EQ(d.topologySignature(), step.signature);
    }
    ASSERT_EQ(d.remoteDisplays().size(), 1u);
    EXPECT_EQ(d.remoteDisplays()[0].name, "Main");
}

TEST(HostDisplays, TheMapsAnswerBothWaysAndAClearUnmapsEverything) {
    HostDisplays d;
    d.setTopology({{0, 0}, {1, 4}, {2, 4}, {3, 2}});
    EXPECT_EQ(d.physicalOf(1), 4);
    EXPECT_EQ(d.physicalOf(5), -1);
    EXPECT_EQ(d.logicalOf(4), 1) << "the lowest logical id of a shared host display";
    EXPECT_EQ(d.logicalOf(2), 3);
    EXPECT_EQ(d.logicalOf(9), -1);
    d.clearTopology();
    EXPECT_TRUE(d.topology().empty());
    EXPECT_EQ(d.physicalOf(1), -1);
}

TEST(HostDisplays, AWaitingDisplayIsTakenOnceAndOnlyWhenMapped) {
    HostDisplays d;
    d.noteUnmappedFrame(2);
    d.noteUnmappedFrame(2);
    d.noteUnmappedFrame(3);
    EXPECT_EQ(d.pendingKeyframes(), (1u << 2) | (1u << 3));
    EXPECT_TRUE(d.takeMappedPending().empty()) << "nothing mapped yet";

    d.setTopology({{1, 0}, {2, 1}, {3, -1}});  // a negative host index maps nothing
    EXPECT_EQ(d.takeMappedPending(), (std::vector<std::pair<int, int32_t>>{{2, 1}}));
    EXPECT_TRUE(d.takeMappedPending().empty()) << "asked for once";
    EXPECT_EQ(d.pendingKeyframes(), 1u << 3);

    d.setTopology({{2, 1}, {3, 2}});
    EXPECT_EQ(d.takeMappedPending(), (std::vector<std::pair<int, int32_t>>{{3, 2}}));
    d.noteUnmappedFrame(7);  // beyond the four logical displays: folded onto bit 3
    EXPECT_EQ(d.pendingKeyframes(), 1u << 3);
    d.forgetPendingKeyframes();
    EXPECT_EQ(d.pendingKeyframes(), 0u);
}
