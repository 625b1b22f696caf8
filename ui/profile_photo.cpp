// The profile photo's stored copy; see profile_photo.h.
#include "ui/profile_photo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/paths.h"

namespace quorvin {

namespace {

// Compares device and inode rather than the paths, so a link to the stored copy counts as that
// copy. If either file cannot be examined, such as a copy not made yet, the answer is no and the
// copying goes ahead.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership: the destructor then closes nothing, and the caller must close the
    // descriptor.
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// One write may take fewer bytes than asked, so the loop goes on from where it stopped; a write
// interrupted by a signal is tried again.
bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies `source` to a new temporary file in `folder`, then renames it to `destination`.
// False with errno's reason in `error`; the destination is untouched then.
bool copyThroughTemporary(const std::string& source, const std::string& folder, const std::string& destination,
                          std::string& error) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The temporary file lies in the destination's own folder because rename cannot cross file
    // systems.
    std::string tmpl = folder + "/.profile.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd out(::mkostemp(name.data(), O_CLOEXEC));
    if (out.get() < 0) {
        error = std::strerror(errno);
        return false;
    }
    const std::string tmp(name.data());
    bool ok = true;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (r > 0 && !writeAll(out.get(), buf, static_cast<size_t>(r)))) {
            ok = false;
            break;
        }
        if (r == 0) break;
    }
    if (ok && ::fsync(out.get()) != 0) ok = false;
    // Closed by hand, since a close can report a failed write that the destructor would ignore.
    // Releasing first prevents a second close.
    if (ok && ::close(out.release()) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), destination.c_str()) != 0) ok = false;
    if (!ok) {
        // Read before unlink, which may change errno.
        error = std::strerror(errno);
        ::unlink(tmp.c_str());
    }
    return ok;
}

}  // namespace

std::string profilePhotoFileName(const std::string& source) {
    const size_t slash = source.rfind('/');
    const std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot + 1);
    // "/a/cat.JPG" gives "profile.JPG" with its case kept, while "cat", ".cat" and "cat." all give
    // "profile.png".
    return "profile." + (ext.empty() ? std::string("png") : ext);
}

StoredProfilePhoto storeProfilePhoto(const std::string& source, const std::string& folder) {
    paths::makeDirs(folder, 0700);  // errors show in the copy
    const std::string destination = folder + "/" + profilePhotoFileName(source);
    // The stored copy picked again: it is already where it belongs.
    if (sameFile(source, destination)) return {destination, std::nullopt};
    std::string error;
    if (!copyThroughTemporary(source, folder, destination, error)) return {source, error};
    return {destination, std::nullopt};
}

}  // namespace quorvin
