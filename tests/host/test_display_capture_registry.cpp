// The registry of shared display captures on the real capture engine, fed by the manual
// synthetic screen of two scripted displays: one capture per display however many sessions
// take it, reference counts that only the last release brings to a stop, and entries its
// owners seeded or stopped themselves kept as they left them.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "host/display_capture_registry.h"
#include "test_capture_pipeline_support.h"

using quorvin::test::CapturePipelineTest;

namespace {

// The capture pipeline's displays and screen with a registry of the test's own: nothing of the
// fixture's host touches it.
class DisplayCaptureRegistryTest : public CapturePipelineTest {
protected:
    void TearDown() override {
        registry.drain();
        CapturePipelineTest::TearDown();
    }
    std::optional<quorvin::host::DisplayCaptureRegistry::Entry> entry(int display) { return registry.entry(display); }
    size_t registrySize() { return registry.size(); }

    quorvin::host::DisplayCaptureRegistry registry{
        {[] { return quorvin::platform::displayInventory()->activeDisplays(); }, {}}};
};

}  // namespace

TEST_F(DisplayCaptureRegistryTest, TheRegistryStartsADisplaysCaptureOnceAndStopsItWithTheLastReference) {
    const auto first = registry.acquire(0);
    const auto second = registry.acquire(0);
    ASSERT_GE(first.captureId, 0);
    EXPECT_TRUE(first.started);
    EXPECT_FALSE(second.started);
    EXPECT_EQ(second.captureId, first.captureId);
    EXPECT_EQ(second.width, kWidth0);
    EXPECT_EQ(entry(0)->refCount, 2);
    EXPECT_EQ(gate->entered(), 1);

    std::vector<int> stopping;
    registry.release(0, first.captureId, [&](int id) { stopping.push_back(id); });
    EXPECT_TRUE(stopping.empty());
    EXPECT_TRUE(capturesRunning(1));
    registry.release(0, first.captureId, [&](int id) { stopping.push_back(id); });
    EXPECT_EQ(stopping, std::vector<int>{first.captureId});
    EXPECT_FALSE(entry(0));
    EXPECT_TRUE(capturesRunning(0));
    registry.release(0, first.captureId, [&](int id) { stopping.push_back(id); });  // not in the registry: only logs
    EXPECT_EQ(stopping.size(), 1u);

    // A display the host does not have is refused before any capture is started.
    for (int display : {2, -1}) {
        const auto none = registry.acquire(display);
        EXPECT_EQ(none.captureId, -1) << display;
        EXPECT_EQ(none.displayIndex, -1) << display;
    }
    EXPECT_EQ(gate->entered(), 1);
}

TEST_F(DisplayCaptureRegistryTest, TheRegistryKeepsEntriesItDidNotStartAsTheirOwnersLeftThem) {
    // A seed takes a display only when it has no entry at all, a placeholder included.
    EXPECT_TRUE(registry.seed(1, -1, 0, 0, 0));
    EXPECT_FALSE(registry.seed(1, 77, kWidth1, kHeight1, 2));
    EXPECT_EQ(entry(1)->captureId, -1);
    // An acquire fills the placeholder with a capture of its own.
    const auto acquired = registry.acquire(1);
    ASSERT_GE(acquired.captureId, 0);
    EXPECT_EQ(entry(1)->captureId, acquired.captureId);
    EXPECT_EQ(entry(1)->refCount, 1);
    // A forget with an older id leaves the newer entry; the right id removes it (its owner
    // stops the capture itself).
    registry.forget(1, acquired.captureId - 1);
    EXPECT_TRUE(entry(1));
    registry.forget(1, acquired.captureId);
    EXPECT_FALSE(entry(1));
    EXPECT_EQ(synthetic->streamsRunning(), 1);
    CaptureStop(acquired.captureId);

    // The drain stops what the registry holds, placeholders aside.
    EXPECT_TRUE(registry.seed(0, -1, 0, 0, 0));
    const auto held = registry.acquire(0);
    registry.acquire(0);
    ASSERT_GE(held.captureId, 0);
    EXPECT_TRUE(registry.seed(1, -1, 0, 0, 0));
    registry.drain();
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
}

TEST_F(DisplayCaptureRegistryTest, TwoSessionsAskingForOneDisplayAtOnceShareOneCaptureUntilBothLeave) {
    // The first acquire is held inside the capture's start; the second (another session's
    // start on another thread) waits for it and then takes a second reference.
    gate->close();
    auto first = std::async(std::launch::async, [&] { return registry.acquire(0); });
    ASSERT_TRUE(gate->waitEntered(1));
    auto second = std::async(std::launch::async, [&] { return registry.acquire(0); });
    gate->open();
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_GE(a.captureId, 0);
    EXPECT_EQ(b.captureId, a.captureId);
    EXPECT_TRUE(a.started);
    EXPECT_FALSE(b.started);
    EXPECT_EQ(gate->entered(), 1) << "one capture for the display";
    EXPECT_EQ(entry(0)->refCount, 2);
    EXPECT_EQ(registry.captureIdOf(0), a.captureId);
    EXPECT_EQ(registry.captureIdOf(1), -1);

    // Another display is a capture of its own with its own count.
    const auto other = registry.acquire(1);
    ASSERT_GE(other.captureId, 0);
    EXPECT_NE(other.captureId, a.captureId);
    EXPECT_EQ(other.width, kWidth1);
    EXPECT_EQ(entry(1)->refCount, 1);
    EXPECT_TRUE(capturesRunning(2));

    // The first session leaves: the capture stays for the second.
    registry.release(0, a.captureId);
    EXPECT_EQ(entry(0)->refCount, 1);
    EXPECT_EQ(registry.captureIdOf(0), a.captureId);
    EXPECT_TRUE(capturesRunning(2));
    // The second leaves: display 0's capture stops, display 1's is untouched.
    std::vector<int> stopping;
    registry.release(0, a.captureId, [&](int id) { stopping.push_back(id); });
    EXPECT_EQ(stopping, std::vector<int>{a.captureId});
    EXPECT_EQ(registry.captureIdOf(0), -1);
    EXPECT_EQ(entry(1)->refCount, 1);
    EXPECT_TRUE(capturesRunning(1));
    registry.release(1, other.captureId);
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
}
