// The host user's own input, seen through XInput2 raw events on the root window. Raw events
// reach us whoever holds a grab and wherever the pointer is, each with the slave device it came
// from; our own injections come from the XTest devices and are told apart with the injection
// ledger (see local_input_monitor.h). The monitor's connection is used only by its thread, which
// polls it together with an eventfd that stop() writes.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "base/clock.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_input_support.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "Host";
// Raw events handled per wake-up before the stop flag is looked at again, so a flood of
// motion cannot keep stop() waiting.
constexpr int kMaxEventsPerWake = 256;

class XiLocalInputMonitor final : public LocalInputMonitor {
public:
    explicit XiLocalInputMonitor(std::string displayName) : displayName_(std::move(displayName)) {}
    ~XiLocalInputMonitor() override { stop(); }

    bool start(Sink sink) override {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (thread_.joinable()) return false;
        std::string error;
        auto conn = XlibConnection::open(displayName_, &error);
        if (!conn) {
            Logger::log(LogLevel::Basic, kTag, "Local input monitor unavailable: %s", error.c_str());
            return false;
        }
        const int opcode = xi2Opcode(conn->get());
        if (opcode < 0) {
            Logger::log(LogLevel::Basic, kTag, "Local input monitor unavailable: the X server has no XInput 2.2");
            return false;
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return false;
        selectRawEvents(conn->get());
        stopRequested_.store(false);
        try {
            thread_ = std::thread(&XiLocalInputMonitor::run, this, std::move(conn), opcode, wake, std::move(sink));
        } catch (const std::system_error&) {
            ::close(wake);
            return false;
        }
        wakeFd_ = wake;
        return true;
    }

    void stop() override {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!thread_.joinable()) return;
        stopRequested_.store(true);
        const uint64_t one = 1;
        ssize_t written = 0;
        do {
            written = ::write(wakeFd_, &one, sizeof(one));
        } while (written < 0 && errno == EINTR);
        thread_.join();
        ::close(wakeFd_);
        wakeFd_ = -1;
    }

    bool running() const override {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        return thread_.joinable();
    }

    const char* sourceName() const override { return "XInput2"; }

private:
    static void selectRawEvents(Display* d) {
        unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(raw, XI_RawKeyPress);
        XISetMask(raw, XI_RawKeyRelease);
        XISetMask(raw, XI_RawButtonPress);
        XISetMask(raw, XI_RawButtonRelease);
        XISetMask(raw, XI_RawMotion);
        unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(hierarchy, XI_HierarchyChanged);
        XIEventMask masks[2];
        masks[0].deviceid = XIAllMasterDevices;
        masks[0].mask_len = sizeof(raw);
        masks[0].mask = raw;
        masks[1].deviceid = XIAllDevices;
        masks[1].mask_len = sizeof(hierarchy);
        masks[1].mask = hierarchy;
        XISelectEvents(d, DefaultRootWindow(d), masks, 2);
        XFlush(d);
    }

    void run(std::unique_ptr<XlibConnection> conn, int opcode, int wake, Sink sink) {
        Display* d = conn->get();
        std::set<int> xtest = xtestDeviceIds(d);
        const int xfd = ConnectionNumber(d);
        while (!stopRequested_.load() && !conn->broken()) {
            if (XPending(d) == 0) {
                pollfd fds[2] = {{xfd, POLLIN, 0}, {wake, POLLIN, 0}};
                const int rc = ::poll(fds, 2, -1);
                if (rc < 0 && errno != EINTR) break;
                if (fds[1].revents & POLLIN) break;
                if (fds[0].revents & (POLLERR | POLLHUP)) break;
            }
            bool motionPending = false;
            for (int n = 0; n < kMaxEventsPerWake && XPending(d) > 0; ++n) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != GenericEvent || event.xcookie.extension != opcode) continue;
                if (!XGetEventData(d, &event.xcookie)) continue;
                if (event.xcookie.evtype == XI_HierarchyChanged) {
                    xtest = xtestDeviceIds(d);
                } else {
                    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                    LocalInputKind kind = LocalInputKind::Key;
                    switch (event.xcookie.evtype) {
                        case XI_RawMotion: kind = LocalInputKind::PointerMove; break;
                        case XI_RawButtonPress:
                        case XI_RawButtonRelease:
                            kind =
                                raw->detail >= 4 && raw->detail <= 7 ? LocalInputKind::Scroll : LocalInputKind::Button;
                            break;
                        default: kind = LocalInputKind::Key; break;
                    }
                    const bool ours = classifyInjected(xtest.count(raw->sourceid) != 0, kind, clock().steadyMs());
                    if (kind == LocalInputKind::PointerMove) {
                        // The user's moves are reported once per batch with the pointer's
                        // position then; ours are dropped here, they never count.
                        if (!ours) motionPending = true;
                    } else {
                        LocalInputEvent e;
                        e.kind = kind;
                        e.ours = ours;
                        deliver(sink, e);
                    }
                }
                XFreeEventData(d, &event.xcookie);
            }
            if (motionPending) {
                LocalInputEvent e;
                e.kind = LocalInputKind::PointerMove;
                Window root = 0, child = 0;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned mask = 0;
                if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
                    e.hasPosition = true;
                    e.x = rx;
                    e.y = ry;
                }
                deliver(sink, e);
            }
        }
        if (conn->broken()) Logger::log(LogLevel::Basic, kTag, "Local input monitor lost the X display");
    }

    // The sink belongs to the caller; nothing it throws may end this thread.
    static void deliver(const Sink& sink, const LocalInputEvent& e) {
        if (!sink) return;
        try {
            sink(e);
        } catch (...) {
            quorvin::logSwallowed(kTag, "deliver sink");
        }
    }

    const std::string displayName_;
    mutable std::mutex lifecycleMutex_;  // start and stop; never taken by the thread
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    int wakeFd_ = -1;
};

}  // namespace

std::shared_ptr<LocalInputMonitor> makeLocalInputMonitor(const std::string& displayName) {
    return std::make_shared<XiLocalInputMonitor>(displayName);
}

}  // namespace quorvin::platform::linux_backend
