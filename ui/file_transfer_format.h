// The file-transfer window's pure rules: paths of either kind of host (with "/" or Windows
// drives and backslashes), the browser pane's history, row order and Type column, and the
// transfer card's size, speed and progress texts. No GTK, no disk, no network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/theme.h"

namespace quorvin::ui::files {

// A root: "", "/", a drive ("C:") or a drive's root ("C:\").
bool IsRootPath(const std::string& path);
// "C:…", "\\server…", or any path with a backslash.
bool IsWindowsStylePath(const std::string& path);
// base + name with the base's own separator; either side empty gives the other.
std::string JoinPath(const std::string& base, const std::string& name);
// The folder above `path`; empty when there is none (a root, or nothing left).
std::string ParentPath(const std::string& path);
// "yyyy-MM-dd HH:mm" in the local time zone; "" for 0.
std::string FormatDate(int64_t secondsSince1970);

// "1023 B", "1.50 KiB", "1024.00 KiB", "1.00 MiB", … "GiB" (the unit chosen before rounding).
std::string FormatFileSize(uint64_t bytes);
// "1000 B/s", "1.00 KiB/s", "1.00 MiB/s".
std::string FormatSpeed(double bytesPerSecond);
// "1.00 MiB / 3.00 MiB (33.3%)", or the done size alone without a total.
std::string FormatProgress(uint64_t done, uint64_t total);

// The Type column: "Folder", a known extension's kind, "<EXT> File", or "File".
std::string TypeName(const std::string& name, bool isDir, quorvin::Theme::Lang lang);

struct Entry {
    std::string name;
    bool isDir = false;
    uint64_t size = 0;
    int64_t modified = 0;
    bool isParent = false;
};
// Folders first, then files; each group by name, case-insensitively.
void SortEntries(std::vector<Entry>& entries);

// The folders left by navigation, oldest first, at most 50.
class PathHistory {
public:
    static constexpr size_t kCap = 50;
    // Showing `next` after `current`: the current folder is kept unless it is the same one
    // (a refresh). The remote pane's "" (the host's home before its path is known) counts.
    void leave(const std::string& current, const std::string& next);
    // The last folder, taken off; "" when there is none.
    std::string back();
    bool empty() const { return paths_.empty(); }
    const std::vector<std::string>& paths() const { return paths_; }
    void clear() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

// A transfer's speed, averaged over the last window of at least 0.3 s. The difference of the
// counts is signed: a count that went down (a restart) gives no sample instead of a huge one.
class SpeedMeter {
public:
    static constexpr double kWindowSeconds = 0.3;
    // A new count at `nowSeconds`; returns the current speed in bytes per second (0 until the
    // first full window).
    double sample(uint64_t bytes, double nowSeconds);
    double speed() const { return speed_; }

private:
    uint64_t lastBytes_ = 0;
    double lastTime_ = 0;
    double speed_ = 0;
};

}  // namespace quorvin::ui::files
