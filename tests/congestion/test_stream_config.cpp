// The tier table, the rate-factor switch and the process-wide record.
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "congestion/congestion_switches.h"
#include "congestion/stream_config.h"

namespace quorvin {
namespace {

// Checks the tier values, the parsing of switch texts and the single process-wide record.
// buildStreamConfig gets its switches through a lookup function, so a test can supply texts
// without touching the environment, whereas cfg() hands out the shared record. One test does
// change the real environment and has to restore it, because another compares the running rate
// factor with that variable. GoldenRow is filled by position, so its field order must match the
// columns of the table below it.
struct GoldenRow {
    const char* name;
    int32_t maxRttMs, minSustainedBps, bitrateBps, fps, minBitrateBps, maxBitrateBps, fecPercent, vbvKbit,
        scrollVbvKbit, encoderCeilingBps, containBudgetBps;
};

// "WAN-n" sits at index 10 - n. The last column is 1.33 times the bitrate, for example 6000000
// gives 7980000. Below the first row the minimum, maximum and target bitrates are equal; the first
// row alone has a range, and no FEC.
constexpr GoldenRow kGolden[] = {
    {"WAN-10", 50, 20000000, 15000000, 60, 2000000, 15000000, 0, 2400, 0, 15000000, 19950000},
    {"WAN-9", 60, 9000000, 6000000, 60, 6000000, 6000000, 15, 1200, 1200, 6000000, 7980000},
    {"WAN-8", 70, 7500000, 5000000, 45, 5000000, 5000000, 15, 1000, 800, 5000000, 6650000},
    {"WAN-7", 80, 6250000, 4000000, 45, 4000000, 4000000, 15, 800, 600, 4000000, 5320000},
    {"WAN-6", 100, 5000000, 3200000, 30, 3200000, 3200000, 15, 800, 400, 3200000, 4256000},
    {"WAN-5", 120, 4200000, 2500000, 30, 2500000, 2500000, 15, 800, 300, 2500000, 3325000},
    {"WAN-4", 150, 3400000, 2000000, 30, 2000000, 2000000, 15, 800, 200, 2000000, 2660000},
    {"WAN-3", 200, 2500000, 1500000, 30, 1500000, 1500000, 15, 800, 150, 1500000, 1995000},
    {"WAN-2", 300, 2000000, 1000000, 24, 1000000, 1000000, 15, 800, 100, 1000000, 1330000},
    {"WAN-1", 99999, 0, 500000, 24, 500000, 500000, 15, 800, 100, 500000, 665000},
};

TEST(StreamConfigTest, TierRowsMatchTheGoldenTable) {
    const StreamConfig c = buildStreamConfig([](const char*) -> const char* { return nullptr; });
    // The tier count drives the index into kGolden, so a tier added to the configuration needs a
    // golden row too.
    for (int i = 0; i < AdaptiveStreamingConfig::kTierCount; ++i) {
        SCOPED_TRACE(i);
        const QualityTier& t = c.stream.tiers[static_cast<size_t>(i)];
        const GoldenRow& g = kGolden[i];
        EXPECT_STREQ(t.name, g.name);
        EXPECT_EQ(t.maxRttMs, g.maxRttMs);
        EXPECT_EQ(t.minSustainedBps, g.minSustainedBps);
        EXPECT_EQ(t.minBurstBps, 0);
        EXPECT_EQ(t.bitrateBps, g.bitrateBps);
        EXPECT_EQ(t.fps, g.fps);
        EXPECT_FALSE(t.light);
        EXPECT_EQ(t.minBitrateBps, g.minBitrateBps);
        EXPECT_EQ(t.maxBitrateBps, g.maxBitrateBps);
        EXPECT_TRUE(t.crfMode);
        EXPECT_EQ(t.crf, 26);
        EXPECT_EQ(t.fecPercent, g.fecPercent);
        EXPECT_EQ(t.vbvKbit, g.vbvKbit);
        EXPECT_EQ(t.scrollVbvKbit, g.scrollVbvKbit);
        EXPECT_EQ(t.encoderCeilingBps, g.encoderCeilingBps);
        EXPECT_EQ(t.containBudgetBps, g.containBudgetBps);
        EXPECT_EQ(t.policy, kPolicyInteractive60);
    }
    // The wiring-only columns are set on the three lowest rows only.
    EXPECT_EQ(c.stream.tiers[7].cadenceFloorFps, 12);
    EXPECT_EQ(c.stream.tiers[8].freezeBias, 2);
    EXPECT_TRUE(c.stream.tiers[9].passiveSnapshot);
    EXPECT_EQ(c.stream.tiers[9].idrReserve, 1);
    EXPECT_EQ(c.stream.tiers[6].cadenceFloorFps + c.stream.tiers[6].frameGuard, 0);
}

// The accepted range is 18 to 29, so 10 becomes 18 and 40 becomes 29. Leading digits are enough,
// as "20x" gives 20, and a number too long for the type ends at the upper bound.
TEST(StreamConfigTest, RateFactorSwitchIsParsedAndClamped) {
    // Text without a leading number counts as 0, so the lowest factor: the encoders' reader
    // always read it so, and the tiers must carry the factor the encoders run with.
    const std::map<std::string, int32_t> cases = {
        {"<unset>", 26}, {"", 26}, {"10", 18}, {"40", 29}, {"22", 22}, {"18", 18}, {"29", 29},
        {"abc", 18},     {"20x", 20}, {"-5", 18}, {" 24", 24}, {"99999999999999999999", 29},
    };
    for (const auto& entry : cases) {
        const std::string& text = entry.first;
        const int32_t expected = entry.second;
        SCOPED_TRACE(text);
        // The key "<unset>" is a marker inside this test: it makes the lookup return null, so that
        // a missing variable and an empty one are tried separately.
        const bool unset = text == "<unset>";
        const StreamConfig c = buildStreamConfig([&](const char* name) -> const char* {
            return std::string(name) == "QUORVIN_VISUAL_CRF" && !unset ? text.c_str() : nullptr;
        });
        for (const QualityTier& t : c.stream.tiers) EXPECT_EQ(t.crf, expected) << t.name;
    }
}

TEST(StreamConfigTest, ProcessRecordIsBuiltOnceAndIgnoresLaterSwitchChanges) {
    const StreamConfig& first = cfg();
    // This value also picks the replacement text: 18 is replaced by 29, anything else by 18. The
    // variable therefore really differs from the record when cfg() is called again.
    const int32_t crf = first.stream.tiers[0].crf;
    const char* old = std::getenv("QUORVIN_VISUAL_CRF");
    // The text is copied before the variable is changed, because the pointer from getenv may not
    // survive a later setenv.
    const std::string saved = old ? old : "";
    ::setenv("QUORVIN_VISUAL_CRF", crf == 18 ? "29" : "18", 1);
    const StreamConfig& second = cfg();
    EXPECT_EQ(&first, &second);
    for (const QualityTier& t : second.stream.tiers) EXPECT_EQ(t.crf, crf);
    // A variable that was not set before must be removed again, not left behind as an empty text.
    if (old) {
        ::setenv("QUORVIN_VISUAL_CRF", saved.c_str(), 1);
    } else {
        ::unsetenv("QUORVIN_VISUAL_CRF");
    }
}

TEST(StreamConfigTest, TiersAndEncodersShareOneRateFactor) {
    const char* env = std::getenv("QUORVIN_VISUAL_CRF");
    EXPECT_EQ(runtimeVisualCrf(), parseVisualCrf(env));
    for (const QualityTier& t : cfg().stream.tiers) EXPECT_EQ(t.crf, runtimeVisualCrf()) << t.name;
    for (const char* text : {"abc", "20x", "", "31"}) {
        SCOPED_TRACE(text);
        const StreamConfig c = buildStreamConfig([&](const char*) -> const char* { return text; });
        EXPECT_EQ(c.stream.tiers[0].crf, parseVisualCrf(text));
    }
}

TEST(StreamConfigTest, ProbeSizeFollowsTheMedianRtt) {
    const AdaptiveStreamingConfig& s = cfg().stream;
    EXPECT_EQ(s.probeBytesForRtt(5), 512000);
    EXPECT_EQ(s.probeBytesForRtt(30), 512000);
    // The RTT is a fractional number, and 30.5 already falls in the next band: cutting it to 30
    // would give 512000. The upper ends 30 and 100 belong to the larger probe.
    EXPECT_EQ(s.probeBytesForRtt(30.5), 204800);
    EXPECT_EQ(s.probeBytesForRtt(100), 204800);
    EXPECT_EQ(s.probeBytesForRtt(250), 102400);
    EXPECT_EQ(s.probeBytesForRtt(1e6), 102400);
}

TEST(CongestionSwitchesTest, SwitchTextsParseAsDocumented) {
    struct Case {
        const char* text;
        int32_t forceTier;
        bool legacyGate;
        bool shadow;
    };
    // A forced tier must be a whole number from 1 to 10; "11", "-1" and "3x" give 0. The legacy
    // gate needs a whole non-zero number, so "-1" turns it on and "3x" does not. The shadow switch
    // is off just for null and "0", and even an empty text turns it on.
    const Case cases[] = {
        {nullptr, 0, false, false}, {"", 0, false, true},   {"0", 0, false, false},
        {"3", 3, true, true},       {"10", 10, true, true}, {"11", 0, true, true},
        {"-1", 0, true, true},      {"3x", 0, false, true}, {"abc", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "<unset>");
        EXPECT_EQ(parseForceTier(c.text), c.forceTier);
        EXPECT_EQ(parseLegacyRawRttRatioTierGate(c.text), c.legacyGate);
        EXPECT_EQ(parseWanDeadlinePacingShadow(c.text), c.shadow);
    }
    // The lookup answers a single name. Since "7" would turn on the other two switches as well,
    // their false values show that they are read under names of their own.
    const CongestionSwitches s = readCongestionSwitches([](const char* name) -> const char* {
        return std::string(name) == "QUORVIN_FORCE_TIER" ? "7" : nullptr;
    });
    EXPECT_EQ(s.forceTier, 7);
    EXPECT_FALSE(s.legacyRawRttRatioTierGate);
    EXPECT_FALSE(s.wanDeadlinePacingShadow);
}

}  // namespace
}  // namespace quorvin
