// Glass-to-glass latency of the primary display as this viewer meets it: for every presented
// frame, the time from the host's stamp of that frame to its presentation here, kept over a
// bounded window with the frame rate presented and the video bitrate received over the same
// window, for the periodic "GLASS-TO-GLASS" line and for benchmarks.
//
// What the wire gives: every video datagram carries the host's media clock (CLOCK_MONOTONIC, ms)
// at the moment the encoder returned its frame; about every 100th data datagram instead of the
// frame hash carries the host's wall clock (ms) at the moment that datagram was sent. Neither is
// the capture time and the wall stamp is not on every frame, so the meter maps each frame's media
// stamp onto the host's wall clock: a datagram leaves after its frame was encoded, so
// wall-at-send minus media-at-encode is never below the host's true wall-minus-media offset, and
// the smallest difference seen lately is the closest estimate (loopback: within a millisecond).
// The mapped stamp is compared with this machine's wall clock at presentation; on one machine both
// ends read the same clock, across machines the figure is as good as their clocks agree. The host
// stamps only about every 100th data datagram, so at a low bitrate the first stamp can come
// seconds into the stream: frames presented before it are kept (presentation time and media
// stamp) and timed as soon as it comes, the host's offset being the same for them.
//
// Thread-safe: the receive thread notes stamps and frames, the render thread presentations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvin::viewer {

class GlassToGlassMeter {
public:
    struct Limits {
        int64_t windowMs = 5000;        // samples, presentations and bytes older than this drop out
        size_t maxSamples = 1024;       // and at most this many of each
        int64_t maxFutureMs = 3000;     // a host wall stamp further ahead of ours is refused
        int64_t maxAgeMs = 60'000;      // and one older than this
        int64_t offsetMemoryMs = 30'000;  // host clock pairs this old no longer count (clocks drift)
        int64_t reportEveryMs = 5000;
    };
    // Local time of an event: the steady clock (windows) and the wall clock (the comparison).
    struct LocalTime {
        int64_t steadyMs = 0;
        int64_t wallMs = 0;
    };
    struct Report {
        uint32_t frames = 0;  // presented frames with a glass-to-glass sample in the window
        uint32_t presented = 0;      // frames presented in the window (a re-draw is not one)
        uint32_t awaitingClock = 0;  // of those, presented before the host's first clock stamp
                                     // and not timed yet; the rest of the untimed ones had no
                                     // usable host stamp or one that maps beyond belief
        double p50Ms = 0;
        double p95Ms = 0;
        double fps = 0;       // presented frames per second over the window
        double mbps = 0;      // primary video received over the window
    };
    // One sample as it is taken (for benchmarks that add what the wire cannot say).
    struct Sample {
        uint16_t wireSeq = 0;
        double hostMediaMs = 0;  // the host's encoder-return stamp of the frame
        double glassMs = 0;
    };

    GlassToGlassMeter() = default;
    explicit GlassToGlassMeter(const Limits& limits) : limits_(limits) {}

    // Whether a host wall-clock stamp may be used at all: not zero, not further in the future
    // than limits.maxFutureMs, not older than limits.maxAgeMs.
    static bool wallStampUsable(uint64_t hostWallMs, int64_t localWallMs, const Limits& limits);
    // Whether a host media-clock stamp is a number worth mapping (finite, positive, below a
    // century of uptime).
    static bool mediaStampUsable(double hostMediaMs);

    // A datagram that carried the host's wall clock, with the media stamp of its frame. False
    // when either stamp is refused (nothing is kept).
    bool noteHostClock(uint64_t hostWallMs, double hostMediaMs, LocalTime now);
    // A complete primary frame handed to the decoder.
    void noteFrame(uint16_t wireSeq, double hostMediaMs, size_t bytes, LocalTime now);
    // The frame with `wireSeq` was presented; the sample taken, if its stamp could be mapped.
    // Presented before the host's clock is known, it is timed when the first stamp comes. The
    // frame presented last presented again (a re-draw) is neither a presentation nor a sample.
    std::optional<double> notePresented(uint16_t wireSeq, LocalTime now);

    // The window as it stands at `now`.
    Report report(int64_t nowSteadyMs);
    // The report once every limits.reportEveryMs (the first one that long after the first
    // presentation); nullopt otherwise.
    std::optional<Report> reportIfDue(int64_t nowSteadyMs);
    // Forgets everything (a new connection).
    void reset();

    // Called with each sample outside the meter's lock: on the presenting thread, or on the
    // receiving one for frames timed when the host's first clock stamp came.
    void setSampleObserver(std::function<void(const Sample&)> observer);

private:
    struct Pending {
        bool used = false;
        uint16_t seq = 0;
        double hostMediaMs = 0;
        int64_t receivedMs = 0;
    };
    struct Timed {
        int64_t steadyMs = 0;
        double value = 0;
    };
    // A frame presented before any host clock pair was known.
    struct Unmapped {
        int64_t steadyMs = 0;  // its presentation
        int64_t wallMs = 0;
        uint16_t wireSeq = 0;
        double hostMediaMs = 0;
    };
    void expireLocked(int64_t nowSteadyMs);
    std::optional<double> offsetLocked(int64_t nowSteadyMs);
    // The sample of a presentation at `wallMs` of a frame stamped `hostMediaMs`, kept at
    // `steadyMs`; nullopt when the mapping puts it beyond belief.
    std::optional<Sample> takeLocked(uint16_t wireSeq, double hostMediaMs, int64_t steadyMs, int64_t wallMs,
                                     double offset);
    void notify(const std::vector<Sample>& samples);

    static constexpr size_t kPendingSlots = 512;

    Limits limits_;
    std::mutex mutex_;
    std::vector<Pending> pending_ = std::vector<Pending>(kPendingSlots);
    std::deque<Timed> offsets_;        // host wall minus host media, per stamped datagram
    std::deque<Timed> samples_;        // glass-to-glass ms
    std::deque<Timed> presentations_;  // value unused
    std::deque<Timed> bytes_;
    std::deque<Unmapped> unmapped_;
    bool havePresented_ = false;
    uint16_t lastPresentedSeq_ = 0;
    int64_t firstPresentedMs_ = 0;
    int64_t lastReportMs_ = 0;
    std::mutex observerMutex_;
    std::function<void(const Sample&)> observer_;
};

}  // namespace quorvin::viewer
