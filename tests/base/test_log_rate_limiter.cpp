// The budget of log lines for peer-driven sources, on a manual clock, and the line tally that
// lets a caller hold a flood's lines back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "base/logger.h"
#include "support/process_log.h"

using quorvin::LogRateLimiter;

namespace {

struct Limiter {
    explicit Limiter(LogRateLimiter::Budget budget)
        : limiter(budget, [this](const LogRateLimiter::Held& h) { held.push_back(h); }, &clock) {}

    // One event that writes (or would write) `lines` lines; whether it was admitted.
    bool event(const std::string& group, const std::string& key, uint64_t lines) {
        const bool admitted = limiter.admit(group, key);
        limiter.account(group, key, admitted, lines);
        return admitted;
    }

    quorvin::platform::ManualClock clock;
    std::vector<LogRateLimiter::Held> held;
    LogRateLimiter limiter;
};

TEST(LogRateLimiter, EachKeyAndEachGroupKeepsItsBudgetAndWhatWasHeldBackIsReportedOncePerWindow) {
    Limiter l({5000, 4, 6});
    // Key a spends its 4 lines; its next events are held back.
    EXPECT_TRUE(l.event("s1", "a", 2));
    EXPECT_TRUE(l.event("s1", "a", 2));
    EXPECT_FALSE(l.event("s1", "a", 2));
    EXPECT_FALSE(l.event("s1", "a", 3));
    // Key b of the same group has its own budget until the group's 6 lines are spent.
    EXPECT_TRUE(l.event("s1", "b", 2));
    EXPECT_FALSE(l.event("s1", "b", 1));
    EXPECT_FALSE(l.event("s1", "c", 1));
    // An event that logs nothing costs nothing and is not counted as held back.
    EXPECT_FALSE(l.event("s1", "c", 0));
    // Another group is untouched.
    EXPECT_TRUE(l.event("s2", "a", 4));
    l.clock.advanceMs(4999);
    EXPECT_FALSE(l.event("s1", "a", 1));
    EXPECT_TRUE(l.held.empty()) << "reported before its window ended";

    l.clock.advanceMs(1);
    EXPECT_TRUE(l.event("s1", "a", 2)) << "a new window has a new budget";
    ASSERT_EQ(l.held.size(), 1u) << "s2 held nothing back and is not reported";
    const LogRateLimiter::Held& h = l.held[0];
    EXPECT_EQ(h.group, "s1");
    EXPECT_EQ(h.windowMs, 5000);
    EXPECT_EQ(h.messages, 5u);
    EXPECT_EQ(h.lines, 8u);
    const std::vector<std::pair<std::string, uint64_t>> byKey = {{"a", 3}, {"b", 1}, {"c", 1}};
    EXPECT_EQ(h.messagesByKey, byKey);

    // Groups whose window ended are forgotten; reportDue reports without an event.
    EXPECT_EQ(l.limiter.groupCount(), 1u);
    EXPECT_TRUE(l.event("s1", "a", 2));
    EXPECT_FALSE(l.event("s1", "a", 2));
    l.clock.advanceMs(5000);
    l.limiter.reportDue();
    ASSERT_EQ(l.held.size(), 2u);
    EXPECT_EQ(l.held[1].messages, 1u);
    EXPECT_EQ(l.limiter.groupCount(), 0u);
}

TEST(LoggerLineTally, AQuietTallyCountsTheThreadsLinesAndKeepsThemOutOfTheFile) {
    // Lines go to the process log's file, written as they are logged, whatever an earlier test
    // of this program did with the logger.
    auto& log = quorvin::test::ProcessLog::get();
    ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
    Logger::init(2);
    log.mark();
    {
        Logger::LineTally loud(false);
        Logger::log(LogLevel::Basic, "Test", "tally loud line");
        {
            Logger::LineTally quiet(true);
            Logger::log(LogLevel::Basic, "Test", "tally quiet line %d", 1);
            Logger::log(LogLevel::Verbose, "Test", "tally quiet line %d", 2);
            {
                Logger::LineTally inner(false);  // inside a quiet scope stays quiet
                Logger::log(LogLevel::Basic, "Test", "tally quiet line %d", 3);
                EXPECT_EQ(inner.lines(), 1u);
            }
            EXPECT_EQ(quiet.lines(), 2u);
        }
        Logger::setLevel(1);
        Logger::log(LogLevel::Verbose, "Test", "tally filtered line");  // not at an enabled level
        Logger::setLevel(2);
        EXPECT_EQ(loud.lines(), 1u);
    }
    Logger::log(LogLevel::Basic, "Test", "tally after line");
    const std::string text = log.sinceMark();
    EXPECT_NE(text.find("tally loud line"), std::string::npos);
    EXPECT_NE(text.find("tally after line"), std::string::npos);
    EXPECT_EQ(text.find("tally quiet line"), std::string::npos);
    EXPECT_EQ(text.find("tally filtered line"), std::string::npos);
}

// The logger rotates its file once it outgrows a few MiB, as a long repeated run makes it: a
// line written after the mark and before the rotation is still read since the mark, once.
TEST(ProcessLogAcrossARotation, WhatWasWrittenSinceTheMarkIsReadWhateverFileItIsInNow) {
    auto& log = quorvin::test::ProcessLog::get();
    ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
    Logger::init(2);
    Logger::log(LogLevel::Basic, "Test", "rotation line before the mark");
    log.mark();
    Logger::log(LogLevel::Basic, "Test", "rotation line after the mark");
    const std::string filler(1000, 'f');
    const uint64_t lines = Logger::kRotateAboveBytes / filler.size() + 100;  // past one rotation
    for (uint64_t i = 0; i < lines; ++i) Logger::log(LogLevel::Basic, "Test", "%s", filler.c_str());
    Logger::log(LogLevel::Basic, "Test", "rotation line at the end");
    const std::string text = log.sinceMark();
    EXPECT_EQ(quorvin::test::occurrences(text, "rotation line after the mark"), 1u);
    EXPECT_EQ(quorvin::test::occurrences(text, "rotation line at the end"), 1u);
    EXPECT_EQ(quorvin::test::occurrences(text, "rotation line before the mark"), 0u);
    EXPECT_EQ(quorvin::test::occurrences(text, filler), lines);
}

}  // namespace
