// Locks the host's screen when the last viewer has gone and the user asked for it: the login
// manager's lock of the current session, started with a fixed argument list and no shell.
#pragma once

#include <functional>

namespace quorvin::host {

// Starts "loginctl lock-session" and reaps it in the background; returns at once. Failures to
// start are logged. Runs the test stand-in instead when one is installed.
void lockScreenNow();

// Tests: replaces the lock with `standIn` (null restores the real one).
void setScreenLockStandIn(std::function<void()> standIn);

}  // namespace quorvin::host
