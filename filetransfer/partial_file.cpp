#include "filetransfer/partial_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
            break;
        }
    }
    std::fclose(f);
    return mask;
}

}  // namespace

PartialFile::~PartialFile() { discard(); }

PartialFile::PartialFile(PartialFile&& other) noexcept { *this = std::move(other); }

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        discard();
        dirFd_ = std::exchange(other.dirFd_, -1);
        fd_ = std::exchange(other.fd_, -1);
        tempName_ = std::move(other.tempName_);
        name_ = std::move(other.name_);
        targetPath_ = std::move(other.targetPath_);
        written_ = std::exchange(other.written_, 0);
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
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(attempt) * 7919u;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
        // Hidden, so a listing of the folder does not show the transfer in progress.
        tempName_.assign(1, '.');
        tempName_.append(name, 0, std::min<size_t>(name.size(), 180));
        tempName_.append(".part-");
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
    name_ = name;
    targetPath_ = joinPath(folder, name);
    written_ = 0;
    return true;
}

bool PartialFile::append(const std::byte* data, size_t length) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd_, data + done, length - done, static_cast<off_t>(written_ + done));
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
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    if (!ok) {
        error = std::strerror(errno);
        discard();
        return false;
    }
    const int rc = ::renameat2(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (rc != 0) {
        error = errno == EEXIST ? "File already exists" : std::strerror(errno);
        discard();
        return false;
    }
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
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace quorvin::filetransfer
