// The server program's command line: --help and --version answer on standard output with
// status 0 and start nothing; an option it does not know, or a value it cannot take, is refused
// in one line on standard error with status 2. Each run is in a bare home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bare_home.h"
#include "support/run_program.h"

namespace quorvin::test {
namespace {

TEST(ServerCommandLine, HelpAndVersionAnswerOnStandardOutputAndMistakesInOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;  // empty: nothing on standard output
        std::string err;       // the whole of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: quorvin-server [--host ADDR]", ""},
        {{"-h"}, 0, "usage: quorvin-server [--host ADDR]", ""},
        {{"--version"}, 0, "quorvin-server 1.0.8 (build 219)\n", ""},
        {{"--bogus"}, 2, "", "quorvin-server: unknown option '--bogus' (try 'quorvin-server --help')\n"},
        {{"stray"}, 2, "", "quorvin-server: unexpected argument 'stray' (try 'quorvin-server --help')\n"},
        {{"--port", "70000"}, 2, "", "quorvin-server: invalid value '70000' for --port (try 'quorvin-server --help')\n"},
        {{"--state"}, 2, "", "quorvin-server: --state needs a value (try 'quorvin-server --help')\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        BareHome home;
        const ProgramRun run = runProgram(QUORVIN_BINARY_DIR "/server/quorvin-server", c.args, home.env());
        ASSERT_TRUE(run.ended) << "the server went on running: " << run.err;
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        if (c.outStart.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart);
        }
        EXPECT_EQ(home.entries(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace quorvin::test
