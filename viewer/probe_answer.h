// The viewer's answer to the host's bandwidth probe: the probe datagrams of one run (a burst,
// then a sustained phase) are counted as they arrive, the run is answered with its measured
// rates once its last datagram is in or its tail is lost (500 ms without one), and the answer
// ("probe-response") is resent 200 ms apart, at most four times, until the host acknowledges it.
//
// Threads. onDatagram and runTimers run on the receive thread, which owns the run's state;
// onAck comes from the dispatch thread and only sets a flag. The clock is looked up at each use,
// so a test's manual clock counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace quorvin::viewer {

class ProbeAnswer {
public:
    struct Hooks {
        // Whether a host-bound message can go out now; without it the run is dropped unanswered
        // and a due resend is skipped (it still counts).
        std::function<bool()> hostReady;
        // The answer, for the host.
        std::function<void(const nlohmann::json& message)> send;
    };
    using ClockSource = platform::Clock& (*)();

    explicit ProbeAnswer(Hooks hooks, ClockSource clock = &platform::clock);

    // One probe datagram of the media socket (a header the parser refuses is ignored).
    void onDatagram(const uint8_t* data, int length);
    // After each receive batch: the lost-tail timeout and the answer's resends.
    void runTimers();
    // "probe-ack": the host has the answer; no more resends.
    void onAck();

private:
    void answer(double nowMs);
    void sendAnswer();
    double nowMs() const { return static_cast<double>(clock_().steadyNs()) / 1e6; }

    const Hooks hooks_;
    const ClockSource clock_;
    bool active_ = false;
    int32_t expected_ = 0;
    int32_t burstExpected_ = 0;
    int32_t received_ = 0;
    int32_t burstCount_ = 0;
    int32_t sustainedCount_ = 0;
    int64_t burstBytes_ = 0;
    int64_t sustainedBytes_ = 0;
    double firstMs_ = 0;
    double burstLastMs_ = 0;
    double sustainedFirstMs_ = 0;
    double sustainedLastMs_ = 0;
    int64_t answerBurstBps_ = 0;
    int64_t answerSustainedBps_ = 0;
    int32_t answerPackets_ = 0;
    double answerDesignedBps_ = 0;
    int32_t resendsLeft_ = 0;
    int64_t nextResendNs_ = 0;
    std::atomic<bool> acked_{false};
};

}  // namespace quorvin::viewer
