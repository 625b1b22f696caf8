// A logger started again after its folder moved (a new home folder, as each host test makes)
// writes where logPath() says, not into the file of the old folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/logger.h"
#include "base/clock.h"
#include "support/temp_dir.h"

using quorvin::test::TempDir;
using quorvin::test::readText;

TEST(LoggerRestart, StartingAgainForAnotherFolderMovesTheFile) {
    TempDir first;
    TempDir second;
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string savedValue = saved ? saved : "";

    quorvin::platform::ManualClock clock;
    Logger::Options o;  // no folder: the folder follows the environment, as the program's does
    o.clock = &clock;
    o.startWorkerThread = false;
    o.env = [](const char* n) -> const char* { return std::string(n) == "QUORVIN_LOG_ASYNC" ? "0" : nullptr; };
    Logger logger(o);

    ::setenv("XDG_STATE_HOME", first.path().c_str(), 1);
    logger.start(1);
    logger.write(1, "Test", "into the first folder");
    const std::string firstPath = logger.logPath(0);

    ::setenv("XDG_STATE_HOME", second.path().c_str(), 1);
    logger.start(1);
    logger.write(1, "Test", "into the second folder");
    logger.flushNow();
    const std::string secondPath = logger.logPath(0);
    logger.shutdown();

    if (saved) ::setenv("XDG_STATE_HOME", savedValue.c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");

    ASSERT_NE(firstPath, secondPath);
    const std::string a = readText(firstPath);
    const std::string b = readText(secondPath);
    EXPECT_NE(a.find("into the first folder"), std::string::npos) << a;
    EXPECT_EQ(a.find("into the second folder"), std::string::npos) << a;
    EXPECT_NE(b.find("into the second folder"), std::string::npos) << b;
}
