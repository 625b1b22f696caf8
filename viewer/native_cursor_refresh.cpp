// The native cursor refresh: coalescing, the 33 ms spacing and the re-arm.
#include "viewer/native_cursor_refresh.h"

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
// Native cursor refreshes are spaced at least this far apart while the cap is on.
constexpr int64_t kNativeCursorRefreshSpacingMs = 33;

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
    if (hooks_.apply) {
        try {
            hooks_.apply();
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "Native cursor refresh failed");
        }
    }
    ++applied_;
    lastMs_ = nowMs();
    pending_ = false;
    if (rearm_.exchange(false)) request("rearm");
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
