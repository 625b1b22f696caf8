// Reading one rectangle of the X root window into NV12 frames, on a connection of its own: the
// piece of the X11 screen source that does the pixel work (the stream around it adds the thread,
// the frame timing and XDamage). MIT-SHM GetImage into a shared segment when the server offers
// it, plain GetImage otherwise. Every request is checked: the server's refusal is an error reply
// here, never a fatal X error, so a rectangle that no longer fits (a monitor just removed) only
// fails that frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct xcb_connection_t;

namespace quorvin::platform {
class Nv12Frame;
}

namespace quorvin::platform::linux_backend {

// A rectangle of the root window, in pixels.
struct GrabRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class X11Grabber {
public:
    enum class Method { SharedMemory, GetImage };

    // Connects to `displayName` (empty: $DISPLAY), checks that the screen stores pixels as
    // 32-bit little-endian BGRX and that `rect` (its size rounded down to even, at least 2 x 2)
    // lies inside the root window, and sets up the shared segment. With `allowSharedMemory`
    // false, or when MIT-SHM is missing or its set-up fails, plain GetImage is used (see
    // sharedMemoryUnusedReason). Null, with the reason in `error`, when it cannot start.
    static std::unique_ptr<X11Grabber> open(const std::string& displayName, const GrabRect& rect,
                                            bool allowSharedMemory, std::string* error);
    ~X11Grabber();
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    // Reads the rectangle and converts it into `frame`, which must have the rectangle's size.
    // False, with the reason, when the rectangle no longer lies inside the root window, the
    // server refused the read or the connection is gone; the connection stays usable otherwise.
    bool grabInto(Nv12Frame& frame, std::string* reason);

    // Drops the shared segment; plain GetImage from now on.
    void useGetImage();
    Method method() const { return method_; }
    // Why the shared segment is not used ("" while it is).
    const std::string& sharedMemoryUnusedReason() const { return shmUnusedReason_; }

    const GrabRect& rect() const { return rect_; }
    xcb_connection_t* connection() const { return conn_; }
    uint32_t root() const { return root_; }
    bool connectionBroken() const;

private:
    X11Grabber() = default;
    bool refreshRootSize();
    bool rectFitsRoot() const;
    std::string outsideReason() const;
    void setUpSharedMemory();
    void releaseSharedMemory();

    xcb_connection_t* conn_ = nullptr;
    uint32_t root_ = 0;
    uint8_t rootDepth_ = 0;
    int rootWidth_ = 0, rootHeight_ = 0;
    GrabRect rect_;
    Method method_ = Method::GetImage;
    std::string shmUnusedReason_;
    uint32_t shmSeg_ = 0;
    int shmId_ = -1;
    uint8_t* shmAddr_ = nullptr;
    size_t shmSize_ = 0;
};

// When to write the next line about a run of failing frames: the first failure at once, then at
// most one line per interval with the number left out, and one line when frames come back.
class GrabFailureLog {
public:
    explicit GrabFailureLog(int64_t intervalNs = 5'000'000'000LL) : intervalNs_(intervalNs) {}
    // A failed frame at `nowNs`. True when a line is due; `*omitted` is the number of failures
    // since the previous line that were not written.
    bool failed(int64_t nowNs, uint64_t* omitted);
    // A good frame. True when it ends a run of failures; `*failedInRun` is that run's length.
    bool succeeded(uint64_t* failedInRun);

private:
    int64_t intervalNs_;
    bool loggedBefore_ = false;
    int64_t lastLineNs_ = 0;
    uint64_t omitted_ = 0;
    uint64_t run_ = 0;
};

}  // namespace quorvin::platform::linux_backend
