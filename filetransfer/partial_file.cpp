/*
 * Builds a received file under a temporary name in the target's own folder and puts it in place
 * with one rename. open() keeps the folder's descriptor, and a transfer's creating, sweeping,
 * renaming and unlinking all use names relative to it. append() writes at a running offset, then
 * commit() or discard() ends the file, closes both descriptors and empties the temporary name. The
 * remaining functions are small path and lstat helpers.
 */
#include "filetransfer/partial_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvin::filetransfer {

namespace {

// The process's umask without changing it: umask(2) can only be read by setting it, which would
// race with every other thread that creates a file meanwhile.
mode_t currentUmask() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 022;
    char line[256];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // The field is octal: 0027 parses to 027, and commit() then sets 0666 & ~027 = 0640.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
            break;
        }
    }
    std::fclose(f);
    return mask;
}

constexpr const char* kPartInfix = ".part-";
constexpr size_t kPartSuffixDigits = 16;
// A stale file must be this old: between creating its file and locking it a live transfer
// holds it unlocked for a moment, and a sweep in that moment must not take it.
constexpr time_t kStaleAfterSeconds = 60;

size_t sweepStalePartsAt(int dirFd, const std::string& keep) {
    // The folder is opened a second time because fdopendir takes its descriptor over and closedir
    // closes it, while dirFd must stay usable for the caller.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    size_t removed = 0;
    const time_t now = std::time(nullptr);
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == keep || !isPartFileName(name)) continue;
        // O_NOFOLLOW refuses a symbolic link with a matching name, and O_NONBLOCK keeps a FIFO
        // from blocking the open until S_ISREG rules it out.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        struct stat again {};
        // The age test comes before the lock: locking a fresh file even briefly could make its
        // owner's non-blocking flock in open() fail. A file last modified at 1000 is first
        // eligible at 1060. Once taken, the lock is held until close(fd), after the unlink.
        const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec + kStaleAfterSeconds <= now &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Only while the name still is the file that was found unlocked.
        if (stale && ::fstatat(dirFd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == st.st_dev &&
            again.st_ino == st.st_ino && ::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace

bool isPartFileName(const std::string& name) {
    const size_t infix = std::char_traits<char>::length(kPartInfix);
    // The shortest match has 24 characters: the dot, one of the real name, six of infix and
    // sixteen digits, as in .a.part-0123456789abcdef. The check also keeps the subtractions below
    // from wrapping.
    if (name.size() < 2 + infix + kPartSuffixDigits || name[0] != '.') return false;
    const size_t digits = name.size() - kPartSuffixDigits;
    if (name.compare(digits - infix, infix, kPartInfix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

size_t sweepStalePartFiles(const std::string& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    const size_t removed = sweepStalePartsAt(dirFd, {});
    ::close(dirFd);
    return removed;
}

PartialFile::~PartialFile() { discard(); }

PartialFile::PartialFile(PartialFile&& other) noexcept { *this = std::move(other); }

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        // This object's own unfinished file is removed before its descriptors are overwritten.
        // Afterwards other holds -1 for both, so its destructor cannot unlink the file that moved
        // here.
        discard();
        dirFd_ = std::exchange(other.dirFd_, -1);
        fd_ = std::exchange(other.fd_, -1);
        tempName_ = std::move(other.tempName_);
        name_ = std::move(other.name_);
        targetPath_ = std::move(other.targetPath_);
        written_ = std::exchange(other.written_, 0);
        writer_ = std::move(other.writer_);
    }
    return *this;
}

bool PartialFile::open(const std::string& folder, const std::string& name, std::string& error) {
    discard();
    dirFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t r = 0;
        // Without random bytes the suffix follows from the attempt number, so each retry still
        // tries a different name; O_EXCL is what guarantees that the file is new.
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(attempt) * 7919u;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
        // Hidden, so a listing of the folder does not show the transfer in progress.
        tempName_.assign(1, '.');
        // At most 180 bytes of the name are used: 1 + 180 + 6 + 16 = 203, under the usual 255-byte
        // limit for one component. isPartFileName() must keep matching this layout.
        tempName_.append(name, 0, std::min<size_t>(name.size(), 180));
        tempName_.append(kPartInfix);
        tempName_.append(suffix);
        fd_ = ::openat(dirFd_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        error = std::strerror(errno);
        ::close(dirFd_);
        dirFd_ = -1;
        tempName_.clear();
        return false;
    }
    // Taken at once, so a sweep by anyone sees this file as owned from here on.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        // tempName_ and dirFd_ are still set, so this unlinks the file just created and closes the
        // folder.
        discard();
        return false;
    }
    sweepStalePartsAt(dirFd_, tempName_);
    name_ = name;
    targetPath_ = joinPath(folder, name);
    written_ = 0;
    return true;
}

bool PartialFile::append(const std::byte* data, size_t length) {
    if (fd_ < 0) return false;
    size_t done = 0;
    // A short write goes on where it stopped: with 100 bytes written before and 20 of 50 taken
    // now, the next call writes 30 at offset 120. A return of 0 counts as failure, since retrying
    // it could loop forever.
    while (done < length) {
        const off_t at = static_cast<off_t>(written_ + done);
        const ssize_t n = writer_ ? writer_(fd_, data + done, length - done, at) : ::pwrite(fd_, data + done, length - done, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    written_ += length;
    return true;
}

bool PartialFile::commit(bool replace, std::string& error) {
    if (fd_ < 0) {
        error = "not open";
        return false;
    }
    const mode_t mask = currentUmask();
    bool ok = ::fchmod(fd_, 0666 & ~mask) == 0;
    // Closed before the rename, because close can report a delayed write error and the file must
    // not take its final name after one.
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    if (!ok) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    const int rc = ::renameat2(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (rc != 0) {
        // Read before discard(), whose system calls may change errno.
        error = errno == EEXIST ? "File already exists" : std::strerror(errno);
        discard();
        return false;
    }
    // With the name cleared and the folder closed, a later discard() has nothing to unlink.
    tempName_.clear();
    ::close(dirFd_);
    dirFd_ = -1;
    return true;
}

void PartialFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dirFd_ >= 0) {
        if (!tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
        ::close(dirFd_);
        dirFd_ = -1;
    }
    tempName_.clear();
}

FileFacts factsOf(const std::string& path) {
    FileFacts facts;
    struct stat st {};
    // Any lstat failure, not just a missing file, leaves the defaults, so exists stays false.
    if (::lstat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.isDir = S_ISDIR(st.st_mode);
    facts.size = static_cast<uint64_t>(st.st_size);
    facts.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
    return facts;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string homeFolder() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace quorvin::filetransfer
