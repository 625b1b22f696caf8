// The user's configuration folder and typed paths that start at the home folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvin::paths {

// $XDG_CONFIG_HOME (default ~/.config): the user's configuration folder, where the desktop's
// autostart entries live.
std::string configHome();
// A path as the user typed it with a leading "~/" (or a lone "~") put in the home folder's
// place; any other path unchanged.
std::string expandHomePrefix(const std::string& path);
// The path with the home folder at its start written as "~", for showing; any other path
// unchanged.
std::string abbreviateHome(const std::string& path);

// The user's video folder: what `xdg-user-dir VIDEOS` answers (`ask`, nullopt when it could not
// answer), unless that is empty, not absolute, or the home folder itself (its answer for a
// folder the desktop never named); ~/Videos then.
std::string videosDir(const std::function<std::optional<std::string>()>& ask);
// The same, asking the desktop's tool once per process. Thread-safe.
std::string videosDir();
// The folder recordings go to: the save path as typed (see expandHomePrefix), or the user's
// video folder when it is empty.
std::string recordingFolder(const std::string& savePath);

}  // namespace quorvin::paths
