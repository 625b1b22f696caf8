// Reading a rectangle of the X root window; see x11_grabber.h.
#include "platform/linux/x11_grabber.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bgrx_nv12.h"
#include "platform/linux/x11_errors.h"
#include "platform/video_frame.h"

namespace quorvin::platform::linux_backend {

namespace {

// xcb hands out replies and errors allocated with malloc.
template <class T>
struct Freed {
    // Frees its pointer at scope exit, and free accepts null, so a missing reply needs no special
    // case. A copy would free the same block twice, so these stay local.
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

std::string rectText(const GrabRect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

// The screen's pixels must be what the converter reads: 32 bits per pixel in memory, least
// significant byte first, red/green/blue masks of a 24-bit TrueColor visual.
bool pixelFormatIsBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen, std::string* why) {
    // Stays 0 when the server lists no pixmap format for the root's depth, which then fails the
    // 32-bit test below.
    int bpp = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) bpp = it.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    // The break leaves only the inner loop; the `!visual` condition is what stops the walk over
    // the depths.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                visual = v.data;
                break;
            }
    const bool ok = bpp == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual &&
                    visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
    if (!ok && why)
        *why = "unsupported pixel format (depth " + std::to_string(screen->root_depth) + ", " + std::to_string(bpp) +
               " bits per pixel" + (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? "" : ", big-endian") + ")";
    return ok;
}

// A shared segment only works with a server on this machine: a remote server would attach a
// segment of its own machine with the same id, or none.
bool serverIsLocal(int fd) {
    // Large enough for an address of any family, so ss_family can be read before choosing which
    // sockaddr type to view it as.
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.ss_family == AF_UNIX) return true;
    if (peer.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr) >> 24) == 127;
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    // An unknown address family counts as remote, which only costs speed, since plain GetImage
    // works over any connection.
    return false;
}

}  // namespace

std::unique_ptr<X11Grabber> X11Grabber::open(const std::string& displayName, const GrabRect& rect,
                                             bool allowSharedMemory, std::string* error) {
    // Returning null from open() also destroys `g`, whose destructor undoes whatever has been set
    // up by then.
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return nullptr;
    };
    std::unique_ptr<X11Grabber> g(new X11Grabber());
    g->rect_ = rect;
    // Clearing the lowest bit rounds down to even, 1367 to 1366, because NV12 holds one chroma
    // sample pair per 2 x 2 pixels. Sizes of 1, 0 or below end up under 2 and are refused next.
    g->rect_.width &= ~1;
    g->rect_.height &= ~1;
    if (g->rect_.width < 2 || g->rect_.height < 2) return fail("empty display rectangle " + rectText(rect));

    int screenNumber = 0;
    g->conn_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect returns a connection object even on failure, and that object must still be
    // passed to xcb_disconnect; the destructor does so.
    if (xcb_connection_has_error(g->conn_))
        return fail("cannot open the X display " + describeDisplayName(displayName));
    const xcb_setup_t* setup = xcb_get_setup(g->conn_);
    const xcb_screen_t* screen = nullptr;
    auto it = xcb_setup_roots_iterator(setup);
    // screenNumber was filled in by xcb_connect from the display name, so ":0.1" selects the
    // second root in this list.
    for (int i = 0; it.rem; xcb_screen_next(&it), ++i)
        if (i == screenNumber) screen = it.data;
    if (!screen) return fail("the X display has no screen " + std::to_string(screenNumber));
    g->root_ = screen->root;
    g->rootDepth_ = screen->root_depth;
    std::string why;
    if (!pixelFormatIsBgrx(setup, screen, &why)) return fail(why);
    // The cached root size starts at 0 x 0, so it must be read before rectFitsRoot can accept
    // anything.
    if (!g->refreshRootSize()) return fail("cannot read the root window's size");
    if (!g->rectFitsRoot()) return fail(g->outsideReason());

    // No result to check: a failed set-up leaves method_ at GetImage and the cause in
    // shmUnusedReason_, and the grabber still works.
    if (allowSharedMemory)
        g->setUpSharedMemory();
    else
        g->shmUnusedReason_ = "shared memory not asked for";
    return g;
}

X11Grabber::~X11Grabber() {
    // Must come before the disconnect, since the detach request needs the connection. conn_ is
    // still null when open() refused the rectangle before connecting.
    releaseSharedMemory();
    if (conn_) xcb_disconnect(conn_);
}

bool X11Grabber::connectionBroken() const { return !conn_ || xcb_connection_has_error(conn_) != 0; }

bool X11Grabber::refreshRootSize() {
    // One round trip to the server. If it fails, the cached size keeps its previous values.
    Freed<xcb_get_geometry_reply_t> geo{xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr)};
    if (!geo) return false;
    rootWidth_ = geo->width;
    rootHeight_ = geo->height;
    return true;
}

bool X11Grabber::rectFitsRoot() const {
    // Subtracting the offset, instead of adding it to the size, avoids integer overflow with huge
    // values, as the offset is known to be non-negative by then. On a 1920-wide root with x =
    // 1000, a width of 920 fits and 922 does not.
    return rect_.x >= 0 && rect_.y >= 0 && rect_.width <= rootWidth_ - rect_.x && rect_.height <= rootHeight_ - rect_.y;
}

std::string X11Grabber::outsideReason() const {
    return "display rectangle " + rectText(rect_) + " lies outside the root window (" + std::to_string(rootWidth_) +
           "x" + std::to_string(rootHeight_) + ")";
}

void X11Grabber::setUpSharedMemory() {
    // Set first so that every early return below leaves a usable method; SharedMemory is chosen
    // only after the attach has succeeded.
    method_ = Method::GetImage;
    // This reply is cached and owned by the connection, so unlike the others it must not be freed.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (!ext || !ext->present) {
        shmUnusedReason_ = "the X server has no MIT-SHM";
        return;
    }
    if (!serverIsLocal(xcb_get_file_descriptor(conn_))) {
        shmUnusedReason_ = "the X server is on another machine";
        return;
    }
    Freed<xcb_shm_query_version_reply_t> version{
        xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr)};
    if (!version) {
        shmUnusedReason_ = "MIT-SHM version query failed";
        return;
    }
    // A System V segment: every MIT-SHM server takes it. It is marked for removal as soon as the
    // server has attached it, so it goes away with the last user even if this process dies.
    shmSize_ = static_cast<size_t>(rect_.width) * rect_.height * 4;
    // Room for exactly one image at 4 bytes per pixel: 1920 x 1080 takes 8,294,400 bytes. The size
    // is fixed here, as the rectangle never changes after open().
    shmId_ = ::shmget(IPC_PRIVATE, shmSize_, IPC_CREAT | 0600);
    if (shmId_ < 0) {
        shmUnusedReason_ = std::string("shmget failed: ") + std::strerror(errno);
        return;
    }
    void* addr = ::shmat(shmId_, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        // The text is built before shmctl runs, because that call may overwrite errno.
        shmUnusedReason_ = std::string("shmat failed: ") + std::strerror(errno);
        ::shmctl(shmId_, IPC_RMID, nullptr);
        shmId_ = -1;
        return;
    }
    shmAddr_ = static_cast<uint8_t*>(addr);
    shmSeg_ = xcb_generate_id(conn_);
    // Waits for the server's answer, so the removal mark below cannot come before the attach. The
    // final 0 means not read-only: the server has to write the pixels into the segment.
    Freed<xcb_generic_error_t> err{
        xcb_request_check(conn_, xcb_shm_attach_checked(conn_, shmSeg_, static_cast<uint32_t>(shmId_), 0))};
    ::shmctl(shmId_, IPC_RMID, nullptr);
    // xcb_request_check returns null both on success and when the connection has died, so the
    // connection is tested as well.
    if (err || connectionBroken()) {
        shmUnusedReason_ = "MIT-SHM attach failed" + (err ? " (X error " + std::to_string(err->error_code) + ")"
                                                          : std::string(" (connection lost)"));
        ::shmdt(shmAddr_);
        shmAddr_ = nullptr;
        shmId_ = -1;
        // With the id and address cleared, releaseSharedMemory will neither detach nor unmap a
        // second time.
        shmSeg_ = 0;
        return;
    }
    method_ = Method::SharedMemory;
    shmUnusedReason_.clear();
}

void X11Grabber::releaseSharedMemory() {
    if (shmSeg_ && !connectionBroken()) {
        // Checked, so the server has let go of the segment before it is unmapped here.
        Freed<xcb_generic_error_t> err{xcb_request_check(conn_, xcb_shm_detach_checked(conn_, shmSeg_))};
    }
    shmSeg_ = 0;
    // Runs even when the connection is lost. No shmctl is needed, since the segment was already
    // marked for removal during set-up.
    if (shmAddr_) ::shmdt(shmAddr_);
    shmAddr_ = nullptr;
    shmId_ = -1;
}

void X11Grabber::useGetImage() {
    // Does nothing if plain GetImage is already in use, which keeps the original reason for that.
    if (method_ != Method::SharedMemory) return;
    releaseSharedMemory();
    method_ = Method::GetImage;
    shmUnusedReason_ = "switched to plain GetImage";
}

bool X11Grabber::grabInto(Nv12Frame& frame, std::string* reason) {
    auto fail = [reason](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    if (connectionBroken()) return fail("the connection to the X server is lost");
    if (frame.width() != rect_.width || frame.height() != rect_.height)
        return fail("frame size " + std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                    " differs from the display rectangle " + rectText(rect_));
    // The root may have shrunk since the last look; a read it would refuse is not even sent.
    if (!rectFitsRoot()) {
        // The root size is cached, so a shrink first shows up as a refused read, which refreshes
        // it. From then on each call asks again here, and reads resume once the root is large
        // enough.
        if (!refreshRootSize()) return fail("cannot read the root window's size");
        if (!rectFitsRoot()) return fail(outsideReason());
    }
    // After a refused read, look at the root again: the usual cause is that it has shrunk.
    auto refused = [&](const xcb_generic_error_t* err) {
        const std::string code = std::to_string(err->error_code);
        if (refreshRootSize() && !rectFitsRoot()) return fail(outsideReason());
        return fail("the X server refused the read (X error " + code + ")");
    };
    // Rows have no padding, since 32-bit pixels already end on a 32-bit boundary: a width of 1366
    // gives 5464 bytes.
    const int srcStride = rect_.width * 4;
    const size_t needed = static_cast<size_t>(srcStride) * rect_.height;
    xcb_generic_error_t* rawErr = nullptr;
    if (method_ == Method::SharedMemory) {
        const auto cookie =
            xcb_shm_get_image(conn_, root_, static_cast<int16_t>(rect_.x), static_cast<int16_t>(rect_.y),
                              static_cast<uint16_t>(rect_.width), static_cast<uint16_t>(rect_.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0);
        // The reply arrives after the server has filled the segment, so shmAddr_ must not be read
        // before this returns.
        Freed<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(conn_, cookie, &rawErr)};
        Freed<xcb_generic_error_t> err{rawErr};
        if (err) return refused(err.p);
        // Neither a reply nor an error means the connection failed while waiting.
        if (!reply) return fail("the connection to the X server is lost");
        if (reply->depth != rootDepth_ || reply->size < needed)
            return fail("unexpected image from the X server (depth " + std::to_string(reply->depth) + ", " +
                        std::to_string(reply->size) + " bytes)");
        bgrxToNv12(shmAddr_, srcStride, rect_.width, rect_.height, frame.y(), frame.strideY(), frame.uv(),
                   frame.strideUV());
        return true;
    }
    const auto cookie = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(rect_.x),
                                      static_cast<int16_t>(rect_.y), static_cast<uint16_t>(rect_.width),
                                      static_cast<uint16_t>(rect_.height), ~0u);
    Freed<xcb_get_image_reply_t> reply{xcb_get_image_reply(conn_, cookie, &rawErr)};
    Freed<xcb_generic_error_t> err{rawErr};
    if (err) return refused(err.p);
    if (!reply) return fail("the connection to the X server is lost");
    const int length = xcb_get_image_data_length(reply.p);
    // The negative test has to come before the cast, which would turn -1 into a huge size that
    // passes the comparison.
    if (reply->depth != rootDepth_ || length < 0 || static_cast<size_t>(length) < needed)
        return fail("unexpected image from the X server (depth " + std::to_string(reply->depth) + ", " +
                    std::to_string(length) + " bytes)");
    // The pixels lie inside the reply's own memory, so they are converted before `reply` goes out
    // of scope.
    bgrxToNv12(xcb_get_image_data(reply.p), srcStride, rect_.width, rect_.height, frame.y(), frame.strideY(),
               frame.uv(), frame.strideUV());
    return true;
}

bool GrabFailureLog::failed(int64_t nowNs, uint64_t* omitted) {
    ++run_;
    // With the default 5 s interval, failures at 0, 1, 2 and 6 s return true, false, false and
    // true, the last with 2 omitted. loggedBefore_ lets the first failure through whatever the
    // clock reads.
    if (loggedBefore_ && nowNs - lastLineNs_ < intervalNs_) {
        ++omitted_;
        return false;
    }
    if (omitted) *omitted = omitted_;
    omitted_ = 0;
    loggedBefore_ = true;
    lastLineNs_ = nowNs;
    return true;
}

bool GrabFailureLog::succeeded(uint64_t* failedInRun) {
    if (run_ == 0) return false;
    if (failedInRun) *failedInRun = run_;
    // Only the run length is reset. The time of the last line and the omitted count carry over, so
    // a new run starting within the interval is still held back and counted.
    run_ = 0;
    return true;
}

}  // namespace quorvin::platform::linux_backend
