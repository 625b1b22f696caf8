// A store's file: what a load may make of it and when a save may replace it.
#include "app/store_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/clock.h"
#include "base/logger.h"
#include "base/paths.h"

namespace quorvin {
namespace {

// "20261217T031500Z": the UTC time in the names of kept damaged files.
std::string utcStamp() {
    const std::time_t seconds = static_cast<std::time_t>(platform::clock().wallMs() / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

int readStoreFile(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR ? ENOENT : errno;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;  // EISDIR for a folder in the file's place
            ::close(fd);
            out.clear();
            return error;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

std::string keepDamagedCopy(const std::string& path, const std::string& bytes, std::string& why) {
    const std::string base = path + ".damaged-" + utcStamp();
    // Enough names for any burst of damage within one second; past that something else is wrong.
    constexpr int kMaxNames = 100;
    for (int n = 1; n <= kMaxNames; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        if (paths::writeNewFileAtomic(name, bytes, 0600)) return name;
        if (errno != EEXIST) break;
    }
    why = std::strerror(errno);
    return {};
}

StoreFile::StoreFile(Options options) : options_(std::move(options)) {}

int StoreFile::read(const std::string& path, std::string& out) const {
    const int error = options_.reader ? options_.reader(path, out) : readStoreFile(path, out);
    if (error != 0) out.clear();
    return error;
}

void StoreFile::sayUnreadable(const std::string& line) {
    if (!toldUnreadable_) options_.say(line);
    toldUnreadable_ = true;
    raiseStorageNotice(options_.unreadableNotice);
}

StoreFile::Read StoreFile::load(const std::string& path, std::string& text) {
    const int error = read(path, text);
    if (error == ENOENT) {
        held_ = false;
        toldUnreadable_ = false;
        return Read::Missing;
    }
    if (error != 0) {
        held_ = true;
        sayUnreadable(options_.name + " " + path + " cannot be read (" + std::strerror(error) +
                      "); left it as it is and nothing is saved over it");
        return Read::Unreadable;
    }
    toldUnreadable_ = false;
    if (options_.usable(text)) {
        held_ = false;
        return Read::Loaded;
    }
    // The damaged file goes only once its bytes are safe under the new name; then nothing is
    // kept twice and the next start does not meet it again.
    std::string why;
    const std::string kept = keepDamagedCopy(path, text, why);
    std::string damaged = std::move(text);
    text.clear();
    if (kept.empty()) {
        held_ = true;
        sayUnreadable(options_.name + " " + path + " is damaged and could not be kept aside (" + why +
                      "); left it as it is and nothing is saved over it");
        return Read::Unreadable;
    }
    held_ = false;
    keptBytes_ = std::move(damaged);
    ::unlink(path.c_str());  // when it stays, its bytes are safe all the same
    options_.say(options_.name + " " + path + " is damaged; kept it as " + kept + " and starting empty");
    raiseStorageNotice(options_.damagedNotice);
    return Read::Damaged;
}

bool StoreFile::mayWrite(const std::string& path, std::string& current) {
    current.clear();
    if (held_) {
        sayUnreadable(options_.name + " not saved: " + path +
                      " could not be read when it was loaded and is left as it is");
        return false;
    }
    const int error = read(path, current);
    if (error == ENOENT) {
        toldUnreadable_ = false;
        return true;
    }
    if (error != 0) {
        sayUnreadable(options_.name + " not saved: " + path + " cannot be read (" + std::strerror(error) +
                      ") and is left as it is");
        return false;
    }
    toldUnreadable_ = false;
    if (options_.usable(current) || (keptBytes_ && current == *keptBytes_)) return true;
    std::string why;
    const std::string kept = keepDamagedCopy(path, current, why);
    if (kept.empty()) {
        sayUnreadable(options_.name + " not saved: " + path + " is damaged and could not be kept aside (" + why +
                      ")");
        return false;
    }
    keptBytes_ = current;
    options_.say(options_.name + " " + path + " was damaged before this save; kept it as " + kept);
    return true;
}

}  // namespace quorvin
