// Recorded WAN sessions through the replay tool: a start-up probe picking "WAN-9" and the clean
// upgrade to "WAN-10" once the link stayed clean for the whole upgrade window; loss storms that
// bypass the evaluation window (but not the tier grace, nor the spacing of tier moves); and the
// deadline pacing of the grants moving from 50 % to the relaxed 85 % under hard queue pressure,
// off under soft pressure and after a repair keyframe.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Every line the tool prints for a fixture, in order.
std::vector<json> replay(const std::string& fixture) {
    const std::string cmd = std::string("'") + QUORVIN_BINARY_DIR "/tools/quorvin-congestion-replay' '" +
                            QUORVIN_SOURCE_DIR "/tests/congestion/fixtures/" + fixture + "' 2>/dev/null";
    std::vector<json> lines;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return lines;
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(::pclose(pipe), 0);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) {
            json line = json::parse(out.substr(start, end - start), nullptr, false);
            EXPECT_FALSE(line.is_discarded());
            lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    return lines;
}

std::vector<json> decisions(const std::vector<json>& lines) {
    std::vector<json> out;
    for (const json& l : lines) {
        if (l.value("event", "") == "decision") out.push_back(l);
    }
    return out;
}

// The decision printed at `atMs`, or null.
json at(const std::vector<json>& ds, int atMs) {
    for (const json& d : ds) {
        if (d["atMs"] == atMs) return d;
    }
    ADD_FAILURE() << "no decision at " << atMs;
    return json();
}

TEST(WanReplay, StartupProbePicksItsTierAndTheCleanLinkUpgradesAfterTheUpgradeWindow) {
    const std::vector<json> lines = replay("wan_startup_clean_upgrade.json");
    ASSERT_FALSE(lines.empty());

    // The probe answer (12 Mbit/s sustained, every datagram received) is a decision step of its
    // own: the tier's grant and the start-up keyframe 100 ms later.
    const json* probe = nullptr;
    for (const json& l : lines) {
        if (l.value("event", "") == "probe-decision") probe = &l;
    }
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ((*probe)["wan"]["tier"], "WAN-9");
    EXPECT_EQ((*probe)["apply"], true);
    EXPECT_EQ((*probe)["applyReason"], "PROFILE_SELECT");
    EXPECT_EQ((*probe)["grant"]["bitrate"], 6000000);
    EXPECT_EQ((*probe)["idr"], true);
    EXPECT_EQ((*probe)["idrReason"], "startup-initial-idr");
    EXPECT_EQ((*probe)["idrDelayMs"], 100);
    EXPECT_EQ((*probe)["wan"]["startupState"], 5) << "waiting for the start-up keyframe";
    EXPECT_EQ((*probe)["wan"]["probeState"], 3);

    // Clean from the end of the 5 s tier grace: 20 s later, and not one report earlier, the
    // session moves up one row.
    const std::vector<json> ds = decisions(lines);
    ASSERT_EQ(ds.size(), 52u);
    int upgradeAt = -1;
    for (const json& d : ds) {
        if (d["apply"] == true && d["applyReason"] == "WAN_UPGRADE") {
            EXPECT_EQ(upgradeAt, -1) << "one upgrade";
            upgradeAt = d["atMs"];
            EXPECT_EQ(d["grant"]["bitrate"], 15000000);
        }
        if (upgradeAt < 0) {
            EXPECT_EQ(d["wan"]["tier"], "WAN-9") << d["atMs"];
        }
    }
    EXPECT_EQ(upgradeAt, 25000);
    EXPECT_EQ(ds.back()["wan"]["tier"], "WAN-10");
}

TEST(WanReplay, LossStormsDowngradeAtOnceOutsideTheGraceAndNeverFasterThanEveryFiveSeconds) {
    const std::vector<json> ds = decisions(replay("wan_storm_bypass.json"));
    ASSERT_EQ(ds.size(), 25u);
    struct Step {
        int atMs;
        const char* tier;
        const char* applyReason;  // null: no tier move in this step
    };
    const Step steps[] = {
        {1000, "WAN-9", nullptr},          // 13 % loss inside the grace: under the relaxed 15 %
        {6000, "WAN-9", nullptr},
        {6500, "WAN-8", "EMERGENCY_LOSS"},  // the same storm after the grace: at once, no window
        {7500, "WAN-8", nullptr},           // a heavier storm within 5 s of the move
        {8500, "WAN-8", nullptr},
        {11000, "WAN-8", nullptr},
        {11500, "WAN-7", "EMERGENCY_LOSS"},  // 5 s after the move the next storm moves again
        {12500, "WAN-7", nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        const json d = at(ds, s.atMs);
        EXPECT_EQ(d["wan"]["tier"], s.tier);
        if (s.applyReason != nullptr) {
            EXPECT_EQ(d["applyReason"], s.applyReason);
        } else {
            EXPECT_NE(d.value("applyReason", ""), "EMERGENCY_LOSS");
        }
    }
    // Exactly two moves over the whole replay.
    int moves = 0;
    for (size_t i = 1; i < ds.size(); ++i) moves += ds[i]["wan"]["tier"] != ds[i - 1]["wan"]["tier"];
    EXPECT_EQ(moves, 2);
}

TEST(WanReplay, DeadlinePacingRelaxesUnderHardQueuePressureOnlyAfterTheDwellAndStopsOnSoftPressure) {
    const std::vector<json> ds = decisions(replay("wan_pacing_relax.json"));
    ASSERT_EQ(ds.size(), 22u);
    struct Step {
        int atMs;
        bool enabled;
        int ratio;
        int cls;
        const char* reason;
    };
    const Step steps[] = {
        {1500, false, 0, 0, "session-grace"},
        {2000, true, 50, 1, "p10-clean"},              // clean for 2 s
        {3000, true, 50, 1, "ratio-dwell-hold"},       // queue age 35 ms, 1 s after the change
        {4000, true, 85, 2, "hard-pressure-relax"},    // 2 s after it
        {5000, false, 0, 0, "p10-not-yet-clean"},      // queue age 20 ms: soft pressure, off at once
        {5500, false, 0, 0, "soft-pressure-not-enabled"},
        {7500, false, 0, 0, "p10-not-yet-clean"},
        {8000, true, 50, 1, "p10-clean"},
        {8500, false, 85, 3, "critical-pressure"},     // a repair keyframe fired
        {10000, false, 85, 3, "critical-pressure"},
        {10500, false, 0, 0, "p10-not-yet-clean"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        const json d = at(ds, s.atMs);
        const json& p = d["wan"]["pacing"];
        EXPECT_EQ(p["enabled"], s.enabled);
        EXPECT_EQ(p["ratio"], s.ratio);
        EXPECT_EQ(p["class"], s.cls);
        EXPECT_EQ(p["reason"], s.reason);
    }
    // The decision goes out in the grants: 50 %, then 85 %, then off.
    std::vector<int> ratios;
    for (const json& d : ds) {
        if (d["apply"] == true) ratios.push_back(d["grant"]["deadline"] == 1 ? d["grant"]["deadlineRatio"].get<int>() : 0);
    }
    const std::vector<int> expected = {50, 85, 0, 50, 0, 0};
    EXPECT_EQ(ratios, expected);
}

}  // namespace
