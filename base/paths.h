// The per-user folders of the application (data, log, update cache) and the one-time copy of
// the older data folder into the current one.
#pragma once

#include <string>

namespace quorvin::paths {

// The user's home folder: HOME, else the password database's entry; never relative.
std::string homeDir();
// $XDG_DATA_HOME/QuorvinViewer (default ~/.local/share/QuorvinViewer). No trailing slash.
std::string getUserDataDir();
// $XDG_STATE_HOME/QuorvinViewer/logs (default ~/.local/state/QuorvinViewer/logs).
std::string getLogDir();
// $XDG_CACHE_HOME/QuorvinViewer/update (default ~/.cache/QuorvinViewer/update).
std::string getUpdateCacheDir();
// $XDG_DATA_HOME/Quorvin, the folder older builds used.
std::string getOldUserDataDir();

// The data folder's two secrets and the marker of a protected value, as the migration knows
// them. The application's identity code uses the same names (it checks that they agree).
inline constexpr char kIdentityFileName[] = "device_identity.bin";
inline constexpr char kKeyFileName[] = "credential.key";
inline constexpr char kProtectedValuePrefix[] = "ENC:";

// Copies the installation identity, the installation key, settings.json, addressbook.json,
// connections.json and the avatars tree from the older data folder when the current folder
// lacks them. Never overwrites; never leaves a partial file. The key is not copied into a folder
// whose stores already hold values protected under another key. The folder and everything
// copied are made private (0700 folders, 0600 files). Runs again harmlessly at every start.
void migrateOldDataDir();
// The same between two explicit folders (tests).
void migrateDataDir(const std::string& oldDir, const std::string& newDir);

// Creates `path` and any missing parents. The last component gets `mode`, and an existing
// last component is re-moded to it when `tighten` (private folders). Returns false on failure
// or when the path exists and is not a folder (a symlink to a folder counts as a folder only
// when `followLinks`).
bool makeDirs(const std::string& path, unsigned mode, bool tighten = false, bool followLinks = true);

// Writes `data` to `path` atomically: a temporary file in the same folder with `mode`, fsync,
// rename over the target, fsync of the folder. Returns false (and leaves the target as it was)
// on failure.
bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600);
// The same, except that an existing `path` is never replaced: false (errno EEXIST) when it exists.
bool writeNewFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600);
// Tests only: the rename step of writeFileAtomic (rename(2)'s shape); null restores the real one.
// Lets a test fail the last step of a replace, which no folder permission does for root.
using RenameFunction = int (*)(const char* from, const char* to);
void setRenameForTesting(RenameFunction rename);
// Reads a whole file; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& out);

}  // namespace quorvin::paths
