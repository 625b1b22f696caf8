// The viewer's peer-connection part on its own, with recording hooks in place of the
// controller: which hook every channel slot of a wired manager reaches, that a throwing hook
// never reaches the library's thread, how the connection's states set the flags and end the
// session, and that an ended lifeline leaves every slot silent.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signaling/datachannel_manager.h"
#include "signaling/test_datachannel_support.h"
#include "viewer/viewer_peer.h"

using nlohmann::json;
using quorvin::test::Recorder;
using quorvin::viewer::Lifeline;

namespace {

class PeerPart : public ::testing::Test {
protected:
    PeerPart() {
        quorvin::viewer::ViewerPeer::Hooks hooks;
        hooks.running = [this] { return running.load(); };
        hooks.sessionEnded = [this](const char* reason) { rec.add(std::string("ended:") + reason); };
        hooks.connected = [this] { rec.add("connected"); };
        hooks.status = [this](const std::string& text) { rec.add("status:" + text); };
        hooks.interrupted = [this](bool on) { rec.add(std::string("interrupted:") + (on ? "1" : "0")); };
        hooks.screen = [this] {
            rec.add("screen");
            return ViewerScreenMetrics{};
        };
        hooks.sendIceCandidate = [this](const json& c) { rec.add("candidate:" + c.value("candidate", "")); };
        hooks.sendAnswer = [this](const std::string& sdp) { rec.add("answer:" + sdp); };
        hooks.hostMessage = [this](const json& m) {
            if (m.value("type", "") == "throw") throw std::runtime_error("hook failed");
            rec.add("host:" + m.value("type", ""));
        };
        hooks.startDispatch = [this] { rec.add("dispatch"); };
        hooks.clipboardOpened = [this] { rec.add("clipboard-open"); };
        hooks.cursorShapeJson = [this](const json&) { rec.add("cursor-json"); };
        hooks.cursorShapeBinary = [this](const std::byte*, size_t length) {
            rec.add("cursor-data:" + std::to_string(length));
        };
        hooks.fileOpen = [this] { rec.add("file-open"); };
        hooks.fileJson = [this](const json&) { rec.add("file-json"); };
        hooks.fileBinary = [this](const std::vector<std::byte>& data) { rec.add("file-data:" + std::to_string(data.size())); };
        peer = std::make_unique<quorvin::viewer::ViewerPeer>(
            quorvin::viewer::ViewerPeer::State{inputOpen, hostSilent, match, audio, choices}, std::move(hooks), alive);
        peer->wireChannels(manager);
    }
    // The manager outlives the part here: its slots are made no-ops before either goes.
    ~PeerPart() override { alive->end(); }

    // What the calls reached, in order, since the last look.
    std::vector<std::string> take() {
        const auto events = rec.events();
        std::vector<std::string> fresh(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end());
        seen = events.size();
        return fresh;
    }

    Recorder rec;
    size_t seen = 0;
    std::atomic<bool> running{true}, inputOpen{false}, hostSilent{false}, match{true}, audio{false};
    quorvin::viewer::ViewerChoices choices;
    std::shared_ptr<Lifeline> alive = std::make_shared<Lifeline>();
    DataChannelManager manager{false};
    std::unique_ptr<quorvin::viewer::ViewerPeer> peer;
};

}  // namespace

TEST_F(PeerPart, EveryChannelSlotReachesItsHookAndNoExceptionReachesTheLibrary) {
    using Events = std::vector<std::string>;
    const std::vector<std::byte> three(3);
    manager.onInputMessage({{"type", "a"}});
    manager.onControlMessage({{"type", "b"}});
    manager.onClipboardMessage({{"type", "c"}});
    EXPECT_EQ(take(), (Events{"host:a", "host:b", "host:c"}));
    manager.onCursorShapeMessage({{"type", "cursor-shape"}});
    manager.onCursorShapeData(three);
    manager.onFileOpen();
    manager.onFileMessage({{"type", "file-offer"}});
    manager.onFileData(three);
    EXPECT_EQ(take(), (Events{"cursor-json", "cursor-data:3", "file-open", "file-json", "file-data:3"}));
    manager.onLocalSdp("v=0");
    manager.onLocalIceCandidate(R"({"candidate":"a=candidate:1","sdpMid":"0"})");
    manager.onLocalIceCandidate("not a candidate");
    manager.onLocalIceCandidate("[1,2]");
    EXPECT_EQ(take(), (Events{"answer:v=0", "candidate:a=candidate:1"}));
    // The input channel opens: the window hears of it, the options are noted, the dispatch
    // thread starts; with no current manager nothing goes out.
    manager.onInputOpen();
    EXPECT_EQ(take(), (Events{"connected", "status:Connected", "screen", "dispatch"}));
    EXPECT_TRUE(inputOpen);
    EXPECT_TRUE(choices.matchRequested);
    manager.onClipboardOpen();
    manager.onControlOpen();
    manager.onInputClosed();
    EXPECT_EQ(take(), (Events{"clipboard-open", "ended:datachannel-close"}));

    EXPECT_NO_THROW(manager.onInputMessage({{"type", "throw"}}));
    manager.onInputMessage({{"type", "after"}});
    EXPECT_EQ(take(), Events{"host:after"});
}

TEST_F(PeerPart, TheConnectionsStatesSetTheFlagsAndItsEndEndsTheSession) {
    using Events = std::vector<std::string>;
    struct Step {
        const char* state;
        Events reached;
        bool inputOpenAfter;
        bool hostSilentAfter;
    };
    const std::vector<Step> steps = {
        {"connecting", {}, false, false},
        {"connected", {}, true, false},
        {"reconnecting", {"interrupted:1"}, true, true},
        {"reconnecting", {}, true, true},  // told once per silence
        {"connected", {"interrupted:0"}, true, false},
        {"connected", {}, true, false},
        {"failed", {"ended:webrtc-failed"}, true, false},
        // No current manager to say the host closed on purpose: a lost connection.
        {"disconnected", {"ended:webrtc-disconnected"}, true, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.state);
        manager.onConnectionStateChanged(s.state);
        EXPECT_EQ(take(), s.reached);
        EXPECT_EQ(inputOpen.load(), s.inputOpenAfter);
        EXPECT_EQ(hostSilent.load(), s.hostSilentAfter);
    }
    // Candidates before an offer are dropped, and an offer while the owner stops makes no
    // manager; nothing is current, so close() has nothing to do.
    peer->onIceCandidate({{"candidate", {{"candidate", "a=candidate:1"}, {"sdpMid", "0"}}}});
    running = false;
    peer->onOffer({{"sdp", "v=0"}});
    EXPECT_EQ(peer->channels(), nullptr);
    EXPECT_FALSE(peer->close());

    // Once the owner's lifeline has ended, no slot reaches a hook.
    alive->end();
    manager.onInputOpen();
    manager.onInputMessage({{"type", "a"}});
    manager.onConnectionStateChanged("failed");
    manager.onLocalSdp("v=0");
    EXPECT_TRUE(take().empty());
}
