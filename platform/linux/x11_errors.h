// Xlib connections that never end the process. Xlib's error handlers are process-wide and its
// defaults exit: a protocol error (a request naming a window that has just gone, a RandR call
// the server refuses) or a broken connection would take the whole program down. Every Xlib
// connection of the Linux backends is opened here, which first installs (once) handlers that
// count and log instead, and gives the connection its own I/O exit handler, so a server that
// goes away only marks that connection broken.
//
// The toolkit may install its own handler later; the toolkit's ignores errors of connections it
// did not open, so either way an error here is never fatal. Callers check return values rather
// than rely on the handler having seen an error.
//
// xcb connections need none of this: their errors come back as replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _XDisplay Display;

namespace quorvin::platform::linux_backend {

// Installs the recording error handler and the returning I/O error handler, once per process.
void installXlibErrorHandlers();
// X protocol errors the recording handler has seen in this process.
uint64_t xlibErrorCount();
// Xlib connections opened in this process so far.
uint64_t xlibConnectionsOpened();

class XlibConnection {
public:
    // Opens `displayName` (empty: $DISPLAY). Null, with the reason in `error`, when it cannot.
    static std::unique_ptr<XlibConnection> open(const std::string& displayName, std::string* error);
    ~XlibConnection();
    XlibConnection(const XlibConnection&) = delete;
    XlibConnection& operator=(const XlibConnection&) = delete;

    Display* get() const { return display_; }
    // True once the connection to the server has failed; nothing more can be read from it.
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    // For a connection whose server is gone: XCloseDisplay can then wait for ever on the
    // display's lock, so the socket is closed and the Display is parked, never used again,
    // until the process ends. Only once no thread uses the connection any more.
    void abandon();

private:
    XlibConnection() = default;
    static void onIoError(Display* display, void* self);

    Display* display_ = nullptr;
    std::atomic<bool> broken_{false};
};

// What an empty display name means, for messages: "$DISPLAY (:0)" or "$DISPLAY (not set)".
std::string describeDisplayName(const std::string& displayName);

}  // namespace quorvin::platform::linux_backend
