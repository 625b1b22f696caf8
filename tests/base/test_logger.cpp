// Logger: switch parsing, level filtering, batching order, rotation, statistics line, folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/logger.h"
#include "base/switches.h"
#include "base/clock.h"
#include "support/temp_dir.h"

using quorvin::test::TempDir;
using quorvin::test::fileExists;
using quorvin::test::readText;

namespace {

using Env = std::map<std::string, std::string>;

// Wraps a map as a getenv-like lookup: nullptr for a name that is not in it, which differs from a
// name set to an empty string. The lookup refers to the map and returns pointers into its strings,
// so the map must outlive every use of the lookup.
std::function<const char*(const char*)> envOf(const Env& env) {
    return [&env](const char* n) -> const char* {
        auto it = env.find(n);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// Without a needle this counts newline characters, so a last line without one is not counted. With
// a needle it counts occurrences that do not overlap, and several on one line count separately.
size_t countLines(const std::string& s, const std::string& needle = "") {
    size_t n = 0, pos = 0;
    while ((pos = s.find('\n', pos)) != std::string::npos) { ++pos; ++n; }
    // Returning here also keeps an empty needle out of the loop below, where the position would
    // never advance.
    if (needle.empty()) return n;
    n = 0; pos = 0;
    while ((pos = s.find(needle, pos)) != std::string::npos) { pos += needle.size(); ++n; }
    return n;
}

// A logger with no worker thread on a clock the test moves, so queued lines reach the file only
// when the test calls pumpWorker() or flushNow(). The logger points at the clock and its lookup
// refers to env_, so both are declared before it and are destroyed after it. For the same reason
// an instance must not be moved.
struct ManualLogger {
    explicit ManualLogger(const std::string& folder, Env env = {}) : env_(std::move(env)) {
        Logger::Options o;
        o.folder = folder;
        o.clock = &clock;
        o.startWorkerThread = false;
        // This has to be the member: the parameter has already been moved from and is gone once
        // the constructor returns.
        o.env = envOf(env_);
        logger = std::make_unique<Logger>(o);
    }
    Env env_;
    quorvin::platform::ManualClock clock;
    std::unique_ptr<Logger> logger;
};

}  // namespace

// The queue limit is split, a third for basic lines and the rest for verbose ones, and the basic
// share is then raised to at least 64. A limit of 100 gives 33, raised to 64, and 100 - 33 = 67
// for verbose; a limit of 3 gives 64 and 2. Zero, negative and non-numeric limits fall back to
// 1024 and 2048.
TEST(LoggerEnv, SwitchTable) {
    struct Case {
        Env env;
        bool queued;
        uint64_t basic, verbose;
        int flush, batch;
        bool hot;
    };
    // Only a value starting with 0 turns queueing off, so "false" and an empty string leave it on.
    // The hot path switch needs a value that is not empty and does not start with 0. Numbers are
    // read from their leading digits, so "15ms" gives 15.
    const Case cases[] = {
        {{}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_QUEUE_MAX", "300"}}, true, 100, 200, 500, 256, false},
        {{{"QUORVIN_LOG_QUEUE_MAX", "100"}}, true, 64, 67, 500, 256, false},
        {{{"QUORVIN_LOG_QUEUE_MAX", "3"}}, true, 64, 2, 500, 256, false},
        {{{"QUORVIN_LOG_QUEUE_MAX", "0"}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_QUEUE_MAX", "-5"}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_QUEUE_MAX", "abc"}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_ASYNC", ""}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_ASYNC", "false"}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_ASYNC", "0"}}, false, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_ASYNC", "01"}}, false, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_FLUSH_MS", "20"}, {"QUORVIN_LOG_BATCH_MAX", "7"}}, true, 1024, 2048, 20, 7, false},
        {{{"QUORVIN_LOG_FLUSH_MS", "0"}, {"QUORVIN_LOG_BATCH_MAX", "x"}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_FLUSH_MS", "15ms"}, {"QUORVIN_LOG_BATCH_MAX", "-1"}}, true, 1024, 2048, 15, 256, false},
        // Overlong numbers saturate instead of wrapping.
        {{{"QUORVIN_LOG_FLUSH_MS", "99999999999"}, {"QUORVIN_LOG_BATCH_MAX", "-99999999999"}},
         true, 1024, 2048, 2147483647, 256, false},
        {{{"QUORVIN_LOG_HOTPATH", "0yes"}}, true, 1024, 2048, 500, 256, false},
        {{{"QUORVIN_LOG_HOTPATH", "yes"}}, true, 1024, 2048, 500, 256, true},
        {{{"QUORVIN_LOG_HOTPATH", ""}}, true, 1024, 2048, 500, 256, false},
    };
    for (const auto& c : cases) {
        const auto cfg = Logger::parseEnvConfig(envOf(c.env));
        std::string label;
        // The label names the switches of the failing row, since the rows have no names of their
        // own.
        for (auto& [k, v] : c.env) label += k + "=" + v + " ";
        SCOPED_TRACE(label);
        EXPECT_EQ(cfg.queued, c.queued);
        EXPECT_EQ(cfg.basicCapacity, c.basic);
        EXPECT_EQ(cfg.verboseCapacity, c.verbose);
        EXPECT_EQ(cfg.flushIntervalMs, c.flush);
        EXPECT_EQ(cfg.batchMax, c.batch);
        EXPECT_EQ(cfg.hotPath, c.hot);
    }
}

// A logger given no lookup reads its switches through the switch reader, so a test override
// reaches it and the process environment is not read behind the reader's back.
TEST(LoggerEnv, NoLookupReadsTheSwitchReader) {
    TempDir dir;
    // The override object stays in scope while the logger is built and started. The limit of 900
    // splits into 300 basic and 600 verbose.
    const quorvin::switches::ScopedSwitchOverride set(
        {{"QUORVIN_LOG_QUEUE_MAX", "900"}, {"QUORVIN_LOG_BATCH_MAX", "17"}, {"QUORVIN_LOG_HOTPATH", "1"}});
    Logger::Options o;
    o.folder = dir.path();
    o.startWorkerThread = false;
    quorvin::platform::ManualClock clock;
    o.clock = &clock;
    Logger logger(o);
    logger.start(1);
    const auto s = logger.stats();
    EXPECT_EQ(s.basicCapacity, 300u);
    EXPECT_EQ(s.verboseCapacity, 600u);
    EXPECT_EQ(s.batchLimit, 17);
    EXPECT_TRUE(logger.logHotPath.load());
}

TEST(Logger, LevelFilteringCountsNothingForFilteredLines) {
    TempDir dir;
    ManualLogger m(dir.path());
    m.logger->write(1, "App", "before init");  // level 0 until started
    m.logger->start(1);
    m.logger->write(2, "App", "verbose %d", 1);
    // The level is checked before the queue, so a verbose line at level 1 does not even count as
    // enqueued.
    EXPECT_EQ(m.logger->stats().enqueued, 0u);
    m.logger->write(1, "App", "basic %d", 2);
    EXPECT_EQ(m.logger->stats().enqueued, 1u);
    m.logger->changeLevel(0);
    m.logger->write(1, "App", "silenced");
    EXPECT_EQ(m.logger->stats().enqueued, 1u);
    m.logger->changeLevel(2);
    m.logger->write(2, "Viewer", "now verbose");
    // No worker runs here, so the accepted lines stay in memory until this call writes them.
    m.logger->flushNow();
    const std::string text = readText(m.logger->logPath(0));
    EXPECT_EQ(text.find("before init"), std::string::npos);
    EXPECT_EQ(text.find("silenced"), std::string::npos);
    EXPECT_NE(text.find("] [Viewer] now verbose\n"), std::string::npos);
}

TEST(Logger, LineFormatAndCutAt2047Characters) {
    TempDir dir;
    // With queueing off the line is in the file when write() returns, so no flush is needed before
    // reading.
    ManualLogger m(dir.path(), {{"QUORVIN_LOG_ASYNC", "0"}});
    m.logger->start(1);
    const std::string longMsg(3000, 'x');
    m.logger->write(1, "Host", "%s", longMsg.c_str());
    const std::string text = readText(m.logger->logPath(0));
    // "[YYYY-MM-DD HH:MM:SS] [Host] " + 2047 characters + newline.
    ASSERT_EQ(text.size(), 22 + 7 + 2047 + 1);
    EXPECT_EQ(text[0], '[');
    // Index 0 is the opening bracket and the 19 characters of the time follow, so the closing
    // bracket is at index 20.
    EXPECT_EQ(text.substr(20, 9), "] [Host] ");
    EXPECT_EQ(text.back(), '\n');
}

TEST(Logger, BatchesServeBasicBeforeVerbose) {
    TempDir dir;
    ManualLogger m(dir.path());
    m.logger->start(2);
    for (int i = 0; i < 600; ++i) m.logger->write(1, "B", "basic %d", i);
    for (int i = 0; i < 100; ++i) m.logger->write(2, "V", "verbose %d", i);
    // The default batch limit is 256. Two batches take 512 of the 600 basic lines; the third takes
    // the 88 left and fills up with all 100 verbose lines, 188 in all, which makes 700.
    const uint64_t expect[] = {256, 512, 700};
    for (uint64_t e : expect) {
        m.logger->pumpWorker();
        EXPECT_EQ(m.logger->stats().written, e);
    }
    EXPECT_EQ(m.logger->stats().batchMax, 256u);
    m.logger->flushNow();
    const std::string text = readText(m.logger->logPath(0));
    EXPECT_LT(text.find("basic 599\n"), text.find("verbose 0\n"));
    EXPECT_EQ(countLines(text), 700u);
}

TEST(Logger, FullQueueDropsAndCounts) {
    TempDir dir;
    ManualLogger m(dir.path(), {{"QUORVIN_LOG_QUEUE_MAX", "3"}});  // 64 basic, 2 verbose
    m.logger->start(2);
    for (int i = 0; i < 70; ++i) m.logger->write(1, "B", "b");
    for (int i = 0; i < 5; ++i) m.logger->write(2, "V", "v");
    const auto s = m.logger->stats();
    EXPECT_EQ(s.enqueued, 66u);
    EXPECT_EQ(s.dropBasic, 6u);
    EXPECT_EQ(s.dropVerbose, 3u);
    EXPECT_EQ(s.qMaxBasic, 64u);
    EXPECT_EQ(s.qMaxVerbose, 2u);
}

TEST(Logger, BatchPastTheLimitIsWrittenWholeThenRotated) {
    TempDir dir;
    ManualLogger m(dir.path());
    // Generation 0 sits just below the limit; generation 1 holds an older file.
    ASSERT_TRUE(quorvin::test::writeText(dir / "quorvin.log", std::string(Logger::kRotateAboveBytes - 10, 'a')));
    ASSERT_TRUE(quorvin::test::writeText(dir / "quorvin.1.log", "older generation\n"));
    ASSERT_TRUE(quorvin::test::writeText(dir / "quorvin.2.log", "oldest generation\n"));
    m.logger->start(1);
    // The file has 10 bytes left, so the first line already crosses the limit. The second must
    // still land in the same file, because the size is acted on after the batch and not between
    // its lines.
    m.logger->write(1, "App", "first of batch");
    m.logger->write(1, "App", "second of batch");
    m.logger->pumpWorker();
    EXPECT_EQ(m.logger->stats().rotate, 1u);
    const std::string gen1 = readText(dir / "quorvin.1.log");
    EXPECT_GT(gen1.size(), Logger::kRotateAboveBytes);
    EXPECT_NE(gen1.find("second of batch\n"), std::string::npos);
    // Each generation moves up by one, so the older file is now number 2 and the content that was
    // there is gone.
    EXPECT_EQ(readText(dir / "quorvin.2.log"), "older generation\n");
    m.logger->write(1, "App", "fresh file");
    m.logger->flushNow();
    const std::string gen0 = readText(dir / "quorvin.log");
    // Offset 22 is right behind the time, which shows that this line is the first in the new file.
    EXPECT_EQ(gen0.find("[App] fresh file"), 22u);
}

TEST(Logger, ExactlyAtTheLimitDoesNotRotate) {
    TempDir dir;
    ManualLogger m(dir.path(), {{"QUORVIN_LOG_ASYNC", "0"}});
    m.logger->start(1);
    // One direct line that brings the file to exactly 5,242,879 bytes, then one more byte's worth.
    const size_t prefix = 22 + 6;  // "[time] [App] "
    // The line adds 28 bytes of prefix, one character and a newline, 30 in all, to a file filled
    // to 30 below the limit. It ends exactly at kRotateAboveBytes, which is still allowed.
    ASSERT_TRUE(quorvin::test::writeText(dir / "quorvin.log", std::string(Logger::kRotateAboveBytes - prefix - 2, 'a')));
    m.logger->write(1, "App", "x");
    EXPECT_FALSE(fileExists(dir / "quorvin.1.log"));
    // This line takes the file 30 bytes past the limit, so it does rotate.
    m.logger->write(1, "App", "y");
    EXPECT_TRUE(fileExists(dir / "quorvin.1.log"));
}

TEST(Logger, SummaryAfterIdleFiveSecondsOnManualClock) {
    TempDir dir;
    ManualLogger m(dir.path());
    m.logger->start(1);
    m.logger->write(1, "App", "one");
    // Writes the line at time 0, the start of the idle period. Moving the clock writes nothing by
    // itself: the summary comes from a later pump, absent at 4999 ms and present at 5000.
    m.logger->pumpWorker();
    m.clock.advanceMs(4999);
    m.logger->pumpWorker();
    EXPECT_EQ(readText(dir / "quorvin.log").find("LOGGER-SUMMARY"), std::string::npos);
    m.clock.advanceMs(1);
    m.logger->pumpWorker();
    const std::string text = readText(dir / "quorvin.log");
    // The match ends at "writeMsMax=", so the figure after it is left open.
    EXPECT_NE(text.find("] [LOGGER-SUMMARY] async=1 level=1 enqueued=1 written=1 qMaxBasic=1 qMaxVerbose=0 "
                        "dropBasic=0 dropVerbose=0 writeMsMax="),
              std::string::npos) << text;
    // Peaks reset: the next idle summary reports zeros.
    m.clock.advanceMs(5000);
    m.logger->pumpWorker();
    const std::string again = readText(dir / "quorvin.log");
    // The whole file is searched, but the first summary cannot match because it says qMaxBasic=1.
    EXPECT_NE(again.find("qMaxBasic=0 qMaxVerbose=0 dropBasic=0 dropVerbose=0 writeMsMax=0 batchMax=0 rotate=0 mutexFail=0\n"),
              std::string::npos) << again;
}

TEST(Logger, DirectModeWritesOnTheCallingThread) {
    TempDir dir;
    ManualLogger m(dir.path(), {{"QUORVIN_LOG_ASYNC", "0"}});
    m.logger->start(1);
    m.logger->write(1, "App", "direct");
    EXPECT_NE(readText(dir / "quorvin.log").find("[App] direct\n"), std::string::npos);
    // Direct lines bypass the queue, so they count as written but never as enqueued.
    EXPECT_EQ(m.logger->stats().enqueued, 0u);
    EXPECT_EQ(m.logger->stats().written, 1u);
}

TEST(Logger, LogFolderIsPrivateAndASymlinkedFolderIsRefused) {
    TempDir dir;
    {
        // The inner scope ends this logger before the second one starts on the linked folder.
        ManualLogger m(dir / "logs");
        m.logger->start(1);
        EXPECT_EQ(quorvin::test::fileMode(dir / "logs"), 0700u);
        EXPECT_EQ(quorvin::test::fileMode(dir / "logs/quorvin.log"), 0600u);
    }
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked").c_str()), 0);
    ManualLogger m(dir / "linked");
    m.logger->start(1);
    // A refused folder leaves the logger running without a file. Later lines are discarded and do
    // not count as written, and nothing appears behind the link.
    EXPECT_FALSE(m.logger->stats().fileOpen);
    m.logger->write(1, "App", "nowhere");
    m.logger->flushNow();
    EXPECT_FALSE(fileExists(dir / "elsewhere/quorvin.log"));
    EXPECT_EQ(m.logger->stats().written, 0u);
}

TEST(Logger, ThreadedWorkerDrainsEverythingOnShutdown) {
    TempDir dir;
    Logger::Options o;
    o.folder = dir.path();
    // A lookup that knows no name gives the defaults, so a QUORVIN_LOG_ASYNC set in the
    // environment of the test run cannot switch the worker off.
    o.env = [](const char*) -> const char* { return nullptr; };
    Logger logger(o);
    logger.start(1);
    for (int i = 0; i < 500; ++i) logger.write(1, "App", "line %d", i);
    logger.shutdown();
    // Dropped lines are subtracted, so the check is that shutdown() wrote every line the queue
    // accepted, however far the worker had got by then.
    EXPECT_EQ(countLines(readText(dir / "quorvin.log"), "[App] line "), 500u - logger.stats().dropBasic);
    // After the worker stops, lines go straight to the file.
    logger.write(1, "App", "after shutdown");
    EXPECT_NE(readText(dir / "quorvin.log").find("after shutdown"), std::string::npos);
}

TEST(LoggerHammer, ToolShowsRotationAndSummary) {
    TempDir dir;
    const std::string tool = std::string(QUORVIN_BINARY_DIR) + "/tools/quorvin-logger-hammer";
    const std::string cmd = tool + " " + dir.path() + " 4 20000 > " + (dir / "out.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readText(dir / "out.txt");
    EXPECT_TRUE(fileExists(dir / "quorvin.1.log"));
    // The summary may have been written before or after the last rotation, so both generations are
    // searched.
    const std::string all = readText(dir / "quorvin.log") + readText(dir / "quorvin.1.log");
    EXPECT_NE(all.find("[LOGGER-SUMMARY] async=1"), std::string::npos);
    EXPECT_NE(readText(dir / "out.txt").find("rotate="), std::string::npos);
}

// The process's end at exit and a forced end's own flush can stop the log at the same moment
// from different threads: in each round several callers stop a logger that still holds queued
// lines, the worker is joined once (a second join ends the process), and every line is written.
TEST(LoggerHammer, ShutdownsFromSeveralThreadsAtOnceJoinTheWorkerOnce) {
    TempDir dir;
    const std::string tool = std::string(QUORVIN_BINARY_DIR) + "/tools/quorvin-logger-hammer";
    // Two joins of one thread hang or abort: the bound (generous for a loaded machine) turns a
    // hang into a failure.
    const std::string cmd =
        "timeout 300 " + tool + " --shutdown-race " + dir.path() + " 200 4 > " + (dir / "out.txt") + " 2>&1";
    // The result is a wait status, not an exit code, and has to be decoded with the W macros
    // before it is compared.
    const int status = std::system(cmd.c_str());
    const std::string out = readText(dir / "out.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "the hammer was ended by signal " << WTERMSIG(status) << ":\n" << out;
    // 124 is the exit status timeout gives when the time ran out, which tells a hang from a
    // failure the tool reports itself.
    ASSERT_NE(WEXITSTATUS(status), 124) << "the hammer hung in a shutdown:\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("shutdown-race rounds=200 callers=5 lost=0"), std::string::npos) << out;
}
