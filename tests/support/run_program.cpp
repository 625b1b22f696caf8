// A program run to its end, its standard streams caught in files of a private folder.
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace quorvin::test {

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds bound) {
    ProgramRun run;
    TempDir streams;
    const std::string outPath = streams / "out", errPath = streams / "err";
    // Everything the child needs is made before fork: only async-signal-safe calls run between
    // fork and exec.
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argStrings, so it must not change from here until the fork.
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Files, unlike pipes, cannot fill up and block a child nobody is reading from. Close-on-exec
    // drops these descriptors in the program, while the dup2 copies on 0, 1 and 2 stay open.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    // The result still has its defaults here: ended false and status -1.
    if (pid < 0) return run;
    int wstatus = 0;
    run.ended = waitFor([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, bound);
    // The child leads its own process group, so the negative pid also reaches the processes it
    // started there. The second kill covers a child that has not yet made its group. The blocking
    // waitpid then collects it.
    if (!run.ended) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    }
    // A failed execve shows up as status 127 with ended true.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
}

}  // namespace quorvin::test
