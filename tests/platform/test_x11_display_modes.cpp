// The X11 display modes against a private Xorg with the dummy video driver, which (unlike Xvfb)
// has real modes: the modes of a display's output, a switch that really changes the screen, the
// mode changer matching and restoring through it, and the display-events drain that delivers
// the events of a change before the changer's caller lets go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/resolution_manager.h"
#include "platform/display_events.h"
#include "platform/display_modes.h"
#include "platform/linux/linux_platform.h"
#include "support/private_xserver.h"
#include "support/temp_dir.h"

using namespace quorvin::platform;
using quorvin::test::PrivateXServer;

namespace {

// One dummy Xorg for the whole file: its start is the slow part.
class DummyXorg {
public:
    static DummyXorg& get() {
        static DummyXorg x;
        return x;
    }
    const PrivateXServer& server() const { return *server_; }
    bool ok() const { return server_ && server_->ok(); }

private:
    DummyXorg()
        : server_(PrivateXServer::dummyXorg(QUORVIN_SOURCE_DIR "/tests/platform/dummy_xorg.conf",
                                            dir_.path() + "/xorg.log")) {}
    quorvin::test::TempDir dir_;
    std::unique_ptr<PrivateXServer> server_;
};

class X11DisplayModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.server().startError();
        inventory = linux_backend::makeDisplayInventory(x.server().name());
        modes = linux_backend::makeDisplayModes(x.server().name());
        auto displays = inventory->activeDisplays();
        ASSERT_FALSE(displays.empty());
        main = displays.front();
    }
    void TearDown() override {
        // Every test starts from the configured 1920 x 1080.
        x.server().run({"xrandr", "--output", "DUMMY0", "--mode", "1920x1080"});
        installDisplayModes(nullptr);
    }
    int mainWidth() { return inventory->activeDisplays().front().width; }

    DummyXorg& x = DummyXorg::get();
    std::shared_ptr<DisplayInventory> inventory;
    std::shared_ptr<DisplayModes> modes;
    DisplayIdentity main;
};

TEST_F(X11DisplayModesTest, TheOutputsModesAreListedAndASwitchIsReal) {
    const auto current = modes->currentMode(main.displayId);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 1920);
    EXPECT_EQ(current->height, 1080);
    const auto all = modes->allModes(main.displayId);
    ASSERT_TRUE(all);
    auto find = [&](int w, int h) {
        return std::find_if(all->begin(), all->end(), [&](const DisplayMode& m) { return m.width == w && m.height == h; });
    };
    ASSERT_NE(find(1280, 720), all->end());
    ASSERT_NE(find(1440, 1000), all->end());
    EXPECT_GT(find(1280, 720)->refreshHz, 50.0);

    ASSERT_TRUE(modes->setMode(main.displayId, *find(1280, 720)).ok());
    EXPECT_EQ(modes->currentMode(main.displayId)->width, 1280);
    EXPECT_EQ(mainWidth(), 1280);
    // Growing again needs the screen grown first.
    ASSERT_TRUE(modes->setMode(main.displayId, *current).ok());
    EXPECT_EQ(mainWidth(), 1920);
    // An unknown display or a mode the output does not offer is refused.
    EXPECT_FALSE(modes->currentMode(0x7fffffff));
    DisplayMode bogus = *current;
    bogus.id = 0x7fffffff;
    EXPECT_FALSE(modes->setMode(main.displayId, bogus).ok());
}

TEST_F(X11DisplayModesTest, TheChangerMatchesAndRestoresTheRealDisplay) {
    installDisplayModes(modes);
    ResolutionManager manager;
    const auto r = manager.matchDisplays({main.displayId}, ResolutionRequest{1000, 700, "logical-points", 1.0, ""});
    ASSERT_EQ(r.displays.size(), 1u);
    EXPECT_EQ(r.aggregate, "applied");
    EXPECT_EQ(r.displays[0].currentWidth, 1440);
    EXPECT_EQ(r.displays[0].currentHeight, 1000);
    EXPECT_EQ(mainWidth(), 1440);
    bool restoredAny = false;
    EXPECT_EQ(manager.restoreAll(&restoredAny).status, "restored");
    EXPECT_TRUE(restoredAny);
    EXPECT_EQ(mainWidth(), 1920);
}

struct EventLog {
    static void callback(uint32_t displayId, uint32_t flags, void* self) {
        auto* log = static_cast<EventLog*>(self);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->events.emplace_back(displayId, flags);
    }
    bool saw(uint32_t displayId, uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& e) { return e.first == displayId && (e.second & flags) == flags; });
    }
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> events;
};

TEST_F(X11DisplayModesTest, ADrainDeliversTheEventsOfAChangeMadeBeforeIt) {
    auto events = linux_backend::makeDisplayEvents(x.server().name());
    EventLog log;
    ASSERT_EQ(events->registerCallback(&EventLog::callback, &log), 0);
    const auto all = modes->allModes(main.displayId);
    ASSERT_TRUE(all);
    const auto small = std::find_if(all->begin(), all->end(),
                                    [](const DisplayMode& m) { return m.width == 1280 && m.height == 720; });
    ASSERT_NE(small, all->end());
    ASSERT_TRUE(modes->setMode(main.displayId, *small).ok());
    events->drain();
    // Delivered before drain returned: a caller that raised its own-change counter around the
    // change and the drain recognises it as its own.
    EXPECT_TRUE(log.saw(main.displayId, kDisplaySetMode));
    events->unregisterCallback(&EventLog::callback, &log);
}

}  // namespace
