// The installed window-desktop backend; see window_desktop.h.
#include "platform/window_desktop.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// The static is built on the first call, so even a caller that runs during static initialisation
// finds it ready.
BackendSlot<WindowDesktops>& slot() {
    static BackendSlot<WindowDesktops> s(headless::makeWindowDesktops());
    return s;
}

}  // namespace

bool onCurrentDesktop(const DesktopPlacement& placement) {
    // Both values must be present before they are dereferenced below. Current 1 with window 2
    // gives false; window 1 or kEveryDesktop gives true.
    if (!placement.current || !placement.window) return true;
    return *placement.window == kEveryDesktop || *placement.window == *placement.current;
}

std::shared_ptr<WindowDesktops> windowDesktops() { return slot().get(); }
void installWindowDesktops(std::shared_ptr<WindowDesktops> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
