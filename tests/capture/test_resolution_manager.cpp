// The display-mode changer against scripted display modes: which mode a request chooses, what
// one match does to each display and to the remembered originals, how per-display outcomes
// become one word, and that a restore puts back exactly the first original of each display,
// keeping the ones it could not put back for the next try.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/resolution_manager.h"
#include "platform/display_modes.h"

using quorvin::platform::DisplayMode;
using quorvin::platform::ModeChangeStage;
using quorvin::platform::headless::makeMode;
using quorvin::platform::headless::ScriptedDisplayModes;

namespace {

struct ChooseCase {
    const char* name;
    std::vector<DisplayMode> modes;
    int32_t width, height;
    int expected;  // index, -1: none
};

TEST(ResolutionChoice, TheClosestModeWithinTheAspectToleranceWins) {
    const DisplayMode refresh30 = [] {
        DisplayMode m = makeMode(1920, 1080);
        m.refreshHz = 30.0;
        m.id = 7;
        return m;
    }();
    const std::vector<ChooseCase> cases = {
        // 1000 x 700 is 1.4286: 1440 x 1000 (1.44) is 0.8 % off, 1280 x 720 (1.78) far beyond 5 %.
        {"near-aspect-over-near-area", {makeMode(1280, 720), makeMode(1440, 1000)}, 1000, 700, 1},
        {"nothing-within-tolerance", {makeMode(1280, 720), makeMode(1920, 1080)}, 1000, 700, -1},
        // Both 16:9: the smaller area difference wins.
        {"same-aspect-closest-area", {makeMode(1920, 1080), makeMode(1280, 720), makeMode(1600, 900)}, 1500, 844, 2},
        // Equal scores: the earlier mode in the list stays.
        {"tie-keeps-the-earlier", {makeMode(1920, 1080), refresh30}, 1920, 1080, 0},
        // A mode a desktop cannot use is never chosen, however close.
        {"unusable-skipped", {makeMode(1600, 900, false), makeMode(1280, 720)}, 1600, 900, 1},
        {"empty-mode-skipped", {makeMode(0, 0), makeMode(1280, 720)}, 1280, 720, 1},
        {"no-modes", {}, 1280, 720, -1},
        {"request-below-one", {makeMode(1280, 720)}, 0, 720, -1},
    };
    for (const ChooseCase& c : cases) {
        const auto chosen = quorvin::resolution::chooseMode(c.modes, c.width, c.height);
        EXPECT_EQ(chosen ? static_cast<int>(*chosen) : -1, c.expected) << c.name;
    }
}

TEST(ResolutionChoice, AspectErrorOutweighsAreaUnlessTheAreaGapIsLarger) {
    // Request 1600 x 1000 (1.6). 1680 x 1050 is exact in aspect (area +164,000); 1600 x 1024
    // is 2.3 % off (score ~23,400 + 38,400). Exact aspect with a larger area gap still loses
    // when the area gap exceeds the aspect error times 1e6.
    const std::vector<DisplayMode> modes = {makeMode(1680, 1050), makeMode(1600, 1024)};
    const auto chosen = quorvin::resolution::chooseMode(modes, 1600, 1000);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, 1u);
    // With the area gap small, the exact aspect wins.
    const std::vector<DisplayMode> close = {makeMode(1600, 1024), makeMode(1616, 1010)};
    const auto chosen2 = quorvin::resolution::chooseMode(close, 1600, 1000);
    ASSERT_TRUE(chosen2);
    EXPECT_EQ(*chosen2, 1u);
}

struct AggregateCase {
    const char* name;
    std::vector<std::pair<bool, bool>> displays;  // (ok, changed)
    const char* word;
    bool all, any, partial, changed;
};

TEST(ResolutionAggregate, PerDisplayOutcomesBecomeOneWord) {
    const std::vector<AggregateCase> cases = {
        {"none", {}, "failed", false, false, false, false},
        {"all-changed", {{true, true}, {true, false}}, "applied", true, true, false, true},
        {"all-matching", {{true, false}, {true, false}}, "already-matching", true, true, false, false},
        {"one-of-two", {{true, true}, {false, false}}, "partial-apply", false, true, true, true},
        {"none-ok", {{false, false}, {false, false}}, "unsupported", false, false, false, false},
    };
    for (const AggregateCase& c : cases) {
        quorvin::resolution::ApplyResult r;
        for (const auto& [ok, changed] : c.displays) {
            quorvin::resolution::PerDisplayResult d;
            d.ok = ok;
            d.changed = changed;
            r.displays.push_back(d);
        }
        quorvin::resolution::finalizeAggregate(r);
        EXPECT_EQ(r.aggregate, c.word) << c.name;
        EXPECT_EQ(r.allApplied, c.all) << c.name;
        EXPECT_EQ(r.anyApplied, c.any) << c.name;
        EXPECT_EQ(r.partialApply, c.partial) << c.name;
        EXPECT_EQ(r.anyChanged, c.changed) << c.name;
    }
}

TEST(ResolutionAggregate, TheJsonFormCarriesEachDisplaysOutcome) {
    quorvin::resolution::PerDisplayResult ok;
    ok.displayId = "0x65";
    ok.index = 0;
    ok.currentWidth = 1440;
    ok.currentHeight = 1000;
    ok.requestedWidth = 1000;
    ok.requestedHeight = 700;
    ok.changed = true;
    ok.reason = "applied";
    quorvin::resolution::PerDisplayResult unsupported = ok;
    unsupported.index = 1;
    unsupported.ok = true;  // ok but not a usable outcome word still reads as not applied
    unsupported.reason = "unsupported";
    unsupported.changed = false;
    const auto array = quorvin::resolution::toDisplaysArray({ok, unsupported});
    ASSERT_EQ(array.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : array[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"applied", "changed", "currentHeight", "currentWidth", "displayId", "error",
                                              "index", "reason", "requestedHeight", "requestedWidth"}));
    EXPECT_TRUE(array[0]["applied"].get<bool>());
    EXPECT_FALSE(array[1]["applied"].get<bool>());
    EXPECT_EQ(array[0]["displayId"], "0x65");
}

// Two scripted displays: 0x65 at 1920 x 1080 with three modes, 0x66 at 1280 x 1024 with only
// 5:4 modes.
class ResolutionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        modes->script(0x65, {makeMode(1920, 1080), makeMode(1440, 1000), makeMode(1280, 720)}, 0);
        modes->script(0x66, {makeMode(1280, 1024), makeMode(1600, 1280)}, 0);
        quorvin::platform::installDisplayModes(modes);
    }
    void TearDown() override { quorvin::platform::installDisplayModes(nullptr); }
    static ResolutionRequest request(int32_t w, int32_t h) { return {w, h, "logical-points", 2.0, "mac"}; }

    std::shared_ptr<ScriptedDisplayModes> modes = std::make_shared<ScriptedDisplayModes>();
    ResolutionManager manager;
};

TEST_F(ResolutionManagerTest, ARequestBelowOneTouchesNothing) {
    const auto r = manager.matchDisplays({0x65, 0x66}, request(0, 1080));
    EXPECT_EQ(r.aggregate, "failed");
    EXPECT_TRUE(r.displays.empty());
    EXPECT_FALSE(r.anyApplied);
    EXPECT_FALSE(manager.hasSavedModes());
    EXPECT_TRUE(modes->changes().empty());
    EXPECT_EQ(manager.matchDisplays({}, request(1280, 720)).aggregate, "failed");
}

TEST_F(ResolutionManagerTest, OnlyADisplayAboutToChangeIsRemembered) {
    // Already at the size: nothing remembered.
    auto r = manager.matchOneDisplay(0x65, request(1920, 1080));
    EXPECT_EQ(r.reason, "already-matching");
    EXPECT_FALSE(manager.hasSavedModes());
    // The best 5 % mode is the current one: "already-matching", but remembered.
    r = manager.matchOneDisplay(0x65, request(1900, 1070));
    EXPECT_EQ(r.reason, "already-matching");
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(manager.savedModes().count(0x65), 1u);
    EXPECT_TRUE(modes->changes().empty());
}

TEST_F(ResolutionManagerTest, OneDisplayChangedAndOneUnsupportedIsAPartialApply) {
    const auto r = manager.matchDisplays({0x65, 0x66}, request(1000, 700));
    EXPECT_EQ(r.aggregate, "partial-apply");
    EXPECT_TRUE(r.partialApply);
    EXPECT_FALSE(r.allApplied);
    ASSERT_EQ(r.displays.size(), 2u);
    EXPECT_EQ(r.displays[0].index, 0);
    EXPECT_EQ(r.displays[0].reason, "applied");
    EXPECT_EQ(r.displays[0].currentWidth, 1440);
    EXPECT_EQ(r.displays[1].index, 1);
    EXPECT_EQ(r.displays[1].reason, "unsupported");
    EXPECT_EQ(r.displays[1].error, "no acceptable mode within 5% aspect tolerance");
    EXPECT_EQ(r.displays[1].currentWidth, 1280);
    ASSERT_EQ(modes->changes().size(), 1u);
    EXPECT_EQ(modes->changes()[0].width, 1440);
    // The unsupported display was remembered before its modes were read: a restore is a
    // harmless no-op change for it.
    EXPECT_EQ(manager.savedModes().size(), 2u);
}

TEST_F(ResolutionManagerTest, FailuresNameTheirCauseAndStopNoOtherDisplay) {
    modes->script(0x67, {makeMode(1920, 1080)}, -1);  // current mode unreadable
    modes->failListing(0x66);
    modes->failSetMode(0x65, ModeChangeStage::Complete);
    const auto r = manager.matchDisplays({0x67, 0x66, 0x65}, request(1280, 720));
    ASSERT_EQ(r.displays.size(), 3u);
    EXPECT_EQ(r.displays[0].error, "cannot get current mode");
    EXPECT_EQ(r.displays[0].currentWidth, 0);
    EXPECT_EQ(r.displays[1].error, "cannot enumerate modes");
    EXPECT_EQ(r.displays[2].reason, "failed");
    EXPECT_EQ(r.displays[2].error, "CGCompleteDisplayConfiguration failed");
    EXPECT_EQ(r.displays[2].currentWidth, 1920);
    EXPECT_EQ(r.aggregate, "unsupported");
}

TEST_F(ResolutionManagerTest, ARestoreReturnsToTheFirstOriginalAfterSeveralChanges) {
    manager.matchDisplays({0x65}, request(1000, 700));
    manager.matchDisplays({0x65}, request(1280, 720));
    EXPECT_EQ(modes->currentMode(0x65)->width, 1280);
    bool restoredAny = false;
    const auto r = manager.restoreAll(&restoredAny);
    EXPECT_EQ(r.status, "restored");
    EXPECT_TRUE(restoredAny);
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(modes->currentMode(0x65)->width, 1920);
    EXPECT_FALSE(manager.hasSavedModes());
    // Nothing left: "already-matching", nothing restored.
    const auto again = manager.restoreAll(&restoredAny);
    EXPECT_EQ(again.status, "already-matching");
    EXPECT_FALSE(restoredAny);
}

TEST_F(ResolutionManagerTest, AFailedRestoreKeepsTheOriginalForTheNextRestore) {
    modes->script(0x66, {makeMode(1280, 1024), makeMode(1600, 1280), makeMode(1000, 800)}, 0);
    manager.matchDisplays({0x65, 0x66}, request(1280, 720));
    manager.matchDisplays({0x66}, request(1000, 800));
    ASSERT_EQ(modes->currentMode(0x66)->width, 1000);
    modes->failSetMode(0x66, ModeChangeStage::Configure);
    bool restoredAny = false;
    auto r = manager.restoreAll(&restoredAny);
    EXPECT_EQ(r.status, "failed");
    EXPECT_TRUE(restoredAny);
    EXPECT_EQ(modes->currentMode(0x65)->width, 1920);
    // The display that could not go back is still remembered, with its first original.
    ASSERT_EQ(manager.savedModes().size(), 1u);
    EXPECT_EQ(manager.savedModes().at(0x66).width, 1280);
    modes->failSetMode(0x66, ModeChangeStage::NoFailure);
    r = manager.restoreAll(&restoredAny);
    EXPECT_EQ(r.status, "restored");
    EXPECT_EQ(modes->currentMode(0x66)->width, 1280);
    EXPECT_FALSE(manager.hasSavedModes());
}

}  // namespace
