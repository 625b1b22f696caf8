// Program entry: the GTK application frame.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/gtk/app_delegate.h"
#include "app/startup_warm_up.h"
#include "base/descriptor_limit.h"
#include "base/clock.h"
#include "base/logger.h"
#include "capture/capture_recording.h"
#include "platform/http.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
    // Asked for help or the version (or given what it does not take), the program answers and
    // ends before it touches anything: no data folder, no server, no window.
    if (const auto answer = quorvin::answerViewerCommandLine(argc, argv)) return quorvin::printCommandLineAnswer(*answer);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Before any thread of ours starts (the warm-up below starts the peer connection engine).
    quorvin::AppDelegate::registerValueTypesBeforeThreads();
    // A signaling socket's thread may still be setting up TLS when the program returns from
    // main (the host's stop does not wait for it): OpenSSL's own clean-up at exit would free
    // its state underneath that thread. The process's end frees it instead.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Viewers' sessions, listings and transfers all hold descriptors.
    const quorvin::DescriptorLimit files = quorvin::raiseDescriptorLimit();
    if (files.error != 0 || files.now != files.before)
        std::fprintf(stderr, "[quorvin] open-file limit %llu -> %llu%s\n", static_cast<unsigned long long>(files.before),
                     static_cast<unsigned long long>(files.now), files.error != 0 ? " (not raised)" : "");
    // The desktop's screen lock, sound-server check and display events, in place of the
    // headless ones, before anything uses the platform.
    quorvin::platform::installLinuxPlatform();
    // The application server's HTTP (sponsored content) and the browser for its links.
    quorvin::platform::installHttpClient(quorvin::platform::linux_backend::makeCurlHttpClient());
    quorvin::platform::installUrlOpener(quorvin::platform::linux_backend::makeXdgUrlOpener());
    int status = 0;
    bool forced = false;
    // Off the first connection's path, while the windows come up.
    quorvin::StartupWarmUp warmUp;
    {
        quorvin::AppDelegate app;
        status = app.run();
        forced = app.terminatedByWatchdog();
        // The host's stop did not finish in time: a recording still open gets its movie box
        // now, so the file plays, before the process ends underneath it.
        if (forced) CaptureCloseRecordingFiles();
        if (const int64_t arrived = quorvin::terminationSignalArrivedNs(); arrived != 0) {
            const long long ms = (quorvin::platform::SystemClock().steadyNs() - arrived) / 1'000'000;
            Logger::log(LogLevel::Basic, "App", "Exiting %lld ms after the termination signal%s", ms,
                        forced ? " (the host's stop did not finish)" : "");
        }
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
