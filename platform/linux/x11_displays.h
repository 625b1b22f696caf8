// The X screen's displays as the inventory and the display-events source read them.
//
// A display is a RandR 1.5 monitor (what desktops and `xrandr --listactivemonitors` show: one
// per lit output, or one a user defined with `xrandr --setmonitor`). Its id is the atom of the
// monitor's name: stable for the life of the X server, the same for the same monitor however
// the list is reordered, and defined for user monitors that have no output at all (an output
// id would be neither). A screen without RandR 1.5, or with no active monitor, is one display
// covering the whole root window, whose id is the root window's.
//
// Bounds are root-window pixels (the X screen has no points: scale 1.0), origin at the root's
// top-left; width and height are the monitor's pixel size rounded down to even, as every frame
// is. The primary monitor comes first, then the others in RandR's order; when RandR marks none
// primary (no primary output is set), the one at the root's origin is, else the first.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/display_inventory.h"

typedef struct _XDisplay Display;

namespace quorvin::platform::linux_backend {

struct X11DisplayState {
    DisplayIdentity identity;
    // The mode of each CRTC showing the display's outputs: a new refresh rate at the same size
    // is a mode change too. Only read when asked for (the events source compares them).
    std::vector<uint64_t> modes;
};

// Whether the server has RandR at all, asked without libXrandr: on a server without it, that
// library keeps a little memory per connection that it never frees, so it is only called where
// RandR exists.
bool serverHasRandr(Display* display);

// Reads the active displays of the connection's default screen (fresh: nothing is cached).
// Empty only when nothing can be read (the connection is broken).
std::vector<X11DisplayState> readX11Displays(Display* display, bool withModes);

std::vector<DisplayIdentity> identitiesOf(const std::vector<X11DisplayState>& states);

// What changed between two reads, as reconfiguration events (display id, flags): a display only
// in `after` is added, one only in `before` removed; for one in both, a new pixel size or CRTC
// mode is a mode change, a new origin a move, and becoming the primary (or being added as it)
// "set main". Every change of a display's rectangle also changes the desktop's shape. Removals
// come first, then the other events in the order of `after`.
std::vector<std::pair<uint32_t, uint32_t>> displayChanges(const std::vector<X11DisplayState>& before,
                                                          const std::vector<X11DisplayState>& after);

}  // namespace quorvin::platform::linux_backend
