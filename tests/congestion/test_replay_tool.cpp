// Runs the replay tool on a checked-in report list and checks the decisions it prints.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct RunResult {
    int status = -1;
    std::vector<json> lines;
};

RunResult runReplay(const std::string& fixture) {
    const std::string cmd = std::string("'") + QUORVIN_BINARY_DIR "/tools/quorvin-congestion-replay' '" +
                            QUORVIN_SOURCE_DIR "/tests/congestion/fixtures/" + fixture + "' 2>/dev/null";
    RunResult r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return r;
    std::string out;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    r.status = ::pclose(pipe);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) r.lines.push_back(json::parse(out.substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    return r;
}

TEST(ReplayToolTest, StartupFixturePrintsTierGrantAndDecisions) {
    const RunResult r = runReplay("replay_startup_wan9.json");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 8u);
    for (const json& line : r.lines) ASSERT_FALSE(line.is_discarded());

    EXPECT_EQ(r.lines[0]["event"], "profile");
    EXPECT_EQ(r.lines[0]["tier"], "WAN-9");
    EXPECT_EQ(r.lines[1]["event"], "apply");
    EXPECT_EQ(r.lines[1]["reason"], "PROFILE_SELECT");
    EXPECT_EQ(r.lines[1]["grant"]["bitrate"], 6000000);
    EXPECT_EQ(r.lines[1]["grant"]["linkBitrate"], 8379000);
    EXPECT_EQ(r.lines[1]["grant"]["fps"], 60);

    const std::vector<int> atMs = {500, 1000, 1500, 2000, 3500, 4000};
    for (size_t i = 0; i < atMs.size(); ++i) {
        SCOPED_TRACE(i);
        const json& d = r.lines[i + 2];
        EXPECT_EQ(d["event"], "decision");
        EXPECT_EQ(d["step"], static_cast<int>(i + 1));
        EXPECT_EQ(d["atMs"], atMs[i]);
        EXPECT_EQ(d["probe"], false);
        // The one lost frame at 1500 ms is critical pressure for the deadline pacing (off, ratio
        // 85, class 3) until it leaves the loss window; each change of it goes out as a grant.
        const bool pacingChange = atMs[i] == 1500 || atMs[i] == 2000;
        EXPECT_EQ(d["apply"], pacingChange);
        if (pacingChange) {
            EXPECT_EQ(d["applyReason"], "WAN_GRACE");
            EXPECT_EQ(d["grant"]["deadline"], 0);
            EXPECT_EQ(d["grant"]["deadlineClass"], atMs[i] == 1500 ? 3 : 0);
        }
        // The tier choice's structural cooldown covers the first 1500 ms.
        EXPECT_EQ(d["quiet"], atMs[i] < 1500);
        if (atMs[i] < 1500) {
            EXPECT_EQ(d["quietReason"], "recent-idr");
        }
    }
}

TEST(ReplayToolTest, MissingInputFailsCleanly) {
    const RunResult r = runReplay("does-not-exist.json");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.lines.empty());
}

}  // namespace
