// The native cursor refresh: coalescing, the 33 ms spacing and the re-arm.
#include "viewer/native_cursor_refresh.h"

#include <algorithm>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "platform/dispatch.h"

namespace quorvin::viewer_presentation {

namespace {

bool readNativeCursorRefreshCap() {
    return switches::onUnlessZero(switches::read(switches::EnvLookup{}, "QUORVIN_VIEWER_PRESENTATION_V2")) &&
           switches::onUnlessZero(switches::read(switches::EnvLookup{}, "QUORVIN_VIEWER_NATIVE_CURSOR_REFRESH_CAP"));
}

}  // namespace

bool nativeCursorRefreshCapEnabled() {
    static const switches::CachedReading<bool> cached(&readNativeCursorRefreshCap);
    return cached.get();
}

}  // namespace quorvin::viewer_presentation

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
// Native cursor refreshes are spaced at least this far apart while the cap is on: about two
// frames at 60 Hz, so a cursor that changes on every frame costs the main thread half as much.
constexpr int64_t kNativeCursorRefreshSpacingMs = 33;
// The summary line comes at most this often: often enough to see a storm of requests, rarely
// enough to stay out of the way in the log.
constexpr int64_t kSummaryIntervalMs = 5000;

}  // namespace

NativeCursorRefresh::NativeCursorRefresh(Hooks hooks, std::weak_ptr<Lifeline> owner, ClockSource clock)
    : hooks_(std::move(hooks)), owner_(std::move(owner)), clock_(clock) {}

void NativeCursorRefresh::request(const char*) {
    ++requests_;
    const bool cap = viewer_presentation::nativeCursorRefreshCapEnabled();
    if (pending_.exchange(true)) {
        if (cap) rearm_ = true;
        return;
    }
    ++scheduled_;
    if (cap) {
        const int64_t last = lastMs_.load();
        const int64_t since = nowMs() - last;
        if (last != 0 && since < kNativeCursorRefreshSpacingMs) {
            ++deferred_;
            schedule(kNativeCursorRefreshSpacingMs - since);
            return;
        }
    }
    schedule(0);
}

void NativeCursorRefresh::schedule(int64_t delayMs) {
    auto task = [this, weak = owner_] {
        auto pass = Lifeline::enter(weak);
        if (pass) applyNow();
    };
    if (delayMs <= 0) {
        platform::mainQueue().async(std::move(task));
    } else {
        platform::after(delayMs, platform::mainQueue(), std::move(task));
    }
}

void NativeCursorRefresh::applyNow() {
    const bool cap = viewer_presentation::nativeCursorRefreshCapEnabled();
    lastMs_ = nowMs();
    uint64_t unchanged = 0;
    if (hooks_.apply) {
        try {
            unchanged = hooks_.apply();
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "Native cursor refresh failed");
        }
    }
    unchanged_ += unchanged;
    ++applied_;
    summarizeIfDue();
    finishApply(cap);
}

void NativeCursorRefresh::finishApply(bool cap) {
    // Pending is cleared first: a request from here on schedules its own refresh, so none that
    // arrives while this one ends is lost.
    pending_ = false;
    if (!cap) {
        // Without the cap the refresh just run read the newest state; requests it saw pending
        // were dropped.
        rearm_ = false;
        return;
    }
    if (!rearm_.exchange(false)) return;
    if (pending_.exchange(true)) return;  // a request after the clear scheduled one already
    const int64_t delay = std::max<int64_t>(0, lastMs_.load() + kNativeCursorRefreshSpacingMs - nowMs());
    ++rearmed_;
    ++scheduled_;
    if (delay > 0) ++deferred_;
    schedule(delay);
}

void NativeCursorRefresh::summarizeIfDue() {
    const int64_t now = nowMs();
    if (summarized_ && now - lastSummaryMs_ < kSummaryIntervalMs) return;
    summarized_ = true;
    lastSummaryMs_ = now;
    const Counts total{requests_.load(), scheduled_.load(), applied_.load(),
                       deferred_.load(), unchanged_.load(), rearmed_.load()};
    const Counts since{total.requests - reported_.requests,   total.scheduled - reported_.scheduled,
                       total.applied - reported_.applied,     total.deferred - reported_.deferred,
                       total.unchanged - reported_.unchanged, total.rearmed - reported_.rearmed};
    reported_ = total;
    if (since.requests == 0 && since.scheduled == 0) return;
    using ull = unsigned long long;
    Logger::log(LogLevel::Basic, kTag,
                "NATIVE-CURSOR-REFRESH-SUM rx=%llu dispatched=%llu exec=%llu capDeferred=%llu dedupedPerWindow=%llu "
                "reArmed=%llu",
                ull(since.requests), ull(since.scheduled), ull(since.applied), ull(since.deferred),
                ull(since.unchanged), ull(since.rearmed));
}

void NativeCursorRefresh::release() {
    if (hooks_.release) {
        try {
            hooks_.release();
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "Native cursor release failed");
        }
    }
    pending_ = false;
    rearm_ = false;
}

}  // namespace quorvin::viewer
