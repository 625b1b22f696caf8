// See startup_warm_up.h.
#include "app/startup_warm_up.h"

#include <chrono>
#include <exception>

#include "base/logger.h"
#include "media/video_warm_up.h"
#include "platform/video_presenter.h"
#include "signaling/peer_connection.h"

namespace quorvin {

namespace {

constexpr const char* kTag = "Startup";

// Steady time, so a change of the wall clock cannot distort the differences taken in run().
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void note(std::string* failures, const std::string& what) {
    if (!failures->empty()) *failures += "; ";
    *failures += what;
}

}  // namespace

// thread_ is the last member declared, so stopping_, mutex_ and figures_ exist before run() can
// touch them.
StartupWarmUp::StartupWarmUp() : thread_([this] { run(); }) {}

StartupWarmUp::~StartupWarmUp() {
    // Set before the join: run() reads it between steps, so the join lasts no longer than the step
    // in progress.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

StartupWarmUp::Figures StartupWarmUp::wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

void StartupWarmUp::run() {
    Figures f;
    // An exception leaving a thread's function would end the process, so the handlers below turn
    // it into a failure note.
    try {
        const double start = nowMs();
        std::string why;
        // A refused step is only noted; the next one still runs.
        if (!rtc::warmUpPeerConnectionEngine(&why)) note(&f.failures, "peer connection engine: " + why);
        const double engineDone = nowMs();
        f.peerEngineMs = engineDone - start;
        // Leaves figures_ at its defaults, which is harmless because only the destructor sets
        // stopping_.
        if (stopping_.load()) return;
        why.clear();
        if (!media::warmUpVideoCodecs(&why)) note(&f.failures, "video codecs: " + why);
        const double codecsDone = nowMs();
        f.videoCodecsMs = codecsDone - engineDone;
        if (stopping_.load()) return;
        // An offscreen surface: loads the OpenGL driver and compiles the shaders once.
        why.clear();
        if (!platform::videoPresenter()->open(nullptr, nullptr, &why)) note(&f.failures, "presenter: " + why);
        const double end = nowMs();
        // Each step is timed from the end of the one before: marks at 0, 120, 200 and 260 ms give
        // 120, 80 and 60, with a total of 260.
        f.presenterMs = end - codecsDone;
        f.totalMs = end - start;
        Logger::log(LogLevel::Basic, kTag,
                    "Warm-up done in %.0f ms (peer connection engine %.0f ms, video codecs %.0f ms, presenter %.0f ms)",
                    f.totalMs, f.peerEngineMs, f.videoCodecsMs, f.presenterMs);
        if (!f.failures.empty()) Logger::log(LogLevel::Basic, kTag, "Warm-up incomplete: %s", f.failures.c_str());
    } catch (const std::exception& e) {
        // The times of steps finished before the throw stay in f.
        note(&f.failures, e.what());
        Logger::log(LogLevel::Basic, kTag, "Warm-up stopped: %s", e.what());
    } catch (...) {
        note(&f.failures, "unknown error");
        Logger::log(LogLevel::Basic, kTag, "Warm-up stopped");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    figures_ = std::move(f);
}

}  // namespace quorvin
