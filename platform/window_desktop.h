// The window manager's virtual desktops as one toplevel window sees them: which desktop the user
// looks at, which one the window is on, and the choice to show a window on every desktop. A
// window on another desktop is out of sight as surely as a minimised one, and presenting into it
// only wastes the display's frames. X11: the root window's _NET_CURRENT_DESKTOP and the window's
// _NET_WM_DESKTOP (EWMH), followed through property changes. Headless: scripted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvin::platform {

// _NET_WM_DESKTOP's "on every desktop".
inline constexpr uint32_t kEveryDesktop = 0xFFFFFFFFu;

struct DesktopPlacement {
    std::optional<uint32_t> current;  // none: no window manager keeps desktops
    std::optional<uint32_t> window;   // none: the window manager has not placed the window
    bool operator==(const DesktopPlacement&) const = default;
};
// Whether a window so placed is on the desktop the user sees. What is not known counts as seen:
// without a window manager that keeps desktops every window is on the one there is.
bool onCurrentDesktop(const DesktopPlacement& placement);

// Follows one window until destroyed. Main thread (the toolkit's event loop delivers the changes).
class DesktopWatch {
public:
    virtual ~DesktopWatch() = default;
    virtual DesktopPlacement placement() const = 0;
};

// Main thread only.
class WindowDesktops {
public:
    virtual ~WindowDesktops() = default;
    // Follows toplevel `window` (its native id) on the display connection `device`; `changed` is
    // called on the main thread with each new placement. Null when the window cannot be followed.
    virtual std::unique_ptr<DesktopWatch> watch(void* device, uint64_t window,
                                                std::function<void(const DesktopPlacement&)> changed) = 0;
    // Asks for the window on every desktop (before or after it is shown); false when it cannot.
    virtual bool showOnEveryDesktop(void* device, uint64_t window) = 0;
    // For log lines ("headless", "EWMH").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<WindowDesktops> windowDesktops();
// Null restores the headless backend.
void installWindowDesktops(std::shared_ptr<WindowDesktops> backend);

namespace headless {

// Desktops a test moves: no desktops are known until it sets them. Main thread, as the real one.
class ScriptedWindowDesktops final : public WindowDesktops {
public:
    ScriptedWindowDesktops();
    ~ScriptedWindowDesktops() override;
    std::unique_ptr<DesktopWatch> watch(void* device, uint64_t window,
                                        std::function<void(const DesktopPlacement&)> changed) override;
    bool showOnEveryDesktop(void* device, uint64_t window) override;
    const char* sourceName() const override { return "headless"; }

    // The user switches desktops; every watch hears of it.
    void setCurrentDesktop(uint32_t desktop);
    // The window manager moves `window` to `desktop`.
    void setWindowDesktop(uint64_t window, uint32_t desktop);
    // The windows asked to show on every desktop, in order.
    std::vector<uint64_t> everyDesktopRequests() const;

private:
    class Watch;
    struct State;
    std::shared_ptr<State> state_;
};

std::shared_ptr<WindowDesktops> makeWindowDesktops();

}  // namespace headless
}  // namespace quorvin::platform
