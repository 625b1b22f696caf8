// The WebRTC layer itself, and a DataChannelManager facing a bare peer connection that can
// do what a well-behaved peer never does: wrong message kinds per channel, bad JSON, unknown
// or repeated labels, a forged fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/switches.h"
#include "signaling/datachannel_manager.h"
#include "test_datachannel_support.h"

namespace rtc = quorvin::rtc;
using json = nlohmann::json;
using quorvin::test::opensOf;
using quorvin::test::recordAll;
using quorvin::test::Recorder;
using quorvin::test::Relay;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new quorvin::test::LoopbackIceEnvironment);

// A heartbeat's number is recorded on its own ("raw:seq:input:3"), before the heartbeat
// without it, so the tests that look at what a heartbeat says need not know its number.
void watchChannel(const std::shared_ptr<rtc::DataChannel>& ch, const std::string& name, Recorder& rec) {
    ch->onOpen([&rec, name] { rec.add("raw:open:" + name); });
    ch->onClosed([&rec, name] { rec.add("raw:closed:" + name); });
    ch->onMessage([&rec, name](rtc::message_variant m) {
        if (auto* s = std::get_if<std::string>(&m)) {
            json message = json::parse(*s, nullptr, false);
            if (message.is_object() && message.value("type", "") == DataChannelManager::kHeartbeatType &&
                message.contains("seq")) {
                rec.add("raw:seq:" + name + ":" + message["seq"].dump());
                message.erase("seq");
                rec.add("raw:msg:" + name + ":" + message.dump());
            } else {
                rec.add("raw:msg:" + name + ":" + *s);
            }
        } else
            rec.add("raw:bin:" + name + ":" + std::to_string(std::get<rtc::binary>(m).size()));
    });
}

// A bare offering peer connection and an answering viewer manager.
struct RawOfferer {
    Recorder rec;
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::shared_ptr<rtc::PeerConnection> raw = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;  // by name given here
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    std::string answer;
    std::mutex answerMutex;

    explicit RawOfferer(bool forgeOffer = false,
                        std::function<void(DataChannelManager&)> customise = nullptr) {
        recordAll(*viewer, "viewer", rec);
        if (customise) customise(*viewer);
        raw->onLocalDescription([this, forgeOffer](rtc::Description d) {
            std::string sdp = forgeOffer ? quorvin::test::forgeFingerprint(d.sdp()) : d.sdp();
            relay->post([this, sdp] { viewer->handleOffer(sdp); });
        });
        raw->onLocalCandidate([this](rtc::Candidate c) {
            rec.add("raw:candidate-mid:" + c.mid());
            if (c.candidate().rfind("a=candidate:", 0) != 0) rec.add("raw:bad-candidate:" + c.candidate());
            relay->post([this, c] { viewer->addIceCandidate(c.candidate(), c.mid()); });
        });
        raw->onStateChange([this](rtc::PeerState s) { rec.add("raw:state:" + DataChannelManager::stateName(s)); });
        viewer->onLocalSdp = [this](const std::string& sdp) {
            {
                std::lock_guard<std::mutex> lock(answerMutex);
                answer = sdp;
            }
            relay->post([this, sdp] { raw->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer)); });
        };
        viewer->onLocalIceCandidate = [this](const std::string& text) {
            relay->post([this, text] {
                auto j = json::parse(text);
                raw->addRemoteCandidate(rtc::Candidate(j["candidate"], j["sdpMid"]));
            });
        };
        viewer->init();
    }
    std::shared_ptr<rtc::DataChannel> open(const std::string& label, const std::string& name = "") {
        rtc::DataChannelInit init;
        auto ch = raw->createDataChannel(label, init);
        std::string key = name.empty() ? label : name;
        watchChannel(ch, key, rec);
        channels[key] = ch;
        return ch;
    }
    ~RawOfferer() {
        viewer->close();
        raw->close();
        relay->stop();
    }
};

const std::vector<std::string> kLabels = {"input", "encoded-video", "file-transfer",
                                          "control-recovery", "cursor-shape", "clipboard"};

}  // namespace

TEST(PeerConnectionWithManager, OfferingManagerChannelsCarryTheirReliabilityOnTheWire) {
    Recorder rec;
    DataChannelManager host(true);
    recordAll(host, "host", rec);
    auto raw = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    Relay relay;
    std::mutex m;
    std::map<std::string, rtc::Reliability> seen;
    std::vector<std::shared_ptr<rtc::DataChannel>> keep;
    raw->onDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
        std::lock_guard<std::mutex> lock(m);
        seen[ch->label()] = ch->reliability();
        keep.push_back(ch);
        rec.add("raw:channel");
    });
    raw->onLocalDescription([&](rtc::Description d) {
        relay.post([&, sdp = d.sdp()] { host.handleAnswer(sdp); });
    });
    raw->onLocalCandidate([&](rtc::Candidate c) { relay.post([&, c] { host.addIceCandidate(c.candidate(), c.mid()); }); });
    host.onLocalSdp = [&](const std::string& sdp) {
        relay.post([&, sdp] {
            raw->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Offer));
            raw->setLocalDescription(rtc::Description::Type::Answer);
        });
    };
    host.onLocalIceCandidate = [&](const std::string& text) {
        relay.post([&, text] {
            auto j = json::parse(text);
            raw->addRemoteCandidate(rtc::Candidate(j["candidate"], j["sdpMid"]));
        });
    };
    host.init();
    ASSERT_TRUE(rec.waitForEvent("raw:channel", 6));
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& label : kLabels) {
            ASSERT_TRUE(seen.count(label)) << label;
            const bool unreliable = label == "input" || label == "encoded-video";
            EXPECT_EQ(seen[label].unordered, unreliable) << label;
            EXPECT_EQ(seen[label].maxRetransmits, unreliable ? std::optional<unsigned>(0) : std::nullopt) << label;
            EXPECT_FALSE(seen[label].maxPacketLifeTimeMs.has_value()) << label;
        }
    }
    host.close();
    raw->close();
    relay.stop();
}

TEST(PeerConnectionWithManager, AnsweringSideRoutesEachMessageKindByLabel) {
    RawOfferer s;
    for (const auto& label : kLabels) s.open(label);
    ASSERT_TRUE(s.rec.waitFor([](const auto& ev) { return opensOf(ev, "viewer").size() >= 6; }));
    for (const auto& label : kLabels) ASSERT_TRUE(s.rec.waitForEvent("raw:open:" + label));

    // What the viewer's slots see for a text {"type":"t"} and a 10-byte binary on each label.
    struct Case {
        std::string label;
        std::string onText;    // empty: ignored
        std::string onBinary;  // empty: ignored
    };
    const std::vector<Case> cases = {
        {"input", "viewer:input-msg:{\"type\":\"t\"}", ""},
        {"encoded-video", "", "viewer:video-data:10"},
        {"file-transfer", "viewer:file-msg:{\"type\":\"t\"}", "viewer:file-data:10"},
        {"control-recovery", "viewer:control-msg:{\"type\":\"t\"}", ""},
        {"cursor-shape", "viewer:cursor-msg:{\"type\":\"t\"}", "viewer:cursor-data:10"},
        {"clipboard", "viewer:clipboard-msg:{\"type\":\"t\"}", ""},
    };
    const rtc::binary ten(10, std::byte{1});
    const rtc::binary eleven(11, std::byte{2});
    for (const auto& c : cases) {
        auto& ch = s.channels[c.label];
        size_t before = s.rec.size();
        ASSERT_TRUE(ch->send(std::string(R"({"type":"t"})")));
        ASSERT_TRUE(ch->send(ten));
        // A delivered marker after both says the ignored kind has had its chance.
        std::string marker;
        if (c.label == "encoded-video") {
            ASSERT_TRUE(ch->send(eleven));
            marker = "viewer:video-data:11";
        } else {
            ASSERT_TRUE(ch->send(std::string(R"({"type":"marker"})")));
            marker = c.onText.substr(0, c.onText.find(':', 7) + 1) + R"({"type":"marker"})";
        }
        ASSERT_TRUE(s.rec.waitForEvent(marker)) << c.label;
        auto events = s.rec.events();
        std::vector<std::string> got;
        for (size_t i = before; i < events.size(); ++i)
            if (events[i].find("-msg:") != std::string::npos || events[i].find("-data:") != std::string::npos)
                got.push_back(events[i]);
        std::vector<std::string> expected;
        if (!c.onText.empty()) expected.push_back(c.onText);
        if (!c.onBinary.empty()) expected.push_back(c.onBinary);
        expected.push_back(marker);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << c.label;
    }
}

TEST(PeerConnectionWithManager, InvalidJsonAndThrowingHandlersDropOnlyThatMessage) {
    RawOfferer s(false, [](DataChannelManager& m) {
        auto record = m.onInputMessage;
        m.onInputMessage = [record](const json& j) {
            if (j.is_object() && j.value("type", "") == "boom") throw std::runtime_error("handler failure");
            record(j);
        };
    });
    auto input = s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:input"));
    for (const char* text : {"not json {", R"({"type":"boom"})", "42", "{\"a\":1} // comment", R"({"type":"ok"})"})
        ASSERT_TRUE(input->send(std::string(text)));
    ASSERT_TRUE(s.rec.waitForEvent(R"(viewer:input-msg:{"type":"ok"})"));
    std::vector<std::string> messages;
    for (const auto& e : s.rec.events())
        if (e.rfind("viewer:input-msg:", 0) == 0) messages.push_back(e);
    EXPECT_EQ(messages, (std::vector<std::string>{"viewer:input-msg:42", R"(viewer:input-msg:{"type":"ok"})"}));
}

TEST(PeerConnectionWithManager, UnknownLabelsAreIgnoredAndTheOthersStillWork) {
    RawOfferer s;
    auto upper = s.open("Input", "upper");
    auto bogus = s.open("bogus");
    auto input = s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:upper"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:bogus"));
    // The offerer's own end of "input" is open before anything is sent on it.
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:input"));
    upper->send(std::string(R"({"type":"upper"})"));
    bogus->send(std::string(R"({"type":"bogus"})"));
    ASSERT_TRUE(input->send(std::string(R"({"type":"real"})")));
    ASSERT_TRUE(s.rec.waitForEvent(R"(viewer:input-msg:{"type":"real"})"));
    for (const auto& e : s.rec.events()) {
        EXPECT_EQ(e.find("upper\"}"), std::string::npos) << e;
        EXPECT_EQ(e.find("bogus\"}"), std::string::npos) << e;
    }
    EXPECT_EQ(s.rec.count("viewer:input-open"), 1u);
}

TEST(PeerConnectionWithManager, ControlFallsBackToInputButClipboardNeverDoes) {
    RawOfferer s;
    s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:input"));
    s.viewer->sendControlMessage({{"type", "cursor-state-sync"}, {"states", json::array()}});
    s.viewer->sendControlMessage({{"states", 1}});  // no type: still sent
    EXPECT_FALSE(s.viewer->sendClipboardMessage({{"type", "clipboard-sync"}, {"content", "x"}}));
    EXPECT_FALSE(s.viewer->sendCursorShapeMessage({{"type", "cursor-shape-begin"}}));
    s.viewer->sendMessage({{"type", "marker"}});
    ASSERT_TRUE(s.rec.waitForEvent(R"(raw:msg:input:{"type":"marker"})"));
    EXPECT_EQ(s.rec.count(R"(raw:msg:input:{"states":[],"type":"cursor-state-sync"})"), 1u);
    EXPECT_EQ(s.rec.count(R"(raw:msg:input:{"states":1})"), 1u);
    for (const auto& e : s.rec.events()) EXPECT_EQ(e.find("clipboard-sync"), std::string::npos) << e;
}

TEST(PeerConnectionWithManager, RepeatedLabelReplacesTheOldChannelOnlyAfterDetachingAndClosingIt) {
    RawOfferer s;
    auto first = s.open("input", "first");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:first"));
    auto second = s.open("input", "second");
    // The viewer closes the channel it replaced, without telling its owner.
    ASSERT_TRUE(s.rec.waitForEvent("raw:closed:first"));
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open", 2));
    first->send(std::string(R"({"type":"old"})"));
    ASSERT_TRUE(second->send(std::string(R"({"type":"new"})")));
    ASSERT_TRUE(s.rec.waitForEvent(R"(viewer:input-msg:{"type":"new"})"));
    EXPECT_EQ(s.rec.count(R"(viewer:input-msg:{"type":"old"})"), 0u);
    EXPECT_EQ(s.rec.count(R"(viewer:input-msg:{"type":"new"})"), 1u);
    EXPECT_EQ(s.rec.count("viewer:input-closed"), 0u);
    // The replacement is the one the sends use.
    s.viewer->sendMessage({{"type", "reply"}});
    ASSERT_TRUE(s.rec.waitForEvent(R"(raw:msg:second:{"type":"reply"})"));
}

TEST(PeerConnectionWithManager, ForgedOfferFingerprintOpensNoChannel) {
    RawOfferer s(/*forgeOffer=*/true);
    s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:state:failed"));
    EXPECT_TRUE(opensOf(s.rec.events(), "viewer").empty());
    EXPECT_EQ(s.rec.count("raw:open:input"), 0u);
}

TEST(PeerConnectionLayer, CandidatesCarryThePrefixAndTheMidOfTheSdp) {
    RawOfferer s;
    s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    bool sawMid = false;
    for (const auto& e : s.rec.events()) {
        EXPECT_EQ(e.rfind("raw:bad-candidate:", 0), std::string::npos) << e;
        if (e.rfind("raw:candidate-mid:", 0) == 0) {
            sawMid = true;
            EXPECT_EQ(e, "raw:candidate-mid:application0");
        }
    }
    EXPECT_TRUE(sawMid);
    // A second answer does not fit the signaling state and is refused.
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(s.answerMutex);
        answer = s.answer;
    }
    EXPECT_THROW(s.raw->setRemoteDescription(rtc::Description(answer, rtc::Description::Type::Answer)),
                 std::runtime_error);
    // The session survives the refusal.
    s.viewer->sendMessage({{"type", "still"}});
    EXPECT_TRUE(s.rec.waitForEvent(R"(raw:msg:input:{"type":"still"})"));
}

TEST(PeerConnectionLayer, RefusesMalformedInput) {
    rtc::PeerConnection pc(quorvin::test::loopbackConfiguration());
    EXPECT_THROW(pc.addRemoteCandidate(rtc::Candidate("a=candidate:1 1 UDP 2122252543 127.0.0.1 5000 typ host", "0")),
                 std::logic_error);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description("hello", rtc::Description::Type::Offer)), std::invalid_argument);
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description("v=0\r\n", rtc::Description::Type::Unspec)),
                 std::invalid_argument);
    EXPECT_EQ(pc.localAddress(), std::nullopt);
    EXPECT_EQ(pc.remoteAddress(), std::nullopt);
    pc.close();
    pc.close();
    EXPECT_EQ(pc.state(), rtc::PeerState::Closed);
    EXPECT_THROW(pc.createDataChannel("input"), std::runtime_error);
}

TEST(PeerConnectionLayer, CloseFromItsOwnCallbackDoesNotWaitForItself) {
    RawOfferer s;
    auto input = s.open("input");
    std::atomic<bool> closedInCallback{false};
    input->onMessage([&](rtc::message_variant) {
        s.raw->close();  // on the connection's own thread
        closedInCallback.store(true);
        s.rec.add("raw:closed-itself");
    });
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    s.viewer->sendMessage({{"type", "x"}});
    ASSERT_TRUE(s.rec.waitForEvent("raw:closed-itself"));
    EXPECT_TRUE(closedInCallback.load());
    EXPECT_TRUE(s.rec.waitForEvent("viewer:input-closed"));
}


namespace {

// Installs a channel-creation hook for the length of a test.
class ScopedChannelCreationHook {
public:
    explicit ScopedChannelCreationHook(std::function<void(rtc::PeerConnection&)> hook) {
        rtc::PeerConnection::setChannelCreationHookForTesting(std::move(hook));
    }
    ~ScopedChannelCreationHook() { rtc::PeerConnection::setChannelCreationHookForTesting(nullptr); }
    ScopedChannelCreationHook(const ScopedChannelCreationHook&) = delete;
    ScopedChannelCreationHook& operator=(const ScopedChannelCreationHook&) = delete;
};

// The offers a bare connection makes for one channel, collected until the first arrives.
std::vector<std::string> offersForOneChannel(Recorder& rec, int round) {
    rtc::PeerConnection pc(quorvin::test::loopbackConfiguration());
    std::mutex m;
    std::vector<std::string> offers;
    const std::string event = "offer:" + std::to_string(round);
    pc.onLocalDescription([&](rtc::Description d) {
        {
            std::lock_guard<std::mutex> lock(m);
            offers.push_back(d.sdp());
        }
        rec.add(event);
    });
    auto channel = pc.createDataChannel("input");
    EXPECT_TRUE(rec.waitForEvent(event)) << "round " << round;
    pc.close();
    std::lock_guard<std::mutex> lock(m);
    return offers;
}

}  // namespace

TEST(PeerConnectionLayer, NegotiationAskedForWhileTheChannelIsMadeStillOffersTheChannel) {
    // The engine asks for negotiation on start-up, at a moment of its choosing; when that falls
    // inside createDataChannel, before the engine holds the channel, the one offer must still
    // carry the data section.
    Recorder rec;
    {
        // An offer started from the hook is let through before the engine makes the channel,
        // as the engine's own thread would.
        ScopedChannelCreationHook hook([&rec](rtc::PeerConnection& pc) {
            if (pc.deliverNegotiationNeededForTesting()) rec.waitForEvent("offer:0");
        });
        auto offers = offersForOneChannel(rec, 0);
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_NE(offers[0].find("m=application"), std::string::npos) << offers[0];
    }
    // And set-ups in a row, with the engine choosing its moment itself.
    for (int round = 1; round <= 20; ++round) {
        auto offers = offersForOneChannel(rec, round);
        ASSERT_EQ(offers.size(), 1u) << "round " << round;
        EXPECT_NE(offers[0].find("m=application"), std::string::npos) << "round " << round;
    }
}

TEST(PeerConnectionWithManager, AStandardPeerThatClosesIsReportedDisconnected) {
    // A peer without heartbeats: what tells the viewer is the end of its channels or of the
    // SCTP association, whichever the peer sends.
    RawOfferer s;
    s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:input"));
    s.raw->close();
    EXPECT_TRUE(s.rec.waitForEvent("viewer:state:disconnected", 1, std::chrono::seconds(30)));
}

namespace {

// The manager's heartbeats of its ticks as the raw peer heard them on "input": plain, or saying
// that the manager does not hear the peer (`unheard` only those).
constexpr const char* kPlainHeartbeat = R"(raw:msg:input:{"type":"rtc-heartbeat"})";
constexpr const char* kUnheardHeartbeat = R"(raw:msg:input:{"type":"rtc-heartbeat","unheard":true})";
size_t tickHeartbeats(const std::vector<std::string>& events, bool unheardOnly = false) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
        return e == kUnheardHeartbeat || (!unheardOnly && e == kPlainHeartbeat);
    }));
}
bool waitForTickHeartbeats(Recorder& rec, size_t n) {
    return rec.waitFor([n](const std::vector<std::string>& ev) { return tickHeartbeats(ev) >= n; });
}

// A raw peer that has spoken the heartbeat once and then freezes: nothing it sends reaches the
// network any more, and it closes nothing. It still hears the manager, whose heartbeat of each
// tick leaves after that tick's checks, so holding tick n's heartbeat means tick n was judged.
struct FrozenPeer {
    quorvin::platform::ManualClock& clock;
    RawOfferer s;
    std::shared_ptr<rtc::DataChannel> input;
    size_t ticks = 0;

    explicit FrozenPeer(quorvin::platform::ManualClock& c) : clock(c) {
        input = s.open("input");
        EXPECT_TRUE(s.rec.waitForEvent("viewer:input-open"));
        EXPECT_TRUE(s.rec.waitForEvent("raw:open:input"));
        EXPECT_TRUE(s.rec.waitForEvent("viewer:state:connected"));
        // The manager's own heartbeat of the channel's opening, before any tick.
        EXPECT_TRUE(s.rec.waitForEvent(R"(raw:msg:input:{"type":"rtc-heartbeat"})"));
        ticks = 1;
        // The ordered channel delivers the marker after the heartbeat.
        EXPECT_TRUE(input->send(std::string(R"({"type":"rtc-heartbeat"})")));
        EXPECT_TRUE(input->send(std::string(R"({"type":"marker"})")));
        EXPECT_TRUE(s.rec.waitForEvent(R"(viewer:input-msg:{"type":"marker"})"));
        // Heartbeats are the manager's own: the owner never sees one.
        EXPECT_EQ(s.rec.count(R"(viewer:input-msg:{"type":"rtc-heartbeat"})"), 0u);
        s.raw->dropOutgoingForTesting(true);
    }
    // One heartbeat interval on; true once that tick has been judged.
    bool tick() {
        clock.advanceMs(DataChannelManager::kHeartbeatIntervalMs);
        return waitForTickHeartbeats(s.rec, ++ticks);
    }
    // Thaws and speaks the heartbeat again; true once the manager has taken it (the marker
    // behind it arrived).
    bool speak() {
        s.raw->dropOutgoingForTesting(false);
        const size_t markers = s.rec.count(R"(viewer:input-msg:{"type":"marker"})");
        return input->send(std::string(R"({"type":"rtc-heartbeat"})")) &&
               input->send(std::string(R"({"type":"marker"})")) &&
               s.rec.waitForEvent(R"(viewer:input-msg:{"type":"marker"})", markers + 1);
    }
    size_t count(const std::string& state) const { return s.rec.count("viewer:state:" + state); }
};

constexpr int64_t kSilenceTicks = DataChannelManager::kSilenceTimeoutMs / DataChannelManager::kHeartbeatIntervalMs;
constexpr int64_t kGraceTicks = DataChannelManager::kDefaultSilenceGraceMs / DataChannelManager::kHeartbeatIntervalMs;

}  // namespace

TEST(PeerConnectionWithManager, APeerThatFallsSilentIsHeldFromTheTimeOutToTheEndOfTheGrace) {
    quorvin::platform::ScopedManualClock clock;
    FrozenPeer p(*clock);
    for (int64_t n = 1; n <= kSilenceTicks + kGraceTicks; ++n) {
        ASSERT_TRUE(p.tick()) << n;
        EXPECT_EQ(p.count("reconnecting"), n < kSilenceTicks ? 0u : 1u) << "after " << n << " ticks";
        EXPECT_EQ(p.count("disconnected"), n < kSilenceTicks + kGraceTicks ? 0u : 1u) << "after " << n << " ticks";
    }
    EXPECT_EQ(p.s.rec.count("viewer:input-closed"), 0u);
    // Given up is given up, on both ends: the manager tells the peer it was lost (not closed by
    // its user; a peer of this program then ends too, see below) and closes its connection, so
    // a peer that thaws finds nothing going on: no heartbeat, no second life.
    EXPECT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:input:{"lost":true,"type":"rtc-heartbeat"})"));
    EXPECT_FALSE(p.s.viewer->isConnected());
    p.s.raw->dropOutgoingForTesting(false);
    (void)p.input->send(std::string(R"({"type":"rtc-heartbeat"})"));
    (void)p.input->send(std::string(R"({"type":"marker"})"));
    clock->advanceMs(DataChannelManager::kHeartbeatIntervalMs);
    EXPECT_EQ(p.count("connected"), 1u) << "only the first connection";
    EXPECT_EQ(p.count("disconnected"), 1u);
    EXPECT_EQ(tickHeartbeats(p.s.rec.events()), p.ticks) << "no heartbeat after the verdict";
    EXPECT_FALSE(p.s.viewer->closedByPeer());
}

// The other end of that verdict: a peer of this program that gave this side up says "lost"
// before it closes, and this side ends the session as a lost connection, not as a close.
TEST(PeerConnectionWithManager, APeerThatGaveThisSideUpEndsItAsALostConnection) {
    RawOfferer s;
    auto input = s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:input"));
    ASSERT_TRUE(input->send(std::string(R"({"type":"rtc-heartbeat","lost":true})")));
    ASSERT_TRUE(s.rec.waitForEvent("viewer:state:disconnected"));
    EXPECT_FALSE(s.viewer->closedByPeer());
    // The peer's close that follows changes nothing: the first verdict stands, lost, not closed.
    input->close();
    EXPECT_TRUE(s.rec.waitForEvent("viewer:input-closed"));
    EXPECT_FALSE(s.viewer->closedByPeer());
    EXPECT_EQ(s.rec.count("viewer:state:disconnected"), 1u);
}

TEST(PeerConnectionWithManager, APeerHeardAgainWithinTheGraceResumesTheConnection) {
    quorvin::platform::ScopedManualClock clock;
    FrozenPeer p(*clock);
    // Fifteen seconds of silence, as a stopped process or a suspended laptop would leave.
    for (int n = 1; n <= 15; ++n) ASSERT_TRUE(p.tick()) << n;
    ASSERT_EQ(p.count("reconnecting"), 1u);
    EXPECT_TRUE(p.s.viewer->isPeerSilent());
    EXPECT_FALSE(p.s.viewer->isConnected());
    ASSERT_TRUE(p.speak());
    ASSERT_TRUE(p.s.rec.waitForEvent("viewer:state:connected", 2));
    EXPECT_FALSE(p.s.viewer->isPeerSilent());
    EXPECT_TRUE(p.s.viewer->isConnected());
    // Messages flow again both ways.
    ASSERT_TRUE(p.input->send(std::string(R"({"type":"after"})")));
    EXPECT_TRUE(p.s.rec.waitForEvent(R"(viewer:input-msg:{"type":"after"})"));
    p.s.viewer->sendMessage({{"type", "back"}});
    EXPECT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:input:{"type":"back"})"));
    // It stays resumed: the grace that ran from the silence ended with it, and a new silence is
    // measured from the heartbeat just heard.
    for (int64_t n = 1; n < kSilenceTicks; ++n) ASSERT_TRUE(p.tick()) << n;
    EXPECT_EQ(p.count("reconnecting"), 1u);
    EXPECT_EQ(p.count("disconnected"), 0u);
    EXPECT_EQ(p.s.rec.count("viewer:input-closed"), 0u);
    ASSERT_TRUE(p.tick());
    EXPECT_EQ(p.count("reconnecting"), 2u);
    EXPECT_EQ(p.count("disconnected"), 0u);
}

// The side that comes back after the other side's verdict: its silence, judged when it looks
// again, has outlasted the time-out and the whole grace. Whatever it hears then is old news
// (it waited in a buffer while this process was stopped): the connection is lost at once, the
// message never reaches the owner, and this side tells the peer and closes.
TEST(PeerConnectionWithManager, APeerHeardOnlyAfterTheGraceRanOutEndsTheConnectionAsLost) {
    quorvin::platform::ScopedManualClock clock;
    quorvin::switches::ScopedSwitchOverride longGrace("QUORVIN_PEER_SILENCE_GRACE_MS", "600000");
    FrozenPeer p(*clock);
    for (int64_t n = 1; n <= kSilenceTicks + 10; ++n) ASSERT_TRUE(p.tick()) << n;
    ASSERT_EQ(p.count("reconnecting"), 1u);
    // The grace this side now goes by is shorter than the ten seconds it has held: no tick has
    // judged that yet, and the first thing it hears is the peer's heartbeat.
    quorvin::switches::ScopedSwitchOverride shortGrace("QUORVIN_PEER_SILENCE_GRACE_MS", "5000");
    p.s.raw->dropOutgoingForTesting(false);
    ASSERT_TRUE(p.input->send(std::string(R"({"type":"rtc-heartbeat"})")));
    ASSERT_TRUE(p.input->send(std::string(R"({"type":"marker"})")));
    ASSERT_TRUE(p.s.rec.waitForEvent("viewer:state:disconnected"));
    EXPECT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:input:{"lost":true,"type":"rtc-heartbeat"})"));
    EXPECT_EQ(p.count("connected"), 1u) << "never brought back";
    EXPECT_EQ(p.s.rec.count(R"(viewer:input-msg:{"type":"marker"})"), 1u) << "only the one before the silence";
    EXPECT_FALSE(p.s.viewer->closedByPeer()) << "lost, not closed";
}

TEST(PeerConnectionLiveness, ASilencePastTheTimeOutAndTheGraceIsFinalHowEverItIsNoticed) {
    constexpr int64_t kTimeout = DataChannelManager::kSilenceTimeoutMs;
    struct Case {
        const char* name;
        bool sendsHeartbeats;
        bool held;
        int64_t lastHeardMs, heldSinceMs, nowMs, graceMs;
        bool final;
    };
    const Case cases[] = {
        // A process stopped for 45 s looks again: silent far past 7 s + 30 s, never held.
        {"stopped for 45 s", true, false, 0, 0, 45'000, 30'000, true},
        {"just past time-out and grace", true, false, 0, 0, kTimeout + 30'000, 30'000, true},
        {"just short of it", true, false, 0, 0, kTimeout + 29'999, 30'000, false},
        {"a short stall is only a hold", true, false, 0, 0, 15'000, 30'000, false},
        {"held to the end of the grace", true, true, 0, 7'000, 37'000, 30'000, true},
        {"held within the grace", true, true, 0, 7'000, 36'999, 30'000, false},
        {"no grace at all", true, false, 0, 0, kTimeout, 0, true},
        {"a peer without heartbeats is never cut", false, false, 0, 0, 3'600'000, 30'000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataChannelManager::silenceOutlastedGrace(c.sendsHeartbeats, c.held, c.lastHeardMs, c.heldSinceMs,
                                                            c.nowMs, c.graceMs),
                  c.final)
            << c.name;
    }
}

TEST(PeerConnectionWithManager, AHeldPeerThatClosesOrAGraceOfZeroEndsAtOnce) {
    {
        SCOPED_TRACE("closes while held");
        quorvin::platform::ScopedManualClock clock;
        FrozenPeer p(*clock);
        for (int64_t n = 1; n <= kSilenceTicks; ++n) ASSERT_TRUE(p.tick()) << n;
        ASSERT_EQ(p.count("reconnecting"), 1u);
        p.s.raw->dropOutgoingForTesting(false);
        p.input->close();
        EXPECT_TRUE(p.s.rec.waitForEvent("viewer:state:disconnected"));
        EXPECT_EQ(p.s.rec.count("viewer:input-closed"), 1u);
        EXPECT_TRUE(p.s.viewer->closedByPeer());
    }
    {
        SCOPED_TRACE("no grace");
        quorvin::switches::ScopedSwitchOverride noGrace("QUORVIN_PEER_SILENCE_GRACE_MS", "0");
        quorvin::platform::ScopedManualClock clock;
        FrozenPeer p(*clock);
        for (int64_t n = 1; n <= kSilenceTicks; ++n) {
            ASSERT_TRUE(p.tick()) << n;
            EXPECT_EQ(p.count("disconnected"), n < kSilenceTicks ? 0u : 1u) << "after " << n << " ticks";
        }
        EXPECT_EQ(p.count("reconnecting"), 0u);
        EXPECT_FALSE(p.s.viewer->closedByPeer());
    }
}

TEST(PeerConnectionWithManager, APeerThatNeverSentAHeartbeatIsNotCutForSilence) {
    quorvin::platform::ScopedManualClock clock;
    RawOfferer s;
    s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    ASSERT_TRUE(s.rec.waitForEvent("raw:open:input"));
    // Every tick checks for silence before it sends its heartbeat: once the raw peer holds a
    // tick's heartbeat, that tick's check has been made.
    const int64_t ticks = 3 * DataChannelManager::kSilenceTimeoutMs / DataChannelManager::kHeartbeatIntervalMs;
    for (int64_t n = 1; n <= ticks; ++n) {
        clock->advanceMs(DataChannelManager::kHeartbeatIntervalMs);
        // One more than the ticks: the first left when the channel opened.
        ASSERT_TRUE(s.rec.waitForEvent(R"(raw:msg:input:{"type":"rtc-heartbeat"})", static_cast<size_t>(n) + 1)) << n;
    }
    EXPECT_EQ(s.rec.count("viewer:state:disconnected"), 0u);
}

// A peer that stalls right after the channel opened has still heard this side's heartbeat,
// so its own silence timer is armed: the first heartbeat leaves with the opening, with no
// tick of the clock at all.
TEST(PeerConnectionWithManager, TheFirstHeartbeatLeavesWhenTheInputChannelOpens) {
    quorvin::platform::ScopedManualClock clock;
    RawOfferer s;
    s.open("input");
    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-open"));
    EXPECT_TRUE(s.rec.waitForEvent(R"(raw:msg:input:{"type":"rtc-heartbeat"})"));
    EXPECT_EQ(s.rec.count(R"(raw:msg:input:{"type":"rtc-heartbeat"})"), 1u);
}

namespace {

// A raw peer with the channels as this program opens them ("input" loses what it loses, the
// others are reliable), which has spoken the heartbeat; its way to the manager can freeze (its
// uplink) and its heartbeat can say that it does not hear the manager. What leaves the manager
// is recorded per channel, so a test sees what went out while the peer was unheard.
struct UnheardPeer {
    quorvin::platform::ManualClock& clock;
    RawOfferer s;
    std::shared_ptr<rtc::DataChannel> input;
    size_t ticks = 0;

    explicit UnheardPeer(quorvin::platform::ManualClock& c) : clock(c) {
        rtc::DataChannelInit lossy;
        lossy.reliability.unordered = true;
        lossy.reliability.maxRetransmits = 0;
        input = s.raw->createDataChannel("input", lossy);
        watchChannel(input, "input", s.rec);
        for (const char* label : {"control-recovery", "clipboard", "file-transfer"}) s.open(label);
        for (const char* label : {"input", "control-recovery", "clipboard", "file-transfer"})
            EXPECT_TRUE(s.rec.waitForEvent(std::string("raw:open:") + label)) << label;
        EXPECT_TRUE(s.rec.waitForEvent("viewer:file-transfer-open"));
        EXPECT_TRUE(s.rec.waitForEvent("viewer:state:connected"));
        EXPECT_TRUE(s.rec.waitForEvent(kPlainHeartbeat));
        ticks = 1;
        EXPECT_TRUE(speak(R"({"type":"rtc-heartbeat"})"));
    }
    bool tick() {
        clock.advanceMs(DataChannelManager::kHeartbeatIntervalMs);
        return waitForTickHeartbeats(s.rec, ++ticks);
    }
    // Thaws and sends `heartbeat`, numbered as this program numbers its own (unless
    // `numbered` is false: sent as it stands); true once the manager has taken it in. ("input"
    // keeps no order: a message sent behind it may arrive first.)
    bool speak(const std::string& heartbeat, bool numbered = true) {
        s.raw->dropOutgoingForTesting(false);
        json message = json::parse(heartbeat);
        if (numbered && !message.contains("seq")) message["seq"] = ++seq;
        const uint64_t heard = s.viewer->heartbeatsHeardForTesting();
        return input->send(message.dump()) &&
               quorvin::test::waitUntil([&] { return s.viewer->heartbeatsHeardForTesting() > heard; });
    }
    uint64_t seq = 0;  // of the last numbered heartbeat spoken
    // What the peer received on the reliable channels and what the manager's owner sent on
    // "input", in arrival order.
    std::vector<std::string> received() const { return received(s.rec.events()); }
    static std::vector<std::string> received(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            const bool reliable = e.rfind("raw:msg:control-recovery:", 0) == 0 || e.rfind("raw:msg:clipboard:", 0) == 0 ||
                                  e.rfind("raw:bin:file-transfer:", 0) == 0;
            if (reliable || e.rfind(R"(raw:msg:input:{"n")", 0) == 0) out.push_back(e);
        }
        return out;
    }
};

}  // namespace

// The peer unheard, either way round: this side hears nothing of it (its uplink froze), or its
// heartbeat says it hears nothing of this side (this side's uplink froze). Only the heartbeat
// leaves then: every reliable send waits, in order, the newest state message of a type in place
// of the older ones, file data counting as buffered; the user's input waits in its order (a run
// of moves as its last), anything else on "input" is dropped. Once the peer is heard again what
// waited arrives, and sends go straight out again.
TEST(PeerConnectionWithManager, WhileThePeerIsUnheardOnlyTheHeartbeatLeavesAndWhatWaitedFollowsInOrder) {
    const struct {
        const char* name;
        bool uplinkFreezes;
    } ways[] = {{"this side hears nothing of the peer", true}, {"the peer hears nothing of this side", false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        quorvin::platform::ScopedManualClock clock;
        UnheardPeer p(*clock);
        DataChannelManager& m = *p.s.viewer;
        if (way.uplinkFreezes) {
            p.s.raw->dropOutgoingForTesting(true);
            ASSERT_TRUE(p.tick());
            EXPECT_FALSE(m.isQuiet()) << "one heartbeat interval is no silence yet";
            ASSERT_TRUE(p.tick());
            EXPECT_EQ(tickHeartbeats(p.s.rec.events(), /*unheardOnly=*/true), 1u) << "the peer is told";
        } else {
            ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat","unheard":true})"));
        }
        ASSERT_TRUE(quorvin::test::waitUntil([&] { return m.isQuiet(); }));
        m.sendControlMessage({{"type", "profile-info"}, {"n", 1}});
        m.sendControlMessage({{"type", "pipeline-reset"}, {"n", 2}});
        m.sendControlMessage({{"type", "profile-info"}, {"n", 3}});
        EXPECT_TRUE(m.sendClipboardMessage({{"type", "clipboard-sync"}, {"content", "kept"}}));
        const std::vector<std::byte> chunk(1000, std::byte{7});
        m.sendFileData(chunk.data(), chunk.size());
        EXPECT_GE(m.fileBufferedAmount(), chunk.size());
        m.sendMessage({{"n", 4}, {"type", "probe"}});
        m.sendInputEvent({{"n", 5}, {"type", "keydown"}});
        m.sendInputEvent({{"n", 6}, {"type", "mousemove"}});
        m.sendInputEvent({{"n", 7}, {"type", "mousemove"}});
        m.sendInputEvent({{"n", 8}, {"type", "keyup"}});
        // The next heartbeat reaches the peer, and nothing sent before it did.
        ASSERT_TRUE(p.tick());
        EXPECT_EQ(p.received(), std::vector<std::string>{});
        EXPECT_EQ(p.s.rec.count("viewer:state:reconnecting"), 0u) << "a short silence is no hold";

        ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat"})"));
        // Each channel keeps its order; the channels' deliveries interleave as they come.
        std::vector<std::string> waited = {
            R"(raw:msg:control-recovery:{"n":2,"type":"pipeline-reset"})",
            R"(raw:msg:control-recovery:{"n":3,"type":"profile-info"})",
            R"(raw:msg:clipboard:{"content":"kept","type":"clipboard-sync"})",
            "raw:bin:file-transfer:1000",
            R"(raw:msg:input:{"n":5,"type":"keydown"})",
            R"(raw:msg:input:{"n":7,"type":"mousemove"})",
            R"(raw:msg:input:{"n":8,"type":"keyup"})",
        };
        ASSERT_TRUE(p.s.rec.waitFor(
            [&](const std::vector<std::string>& events) { return UnheardPeer::received(events).size() >= waited.size(); }));
        std::vector<std::string> got = p.received();
        const auto control = [](const std::string& e) { return e.rfind("raw:msg:control-recovery:", 0) == 0; };
        std::vector<std::string> controlGot;
        std::copy_if(got.begin(), got.end(), std::back_inserter(controlGot), control);
        EXPECT_EQ(controlGot, std::vector<std::string>(waited.begin(), waited.begin() + 2));
        const auto input = [](const std::string& e) { return e.rfind("raw:msg:input:", 0) == 0; };
        std::vector<std::string> inputGot;
        std::copy_if(got.begin(), got.end(), std::back_inserter(inputGot), input);
        EXPECT_EQ(inputGot, std::vector<std::string>(waited.end() - 3, waited.end()));
        std::sort(got.begin(), got.end());
        std::sort(waited.begin(), waited.end());
        EXPECT_EQ(got, waited);
        EXPECT_FALSE(m.isQuiet());
        m.sendMessage({{"n", 5}, {"type", "probe"}});
        ASSERT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:input:{"n":5,"type":"probe"})"));
        EXPECT_EQ(p.s.rec.count(R"(raw:msg:input:{"n":4,"type":"probe"})"), 0u) << "dropped, not held";
        const size_t unheard = tickHeartbeats(p.s.rec.events(), /*unheardOnly=*/true);
        ASSERT_TRUE(p.tick());
        EXPECT_EQ(tickHeartbeats(p.s.rec.events(), /*unheardOnly=*/true), unheard) << "heard again: a plain heartbeat";
    }
}

// Both ends said "unheard" in their last heartbeats (each froze for the other): the first word
// this side hears is answered at once, not at its next tick, so the peer can let go of what it
// held; and once the peer says it hears this side, what this side held goes too. No clock moves
// after the freeze, so nothing here waits for a tick.
TEST(PeerConnectionWithManager, APeerHeardAfterAnUnheardHeartbeatIsToldAtOnceAndTheHoldEndsWithoutATick) {
    quorvin::platform::ScopedManualClock clock;
    UnheardPeer p(*clock);
    DataChannelManager& m = *p.s.viewer;
    // The peer stops hearing this side, then this side stops hearing the peer.
    ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat","unheard":true})"));
    p.s.raw->dropOutgoingForTesting(true);
    ASSERT_TRUE(p.tick());
    ASSERT_TRUE(p.tick());
    ASSERT_EQ(tickHeartbeats(p.s.rec.events(), /*unheardOnly=*/true), 1u);
    ASSERT_TRUE(m.isQuiet());
    m.sendControlMessage({{"type", "profile-info"}, {"n", 1}});
    constexpr const char* kHeardAtOnce = R"(raw:msg:input:{"heard":true,"type":"rtc-heartbeat"})";
    EXPECT_EQ(p.s.rec.count(kHeardAtOnce), 0u);

    ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat","unheard":true})"));
    ASSERT_TRUE(p.s.rec.waitForEvent(kHeardAtOnce)) << "the peer is told at once that it is heard";
    EXPECT_TRUE(m.isQuiet()) << "the peer still says it does not hear this side";
    EXPECT_EQ(p.received(), std::vector<std::string>{});

    ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat"})"));
    ASSERT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:control-recovery:{"n":1,"type":"profile-info"})"));
    EXPECT_FALSE(m.isQuiet());
    EXPECT_EQ(p.s.rec.count(kHeardAtOnce), 1u) << "told once per quiet spell";
}

// The peer is heard again in the very moment a send has judged it unheard and is about to keep
// its message: that arrival still lets the message go, whichever way the quiet spell ends (a
// silence on this side's clock, or the peer's word that it did not hear this side). No clock
// moves afterwards, so no later tick would.
TEST(PeerConnectionWithManager, APeerHeardWhileASendIsBeingHeldLetsThatSendGo) {
    const struct {
        const char* name;
        bool silence;
    } ways[] = {{"a silence ends", true}, {"the peer hears this side again", false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        quorvin::platform::ScopedManualClock clock;
        UnheardPeer p(*clock);
        DataChannelManager& m = *p.s.viewer;
        if (way.silence) {
            // Quiet by this side's clock alone: its last heartbeat still said it hears the peer.
            ASSERT_TRUE(p.tick());
            clock->advanceMs(DataChannelManager::kQuietAfterMs - DataChannelManager::kHeartbeatIntervalMs);
        } else {
            ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat","unheard":true})"));
        }
        ASSERT_TRUE(m.isQuiet());
        ASSERT_EQ(tickHeartbeats(p.s.rec.events(), /*unheardOnly=*/true), 0u);
        bool heardInTime = false;
        m.setBeforeHoldForTesting([&] {
            // Not speak(): it waits for the heartbeat to be taken in, which ends in the release
            // that waits for this send.
            (void)p.input->send(std::string(R"({"type":"rtc-heartbeat"})"));
            heardInTime = quorvin::test::waitUntil([&] { return !m.isQuiet(); });
        });
        m.sendControlMessage({{"type", "profile-info"}, {"n", 1}});
        m.setBeforeHoldForTesting({});
        ASSERT_TRUE(heardInTime);
        EXPECT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:control-recovery:{"n":1,"type":"profile-info"})"));
        EXPECT_FALSE(m.isQuiet());
    }
}

// The manager numbers its heartbeats, from 1, one number each: the opening one and each tick's.
TEST(PeerConnectionWithManager, TheManagersHeartbeatsCarryANumberEach) {
    quorvin::platform::ScopedManualClock clock;
    UnheardPeer p(*clock);
    ASSERT_TRUE(p.tick());
    ASSERT_TRUE(p.tick());
    std::vector<std::string> seqs;
    for (const auto& e : p.s.rec.events())
        if (e.rfind("raw:seq:input:", 0) == 0) seqs.push_back(e.substr(std::string("raw:seq:input:").size()));
    std::sort(seqs.begin(), seqs.end());  // "input" need not deliver them in order
    EXPECT_EQ(seqs, (std::vector<std::string>{"1", "2", "3"}));
}

// "input" may deliver a heartbeat after a newer one: the older one's word on how the peer hears
// this side is stale and ignored, whichever it says, while a heartbeat with no number (a peer
// that numbers none) or with one no reader should trust is taken as it comes.
TEST(PeerConnectionWithManager, AStaleHeartbeatDeliveredAfterANewerOneIsIgnored) {
    const struct {
        const char* name;
        const char* newer;
        const char* then;
        bool quiet;  // whether this side holds its sends afterwards
    } cases[] = {
        {"a stale unheard after a newer heard", R"({"type":"rtc-heartbeat","seq":3})",
         R"({"type":"rtc-heartbeat","seq":2,"unheard":true})", false},
        {"a stale heard after a newer unheard", R"({"type":"rtc-heartbeat","seq":3,"unheard":true})",
         R"({"type":"rtc-heartbeat","seq":2})", true},
        {"the same number again", R"({"type":"rtc-heartbeat","seq":3})",
         R"({"type":"rtc-heartbeat","seq":3,"unheard":true})", false},
        {"a newer unheard", R"({"type":"rtc-heartbeat","seq":3})",
         R"({"type":"rtc-heartbeat","seq":4,"unheard":true})", true},
        {"an unheard without a number", R"({"type":"rtc-heartbeat","seq":3})",
         R"({"type":"rtc-heartbeat","unheard":true})", true},
        {"an unheard whose number is text", R"({"type":"rtc-heartbeat","seq":3})",
         R"({"type":"rtc-heartbeat","seq":"2","unheard":true})", true},
        {"an unheard whose number is negative", R"({"type":"rtc-heartbeat","seq":3})",
         R"({"type":"rtc-heartbeat","seq":-1,"unheard":true})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quorvin::platform::ScopedManualClock clock;
        UnheardPeer p(*clock);
        DataChannelManager& m = *p.s.viewer;
        ASSERT_TRUE(p.speak(c.newer, /*numbered=*/false));
        ASSERT_TRUE(p.speak(c.then, /*numbered=*/false));
        EXPECT_EQ(m.isQuiet(), c.quiet);
        m.sendControlMessage({{"type", "profile-info"}, {"n", 1}});
        if (c.quiet) {
            ASSERT_TRUE(p.tick());
            EXPECT_EQ(p.received(), std::vector<std::string>{}) << "held while the peer says it does not hear";
            ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat","seq":9})", /*numbered=*/false));
        }
        EXPECT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:control-recovery:{"n":1,"type":"profile-info"})"));
    }
}

// The peer's uplink frozen past the time-out while this side keeps adapting (a state message on
// the reliable channel every second): this side's heartbeat still reaches the peer every tick,
// the session is held, and at the thaw it comes back at once with the newest state.
TEST(PeerConnectionWithManager, AFrozenUplinkWithReliableTrafficKeepsTheHeartbeatGoingAndComesBackAtTheThaw) {
    quorvin::platform::ScopedManualClock clock;
    UnheardPeer p(*clock);
    DataChannelManager& m = *p.s.viewer;
    p.s.raw->dropOutgoingForTesting(true);
    const int64_t frozenTicks = kSilenceTicks + 10;
    for (int64_t n = 1; n <= frozenTicks; ++n) {
        ASSERT_TRUE(p.tick()) << "the heartbeat of tick " << n;
        if (n >= 2) m.sendControlMessage({{"type", "profile-info"}, {"n", n}});
    }
    EXPECT_EQ(p.s.rec.count("viewer:state:reconnecting"), 1u);
    EXPECT_EQ(p.received(), std::vector<std::string>{});
    ASSERT_TRUE(p.speak(R"({"type":"rtc-heartbeat"})"));
    EXPECT_TRUE(p.s.rec.waitForEvent("viewer:state:connected", 2));
    const std::string newest = R"(raw:msg:control-recovery:{"n":)" + std::to_string(frozenTicks) + R"(,"type":"profile-info"})";
    ASSERT_TRUE(p.s.rec.waitForEvent(newest));
    EXPECT_EQ(p.received(), std::vector<std::string>{newest});
    ASSERT_TRUE(p.tick());
    m.sendControlMessage({{"type", "profile-info"}, {"n", 0}});
    EXPECT_TRUE(p.s.rec.waitForEvent(R"(raw:msg:control-recovery:{"n":0,"type":"profile-info"})"));
    EXPECT_EQ(p.s.rec.count("viewer:state:disconnected"), 0u);
}
