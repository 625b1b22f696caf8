// The viewer's congestion report: every 500 ms its thread ("feedbackThread") takes the media
// counters since the last cycle and sends them to the host as "congestion-feedback", with the
// window's presentation entries when local pressure feedback is on; while the primary decoder
// awaits a keyframe that does not come, the cycle asks for it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "transport/fec_decoder.h"
#include "viewer/decode_stage.h"
#include "viewer/media_counters.h"

namespace quorvin::viewer {

// The owner starts and stops it (dispatch thread, disconnect's worker), the window switches it
// (main thread), the report thread runs the cycles. mutex_ only pairs with cv_, so a stop wakes
// the thread at once; every other field is atomic.
class CongestionReport {
public:
    // The clock the cycle reads, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();

    // What the report needs of its owner, fixed at construction; called on the report thread.
    struct Hooks {
        // Whether a host-bound media message can go out now.
        std::function<bool()> hostReady;
        // One report to the host.
        std::function<void(const nlohmann::json& message)> send;
        // The primary FEC decoder's statistics since the last take (diagnostics).
        std::function<FecDecoderStatistics()> takeFecStatistics;
        // Whether the primary FEC decoder still repairs a recovery keyframe, which holds back
        // the retry.
        std::function<bool(const char* reason)> recoveryKeyframePending;
        // A keyframe request for the primary display.
        std::function<void(const char* reason)> requestKeyframe;
        // The window's presentation report, when it provides one.
        std::function<std::function<nlohmann::json()>()> presentationProvider;
    };

    CongestionReport(MediaCounters& counters, AwaitKeyframe& await, Hooks hooks, ClockSource clock = &platform::clock);
    ~CongestionReport();
    CongestionReport(const CongestionReport&) = delete;
    CongestionReport& operator=(const CongestionReport&) = delete;

    // (Re)starts the report thread and its early phase, with the counters emptied.
    void start();
    // Clears the run flag, wakes the thread and joins it; true when there was a thread.
    bool stop();
    // Reporting is active unless the window is not key; an inactive cycle only empties the
    // counters.
    void setActive(bool active) { active_ = active; }
    bool active() const { return active_.load(); }
    // One report cycle at the clock's now (the steps after the sleep).
    void cycle();

    // Tests: the early phase as if the report had started at `steadyMs`.
    void setStartMsForTests(int64_t steadyMs) { startMs_ = steadyMs; }
    // Tests of the teardown order: runs `loop` as the report thread; the loop ends once
    // running() is false.
    void adoptForTests(std::function<void()> loop);
    bool running() const { return running_.load(); }

private:
    void loop();
    int64_t nowMs() const { return clock_().steadyMs(); }

    MediaCounters& counters_;
    AwaitKeyframe& await_;
    const Hooks hooks_;
    const ClockSource clock_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> active_{true};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int64_t> startMs_{0};  // steady ms of the last start: the early phase
};

}  // namespace quorvin::viewer
