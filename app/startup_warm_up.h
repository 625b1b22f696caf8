// Start-up work that would otherwise fall on the process's first connection, between the
// host's Accept and the first picture: the peer-connection engine's plugins and DTLS
// certificate, the video codecs' one-time set-up and the presenter's OpenGL driver. It runs on a
// thread of its own from construction; a connection that starts meanwhile waits only inside the
// engine for the part it needs. Uses the backends installed before construction.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace quorvin {

class StartupWarmUp {
public:
    struct Figures {
        double peerEngineMs = 0;
        double videoCodecsMs = 0;
        double presenterMs = 0;
        double totalMs = 0;
        // Empty when every step went through; else what refused, for the log.
        std::string failures;
    };

    StartupWarmUp();
    // Skips the steps not yet begun and waits for the running one (a step cannot be cut short
    // inside the engines), so a program that quits at once is not held up by the whole warm-up.
    ~StartupWarmUp();
    StartupWarmUp(const StartupWarmUp&) = delete;
    StartupWarmUp& operator=(const StartupWarmUp&) = delete;

    // Waits until the warm-up is over; its figures.
    Figures wait();

private:
    void run();

    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // figures_
    Figures figures_;
    std::thread thread_;
};

}  // namespace quorvin
