// A host with two displays and a viewer that wants a window per display, each copy on an X
// display of its own: the host's server is split into two side-by-side displays (RandR
// monitors), and the probe picture across the whole screen puts different colours on each, so
// the left display shows red over blue and the right one green over white. Checked from the
// outside only: the viewer's connection window shows the left display, a second window opens
// for the right display and shows that display's own picture, a click in the second window
// lands on the right display, and asking for the extra displays to stop closes the second
// window while the connection window goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/ppm_picture.h"
#include "app/program_copy.h"
#include "app/x11_probe_window.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::app::Box;
using quorvin::test::app::Copy;
using quorvin::test::app::near;
using quorvin::test::app::Picture;
using quorvin::test::app::pictureBox;
using quorvin::test::app::ProbeWindow;
using quorvin::test::app::readPpm;
using quorvin::test::app::Rgb;
using quorvin::test::app::run;
using quorvin::test::app::text;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;
namespace app = quorvin::test::app;

namespace {

// The host's screen and how it is split.
constexpr int kHostWidth = 1920, kHostHeight = 1080;
constexpr int kDisplayWidth = kHostWidth / 2;

// The probe's colours on each display: top and bottom of the left (main) and right (extra) one.
const Rgb& kLeftTop = ProbeWindow::kColours[0];
const Rgb& kRightTop = ProbeWindow::kColours[1];
const Rgb& kLeftBottom = ProbeWindow::kColours[2];
const Rgb& kRightBottom = ProbeWindow::kColours[3];

// "" when the picture in `box` is `top` over `bottom` (sampled at the centres of its upper and
// lower halves), else what was seen.
std::string compareHalves(const Picture& p, const Box& box, const Rgb& top, const Rgb& bottom) {
    if (box.empty() || box.width() < 32 || box.height() < 32) return "no probe colours in the window";
    std::string mismatch;
    const int x = box.left + box.width() / 2;
    const struct {
        int y;
        const Rgb& expected;
        const char* name;
    } samples[] = {{box.top + box.height() / 4, top, "upper"}, {box.top + box.height() * 3 / 4, bottom, "lower"}};
    for (const auto& s : samples) {
        const Rgb seen = p.at(x, s.y);
        if (!near(seen, s.expected))
            mismatch += std::string(" ") + s.name + " half at " + std::to_string(x) + "," + std::to_string(s.y) +
                        " is " + text(seen) + " not " + text(s.expected) + ";";
    }
    return mismatch;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The visible windows of a copy whose title matches `pattern` (an extended regular expression).
std::vector<std::string> windowsNamed(const Copy& copy, const std::string& pattern) {
    const std::string list = run(copy.env() + "xdotool search --all --onlyvisible --pid " + std::to_string(copy.pid()) +
                                 " --name '" + pattern + "' 2>/dev/null");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find('\n', at);
        const std::string id = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!id.empty()) out.push_back(id);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Chooses the last item of the connection window's Displays menu with the keyboard, as a user
// would without a mouse: F10 opens the first menu of the bar, Right moves to Displays, Up
// selects its last item. That item asks for the host's other displays in windows of their own,
// or gives those windows up while they are open. Keys typed while a loaded machine has not
// mapped the menu yet can miss it: the choice is made again (after Escape has closed whatever
// is open) until `done` holds.
bool chooseLastDisplaysItem(const Copy& viewer, const std::string& window, const std::function<bool()>& done) {
    return waitFor(
        [&] {
            run(viewer.env() + "xdotool key Escape Escape");
            run(viewer.env() + "xdotool windowraise " + window + " windowfocus --sync " + window);
            run(viewer.env() + "xdotool key --delay 300 F10 Right Up Return");
            return waitFor(done, 30);
        },
        150);
}

// The lines of a copy's log that tell the story of each display's stream, for a failure message.
std::string extraDisplayLines(const Copy& copy) {
    std::string out;
    const std::string log = copy.log();
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        for (const char* key : {"SubDisplay", "ulti-monitor", "eyframe", "secondary", "primary", "display-feed-state",
                                 "ause", "esum", "HolePunch", "DEST-", "UDP endpoint", "Decode ["}) {
            if (line.find(key) == std::string::npos) continue;
            out += line + "\n";
            break;
        }
        at = end + 1;
    }
    return out;
}

class ExtraDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "import", "xrandr"})
            if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(hostX.ok()) << hostX.startError();
        ASSERT_TRUE(viewerX.ok()) << viewerX.startError();
        // Two displays side by side on the host's server, the left one primary.
        const std::string half = std::to_string(kDisplayWidth) + "/254x" + std::to_string(kHostHeight) + "/286";
        std::string out;
        ASSERT_EQ(hostX.run({"xrandr", "--setmonitor", "*qv-left", half + "+0+0", "screen"}, &out), 0) << out;
        ASSERT_EQ(hostX.run({"xrandr", "--setmonitor", "qv-right", half + "+" + std::to_string(kDisplayWidth) + "+0",
                             "none"},
                            &out),
                  0)
            << out;
        ASSERT_TRUE(server.start(withStun()));
    }

    bool screenshot(const std::string& window, Picture& out) {
        const std::string file = dir / "extra-displays-viewer.ppm";
        run("DISPLAY=" + viewerX.name() + " import -window " + window + " -depth 8 ppm:" + file + " 2>/dev/null");
        return readPpm(file, out);
    }

    // Waits until `window` shows `top` over `bottom`; the box of the picture in `box`. Before
    // each look the probe goes over the host's own windows again: the host's main window may
    // come up over it after the approval, later on a slow machine than on a fast one.
    ::testing::AssertionResult shows(const std::string& window, const Rgb& top, const Rgb& bottom, Box& box,
                                     const std::string& keepAs, ProbeWindow& probe) {
        Picture picture;
        std::string mismatch = "no screenshot";
        // The windows overlap (each extra one nearly fills the screen, a little right and down
        // of the last): the one read is brought to the top first.
        const bool ok = waitFor([&] {
            probe.raiseAndFocus();
            run("DISPLAY=" + viewerX.name() + " xdotool windowraise " + window);
            if (!screenshot(window, picture)) return false;
            box = pictureBox(picture);
            mismatch = compareHalves(picture, box, top, bottom);
            return mismatch.empty();
        });
        run("cp " + (dir / "extra-displays-viewer.ppm") + " " + std::string(QUORVIN_BINARY_DIR) + "/" + keepAs);
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << mismatch;
    }

    PrivateXServer hostX;  // 1920 x 1080
    PrivateXServer viewerX;
    ServerProcess server;
    TempDir dir;
};

}  // namespace

TEST_F(ExtraDisplays, ASecondHostDisplayOpensInAWindowOfItsOwnAndTakesItsClicks) {
    ProbeWindow probe(hostX.name());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(waitFor([&] { return probe.painted(); })) << "the probe window was never exposed";

    Copy host(server, hostX.name());
    Copy viewer(server, viewerX.name());
    // The viewer's choice to see each of the host's displays in a window of its own.
    viewer.addSettings(R"("multiMonitorSeparate":true)");
    std::string failure;
    const std::string window = app::startAndConnectByCode(host, viewer, failure);
    ASSERT_FALSE(window.empty()) << failure;
    probe.raiseAndFocus();

    // ---- the viewer asks for the extra display, the host starts it, a window opens ----
    ASSERT_TRUE(waitFor([&] { return contains(viewer.log(), "Auto-requesting multi-monitor (2 displays)"); }))
        << viewer.output();
    ASSERT_TRUE(waitFor([&] { return contains(host.log(), "Multi-monitor requested"); })) << host.output();
    std::string extra;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& id : windowsNamed(viewer, " - Screen 2$"))
            if (id != window) extra = id;
        return !extra.empty();
    })) << "no window for the second display:\n"
        << viewer.output();

    // ---- each window shows its own display ----
    Box mainBox, extraBox;
    EXPECT_TRUE(shows(window, kLeftTop, kLeftBottom, mainBox, "extra-displays-main.ppm", probe))
        << "the connection window\n" << viewer.output() << "\nviewer:\n" << extraDisplayLines(viewer) << "\nhost:\n"
        << extraDisplayLines(host);
    ASSERT_TRUE(shows(extra, kRightTop, kRightBottom, extraBox, "extra-displays-second.ppm", probe))
        << "the second display's window\n" << viewer.output() << "\nviewer:\n" << extraDisplayLines(viewer)
        << "\nhost:\n" << extraDisplayLines(host);

    // ---- a click in the second window lands on the right display ----
    // At the window's centre, which is the picture's centre however the picture is fitted into
    // the window: the centre of the right display.
    // The host takes the test's own XTest clicks on its display (the approval) for its user's
    // input and holds remote input back for a while: the click is repeated until it lands.
    const std::string geometry = run(viewer.env() + "xdotool getwindowgeometry --shell " + extra);
    const auto number = [&](const std::string& key) {
        const size_t at = geometry.find(key + "=");
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    const int extraWidth = number("WIDTH"), extraHeight = number("HEIGHT");
    ASSERT_GT(extraWidth, 0) << geometry;
    run(viewer.env() + "xdotool windowraise " + extra);
    EXPECT_TRUE(waitFor([&] {
        app::click(viewer.env(), extra, extraWidth / 2, extraHeight / 2);
        return waitFor([&] { return !probe.pressPositions().empty(); }, 3);
    })) << "no click arrived on the host's display:\n" << host.output();
    for (const auto& [x, y] : probe.pressPositions()) {
        EXPECT_NEAR(x, kDisplayWidth + kDisplayWidth / 2, 24) << "a click at " << x << "," << y;
        EXPECT_NEAR(y, kHostHeight / 2, 24) << "a click at " << x << "," << y;
    }

    // ---- the viewer gives the extra display up: its window closes, the connection goes on ----
    EXPECT_TRUE(chooseLastDisplaysItem(viewer, window, [&] { return windowsNamed(viewer, " - Screen 2$").empty(); }))
        << "the second display's window stays open:\n" << viewer.output();
    EXPECT_TRUE(waitFor([&] { return contains(host.log(), "Multi-monitor cancelled"); })) << host.output();
    EXPECT_TRUE(waitFor([&] {
        const auto list = windowsNamed(viewer, " - Screen 1$");
        return std::find(list.begin(), list.end(), window) != list.end();
    })) << "the connection window is gone";
    EXPECT_TRUE(shows(window, kLeftTop, kLeftBottom, mainBox, "extra-displays-main-after.ppm", probe))
        << "the connection window after the cancel\n" << viewer.output() << "\nviewer:\n" << extraDisplayLines(viewer)
        << "\nhost:\n" << extraDisplayLines(host);

    // ---- and asks again from the menu: a new window shows the right display again ----
    std::string again;
    ASSERT_TRUE(chooseLastDisplaysItem(viewer, window, [&] {
        for (const auto& id : windowsNamed(viewer, " - Screen 2$"))
            if (id != window) again = id;
        return !again.empty();
    })) << "no window for the second display after asking again:\n"
        << viewer.output();
    EXPECT_TRUE(shows(again, kRightTop, kRightBottom, extraBox, "extra-displays-second-again.ppm", probe))
        << "the second display's new window\n" << viewer.output() << "\nviewer:\n" << extraDisplayLines(viewer)
        << "\nhost:\n" << extraDisplayLines(host);

    // ---- both end in order ----
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}
