// The Linux desktop backends of the platform roles, and their installation at start-up.
#pragma once

#include <memory>
#include <string>

#include "platform/blank_screen.h"
#include "platform/clipboard.h"
#include "platform/display_events.h"
#include "platform/display_inventory.h"
#include "platform/display_modes.h"
#include "platform/input_blocker.h"
#include "platform/input_injector.h"
#include "platform/local_input_monitor.h"
#include "platform/screen_lock.h"
#include "platform/screen_source.h"
#include "platform/system_audio.h"
#include "platform/window_desktop.h"
#include "platform/window_list.h"

namespace quorvin::platform {

// Installs every Linux backend in place of the headless ones. Called once by the program at
// start-up, before anything uses the platform; tests do not call it and run headless.
void installLinuxPlatform();

namespace linux_backend {
// The login manager's lock of the current session ("loginctl lock-session").
std::shared_ptr<ScreenLock> makeScreenLock();
// A unix stream-socket connect.
std::shared_ptr<SystemAudio> makeSystemAudio();

// The X11 backends read the X display `displayName` names; empty means $DISPLAY.
// Display changes of the X session: RandR notifications turned into reconfiguration events.
std::shared_ptr<DisplayEvents> makeDisplayEvents(const std::string& displayName = {});
// The displays of the X screen: its RandR monitors, the primary first.
std::shared_ptr<DisplayInventory> makeDisplayInventory(const std::string& displayName = {});
// The modes of each display's RandR output, applied through its CRTC.
std::shared_ptr<DisplayModes> makeDisplayModes(const std::string& displayName = {});
// Frames of one display: MIT-SHM GetImage of its rectangle of the root window (plain GetImage
// when MIT-SHM is missing), XDamage for idle frames.
std::shared_ptr<ScreenSource> makeScreenSource(const std::string& displayName = {});
// Viewers' input posted through XTest.
std::shared_ptr<InputInjector> makeInputInjector(const std::string& displayName = {});
// The host user's own input from XInput2 raw events, on a thread of its own.
std::shared_ptr<LocalInputMonitor> makeLocalInputMonitor(const std::string& displayName = {});
// Local input blocking by XInput2 grabs of the physical slave devices.
std::shared_ptr<InputBlocker> makeInputBlocker(const std::string& displayName = {});
// The screens' power control through the DPMS extension (none on Xvfb and the dummy driver).
std::shared_ptr<ScreenPower> makeScreenPower(const std::string& displayName = {});
// The window stacking and this process's windows, from the window tree and EWMH.
std::shared_ptr<WindowList> makeWindowList(const std::string& displayName = {});
// The CLIPBOARD selection through GtkClipboard on the main queue (GTK initialised by then).
std::shared_ptr<Clipboard> makeClipboard();
// The window manager's desktops through EWMH on the toolkit's own display connection (main
// thread, GTK initialised by then).
std::shared_ptr<WindowDesktops> makeWindowDesktops();
}  // namespace linux_backend

}  // namespace quorvin::platform
