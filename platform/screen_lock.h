// Locking the local session's screen (the host locks it when its last viewer has gone and the
// user asked for that). Linux: the login manager's lock of the current session. Headless: no
// session to lock, so nothing happens.
#pragma once

#include <memory>

namespace quorvin::platform {

class ScreenLock {
public:
    virtual ~ScreenLock() = default;
    // Asks the system to lock the current session and returns at once; failures are logged.
    virtual void lockSession() = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<ScreenLock> screenLock();
// Null restores the headless backend.
void installScreenLock(std::shared_ptr<ScreenLock> backend);

namespace headless {
std::shared_ptr<ScreenLock> makeScreenLock();
}  // namespace headless

}  // namespace quorvin::platform
