// Display changes of the X11 session, raised into the registration table every backend shares.
//
// A thread of its own, started by the first registration, holds an Xlib connection that asks
// RandR for RRScreenChangeNotify (the screen's size or rotation), RRNotify CrtcChange (a CRTC's
// mode or position) and RRNotify OutputChange (an output connected, disconnected or switched to
// another CRTC), and selects structure events on the root window: a RandR 1.5 monitor defined
// or deleted (`xrandr --setmonitor`) is announced only as a ConfigureNotify of the root. Which
// of these arrived does not decide the flags: one change of the layout sends several of them,
// in any order. Instead each burst of them (read once it is over) makes the thread read the
// displays again (x11_displays.h) and compare with the previous read:
//   a display that appeared              -> kDisplayAdded
//   a display that went away             -> kDisplayRemoved
//   a new pixel size or CRTC mode        -> kDisplaySetMode
//   a new origin                         -> kDisplayMoved
//   a display that became the primary    -> kDisplaySetMain
// each with kDisplayDesktopShapeChanged when the display's rectangle changed, one event per
// display that changed, on this thread. A burst that changes nothing raises nothing. There is no
// "begin configuration" notice: X tells of a change only once it is made.
//
// The thread waits in poll on the X connection and an eventfd; destroying the backend wakes and
// joins it. Its state lives in a core of its own and it reaches the table through a weak
// reference, so a backend whose last owner lets go inside a callback is never joined from its
// own thread.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"

namespace quorvin::platform::linux_backend {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct WatchCore {
    std::string displayName;
    int wakeFd = -1;
    std::atomic<bool> quit{false};
    std::mutex readyMutex;
    std::condition_variable readyCv;
    bool ready = false;  // the first read is done (or watching failed)
    // drain(): requests taken by number; the thread answers each once every notification
    // queued before it was seen has been read and raised. Under readyMutex.
    uint64_t drainAsked = 0;
    uint64_t drainDone = 0;
    bool ended = false;  // the thread no longer answers

    ~WatchCore() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    void markReady() {
        {
            std::lock_guard<std::mutex> lock(readyMutex);
            ready = true;
        }
        readyCv.notify_all();
    }
    void markEnded() {
        {
            std::lock_guard<std::mutex> lock(readyMutex);
            ready = true;
            ended = true;
        }
        readyCv.notify_all();
    }
    // The newest request not yet answered (0: none).
    uint64_t pendingDrain() {
        std::lock_guard<std::mutex> lock(readyMutex);
        return drainAsked > drainDone ? drainAsked : 0;
    }
    void answerDrain(uint64_t upTo) {
        {
            std::lock_guard<std::mutex> lock(readyMutex);
            drainDone = std::max(drainDone, upTo);
        }
        readyCv.notify_all();
    }
};

class X11DisplayEvents final : public DisplayEventRegistry, public std::enable_shared_from_this<X11DisplayEvents> {
public:
    explicit X11DisplayEvents(std::string displayName) : displayName_(std::move(displayName)) {}

    ~X11DisplayEvents() override {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!core_) return;
        core_->quit.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(core_->wakeFd, &one, sizeof(one));
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    int registerCallback(DisplayReconfigurationCallback callback, void* userData) override {
        const int rc = DisplayEventRegistry::registerCallback(callback, userData);
        if (rc == 0) startWatching();
        return rc;
    }

    const char* sourceName() const override { return "X11"; }

    // The watcher makes a round trip on its own connection: the server sends its notifications
    // before the reply, so everything caused by a change completed before the call is then
    // queued, and the watcher reads it and raises it at once instead of waiting for quiet.
    void drain() override {
        std::shared_ptr<WatchCore> core;
        {
            std::lock_guard<std::mutex> lock(threadMutex_);
            core = core_;
        }
        if (!core) return;
        std::unique_lock<std::mutex> lock(core->readyMutex);
        if (core->ended) return;
        const uint64_t ticket = ++core->drainAsked;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(core->wakeFd, &one, sizeof(one));
        // Bounded: a server that stopped answering must not hold the mode changer for ever.
        core->readyCv.wait_for(lock, std::chrono::seconds(5),
                               [&] { return core->ended || core->drainDone >= ticket; });
    }

private:
    // Starts the thread once and waits (bounded) for its first read, so a change made right
    // after the first registration returns is seen as a change.
    void startWatching() {
        std::shared_ptr<WatchCore> core;
        {
            std::lock_guard<std::mutex> lock(threadMutex_);
            if (!core_) {
                auto fresh = std::make_shared<WatchCore>();
                fresh->displayName = displayName_;
                fresh->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (fresh->wakeFd < 0) {
                    Logger::log(LogLevel::Basic, "Capture", "Display events: eventfd failed; changes not watched");
                    return;
                }
                try {
                    thread_ = std::thread([fresh, owner = weak_from_this()] { watch(fresh, owner); });
                } catch (const std::system_error&) {
                    Logger::log(LogLevel::Basic, "Capture", "Display events: no thread; changes not watched");
                    return;
                }
                core_ = fresh;
            }
            core = core_;
        }
        std::unique_lock<std::mutex> lock(core->readyMutex);
        core->readyCv.wait_for(lock, std::chrono::seconds(10), [&core] { return core->ready; });
    }

    static void watch(const std::shared_ptr<WatchCore>& core, const std::weak_ptr<X11DisplayEvents>& owner) {
        try {
            watchLoop(*core, owner);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Capture", "Display events: watcher ended: %s", e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, "Capture", "Display events: watcher ended");
        }
        core->markEnded();
    }

    static void watchLoop(WatchCore& core, const std::weak_ptr<X11DisplayEvents>& owner) {
        std::string error;
        auto conn = XlibConnection::open(core.displayName, &error);
        if (!conn) {
            Logger::log(LogLevel::Basic, "Capture", "Display events: %s; changes not watched", error.c_str());
            return;
        }
        Display* d = conn->get();
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!serverHasRandr(d) || !XRRQueryExtension(d, &eventBase, &errorBase) ||
            !XRRQueryVersion(d, &major, &minor)) {
            Logger::log(LogLevel::Basic, "Capture", "Display events: the X server has no RandR; changes not watched");
            return;
        }
        const Window root = DefaultRootWindow(d);
        XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSelectInput(d, root, StructureNotifyMask);
        // The read after selecting: whatever changes from here on raises an event.
        auto known = readX11Displays(d, true);
        Logger::log(LogLevel::Basic, "Capture", "Display events: watching RandR %d.%d (%zu displays)", major, minor,
                    known.size());
        core.markReady();

        // A change arrives as a burst of notifications, through intermediate layouts (a mode
        // switch turns the CRTC off, resizes the screen, turns it on again). The layout is read
        // once the burst is over: 100 ms without a notification, at most 1 s after its first.
        constexpr auto kQuiet = std::chrono::milliseconds(100);
        constexpr auto kLongest = std::chrono::seconds(1);
        bool pending = false;
        SteadyClock::time_point burstStart, lastNotice;
        while (!core.quit.load()) {
            const uint64_t drainTicket = core.pendingDrain();
            if (drainTicket != 0) XSync(d, False);
            while (!conn->broken() && XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                XRRUpdateConfiguration(&ev);
                if (ev.type == eventBase + RRScreenChangeNotify || ev.type == eventBase + RRNotify ||
                    (ev.type == ConfigureNotify && ev.xconfigure.window == root)) {
                    lastNotice = SteadyClock::now();
                    if (!pending) burstStart = lastNotice;
                    pending = true;
                }
            }
            if (conn->broken()) {
                Logger::log(LogLevel::Basic, "Capture", "Display events: X connection lost; changes no longer watched");
                return;
            }
            if (drainTicket != 0) {
                if (pending) {
                    pending = false;
                    if (!raiseChanges(d, known, owner)) return;
                }
                core.answerDrain(drainTicket);
                continue;
            }
            int timeoutMs = -1;
            if (pending) {
                const auto due = std::min(lastNotice + kQuiet, burstStart + kLongest);
                const auto now = SteadyClock::now();
                if (now >= due) {
                    pending = false;
                    if (!raiseChanges(d, known, owner)) return;
                    continue;  // reading may have queued more notifications
                }
                timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {core.wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(core.wakeFd, &count, sizeof(count));
            }
        }
    }

    // Reads the layout, raises what changed since `known` and keeps the new layout. False when
    // the backend is gone.
    static bool raiseChanges(Display* d, std::vector<X11DisplayState>& known,
                             const std::weak_ptr<X11DisplayEvents>& owner) {
        auto now = readX11Displays(d, true);
        if (now.empty()) return true;
        const auto events = displayChanges(known, now);
        known = std::move(now);
        if (events.empty()) return true;
        auto self = owner.lock();
        if (!self) return false;
        for (const auto& [id, flags] : events) {
            Logger::log(LogLevel::Basic, "Capture", "Display events: display 0x%x flags=0x%x", id, flags);
            self->raise(id, flags);
        }
        return true;
    }

    const std::string displayName_;
    std::mutex threadMutex_;
    std::shared_ptr<WatchCore> core_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<DisplayEvents> makeDisplayEvents(const std::string& displayName) {
    return std::make_shared<X11DisplayEvents>(displayName);
}

}  // namespace quorvin::platform::linux_backend
