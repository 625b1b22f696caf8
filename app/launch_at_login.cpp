// The XDG autostart entry; see launch_at_login.h.
#include "app/launch_at_login.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/paths.h"
#include "base/home_path.h"

namespace quorvin {

namespace {

// An Exec argument in double quotes, with the four characters the rules reserve inside quotes
// escaped; "%" is doubled since the key expands field codes.
std::string quotedExecArgument(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    // The entry is a text file read as lines: a line break cannot be escaped in a value.
    std::string escaped;
    for (char c : out) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string autostartEntryPath() { return paths::configHome() + "/autostart/quorvin-viewer.desktop"; }

std::string autostartEntry(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvin Viewer\n"
           "Comment=Remote desktop\n"
           "Exec=" + quotedExecArgument(executable) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string currentExecutablePath() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    return std::string(exe, static_cast<size_t>(n));
}

bool setLaunchAtLogin(bool on, const std::string& executable, std::string* error) {
    const std::string path = autostartEntryPath();
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (!on) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(path + ": " + std::strerror(errno));
        return true;
    }
    if (executable.empty() || executable[0] != '/') return fail("the program's own path is unknown");
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!paths::makeDirs(dir, 0755)) return fail(dir + ": " + std::strerror(errno));
    if (!paths::writeFileAtomic(path, autostartEntry(executable), 0644)) return fail(path + ": " + std::strerror(errno));
    return true;
}

}  // namespace quorvin
