// Relative times of history records in both languages, and partner codes in groups of three.
#include <gtest/gtest.h>

#include "app/connection_history.h"
#include "base/clock.h"
#include "ui/text_format.h"
#include "ui/theme.h"

namespace quorvin {
namespace {

constexpr int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 86400;

TEST(RelativeTime, EveryBandInBothLanguages) {
    struct Case {
        int64_t age;
        const char* english;
        const char* turkish;
    };
    const Case cases[] = {
        {0, "Just now", "Az önce"},
        {59, "Just now", "Az önce"},
        {60, "1 min ago", "1 dk önce"},
        {3599, "59 min ago", "59 dk önce"},
        {3600, "1h ago", "1s önce"},
        {86399, "23h ago", "23s önce"},
        {kDay, "Yesterday", "Dün"},
        {2 * kDay - 1, "Yesterday", "Dün"},
        {2 * kDay, "2 days ago", "2 gün önce"},
        {29 * kDay, "29 days ago", "29 gün önce"},
        {30 * kDay, "1 months ago", "1 ay önce"},
        {59 * kDay, "1 months ago", "1 ay önce"},
        {60 * kDay, "2 months ago", "2 ay önce"},
        {-3600, "Just now", "Az önce"},  // a record from the future
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        const std::string stamp = ConnectionHistory::formatTimestamp(kNow - c.age);
        EXPECT_EQ(relativeTime(stamp, Theme::LangEnglish, kNow), c.english);
        EXPECT_EQ(relativeTime(stamp, Theme::LangTurkish, kNow), c.turkish);
    }
}

TEST(RelativeTime, ReadsFieldsLikeTheRecordFormatAndSurvivesGarbage) {
    // Fields that cannot be read count as 0: a text with nothing readable is the start of
    // year 0, thousands of years of months ago.
    const std::string months = relativeTime("garbage", Theme::LangEnglish, kNow);
    EXPECT_NE(months.find("months ago"), std::string::npos) << months;
    EXPECT_GT(std::stoll(months), 24000);
    // Reading stops at the first field that cannot be read; the date itself still counts.
    EXPECT_EQ(recordTimeToUnix("2026-01-01"), kNow);
    EXPECT_EQ(recordTimeToUnix("2026-01-01T00:00:00Z"), kNow);
    EXPECT_EQ(recordTimeToUnix("2025-12-31T23:59:59Z"), kNow - 1);
    // Out-of-range fields roll over as a calendar conversion does.
    EXPECT_EQ(recordTimeToUnix("2025-12-32T00:00:00Z"), kNow);
    EXPECT_EQ(recordTimeToUnix("2025-13-01T00:00:00Z"), kNow);
    // Numbers beyond any range neither overflow nor trap.
    const std::string huge = relativeTime("99999999999999999999-99999999999-1T1:1:1Z", Theme::LangTurkish, kNow);
    EXPECT_FALSE(huge.empty());
    EXPECT_EQ(relativeTime("-99999999999999-1-1T0:0:0Z", Theme::LangEnglish, kNow).find("months ago") != std::string::npos, true);
}

TEST(RelativeTime, TheClockOfThePlatformIsNow) {
    platform::ScopedManualClock clock;
    clock->setWallMs(kNow * 1000);
    const std::string stamp = ConnectionHistory::formatTimestamp(kNow - 7200);
    EXPECT_EQ(relativeTime(stamp, Theme::LangEnglish), "2h ago");
    clock->setWallMs((kNow + kDay) * 1000);
    EXPECT_EQ(relativeTime(stamp, Theme::LangEnglish), "Yesterday");
}

TEST(GroupedCode, ASpaceBeforeEveryThirdCharacter) {
    struct Case {
        const char* code;
        const char* grouped;
        const char* nineOnly;
    };
    const Case cases[] = {
        {"", "", ""},
        {"1", "1", "1"},
        {"123", "123", "123"},
        {"1234", "123 4", "1234"},
        {"12345678", "123 456 78", "12345678"},
        {"123456789", "123 456 789", "123 456 789"},
        {"1234567890", "123 456 789 0", "1234567890"},
        {"ab\xc3\xa7" "de", "ab\xc3\xa7 de", "ab\xc3\xa7" "de"},  // a character is never split
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(groupedCode(c.code), c.grouped);
        EXPECT_EQ(groupedNineCharacterCode(c.code), c.nineOnly);
    }
    EXPECT_EQ(codeWithoutBlanks("123 456 789"), "123456789");
}

}  // namespace
}  // namespace quorvin
