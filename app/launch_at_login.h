// Starting the program when the user logs in: the desktop's XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvin-viewer.desktop, written atomically when the setting is
// switched on and removed when it is switched off.
#pragma once

#include <string>

namespace quorvin {

// Where the entry lives.
std::string autostartEntryPath();
// The entry's text for the program at `executable` (an absolute path), quoted as the desktop
// entry rules ask so that blanks and quotes in the path stay one argument.
std::string autostartEntry(const std::string& executable);
// The running program's own path, from /proc/self/exe; empty when it cannot be read.
std::string currentExecutablePath();
// Writes or removes the entry. False, with `error` saying why, when the folder or file could not
// be written or the file not removed; a missing file counts as removed.
bool setLaunchAtLogin(bool on, const std::string& executable, std::string* error = nullptr);

}  // namespace quorvin
