// A private Xvfb and a painter for its root window; see x11_test_server.h.
#include "tests/platform/x11_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Changes the display mode by running xrandr through a PrivateXServer, and draws on the server
// over a separate xcb connection. The mode switch defines a mode, adds it to the output and then
// selects it; the destructor undoes this in reverse. Every TestXClient call that sends requests
// checks ok() first, so a failed connection makes drawing a no-op and atom lookups 0.
extern char** environ;

namespace quorvin::test {


// The output must leave the mode first, since RandR refuses to remove one in use. --delmode then
// detaches it from the output and --rmmode drops it from the server.
TemporaryMode::~TemporaryMode() {
    restore1920x1080();
    server_.run({"xrandr", "--delmode", "screen", "qv-1280x720"});
    server_.run({"xrandr", "--rmmode", "qv-1280x720"});
}

bool TemporaryMode::switchTo1280x720() const {
    // The timings give 74.25 MHz / (1650 * 750) = 60 Hz. The result is ignored; the two commands
    // below decide success.
    server_.run(
        {"xrandr", "--newmode", "qv-1280x720", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"});
    return server_.run({"xrandr", "--addmode", "screen", "qv-1280x720"}) == 0 &&
           server_.run({"xrandr", "--output", "screen", "--mode", "qv-1280x720"}) == 0;
}

bool TemporaryMode::restore1920x1080() const {
    return server_.run({"xrandr", "--output", "screen", "--mode", "1920x1080"}) == 0;
}

struct TestXClient::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_gcontext_t gc = 0;
};

TestXClient::TestXClient(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    int screenNumber = 0;
    impl_->conn = xcb_connect(displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(impl_->conn)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(impl_->conn));
    // A display such as ":5.1" yields screenNumber 1, so the iterator advances once.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    impl_->root = it.data->root;
    impl_->gc = xcb_generate_id(impl_->conn);
    xcb_create_gc(impl_->conn, impl_->gc, impl_->root, 0, nullptr);
}

TestXClient::~TestXClient() {
    // xcb_connect returns an object even on failure, and that too must be released.
    if (impl_->conn) xcb_disconnect(impl_->conn);
}

bool TestXClient::ok() const { return impl_->conn && !xcb_connection_has_error(impl_->conn); }

void TestXClient::fill(int x, int y, int width, int height, uint32_t rgb) {
    if (!ok()) return;
    const uint32_t values[] = {rgb};
    xcb_change_gc(impl_->conn, impl_->gc, XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                            static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(impl_->conn, impl_->root, impl_->gc, 1, &r);
    // A round trip: once it returns, the server has drawn the rectangle.
    std::free(xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr));
}

void TestXClient::showWindow(int x, int y, int width, int height, uint32_t rgb) {
    if (!ok()) return;
    const xcb_window_t w = xcb_generate_id(impl_->conn);
    // xcb reads values in ascending order of the mask bits, so the back pixel comes before
    // override-redirect.
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(impl_->conn, XCB_COPY_FROM_PARENT, w, impl_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(impl_->conn, w);
    const uint32_t fg[] = {rgb};
    xcb_change_gc(impl_->conn, impl_->gc, XCB_GC_FOREGROUND, fg);
    const xcb_rectangle_t r{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    // Drawing must follow the map request, because an unmapped window keeps no pixels.
    xcb_poly_fill_rectangle(impl_->conn, w, impl_->gc, 1, &r);
    std::free(xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr));
}

uint32_t TestXClient::atom(const std::string& name) {
    if (!ok()) return 0;
    // The 1 is only_if_exists, so asking never creates the atom.
    auto* reply = xcb_intern_atom_reply(
        impl_->conn, xcb_intern_atom(impl_->conn, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const uint32_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
}

uint32_t TestXClient::rootWindow() const { return impl_->root; }

std::string sharedDisplayOrEmpty() {
    const char* d = std::getenv("DISPLAY");
    // A std::string must not be built from the null that getenv returns for an unset variable.
    return d ? std::string(d) : std::string();
}

}  // namespace quorvin::test
