// Per-user folders (XDG layout) and the one-time migration of the older data folder.
#include "base/paths.h"
#include "base/home_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::paths {

namespace {

const char* kAppFolder = "QuorvinViewer";
const char* kOldAppFolder = "Quorvin";
constexpr unsigned kPrivateDirMode = 0700;
constexpr unsigned kPrivateFileMode = 0600;

// The stores that keep passwords protected under the installation key.
constexpr const char* kProtectedStores[] = {"settings.json", "settings.json.bak", "addressbook.json"};

std::string envAbsolute(const char* name) {
    const char* v = std::getenv(name);
    // XDG base folders must be absolute; a relative value is ignored as the XDG rules say.
    if (v && v[0] == '/') return v;
    return {};
}

std::string xdgBase(const char* var, const char* fallbackUnderHome) {
    std::string v = envAbsolute(var);
    if (!v.empty()) return v;
    return homeDir() + fallbackUnderHome;
}

bool isDir(const std::string& p, bool followLinks) {
    struct stat st{};
    const int rc = followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Copies one regular file through a temporary name in the target folder, so that a copy
// interrupted half-way never leaves a truncated file under the real name.
bool copyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    std::string tmp = to + ".migrating-XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int out = ::mkstemp(name.data());
    if (out < 0) {
        ::close(in);
        return false;
    }
    ::fchmod(out, kPrivateFileMode);  // whatever the older folder allowed, the copy is private
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) { ok = false; break; }
            off += w;
        }
        if (!ok) break;
    }
    ::close(in);
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    // Never replace something that appeared in the meantime.
    if (ok && exists(to)) ok = false;
    if (ok && ::rename(name.data(), to.c_str()) != 0) ok = false;
    if (!ok) ::unlink(name.data());
    return ok;
}

// True when some string in the file (at any depth the stores use) is in protected form: the
// marker and at least one more character.
bool holdsProtectedValue(const nlohmann::json& value, int depth) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const size_t prefix = sizeof(kProtectedValuePrefix) - 1;
        return text.size() > prefix && text.compare(0, prefix, kProtectedValuePrefix) == 0;
    }
    if (depth == 0 || !value.is_structured()) return false;
    for (const auto& element : value) {
        if (holdsProtectedValue(element, depth - 1)) return true;
    }
    return false;
}

bool fileHoldsProtectedValue(const std::string& path) {
    std::string text;
    if (!readFile(path, text)) return false;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return !doc.is_discarded() && holdsProtectedValue(doc, 3);
}

bool copyTree(const std::string& from, const std::string& to) {
    DIR* d = ::opendir(from.c_str());
    if (!d) return false;
    if (!isDir(to, false)) {
        if (::mkdir(to.c_str(), kPrivateDirMode) != 0) {
            ::closedir(d);
            return false;
        }
        ::chmod(to.c_str(), kPrivateDirMode);  // the umask may have taken bits away
    }
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string src = from + "/" + name;
        const std::string dst = to + "/" + name;
        struct stat st{};
        if (::lstat(src.c_str(), &st) != 0) { ok = false; continue; }
        if (S_ISDIR(st.st_mode)) {
            ok = copyTree(src, dst) && ok;
        } else if (S_ISREG(st.st_mode)) {
            if (!exists(dst)) ok = copyFile(src, dst) && ok;
        }
        // Symlinks and special files are not carried over: the avatars tree holds plain files.
    }
    ::closedir(d);
    return ok;
}

}  // namespace

std::string homeDir() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') return h;
    // Without a usable HOME fall back to the password database, never a relative path.
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
    return "/";
}

std::string getUserDataDir() { return xdgBase("XDG_DATA_HOME", "/.local/share") + "/" + kAppFolder; }
std::string getLogDir() { return xdgBase("XDG_STATE_HOME", "/.local/state") + "/" + kAppFolder + "/logs"; }
std::string getUpdateCacheDir() { return xdgBase("XDG_CACHE_HOME", "/.cache") + "/" + kAppFolder + "/update"; }
std::string configHome() { return xdgBase("XDG_CONFIG_HOME", "/.config"); }

std::string expandHomePrefix(const std::string& path) {
    if (path == "~") return homeDir();
    if (path.rfind("~/", 0) == 0) return homeDir() + path.substr(1);
    return path;
}

std::string abbreviateHome(const std::string& path) {
    const std::string home = homeDir();
    if (home == "/" || path.rfind(home, 0) != 0) return path;
    if (path.size() == home.size()) return "~";
    if (path[home.size()] != '/') return path;
    std::string out = "~";
    out.append(path, home.size(), std::string::npos);
    return out;
}

std::string videosDir(const std::function<std::optional<std::string>()>& ask) {
    const std::string home = homeDir();
    std::optional<std::string> answer = ask ? ask() : std::nullopt;
    if (answer) {
        while (answer->size() > 1 && answer->back() == '/') answer->pop_back();
        if (!answer->empty() && answer->front() == '/' && *answer != home) return *answer;
    }
    return (home == "/" ? std::string() : home) + "/Videos";
}

namespace {

// One line from `xdg-user-dir VIDEOS`, nullopt when the tool is missing or fails.
std::optional<std::string> askXdgUserDirVideos() {
    FILE* out = ::popen("xdg-user-dir VIDEOS 2>/dev/null", "r");
    if (!out) return std::nullopt;
    std::string line;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) {
        line += buffer;
        if (!line.empty() && line.back() == '\n') break;
        if (line.size() > 4096) break;  // no folder path is this long
    }
    const int status = ::pclose(out);
    if (status != 0) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

}  // namespace

std::string videosDir() {
    static const std::string dir = videosDir(&askXdgUserDirVideos);
    return dir;
}

std::string recordingFolder(const std::string& savePath) {
    return savePath.empty() ? videosDir() : expandHomePrefix(savePath);
}

std::string getOldUserDataDir() { return xdgBase("XDG_DATA_HOME", "/.local/share") + "/" + kOldAppFolder; }

void migrateDataDir(const std::string& oldDir, const std::string& newDir) {
    if (!isDir(oldDir, true)) return;
    if (!makeDirs(newDir, kPrivateDirMode, /*tighten=*/true)) return;
    // The key may only join stores it protected: values already here under some other key must
    // keep reading as written under a lost key, not decode to garbage under this one.
    bool keyMayMove = true;
    for (const char* store : kProtectedStores) {
        if (fileHoldsProtectedValue(newDir + "/" + store)) keyMayMove = false;
    }
    // The secrets first, so that no store arrives here without the key it was written under.
    for (const char* f : {kIdentityFileName, kKeyFileName, "settings.json", "addressbook.json", "connections.json"}) {
        const std::string src = oldDir + "/" + f;
        const std::string dst = newDir + "/" + f;
        if (!exists(src) || exists(dst)) continue;
        if (f == std::string(kKeyFileName) && !keyMayMove) {
            std::fprintf(stderr, "[Paths] Not migrated: %s (the stores here use another key)\n", f);
            continue;
        }
        if (copyFile(src, dst)) std::fprintf(stderr, "[Paths] Migrated: %s\n", f);
    }
    const std::string srcAv = oldDir + "/avatars";
    const std::string dstAv = newDir + "/avatars";
    if (exists(srcAv) && !exists(dstAv) && isDir(srcAv, false)) {
        copyTree(srcAv, dstAv);
        std::fprintf(stderr, "[Paths] Migrated: avatars/\n");
    }
}

void migrateOldDataDir() { migrateDataDir(getOldUserDataDir(), getUserDataDir()); }

bool makeDirs(const std::string& path, unsigned mode, bool tighten, bool followLinks) {
    if (path.empty()) return false;
    // Create each missing ancestor with the ordinary 0755, the last component with `mode`.
    size_t pos = 1;
    while ((pos = path.find('/', pos)) != std::string::npos) {
        const std::string part = path.substr(0, pos);
        if (!part.empty() && !isDir(part, true)) {
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        ++pos;
    }
    if (::mkdir(path.c_str(), mode) == 0) {
        ::chmod(path.c_str(), mode);  // the umask may have taken bits away
        return true;
    }
    if (errno != EEXIST) return false;
    if (!isDir(path, followLinks)) return false;
    if (tighten) ::chmod(path.c_str(), mode);
    return true;
}

namespace {

std::atomic<RenameFunction> g_rename{nullptr};

int renameStep(const char* from, const char* to) {
    const RenameFunction f = g_rename.load(std::memory_order_acquire);
    return f ? f(from, to) : ::rename(from, to);
}

// Places the finished temporary file at `to`: over an existing file, or (not `replace`) only
// where nothing is yet, through a hard link, which fails with EEXIST instead of replacing.
bool placeFile(const char* tmp, const std::string& to, bool replace) {
    if (replace) return renameStep(tmp, to.c_str()) == 0;
    if (::link(tmp, to.c_str()) == 0) {
        ::unlink(tmp);
        return true;
    }
    // Folders without hard links (some removable media): a check, then the rename.
    if (errno == EEXIST || (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)) return false;
    if (exists(to)) {
        errno = EEXIST;
        return false;
    }
    return renameStep(tmp, to.c_str()) == 0;
}

// A temporary file in the same folder with `mode`, fsync, then placeFile, then fsync of the
// folder. The target is either the old file or the whole new one, never a part.
bool writeThroughTemporary(const std::string& path, const std::string& data, unsigned mode, bool replace) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string tmp = path + ".tmp-XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    bool ok = true;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) { ok = false; break; }
        off += static_cast<size_t>(w);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && !placeFile(name.data(), path, replace)) ok = false;
    if (!ok) {
        const int saved = errno;
        ::unlink(name.data());
        errno = saved;
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace

bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    return writeThroughTemporary(path, data, mode, /*replace=*/true);
}

bool writeNewFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
    return writeThroughTemporary(path, data, mode, /*replace=*/false);
}

void setRenameForTesting(RenameFunction rename) { g_rename.store(rename, std::memory_order_release); }

bool readFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace quorvin::paths
