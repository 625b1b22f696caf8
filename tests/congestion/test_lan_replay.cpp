// Scripted report sequences through the replay tool: the LAN controller's state model, its cuts
// and pre-probe cap, the loss bypass and its storm guard, zero-frame keyframes, adaptive FEC and
// the self-heal recurrence guard, each checked step by step against the tool's decision lines.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string fixturePath(const std::string& name) {
    return std::string(QUORVIN_SOURCE_DIR "/tests/congestion/fixtures/") + name;
}

json loadFixture(const std::string& name) {
    std::ifstream in(fixturePath(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

// Runs the tool on a report file and returns its decision lines, in order.
std::vector<json> replayDecisions(const std::string& path) {
    const std::string cmd =
        std::string("'") + QUORVIN_BINARY_DIR "/tools/quorvin-congestion-replay' '" + path + "' 2>/dev/null";
    std::vector<json> decisions;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return decisions;
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(::pclose(pipe), 0);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        if (!j.is_discarded() && j.value("event", "") == "decision") decisions.push_back(std::move(j));
    }
    return decisions;
}

std::vector<json> replayFixture(const std::string& name) { return replayDecisions(fixturePath(name)); }

// The same reports with the given switch values as the only ones in force.
std::vector<json> replayWithSwitches(const std::string& name, const json& switches) {
    json input = loadFixture(name);
    input["switches"] = switches;
    // The process's own name for it: test programs of other builds may run beside this one.
    const std::string path = testing::TempDir() + "lan_replay_" + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path) << input.dump();
    return replayDecisions(path);
}

struct StressStep {
    const char* fixture;
    size_t step;  // 1-based decision
    const char* state;
    int cuts;
    double bitrate;
    double ceiling;
};

TEST(LanReplayTest, StressedEntryCutsOnTheSameStepAtMostFiveTimes) {
    // 0.6 % loss per report: a loss signal, too weak for congestion, above the healthy bound.
    // 0.4 % loss: still a stress signal (five-second loss) but the one-second loss is healthy.
    const StressStep steps[] = {
        {"lan_stressed_cuts.json", 1, "HEALTHY", 0, 1500000, 0},  // no tier: the pre-probe cap
        {"lan_stressed_cuts.json", 2, "HEALTHY", 0, 1500000, 0},
        {"lan_stressed_cuts.json", 3, "STRESSED", 1, 1350000, 1350000},  // ceiling 0.9 x and the cut
        {"lan_stressed_cuts.json", 4, "STRESSED", 2, 1215000, 1350000},
        {"lan_stressed_cuts.json", 5, "STRESSED", 3, 1093500, 1350000},
        {"lan_stressed_cuts.json", 6, "STRESSED", 4, 1000000, 1350000},  // held at the minimum
        {"lan_stressed_cuts.json", 7, "STRESSED", 5, 1000000, 1350000},
        {"lan_stressed_cuts.json", 8, "STRESSED", 5, 1000000, 1350000},  // sixth withheld
        {"lan_stressed_rtt_recovered.json", 3, "STRESSED", 0, 1500000, 1350000},
        {"lan_stressed_rtt_recovered.json", 4, "STRESSED", 0, 1500000, 1350000},
    };
    std::string loaded;
    std::vector<json> d;
    for (const StressStep& s : steps) {
        SCOPED_TRACE(std::string(s.fixture) + " step " + std::to_string(s.step));
        if (loaded != s.fixture) {
            d = replayFixture(s.fixture);
            loaded = s.fixture;
        }
        ASSERT_GE(d.size(), s.step);
        const json& lan = d[s.step - 1]["lan"];
        EXPECT_EQ(lan["state"], s.state);
        EXPECT_EQ(lan["cuts"], s.cuts);
        EXPECT_DOUBLE_EQ(lan["bitrate"].get<double>(), s.bitrate);
        EXPECT_DOUBLE_EQ(lan["ceiling"].get<double>(), s.ceiling);
    }
}

TEST(LanReplayTest, PreTierGrantCarriesTheControllersOwnRate) {
    const std::vector<json> d = replayFixture("lan_stressed_cuts.json");
    ASSERT_FALSE(d.empty());
    ASSERT_TRUE(d[0]["apply"].get<bool>());
    EXPECT_EQ(d[0]["applyReason"], "RECOVERY_INCREASE");
    EXPECT_EQ(d[0]["grant"]["bitrate"], 1500000);
    EXPECT_EQ(d[0]["grant"]["fps"], 30);
    EXPECT_EQ(d[0]["grant"]["fecPercent"], 25);
    EXPECT_GT(d[0]["grant"]["linkBitrate"].get<int64_t>(), 1500000);
}

TEST(LanReplayTest, LossBypassVersusStormGuard) {
    // Step 5: 6 % one-second loss on 50 packets right after a viewer recovery, five-second loss
    // 0.15 %. Step 6: the same loss on 100 packets, still inside the guard window.
    struct Case {
        const char* label;
        json switches;
        const char* step5;
        const char* step6;
        double step6Bitrate;  // CONGESTED cuts by 0.7 per step, down to the 1 Mbit/s minimum
    };
    const Case cases[] = {
        {"guard on", json::object(), "HEALTHY", "CONGESTED", 1050000},
        {"guard off", json{{"QUORVIN_RECOVERY_STORM_GUARD", "0"}}, "CONGESTED", "CONGESTED", 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<json> d = replayWithSwitches("lan_loss_bypass_storm_guard.json", c.switches);
        ASSERT_EQ(d.size(), 6u);
        EXPECT_NEAR(d[4]["lan"]["loss1s"].get<double>(), 0.06, 1e-9);
        EXPECT_LT(d[4]["lan"]["loss5s"].get<double>(), 0.01);
        EXPECT_EQ(d[4]["lan"]["state"], c.step5);
        EXPECT_EQ(d[5]["lan"]["state"], c.step6);
        EXPECT_DOUBLE_EQ(d[5]["lan"]["bitrate"].get<double>(), c.step6Bitrate);
    }
}

TEST(LanReplayTest, ZeroFrameKeyframeVersusCooldown) {
    // Six reports; a structural apply at step 2 opens the 1500 ms recovery-apply cooldown.
    struct Step {
        bool idr;
        int zeroFrames;
        bool quiet;
    };
    const Step steps[] = {
        {true, 1, false},   // first zero period asks for a keyframe
        {false, 2, true},   // the cooldown holds it back
        {false, 3, true},
        {true, 4, false},   // 1500 ms later the cooldown is over
        {true, 0, false},   // the fifth zero period restarts the count
        {true, 0, false},   // frames again: the open zero-frame episode backs a self-heal keyframe
    };
    const std::vector<json> d = replayFixture("lan_zero_frames_cooldown.json");
    ASSERT_EQ(d.size(), std::size(steps));
    for (size_t i = 0; i < d.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(d[i]["idr"], steps[i].idr);
        EXPECT_EQ(d[i]["lan"]["zeroFrames"], steps[i].zeroFrames);
        EXPECT_EQ(d[i]["quiet"], steps[i].quiet);
        if (steps[i].idr) {
            EXPECT_EQ(d[i]["idrReason"], i + 1 < d.size() ? "zero-frames" : "self-heal");
        }
        if (i + 1 < d.size()) {
            EXPECT_FALSE(d[i]["apply"].get<bool>()) << "a zero report ends the step without a grant";
        }
    }
}

TEST(LanReplayTest, AdaptiveFecTableCapLateFilterAndLoweringHold) {
    struct FecStep {
        const char* fixture;
        size_t step;
        int fec;
    };
    const FecStep steps[] = {
        // 15 % after reset; a clean link wants 20 at once.
        {"lan_fec_cap_late_filter.json", 1, 20},
        // loss5s 0.01 wants 33, but lateness without real loss raises nothing.
        {"lan_fec_cap_late_filter.json", 3, 20},
        // 6 % loss bypasses to CONGESTED: loss5s 0.0225 wants 33, capped at 25.
        {"lan_fec_cap_late_filter.json", 4, 25},
        // loss5s 0.03 wants 40, still capped.
        {"lan_fec_cap_late_filter.json", 5, 25},
        // loss5s 0.005 raises to 25 at once; from step 4 (2000 ms) the table wants 20 again.
        {"lan_fec_lowering_hold.json", 3, 25},
        {"lan_fec_lowering_hold.json", 4, 25},
        {"lan_fec_lowering_hold.json", 14, 25},  // 7000 ms: exactly 5 s after the wish, not yet
        {"lan_fec_lowering_hold.json", 15, 20},  // the first report more than 5 s after it
    };
    std::string loaded;
    std::vector<json> d;
    for (const FecStep& s : steps) {
        SCOPED_TRACE(std::string(s.fixture) + " step " + std::to_string(s.step));
        if (loaded != s.fixture) {
            d = replayFixture(s.fixture);
            loaded = s.fixture;
        }
        ASSERT_GE(d.size(), s.step);
        EXPECT_EQ(d[s.step - 1]["lan"]["fecPercent"], s.fec);
    }
    const std::vector<json> capped = replayFixture("lan_fec_cap_late_filter.json");
    EXPECT_EQ(capped[3]["lan"]["state"], "CONGESTED");
}

TEST(LanReplayTest, SelfHealRecurrenceGuardAt9000Versus10000Ms) {
    struct Step {
        int atMs;
        const char* gate;
        int remainingMs;
        bool idr;
    };
    const Step steps[] = {
        {500, "evidence-backed", 0, true},       // a frame drop opens the episode
        {1000, "recurrence-guard", 10000, false},  // the self-heal keyframe was encoded now
        {10000, "recurrence-guard", 1000, false},  // 9000 ms later
        {11000, "evidence-backed", 0, true},       // 10000 ms later the guard is over
    };
    const std::vector<json> d = replayFixture("lan_self_heal_recurrence.json");
    ASSERT_EQ(d.size(), std::size(steps));
    for (size_t i = 0; i < d.size(); ++i) {
        SCOPED_TRACE(steps[i].atMs);
        EXPECT_EQ(d[i]["atMs"], steps[i].atMs);
        EXPECT_EQ(d[i]["lan"]["selfHealGate"], steps[i].gate);
        EXPECT_EQ(d[i]["lan"]["selfHealRemainingMs"], steps[i].remainingMs);
        EXPECT_EQ(d[i]["idr"], steps[i].idr);
        if (steps[i].idr) {
            EXPECT_EQ(d[i]["idrReason"], "self-heal");
        }
    }
}

}  // namespace
