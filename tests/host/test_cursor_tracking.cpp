// The host's cursor tracking against a scripted pointer and desktop: what each poll sends to
// which viewer, the revision counters, leaving a display, display-list changes, bitmap delivery
// and the resynchronisation of one viewer, all over a real loopback peer connection whose
// viewer end assembles the bitmaps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/cursor_tracking.h"
#include "base/clock.h"
#include "test_cursor_support.h"
#include "test_session_support.h"

namespace cs = quorvin::cursor_shape;
namespace qp = quorvin::platform;
using json = nlohmann::json;
using quorvin::test::CursorViewerEnd;
using Peer = CursorTrackingTestPeer;

namespace {

// Premultiplied ARGB with a gradient, so every pixel differs and un-premultiplying shows.
qp::CursorImage gradientImage(uint32_t w, uint32_t h, uint32_t hx, uint32_t hy, const std::string& name,
                              uint8_t seed = 0) {
    qp::CursorImage image;
    image.width = w;
    image.height = h;
    image.hotspotX = hx;
    image.hotspotY = hy;
    image.name = name;
    for (uint32_t i = 0; i < w * h; ++i) {
        // Alpha runs from 128 to 255 and repeats, and the modulus keeps each colour at or below
        // it, as premultiplied pixels require. At i = 130 alpha is 130 and c is 130 with seed 0,
        // but 131 % 131 = 0 with seed 1. The seed thus changes the pixels while size, hot spot and
        // name stay the same.
        const uint32_t a = 128 + (i % 128);
        const uint32_t c = (i + seed) % (a + 1);
        image.argb.push_back(a << 24 | c << 16 | (c / 2) << 8 | (c / 3));
    }
    return image;
}

// The expected pixels come from the shared conversion, so a comparison with them checks that the
// bytes survive the trip, not the conversion's arithmetic.
std::vector<uint8_t> straight(const qp::CursorImage& image) {
    return cs::BgraFromPremultipliedArgb(image.argb.data(), image.argb.size());
}

// Each test scripts the pointer, image and display list, then calls poll itself, so a message can
// be traced to one step. Only the tests that call start involve the timer.
class CursorTracking : public ::testing::Test {
protected:
    void SetUp() override {
        // The display list and both sources are in place before the controller exists, so it never
        // meets the real desktop.
        displays_->set({qp::headless::makeDisplay(11, 1920, 1080, true), secondDisplay()});
        qp::installDisplayInventory(displays_);
        qp::installCursorSource(cursor_);
        host_ = std::make_unique<HostController>();
        // From here on a changed image is noticed only through image(), which samples on the
        // test's thread.
        Peer::holdSamples(*host_);
    }
    void TearDown() override {
        // The controller stops and goes first, while the viewer ends and scripted sources it may
        // still use are alive; only then are the sources uninstalled.
        host_->stop();
        host_.reset();
        viewers_.clear();
        qp::installCursorSource(nullptr);
        qp::installDisplayInventory(nullptr);
    }
    static DisplayIdentity secondDisplay() {
        DisplayIdentity d = qp::headless::makeDisplay(22, 1280, 1024, false);
        // Directly right of the first display, so desktop x 1950 is x 30 here.
        d.boundsX = 1920;
        return d;
    }

    // A streaming session on `display` with its own viewer end.
    CursorViewerEnd& addViewer(const std::string& id, int display, bool capable = true) {
        viewers_.push_back(std::make_unique<CursorViewerEnd>());
        CursorViewerEnd& v = *viewers_.back();
        // The channels must be open before the host end moves into the session below, as the
        // connection is set up through the viewer end's own pointer to it.
        EXPECT_TRUE(v.waitOpen());
        quorvin::test::addSession(*host_, id);
        // The session is filled in through the accessor, in one step, so that it becomes streaming
        // together with its channels and display.
        quorvin::test::withSession(*host_, id, [&](ViewerSession& s) {
            s.channels = v.takeHostEnd();
            s.displayIndex = display;
            s.streaming = true;
            s.cursorShapeV1 = capable;
        });
        // The reference stays good when more viewers are added, because the vector holds pointers
        // and only those move.
        return v;
    }
    void pointer(double x, double y) { cursor_->setPointer(qp::PointerLocation{x, y}); }
    // Place the pointer before calling this, since a sample serves the display under it. Nothing
    // goes out until the next poll.
    void image(const qp::CursorImage& i) {
        cursor_->setImage(i);
        Peer::sampleNow(*host_);
    }
    void poll() { Peer::poll(*host_); }

    // The fixture keeps its own share of each scripted source, so a test can change it while it is
    // installed.
    std::shared_ptr<qp::headless::ScriptedDisplays> displays_ = std::make_shared<qp::headless::ScriptedDisplays>();
    std::shared_ptr<qp::headless::ScriptedCursor> cursor_ = std::make_shared<qp::headless::ScriptedCursor>();
    std::unique_ptr<HostController> host_;
    std::vector<std::unique_ptr<CursorViewerEnd>> viewers_;
};

TEST_F(CursorTracking, FirstPollSendsStateAndBitmapAndTheViewerAssemblesTheSameBytes) {
    CursorViewerEnd& v = addViewer("a", 0);
    // 64 x 65 travels as two chunks.
    const auto img = gradientImage(64, 65, 4, 6, "left_ptr");
    pointer(100, 50);
    image(img);
    poll();
    ASSERT_TRUE(v.waitInput(1));
    const json m = v.inputOf(0);
    EXPECT_EQ(m["displayIndex"], 0);
    // The pointer's 100 less the hot spot's 4; y is likewise 50 less 6.
    EXPECT_EQ(m["x"], 96);  // the bitmap's top-left corner
    EXPECT_EQ(m["y"], 44);
    EXPECT_EQ(m["visible"], true);
    EXPECT_EQ(m["shapeRevision"], 1);
    EXPECT_EQ(m["cursorKind"], "arrow");
    EXPECT_EQ(m["cursorKindRevision"], 1);
    ASSERT_TRUE(v.waitShapes(1));
    const auto shapes = v.shapes();
    EXPECT_EQ(shapes[0].display, 0);
    EXPECT_EQ(shapes[0].shape.revision, 1u);
    EXPECT_EQ(shapes[0].shape.width, 64u);
    EXPECT_EQ(shapes[0].shape.hotspotY, 6u);
    // Equal pixels show that both chunks arrived and were joined in the right order.
    EXPECT_EQ(shapes[0].shape.pixels, straight(img));
    EXPECT_EQ(v.rejected(), 0);
    const auto shapeMessages = v.shapeMessages();
    ASSERT_EQ(shapeMessages.size(), 3u);  // begin, two chunk headers
    // The bitmap is 64 * 65 * 4 = 16640 bytes; the first chunk takes 16384 and leaves 256.
    EXPECT_EQ(shapeMessages[2]["chunkBytes"], 64 * 65 * 4 - 16384);

    // Nothing changed: the next send is the one after the pointer moves.
    poll();
    pointer(101, 50);
    poll();
    // Had the unchanged poll sent anything, the second message would still show x 96 and the total
    // below would be three.
    ASSERT_TRUE(v.waitInput(2));
    EXPECT_EQ(v.inputOf(1)["x"], 97);
    EXPECT_EQ(v.input().size(), 2u);
}

TEST_F(CursorTracking, RevisionsCountBitmapsAndKindChangesSeparately) {
    CursorViewerEnd& v = addViewer("a", 0);
    pointer(10, 10);
    // The pointer stays put throughout this test, so each later message is due to the image alone.
    image(gradientImage(8, 8, 0, 0, "left_ptr", 1));
    poll();
    ASSERT_TRUE(v.waitInput(1));
    // Another arrow image: a new bitmap, the same kind.
    image(gradientImage(8, 8, 0, 0, "left_ptr", 2));
    poll();
    ASSERT_TRUE(v.waitInput(2));
    // The bitmap counter moves while the kind counter stays at 1, because both images carry the
    // same name.
    EXPECT_EQ(v.inputOf(1)["shapeRevision"], 2);
    EXPECT_EQ(v.inputOf(1)["cursorKindRevision"], 1);
    // The same bitmap again (a cursor change notice without a new image): nothing is sent.
    image(gradientImage(8, 8, 0, 0, "left_ptr", 2));
    poll();
    // An I-beam: both move on.
    image(gradientImage(8, 16, 4, 8, "xterm"));
    poll();
    // The third message being the I-beam also shows that the repeated bitmap sent nothing, as the
    // channel is ordered.
    ASSERT_TRUE(v.waitInput(3));
    const json ibeam = v.inputOf(2);
    EXPECT_EQ(ibeam["shapeRevision"], 3);
    EXPECT_EQ(ibeam["cursorKind"], "ibeam");
    EXPECT_EQ(ibeam["cursorKindRevision"], 2);
    // One bitmap for each of the revisions 1, 2 and 3; the repeated image adds none.
    ASSERT_TRUE(v.waitShapes(3));
    EXPECT_EQ(v.shapes()[2].shape.revision, 3u);
    EXPECT_EQ(v.input().size(), 3u);
}

TEST_F(CursorTracking, LeavingADisplayTellsItsViewersOnceAndOthersSeeNothingOfIt) {
    CursorViewerEnd& first = addViewer("a", 0);
    CursorViewerEnd& second = addViewer("b", 1);
    pointer(500, 500);
    image(gradientImage(4, 4, 0, 0, "left_ptr"));
    poll();
    ASSERT_TRUE(first.waitInput(1));
    // The image is not sampled again here: crossing to the other display is enough for both
    // viewers to hear.
    pointer(1920 + 30, 40);
    poll();
    ASSERT_TRUE(first.waitInput(2));
    const json left = first.inputOf(1);
    EXPECT_EQ(left["displayIndex"], 0);
    EXPECT_EQ(left["visible"], false);
    // The farewell keeps the last position on this display, not the pointer's new one.
    EXPECT_EQ(left["x"], 500);
    ASSERT_TRUE(second.waitInput(1));
    const json arrived = second.inputOf(0);
    EXPECT_EQ(arrived["displayIndex"], 1);
    EXPECT_EQ(arrived["x"], 30);
    EXPECT_EQ(arrived["visible"], true);
    // Off every display: the display it was on hears once, then nothing more.
    pointer(-50, -50);
    poll();
    poll();
    // Two polls ran off every display, yet only one farewell may arrive. The next message being
    // the visible one, and the total of three, show that the second poll was silent.
    ASSERT_TRUE(second.waitInput(2));
    EXPECT_EQ(second.inputOf(1)["visible"], false);
    pointer(1920 + 31, 40);
    poll();
    ASSERT_TRUE(second.waitInput(3));
    EXPECT_EQ(second.inputOf(2)["visible"], true);
    EXPECT_EQ(second.input().size(), 3u);
    // The first viewer heard only its arrival and its farewell, nothing of the moves on the second
    // display.
    EXPECT_EQ(first.input().size(), 2u);
}

TEST_F(CursorTracking, ResyncSendsStatesThenBitmapsOfEveryShownDisplayInOrder) {
    // The third display starts at 1920 + 1280 = 3200. It has index 2, leaving index 1 as a display
    // this viewer is not shown.
    displays_->set({qp::headless::makeDisplay(11, 1920, 1080, true), secondDisplay(), [] {
                        DisplayIdentity d = qp::headless::makeDisplay(33, 800, 600, false);
                        d.boundsX = 3200;
                        return d;
                    }()});
    CursorViewerEnd& v = addViewer("a", 0);
    // The session now shows display 0 as its main one and display 2 as a secondary capture.
    quorvin::test::withSession(*host_, "a", [](ViewerSession& s) {
        ViewerSession::SecondaryCapture secondary;
        secondary.displayIndex = 2;
        s.secondaryCaptures.push_back(secondary);
    });
    // Each display is visited once with an image of its own, so the two bitmaps can be told apart
    // by width, 16 and 20.
    pointer(5, 5);
    image(gradientImage(16, 16, 1, 1, "left_ptr"));
    poll();
    pointer(3200 + 5, 5);
    image(gradientImage(20, 20, 2, 2, "hand2"));
    poll();
    ASSERT_TRUE(v.waitShapes(2));

    Peer::resync(*host_, "a", "switch-screen");
    ASSERT_TRUE(v.waitControl(1, "cursor-state-sync"));
    // Two bitmaps came from the polls and two more from the resync, which sends them again
    // although their revisions were already delivered.
    ASSERT_TRUE(v.waitShapes(4));
    const json sync = v.control().back();
    ASSERT_EQ(sync["states"].size(), 2u);
    EXPECT_EQ(sync["states"][0]["displayIndex"], 0);
    // The pointer has moved on to display 2, yet display 0 still has a state and a bitmap to
    // report.
    EXPECT_EQ(sync["states"][0]["visible"], false);
    EXPECT_EQ(sync["states"][1]["displayIndex"], 2);
    EXPECT_EQ(sync["states"][1]["cursorKind"], "pointing-hand");
    const auto shapes = v.shapes();
    EXPECT_EQ(shapes[2].display, 0);
    EXPECT_EQ(shapes[3].display, 2);
    EXPECT_EQ(shapes[3].shape.width, 20u);

    // A viewer without the capability is never resynchronised.
    quorvin::test::withSession(*host_, "a", [](ViewerSession& s) { s.cursorShapeV1 = false; });
    // Made while two displays are still shown: an answer to this call would carry two states,
    // which is how the check further down tells it from the capable one.
    Peer::resync(*host_, "a", "switch-screen");
    quorvin::test::withSession(*host_, "a", [](ViewerSession& s) {
        s.cursorShapeV1 = true;
        s.secondaryCaptures.clear();
    });
    Peer::resync(*host_, "a", "capability-on");
    ASSERT_TRUE(v.waitControl(2, "cursor-state-sync"));
    EXPECT_EQ(v.control().back()["states"].size(), 1u);  // the second sync is the capable one
    // A session on no display gets an empty list and no bitmap.
    quorvin::test::withSession(*host_, "a", [](ViewerSession& s) { s.displayIndex = -1; });
    Peer::resync(*host_, "a", "display-inventory");
    ASSERT_TRUE(v.waitControl(3, "cursor-state-sync"));
    EXPECT_TRUE(v.control().back()["states"].empty());
    // Control and shape messages travel on separate channels with no order between them, so this
    // bitmap needs its own wait.
    ASSERT_TRUE(v.waitShapes(5));  // the capable resync's one bitmap, on its own channel
    EXPECT_EQ(v.shapes()[4].display, 0);
}

TEST_F(CursorTracking, DisplayListChangeClearsStateAndRestartsRevisions) {
    CursorViewerEnd& v = addViewer("a", 0);
    // Two images bring the revision to 2, so that a restart at 1 can be told from a counter that
    // simply went on to 3.
    pointer(7, 7);
    image(gradientImage(4, 4, 0, 0, "left_ptr", 1));
    poll();
    image(gradientImage(4, 4, 0, 0, "xterm", 2));
    poll();
    ASSERT_TRUE(v.waitInput(2));
    EXPECT_EQ(v.inputOf(1)["shapeRevision"], 2);

    // A monitor is plugged in.
    DisplayIdentity third = qp::headless::makeDisplay(44, 640, 480, false);
    third.boundsX = 3200;
    // The controller is not told of the new display; the next poll has to find the changed list
    // itself.
    displays_->add(third);
    image(gradientImage(4, 4, 0, 0, "hand2", 3));
    poll();
    ASSERT_TRUE(v.waitControl(1, "display-list"));
    const json list = v.control()[0];
    EXPECT_EQ(list["activeIndex"], 0);
    EXPECT_EQ(list["displays"].size(), 3u);
    ASSERT_TRUE(v.waitControl(1, "cursor-state-sync"));
    json sync;
    // The display list and the sync share the control channel, so the sync is picked out by its
    // type.
    for (const auto& m : v.control())
        if (m["type"] == "cursor-state-sync") sync = m;
    ASSERT_EQ(sync["states"].size(), 1u);
    // The sync goes out with the state just cleared: position, visibility and both revisions are
    // back at their starting values, though the pointer is still at 7, 7.
    EXPECT_EQ(sync["states"][0]["x"], 0);
    EXPECT_EQ(sync["states"][0]["visible"], false);
    EXPECT_EQ(sync["states"][0]["shapeRevision"], 0);
    EXPECT_EQ(sync["states"][0]["cursorKind"], "unknown");
    EXPECT_EQ(sync["states"][0]["cursorKindRevision"], 0);
    ASSERT_TRUE(v.waitInput(3));
    // The first bitmap after the change counts as 1, not 3.
    EXPECT_EQ(v.inputOf(2)["shapeRevision"], 1);
    EXPECT_EQ(v.inputOf(2)["cursorKindRevision"], 1);
    EXPECT_EQ(v.inputOf(2)["cursorKind"], "pointing-hand");
    // The revision was delivered afresh: a third bitmap.
    ASSERT_TRUE(v.waitShapes(3));
    // Revision 1 had already been delivered before the change, so this bitmap arrives only if the
    // record of deliveries was cleared along with the counters.
    EXPECT_EQ(v.shapes()[2].shape.revision, 1u);
}

TEST_F(CursorTracking, TrackingPollsOnItsTimerUntilStopped) {
    pointer(300, 200);
    // Time now moves only when the test advances it. The clock is in place before the start, so
    // the timer runs on it from the beginning.
    qp::ScopedManualClock clock;
    Peer::start(*host_);
    const uint64_t before = Peer::polls(*host_);
    clock->advanceMs(16);
    // The poll runs on another thread, so the count is awaited rather than read once.
    EXPECT_TRUE(quorvin::test::eventually([&] { return Peer::polls(*host_) > before; }));
    Peer::stop(*host_);
    // Read after the stop, when no poll is left to raise it. The 160 ms that follow are ten times
    // the step that was enough for a poll above.
    const uint64_t stopped = Peer::polls(*host_);
    clock->advanceMs(160);
    Peer::stop(*host_);  // a second stop does nothing
    EXPECT_EQ(Peer::polls(*host_), stopped);
}

TEST_F(CursorTracking, AStartSendsTheStateEvenWithoutMovement) {
    CursorViewerEnd& v = addViewer("a", 0);
    pointer(300, 200);
    image(gradientImage(4, 4, 0, 0, "left_ptr"));
    poll();
    ASSERT_TRUE(v.waitInput(1));
    // The start forgot the last position: the unchanged state goes out once more.
    Peer::start(*host_);
    // The test makes no poll here; the running timer supplies the second message.
    ASSERT_TRUE(v.waitInput(2));
    Peer::stop(*host_);
    EXPECT_EQ(v.inputOf(1)["x"], 300);
}

// ---- pieces without a connection -----------------------------------------------------------

class FakeShapeChannel : public quorvin::host::CursorShapeChannel {
public:
    // The default matches no index, so every send is accepted.
    int refuseAt = -1;  // the n-th send (from 0) is refused
    std::vector<std::string> sent;
    bool sendShapeMessage(const json& m) override { return take(m.value("type", "?")); }
    // Records only the length, so the pointer is never read.
    bool sendShapeData(const uint8_t*, size_t length) override { return take("bytes:" + std::to_string(length)); }

private:
    bool take(std::string what) {
        // The number of accepted sends is the index of the current one. A refused send is not
        // recorded, so with refuseAt = 2 the list ends with two entries.
        if (int(sent.size()) == refuseAt) return false;
        sent.push_back(std::move(what));
        return true;
    }
};

TEST(CursorDelivery, SequenceStopsAtTheFirstRefusedSend) {
    quorvin::host::DisplayCursorCacheEntry e;
    e.revision = 3;
    e.width = 64;
    e.height = 65;
    // 16640 bytes, enough for two chunks: one begin, then a header and its bytes for each, five
    // sends in all.
    e.bgra.assign(64 * 65 * 4, 1);
    e.valid = true;
    FakeShapeChannel all;
    EXPECT_TRUE(quorvin::host::deliverCursorBitmap(all, 0, e));
    EXPECT_EQ(all.sent, (std::vector<std::string>{"cursor-shape-begin", "cursor-shape-chunk", "bytes:16384",
                                                  "cursor-shape-chunk", "bytes:256"}));
    // Refuses each of the five sends in turn, from the begin message to the last bytes.
    for (int refuse = 0; refuse < 5; ++refuse) {
        FakeShapeChannel partial;
        partial.refuseAt = refuse;
        EXPECT_FALSE(quorvin::host::deliverCursorBitmap(partial, 0, e));
        EXPECT_EQ(int(partial.sent.size()), refuse);
    }
    // Nothing deliverable: nothing is sent.
    auto broken = e;
    // One byte short of width * height * 4, so the size no longer matches the pixels.
    broken.bgra.pop_back();
    FakeShapeChannel none;
    EXPECT_FALSE(quorvin::host::deliverCursorBitmap(none, 0, broken));
    // Starts again from the intact entry so that the revision is the only thing wrong. Revision 0
    // is what a display reports while it has no bitmap.
    broken = e;
    broken.revision = 0;
    EXPECT_FALSE(quorvin::host::deliverCursorBitmap(none, 0, broken));
    EXPECT_TRUE(none.sent.empty());
}

TEST(CursorDelivery, SamplingSwitchAndResyncLogList) {
    struct Case {
        const char* value;
        bool on;
    };
    // Unset, empty and blank values leave the switch on, as does a word it does not know, such as
    // 2. The off words count regardless of case and surrounding white space.
    for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{" OFF ", false}, Case{"\tDisabled\n", false},
                         Case{"n", false}, Case{"2", true}, Case{"   ", true}, Case{"yes", true}}) {
        // The null case needs a substitute text, as a null character pointer must not be streamed.
        EXPECT_EQ(quorvin::host::cursorShapeSwitchOn(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
    // Each pair is joined by a colon and pairs by commas, with none at the end; a zero is printed
    // like any other number.
    EXPECT_EQ(quorvin::host::resyncDisplayList({{0, 4}, {2, 0}}), "0:4,2:0");
    EXPECT_EQ(quorvin::host::resyncDisplayList({}), "");
}

}  // namespace
