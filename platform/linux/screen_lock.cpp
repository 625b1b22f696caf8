// The screen lock through the login manager: "loginctl lock-session", started with a fixed
// argument list and no shell, reaped off the calling thread.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "platform/linux/linux_platform.h"

extern char** environ;

namespace quorvin::platform::linux_backend {
namespace {

class LoginctlScreenLock final : public ScreenLock {
public:
    void lockSession() override {
        // Fixed argv, looked up on PATH; nothing of the caller's reaches it.
        char arg0[] = "loginctl";
        char arg1[] = "lock-session";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, "loginctl", nullptr, nullptr, argv, environ);
        if (rc != 0) {
            Logger::log(LogLevel::Basic, "Host", "Screen lock failed: cannot start loginctl (%s)", std::strerror(rc));
            return;
        }
        // Reaped off the calling thread: loginctl waits on the system bus, which can be slow.
        try {
            std::thread([pid] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    Logger::log(LogLevel::Basic, "Host", "Screen lock: loginctl lock-session failed (status %d)", status);
            }).detach();
        } catch (const std::system_error&) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

}  // namespace

std::shared_ptr<ScreenLock> makeScreenLock() { return std::make_shared<LoginctlScreenLock>(); }

}  // namespace quorvin::platform::linux_backend
