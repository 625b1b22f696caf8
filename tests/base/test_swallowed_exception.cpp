// The log of swallowed exceptions: the first one of a site is logged at once with what it
// said, later ones are counted and logged at most once per interval on the manual clock, and
// neither an exception that is no std::exception nor a failing sink gets out of a report.
#include "base/swallowed_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"

namespace {

using quorvin::SwallowedExceptionLog;

constexpr int64_t kIntervalMs = 10'000;

struct Line {
    std::string tag, text;
};

// A log whose lines are kept, and a way to report one exception through it.
struct Fixture {
    std::vector<Line> lines;
    SwallowedExceptionLog log{[this](const char* tag, const char* line) { lines.push_back({tag, line}); },
                              kIntervalMs};

    template <class E>
    void swallow(const char* site, E thrown) {
        try {
            throw thrown;
        } catch (...) {
            log.report("Tag", site);
        }
    }
};

TEST(SwallowedExceptions, FirstIsLoggedRepeatsAreCountedOncePerInterval) {
    quorvin::platform::ScopedManualClock clock;
    Fixture f;
    f.swallow("channelOnOpen", std::runtime_error("engine went away"));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].tag, "Tag");
    EXPECT_EQ(f.lines[0].text, "channelOnOpen: swallowed exception: engine went away");

    // Within the interval: counted, not logged.
    for (int i = 0; i < 3; ++i) f.swallow("channelOnOpen", std::runtime_error("again"));
    clock->advanceMs(kIntervalMs - 1);
    f.swallow("channelOnOpen", std::runtime_error("again"));
    EXPECT_EQ(f.lines.size(), 1u);

    // Once the interval has passed, the next one logs the count with the latest text.
    clock->advanceMs(1);
    f.swallow("channelOnOpen", std::logic_error("latest"));
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[1].text, "channelOnOpen: swallowed 5 more exceptions in the last 10000 ms; latest: latest");

    // The count starts again from that line.
    f.swallow("channelOnOpen", std::runtime_error("x"));
    EXPECT_EQ(f.lines.size(), 2u);
    clock->advanceMs(3 * kIntervalMs);
    f.swallow("channelOnOpen", std::runtime_error("y"));
    ASSERT_EQ(f.lines.size(), 3u);
    EXPECT_EQ(f.lines[2].text, "channelOnOpen: swallowed 2 more exceptions in the last 30000 ms; latest: y");
}

TEST(SwallowedExceptions, SitesAreCountedApart) {
    quorvin::platform::ScopedManualClock clock;
    Fixture f;
    f.swallow("a", std::runtime_error("1"));
    f.swallow("b", std::runtime_error("2"));
    f.swallow("a", std::runtime_error("3"));
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0].text, "a: swallowed exception: 1");
    EXPECT_EQ(f.lines[1].text, "b: swallowed exception: 2");
    // The same site name under another tag is another site.
    try {
        throw std::runtime_error("4");
    } catch (...) {
        f.log.report("Other", "a");
    }
    ASSERT_EQ(f.lines.size(), 3u);
    EXPECT_EQ(f.lines[2].tag, "Other");
}

TEST(SwallowedExceptions, AnythingButAStdExceptionIsNamedUnknown) {
    quorvin::platform::ScopedManualClock clock;
    Fixture f;
    f.swallow("int", 42);
    f.swallow("text", "a C string");
    struct NotAnException {};
    f.swallow("struct", NotAnException{});
    ASSERT_EQ(f.lines.size(), 3u);
    for (const auto& line : f.lines) EXPECT_NE(line.text.find("swallowed exception: unknown exception"), std::string::npos) << line.text;

    char text[64];
    quorvin::describeCurrentException(text, sizeof(text));
    EXPECT_STREQ(text, "no exception");
    // A long what() is cut to the buffer, never overrun.
    try {
        throw std::runtime_error(std::string(200, 'w'));
    } catch (...) {
        char small[8];
        quorvin::describeCurrentException(small, sizeof(small));
        EXPECT_STREQ(small, "wwwwwww");
    }
}

TEST(SwallowedExceptions, AFailingSinkDoesNotEscapeTheReport) {
    quorvin::platform::ScopedManualClock clock;
    int calls = 0;
    SwallowedExceptionLog log([&calls](const char*, const char*) {
        ++calls;
        throw std::runtime_error("sink failed");
    });
    // report() is noexcept: an exception from the sink would end the test binary here.
    try {
        throw std::runtime_error("first");
    } catch (...) {
        log.report("Tag", "site");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.lost(), 1u);
    // The process-wide helper swallows the same way.
    try {
        throw 7;
    } catch (...) {
        quorvin::logSwallowed("Test", "AFailingSinkDoesNotEscapeTheReport");
    }
}

}  // namespace
