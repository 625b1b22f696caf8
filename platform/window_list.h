// The desktop's windows as the input guard needs them: every on-screen window front to back
// with its owner process, and this process's own top-level windows with their state. Linux:
// the X11 window tree with EWMH (_NET_CLIENT_LIST_STACKING, _NET_WM_PID, _NET_WM_STATE,
// _NET_ACTIVE_WINDOW) plus the window ids this process registered. Headless: a scripted list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvin::platform {

// One on-screen window of any process.
struct SystemWindow {
    uint64_t id = 0;
    int32_t pid = 0;                             // owner process, 0 when unknown
    double x = 0, y = 0, width = 0, height = 0;  // desktop points
    // 0: an ordinary application window. Anything else lies above them (docks, panels,
    // popups, notifications) and does not hide what is behind it from the guard.
    int32_t layer = 0;
};

// One top-level window of this process.
struct OwnWindow {
    uint64_t id = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;  // frame in desktop points
    bool hasTitle = false;
    bool visible = false;
    bool minimized = false;
    bool key = false;  // holds the keyboard focus
};

// Follows the keyboard focus for as long as it lives (WindowList::watchFocus).
class FocusWatch {
public:
    // Stops following: once it returns, the callback is not running and is never called again.
    virtual ~FocusWatch() = default;
};

class WindowList {
public:
    using FocusChanged = std::function<void(uint64_t focusedTopLevel)>;

    virtual ~WindowList() = default;
    // Front to back. Empty when the system gives no list.
    virtual std::vector<SystemWindow> onScreenFrontToBack() = 0;
    // This process's top-level windows, front to back.
    virtual std::vector<OwnWindow> ownWindows() = 0;
    // The top-level window (of any process, by the ids the lists above use) that holds the
    // keyboard focus now, asked of the system afresh; 0 when none does.
    virtual uint64_t focusedTopLevel() = 0;
    // Calls `changed` with focusedTopLevel() once at the start and whenever it moved since,
    // until the watch goes: from a thread of the backend's own (headless: from the thread whose
    // scripting moved it). Null when the backend cannot follow the focus.
    virtual std::unique_ptr<FocusWatch> watchFocus(FocusChanged changed) = 0;
    // The process id windows of this process carry.
    virtual int32_t selfPid() const = 0;
    // For log lines ("headless", "X11").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<WindowList> windowList();
// Null restores the headless backend.
void installWindowList(std::shared_ptr<WindowList> backend);

namespace headless {

// A scripted desktop: tests set the windows; selfPid() is the pid own windows carry. The
// focus is the own window marked key, else the window last given to setFocus(). Thread-safe.
class ScriptedWindows final : public WindowList, public std::enable_shared_from_this<ScriptedWindows> {
public:
    static constexpr int32_t kSelfPid = 4242;

    std::vector<SystemWindow> onScreenFrontToBack() override;
    std::vector<OwnWindow> ownWindows() override;
    uint64_t focusedTopLevel() override;
    std::unique_ptr<FocusWatch> watchFocus(FocusChanged changed) override;
    int32_t selfPid() const override { return kSelfPid; }
    const char* sourceName() const override { return "headless"; }

    void setOnScreen(std::vector<SystemWindow> windows);
    // Also tells the watchers when the focused own window changed.
    void setOwn(std::vector<OwnWindow> windows);
    // Moves the focus to `id` (one of ours, another application's, or 0 for none) and tells
    // the watchers; own windows' key flags follow. `notify` false moves it unseen, as a focus
    // change whose notification has not arrived yet.
    void setFocus(uint64_t id, bool notify = true);
    // How often focusedTopLevel() was asked (tests of who reads the focus afresh).
    uint64_t focusReads() const;

private:
    struct Watch;
    uint64_t focusedLocked() const;
    void notifyWatchers();

    // Held while watchers are called, so that a watch that goes waits for a call in flight.
    // Taken before mutex_, never inside it.
    std::mutex notifyMutex_;
    mutable std::mutex mutex_;  // everything below
    std::vector<SystemWindow> onScreen_;
    std::vector<OwnWindow> own_;
    uint64_t foreignFocus_ = 0;
    uint64_t focusReads_ = 0;
    uint64_t nextWatch_ = 0;
    std::vector<std::pair<uint64_t, std::shared_ptr<FocusChanged>>> watchers_;
};

std::shared_ptr<WindowList> makeWindowList();

}  // namespace headless
}  // namespace quorvin::platform

namespace quorvin::platform {

// Window ids this process owns that carry no owner pid the system can read (the toolkit sets
// one on its top-level windows; a window made elsewhere may not). Backends count them as own.
void registerOwnWindowId(uint64_t id);
void unregisterOwnWindowId(uint64_t id);
bool isRegisteredOwnWindowId(uint64_t id);

}  // namespace quorvin::platform
