// The desktop's windows as the input guard needs them: every on-screen window front to back
// with its owner process, and this process's own top-level windows with their state. Linux:
// the X11 window tree with EWMH (_NET_CLIENT_LIST_STACKING, _NET_WM_PID, _NET_WM_STATE,
// _NET_ACTIVE_WINDOW) plus the window ids this process registered. Headless: a scripted list.
#pragma once

#include <cstdint>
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

class WindowList {
public:
    virtual ~WindowList() = default;
    // Front to back. Empty when the system gives no list.
    virtual std::vector<SystemWindow> onScreenFrontToBack() = 0;
    // This process's top-level windows, front to back.
    virtual std::vector<OwnWindow> ownWindows() = 0;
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

// A scripted desktop: tests set the windows; selfPid() is the pid own windows carry.
class ScriptedWindows final : public WindowList {
public:
    static constexpr int32_t kSelfPid = 4242;

    std::vector<SystemWindow> onScreenFrontToBack() override;
    std::vector<OwnWindow> ownWindows() override;
    int32_t selfPid() const override { return kSelfPid; }
    const char* sourceName() const override { return "headless"; }

    void setOnScreen(std::vector<SystemWindow> windows);
    void setOwn(std::vector<OwnWindow> windows);

private:
    mutable std::mutex mutex_;
    std::vector<SystemWindow> onScreen_;
    std::vector<OwnWindow> own_;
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
