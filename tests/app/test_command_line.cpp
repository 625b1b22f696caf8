// The viewer program's command line: --help and --version answer on standard output and end
// the program before it touches anything; anything else is refused in one line with status 2.
// The program runs in a bare home, so any folder it made would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/command_line_cases.h"

namespace quorvin::test {
namespace {

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ViewerCommandLine, HelpAndVersionAnswerOnStandardOutputAndTouchNothingWhileOthersAreRefused) {
    const std::string version = "Quorvin Viewer 1.0.8 (build 219)\n";
    expectCommandLineAnswers(QUORVIN_BINARY_DIR "/quorvin-viewer", {
        {{"--help"}, 0, "Usage: quorvin-viewer [OPTION]\n", ""},
        {{"-h"}, 0, "Usage: quorvin-viewer [OPTION]\n", ""},
        {{"--version"}, 0, version, ""},
        {{"-V", "--whatever"}, 0, version, ""},
        {{"--frobnicate"}, 2, "", "quorvin-viewer: unknown option '--frobnicate' (try 'quorvin-viewer --help')\n"},
        {{"-x", "--help"}, 2, "", "quorvin-viewer: unknown option '-x' (try 'quorvin-viewer --help')\n"},
        {{"123456789"}, 2, "", "quorvin-viewer: unexpected argument '123456789' (try 'quorvin-viewer --help')\n"},
    });
}

TEST(ViewerCommandLine, TheHelpSaysEachOptionAndWhereTheProgramKeepsItsFiles) {
    const char* argv[] = {"/opt/quorvin/bin/quorvin-viewer", "--help"};
    const auto answer = answerViewerCommandLine(2, argv);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->err, "");
    for (const char* part : {"--help", "--version", "QuorvinViewer", "nine-digit code"}) {
        EXPECT_NE(answer->out.find(part), std::string::npos) << part;
    }
    EXPECT_LE(lines(answer->out), 24u) << "it fits a terminal";
    // Without arguments the program starts; a refused argument is shown only as far as it is
    // printable.
    EXPECT_FALSE(answerViewerCommandLine(1, argv));
    const char* odd[] = {"quorvin-viewer", "--a\x1b[2Jb\n"};
    const auto refused = answerViewerCommandLine(2, odd);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 2);
    EXPECT_EQ(refused->err, "quorvin-viewer: unknown option '--a?[2Jb?' (try 'quorvin-viewer --help')\n");
}

}  // namespace
}  // namespace quorvin::test
