// The guard's snapshot of the application's windows; see own_window_guard.h.
#include "input/own_window_guard.h"

#include <atomic>
#include <mutex>

#include "base/logger.h"
#include "base/clock.h"
#include "platform/window_list.h"

namespace quorvin::own_window_guard {

namespace {

constexpr const char* kTag = "HostGui";
// The snapshot lines go out at most this often; a dragged window republishes on every step.
constexpr int64_t kDiagIntervalMs = 1001;

std::mutex g_publishMutex;  // only the swap and the copy of the pointer
std::shared_ptr<const Snapshot> g_current = std::make_shared<const Snapshot>();
std::atomic<uint64_t> g_publishCount{0};
std::atomic<int64_t> g_lastDiagMs{INT64_MIN / 2};

// The keyboard focus as followed: the watch of the window list it follows, the focused window.
struct FocusFollower {
    std::mutex mutex;  // the watch and which list it follows; never taken by a watch callback
    std::weak_ptr<platform::WindowList> list;
    std::unique_ptr<platform::FocusWatch> watch;
};
FocusFollower& follower() {
    static FocusFollower f;
    return f;
}
// The focused window and how many times a watch reported it, so that a re-read never
// overwrites a report newer than itself.
std::mutex g_focusMutex;
uint64_t g_focusedWindow = 0;
uint64_t g_focusReports = 0;
std::atomic<bool> g_recheck{false};

bool sameList(const std::weak_ptr<platform::WindowList>& a, const std::shared_ptr<platform::WindowList>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Whether `window` is one of ours as the current snapshot shows it (shown, not minimised).
bool shownOwnWindow(uint64_t window) {
    if (window == 0) return false;
    const auto snapshot = currentSnapshot();
    for (int i = 0; i < snapshot->count; ++i) {
        const WindowEntry& e = snapshot->entries[i];
        if (e.windowId == window && e.visible && !e.minimized) return true;
    }
    return false;
}

struct MainWindowInfo {
    uint64_t id = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
std::mutex g_mainMutex;
MainWindowInfo g_main;

}  // namespace

void publishSnapshot(const WindowEntry* entries, int count) {
    auto next = std::make_shared<Snapshot>();
    const int n = count <= 0 || !entries ? 0 : (count > kMaxEntries ? kMaxEntries : count);
    next->count = n;
    for (int i = 0; i < n; ++i) next->entries[i] = entries[i];
    std::shared_ptr<const Snapshot> published = next;
    {
        std::lock_guard<std::mutex> lock(g_publishMutex);
        g_current.swap(published);
    }
    g_publishCount.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = platform::clock().wallMs();
    int64_t last = g_lastDiagMs.load();
    if (now - last >= kDiagIntervalMs && g_lastDiagMs.compare_exchange_strong(last, now)) {
        Logger::log(LogLevel::Basic, kTag, "GUARD-DIAG snapshot count=%d", n);
        for (int i = 0; i < n; ++i) {
            const WindowEntry& e = next->entries[i];
            Logger::log(LogLevel::Basic, kTag,
                        "GUARD-DIAG snapshot[%d] win=%llu rect=(%d,%d,%d,%d) visible=%d minimized=%d key=%d main=%d "
                        "min-btn=(%d,%d,%d,%d)",
                        i, static_cast<unsigned long long>(e.windowId), e.left, e.top, e.right, e.bottom, e.visible,
                        e.minimized, e.key, e.main, e.minLeft, e.minTop, e.minRight, e.minBottom);
        }
    }
}

std::shared_ptr<const Snapshot> currentSnapshot() {
    std::lock_guard<std::mutex> lock(g_publishMutex);
    return g_current;
}

uint64_t publishCount() { return g_publishCount.load(std::memory_order_relaxed); }

void describeMainWindow(uint64_t windowId, int32_t minLeft, int32_t minTop, int32_t minRight, int32_t minBottom) {
    std::lock_guard<std::mutex> lock(g_mainMutex);
    g_main = {windowId, minLeft, minTop, minRight, minBottom};
}

void followKeyboardFocus() {
    auto list = platform::windowList();
    FocusFollower& f = follower();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.watch && sameList(f.list, list)) return;
    f.watch.reset();  // joins the previous list's watch: no stale report after this
    f.list = list;
    f.watch = list->watchFocus([](uint64_t focused) {
        {
            std::lock_guard<std::mutex> focusLock(g_focusMutex);
            g_focusedWindow = focused;
            ++g_focusReports;
        }
        // The focus was seen to move: the record is fresh.
        g_recheck.store(false);
    });
}

FocusRecord keyboardFocus() {
    auto list = platform::windowList();
    FocusFollower& f = follower();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.watch || !sameList(f.list, list)) return {};
    std::lock_guard<std::mutex> focusLock(g_focusMutex);
    return {true, g_focusedWindow};
}

void noteRemoteClickElsewhere() { g_recheck.store(true); }

bool recheckDue() { return g_recheck.load(); }

FocusRecord rereadKeyboardFocus() {
    auto list = platform::windowList();
    uint64_t reportsBefore = 0;
    {
        std::lock_guard<std::mutex> focusLock(g_focusMutex);
        reportsBefore = g_focusReports;
    }
    const uint64_t focused = list->focusedTopLevel();
    FocusRecord record{false, focused};
    {
        FocusFollower& f = follower();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (f.watch && sameList(f.list, list)) {
            record.followed = true;
            std::lock_guard<std::mutex> focusLock(g_focusMutex);
            if (g_focusReports == reportsBefore) g_focusedWindow = focused;
        }
    }
    if (!shownOwnWindow(focused)) g_recheck.store(false);
    return record;
}

void republishFromMainThread() {
    followKeyboardFocus();
    MainWindowInfo main;
    {
        std::lock_guard<std::mutex> lock(g_mainMutex);
        main = g_main;
    }
    WindowEntry entries[kMaxEntries];
    int count = 0;
    for (const platform::OwnWindow& w : platform::windowList()->ownWindows()) {
        if (count == kMaxEntries) break;
        // A window with no title that is neither shown nor minimised is toolkit plumbing.
        if (!w.hasTitle && !w.visible && !w.minimized) continue;
        WindowEntry& e = entries[count++];
        e = WindowEntry{};
        e.left = w.left;
        e.top = w.top;
        e.right = w.right;
        e.bottom = w.bottom;
        e.windowId = w.id;
        e.visible = w.visible;
        e.minimized = w.minimized;
        e.key = w.key;
        e.main = main.id != 0 && w.id == main.id;
        if (e.main && main.right > main.left && main.bottom > main.top) {
            e.minLeft = w.left + main.left;
            e.minTop = w.top + main.top;
            e.minRight = w.left + main.right;
            e.minBottom = w.top + main.bottom;
        }
    }
    publishSnapshot(entries, count);
}

}  // namespace quorvin::own_window_guard
