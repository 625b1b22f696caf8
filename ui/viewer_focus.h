// What a window of a viewer connection does when it gains or loses the keyboard, the same for
// the connection window and its extra-display windows: gaining it, the connection's reports to
// the host go on; losing it, the modifier keys the host may still hold down are released and the
// reports pause. Main thread only.
#pragma once

class ViewerController;

namespace quorvin::ui {

// `engine` may be null (the teardown has taken it): nothing happens then. `isSubViewer` and
// `displayIndex` only name the window in the log line.
void viewerWindowBecameKey(ViewerController* engine, bool isSubViewer, int displayIndex);
// Before the input channel is open nothing happens: no key-up could reach the host, and the
// reports stay as they are.
void viewerWindowResignedKey(ViewerController* engine, bool isSubViewer, int displayIndex);

}  // namespace quorvin::ui
