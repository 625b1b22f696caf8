// The presentation switches are kept for the render and decode hot paths, yet a test that
// overrides one sees its own value, and the next test sees the default again.
#include <gtest/gtest.h>

#include "base/switches.h"
#include "congestion/presentation_pressure.h"
#include "viewer/video_pipeline.h"

namespace vp = quorvin::viewer_presentation;
using quorvin::switches::ScopedSwitchOverride;

namespace {

struct Gates {
    bool v2, occlusion, stability, queueV2, localPressure;
};

Gates readGates() {
    return {vp::presentationV2Enabled(), vp::occlusionGateEnabled(), vp::presentationStabilityGateEnabled(),
            vp::h264QueueV2Enabled(), vp::presentationSwitches().localPressureFeedback};
}

TEST(PresentationSwitches, AnOverrideIsSeenWhileItStandsAndForgottenAfter) {
    const Gates before = readGates();
    EXPECT_TRUE(before.v2 && before.occlusion && before.stability && before.queueV2 && before.localPressure);
    {
        ScopedSwitchOverride off("QUORVIN_VIEWER_OCCLUSION_GATE", "0");
        const Gates g = readGates();
        EXPECT_FALSE(g.occlusion);
        EXPECT_TRUE(g.v2 && g.stability && g.queueV2);
    }
    {
        // The V2 switch gates the three others.
        ScopedSwitchOverride off({{"QUORVIN_VIEWER_PRESENTATION_V2", "0"}, {"QUORVIN_VIEWER_LOCAL_PRESSURE_FEEDBACK", "0"}});
        const Gates g = readGates();
        EXPECT_FALSE(g.v2 || g.occlusion || g.stability || g.queueV2 || g.localPressure);
    }
    const Gates after = readGates();
    EXPECT_TRUE(after.v2 && after.occlusion && after.stability && after.queueV2 && after.localPressure);
}

}  // namespace
