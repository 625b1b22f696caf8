// The host cursor on X11: the pointer from XQueryPointer, the cursor image and its name from
// XFixes, the theme's named cursors from Xcursor, and cursor-change notifications read on a
// thread of its own (its own connection, polled together with an eventfd that the destructor
// writes), so a reader learns from changeCount() whether fetching the image is worth it.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "platform/cursor_source.h"
#include "platform/linux/x11_errors.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "Host";
// Larger images are no cursor a viewer could show; reading them would only cost memory.
constexpr uint32_t kMaxSide = 512;

// Two halves that share only atomics. Queries run on the caller's thread over conn_ under mutex_;
// runNotify() owns a second connection and bumps changes_ and appearance_. A raised appearance_
// makes display() reopen conn_ on its next call. The thread starts with the first call to
// changeCount() or appearanceChangeCount(), so theme changes are noticed only from then on.
class X11CursorSource final : public CursorSource {
public:
    // Opens no connection; both are opened on first need, so construction does not depend on a
    // running X server.
    explicit X11CursorSource(std::string displayName) : displayName_(std::move(displayName)) {}

    // Joins before closing wakeFd_, because the thread polls that descriptor. Holding notifyMutex_
    // across the join cannot deadlock, as runNotify() takes no mutex. A thread that ended by
    // itself is still joinable, so it passes through here too.
    ~X11CursorSource() override {
        std::lock_guard<std::mutex> lock(notifyMutex_);
        if (!notifyThread_.joinable()) return;
        // Set before the write. The thread never reads the eventfd, so it stays readable and wakes
        // even a thread that tested the flag just before and is only now entering poll.
        stopRequested_.store(true);
        const uint64_t one = 1;
        ssize_t written = 0;
        do {
            written = ::write(wakeFd_, &one, sizeof(one));
        } while (written < 0 && errno == EINTR);
        notifyThread_.join();
        ::close(wakeFd_);
    }

    std::optional<PointerLocation> pointerLocation() override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d) return std::nullopt;
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, winX = 0, winY = 0;
        unsigned int mask = 0;
        // False means the pointer is on another screen than this root window, so there is no
        // position to give in its coordinates.
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
            return std::nullopt;
        return PointerLocation{static_cast<double>(rootX), static_cast<double>(rootY)};
    }

    std::optional<CursorImage> currentImage() override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        if (!d || !xfixes_) return std::nullopt;
        XFixesCursorImage* raw = XFixesGetCursorImage(d);
        if (!raw) return std::nullopt;
        std::optional<CursorImage> out;
        // An image outside 1 to 512 on either side yields nullopt (512x512 passes, 513x20 does
        // not), but still reaches the XFree below.
        if (raw->width >= 1 && raw->height >= 1 && raw->width <= kMaxSide && raw->height <= kMaxSide) {
            CursorImage image;
            image.width = raw->width;
            image.height = raw->height;
            image.hotspotX = raw->xhot;
            image.hotspotY = raw->yhot;
            const size_t count = static_cast<size_t>(raw->width) * raw->height;
            image.argb.resize(count);
            // Xlib hands the 32-bit pixels over as longs.
            for (size_t i = 0; i < count; ++i) image.argb[i] = static_cast<uint32_t>(raw->pixels[i]);
            if (raw->name) image.name = raw->name;
            out = std::move(image);
        }
        XFree(raw);
        return out;
    }

    std::optional<CursorImage> themeImage(const std::string& name, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        // Works without a display as well: a null theme makes Xcursor search its default theme.
        // The theme string belongs to the Display, so mutex_ stays held until the image is loaded.
        const char* theme = d ? XcursorGetTheme(d) : nullptr;
        XcursorImage* raw = XcursorLibraryLoadImage(name.c_str(), theme, size > 0 ? size : 24);
        if (!raw) return std::nullopt;
        std::optional<CursorImage> out;
        if (raw->width >= 1 && raw->height >= 1 && raw->width <= kMaxSide && raw->height <= kMaxSide) {
            CursorImage image;
            image.width = raw->width;
            image.height = raw->height;
            image.hotspotX = raw->xhot;
            image.hotspotY = raw->yhot;
            // Xcursor pixels are already 32 bits wide, so the range is copied as is, unlike the
            // longs in currentImage().
            image.argb.assign(raw->pixels, raw->pixels + static_cast<size_t>(raw->width) * raw->height);
            image.name = name;
            out = std::move(image);
        }
        XcursorImageDestroy(raw);
        return out;
    }

    int defaultThemeSize() override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        const int size = d ? XcursorGetDefaultSize(d) : 0;
        return size > 0 ? size : 24;
    }

    // Equal results from two calls mean the thread counted no change in between. Without the
    // thread each call raises the count itself, so no two results match: from 4, the calls return
    // 5, then 6.
    uint64_t changeCount() override {
        if (!ensureNotifyThread()) {
            // Without notifications every read may be a change.
            return changes_.fetch_add(1) + 1;
        }
        return changes_.load();
    }

    uint64_t appearanceChangeCount() override {
        // The result is ignored: without a running thread the count just stays where it is.
        ensureNotifyThread();
        return appearance_.load();
    }

    const char* sourceName() const override { return "X11"; }

private:
    // The query connection, reopened after the server went away. mutex_ held.
    Display* display() {
        // The theme and the nominal size come from the resources read when a connection opens.
        const uint64_t appearance = appearance_.load();
        // appearance_ is read before the connection opens, so a change arriving during the open
        // differs from appearanceSeen_ at the next call and causes another reopen.
        if (appearance != appearanceSeen_) {
            appearanceSeen_ = appearance;
            conn_.reset();
        }
        if (conn_ && !conn_->broken()) return conn_->get();
        conn_.reset();
        std::string error;
        conn_ = XlibConnection::open(displayName_, &error);
        if (!conn_) return nullptr;
        int eventBase = 0, errorBase = 0;
        // Asked again for every new connection, since the server behind the name may have been
        // replaced.
        xfixes_ = XFixesQueryExtension(conn_->get(), &eventBase, &errorBase);
        return conn_->get();
    }

    bool ensureNotifyThread() {
        std::lock_guard<std::mutex> lock(notifyMutex_);
        // Only the destructor joins, so joinable means the thread was started once. After it has
        // ended this returns false and no second one is started.
        if (notifyThread_.joinable()) return !notifyEnded_.load();
        if (notifyFailed_) return false;
        std::string error;
        auto conn = XlibConnection::open(displayName_, &error);
        int eventBase = 0, errorBase = 0;
        if (!conn || !XFixesQueryExtension(conn->get(), &eventBase, &errorBase)) {
            notifyFailed_ = true;
            Logger::log(LogLevel::Basic, kTag, "Cursor change notifications unavailable: %s",
                        conn ? "the X server has no XFixes" : error.c_str());
            return false;
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            notifyFailed_ = true;
            return false;
        }
        XFixesSelectCursorInput(conn->get(), DefaultRootWindow(conn->get()), XFixesDisplayCursorNotifyMask);
        // Cursor theme and size live in the resource database (Xcursor.theme, Xcursor.size).
        XSelectInput(conn->get(), DefaultRootWindow(conn->get()), PropertyChangeMask);
        const Atom resources = XInternAtom(conn->get(), "RESOURCE_MANAGER", False);
        XFlush(conn->get());
        try {
            // The thread takes over the connection, so no other thread touches that Display. The
            // eventfd goes in as an argument because wakeFd_ is assigned only after the thread may
            // already be running.
            notifyThread_ = std::thread(&X11CursorSource::runNotify, this, std::move(conn), eventBase, resources, wake);
        } catch (const std::system_error&) {
            ::close(wake);
            notifyFailed_ = true;
            return false;
        }
        wakeFd_ = wake;
        // The image before the first notification is unknown: count it as a change.
        changes_.fetch_add(1);
        return true;
    }

    void runNotify(std::unique_ptr<XlibConnection> conn, int eventBase, Atom resources, int wake) {
        Display* d = conn->get();
        const int xfd = ConnectionNumber(d);
        while (!stopRequested_.load() && !conn->broken()) {
            // Xlib may already have read events from the socket into its own queue, where poll
            // would not see them. Waiting only when that queue is empty keeps them from being
            // stuck until the next traffic.
            if (XPending(d) == 0) {
                pollfd fds[2] = {{xfd, POLLIN, 0}, {wake, POLLIN, 0}};
                const int rc = ::poll(fds, 2, -1);
                // After EINTR both revents are still 0, so the checks below pass and the loop
                // starts over.
                if (rc < 0 && errno != EINTR) break;
                if (fds[1].revents & POLLIN) break;
                if (fds[0].revents & (POLLERR | POLLHUP)) break;
            }
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                // Extension event numbers are assigned by the server, hence the offset from
                // eventBase.
                if (event.type == eventBase + XFixesCursorNotify) changes_.fetch_add(1);
                if (event.type == PropertyNotify && event.xproperty.atom == resources) {
                    // Raised before changes_, so a reader that sees the new change count also
                    // finds the new appearance_ and fetches through a reopened connection.
                    appearance_.fetch_add(1);
                    changes_.fetch_add(1);
                }
            }
        }
        // Readers fall back to reading every time.
        notifyEnded_.store(true);
    }

    const std::string displayName_;
    // Guards conn_, xfixes_ and appearanceSeen_, and is held for the whole of a query because the
    // Display pointer from display() dies when another call reopens the connection.
    std::mutex mutex_;
    std::unique_ptr<XlibConnection> conn_;
    bool xfixes_ = false;
    uint64_t appearanceSeen_ = 0;  // mutex_

    // Guards notifyThread_, wakeFd_ and notifyFailed_. No method holds it together with mutex_, so
    // there is no lock order to keep.
    std::mutex notifyMutex_;
    std::thread notifyThread_;
    int wakeFd_ = -1;
    // Once set it stays set: later calls return false without trying to connect again.
    bool notifyFailed_ = false;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> notifyEnded_{false};
    // Only ever grows, also when counting passes from the thread to changeCount(), so a reader can
    // compare it with the value it saw last.
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> appearance_{0};
};

}  // namespace

std::shared_ptr<CursorSource> makeCursorSource(const std::string& displayName) {
    return std::make_shared<X11CursorSource>(displayName);
}

}  // namespace quorvin::platform::linux_backend
