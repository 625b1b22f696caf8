// The Linux desktop backends of the platform roles, and their installation at start-up.
#pragma once

#include <memory>

#include "platform/display_events.h"
#include "platform/screen_lock.h"
#include "platform/system_audio.h"

namespace quorvin::platform {

// Installs every Linux backend in place of the headless ones. Called once by the program at
// start-up, before anything uses the platform; tests do not call it and run headless.
void installLinuxPlatform();

namespace linux_backend {
// The login manager's lock of the current session ("loginctl lock-session").
std::shared_ptr<ScreenLock> makeScreenLock();
// A unix stream-socket connect.
std::shared_ptr<SystemAudio> makeSystemAudio();
// Display changes of the X11 session.
std::shared_ptr<DisplayEvents> makeDisplayEvents();
}  // namespace linux_backend

}  // namespace quorvin::platform
