// A table of a program's command lines and how each must be answered: the status, the start of
// standard output and the whole of standard error. Each line runs the real binary in a bare
// home, so any folder the program made before answering would show.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bare_home.h"
#include "support/run_program.h"

namespace quorvin::test {

struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // empty: nothing on standard output
    std::string err;       // the whole of standard error
};

inline void expectCommandLineAnswers(const std::string& binary, const std::vector<CommandLineCase>& cases) {
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        BareHome home;
        const ProgramRun run = runProgram(binary, c.args, home.env());
        ASSERT_TRUE(run.ended) << "the program went on running: " << run.err;
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.outStart.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart);
        }
        EXPECT_EQ(home.entries(), std::vector<std::string>{}) << "no data, log, cache or settings folder";
    }
}

}  // namespace quorvin::test
