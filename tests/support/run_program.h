// Runs a program to its end with the given arguments and exactly the given environment, and
// hands back what it wrote on each standard stream and how it ended. A program that has not
// ended within the bound is killed and reported as such.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvin::test {

struct ProgramRun {
    bool ended = false;  // false: still running at the bound, killed
    int status = -1;     // the exit status when it exited; -1 when it was killed by a signal
    std::string out;
    std::string err;
};

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      std::chrono::milliseconds bound = std::chrono::seconds(120));

}  // namespace quorvin::test
