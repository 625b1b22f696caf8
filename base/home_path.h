// The user's configuration folder and typed paths that start at the home folder.
#pragma once

#include <string>

namespace quorvin::paths {

// $XDG_CONFIG_HOME (default ~/.config): the user's configuration folder, where the desktop's
// autostart entries live.
std::string configHome();
// A path as the user typed it with a leading "~/" (or a lone "~") put in the home folder's
// place; any other path unchanged.
std::string expandHomePrefix(const std::string& path);

}  // namespace quorvin::paths
