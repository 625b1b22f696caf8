// The viewer's bandwidth probe answer (viewer/probe_answer.h).
#include "viewer/probe_answer.h"

#include <algorithm>
#include <utility>

#include "base/logger.h"
#include "transport/media_datagram.h"

namespace {

// Turns the arrival times and sizes of one run of probe datagrams into two measured rates and
// sends them to the host. onDatagram fills the run's counters and closes the run at its last
// datagram, while runTimers closes it when datagrams stop coming. Both end in answer, which copies
// the figures into separate fields, so a resend from runTimers repeats the same numbers even after
// a new run has begun counting.
constexpr const char* kTag = "Viewer";
constexpr double kProbeTimeoutMs = 500.0;
constexpr int64_t kProbeResendNs = 200'000'000;
constexpr int32_t kProbeResends = 4;
// The stream configuration's probe shape (congestion control uses the same defaults).
constexpr double kProbePayloadBytes = 1200.0;
constexpr double kProbeSustainedMs = 200.0;

// Rates as the probe answer reports them: bits per second over the span, 0 for a span of 1 ms
// or less.
double rateBps(int64_t bytes, double firstMs, double lastMs) {
    // 125,000 bytes over 50 ms give 1,000,000 bits / 0.05 s = 20 Mbit/s. The cut at 1 ms also
    // covers a phase with no or one datagram, whose span is 0.
    const double span = lastMs - firstMs;
    if (span <= 1.0) return 0.0;
    return static_cast<double>(bytes) * 8.0 / (span / 1000.0);
}

}  // namespace

namespace quorvin::viewer {

ProbeAnswer::ProbeAnswer(Hooks hooks, ClockSource clock) : hooks_(std::move(hooks)), clock_(clock) {}

void ProbeAnswer::onDatagram(const uint8_t* data, int length) {
    // A negative length would become a huge size_t, so it is clamped to 0 first.
    const auto header = quorvin::parseProbeDatagram({data, static_cast<size_t>(std::max(length, 0))});
    if (!header) return;
    const double now = nowMs();
    // Index 0 restarts the count even in mid-run. When it was lost, the first datagram to arrive
    // opens the run.
    if (!active_ || header->index == 0) {
        active_ = true;
        expected_ = header->total;
        burstExpected_ = header->burstCount;
        received_ = 0;
        burstCount_ = sustainedCount_ = 0;
        burstBytes_ = sustainedBytes_ = 0;
        firstMs_ = burstLastMs_ = now;
        sustainedFirstMs_ = sustainedLastMs_ = 0;
        Logger::log(LogLevel::Verbose, kTag, "Probe started: expecting %d packets (burst=%d)", expected_,
                    burstExpected_);
    }
    ++received_;
    if (header->phase == quorvin::kProbePhaseSustained) {
        // The sustained span starts at its own first datagram, so the gap after the burst does not
        // lower the rate.
        if (sustainedCount_ == 0) sustainedFirstMs_ = now;
        ++sustainedCount_;
        sustainedBytes_ += length;
        sustainedLastMs_ = now;
    } else if (header->phase == quorvin::kProbePhaseBurst) {
        ++burstCount_;
        burstBytes_ += length;
        burstLastMs_ = now;
    }
    // Either condition ends the run: with a total of 100, index 99 closes it even if just 90
    // arrived.
    if (received_ < expected_ && static_cast<int>(header->index) < static_cast<int>(header->total) - 1) return;
    Logger::log(LogLevel::Verbose, kTag, "Probe complete: %d/%d pkts | burst=%.1fMbps | sustained=%.1fMbps",
                received_, expected_, rateBps(burstBytes_, firstMs_, burstLastMs_) / 1e6,
                rateBps(sustainedBytes_, sustainedFirstMs_, sustainedLastMs_) / 1e6);
    answer(now);
}

void ProbeAnswer::answer(double now) {
    active_ = false;
    if (!hooks_.hostReady()) return;
    // The rate the sustained phase was meant to have: 220 packets with 20 in the burst leave 200 *
    // 1232 * 8 bits in 200 ms, or 9,856,000 bit/s.
    const double designed =
        kProbeSustainedMs > 0
            ? (kProbePayloadBytes + 32.0) * std::max(0, expected_ - burstExpected_) * 8.0 * 1000.0 / kProbeSustainedMs
            : 0.0;
    answerBurstBps_ = static_cast<int64_t>(rateBps(burstBytes_, firstMs_, burstLastMs_));
    answerSustainedBps_ = static_cast<int64_t>(rateBps(sustainedBytes_, sustainedFirstMs_, sustainedLastMs_));
    answerPackets_ = received_;
    answerDesignedBps_ = designed;
    resendsLeft_ = kProbeResends;
    nextResendNs_ = static_cast<int64_t>(now * 1e6) + kProbeResendNs;
    acked_ = false;
    sendAnswer();
}

void ProbeAnswer::sendAnswer() {
    hooks_.send({{"type", "probe-response"},
                 {"burstBps", answerBurstBps_},
                 {"sustainedBps", answerSustainedBps_},
                 {"packets", answerPackets_},
                 {"designedSustainedBps", answerDesignedBps_}});
}

void ProbeAnswer::runTimers() {
    const double now = nowMs();
    // The later of the two stamps counts, because the sustained one stays 0 until that phase
    // begins.
    if (active_ && received_ > 0 && now - std::max(burstLastMs_, sustainedLastMs_) > kProbeTimeoutMs) {
        Logger::log(LogLevel::Verbose, kTag, "Probe partial: burst=%.1fMbps sustained=%.1fMbps",
                    rateBps(burstBytes_, firstMs_, burstLastMs_) / 1e6,
                    rateBps(sustainedBytes_, sustainedFirstMs_, sustainedLastMs_) / 1e6);
        answer(now);
    }
    const int64_t nowNs = clock_().steadyNs();
    if (!acked_.load() && resendsLeft_ > 0 && nowNs >= nextResendNs_) {
        if (hooks_.hostReady()) sendAnswer();
        --resendsLeft_;
        nextResendNs_ = nowNs + kProbeResendNs;
    }
}

void ProbeAnswer::onAck() {
    acked_ = true;
    Logger::log(LogLevel::Verbose, kTag, "Probe answer acknowledged");
}

}  // namespace quorvin::viewer
