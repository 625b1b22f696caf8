// The rules of the extra-display windows, without a toolkit: each window's first size, title
// and place on screen, and whether a new announcement of the host's extra displays only
// refreshes the windows that are open or replaces them. Host-supplied numbers are clamped
// before they size or place anything.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ui/viewer_window_link.h"
#include "viewer/host_displays.h"

namespace quorvin::ui {

// The host's physical display indices are 0 to 31 (only the logical id in the media header is
// limited to 1..3); an announced display outside them gets no window.
inline constexpr int kMaxHostDisplayIndex = viewer::kMaxHostDisplayIndex;
// At most this many extra windows are open at once; an announcement naming more opens the
// first ones only.
inline constexpr int kMaxExtraDisplayWindows = viewer::kMaxExtraDisplays;
bool validExtraDisplayIndex(int displayIndex);
// A picture dimension the windows use: 1 to 16384.
int clampExtraDisplayDimension(int pixels);

struct ExtraWindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const ExtraWindowSize&) const = default;
};
// Half the picture, at least 640 x 480.
ExtraWindowSize extraWindowContentSize(int pictureWidth, int pictureHeight);

// "Quorvin Viewer - <host> - Screen N" ("Ekran N" in Turkish, lang 0); without a host name the
// middle part is left out.
std::string extraWindowTitle(const std::string& hostName, int displayIndex, int lang);

struct ExtraWindowFrame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ExtraWindowFrame&) const = default;
};
// The work area of the connection window's monitor (x, y, width, height), staggered 30 points
// right and down per display index; the window's corner stays inside a small work area.
ExtraWindowFrame extraWindowFrame(const ExtraWindowFrame& workArea, int displayIndex);

enum class ExtraWindowsChange { RefreshOnly, Rebuild };
// Refresh only when windows are open and the announced displays are exactly theirs.
ExtraWindowsChange planExtraWindows(const std::set<int>& open, const std::vector<RemoteDisplayDescription>& announced);

// False when the variable is unset, empty or exactly "0"; true for any other value.
bool envFlagDefaultOff(const char* name);

}  // namespace quorvin::ui
