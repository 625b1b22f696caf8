// The program under a real X server: the main window appears with its size and title, and
// closing it ends the process through the orderly shutdown.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::readText;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// Starts the program with its own home folder, using the local `server` (its signaling and its
// STUN responder, offering only 127.0.0.1, so nothing leaves the machine); returns its pid.
pid_t startProgram(const TempDir& home, const ServerProcess& server) {
    const std::string bin = std::string(QUORVIN_BINARY_DIR) + "/quorvin-viewer";
    std::filesystem::create_directories(home / ".local/share/QuorvinViewer");
    std::ofstream(home / ".local/share/QuorvinViewer/settings.json")
        << R"({"serverHost":"127.0.0.1","serverPort":")" << server.port() << R"("})";
    const std::string stun = "127.0.0.1:" + std::to_string(server.stunPort());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QUORVIN_STUN_SERVER", stun.c_str(), 1);
        ::setenv("QUORVIN_LOCAL_ADDRESSES", "127.0.0.1", 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_STATE_HOME");
        // Direct mode: under load the queued log drops lines by design, and these tests read
        // the shutdown's lines from the file.
        ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
        ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The X window id of the program's main window, or "" when it did not appear.
std::string waitForMainWindow() {
    std::string window;
    for (int i = 0; i < 300 && window.empty(); ++i) {
        window = run("xdotool search --onlyvisible --name '^Quorvin Viewer$' 2>/dev/null | head -1");
        while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return window;
}

// Waits (bounded) for the program to end; kills it and returns false when it does not.
bool waitForExit(pid_t pid, int& status) {
    const auto t0 = std::chrono::steady_clock::now();
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done != 0) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

}  // namespace

TEST(MainWindow, OpensAtItsSizeAndClosesThroughTheShutdown) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    ServerProcess server;
    ServerProcess::Options options;
    options.stun = true;
    ASSERT_TRUE(server.start(options));
    TempDir home;
    const std::string tool = std::string(QUORVIN_BINARY_DIR) + "/tools/quorvin-x11-close";
    const pid_t pid = startProgram(home, server);
    ASSERT_GE(pid, 0);
    const std::string window = waitForMainWindow();
    ASSERT_FALSE(window.empty()) << "the main window did not appear";
    EXPECT_EQ(run(tool + " " + window + " --info"), "width=1000 height=800 title=Quorvin Viewer\n");

    // One picture of the window for whoever looks at the test's output.
    const std::string shot = std::string(QUORVIN_BINARY_DIR) + "/main-window.png";
    std::system(("import -window root " + shot + " >/dev/null 2>&1").c_str());

    ASSERT_EQ(std::system((tool + " " + window).c_str()), 0);
    int status = -1;
    ASSERT_TRUE(waitForExit(pid, status)) << "the program did not end after its window was closed";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = readText(home / ".local/state/QuorvinViewer/logs/quorvin.log");
    EXPECT_NE(log.find("[App] Shutdown requested (state=0)"), std::string::npos) << log;
    EXPECT_LT(log.find("Shutdown requested"), log.find("[App] Terminated"));
    EXPECT_EQ(log.find("Shutdown timeout"), std::string::npos);
    // The identity never reaches the log whole.
    const std::string id = readText(home / ".local/share/QuorvinViewer/device_identity.bin");
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(log.find(id), std::string::npos);
}

// Ctrl+C in a terminal and SIGTERM from a session manager take the same orderly path as Ctrl+Q.
TEST(MainWindow, TerminationSignalsEndTheProgramThroughTheShutdown) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    ServerProcess server;
    ServerProcess::Options options;
    options.stun = true;
    ASSERT_TRUE(server.start(options));
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        TempDir home;
        const pid_t pid = startProgram(home, server);
        ASSERT_GE(pid, 0);
        ASSERT_FALSE(waitForMainWindow().empty()) << "the main window did not appear";
        ASSERT_EQ(::kill(pid, signal), 0);
        int status = -1;
        ASSERT_TRUE(waitForExit(pid, status)) << "the program did not end after the signal";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string log = readText(home / ".local/state/QuorvinViewer/logs/quorvin.log");
        const size_t received = log.find("[App] Termination signal received");
        const size_t requested = log.find("[App] Shutdown requested (state=0)");
        ASSERT_NE(received, std::string::npos) << log;
        ASSERT_NE(requested, std::string::npos) << log;
        EXPECT_LT(received, requested);
        EXPECT_LT(requested, log.find("[App] Terminated"));
    }
}
