// The screen lock through the login manager; see screen_lock.h.
#include "host/screen_lock.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/logger.h"

extern char** environ;

namespace quorvin::host {

namespace {

std::mutex& standInMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& standInSlot() {
    static std::function<void()> slot;
    return slot;
}

}  // namespace

void setScreenLockStandIn(std::function<void()> standIn) {
    std::lock_guard<std::mutex> lock(standInMutex());
    standInSlot() = std::move(standIn);
}

void lockScreenNow() {
    std::function<void()> standIn;
    {
        std::lock_guard<std::mutex> lock(standInMutex());
        standIn = standInSlot();
    }
    if (standIn) {
        standIn();
        return;
    }
    // Fixed argv, looked up on PATH; nothing of the caller's reaches it.
    char arg0[] = "loginctl";
    char arg1[] = "lock-session";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "loginctl", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        Logger::log(1, "Host", "Screen lock failed: cannot start loginctl (%s)", std::strerror(rc));
        return;
    }
    // Reaped off the calling thread: loginctl waits on the system bus, which can be slow.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                Logger::log(1, "Host", "Screen lock: loginctl lock-session failed (status %d)", status);
        }).detach();
    } catch (const std::system_error&) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace quorvin::host
