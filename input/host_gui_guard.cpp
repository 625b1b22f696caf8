// The guard of the application's own windows; see host_gui_guard.h.
#include "input/host_gui_guard.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/logger.h"
#include "input/own_window_guard.h"
#include "base/clock.h"
#include "platform/window_list.h"

namespace quorvin {

namespace {

constexpr const char* kTag = "HostGui";
// Each diagnostic line goes out at most about once a second.
constexpr int64_t kDiagIntervalMs = 1001;
constexpr int64_t kDecisionTraceIntervalMs = 1000;

struct WindowListCache {
    std::mutex mutex;  // the cache, its refresh and the walk
    std::vector<platform::SystemWindow> windows;
    int32_t selfPid = 0;
    int64_t refreshedMs = 0;
    bool fresh = false;
};

WindowListCache& cache() {
    static WindowListCache c;
    return c;
}

bool throttle(std::atomic<int64_t>& last, int64_t now, int64_t interval) {
    int64_t prev = last.load();
    return now - prev >= interval && last.compare_exchange_strong(prev, now);
}

std::atomic<int64_t> g_foreignLogMs{INT64_MIN / 2};
std::atomic<int64_t> g_overlayLogMs{INT64_MIN / 2};
std::atomic<int64_t> g_traceLogMs{INT64_MIN / 2};

bool contains(const platform::SystemWindow& w, int x, int y) {
    return x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height;
}

// The number of our window in front at (x, y): 0 when no window is there, -1 when another
// application's ordinary window is in front.
int64_t topOwnWindowAt(int x, int y) {
    WindowListCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const int64_t now = platform::clock().wallMs();
    if (!c.fresh || now - c.refreshedMs >= HostGuiGuard::kWindowListMaxAgeMs) {
        auto list = platform::windowList();
        c.windows = list->onScreenFrontToBack();
        c.selfPid = list->selfPid();
        c.refreshedMs = now;
        c.fresh = true;
    }
    for (const platform::SystemWindow& w : c.windows) {
        if (!contains(w, x, y)) continue;
        if (w.pid == c.selfPid || platform::isRegisteredOwnWindowId(w.id)) return static_cast<int64_t>(w.id);
        if (w.layer == 0) {
            if (throttle(g_foreignLogMs, now, kDiagIntervalMs)) {
                Logger::log(LogLevel::Basic, kTag,
                            "GUARD-DIAG topQuorvin=-1 (foreign top) pt=(%d,%d) foreignPid=%d foreignWin=%llu layer=%d "
                            "bounds=(%.0f,%.0f,%.0f,%.0f) selfPid=%d",
                            x, y, w.pid, static_cast<unsigned long long>(w.id), w.layer, w.x, w.y, w.width, w.height,
                            c.selfPid);
            }
            return -1;
        }
        if (throttle(g_overlayLogMs, now, kDiagIntervalMs)) {
            Logger::log(
                LogLevel::Basic, kTag,
                "GUARD-DIAG skip foreign overlay pt=(%d,%d) pid=%d win=%llu layer=%d bounds=(%.0f,%.0f,%.0f,%.0f)", x,
                y, w.pid, static_cast<unsigned long long>(w.id), w.layer, w.x, w.y, w.width, w.height);
        }
    }
    return 0;
}

void traceDecision(int x, int y, bool leftClick, int64_t top, int decision) {
    if (!throttle(g_traceLogMs, platform::clock().wallMs(), kDecisionTraceIntervalMs)) return;
    Logger::log(LogLevel::Basic, kTag,
                "GUARD-DIAG decideMouse pt=(%d,%d) leftClick=%d topQuorvinWin=%lld decision=%s insideHostGui=%d "
                "minimizeCarveOut=%d",
                x, y, leftClick ? 1 : 0, static_cast<long long>(top),
                HostGuiGuard::allowed(decision) ? "ALLOW" : "BLOCK", HostGuiGuard::inside(decision) ? 1 : 0,
                HostGuiGuard::carveOut(decision) ? 1 : 0);
}

}  // namespace

HostGuiGuard& HostGuiGuard::shared() {
    static HostGuiGuard guard;
    return guard;
}

void HostGuiGuard::resetWindowListCache() {
    WindowListCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.fresh = false;
    c.windows.clear();
}

int HostGuiGuard::decideMouse(int x, int y, bool bypass, bool leftClick, int margin) const {
    if (bypass) {
        traceDecision(x, y, leftClick, -2, kAllow);
        return kAllow;
    }
    const int64_t top = topOwnWindowAt(x, y);
    if (top == -1) {
        traceDecision(x, y, leftClick, top, kAllow);
        return kAllow;
    }
    const auto snapshot = own_window_guard::currentSnapshot();
    const own_window_guard::WindowEntry* match = nullptr;
    for (int i = 0; i < snapshot->count && !match; ++i) {
        const auto& e = snapshot->entries[i];
        if (!e.visible || e.minimized) continue;
        if (top > 0) {
            if (e.windowId == static_cast<uint64_t>(top)) match = &e;
        } else if (x >= e.left - margin && x < e.right + margin && y >= e.top - margin && y < e.bottom + margin) {
            match = &e;
        }
    }
    int decision = 0;
    if (match) {
        decision = kInside;
        const bool hasButton = match->minRight > match->minLeft && match->minBottom > match->minTop;
        if (leftClick && match->main && hasButton && x >= match->minLeft && x < match->minRight && y >= match->minTop &&
            y < match->minBottom)
            decision |= kAllow | kCarveOut;
    } else if (top > 0) {
        // One of our windows is in front but the snapshot does not describe it as shown.
        decision = kInside;
    } else {
        decision = kAllow;
    }
    traceDecision(x, y, leftClick, top, decision);
    return decision;
}

bool HostGuiGuard::allowKeyboard(bool bypass) const {
    if (bypass) return true;
    const auto snapshot = own_window_guard::currentSnapshot();
    // Keys are refused while a shown window of ours holds the focus: the one the focus record
    // names while the focus is followed, else the one the snapshot marks key.
    auto ownWindowFocused = [&snapshot](const own_window_guard::FocusRecord& focus) {
        for (int i = 0; i < snapshot->count; ++i) {
            const auto& e = snapshot->entries[i];
            if (!e.visible || e.minimized) continue;
            if (focus.followed ? e.windowId == focus.window : e.key) return true;
        }
        return false;
    };
    if (!ownWindowFocused(own_window_guard::keyboardFocus())) return true;
    if (!own_window_guard::recheckDue()) return false;
    // A remote click elsewhere may have moved the focus since the record was made.
    own_window_guard::FocusRecord now = own_window_guard::rereadKeyboardFocus();
    now.followed = true;  // just read from the window system
    return !ownWindowFocused(now);
}

void HostGuiGuard::noteRemoteClickElsewhere() { own_window_guard::noteRemoteClickElsewhere(); }

}  // namespace quorvin
