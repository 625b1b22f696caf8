// Keeps remote clicks and keys of sessions that are not trusted off the application's own
// windows (the approval dialog lives in the main window): a point on one of our windows that
// no other application's window covers is refused, except a left click on the main window's
// minimize button; keys are refused while one of our windows holds the keyboard focus, as the
// window system's focus says (own_window_guard.h follows it).
//
// Reads the published snapshot of our windows (own_window_guard.h) and the platform's window
// list, fetched at most once every 16 ms and shared by all callers. Thread-safe; the object
// holds no state of its own.
#pragma once

#include <cstdint>

namespace quorvin {

class HostGuiGuard {
public:
    // decideMouse() result bits.
    static constexpr int kAllow = 0xFF;       // the event may pass
    static constexpr int kCarveOut = 0xFF00;  // it passes only as a minimize-button click
    static constexpr int kInside = 0x10000;   // the point lies on one of our windows
    // The window list is fetched again after this long; pointer moves arrive faster than that.
    static constexpr int64_t kWindowListMaxAgeMs = 16;

    static HostGuiGuard& shared();

    // For a pointer event at (x, y) in desktop points. `bypass` allows at once; `leftClick`
    // marks a left press or release; `margin` widens our frames where the system list has no
    // window under the point (the cursor tracking asks with 12, admission with 0).
    int decideMouse(int x, int y, bool bypass, bool leftClick, int margin) const;
    bool allowKeyboard(bool bypass) const;
    // A remote press was injected outside our windows: it may have moved the keyboard focus, so
    // the next key the focus record would refuse checks where the focus is first.
    static void noteRemoteClickElsewhere();

    static bool allowed(int decision) { return (decision & 0xFF) != 0; }
    static bool carveOut(int decision) { return (decision & kCarveOut) != 0; }
    static bool inside(int decision) { return (decision & kInside) != 0; }

    // Tests: the next decision fetches the window list afresh.
    static void resetWindowListCache();
};

}  // namespace quorvin
