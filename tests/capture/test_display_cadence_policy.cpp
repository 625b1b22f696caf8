// The display cadence decisions as a table: the inactive ladder with its pressure steps, the
// congested trim of active displays with its text exception, the session-level rules (a lone
// display counts as active, the protect rate, the deep-stress pass), the pressure tiers, the tier
// floor and passive snapshot, and how a record names the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "capture/display_cadence_policy.h"

using quorvin::CadenceDecision;
using quorvin::CadencePressureTier;
using quorvin::CadenceTarget;
using quorvin::ContentClass;

namespace {

constexpr auto kHealthy = CadencePressureTier::Healthy;
constexpr auto kStressed = CadencePressureTier::Stressed;
constexpr auto kCongested = CadencePressureTier::Congested;

struct DecisionCase {
    const char* name;
    bool dynamic;
    bool active;
    bool lan;
    unsigned maxFps;
    CadencePressureTier tier;
    bool allActive;
    bool sustained;
    long long holdMs;
    ContentClass content;
    quorvin::CadenceInactiveRates rates;
    uint32_t fps;
    const char* reason;
};

}  // namespace

TEST(DisplayCadenceDecision, TableOfDisplays) {
    const quorvin::CadenceInactiveRates defaults;  // 30 on LAN, 15 on WAN
    const DecisionCase cases[] = {
        // Healthy: the dynamic policy keeps every display at its grant, the fixed one steps idle ones down.
        {"dynamic healthy active", true, true, true, 60, kHealthy, false, false, 0, ContentClass::Mixed, defaults, 60,
         "dynamic-active-healthy"},
        {"dynamic healthy inactive", true, false, false, 60, kHealthy, false, false, 0, ContentClass::Mixed, defaults,
         60, "dynamic-inactive-healthy"},
        {"fixed healthy inactive LAN", false, false, true, 60, kHealthy, false, false, 0, ContentClass::Mixed, defaults,
         30, "lan-inactive"},
        {"fixed healthy inactive WAN", false, false, false, 60, kHealthy, false, false, 0, ContentClass::Mixed, defaults,
         15, "wan-inactive"},
        {"fixed healthy active", false, true, true, 60, kHealthy, true, false, 0, ContentClass::Motion, defaults, 60,
         "active"},
        {"grant 0 counts as 60", false, true, true, 0, kHealthy, false, false, 0, ContentClass::Mixed, defaults, 60,
         "active"},
        {"inactive never above the grant", false, false, true, 24, kHealthy, false, false, 0, ContentClass::Mixed,
         defaults, 24, "lan-inactive"},
        // The ladder: start from the configured rate, stress one step, congestion two/three/four.
        {"stressed WAN inactive", true, false, false, 60, kStressed, false, false, 800, ContentClass::Mixed, defaults,
         10, "dynamic-wan-inactive-pressure"},
        {"congested 5 s WAN inactive", true, false, false, 60, kCongested, false, false, 5000, ContentClass::Mixed,
         defaults, 5, "dynamic-wan-inactive-pressure"},
        {"congested 12 s LAN inactive", true, false, true, 60, kCongested, false, false, 12000, ContentClass::Mixed,
         defaults, 10, "dynamic-lan-inactive-pressure"},
        {"congested 9999 ms LAN inactive", true, false, true, 60, kCongested, false, false, 9999, ContentClass::Mixed,
         defaults, 15, "dynamic-lan-inactive-pressure"},
        {"congested 20 s LAN inactive", true, false, true, 60, kCongested, false, false, 20000, ContentClass::Mixed,
         defaults, 5, "dynamic-lan-inactive-pressure"},
        {"congested 12 s WAN inactive", false, false, false, 60, kCongested, false, false, 12000, ContentClass::Mixed,
         defaults, 5, "wan-inactive"},
        {"congested 25 s WAN inactive: ladder end", false, false, false, 60, kCongested, false, false, 25000,
         ContentClass::Mixed, defaults, 5, "wan-inactive"},
        {"configured 22 starts at 20", false, false, true, 60, kHealthy, false, false, 0, ContentClass::Mixed,
         {22, 15}, 20, "lan-inactive"},
        {"configured 9 starts at 5", false, false, true, 60, kHealthy, false, false, 0, ContentClass::Mixed, {9, 15}, 5,
         "lan-inactive"},
        {"configured 240 starts at 30", false, false, false, 60, kStressed, false, false, 0, ContentClass::Mixed,
         {30, 240}, 20, "wan-inactive"},
        // Congested active displays: trimmed when everything is busy or the stress is sustained, text kept.
        {"congested all active LAN motion", false, true, true, 60, kCongested, true, false, 6000, ContentClass::Motion,
         defaults, 50, "lan-active-all-active"},
        {"congested all active LAN text", false, true, true, 60, kCongested, true, false, 6000, ContentClass::Text,
         defaults, 60, "lan-active-text-preserve"},
        {"congested all active WAN mixed", false, true, false, 60, kCongested, true, false, 6000, ContentClass::Mixed,
         defaults, 45, "wan-active-all-active"},
        {"congested sustained LAN", false, true, true, 60, kCongested, false, true, 6000, ContentClass::Mixed, defaults,
         50, "lan-active-sustained"},
        {"congested neither busy nor sustained", false, true, true, 60, kCongested, false, false, 6000,
         ContentClass::Mixed, defaults, 60, "active"},
        {"congested grant at the trim", false, true, true, 50, kCongested, true, false, 6000, ContentClass::Mixed,
         defaults, 50, "active"},
        {"congested WAN grant just above", false, true, false, 46, kCongested, true, false, 6000, ContentClass::Mixed,
         defaults, 45, "wan-active-all-active"},
        {"stressed active keeps its grant", false, true, true, 60, kStressed, true, true, 6000, ContentClass::Motion,
         defaults, 60, "active"},
        {"dynamic stressed active", true, true, false, 60, kStressed, true, false, 100, ContentClass::Motion, defaults,
         60, "dynamic-active-pressure"},
        {"dynamic congested all active WAN", true, true, false, 60, kCongested, true, false, 6000,
         ContentClass::Motion, defaults, 45, "dynamic-wan-active-all-active"},
        {"dynamic congested sustained LAN", true, true, true, 60, kCongested, false, true, 6000, ContentClass::Mixed,
         defaults, 50, "dynamic-lan-active-sustained"},
        {"dynamic congested text WAN", true, true, false, 60, kCongested, false, true, 6000, ContentClass::Text,
         defaults, 60, "dynamic-wan-active-text-preserve"},
    };
    for (const DecisionCase& c : cases) {
        const CadenceDecision d =
            c.dynamic ? quorvin::decideDynamicFpsCap(7, c.active, c.lan, c.maxFps, c.tier, c.allActive, c.sustained,
                                                     c.holdMs, c.content, c.rates)
                      : quorvin::decideCadence(7, c.active, c.lan, c.maxFps, c.tier, c.allActive, c.sustained, c.holdMs,
                                               c.content, c.rates);
        EXPECT_EQ(d.fps, c.fps) << c.name;
        EXPECT_STREQ(d.reason, c.reason) << c.name;
        EXPECT_EQ(d.display, 7) << c.name;
        EXPECT_EQ(d.active, c.active) << c.name;
        EXPECT_EQ(d.tier, c.tier) << c.name;
    }
    EXPECT_STREQ(quorvin::cadencePressureTierName(kCongested), "congested");
    EXPECT_STREQ(quorvin::cadencePressureTierName(static_cast<CadencePressureTier>(3)), "?");
}

namespace {

CadenceTarget target(uint8_t display, bool active, unsigned grantFps, bool lan = true,
                     ContentClass content = ContentClass::Mixed) {
    CadenceTarget t;
    t.display = display;
    t.active = active;
    t.grantFps = grantFps;
    t.lan = lan;
    t.content = content;
    return t;
}

std::vector<uint32_t> fpsOf(const std::vector<CadenceDecision>& decisions) {
    std::vector<uint32_t> out;
    for (const auto& d : decisions) out.push_back(d.fps);
    return out;
}

}  // namespace

TEST(DisplayCadenceSession, ALoneDisplayIsActiveAndTheProtectRateNeedsTwoAndThePolicy) {
    quorvin::CadencePolicyInputs in;
    in.dynamicPolicy = false;
    in.policyInForce = true;
    in.protectFps = 45;
    // One display without input is still decided as the active one: congested, it is trimmed as
    // an all-active session, never stepped down as idle, and never reaches the deep-stress pass
    // (which would name it "sustained").
    std::vector<CadenceTarget> lone = {target(0, false, 60)};
    lone[0].tier = kCongested;
    lone[0].holdMs = 30000;
    auto d = quorvin::decideSessionCadence(lone, kCongested, in);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].active);
    EXPECT_EQ(d[0].fps, 50u);
    EXPECT_STREQ(d[0].reason, "lan-active-all-active");
    lone[0].tier = kHealthy;
    d = quorvin::decideSessionCadence(lone, kHealthy, in);
    EXPECT_EQ(d[0].fps, 60u);
    EXPECT_STREQ(d[0].reason, "active");

    // Two displays: the protect rate replaces both grants, but only while the policy is in force.
    const std::vector<CadenceTarget> two = {target(0, true, 60), target(1, false, 24)};
    EXPECT_EQ(fpsOf(quorvin::decideSessionCadence(two, kHealthy, in)), (std::vector<uint32_t>{45, 30}));
    in.policyInForce = false;
    EXPECT_EQ(fpsOf(quorvin::decideSessionCadence(two, kHealthy, in)), (std::vector<uint32_t>{60, 24}));
    in.policyInForce = true;
    in.protectFps = 0;
    EXPECT_EQ(fpsOf(quorvin::decideSessionCadence(two, kHealthy, in)), (std::vector<uint32_t>{60, 24}));
}

TEST(DisplayCadenceSession, DeepStressTrimsTheActiveDisplayOnlyOnceTheIdleOnesAreSnapshots) {
    quorvin::CadencePolicyInputs in;
    in.dynamicPolicy = true;
    in.policyInForce = true;
    // Congested 12 s on WAN: the idle display is at 5 fps, so the active one is decided again as
    // sustained and drops to the WAN trim.
    std::vector<CadenceTarget> ts = {target(0, true, 60, false), target(1, false, 60, false)};
    for (auto& t : ts) {
        t.tier = kCongested;
        t.holdMs = 12000;
    }
    auto d = quorvin::decideSessionCadence(ts, kCongested, in);
    EXPECT_EQ(fpsOf(d), (std::vector<uint32_t>{45, 5}));
    EXPECT_STREQ(d[0].reason, "dynamic-wan-active-sustained");
    // Text on the active display survives the deep-stress pass.
    ts[0].content = ContentClass::Text;
    d = quorvin::decideSessionCadence(ts, kCongested, in);
    EXPECT_EQ(d[0].fps, 60u);
    EXPECT_STREQ(d[0].reason, "dynamic-wan-active-text-preserve");
    // On LAN for 6 s the idle display still gets 15 fps (6 or more): no second pass.
    ts = {target(0, true, 60, true), target(1, false, 60, true)};
    for (auto& t : ts) {
        t.tier = kCongested;
        t.holdMs = 6000;
    }
    d = quorvin::decideSessionCadence(ts, kCongested, in);
    EXPECT_EQ(fpsOf(d), (std::vector<uint32_t>{60, 15}));
    // Only a congested session takes the pass: an idle display that stands congested alone
    // (its own sender) does not trim the active one.
    ts[0].tier = kStressed;
    ts[1].holdMs = 30000;
    d = quorvin::decideSessionCadence(ts, kStressed, in);
    EXPECT_EQ(fpsOf(d), (std::vector<uint32_t>{60, 5}));
}

TEST(DisplayCadencePressure, TheControllerStateOrTheActiveDisplaysSendersSetTheTier) {
    int64_t since = 0;
    std::vector<CadenceTarget> ts = {target(0, true, 60), target(1, false, 60)};
    // Per-display pressure off: the controller's state, stressed first, congested from 5 s on.
    EXPECT_EQ(quorvin::assessCadencePressure(ts, false, true, 10'000, since), kStressed);
    EXPECT_EQ(since, 10'000);
    EXPECT_EQ(ts[1].holdMs, 0);
    EXPECT_EQ(quorvin::assessCadencePressure(ts, false, true, 14'999, since), kStressed);
    EXPECT_EQ(quorvin::assessCadencePressure(ts, false, true, 15'000, since), kCongested);
    EXPECT_EQ(ts[0].holdMs, 5000);
    EXPECT_EQ(ts[1].tier, kCongested);
    EXPECT_EQ(quorvin::assessCadencePressure(ts, false, false, 16'000, since), kHealthy);
    EXPECT_EQ(since, 0) << "a healthy run ends the episode";

    // Per-display pressure on: the controller's state no longer counts; an idle display's own
    // sender does not put the session under pressure.
    ts[1].senderPressure = true;
    EXPECT_EQ(quorvin::assessCadencePressure(ts, true, true, 20'000, since), kHealthy);
    EXPECT_EQ(ts[1].tier, kStressed) << "the idle display stands worse than the session on its own";
    EXPECT_EQ(ts[1].pressureSinceMs, 20'000);
    EXPECT_EQ(quorvin::assessCadencePressure(ts, true, false, 26'000, since), kHealthy);
    EXPECT_EQ(ts[1].tier, kCongested);
    EXPECT_EQ(ts[1].holdMs, 6000);
    EXPECT_EQ(ts[0].tier, kHealthy);
    // The active display's sender puts the whole session under pressure.
    ts[0].senderPressure = true;
    EXPECT_EQ(quorvin::assessCadencePressure(ts, true, false, 27'000, since), kStressed);
    EXPECT_EQ(ts[1].tier, kCongested) << "a worse tier of its own still replaces the session's";
    EXPECT_EQ(ts[1].holdMs, 7000);
    // An equal tier with a longer episode of its own takes the longer hold.
    EXPECT_EQ(quorvin::assessCadencePressure(ts, true, false, 33'000, since), kCongested);
    EXPECT_EQ(ts[0].holdMs, 6000);
    EXPECT_EQ(ts[1].holdMs, 13000);
    // Its flag clear: its own episode is forgotten.
    ts[1].senderPressure = false;
    quorvin::assessCadencePressure(ts, true, false, 34'000, since);
    EXPECT_EQ(ts[1].pressureSinceMs, 0);
    EXPECT_EQ(ts[1].holdMs, 7000);
}

TEST(DisplayCadenceApply, TierFloorPassiveSnapshotAndViewerCap) {
    struct Case {
        const char* name;
        uint32_t policyFps;
        bool active;
        uint32_t viewerCap;
        quorvin::CadenceTierRules rules;
        uint32_t cadence;
        uint32_t applied;
        bool floor;
        bool snapshot;
    };
    const quorvin::CadenceTierRules none;
    const quorvin::CadenceTierRules wan3{12, false}, wan2{10, true}, wan1{8, true};
    const Case cases[] = {
        {"policy off, viewer cap", 0, true, 40, none, 40, 0, false, false},
        {"policy off, viewer cap above 60", 0, true, 90, none, 60, 0, false, false},
        {"policy off, no cap", 0, true, 0, none, 0, 0, false, false},
        {"policy off ignores the tier", 0, false, 0, wan1, 0, 0, false, false},
        {"WAN-1 active below the floor", 5, true, 0, wan1, 8, 8, true, false},
        {"WAN-1 active floor then viewer cap", 5, true, 6, wan1, 6, 8, true, false},
        {"WAN-1 inactive snapshot", 5, false, 0, wan1, 1, 1, false, true},
        {"WAN-2 inactive at 1 stays", 1, false, 0, wan2, 1, 1, false, false},
        {"WAN-3 inactive keeps 5", 5, false, 0, wan3, 5, 5, false, false},
        {"WAN-3 active above the floor", 30, true, 0, wan3, 30, 30, false, false},
        {"no tier, viewer cap below", 60, true, 40, none, 40, 60, false, false},
        {"no tier, viewer cap above", 30, true, 40, none, 30, 30, false, false},
    };
    for (const Case& c : cases) {
        const auto a = quorvin::applyCadenceRules(c.policyFps, c.active, c.viewerCap, c.rules);
        EXPECT_EQ(a.cadence, c.cadence) << c.name;
        EXPECT_EQ(a.appliedFps, c.applied) << c.name;
        EXPECT_EQ(a.floorRaised, c.floor) << c.name;
        EXPECT_EQ(a.snapshot, c.snapshot) << c.name;
    }
}

TEST(DisplayCadenceApply, RecordModes) {
    struct Case {
        bool policy;
        uint32_t cadence;
        uint32_t nominal;
        const char* mode;
        uint32_t logged;
    };
    const Case cases[] = {
        {true, 0, 60, "stop", 0},          {true, 30, 60, "gated", 30},      {true, 60, 60, "nominal", 60},
        {true, 30, 0, "gated", 30},        {false, 40, 60, "disabled-cap", 40}, {false, 0, 60, "disabled", 60},
        {false, 60, 60, "disabled", 60},   {false, 0, 0, "disabled", 60},    {false, 90, 60, "disabled", 90},
    };
    for (const Case& c : cases) {
        const auto m = quorvin::cadenceRecordMode(c.policy, c.cadence, c.nominal);
        EXPECT_STREQ(m.mode, c.mode) << c.policy << " " << c.cadence << " " << c.nominal;
        EXPECT_EQ(m.loggedFps, c.logged) << c.policy << " " << c.cadence << " " << c.nominal;
    }
}
