// The host's cursor tracking against a real X server: a window under the pointer changes its
// cursor to theme cursors, the running tracker samples the X cursor, classifies it, and a
// viewer over a loopback peer connection receives the new kinds and the theme's own bitmaps.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/cursor_tracking.h"
#include "support/private_xserver.h"
#include "test_cursor_support.h"
#include "test_session_support.h"

// After gtest and the project headers, whose names the X headers' macros ("None", "Status")
// would break.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace cs = quorvin::cursor_shape;
namespace qp = quorvin::platform;
using json = nlohmann::json;
using quorvin::test::CursorViewerEnd;
using quorvin::test::PrivateXServer;
using Peer = CursorTrackingTestPeer;

namespace {

// Generous: a sanitizer build on two loaded cores, a peer connection and an X round trip.
constexpr auto kWait = std::chrono::seconds(60);

class CursorTrackingX11 : public ::testing::Test {
protected:
    void SetUp() override {
        PrivateXServer& server = PrivateXServer::shared();
        if (!server.ok()) GTEST_SKIP() << "no private Xvfb: " << server.startError();
        x_ = XOpenDisplay(server.name().c_str());
        ASSERT_NE(x_, nullptr);
        // A window under the pointer: without a window manager the cursor shown is the one the
        // window under the pointer defines.
        window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 400, 300, 0, 0, 0);
        XMapRaised(x_, window_);
        XSync(x_, False);
        XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, 200, 150);
        XSync(x_, False);

        source_ = qp::linux_backend::makeCursorSource(server.name());
        qp::installCursorSource(source_);
        displays_->set({qp::headless::makeDisplay(11, 1920, 1080, true)});
        qp::installDisplayInventory(displays_);
        host_ = std::make_unique<HostController>();
    }
    void TearDown() override {
        if (host_) {
            Peer::stop(*host_);
            host_->stop();
            host_.reset();
        }
        viewer_.reset();
        qp::installCursorSource(nullptr);
        qp::installDisplayInventory(nullptr);
        for (Cursor c : cursors_) XFreeCursor(x_, c);
        if (window_) XDestroyWindow(x_, window_);
        if (x_) XCloseDisplay(x_);
    }

    // The first of `names` the cursor theme has, loaded; None when it has none of them.
    Cursor loadThemeCursor(std::initializer_list<const char*> names, std::string& loaded) {
        for (const char* name : names) {
            const Cursor c = XcursorLibraryLoadCursor(x_, name);
            if (c == None) continue;
            cursors_.push_back(c);
            loaded = name;
            return c;
        }
        return None;
    }
    void defineCursor(Cursor c) {
        XDefineCursor(x_, window_, c);
        XSync(x_, False);
    }
    // The viewer's bytes of the theme's image of `name`, as the server shows it.
    std::vector<uint8_t> themeBitmap(const std::string& name) {
        const auto image = source_->themeImage(name, source_->defaultThemeSize());
        if (!image) return {};
        return cs::BgraFromPremultipliedArgb(image->argb.data(), image->argb.size());
    }

    CursorViewerEnd& addViewer() {
        viewer_ = std::make_unique<CursorViewerEnd>();
        EXPECT_TRUE(viewer_->waitOpen());
        quorvin::test::addSession(*host_, "a");
        quorvin::test::withSession(*host_, "a", [&](ViewerSession& s) {
            s.channels = viewer_->takeHostEnd();
            s.displayIndex = 0;
            s.streaming = true;
            s.cursorShapeV1 = true;
        });
        return *viewer_;
    }

    // The kinds the viewer was told, in order, each repeat and "unknown" (no sample yet) left out.
    std::vector<std::string> kindsReceived() const {
        std::vector<std::string> kinds;
        for (const json& m : viewer_->input()) {
            if (m.value("type", "") != cs::kMsgRemoteCursor) continue;
            const std::string kind = m.value(cs::kFieldCursorKind, "");
            if (kind != "unknown" && (kinds.empty() || kinds.back() != kind)) kinds.push_back(kind);
        }
        return kinds;
    }
    // The last "remote-cursor" message that names `kind`.
    json lastOfKind(const std::string& kind) const {
        json found;
        for (const json& m : viewer_->input())
            if (m.value("type", "") == cs::kMsgRemoteCursor && m.value(cs::kFieldCursorKind, "") == kind) found = m;
        return found;
    }

    Display* x_ = nullptr;
    Window window_ = 0;
    std::vector<Cursor> cursors_;
    std::shared_ptr<qp::CursorSource> source_;
    std::shared_ptr<qp::headless::ScriptedDisplays> displays_ = std::make_shared<qp::headless::ScriptedDisplays>();
    std::unique_ptr<HostController> host_;
    std::unique_ptr<CursorViewerEnd> viewer_;
};

TEST_F(CursorTrackingX11, ViewerSeesTheWindowsCursorChangeFromIBeamToHandWithTheThemesBitmaps) {
    std::string textName, handName;
    const Cursor text = loadThemeCursor({"text", "xterm"}, textName);
    const Cursor hand = loadThemeCursor({"pointer", "hand2"}, handName);
    // scripts/packages.txt installs adwaita-icon-theme; only a machine without it lands here.
    if (text == None || hand == None)
        GTEST_SKIP() << "no X cursor theme with an I-beam and a hand cursor (adwaita-icon-theme missing)";
    const std::vector<uint8_t> textBitmap = themeBitmap(textName);
    const std::vector<uint8_t> handBitmap = themeBitmap(handName);
    ASSERT_FALSE(textBitmap.empty());
    ASSERT_FALSE(handBitmap.empty());
    ASSERT_NE(textBitmap, handBitmap);

    CursorViewerEnd& v = addViewer();
    defineCursor(text);
    Peer::start(*host_);

    ASSERT_TRUE(v.waitInputWhere([](const json& m) { return m.value(cs::kFieldCursorKind, "") == "ibeam"; }, kWait))
        << "kinds so far: " << json(kindsReceived()).dump();
    ASSERT_TRUE(v.waitShapeWhere([&](const CursorViewerEnd::Shape& s) { return s.shape.pixels == textBitmap; }, kWait));
    const json ibeam = lastOfKind("ibeam");
    EXPECT_EQ(ibeam["displayIndex"], 0);
    EXPECT_EQ(ibeam["visible"], true);

    defineCursor(hand);
    ASSERT_TRUE(
        v.waitInputWhere([](const json& m) { return m.value(cs::kFieldCursorKind, "") == "pointing-hand"; }, kWait))
        << "kinds so far: " << json(kindsReceived()).dump();
    ASSERT_TRUE(v.waitShapeWhere([&](const CursorViewerEnd::Shape& s) { return s.shape.pixels == handBitmap; }, kWait));
    Peer::stop(*host_);

    // Nothing but the two cursors the window defined, in the order it defined them.
    EXPECT_EQ(kindsReceived(), (std::vector<std::string>{"ibeam", "pointing-hand"}));
    const json pointing = lastOfKind("pointing-hand");
    EXPECT_GT(pointing["cursorKindRevision"].get<uint64_t>(), ibeam["cursorKindRevision"].get<uint64_t>());
    EXPECT_GT(pointing["shapeRevision"].get<uint64_t>(), ibeam["shapeRevision"].get<uint64_t>());
    // Each bitmap the viewer assembled was one of the two, the I-beam first, and the state
    // message points at the hand's revision.
    const auto shapes = v.shapes();
    ASSERT_GE(shapes.size(), 2u);
    EXPECT_EQ(shapes.front().shape.pixels, textBitmap);
    EXPECT_EQ(shapes.back().shape.pixels, handBitmap);
    EXPECT_EQ(shapes.back().shape.revision, pointing["shapeRevision"].get<uint64_t>());
    EXPECT_EQ(shapes.back().display, 0);
    EXPECT_EQ(v.rejected(), 0);
    // The position is the bitmap's top-left corner: the pointer less the hot spot.
    EXPECT_EQ(pointing["x"].get<int>(), 200 - int(shapes.back().shape.hotspotX));
    EXPECT_EQ(pointing["y"].get<int>(), 150 - int(shapes.back().shape.hotspotY));
}

}  // namespace
