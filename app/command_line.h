// The viewer program's command line, answered before anything else runs: --help and --version
// print to standard output and end the program at once (no data folder, no server, no window);
// anything else on the line is refused with one line on standard error and status 2, as a
// program on this desktop answers an option it does not know.
#pragma once

#include <optional>
#include <string>

namespace quorvin {

struct CommandLineAnswer {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// None when the program should start as usual (no arguments); otherwise what to print and the
// exit status. `argv[0]` names the program in the texts.
std::optional<CommandLineAnswer> answerViewerCommandLine(int argc, const char* const* argv);

// Writes the answer's texts to the standard streams; returns its status.
int printCommandLineAnswer(const CommandLineAnswer& answer);

}  // namespace quorvin
