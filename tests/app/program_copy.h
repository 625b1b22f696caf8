// One running copy of the program for the tests that drive it as a user would: its own home
// folder (data, state, settings naming the local server), its console output in a file the test
// reads, the X display it runs on, and its own process group, so that whatever it starts can be
// found again after it has gone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvin::test::app {

// Runs a shell command and returns its standard output without the trailing line break.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Polls `done` for up to `seconds`: every wait in these tests is for a condition.
inline bool waitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A local server for program copies: with its STUN responder, which every copy is pointed at.
inline ServerProcess::Options withStun() {
    ServerProcess::Options options;
    options.stun = true;
    return options;
}

class Copy {
public:
    // A copy of the program that uses `server` (started with its STUN responder): it asks that
    // responder and offers only 127.0.0.1, so nothing it sends leaves the machine. `display`
    // empty: the test's own DISPLAY. A `nickname` goes into the settings file; each of
    // `extraEnv` ("NAME=value") is added to the copy's environment.
    explicit Copy(const ServerProcess& server, std::string display = "", std::string nickname = "",
                  std::vector<std::string> extraEnv = {})
        : display_(std::move(display)), nickname_(std::move(nickname)), extraEnv_(std::move(extraEnv)) {
        if (server.stunPort() == 0) ADD_FAILURE() << "the copy's server has no STUN responder: start it with .stun";
        stunServer_ = "127.0.0.1:" + std::to_string(server.stunPort());
        std::filesystem::create_directories(home_ / ".local/share/QuorvinViewer");
        std::ofstream settings(home_ / ".local/share/QuorvinViewer/settings.json");
        settings << R"({"serverHost":"127.0.0.1","serverPort":")" << server.port() << '"';
        if (!nickname_.empty()) settings << R"(,"nickname":")" << nickname_ << '"';
        settings << '}';
    }
    ~Copy() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    // Adds `fragment` ("key":value pairs, comma-separated) to the settings file; before start().
    void addSettings(const std::string& fragment) {
        const std::string file = home_ / ".local/share/QuorvinViewer/settings.json";
        std::string content = readText(file);
        content.insert(content.rfind('}'), "," + fragment);
        std::ofstream(file) << content;
    }

    // Takes the settings file away, as on a fresh installation; before start().
    void removeSettings() { std::filesystem::remove(home_ / ".local/share/QuorvinViewer/settings.json"); }

    // Runs `path` instead of the build's program (an install tree of its own); before start().
    void setProgram(std::string path) { program_ = std::move(path); }

    void start() {
        const std::string bin = program_.empty() ? std::string(QUORVIN_BINARY_DIR) + "/quorvin-viewer" : program_;
        // Everything the child needs is made before fork: the test has threads of its own, and
        // only async-signal-safe calls may run between fork and exec.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_STATE_HOME" || name == "XDG_CONFIG_HOME" ||
                name == "QUORVIN_LOG_ASYNC" || name == "QUORVIN_STUN_SERVER" || name == "QUORVIN_LOCAL_ADDRESSES" ||
                (name == "DISPLAY" && !display_.empty()))
                continue;
            env.push_back(entry);
        }
        // Unless the test's own `extraEnv` chooses otherwise (one entry per name).
        auto chosen = [&](const std::string& name) {
            for (const auto& e : extraEnv_)
                if (e.rfind(name + "=", 0) == 0) return true;
            return false;
        };
        if (!chosen("QUORVIN_STUN_SERVER")) env.push_back("QUORVIN_STUN_SERVER=" + stunServer_);
        if (!chosen("QUORVIN_LOCAL_ADDRESSES")) env.push_back("QUORVIN_LOCAL_ADDRESSES=127.0.0.1");
        env.push_back("HOME=" + home_.path());
        env.push_back("QUORVIN_LOG_ASYNC=0");
        // Under sanitizers on a loaded two-core machine the first picture can take longer than
        // a user's connecting dialog waits for it.
        env.push_back("QUORVIN_CONNECTING_TIMEOUT_SEC=300");
        if (!display_.empty()) env.push_back("DISPLAY=" + display_);
        for (const auto& e : extraEnv_) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int fd = ::open(console().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execle(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr), envp.data());
            // Said where the test looks (a program being rebuilt meanwhile cannot be started).
            static const char kExecFailed[] = "the test could not start the program (exec failed)\n";
            (void)!::write(2, kExecFailed, sizeof kExecFailed - 1);
            ::_exit(127);
        }
        if (fd >= 0) ::close(fd);
        // Both sides set the group, so it exists whichever runs first.
        if (pid_ > 0) (void)::setpgid(pid_, pid_);
    }
    pid_t pid() const { return pid_; }
    // The process group the copy leads (its pid); stays known after it has exited.
    pid_t group() const { return group_ > 0 ? group_ : pid_; }
    // "DISPLAY=:N " to put in front of an X client's command line ("" for the test's own).
    std::string env() const { return display_.empty() ? std::string() : "DISPLAY=" + display_ + " "; }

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
    // The X id of this copy's main window ("" until it is mapped); its title names the nickname.
    std::string mainWindow() const {
        const std::string title = nickname_.empty() ? "Quorvin Viewer" : "Quorvin Viewer [(]" + nickname_ + "[)]";
        return run(env() + "xdotool search --all --onlyvisible --pid " + std::to_string(pid_) + " --name '^" + title +
                   "$' 2>/dev/null | head -1");
    }
    // The X id of this copy's connection window ("" until it is mapped).
    std::string connectionWindow() const {
        return run(env() + "xdotool search --all --onlyvisible --pid " + std::to_string(pid_) +
                   " --name '^Quorvin Viewer - ' 2>/dev/null | head -1");
    }
    // Sends SIGTERM and waits for the orderly end; the exit status, or -1 when it did not end
    // within the bound or did not exit normally.
    int terminate(int seconds = 60) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) return -1;
        group_ = pid_;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits for the program to end by itself (no signal sent); its wait status, or -1 when it
    // did not end within the bound.
    int waitForEnd(int seconds = 60) {
        if (pid_ <= 0) return -1;
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds)) return -1;
        group_ = pid_;
        pid_ = 0;
        return status;
    }
    std::string log() const { return readText(home_ / ".local/state/QuorvinViewer/logs/quorvin.log"); }
    std::string logFolder() const { return home_ / ".local/state/QuorvinViewer/logs"; }
    // True once the program has ended by itself (its exit is collected here).
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        group_ = pid_;
        pid_ = 0;
        return true;
    }
    // Where each of the copy's threads stands (from gdb, where it is installed), for a copy that
    // shows nothing: what it waits for is the first thing to know.
    std::string stacks() const {
        if (pid_ <= 0 || run("command -v gdb").empty()) return {};
        return run("gdb -batch -nx -p " + std::to_string(pid_) +
                   " -ex 'thread apply all bt 25' 2>/dev/null | grep -E '^(Thread|#)' | head -200");
    }

private:
    std::string display_;
    std::string nickname_;
    std::vector<std::string> extraEnv_;
    std::string stunServer_;  // "127.0.0.1:PORT" of the server's STUN responder
    std::string program_;
    TempDir home_;
    pid_t pid_ = 0;
    pid_t group_ = 0;
};

// Positions in the main window (1000 x 800, fixed layout): the remote-code field and the
// Connect button of the dashboard, the approval dialog's Accept and Reject buttons, and the
// connecting dialog's Cancel button (without its password field).
constexpr int kCodeFieldX = 760, kCodeFieldY = 275;
constexpr int kConnectX = 913, kConnectY = 275;
constexpr int kAcceptX = 577, kAcceptY = 534;
constexpr int kRejectX = 421, kRejectY = 534;
constexpr int kConnectingCancelX = 500, kConnectingCancelY = 517;

// How often `text` occurs in `output`.
inline size_t occurrences(const std::string& output, const std::string& text) {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
    return n;
}

// A left click at (x, y) in `window` through XTest, on the display `env` names.
inline void click(const std::string& env, const std::string& window, int x, int y) {
    run(env + "xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Starts both copies, types the host's code into the viewer's main window and accepts the request
// in the host's dialog. The viewer's connection window once the host streams to it, or "" with
// the step that failed (and that copy's output) in `failure`.
inline std::string connectByCode(Copy& host, Copy& viewer, std::string& failure);

inline std::string startAndConnectByCode(Copy& host, Copy& viewer, std::string& failure) {
    host.start();
    if (!waitFor([&] { return !host.code().empty() && !host.mainWindow().empty(); })) {
        failure = "the host shows no code:\n" + host.output() + host.stacks();
        return {};
    }
    return connectByCode(host, viewer, failure);
}

// As above with a host that runs already (and may have had viewers before).
inline std::string connectByCode(Copy& host, Copy& viewer, std::string& failure) {
    const size_t approvalsBefore = occurrences(host.output(), "[UI] Main window drawn: approval");
    const size_t streamsBefore = occurrences(host.output(), "Connected \u2014 streaming");
    viewer.start();
    if (!waitFor([&] {
            return !viewer.code().empty() && !viewer.mainWindow().empty() &&
                   viewer.printed("[UI] Main window drawn: page");
        })) {
        failure = "the viewer shows no main window:\n" + viewer.output() + viewer.stacks();
        return {};
    }
    const std::string code = host.code();
    const std::string viewerMain = viewer.mainWindow();
    // What the viewer saw, for a failure's message: its console and the end of its log.
    const auto viewerSaw = [&] {
        const std::string log = viewer.log();
        return "\n--- the viewer's output:\n" + viewer.output() + "--- the end of the viewer's log:\n" +
               log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    };
    // The field draws itself, so X cannot read it: its text is selected and copied, and read
    // from the clipboard (the digits only; the field may show the code in groups). Without
    // xclip the field is taken to hold what was typed.
    const bool canRead = !run("command -v xclip").empty();
    const auto fieldText = [&] {
        if (!canRead) return code;
        run(viewer.env() + "xdotool key shift+Home ctrl+c End");
        std::string text = run(viewer.env() + "timeout 5 xclip -o -selection clipboard 2>/dev/null");
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }), text.end());
        return text;
    };
    // A click or keys can miss the field on a loaded machine (the window not yet raised, or not
    // yet taking keys): the code is typed again into the cleared field until the field holds it,
    // and Connect clicked until the viewer says it connects to that code.
    bool connecting = false;
    std::string lastField;
    for (int attempt = 0; attempt < 5 && !connecting; ++attempt) {
        run(viewer.env() + "xdotool windowraise " + viewerMain);
        click(viewer.env(), viewerMain, kCodeFieldX, kCodeFieldY);
        run(viewer.env() + "xdotool key ctrl+a");  // the field's own shortcut: clears it
        run(viewer.env() + "xdotool type --delay 20 " + code);
        if (!waitFor([&] { return (lastField = fieldText()) == code; }, 10)) continue;
        click(viewer.env(), viewerMain, kConnectX, kConnectY);
        connecting = waitFor([&] { return viewer.printed("[UI] Connecting to partner: " + code); }, 20);
    }
    if (!connecting) {
        failure = "the viewer does not connect to " + code + " (its field last held \"" + lastField + "\")" + viewerSaw();
        return {};
    }
    if (!waitFor([&] { return occurrences(host.output(), "[UI] Main window drawn: approval") > approvalsBefore; })) {
        failure = "the host presents no approval:\n" + host.output() + viewerSaw();
        return {};
    }
    const std::string hostMain = host.mainWindow();
    run(host.env() + "xdotool windowraise " + hostMain);
    click(host.env(), hostMain, kAcceptX, kAcceptY);
    if (!waitFor([&] { return occurrences(host.output(), "Connected \u2014 streaming") > streamsBefore; })) {
        failure = "the host does not stream:\n" + host.output() + viewerSaw();
        return {};
    }
    std::string window;
    if (!waitFor([&] { return !(window = viewer.connectionWindow()).empty(); })) {
        failure = "the viewer opens no connection window:" + viewerSaw();
        return {};
    }
    return window;
}

}  // namespace quorvin::test::app
