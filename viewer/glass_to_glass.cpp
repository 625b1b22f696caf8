#include "viewer/glass_to_glass.h"

#include <algorithm>
#include <cmath>

namespace quorvin::viewer {

namespace {

// A presented frame whose stamp maps to more than this before its presentation is not counted:
// the mapping is off (a host clock step), not the stream.
constexpr double kMaxGlassMs = 60'000.0;
// Mapping error of the wall stamp's whole milliseconds: a sample this far below zero is taken
// as zero, one further below means the mapping is wrong.
constexpr double kRoundingSlackMs = 2.0;
// About a hundred years in milliseconds: no media clock runs that long.
constexpr double kMaxMediaMs = 3.2e12;

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    // Nearest rank: the smallest value with at least `fraction` of the samples at or below it.
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    const size_t index = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

template <class Deque>
void dropOlder(Deque& d, int64_t cutoff, size_t maxSize) {
    while (!d.empty() && d.front().steadyMs < cutoff) d.pop_front();
    while (d.size() > maxSize) d.pop_front();
}

}  // namespace

bool GlassToGlassMeter::wallStampUsable(uint64_t hostWallMs, int64_t localWallMs, const Limits& limits) {
    if (hostWallMs == 0 || hostWallMs > static_cast<uint64_t>(INT64_MAX)) return false;
    const auto stamp = static_cast<int64_t>(hostWallMs);
    if (stamp > localWallMs && stamp - localWallMs > limits.maxFutureMs) return false;
    if (stamp < localWallMs && localWallMs - stamp > limits.maxAgeMs) return false;
    return true;
}

bool GlassToGlassMeter::mediaStampUsable(double hostMediaMs) {
    return std::isfinite(hostMediaMs) && hostMediaMs > 0 && hostMediaMs < kMaxMediaMs;
}

bool GlassToGlassMeter::noteHostClock(uint64_t hostWallMs, double hostMediaMs, LocalTime now) {
    if (!wallStampUsable(hostWallMs, now.wallMs, limits_) || !mediaStampUsable(hostMediaMs)) return false;
    const double offset = static_cast<double>(hostWallMs) - hostMediaMs;
    std::vector<Sample> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offsets_.push_back({now.steadyMs, offset});
        dropOlder(offsets_, now.steadyMs - limits_.offsetMemoryMs, limits_.maxSamples);
        // The frames presented while no clock pair was known are timed now: the host's offset
        // was the same when they were shown. They are older than every sample kept (none is
        // taken without a pair), so the window stays in order.
        dropOlder(unmapped_, now.steadyMs - limits_.windowMs, limits_.maxSamples);
        // Limits that keep no pair at all (a negative offset memory) have dropped even the one
        // just noted: the frames then wait on, as they do for a first stamp.
        const std::optional<double> best = unmapped_.empty() ? std::nullopt : offsetLocked(now.steadyMs);
        if (best) {
            for (const Unmapped& u : unmapped_) {
                if (auto sample = takeLocked(u.wireSeq, u.hostMediaMs, u.steadyMs, u.wallMs, *best)) {
                    taken.push_back(*sample);
                }
            }
            unmapped_.clear();
            dropOlder(samples_, now.steadyMs - limits_.windowMs, limits_.maxSamples);
        }
    }
    notify(taken);
    return true;
}

void GlassToGlassMeter::noteFrame(uint16_t wireSeq, double hostMediaMs, size_t bytes, LocalTime now) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.push_back({now.steadyMs, static_cast<double>(bytes)});
    dropOlder(bytes_, now.steadyMs - limits_.windowMs, limits_.maxSamples);
    Pending& slot = pending_[wireSeq % kPendingSlots];
    slot.used = mediaStampUsable(hostMediaMs);
    slot.seq = wireSeq;
    slot.hostMediaMs = hostMediaMs;
    slot.receivedMs = now.steadyMs;
}

std::optional<double> GlassToGlassMeter::offsetLocked(int64_t nowSteadyMs) {
    dropOlder(offsets_, nowSteadyMs - limits_.offsetMemoryMs, limits_.maxSamples);
    if (offsets_.empty()) return std::nullopt;
    double best = offsets_.front().value;
    for (const Timed& t : offsets_) best = std::min(best, t.value);
    return best;
}

std::optional<GlassToGlassMeter::Sample> GlassToGlassMeter::takeLocked(uint16_t wireSeq, double hostMediaMs,
                                                                       int64_t steadyMs, int64_t wallMs,
                                                                       double offset) {
    const double glass = static_cast<double>(wallMs) - (hostMediaMs + offset);
    if (glass < -kRoundingSlackMs || glass > kMaxGlassMs) return std::nullopt;
    const Sample sample{wireSeq, hostMediaMs, std::max(0.0, glass)};
    samples_.push_back({steadyMs, sample.glassMs});
    return sample;
}

void GlassToGlassMeter::notify(const std::vector<Sample>& samples) {
    if (samples.empty()) return;
    std::function<void(const Sample&)> observer;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        observer = observer_;
    }
    if (!observer) return;
    for (const Sample& s : samples) observer(s);
}

std::optional<double> GlassToGlassMeter::notePresented(uint16_t wireSeq, LocalTime now) {
    std::vector<Sample> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The picture on screen drawn again shows nothing new.
        if (havePresented_ && wireSeq == lastPresentedSeq_) return std::nullopt;
        havePresented_ = true;
        lastPresentedSeq_ = wireSeq;
        if (firstPresentedMs_ == 0) firstPresentedMs_ = now.steadyMs;
        presentations_.push_back({now.steadyMs, 0});
        dropOlder(presentations_, now.steadyMs - limits_.windowMs, limits_.maxSamples);
        Pending& slot = pending_[wireSeq % kPendingSlots];
        // The slot must hold this frame, not one 512 frames older or newer that shares it.
        const bool known = slot.used && slot.seq == wireSeq && now.steadyMs - slot.receivedMs <= limits_.windowMs;
        if (known) {
            slot.used = false;
            if (const std::optional<double> offset = offsetLocked(now.steadyMs)) {
                if (auto sample = takeLocked(wireSeq, slot.hostMediaMs, now.steadyMs, now.wallMs, *offset)) {
                    dropOlder(samples_, now.steadyMs - limits_.windowMs, limits_.maxSamples);
                    taken.push_back(*sample);
                }
            } else {
                unmapped_.push_back({now.steadyMs, now.wallMs, wireSeq, slot.hostMediaMs});
                dropOlder(unmapped_, now.steadyMs - limits_.windowMs, limits_.maxSamples);
            }
        }
    }
    notify(taken);
    if (taken.empty()) return std::nullopt;
    return taken.front().glassMs;
}

GlassToGlassMeter::Report GlassToGlassMeter::report(int64_t nowSteadyMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t cutoff = nowSteadyMs - limits_.windowMs;
    dropOlder(samples_, cutoff, limits_.maxSamples);
    dropOlder(presentations_, cutoff, limits_.maxSamples);
    dropOlder(bytes_, cutoff, limits_.maxSamples);
    dropOlder(unmapped_, cutoff, limits_.maxSamples);
    Report r;
    r.presented = static_cast<uint32_t>(presentations_.size());
    r.awaitingClock = static_cast<uint32_t>(unmapped_.size());
    std::vector<double> values;
    values.reserve(samples_.size());
    for (const Timed& t : samples_) values.push_back(t.value);
    r.frames = static_cast<uint32_t>(values.size());
    r.p50Ms = percentile(values, 0.50);
    r.p95Ms = percentile(values, 0.95);
    // Rates over the window, or over the time since the first presentation while that is shorter.
    const int64_t since = firstPresentedMs_ ? nowSteadyMs - firstPresentedMs_ : 0;
    const double spanS = static_cast<double>(std::clamp<int64_t>(since, 1, limits_.windowMs)) / 1000.0;
    if (firstPresentedMs_ != 0) {
        r.fps = static_cast<double>(presentations_.size()) / spanS;
        double total = 0;
        for (const Timed& t : bytes_) total += t.value;
        r.mbps = total * 8.0 / spanS / 1e6;
    }
    return r;
}

std::optional<GlassToGlassMeter::Report> GlassToGlassMeter::reportIfDue(int64_t nowSteadyMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (firstPresentedMs_ == 0) return std::nullopt;
        const int64_t since = lastReportMs_ ? lastReportMs_ : firstPresentedMs_;
        if (nowSteadyMs - since < limits_.reportEveryMs) return std::nullopt;
        lastReportMs_ = nowSteadyMs;
    }
    return report(nowSteadyMs);
}

void GlassToGlassMeter::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Pending& p : pending_) p = Pending{};
    offsets_.clear();
    samples_.clear();
    presentations_.clear();
    bytes_.clear();
    unmapped_.clear();
    havePresented_ = false;
    lastPresentedSeq_ = 0;
    firstPresentedMs_ = 0;
    lastReportMs_ = 0;
}

void GlassToGlassMeter::setSampleObserver(std::function<void(const Sample&)> observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observer_ = std::move(observer);
}

}  // namespace quorvin::viewer
