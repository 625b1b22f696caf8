// Where the main window opens and what its title says, so that two copies on one display can be
// told apart: a copy given a position opens there instead of centred, and a copy with a
// nickname names it in its title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvin::app {

// A position of the window's top-left corner on the screen, in pixels.
struct WindowPosition {
    int x = 0;
    int y = 0;
};

// "X,Y" as QUORVIN_MAIN_WINDOW_POSITION reads it: two decimal integers 0..32767 (the range of
// X11 screen coordinates) separated by one comma; nullopt otherwise.
std::optional<WindowPosition> parseWindowPosition(std::string_view text);

// The position QUORVIN_MAIN_WINDOW_POSITION gives; nullopt when it is unset or empty, or when its
// value is refused (logged), and the window is then centred.
std::optional<WindowPosition> configuredMainWindowPosition();

// "Quorvin Viewer", followed by the nickname in parentheses when there is one.
std::string mainWindowTitle(const std::string& nickname);

}  // namespace quorvin::app
