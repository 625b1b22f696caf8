// The once-per-process record of storage notices, and the start-up probe of the data folder.
#include "app/storage_notices.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/paths.h"

namespace quorvin {
namespace {

struct Registry {
    std::mutex mutex;  // guards every member
    uint32_t raised = 0;
    uint32_t taken = 0;
    std::function<void()> listener;
};

// Built on first use, which the language makes thread-safe, so a notice can be raised from any
// thread without prior set-up.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool raiseStorageNotice(StorageNotice kind) {
    Registry& r = registry();
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Tests raised, not taken, so a kind already shown is not announced again.
        if ((r.raised & kind) != 0) return false;
        r.raised |= kind;
        // Copied so that it can be called after the lock is released; a listener that calls
        // takeStorageNotices() would otherwise deadlock on this mutex.
        listener = r.listener;
    }
    if (listener) listener();
    return true;
}

uint32_t takeStorageNotices() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // With raised 1001 and taken 0001 in binary, fresh is 1000 and taken becomes 1001; the next
    // call returns 0.
    const uint32_t fresh = r.raised & ~r.taken;
    r.taken |= fresh;
    return fresh;
}

// Kinds raised earlier do not trigger the new listener; they wait for takeStorageNotices().
void setStorageNoticeListener(std::function<void()> listener) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.listener = std::move(listener);
}

void resetStorageNoticesForTesting() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.raised = 0;
    r.taken = 0;
    r.listener = nullptr;
}

bool checkDataFolderWritable() {
    const std::string dir = paths::getUserDataDir();
    std::string why;
    // Cleared so that a failure that sets no errno is not reported with a stale one.
    errno = 0;
    if (!paths::makeDirs(dir, 0700, /*tighten=*/true)) {
        why = errno != 0 ? std::strerror(errno) : "not a folder";
    } else {
        std::string probe = dir + "/.write-probe-XXXXXX";
        // mkstemp replaces the X's in place, so it needs a writable, null-terminated buffer.
        std::vector<char> name(probe.begin(), probe.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            why = std::strerror(errno);
        } else {
            ::close(fd);
            ::unlink(name.data());
            return true;
        }
    }
    Logger::log(LogLevel::Basic, "App", "Data folder %s takes no files (%s); settings and history are not saved",
                dir.c_str(), why.c_str());
    // A repeated failure is logged again, but its notice counts once.
    raiseStorageNotice(kDataFolderUnwritable);
    return false;
}

}  // namespace quorvin
