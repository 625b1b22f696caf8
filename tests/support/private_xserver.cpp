// A private Xvfb for tests; see private_xserver.h.
#include "support/private_xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Starts an X server as a child process and runs programs against it. Both constructors go through
// start, which gives the server a pipe as descriptor 3 and builds the display name from the number
// written there. A failed start throws nothing but leaves its reason in error_. run passes the
// name to a program as DISPLAY, and kill, which the destructor also calls, ends and reaps the
// server.
extern char** environ;

namespace quorvin::test {

namespace {

// The result points into the strings' own buffers, so they must outlive it unchanged. The closing
// null is the end mark exec and spawn need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

PrivateXServer::PrivateXServer(std::vector<std::string> extraArgs) {
    // With -displayfd the server picks a free display itself, so several can run side by side;
    // -noreset keeps it from resetting when its last client leaves.
    std::vector<std::string> args = {"Xvfb",      "-displayfd", "3",        "-screen",    "0",    "1920x1080x24",
                                     "-nolisten", "tcp",        "-noreset", "+extension", "RANDR"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    start(std::move(args));
}

PrivateXServer::PrivateXServer(Command command) { start(std::move(command.argv)); }

std::unique_ptr<PrivateXServer> PrivateXServer::dummyXorg(const std::string& configPath, const std::string& logPath) {
    return std::unique_ptr<PrivateXServer>(new PrivateXServer(Command{
        {"Xorg", "-displayfd", "3", "-config", configPath, "-logfile", logPath, "-noreset", "-nolisten", "tcp"}}));
}

void PrivateXServer::start(std::vector<std::string> args) {
    const std::string program = args.front();
    // Built before the fork, because the child must not allocate memory.
    std::vector<char*> argv = pointers(args);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // ID reveals that.
        if (::getppid() != parent) ::_exit(1);
        // dup2 clears close-on-exec on the copy, but dup2(3, 3) changes nothing, so a pipe end
        // already at 3 needs the flag cleared by hand.
        if (fds[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(fds[1], 3);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (devNull >= 0) ::close(devNull);
    if (pid_ < 0) {
        ::close(fds[0]);
        error_ = "fork failed";
        return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c = 0;
        // The parent has closed its write end, so a server that dies early gives end of file here
        // instead of using up the 30 s.
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        error_ = program + " did not report a display (is it installed?)";
        kill();
        return;
    }
    name_ = ":" + number;
}

PrivateXServer::~PrivateXServer() { kill(); }

PrivateXServer& PrivateXServer::shared() {
    static PrivateXServer server;
    return server;
}

// Asks with SIGTERM, polls every 5 ms and turns to SIGKILL after 20 s. Resetting pid_ makes a
// second call do nothing.
void PrivateXServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

// Returns the program's exit status, or -1 if there is no display, the spawn fails or a signal
// ended the program.
int PrivateXServer::run(const std::vector<std::string>& argvIn, std::string* output) const {
    if (!ok() || argvIn.empty()) return -1;
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + name_);
    std::vector<char*> envp = pointers(env);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Output is read to its end before waitpid; otherwise a program that fills the pipe would
    // block and never exit.
    std::string text;
    char buf[512];
    ssize_t n = 0;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (output) *output = text;
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace quorvin::test
