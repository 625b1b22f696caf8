// Two copies of the program on one desktop, as a user meets them: each registers with the local
// signaling server and shows its code; the second types the first one's code into its main
// window and presses Connect; the first approves in its dialog; the host shows the session as
// streaming and the viewer opens its connection window with the host's picture. Both then end
// through their orderly shutdown with the session still up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::readText;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Polls `done` for up to `seconds`: every wait in this test is for a condition.
bool waitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// One copy of the program: its own home folder (data, state, settings naming the local server)
// and its console output in a file the test reads.
class Copy {
public:
    explicit Copy(uint16_t serverPort) {
        std::filesystem::create_directories(home_ / ".local/share/QuorvinViewer");
        std::ofstream(home_ / ".local/share/QuorvinViewer/settings.json")
            << R"({"serverHost":"127.0.0.1","serverPort":")" << serverPort << R"("})";
    }
    ~Copy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void start() {
        const std::string bin = std::string(QUORVIN_BINARY_DIR) + "/quorvin-viewer";
        const std::string out = console();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home_.path().c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("XDG_STATE_HOME");
            ::unsetenv("XDG_CONFIG_HOME");
            ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    std::string console() const { return home_ / "console.txt"; }
    std::string output() const { return readText(console()); }
    bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
    // The nine-digit code the server gave this copy ("" until it has one).
    std::string code() const {
        std::smatch m;
        const std::string text = output();
        return std::regex_search(text, m, std::regex("onRoomCreated dispatch running, code=([0-9]{9})")) ? m[1].str()
                                                                                                       : std::string();
    }
    // The X id of this copy's main window ("" until it is mapped).
    std::string mainWindow() const {
        return run("xdotool search --all --onlyvisible --pid " + std::to_string(pid_) +
                   " --name '^Quorvin Viewer$' 2>/dev/null | head -1");
    }
    // Sends SIGTERM and waits for the orderly end; the exit status, or -1 when it had to be killed.
    int terminate() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60);
        if (!ended) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() const { return readText(home_ / ".local/state/QuorvinViewer/logs/quorvin.log"); }

private:
    TempDir home_;
    pid_t pid_ = 0;
};

// Positions in the main window (1000 x 800, fixed layout): the remote-code field and the
// Connect button of the dashboard, and the approval dialog's Accept button.
constexpr int kCodeFieldX = 760, kCodeFieldY = 275;
constexpr int kConnectX = 913, kConnectY = 275;
constexpr int kAcceptX = 577, kAcceptY = 534;

void click(const std::string& window, int x, int y) {
    run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

}  // namespace

TEST(TwoCopies, OneConnectsToTheOtherByCodeAndTheHostApprovesInItsDialog) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    if (run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    ServerProcess server;
    ASSERT_TRUE(server.start());

    Copy host(server.port());
    Copy viewer(server.port());
    host.start();
    ASSERT_TRUE(waitFor([&] { return !host.code().empty() && !host.mainWindow().empty(); }))
        << "the host copy did not register:\n" << host.output();
    viewer.start();
    ASSERT_TRUE(waitFor([&] { return !viewer.code().empty() && !viewer.mainWindow().empty(); }))
        << "the viewer copy did not register:\n" << viewer.output();
    const std::string code = host.code();
    ASSERT_NE(code, viewer.code());

    // The viewer copy's window on top, the host's code typed, Connect pressed.
    const std::string viewerWindow = viewer.mainWindow();
    run("xdotool windowraise " + viewerWindow);
    click(viewerWindow, kCodeFieldX, kCodeFieldY);
    run("xdotool type --delay 20 " + code);
    click(viewerWindow, kConnectX, kConnectY);
    ASSERT_TRUE(waitFor([&] { return viewer.printed("[UI] Connecting to partner: " + code); }))
        << viewer.output();

    // The host brings its window to the front with the approval dialog; Accept.
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] Presenting approval:"); })) << host.output();
    const std::string hostWindow = host.mainWindow();
    run("xdotool windowraise " + hostWindow);
    click(hostWindow, kAcceptX, kAcceptY);
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] User approved connection:"); })) << host.output();

    // The host streams; the viewer's connection window shows the first picture.
    EXPECT_TRUE(waitFor([&] { return host.printed("Connected \u2014 streaming"); })) << host.output();
    EXPECT_TRUE(waitFor([&] { return viewer.printed("[UI] Connection ready"); })) << viewer.output();
    EXPECT_TRUE(waitFor([&] {
        return !run("xdotool search --onlyvisible --name '^Quorvin Viewer - ' 2>/dev/null | head -1").empty();
    })) << "no connection window";
    std::system(("import -window root " + std::string(QUORVIN_BINARY_DIR) + "/two-copies.png >/dev/null 2>&1").c_str());

    // Both end through the orderly shutdown, the session still up.
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
    EXPECT_NE(host.log().find("[App] Terminated"), std::string::npos);
    EXPECT_NE(viewer.log().find("[App] Terminated"), std::string::npos);
}
