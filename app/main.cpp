// Program entry: the GTK application frame.
#include <cstdio>
#include <cstdlib>

#include "app/gtk/app_delegate.h"
#include "base/logger.h"
#include "platform/linux/linux_platform.h"

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The desktop's screen lock, sound-server check and display events, in place of the
    // headless ones, before anything uses the platform.
    quorvin::platform::installLinuxPlatform();
    int status = 0;
    bool forced = false;
    {
        quorvin::AppDelegate app;
        status = app.run();
        forced = app.terminatedByWatchdog();
        Logger::shutdownForExit();
        if (forced) {
            // The host's stop is still running on a worker: end the process now rather than run
            // static destructors underneath it. The log is already flushed.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    return status;
}
