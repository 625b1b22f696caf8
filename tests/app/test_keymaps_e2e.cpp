// Typing across keyboard layouts, the way two machines meet: the host copy runs on a display
// with a US keymap and the viewer copy on one with a German keymap. After the approval the
// viewer clicks into an application's window on the host and presses physical keys on its own
// display (ä, ö, ü, Shift+ä, and AltGr+E and AltGr+Q for € and @); the host's window must get
// the characters in the translate mode, and in the combination mode the host's own characters
// of those physical keys, except for what AltGr composed, which travels as text in both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/program_copy.h"
#include "support/private_xserver.h"
#include "support/server_process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::app::Copy;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;
namespace app = quorvin::test::app;

namespace {

// An application's window on the host's display, down its left side (clear of the host's main
// window in the middle): it takes the focus when clicked and keeps the text of every key press
// a text field would insert (none with Control or Alt down), as UTF-8.
class TextWindow {
public:
    explicit TextWindow(const std::string& display) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        XSetWindowAttributes a{};
        a.event_mask = KeyPressMask | ButtonPressMask;
        a.background_pixel = WhitePixel(d_, DefaultScreen(d_));
        window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 1080, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask | CWBackPixel, &a);
        XStoreName(d_, window_, "text");
        XMapRaised(d_, window_);
        XSync(d_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~TextWindow() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    bool clicked() const { return clicked_.load(); }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.clear();
    }

private:
    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // The character of a keysym: Latin-1 keysyms are their code points, Unicode keysyms carry
    // theirs, the euro sign has a keysym of its own; 0 for keys that type nothing.
    static uint32_t characterOf(KeySym sym) {
        if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<uint32_t>(sym);
        if (sym >= 0x01000100 && sym <= 0x0110FFFF) return static_cast<uint32_t>(sym - 0x01000000);
        if (sym == 0x20AC) return 0x20AC;
        return 0;
    }
    void loop() {
        while (running_) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == ButtonPress) {
                    XSetInputFocus(d_, window_, RevertToParent, e.xbutton.time);
                    XFlush(d_);
                    clicked_ = true;
                } else if (e.type == KeyPress && (e.xkey.state & (ControlMask | Mod1Mask)) == 0) {
                    char buffer[8] = {};
                    KeySym sym = 0;
                    XLookupString(&e.xkey, buffer, sizeof(buffer) - 1, &sym, nullptr);
                    if (const uint32_t cp = characterOf(sym)) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        appendUtf8(text_, cp);
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    Display* d_ = nullptr;
    Window window_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<bool> clicked_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string text_;
};

// Physical keys of the viewer's display, pressed through XTest (X keycodes of the evdev keymap).
constexpr unsigned kShiftLeft = 50, kAltGr = 108, kQuote = 48, kSemicolon = 47, kBracketLeft = 34, kE = 26, kQ = 24,
                   kB = 56;

class KeyPresser {
public:
    explicit KeyPresser(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~KeyPresser() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void down(unsigned keycode) { send(keycode, true); }
    void up(unsigned keycode) { send(keycode, false); }
    void tap(unsigned keycode) {
        down(keycode);
        up(keycode);
    }
    void with(unsigned modifier, unsigned keycode) {
        down(modifier);
        tap(keycode);
        up(modifier);
    }

private:
    void send(unsigned keycode, bool down) {
        XTestFakeKeyEvent(d_, keycode, down ? True : False, CurrentTime);
        XSync(d_, False);
    }
    Display* d_;
};

struct Mode {
    const char* name;
    int keyboardMode;
    const char* expected;  // what the host's window gets for ä ö ü Ä € @
};

class Keymaps : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "setxkbmap"})
            if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(hostX.ok()) << hostX.startError();
        ASSERT_TRUE(viewerX.ok()) << viewerX.startError();
        ASSERT_EQ(hostX.run({"setxkbmap", "us"}), 0);
        ASSERT_EQ(viewerX.run({"setxkbmap", "de"}), 0);
        ASSERT_TRUE(server.start(withStun()));
    }

    PrivateXServer hostX;
    PrivateXServer viewerX;
    ServerProcess server;
};

}  // namespace

TEST_P(Keymaps, CharactersTypedOnAGermanKeyboardArriveOnAUsHost) {
    const Mode& mode = GetParam();
    TextWindow textWindow(hostX.name());
    ASSERT_TRUE(textWindow.ok());
    KeyPresser keys(viewerX.name());
    ASSERT_TRUE(keys.ok());

    Copy host(server, hostX.name());
    Copy viewer(server, viewerX.name());
    {
        // The viewer's keyboard mode, as its settings keep it.
        const std::filesystem::path home = std::filesystem::path(viewer.console()).parent_path();
        std::ofstream(home / ".local/share/QuorvinViewer/settings.json")
            << R"({"serverHost":"127.0.0.1","serverPort":")" << server.port() << R"(","keyboardMode":)"
            << mode.keyboardMode << "}";
    }
    // ---- connect by code, approve in the dialog: the host's main window keeps the focus ----
    std::string failure;
    const std::string window = app::startAndConnectByCode(host, viewer, failure);
    ASSERT_FALSE(window.empty()) << failure;

    // ---- the viewer clicks into the host's text window, which takes the focus ----
    // The host counts the test's own XTest click of the approval as its user's input, which
    // holds remote input back for a while: the click is repeated until it lands.
    run(viewer.env() + "xdotool windowraise " + window + " windowfocus " + window);
    ASSERT_TRUE(waitFor([&] {
        app::click(viewer.env(), window, 100, 100);
        return waitFor([&] { return textWindow.clicked(); }, 3);
    })) << "no click arrived on the host's display:\n" << host.log();
    // A plain key first, repeated until the keys are seen to reach the window.
    ASSERT_TRUE(waitFor([&] {
        keys.tap(kB);
        return waitFor([&] { return !textWindow.text().empty(); }, 3);
    })) << "no key arrived:\n" << host.log();
    textWindow.clear();

    // ---- the German keys, one at a time ----
    // The input channel does not retransmit, so a press lost on the way is pressed again.
    const std::function<void()> presses[] = {
        [&] { keys.tap(kQuote); },           [&] { keys.tap(kSemicolon); },   [&] { keys.tap(kBracketLeft); },
        [&] { keys.with(kShiftLeft, kQuote); }, [&] { keys.with(kAltGr, kE); }, [&] { keys.with(kAltGr, kQ); },
    };
    std::string got;
    const std::string expected = mode.expected;
    size_t at = 0;
    for (const auto& press : presses) {
        // The next expected character: one UTF-8 sequence.
        size_t length = 1;
        while (at + length < expected.size() && (static_cast<unsigned char>(expected[at + length]) & 0xC0) == 0x80)
            ++length;
        const std::string wanted = expected.substr(at, length);
        at += length;
        const bool arrived = waitFor([&] {
            textWindow.clear();
            press();
            return waitFor([&] { return !textWindow.text().empty(); }, 3);
        }, 30);
        got += arrived ? textWindow.text() : std::string("(nothing)");
        EXPECT_EQ(textWindow.text(), wanted) << "after " << got;
    }
    EXPECT_EQ(got, expected);

    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}

INSTANTIATE_TEST_SUITE_P(
    KeyboardModes, Keymaps,
    ::testing::Values(Mode{"Translate", 0, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xE2\x82\xAC@"},
                      // Physical keys: the US keymap's characters of those keys; what AltGr
                      // composed still travels as text.
                      Mode{"Combinations", 1, "';[\"\xE2\x82\xAC@"}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });
