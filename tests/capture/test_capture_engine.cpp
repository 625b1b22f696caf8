// The capture engine end to end on the synthetic screen: targets streaming to loopback receivers,
// per-target pause and keyframes, ids, unknown ids, refused destinations, the frame-rate rules
// and stopping while everything runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture_test_support.h"
#include "transport/frame_sender.h"

using quorvin::test::decodeLuma;
using quorvin::test::StreamReceiver;
using quorvin::test::SyntheticDesktop;
using quorvin::test::waitUntil;
using Script = quorvin::platform::headless::SyntheticScreen::Script;

namespace {

// Both sizes are even, so rounding down to even leaves them as they are. The fallback test adds 1
// to each and expects 321x181 to be reported as 320x180.
constexpr int kW = 320, kH = 180;

// Serves as the tests' clock: they take one reading, wait for a higher one, and so tell a
// streaming target from a held one without sleeping for a fixed time.
uint64_t submitted(int id, const std::string& target) { return CaptureGetTargetInfo(id, target).framesSubmitted; }

// Collects the keyframe reports of one capture. The callback holds a pointer to this object, so it
// has to outlive the capture: declare it before the start and stop the capture before it goes out
// of scope.
struct IdrEvents {
    std::mutex mutex;
    std::vector<std::tuple<std::string, uint32_t, std::string>> events;
    CaptureCallbacks callbacks() {
        CaptureCallbacks c;
        // The tuple keeps the callback's argument order: target, size in bytes, reason. The checks
        // read it back by index.
        c.onIdrFired = [this](const std::string& t, uint32_t bytes, const std::string& reason) {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(t, bytes, reason);
        };
        return c;
    }
    // The result is copied while the lock is still held, so a test can poll it while a callback
    // appends.
    auto copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// The rate is passed on unchanged, even 0, because the frame-rate test relies on the engine itself
// handling that value.
int startCapture(const CaptureCallbacks& callbacks = {}, uint32_t fps = 60) {
    CaptureStartOpts opts;
    opts.fps = fps;
    opts.callbacks = callbacks;
    return CaptureStart(opts);
}

}  // namespace

TEST(CaptureEngine, TwoTargetsEachReceiveTheirOwnStreamStartingWithADecodableKeyframe) {
    SyntheticDesktop desktop(kW, kH);
    const int id = startCapture();
    ASSERT_GT(id, 0);
    StreamReceiver a, b;
    ASSERT_GT(CaptureAddUdpTarget(id, "viewer-a", 0, 4'000'000, 60), 0);
    ASSERT_GT(CaptureAddUdpTarget(id, "viewer-b", 0, 2'000'000, 60), 0);
    // Adding a target names no address, so pointing it at its receiver is a separate step that has
    // to follow the add.
    ASSERT_TRUE(aimTargetAt(id, "viewer-a", a));
    ASSERT_TRUE(aimTargetAt(id, "viewer-b", b));
    // Five frames on each of the two streams are also what the totals further down rest on: at
    // least 10 encoded frames, and at least 2 keyframes because each stream opens with its own.
    ASSERT_TRUE(waitUntil([&] { return a.frameCount() >= 5 && b.frameCount() >= 5; }));

    for (StreamReceiver* r : {&a, &b}) {
        const auto frames = r->frames();
        // This has to hold before decoding: a picture that refers to earlier ones could not be
        // decoded from this one frame.
        ASSERT_TRUE(frames.front().isKeyframe);
        EXPECT_EQ(frames.front().width, kW);
        EXPECT_EQ(frames.front().height, kH);
        const auto luma = decodeLuma(frames.front().data);
        // An ASSERT rather than an EXPECT, since the loop below indexes the luma plane with kW as
        // its row length and kH as its limit.
        ASSERT_EQ(luma.width, kW);
        ASSERT_EQ(luma.height, kH);
        // Below the changing band the pattern is the same in every frame.
        double err = 0;
        int n = 0;
        // The first row is 180 / 4 + 16 = 61: the top quarter is 45 rows, and 16 more keep coding
        // errors at the band's edge out of the average. Steps of 7 and 5 give 17 rows by 64
        // columns, 1088 samples.
        for (int y = kH / 4 + 16; y < kH; y += 7)
            for (int x = 0; x < kW; x += 5) {
                err += std::abs(int(luma.y[y * kW + x]) -
                                int(quorvin::platform::headless::SyntheticScreen::lumaAt(x, y, 0, kW, kH, 0.25)));
                ++n;
            }
        // The limit is on the mean absolute difference per sample. It leaves room for lossy
        // coding, which rarely gives back exact values, while a wrong or shifted picture would
        // differ by far more.
        EXPECT_LT(err / n, 4.0) << "the decoded keyframe does not show the pattern";
    }
    const CaptureStats stats = CaptureGetStats(id);
    EXPECT_GE(stats.encodedFrames, 10u);
    EXPECT_GE(stats.keyframes, 2u);
    EXPECT_GT(stats.contentFrames, 0u);
    EXPECT_EQ(stats.skippedFrames, 0u);
    EXPECT_GT(CaptureGetUdpTarget(id, "viewer-a")->sender.snapshotNonDestructive().framesSent, 0u);
    EXPECT_GT(CaptureGetUdpTarget(id, "viewer-b")->sender.snapshotNonDestructive().framesSent, 0u);
    int w = 0, h = 0;
    CaptureGetFrameSize(id, w, h);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    CaptureStop(id);
}

TEST(CaptureEngine, PauseAndKeyframeRequestsActOnOneTargetOnly) {
    SyntheticDesktop desktop(kW, kH);
    IdrEvents idr;
    const int id = startCapture(idr.callbacks());
    ASSERT_GT(id, 0);
    // One receiver is enough for both targets, because this test goes by the engine's counters and
    // never looks at the received frames.
    StreamReceiver sink;
    for (const char* t : {"a", "b"}) {
        ASSERT_GT(CaptureAddUdpTarget(id, t, 0, 1'000'000, 60), 0);
        ASSERT_TRUE(aimTargetAt(id, t, sink));
    }
    // Both targets must be streaming before the pause, otherwise a target that never started would
    // pass as a paused one.
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "a") >= 3 && submitted(id, "b") >= 3; }));

    CapturePauseUdpTarget(id, "a", true);
    EXPECT_TRUE(CaptureGetTargetInfo(id, "a").paused);
    // Let a tick that was already encoding finish, then "a" must stand still while "b" runs on.
    const uint64_t b0 = submitted(id, "b");
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "b") >= b0 + 2; }));
    const uint64_t a1 = submitted(id, "a");
    const uint64_t b1 = submitted(id, "b");
    // The time is measured in frames of "b", so a slow machine only makes the test longer. With b1
    // at 12 the wait ends at 22, and "a" must still be at a1 after those ten frames.
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "b") >= b1 + 10; }));
    EXPECT_EQ(submitted(id, "a"), a1);
    CapturePauseUdpTarget(id, "a", false);
    // Any count above a1 shows that resuming works, since a1 was read after the pause had taken
    // hold.
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "a") > a1; }));

    // The first keyframe of each new encoder carried no reason: nothing was reported yet.
    EXPECT_TRUE(idr.copy().empty());
    CaptureRequestTargetKeyframe(id, "b", "manual-test");
    EXPECT_TRUE(CaptureGetTargetInfo(id, "b").forceIdr);
    EXPECT_FALSE(CaptureGetTargetInfo(id, "a").forceIdr);
    ASSERT_TRUE(waitUntil([&] { return !idr.copy().empty(); }));
    // One more tick's worth of frames, so a second (wrong) report would have shown up.
    const uint64_t b2 = submitted(id, "b");
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "b") >= b2 + 3; }));
    const auto events = idr.copy();
    // Has to stop the test on failure, because the checks below read the first element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<0>(events[0]), "b");
    EXPECT_GT(std::get<1>(events[0]), 0u);
    EXPECT_EQ(std::get<2>(events[0]), "manual-test");
    // The reason is used up by its report, so it is no longer there for a later keyframe to carry.
    EXPECT_TRUE(CaptureGetTargetInfo(id, "b").idrReason.empty());
    CaptureStop(id);
}

TEST(CaptureEngine, IdsRiseAndAreNeverReusedAndStoppingTwiceIsHarmless) {
    SyntheticDesktop desktop(kW, kH);
    const int first = startCapture();
    ASSERT_GT(first, 0);
    CaptureStop(first);
    // Stopping an id that is already gone, and one that was never handed out, must both return
    // quietly. The start that follows shows the engine still works.
    CaptureStop(first);
    CaptureStop(987654);
    const int second = startCapture();
    // The first capture is gone by now, so its id would be free to hand out again. If it was 7,
    // this one must still be 8 or more, and a caller holding the old 7 can't reach the new
    // capture.
    EXPECT_GT(second, first);
    const int third = startCapture();
    EXPECT_GT(third, second);
    CaptureStop(second);
    CaptureStop(third);
    // A stopped capture answers like an unknown one, with a rate of 0.
    EXPECT_EQ(CaptureGetInstanceFps(second), 0u);
}

TEST(CaptureEngine, AStartThatCannotCaptureFailsAndLeavesNothing) {
    {
        // Each desktop lives in its own block, so the one scripted to fail is destroyed before the
        // next is created.
        SyntheticDesktop desktop(kW, kH, Script{.failStart = true});
        EXPECT_EQ(startCapture(), -1);
    }
    {
        SyntheticDesktop desktop(kW, kH);
        CaptureStartOpts opts;
        // Indexes count from 0, so with a single display 1 is the first one out of range.
        opts.displayIndex = 1;  // one display only
        EXPECT_EQ(CaptureStart(opts), -1);
        // With the display list emptied, a start with default options must fail as well.
        desktop.displays->set({});
        EXPECT_EQ(startCapture(), -1);
    }
}

TEST(CaptureEngine, UnknownCapturesAndTargetsGiveEmptyValuesAndChangeNothing) {
    SyntheticDesktop desktop(kW, kH);
    const int id = startCapture();
    ASSERT_GT(id, 0);
    ASSERT_GT(CaptureAddUdpTarget(id, "known", 0, 0, 30), 0);
    // The settings of the known target are taken before the loop, because the setters below return
    // nothing: a call that hit the wrong target shows only as a difference from these values.
    const auto before = CaptureGetTargetInfo(id, "known");
    const uint32_t fpsBefore = CaptureGetInstanceFps(id);

    struct Case {
        int capture;
        const char* target;
    };
    // The two ways a lookup can miss: a valid target name on a capture that doesn't exist, and a
    // valid capture without that target.
    for (const Case c : {Case{id + 1000, "known"}, Case{id, "nobody"}}) {
        SCOPED_TRACE(std::string("capture ") + std::to_string(c.capture) + " target " + c.target);
        EXPECT_EQ(CaptureGetUdpTarget(c.capture, c.target), nullptr);
        EXPECT_EQ(CaptureGetUdpTargetSocket(c.capture, c.target), -1);
        EXPECT_EQ(CaptureGetTargetPreEncodeSkips(c.capture, c.target), 0u);
        EXPECT_EQ(CaptureGetTargetCadenceSkips(c.capture, c.target), 0u);
        EXPECT_FALSE(CaptureGetTargetInfo(c.capture, c.target).found);
        EXPECT_FALSE(CaptureSetUdpTargetAddr(c.capture, c.target, "127.0.0.1", 9));
        // The values are chosen to leave a trace if they reach the known target: a bitrate of 1,
        // 240 fps, a pause and a 500 ms recovery window each change something that is compared
        // after the loop.
        CaptureSetTargetBitrate(c.capture, c.target, 1);
        CaptureSetTargetLinkBitrate(c.capture, c.target, 1);
        CaptureSetTargetFecOverhead(c.capture, c.target, 99);
        CaptureSetTargetFps(c.capture, c.target, 240);
        CaptureSetTargetCadenceFps(c.capture, c.target, 5);
        CaptureSetTargetVbv(c.capture, c.target, 7);
        CaptureSetTargetScrollVbv(c.capture, c.target, 1, 2);
        CaptureSetTargetContentClass(c.capture, c.target, 2);
        CaptureSetTargetDeadlinePacing(c.capture, c.target, 1, 50);
        CaptureClearTargetDeadlinePacing(c.capture, c.target);
        CapturePauseUdpTarget(c.capture, c.target, true);
        CaptureRequestTargetKeyframe(c.capture, c.target, "x");
        CaptureSetTargetRecoveryIdrPriority(c.capture, c.target, 500);
        CaptureClearTargetRecoveryProtect(c.capture, c.target, nullptr);
        CaptureSetTargetScrollIntent(c.capture, c.target);
        const int data[] = {0}, parity[] = {-1};
        CaptureHandleNackTarget(c.capture, c.target, 1, data, 1, parity, 1);
        CaptureRemoveUdpTarget(c.capture, c.target);
    }
    const CaptureStats unknown = CaptureGetStats(id + 1000);
    EXPECT_EQ(unknown.encodedFrames + unknown.keyframes + unknown.contentFrames, 0u);
    // Starting at -1 shows that the call writes both values. Left untouched, they would add up to
    // -2 and not 0.
    int w = -1, h = -1;
    CaptureGetFrameSize(id + 1000, w, h);
    EXPECT_EQ(w + h, 0);
    EXPECT_EQ(CaptureAddUdpTarget(id + 1000, "x", 0, 0, 30), -1);
    // An unknown target's rate never moved the capture's rate, and the known one is untouched.
    EXPECT_EQ(CaptureGetInstanceFps(id), fpsBefore);
    const auto after = CaptureGetTargetInfo(id, "known");
    EXPECT_EQ(after.bitrate, before.bitrate);
    EXPECT_EQ(after.fps, before.fps);
    EXPECT_FALSE(after.paused);
    // A recovery request raises this number when it opens an episode, so 0 means that the 500 ms
    // request above did not land here.
    EXPECT_EQ(after.protectSeq, 0u);
    CaptureStop(id);
}

TEST(CaptureEngine, OnlyUnicastIpv4WithAPortBecomesADestination) {
    SyntheticDesktop desktop(kW, kH);
    const int id = startCapture();
    ASSERT_GT(id, 0);
    ASSERT_GT(CaptureAddUdpTarget(id, "t", 0, 0, 30), 0);
    struct Case {
        const char* address;
        int port;
        bool accepted;
    };
    // Ports are accepted from 1 to 65535. 70000 has to be refused before it is narrowed to 16
    // bits, where it would turn into 4464. The addresses starting with 224 and 239 are multicast,
    // and "1.2.3" has only three of the four parts.
    const Case cases[] = {
        {"127.0.0.1", 5000, true},     {"10.1.2.3", 65535, true},   {"", 5000, false},
        {"not-an-address", 5000, false}, {"0.0.0.0", 5000, false},   {"255.255.255.255", 5000, false},
        {"224.0.0.1", 5000, false},    {"239.255.0.9", 5000, false}, {"127.0.0.1", 0, false},
        {"127.0.0.1", 70000, false},   {"127.0.0.1", -1, false},     {"1.2.3", 5000, false},
        {"::1", 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        // Start each case from a known destination, so a refusal visibly keeps it.
        ASSERT_TRUE(CaptureSetUdpTargetAddr(id, "t", "127.0.0.2", 4242));
        EXPECT_EQ(CaptureSetUdpTargetAddr(id, "t", c.address, c.port), c.accepted);
        // The address and port are read back in network byte order, hence the conversions before
        // they are compared.
        const sockaddr_in d = CaptureGetUdpTarget(id, "t")->sendState.destination();
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &d.sin_addr, text, sizeof text);
        if (c.accepted) {
            EXPECT_STREQ(text, c.address);
            EXPECT_EQ(ntohs(d.sin_port), c.port);
        } else {
            EXPECT_STREQ(text, "127.0.0.2");
            EXPECT_EQ(ntohs(d.sin_port), 4242);
        }
        // Holds for refused cases too: a refusal must neither replace the earlier destination nor
        // drop it.
        EXPECT_TRUE(CaptureGetUdpTarget(id, "t")->sendState.hasDestination.load());
    }
    CaptureStop(id);
}

TEST(CaptureEngine, FrameRateRules) {
    SyntheticDesktop desktop(kW, kH);
    // A zero rate would make the timer interval 1e9 / 0: it starts at 1 fps.
    const int slow = startCapture({}, 0);
    ASSERT_GT(slow, 0);
    EXPECT_EQ(CaptureGetInstanceFps(slow), 1u);
    CaptureStop(slow);

    const int id = startCapture({}, 30);
    ASSERT_GT(id, 0);
    ASSERT_GT(CaptureAddUdpTarget(id, "a", 0, 0, 30), 0);
    ASSERT_GT(CaptureAddUdpTarget(id, "b", 0, 0, 30), 0);
    CaptureSetTargetFps(id, "missing", 240);
    EXPECT_EQ(CaptureGetInstanceFps(id), 30u) << "an unknown target must not raise the capture's rate";
    CaptureSetTargetFps(id, "a", 90);
    // The capture runs at the highest rate among its targets, here max(90, 30).
    EXPECT_EQ(CaptureGetInstanceFps(id), 90u);
    CaptureSetTargetFps(id, "b", 45);
    // Still max(90, 45), so a change on the slower target doesn't show.
    EXPECT_EQ(CaptureGetInstanceFps(id), 90u);
    CaptureSetTargetFps(id, "a", 20);
    EXPECT_EQ(CaptureGetInstanceFps(id), 45u) << "lowering leaves the highest rate of the targets";
    // The first call leaves max(0, 45) = 45. After the second the highest rate is 0, which is not
    // applied, so the capture stays at 45.
    CaptureSetTargetFps(id, "a", 0);
    CaptureSetTargetFps(id, "b", 0);
    EXPECT_EQ(CaptureGetInstanceFps(id), 45u) << "every target at 0 must not reconfigure to 0 fps";
    CaptureStop(id);
}

TEST(CaptureEngine, TargetSettingsAndTheDerivedBuffer) {
    SyntheticDesktop desktop(kW, kH);
    const int id = startCapture();
    ASSERT_GT(id, 0);
    // No buffer given at 8 Mbit/s and 60 fps: at least one frame's worth, ceil(8000 / 60) kbit.
    ASSERT_GT(CaptureAddUdpTarget(id, "t", 0, 8'000'000, 60), 0);
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").effectiveVbvKbit, 134);
    EXPECT_TRUE(CaptureGetTargetInfo(id, "t").encoderReady);

    CaptureSetTargetLinkBitrate(id, "t", 0);
    EXPECT_GE(CaptureGetUdpTarget(id, "t")->sendState.linkBitrateBps.load(), 1000u) << "0 would divide the pacing plan";
    // The mode is brought into the range -1 to 1 before it is stored: 7 becomes 1 here, and -3
    // becomes -1 below.
    CaptureSetTargetDeadlinePacing(id, "t", 7, 80);
    EXPECT_EQ(CaptureGetUdpTarget(id, "t")->sendState.deadlinePacingMode.load(), 1);
    CaptureSetTargetDeadlinePacing(id, "t", -3, 0);
    EXPECT_EQ(CaptureGetUdpTarget(id, "t")->sendState.deadlinePacingMode.load(), -1);
    // A buffer that is set explicitly replaces the derived one, so 134 gives way to 300 although
    // bitrate and rate are unchanged.
    CaptureSetTargetVbv(id, "t", 300);
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").effectiveVbvKbit, 300);
    CaptureSetTargetCadenceFps(id, "t", 15);
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").cadenceFps, 15u);

    // Recovery windows: 0 ms does nothing; a second request only extends the open episode.
    CaptureSetTargetRecoveryIdrPriority(id, "t", 0);
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").protectSeq, 0u);
    // A window of 60 s can't run out while the test is still checking it. The number counts
    // episodes, not requests, so two requests in a row leave it at 1.
    CaptureSetTargetRecoveryIdrPriority(id, "t", 60'000);
    CaptureSetTargetRecoveryIdrPriority(id, "t", 60'000);
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").protectSeq, 1u);
    EXPECT_TRUE(CaptureGetTargetInfo(id, "t").protectOpen);
    // Ends the episode long before its 60 s are over, and closes the keyframe priority along with
    // the protection.
    CaptureClearTargetRecoveryProtect(id, "t", "host-reset");
    EXPECT_FALSE(CaptureGetTargetInfo(id, "t").protectOpen);
    EXPECT_FALSE(CaptureGetTargetInfo(id, "t").idrPriorityOpen);

    // A duplicate id appends a second target; calls reach the earlier one until it is gone.
    ASSERT_GT(CaptureAddUdpTarget(id, "t", 0, 1'000'000, 30), 0);
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").bitrate, 8'000'000u);
    CaptureRemoveUdpTarget(id, "t");
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").bitrate, 1'000'000u);
    CaptureRemoveUdpTarget(id, "t");
    EXPECT_FALSE(CaptureGetTargetInfo(id, "t").found);
    CaptureStop(id);
}

TEST(CaptureEngine, ATargetWhoseEncoderCannotOpenIsNotAdded) {
    // Wider than the encoder accepts.
    SyntheticDesktop desktop(20000, 2);
    const int id = startCapture();
    // The capture itself has to start at this size. The failure belongs to adding a target, which
    // is where the encoder is opened.
    ASSERT_GT(id, 0);
    EXPECT_EQ(CaptureAddUdpTarget(id, "t", 0, 0, 30), -1);
    EXPECT_FALSE(CaptureGetTargetInfo(id, "t").found);
    EXPECT_EQ(CaptureGetUdpTargetSocket(id, "t"), -1);
    CaptureStop(id);
}

TEST(CaptureEngine, TheSenderHoldsFramesBackWhileAProbeOwnsTheLink) {
    SyntheticDesktop desktop(kW, kH);
    const int id = startCapture();
    ASSERT_GT(id, 0);
    StreamReceiver sink;
    ASSERT_GT(CaptureAddUdpTarget(id, "t", 0, 1'000'000, 60), 0);
    ASSERT_TRUE(aimTargetAt(id, "t", sink));
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "t") >= 2; }));
    // Setting the flag by hand stands in for a running probe, so no real probe traffic is needed.
    CaptureGetUdpTarget(id, "t")->sendState.probeActive.store(true);
    const uint32_t skips0 = CaptureGetTargetPreEncodeSkips(id, "t");
    // The first three skips let a frame that was already under way finish before the count is
    // read. From skips0 = 0, the held count is read at 3 skips and compared at 6, so three more
    // refusals must pass without a submission.
    ASSERT_TRUE(waitUntil([&] { return CaptureGetTargetPreEncodeSkips(id, "t") >= skips0 + 3; }));
    const uint64_t held = submitted(id, "t");
    ASSERT_TRUE(waitUntil([&] { return CaptureGetTargetPreEncodeSkips(id, "t") >= skips0 + 6; }));
    EXPECT_EQ(submitted(id, "t"), held);
    EXPECT_GE(CaptureGetUdpTarget(id, "t")->sender.snapshotNonDestructive().admissionRejects[0], 3u);
    CaptureGetUdpTarget(id, "t")->sendState.probeActive.store(false);
    // Clearing the flag is all it takes: the target goes on without being added or aimed again.
    ASSERT_TRUE(waitUntil([&] { return submitted(id, "t") > held; }));
    CaptureStop(id);
}

TEST(CaptureEngine, AHandleKeepsAGoneTargetValidForItsHolderAndSaysItIsGone) {
    // The two ways a target goes while a probe, feedback or audio thread still holds its handle.
    enum class Loss { Removed, CaptureStopped };
    for (const Loss loss : {Loss::Removed, Loss::CaptureStopped}) {
        SCOPED_TRACE(loss == Loss::Removed ? "removed" : "capture stopped");
        SyntheticDesktop desktop(kW, kH);
        const int id = startCapture();
        ASSERT_GT(id, 0);
        StreamReceiver sink;
        ASSERT_GT(CaptureAddUdpTarget(id, "t", 0, 1'000'000, 60), 0);
        ASSERT_TRUE(aimTargetAt(id, "t", sink));
        ASSERT_TRUE(waitUntil([&] { return submitted(id, "t") >= 2; }));

        // The holder takes the handle and goes on using the state and the sender, as the probe
        // does, until told to stop; the last reference is its own, so the record is freed there.
        std::atomic<bool> done{false};
        std::atomic<uint64_t> uses{0};
        // Each starting value is the opposite of what is expected at the end, so a holder that
        // never got a handle can't pass by accident. These are plain variables: the holder writes
        // them and the test reads them only after the join.
        bool removedSeen = false, senderRunning = true, destination = true;
        int socket = 0;
        std::thread holder([&] {
            quorvin::CaptureTargetHandle link = CaptureGetUdpTarget(id, "t");
            if (!link) return;
            while (!done.load()) {
                // Each pass plays one probe: take the link, use the sender, report the finish,
                // give the link back. These calls have to stay harmless after the target is gone.
                link->sendState.probeActive.store(true);
                (void)link->sender.snapshotNonDestructive();
                link->sender.enqueueAudio(std::vector<uint8_t>(64, 0x5a));
                link->sender.onProbeFinish(quorvin::ProbeExitMode::KeepLatest);
                link->sendState.probeActive.store(false);
                uses.fetch_add(1);
            }
            removedSeen = link->removed.load();
            senderRunning = link->sender.running();
            socket = link->sendState.socket.load();
            destination = link->sendState.hasDestination.load();
        });
        // One finished pass proves that the holder has its handle. If the target went earlier, the
        // holder's lookup could find nothing and the case would not be tested.
        ASSERT_TRUE(waitUntil([&] { return uses.load() > 0; }));
        if (loss == Loss::Removed) {
            CaptureRemoveUdpTarget(id, "t");
        } else {
            CaptureStop(id);
        }
        EXPECT_EQ(CaptureGetUdpTarget(id, "t"), nullptr);
        // The holder keeps using what it holds after the engine let go of it.
        const uint64_t atLoss = uses.load();
        // Counts passes from after the loss. With atLoss at 1200 the wait ends at 1250, and of
        // those 50 at most the first can have begun before it.
        ASSERT_TRUE(waitUntil([&] { return uses.load() >= atLoss + 50; }));
        done.store(true);
        holder.join();
        EXPECT_TRUE(removedSeen);
        EXPECT_FALSE(senderRunning) << "a gone target's sender must not send on";
        EXPECT_EQ(socket, -1);
        EXPECT_FALSE(destination);
        // In the other case the capture has already been stopped above.
        if (loss == Loss::Removed) CaptureStop(id);
    }
}

TEST(CaptureEngine, AStreamThatNeverDeliversGetsItsFallbackOnce) {
    SyntheticDesktop desktop(kW + 1, kH + 1, Script{.deliverNothing = true});
    const int id = startCapture();
    ASSERT_GT(id, 0);
    // Before any frame the configured size is reported, rounded down to even.
    int w = 0, h = 0;
    CaptureGetFrameSize(id, w, h);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    ASSERT_TRUE(waitUntil([&] { return desktop.screen->fallbacksStarted() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return CaptureGetStats(id).contentFrames > 0; }));
    // Checked again once content has arrived: the fallback delivers, and its frames do not lead to
    // a second start.
    EXPECT_EQ(desktop.screen->fallbacksStarted(), 1);
    CaptureStop(id);
}

TEST(CaptureEngine, StoppingWhileTicksEncodesAndSettersRunIsClean) {
    SyntheticDesktop desktop(kW, kH);
    StreamReceiver sink;
    // Where the stop falls among ticks, encodes and setters differs from run to run, so several
    // rounds cover more of the possible overlaps.
    for (int round = 0; round < 6; ++round) {
        const int id = startCapture();
        ASSERT_GT(id, 0);
        for (const char* t : {"a", "b"}) {
            ASSERT_GT(CaptureAddUdpTarget(id, t, 0, 2'000'000, 60), 0);
            aimTargetAt(id, t, sink);
        }
        ASSERT_TRUE(waitUntil([&] { return submitted(id, "a") >= 2; }));
        std::atomic<bool> go{true};
        std::thread hammer([&] {
            uint32_t i = 0;
            while (go.load()) {
                // Runs through 30 to 89 fps, so the highest rate among the targets, and with it
                // the capture's own rate, keeps changing while frames are encoded.
                CaptureSetTargetFps(id, "a", 30 + (i % 60));
                CaptureRequestTargetKeyframe(id, "b", "hammer");
                CaptureSetTargetBitrate(id, "b", 500'000 + 1000 * (i % 100));
                CaptureSetTargetRecoveryIdrPriority(id, "a", 100);
                // Adds and removes a whole target in every pass, so the target list itself changes
                // during ticks. Once the capture has stopped, the add returns -1 and the other
                // calls find nothing to change.
                CaptureAddUdpTarget(id, "late", 0, 0, 30);
                CaptureRemoveUdpTarget(id, "late");
                ++i;
            }
        });
        ASSERT_TRUE(waitUntil([&] { return submitted(id, "b") >= 4; }));
        // The stop comes before the flag is cleared on purpose: the other thread must still be
        // calling in while the capture goes down. The other way round, nothing would overlap.
        CaptureStop(id);
        go.store(false);
        hammer.join();
        EXPECT_FALSE(CaptureGetTargetInfo(id, "a").found);
    }
}
