// Xlib connections that never end the process; see x11_errors.h.
#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logger.h"

namespace quorvin::platform::linux_backend {

namespace {

std::atomic<uint64_t> g_errors{0};
std::atomic<uint64_t> g_connectionsOpened{0};
std::atomic<int64_t> g_lastErrorLogMs{0};

// Whether the server's end of `fd` is closed: a hang-up, an error, or an end of stream waiting
// to be read. Looks without blocking and without taking anything out of the socket.
bool serverHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        return n == 0;
    }
    return false;
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs on whichever thread made the failing call; it must return, and it must not call Xlib
// on `display` (only XGetErrorText, which reads local tables, is allowed here).
int recordError(Display* display, XErrorEvent* event) {
    const uint64_t n = g_errors.fetch_add(1, std::memory_order_relaxed) + 1;
    // At most one line a second: a broken loop must not flood the log.
    const int64_t now = steadyMs();
    int64_t last = g_lastErrorLogMs.load(std::memory_order_relaxed);
    if (now - last >= 1000 && g_lastErrorLogMs.compare_exchange_strong(last, now)) {
        char text[128] = "";
        XGetErrorText(display, event->error_code, text, sizeof(text));
        Logger::log(LogLevel::Basic, "Capture", "X11 error %d (%s) request %d.%d resource 0x%lx (%llu so far)",
                    event->error_code, text, event->request_code, event->minor_code, event->resourceid,
                    static_cast<unsigned long long>(n));
    }
    return 0;
}

// Xlib calls the per-connection exit handler right after this one; returning is what keeps the
// process alive.
int ioErrorReturns(Display*) { return 0; }

}  // namespace

void installXlibErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(ioErrorReturns);
    });
}

uint64_t xlibErrorCount() { return g_errors.load(std::memory_order_relaxed); }
uint64_t xlibConnectionsOpened() { return g_connectionsOpened.load(std::memory_order_relaxed); }

std::unique_ptr<XlibConnection> XlibConnection::open(const std::string& displayName, std::string* error) {
    installXlibErrorHandlers();
    std::unique_ptr<XlibConnection> conn(new XlibConnection());
    conn->display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!conn->display_) {
        if (error) *error = "cannot open the X display " + describeDisplayName(displayName);
        return nullptr;
    }
    g_connectionsOpened.fetch_add(1, std::memory_order_relaxed);
    XSetIOErrorExitHandler(conn->display_, &XlibConnection::onIoError, conn.get());
    return conn;
}

void XlibConnection::onIoError(Display*, void* self) {
    auto* conn = static_cast<XlibConnection*>(self);
    if (!conn->broken_.exchange(true, std::memory_order_acq_rel))
        Logger::log(LogLevel::Basic, "Capture", "X11 connection lost");
}

void XlibConnection::abandon() {
    if (!display_) return;
    static std::mutex parkedMutex;
    static std::vector<Display*>* parked = new std::vector<Display*>();
    ::close(ConnectionNumber(display_));
    std::lock_guard<std::mutex> lock(parkedMutex);
    parked->push_back(std::exchange(display_, nullptr));
}

XlibConnection::~XlibConnection() {
    if (!display_) return;
    // Closing asks the server for a round trip: on a connection that already failed, or whose
    // server has hung up without our noticing yet, Xlib can wait for ever on it.
    if (broken() || serverHungUp(ConnectionNumber(display_))) {
        abandon();
        return;
    }
    XCloseDisplay(display_);
}

std::string describeDisplayName(const std::string& displayName) {
    if (!displayName.empty()) return "'" + displayName + "'";
    const char* env = std::getenv("DISPLAY");
    return env && *env ? std::string("$DISPLAY ('") + env + "')" : std::string("$DISPLAY (not set)");
}

}  // namespace quorvin::platform::linux_backend
