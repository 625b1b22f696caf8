// Viewer-requested display modes against a real X server with real modes (a private Xorg with
// the dummy video driver): a viewer's match switches the real mode and its stream restarts at
// the new size, its restore and its leaving put the original mode back, and changes made from
// outside with xrandr (a mode, a display added and removed) rebuild the streaming session,
// moving a session off a removed display to the main one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/display_events.h"
#include "platform/display_inventory.h"
#include "platform/display_modes.h"
#include "platform/linux/linux_platform.h"
#include "platform/screen_source.h"
#include "support/private_xserver.h"
#include "test_capture_pipeline_support.h"
#include "test_display_modes_support.h"

using nlohmann::json;

using DisplayModesX11TestPeer = DisplayModesTestPeer;

namespace quorvin::test {
namespace {

class DisplayModesX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server && server->ok()) << (server ? server->startError() : std::string("no server"));
        const std::string name = server->name();
        platform::installDisplayInventory(platform::linux_backend::makeDisplayInventory(name));
        platform::installDisplayModes(platform::linux_backend::makeDisplayModes(name));
        platform::installDisplayEvents(platform::linux_backend::makeDisplayEvents(name));
        platform::installScreenSource(platform::linux_backend::makeScreenSource(name));
        HostControllerTestPeer::capture(*host).stun = {"127.0.0.1", stun.port(), 3000};
        // The dummy driver switches at once; a short settle keeps the test quick.
        DisplayModesX11TestPeer::state(*host).rebuildSettleMs.store(100);
        // The host's own registration is made by init(), which would also start signaling.
        DisplayModesTestPeer::registerDisplayEvents(*host);
        host->setAllowRemoteResolutionChange(true);
    }
    void TearDown() override {
        if (host) {
            DisplayModesTestPeer::unregisterDisplayEvents(*host);
            host->stop();
        }
        host.reset();
        if (server && server->ok()) {
            server->run({"xrandr", "--output", "DUMMY1", "--off"});
            server->run({"xrandr", "--output", "DUMMY0", "--mode", "1920x1080"});
        }
        platform::installScreenSource(nullptr);
        platform::installDisplayEvents(nullptr);
        platform::installDisplayModes(nullptr);
        platform::installDisplayInventory(nullptr);
    }
    void addStreamingViewer(const std::string& id, int display = -1) {
        addSession(*host, id);
        withSession(*host, id, [&](ViewerSession& s) {
            s.channels = std::make_unique<DataChannelManager>(true);
            s.serverSeenAddress = "127.0.0.1";
            s.displayIndex = display;
        });
        HostControllerTestPeer::pipeline(*host).start(id);
    }
    int mainWidth() {
        auto d = platform::displayInventory()->activeDisplays();
        return d.empty() ? 0 : d.front().width;
    }
    int captureOf(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::sessions(*host).byId.at(id)->captureId;
    }
    int displayOf(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::sessions(*host).byId.at(id)->displayIndex;
    }
    // The last message of that type the viewer got.
    json last(const std::string& id, const std::string& type) {
        json out = json::object();
        for (const auto& m : sent.of(id)) {
            if (m.value("type", "") == type) out = m;
        }
        return out;
    }
    // Frames of that size reach the session's capture.
    bool streamsAt(const std::string& id, int width, int height) {
        return eventually([&] {
            const int captureId = captureOf(id);
            if (captureId < 0) return false;
            int frameWidth = 0, frameHeight = 0;
            CaptureGetFrameSize(captureId, frameWidth, frameHeight);
            return frameWidth == width && frameHeight == height && CaptureGetStats(captureId).contentFrames > 0;
        });
    }
    // How many displays the last display list the viewer got names (-1: none got).
    int displaysSent(const std::string& id) {
        const json list = last(id, "display-list");
        return list.contains("displays") ? static_cast<int>(list["displays"].size()) : -1;
    }
    bool handlerScheduled() { return DisplayModesX11TestPeer::state(*host).externalChange->scheduled(); }
    void sendControl(const std::string& id, const json& message) {
        HostControllerTestPeer::controlMessage(*host, id, message);
    }

    static std::unique_ptr<PrivateXServer>& sharedServer() {
        static TempDir dir;
        static std::unique_ptr<PrivateXServer> s =
            PrivateXServer::dummyXorg(QUORVIN_SOURCE_DIR "/tests/platform/dummy_xorg.conf", dir.path() + "/xorg.log");
        return s;
    }

    std::unique_ptr<PrivateXServer>& server = sharedServer();
    FakeStunServer stun;
    ViewerMessageLog sent;
    TempDir dir;
    ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    std::unique_ptr<HostController> host = std::make_unique<HostController>();
    // The viewers' session ids, new in every test: the host ignores a session id's end for a
    // while after its first one, process-wide, so an id ended by an earlier test (or an earlier
    // repetition) would not be torn down when ended again.
    const std::string v = freshSessionId("v");
    const std::string w = freshSessionId("w");

private:
    static std::string freshSessionId(const char* name) {
        static std::atomic<int> next{0};
        return std::string("display-modes-") + name + "-" + std::to_string(next.fetch_add(1));
    }
};

TEST_F(DisplayModesX11Test, AViewersMatchSwitchesTheRealModeUntilItRestoresOrLeaves) {
    addStreamingViewer(v);
    ASSERT_TRUE(streamsAt(v, 1920, 1080));

    sendControl(v, {{"type", "viewer-screen"}, {"width", 1000}, {"height", 700}, {"matchRequested", true}});
    EXPECT_EQ(mainWidth(), 1440);
    EXPECT_EQ(last(v, "use-encoded-video").value("width", 0), 1440);
    EXPECT_EQ(last(v, "resolution-state").value("reason", ""), "applied");
    EXPECT_TRUE(streamsAt(v, 1440, 1000));
    // Our own change was not taken for someone else's.
    ASSERT_TRUE(eventually([&] { return !handlerScheduled(); }));
    EXPECT_NE(last(v, "resolution-state").value("reason", ""), "external-display-change");

    // A rebuild this soon after the last one waits its turn in the session's lane.
    sendControl(v, {{"type", "restore-resolution"}});
    ASSERT_TRUE(eventually([&] { return last(v, "resolution-state").value("reason", "") == "restored"; }));
    EXPECT_EQ(mainWidth(), 1920);
    EXPECT_TRUE(streamsAt(v, 1920, 1080));

    // Again, and this time the viewer leaves.
    sendControl(v, {{"type", "viewer-screen"}, {"width", 1280}, {"height", 720}});
    ASSERT_TRUE(eventually([&] { return mainWidth() == 1280; }));
    host->disconnectSession(v);
    ASSERT_TRUE(eventually([&] { return HostControllerTestPeer::sessionCount(*host) == 0; }));
    ASSERT_TRUE(eventually([&] { return mainWidth() == 1920; }));
}

TEST_F(DisplayModesX11Test, TheHostsStopPutsTheModeBack) {
    addStreamingViewer(v);
    sendControl(v, {{"type", "viewer-screen"}, {"width", 1280}, {"height", 720}});
    ASSERT_EQ(mainWidth(), 1280);
    host->stop();
    EXPECT_EQ(mainWidth(), 1920);
}

TEST_F(DisplayModesX11Test, OutsideChangesRebuildTheStreamAndMoveSessionsOffARemovedDisplay) {
    addStreamingViewer(v);
    ASSERT_TRUE(streamsAt(v, 1920, 1080));
    sent.clear();
    ASSERT_EQ(server->run({"xrandr", "--output", "DUMMY0", "--mode", "1280x720"}), 0);
    ASSERT_TRUE(eventually([&] { return last(v, "resolution-state").value("reason", "") == "external-display-change"; }));
    EXPECT_EQ(last(v, "use-encoded-video").value("width", 0), 1280);
    EXPECT_TRUE(streamsAt(v, 1280, 720));

    // A second display appears; a second viewer watches it, then it goes.
    ASSERT_EQ(server->run({"xrandr", "--addmode", "DUMMY1", "1280x720"}), 0);
    ASSERT_EQ(server->run({"xrandr", "--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"}), 0);
    // The host has rebuilt the stream for the new layout and has no handler left to run: the
    // next viewer starts on a settled host. (No handler scheduled alone is no sign: the notice
    // may not have been raised yet.)
    ASSERT_TRUE(eventually([&] { return displaysSent(v) == 2 && !handlerScheduled(); }));
    ASSERT_EQ(platform::displayInventory()->activeDisplays().size(), 2u);
    addStreamingViewer(w, 1);
    ASSERT_EQ(displayOf(w), 1);
    ASSERT_TRUE(streamsAt(w, 1280, 720));
    sent.clear();
    ASSERT_EQ(server->run({"xrandr", "--output", "DUMMY1", "--off"}), 0);
    // The report of this change: the rebuild that sent it read the display gone.
    ASSERT_TRUE(eventually([&] {
        return displaysSent(w) == 1 && last(w, "resolution-state").value("reason", "") == "external-display-change";
    }));
    const json switched = last(w, "screen-switched");
    EXPECT_EQ(switched.value("reason", ""), "primary-display-missing");
    EXPECT_EQ(switched.value("previousIndex", -1), 1);
    EXPECT_EQ(displayOf(w), 0);
    EXPECT_EQ(captureOf(w), captureOf(v));
    EXPECT_TRUE(last(v, "screen-switched").empty());
}

}  // namespace
}  // namespace quorvin::test
