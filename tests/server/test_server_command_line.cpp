// The server program's command line: --help and --version answer on standard output with
// status 0 and start nothing; an option it does not know, or a value it cannot take, is refused
// in one line on standard error with status 2. Each run is in a bare home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_line_cases.h"

namespace quorvin::test {
namespace {

TEST(ServerCommandLine, HelpAndVersionAnswerOnStandardOutputAndMistakesInOneLine) {
    expectCommandLineAnswers(QUORVIN_BINARY_DIR "/server/quorvin-server", {
        {{"--help"}, 0, "usage: quorvin-server [--host ADDR]", ""},
        {{"-h"}, 0, "usage: quorvin-server [--host ADDR]", ""},
        {{"--version"}, 0, "quorvin-server 1.0.8 (build 219)\n", ""},
        {{"--bogus"}, 2, "", "quorvin-server: unknown option '--bogus' (try 'quorvin-server --help')\n"},
        {{"stray"}, 2, "", "quorvin-server: unexpected argument 'stray' (try 'quorvin-server --help')\n"},
        {{"--port", "70000"}, 2, "", "quorvin-server: invalid value '70000' for --port (try 'quorvin-server --help')\n"},
        {{"--state"}, 2, "", "quorvin-server: --state needs a value (try 'quorvin-server --help')\n"},
        {{"--relay-announce-port", "0"}, 2, "",
         "quorvin-server: invalid value '0' for --relay-announce-port (try 'quorvin-server --help')\n"},
        {{"--relay-announce-port"}, 2, "",
         "quorvin-server: --relay-announce-port needs a value (try 'quorvin-server --help')\n"},
    });
}

}  // namespace
}  // namespace quorvin::test
