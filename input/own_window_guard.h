// The guard's picture of the application's own windows: an immutable snapshot that the main
// thread publishes on every move, resize, minimise, restore and focus change of one of them,
// and that the guard (host_gui_guard.h) reads from any thread without waiting; and the record
// of which window holds the keyboard focus, which follows the window system's own focus.
//
// The snapshot's key flags are what the toolkit believed when it last published, and the
// toolkit hears of a focus change before the window manager has told everyone where the focus
// went: a snapshot published then keeps our window marked key until something republishes,
// and every remote key would be refused meanwhile. So while the focus can be followed, the
// focus record, not the key flags, says which window holds the keyboard.
#pragma once

#include <cstdint>
#include <memory>

namespace quorvin::own_window_guard {

// One window of the application. Frames are desktop points.
struct WindowEntry {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    // The main window's minimize button, which a remote left click may press; all 0 otherwise.
    int32_t minLeft = 0, minTop = 0, minRight = 0, minBottom = 0;
    uint64_t windowId = 0;
    bool visible = false;
    bool minimized = false;
    bool key = false;
    bool main = false;
};

// At most this many windows are described; a point over a further one is judged by the
// system's window list alone.
inline constexpr int kMaxEntries = 16;

struct Snapshot {
    int count = 0;
    WindowEntry entries[kMaxEntries];
};

// Main thread only. Describes this process's windows from the platform's window list and
// publishes the description; also starts following the keyboard focus (followKeyboardFocus).
void republishFromMainThread();
// Publishes min(count, 16) entries (none for count <= 0) as the current snapshot.
void publishSnapshot(const WindowEntry* entries, int count);
// The current snapshot; never null (empty before the first publication).
std::shared_ptr<const Snapshot> currentSnapshot();
// How many snapshots were published (diagnostics and tests).
uint64_t publishCount();

// Tells the guard which window is the main window and where its minimize button lies, relative
// to the window's top left (an empty rectangle: it has none). The main window's own drawing
// code knows both; without this, no window counts as main and no click passes as a minimize.
void describeMainWindow(uint64_t windowId, int32_t minLeft, int32_t minTop, int32_t minRight, int32_t minBottom);

// ---- the keyboard focus ----------------------------------------------------------------------

// Where the keyboard focus is. `followed` false: the installed window list cannot follow it
// (or nothing started following it), and the snapshot's key flags stand instead.
struct FocusRecord {
    bool followed = false;
    uint64_t window = 0;  // the focused top-level window, 0 when none
};

// Starts following the keyboard focus of the installed window list, or of the one installed
// since the focus was last followed (the previous watch stops first). Any thread.
void followKeyboardFocus();
// The record as last followed. Any thread, without waiting on the window system.
FocusRecord keyboardFocus();
// A remote click landed outside our windows, and may have moved the focus away from them
// (window managers focus the window clicked). Until the focus is next seen to move, a key the
// record would refuse asks the window system where the focus is first (recheckDue, rereadKeyboardFocus).
void noteRemoteClickElsewhere();
// Whether a remote click elsewhere left the record to be checked before it refuses a key.
bool recheckDue();
// Asks the window system where the focus is now and records it; a reading off our windows
// ends the recheck. Any thread; one round trip to the window system.
FocusRecord rereadKeyboardFocus();

}  // namespace quorvin::own_window_guard
