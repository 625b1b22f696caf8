// The viewer's UDP media path on its own, with real stages that never start and recording hooks
// in place of the controller: whether a host-bound message can go out and where it goes (the
// test tap before the input channel), for every combination of the input channel, the channel
// manager and the tap.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signaling/test_datachannel_support.h"
#include "viewer/viewer_media.h"

using nlohmann::json;
using quorvin::test::Recorder;
using quorvin::viewer::ViewerMediaPath;

namespace {

// Holds one media path wired to real stages and to hooks that read three switches and log to one
// recorder. A test flips the switches between calls, and the path sees the new values because the
// hooks load them each time they run.
class MediaPathPart : public ::testing::Test {
protected:
    ViewerMediaPath::Hooks hooks() {
        ViewerMediaPath::Hooks h;
        h.inputChannelOpen = [this] { return inputOpen.load(); };
        h.channelPresent = [this] { return channel.load(); };
        // The switch is read when the path asks for the tap, not when the hooks are built. With it
        // off the path gets an empty tap, which is how it learns that there is none.
        h.outgoingTap = [this] {
            if (!tapSet) return ViewerMediaPath::OutgoingTap();
            return ViewerMediaPath::OutgoingTap([this](const std::string& route, const json& m) {
                rec.add("tap:" + route + ":" + m.value("type", ""));
            });
        };
        h.sendOnInputChannel = [this](const json& m) { rec.add("channel:" + m.value("type", "")); };
        h.primaryFrameObserver = [] { return std::function<void(const quorvin::FinalizedFrame&)>(); };
        h.subDisplayFrameSlot = [] { return ViewerMediaPath::SubDisplayFrameSlot(); };
        return h;
    }

    // Declared ahead of the path, whose hooks capture this fixture and read these members, so they
    // exist before it is built and are destroyed after it.
    std::atomic<bool> inputOpen{false}, channel{false}, tapSet{false};
    Recorder rec;
    quorvin::viewer::MediaCounters media;
    quorvin::viewer::GlassToGlassMeter glassToGlass;
    quorvin::viewer::HostDisplays displays;
    quorvin::viewer::TeardownTrace trace;
    std::recursive_mutex session;
    std::shared_ptr<quorvin::viewer::Lifeline> alive = std::make_shared<quorvin::viewer::Lifeline>();
    quorvin::viewer::MediaReceiver receiver{media, {}, {}};
    quorvin::viewer::RelayBinding relay{{}};
    // Must stay above the report, whose initializer calls into this stage; members are built in
    // declaration order.
    quorvin::viewer::DecodeStage decode{media, {}};
    quorvin::viewer::CongestionReport report{media, decode.awaitKeyframe(), {}};
    ViewerMediaPath path{
        ViewerMediaPath::Stages{receiver, relay, decode, report, media, glassToGlass, displays, trace, session}, hooks(),
        alive, StunServer{}};
};

}  // namespace

TEST_F(MediaPathPart, AHostBoundMessageGoesToTheTapElseTheInputChannelAndOnlyWhileItIsOpen) {
    struct Case {
        bool inputOpen, channel, tap;
        bool ready;
        std::vector<std::string> sent;  // by one keyframe request and one NACK
    };
    // The first row shows that a closed input channel blocks sending even with a manager and a tap
    // present; the second, that an open one is not enough without either.
    const std::vector<Case> cases = {
        {false, true, true, false, {}},
        {true, false, false, false, {}},
        {true, true, false, true, {"channel:request-keyframe", "channel:nack"}},
        {true, false, true, true, {"tap:input:request-keyframe", "tap:input:nack"}},
        {true, true, true, true, {"tap:input:request-keyframe", "tap:input:nack"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "input open " << c.inputOpen << ", manager " << c.channel << ", tap " << c.tap);
        inputOpen = c.inputOpen;
        channel = c.channel;
        tapSet = c.tap;
        // The recorder is never cleared, so each case compares only what it added: the third row
        // starts at 0 and logs two events, the fourth starts at 2, the fifth at 4.
        const size_t before = rec.size();
        EXPECT_EQ(path.hostChannelReady(), c.ready);
        path.requestKeyframe(-1, "test");
        path.sendNack(7, {1}, {}, -1);
        const auto events = rec.events();
        // Read without waiting, so both messages must have reached their hook before the calls
        // above return.
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), c.sent);
    }
}
