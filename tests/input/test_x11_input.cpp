// The X11 input backends on a private Xvfb: injected moves, clicks and text read back by a
// client of our own (XQueryPointer, events on a window of the test); the monitor telling our
// injections from another XTest client's; device grabs that never outlive an unblock; the
// window list and the guard on real windows.
//
// Xvfb has physical-looking slave devices ("Xvfb mouse", "Xvfb keyboard") that deliver nothing,
// so the user's own input is played by a second XTest client: the monitor sees it come from the
// XTEST devices, finds no matching injection of ours in the ledger, and counts it as the user's.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "input/host_gui_guard.h"
#include "input/input_simulator.h"
#include "input/own_window_guard.h"
#include "support/private_xserver.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_input_support.h"

using namespace quorvin;
using namespace quorvin::input;
using json = nlohmann::json;

namespace {

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = test::PrivateXServer::shared();
        ASSERT_TRUE(server.ok()) << server.startError();
        name = server.name();
        d = XOpenDisplay(name.c_str());
        ASSERT_NE(d, nullptr);
        root = DefaultRootWindow(d);
    }
    void TearDown() override {
        for (Window w : made) XDestroyWindow(d, w);
        if (d) XCloseDisplay(d);
        platform::installInputInjector(nullptr);
        platform::installWindowList(nullptr);
    }

    // A mapped window of the test that reports presses and keys, focused.
    Window window(int x, int y, int w, int h, bool ownPid) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask;
        const Window win =
            XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        if (ownPid) {
            const unsigned long pid = static_cast<unsigned long>(::getpid());
            XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            XStoreName(d, win, "test window");
        }
        XMapRaised(d, win);
        XSync(d, False);
        XSetInputFocus(d, win, RevertToParent, CurrentTime);
        XSync(d, False);
        made.push_back(win);
        return win;
    }
    void pointer(int& x, int& y, unsigned& mask) {
        Window r = 0, c = 0;
        int wx = 0, wy = 0;
        XQueryPointer(d, root, &r, &c, &x, &y, &wx, &wy, &mask);
    }
    // The next event of `type` on `win`, within the bound.
    bool nextEvent(Window win, int type, XEvent& out) {
        return eventually([&] {
            while (XPending(d) > 0) {
                XNextEvent(d, &out);
                if (out.xany.window == win && out.type == type) return true;
            }
            return false;
        });
    }
    KeySym keysymOf(unsigned keycode) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per);
        const KeySym ks = syms && per > 0 ? syms[0] : NoSymbol;
        if (syms) XFree(syms);
        return ks;
    }
    int deviceId(const char* deviceName) {
        for (const auto& dev : platform::linux_backend::xiSlaveDevices(d)) {
            if (dev.name == deviceName) return dev.id;
        }
        return -1;
    }
    // Whether another client could grab the device now (and lets go at once).
    bool grabbable(int id) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{id, sizeof(bits), bits};
        const Status s = XIGrabDevice(d, id, root, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
        if (s == GrabSuccess) XIUngrabDevice(d, id, CurrentTime);
        XSync(d, False);
        return s == GrabSuccess;
    }

    std::string name;
    Display* d = nullptr;
    Window root = 0;
    std::vector<Window> made;
    const TargetGeometry screen{0, 0, 1920, 1080};
};

}  // namespace

TEST_F(X11InputTest, AMoveAClickAndANonBmpCharacterReachTheDisplay) {
    platform::installInputInjector(platform::linux_backend::makeInputInjector(name));
    InputSimulator sim;
    const Window win = window(100, 100, 400, 300, false);

    sim.handleEvent(json{{"type", "mousemove"}, {"normalX", 0.5}, {"normalY", 0.5}}, screen, "A");
    int x = 0, y = 0;
    unsigned mask = 0;
    EXPECT_TRUE(eventually([&] {
        pointer(x, y, mask);
        return x == 960 && y == 540;
    })) << x
        << "," << y;

    const json at{{"normalX", 300.0 / 1920}, {"normalY", 250.0 / 1080}, {"button", 0}};
    json down = at, up = at;
    down["type"] = "mousedown";
    up["type"] = "mouseup";
    sim.handleEvent(down, screen, "A");
    sim.handleEvent(up, screen, "A");
    XEvent ev;
    ASSERT_TRUE(nextEvent(win, ButtonPress, ev));
    EXPECT_EQ(ev.xbutton.button, 1u);
    EXPECT_EQ(ev.xbutton.x_root, 300);
    EXPECT_EQ(ev.xbutton.y_root, 250);

    // A letter the keymap has, then a character beyond the BMP it has not.
    sim.handleEvent(json{{"type", "text-input"}, {"text", "a\xF0\x9F\x98\x80"}}, screen, "A");
    ASSERT_TRUE(nextEvent(win, KeyPress, ev));
    EXPECT_EQ(keysymOf(ev.xkey.keycode), static_cast<KeySym>('a'));
    ASSERT_TRUE(nextEvent(win, KeyPress, ev));
    EXPECT_EQ(keysymOf(ev.xkey.keycode), static_cast<KeySym>(0x0101F600));
}

TEST_F(X11InputTest, ASessionThatEndsWithAButtonHeldLeavesItReleased) {
    platform::installInputInjector(platform::linux_backend::makeInputInjector(name));
    InputSimulator sim;
    sim.handleEvent(json{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.1}, {"normalY", 0.1}}, screen, "A");
    int x = 0, y = 0;
    unsigned mask = 0;
    ASSERT_TRUE(eventually([&] {
        pointer(x, y, mask);
        return (mask & Button1Mask) != 0;
    }));
    sim.releaseAllHeldBy("A");
    EXPECT_TRUE(eventually([&] {
        pointer(x, y, mask);
        return (mask & Button1Mask) == 0;
    }));
}

TEST_F(X11InputTest, BlockingOnAndOffFastLeavesNoGrabAndInjectionStillWorks) {
    const int keyboard = deviceId("Xvfb keyboard");
    const int mouse = deviceId("Xvfb mouse");
    ASSERT_GT(keyboard, 0);
    ASSERT_GT(mouse, 0);
    auto blocker = platform::linux_backend::makeInputBlocker(name);
    ASSERT_TRUE(blocker->block());
    EXPECT_FALSE(grabbable(keyboard));
    EXPECT_FALSE(grabbable(mouse));

    // The viewers' input keeps arriving while the host user's devices are held.
    auto injector = platform::linux_backend::makeInputInjector(name);
    injector->movePointer(77, 88);
    int x = 0, y = 0;
    unsigned mask = 0;
    EXPECT_TRUE(eventually([&] {
        pointer(x, y, mask);
        return x == 77 && y == 88;
    }));

    for (int i = 0; i < 20; ++i) {
        blocker->block();
        blocker->unblock();
    }
    EXPECT_FALSE(blocker->blocked());
    EXPECT_TRUE(grabbable(keyboard));
    EXPECT_TRUE(grabbable(mouse));
}

TEST_F(X11InputTest, TheMonitorTellsOurInjectionsFromAnotherXTestClient) {
    struct Seen {
        std::mutex mutex;
        std::vector<platform::LocalInputEvent> events;
        size_t size() {
            std::lock_guard<std::mutex> lock(mutex);
            return events.size();
        }
    } seen;
    platform::injectionLedger().clear();
    auto monitor = platform::linux_backend::makeLocalInputMonitor(name);
    ASSERT_TRUE(monitor->start([&](const platform::LocalInputEvent& e) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.events.push_back(e);
    }));
    XSync(d, False);

    auto injector = platform::linux_backend::makeInputInjector(name);
    ASSERT_TRUE(injector->available());
    // The monitor selected its events before start() returned; a key of ours is seen as ours.
    injector->key(KEY_LEFTSHIFT, true);
    injector->key(KEY_LEFTSHIFT, false);
    ASSERT_TRUE(eventually([&] { return seen.size() >= 2; }));
    // The same key from another XTest client, and a move of the pointer by it.
    XTestFakeKeyEvent(d, KEY_LEFTSHIFT + 8, True, CurrentTime);
    XTestFakeKeyEvent(d, KEY_LEFTSHIFT + 8, False, CurrentTime);
    XTestFakeMotionEvent(d, DefaultScreen(d), 640, 360, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        for (const auto& e : seen.events) {
            if (e.kind == platform::LocalInputKind::PointerMove) return seen.events.size() >= 5;
        }
        return false;
    }));
    monitor->stop();
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.events[0].ours && seen.events[1].ours);
    EXPECT_FALSE(seen.events[2].ours || seen.events[3].ours);
    const auto& move = seen.events.back();
    EXPECT_EQ(move.kind, platform::LocalInputKind::PointerMove);
    EXPECT_FALSE(move.ours);
    EXPECT_TRUE(move.hasPosition);
    EXPECT_EQ(move.x, 640);
    EXPECT_EQ(move.y, 360);
}

TEST_F(X11InputTest, TheGuardRefusesAClickOnOurWindowFromTheRealWindowList) {
    auto list = platform::linux_backend::makeWindowList(name);
    platform::installWindowList(list);
    const Window ours = window(1200, 600, 300, 200, /*ownPid=*/true);
    const Window foreign = window(1000, 100, 100, 100, /*ownPid=*/false);

    const auto onScreen = list->onScreenFrontToBack();
    ASSERT_GE(onScreen.size(), 2u);
    EXPECT_EQ(onScreen[0].id, foreign);  // raised last: in front
    EXPECT_EQ(onScreen[1].id, ours);
    EXPECT_EQ(onScreen[1].pid, ::getpid());
    const auto own = list->ownWindows();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].id, ours);
    EXPECT_EQ(own[0].left, 1200);
    EXPECT_EQ(own[0].bottom, 800);
    EXPECT_TRUE(own[0].visible);

    own_window_guard::republishFromMainThread();
    HostGuiGuard::resetWindowListCache();
    EXPECT_FALSE(HostGuiGuard::allowed(HostGuiGuard::shared().decideMouse(1300, 700, false, true, 0)));
    EXPECT_TRUE(HostGuiGuard::allowed(HostGuiGuard::shared().decideMouse(1050, 150, false, true, 0)));
    own_window_guard::publishSnapshot(nullptr, 0);
    HostGuiGuard::resetWindowListCache();
}

