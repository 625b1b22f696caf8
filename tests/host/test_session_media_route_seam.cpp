// The media route at its own seam: a session table without a controller or capture engine
// (capture ids name no capture, so no socket and no punch), timers the test runs itself, a
// signaling server and a route callback the test records. What an endpoint report decides and
// announces, that a report for an unknown session or an older transport changes nothing, the
// relay's control datagrams, and the relay turn: allocation, both bindings, the direct route's
// grace on the manual clock, activation and the switch of the media path. (The punch on a real
// target socket, and the reports through the dispatcher: test_udp_route.cpp.)
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/switches.h"
#include "host/media_route.h"
#include "host/session_table.h"
#include "transport/media_datagram.h"

using nlohmann::json;
using quorvin::host::SessionMediaRoute;

namespace {

constexpr uint64_t kAlloc = 77;
constexpr uint32_t kEpoch = 1;
constexpr int kNoSuchCapture = 4242;
const std::array<uint8_t, 16> kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char* const kTokenHex = "0102030405060708090a0b0c0d0e0f10";

std::vector<uint8_t> relayPacket(quorvin::RelayPacketType type, quorvin::RelayRole role, uint32_t status,
                                 std::array<uint8_t, 16> token = kToken) {
    const auto bytes = quorvin::serializeRelayControl(
        quorvin::makeRelayControlPacket(type, role, kEpoch, kAlloc, token, status));
    return {bytes.begin(), bytes.end()};
}

class MediaRouteSeam : public ::testing::Test {
protected:
    ViewerSession& addSession(const std::string& id) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->transportEpoch = kEpoch;
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    // Runs the oldest timer the route asked for; false when none waits.
    bool runNextTimer() {
        if (timers_.empty()) return false;
        auto work = std::move(timers_.front().second);
        timers_.pop_front();
        work();
        return true;
    }
    // The types of the messages sent to the server so far, and then forgotten.
    std::vector<std::string> takeSent() {
        std::vector<std::string> types;
        for (const auto& m : sent_) types.push_back(m.value("type", ""));
        sent_.clear();
        return types;
    }
    bool otherThreadTakesTheTable() {
        return std::async(std::launch::async, [&] {
                   std::unique_lock<std::recursive_mutex> lock(table_.mutex, std::try_to_lock);
                   return lock.owns_lock();
               })
            .get();
    }
    bool control(const std::vector<uint8_t>& d) { return route_.handleRelayControlPacket("s", d.data(), d.size()); }
    SessionMediaRoute::Hooks hooks() {
        SessionMediaRoute::Hooks h;
        h.enter = [](const std::function<void()>& work) {
            work();
            return true;
        };
        h.after = [this](int64_t delayMs, std::function<void()> work) {
            delays_.push_back(delayMs);
            timers_.emplace_back(delayMs, std::move(work));
        };
        h.sendToServer = [this](const json& message) {
            if (!serverUp_) return false;
            sent_.push_back(message);
            return true;
        };
        h.routeChanged = [this](const std::string& sessionId, const std::string& route) {
            routes_.push_back(sessionId + ":" + route);
        };
        h.startupProbeLocked = [this](ViewerSession& session) { probes_.push_back(session.sessionId); };
        return h;
    }

    quorvin::platform::ScopedManualClock clock_;
    bool serverUp_ = true;
    std::deque<std::pair<int64_t, std::function<void()>>> timers_;
    std::vector<int64_t> delays_;
    std::vector<json> sent_;
    std::vector<std::string> routes_;
    std::vector<std::string> probes_;
    quorvin::host::SessionTable table_;
    SessionMediaRoute route_{table_, hooks()};
};

const json kReport = {{"type", "udp-endpoint-ack"}, {"address", "198.51.100.20"}, {"port", 5000}};

}  // namespace

// ---- the endpoint report -------------------------------------------------------------------------

TEST_F(MediaRouteSeam, AReportForAKnownSessionPicksTheRouteAndAnnouncesItWhereTheViewerAnswered) {
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    s.serverSeenAddress = "198.51.100.20";
    // The viewer's own address, but a port that never answered: decided, not taken.
    route_.onEndpoint("s", kReport);
    EXPECT_EQ(s.routeDecisionGeneration, 1u);
    EXPECT_EQ(s.routeClass, quorvin::host::kRouteCandidateWan);
    EXPECT_FALSE(s.udpRouteApplied);
    EXPECT_TRUE(routes_.empty());
    // The same endpoint once it has answered a punch is taken at once when reported again (no
    // decision owns the unconfirmed route, so the same report decides it anew once its pace allows).
    s.punchAnsweredIp = "198.51.100.20";
    s.punchAnsweredPort = 5000;
    clock_->advanceMs(SessionMediaRoute::kSetupSpacingMs);
    route_.onEndpoint("s", kReport);
    EXPECT_EQ(s.routeDecisionGeneration, 2u);
    EXPECT_EQ(s.routeClass, quorvin::host::kRouteCandidateWan) << "no local endpoint: the public one";
    EXPECT_EQ(s.udpTargetHost, "198.51.100.20");
    EXPECT_EQ(s.udpTargetPort, 5000);
    EXPECT_TRUE(s.udpRouteApplied);
    EXPECT_FALSE(s.routeDecisionInFlight) << "no target socket: no punch runs";
    EXPECT_EQ(routes_, std::vector<std::string>{"s:Direct"});
    EXPECT_TRUE(timers_.empty());
    EXPECT_TRUE(sent_.empty()) << "the relay is off";
    EXPECT_TRUE(otherThreadTakesTheTable());

    // The same report from an address the viewer is not known by is decided but not taken,
    // and another endpoint's answer says nothing for it.
    ViewerSession& other = addSession("t");
    other.captureId = kNoSuchCapture;
    other.punchAnsweredIp = "198.51.100.20";
    other.punchAnsweredPort = 5001;
    route_.onEndpoint("t", kReport);
    EXPECT_TRUE(other.punchAnsweredIp.empty()) << "a report of another endpoint forgets the old answer";
    EXPECT_EQ(other.routeClass, quorvin::host::kRouteCandidateWan);
    EXPECT_EQ(other.udpTargetPort, 0);
    EXPECT_FALSE(other.udpRouteApplied);
    EXPECT_EQ(routes_.size(), 1u);
}

TEST_F(MediaRouteSeam, AReportForAnUnknownSessionOrAnOlderTransportChangesNothing) {
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    s.serverSeenAddress = "198.51.100.20";
    route_.onEndpoint("ghost", kReport);
    route_.onViewerReady("ghost");
    route_.onUdpReady("ghost", {{"ip", "198.51.100.20"}, {"port", 5000}});
    json stale = kReport;
    stale["transportEpoch"] = kEpoch + 1;
    route_.onEndpoint("s", stale);
    EXPECT_EQ(s.routeDecisionGeneration, 0u);
    EXPECT_EQ(s.routeClass, quorvin::host::kRoutePending);
    EXPECT_EQ(s.udpTargetPort, 0);
    EXPECT_TRUE(routes_.empty());
    EXPECT_TRUE(probes_.empty());
    EXPECT_TRUE(timers_.empty());
    EXPECT_TRUE(otherThreadTakesTheTable()) << "the refusal kept the session table locked";
}

TEST_F(MediaRouteSeam, TheViewersReadinessReappliesTheTargetAndDuesTheStartupProbeOfAStream) {
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    s.serverSeenAddress = "198.51.100.20";
    s.udpTargetHost = "198.51.100.20";
    s.udpTargetPort = 5000;
    s.punchAnsweredIp = "198.51.100.20";
    s.punchAnsweredPort = 5000;
    s.routeDecisionInFlight = true;
    route_.onViewerReady("s");
    EXPECT_TRUE(s.viewerUdpReady);
    EXPECT_TRUE(routes_.empty()) << "a running punch owns the destination";
    EXPECT_TRUE(probes_.empty()) << "not streaming";
    s.routeDecisionInFlight = false;
    s.streaming.store(true);
    clock_->advanceMs(SessionMediaRoute::kSetupSpacingMs);
    route_.onViewerReady("s");
    EXPECT_EQ(routes_, std::vector<std::string>{"s:Direct"});
    EXPECT_EQ(probes_, std::vector<std::string>{"s"});
}

// A viewer repeating its set-up messages as fast as it can once its route stands: its current
// endpoint report, its readiness, and the older "udp-ready" naming the endpoint in use, 20,000
// rounds over five seconds. None of them decides the route again (no hole punch), asks the
// server for anything or tells the route again: only the first of each did.
TEST_F(MediaRouteSeam, SetUpMessagesThatChangeNothingDecideNothingAndTellNobody) {
    // With the relay in automatic mode every decision asks the server for an allocation.
    quorvin::switches::ScopedSwitchOverride relay("QUORVIN_UDP_RELAY_MODE", "auto");
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    s.serverSeenAddress = "198.51.100.20";
    s.punchAnsweredIp = "198.51.100.20";
    s.punchAnsweredPort = 5000;
    s.streaming.store(true);
    const json ready = {{"type", "udp-ready"}, {"ip", "198.51.100.20"}, {"port", 5000}};
    for (int i = 0; i < 20000; ++i) {
        route_.onEndpoint("s", kReport);
        route_.onViewerReady("s");
        route_.onUdpReady("s", ready);
        if ((i + 1) % 4 == 0) clock_->advanceMs(1);
        for (size_t n = timers_.size(); n > 0 && runNextTimer(); --n) {
        }
    }
    EXPECT_EQ(s.routeDecisionGeneration, 1u) << "the same report was decided again";
    EXPECT_EQ(takeSent(), std::vector<std::string>{"relay-allocate"});
    EXPECT_EQ(routes_, std::vector<std::string>{"s:Direct"}) << "the route was told again without a change";
    EXPECT_EQ(probes_, std::vector<std::string>{"s"});
    EXPECT_EQ(s.udpTargetHost + ":" + std::to_string(s.udpTargetPort), "198.51.100.20:5000");
    EXPECT_TRUE(timers_.empty());
}

// Reports that do change the endpoint, alternating as fast as the viewer can send them over five
// seconds of the manual clock: the route is decided at most once per spacing, and the last
// report is the one the session ends on.
TEST_F(MediaRouteSeam, AFloodOfChangingReportsIsDecidedAFewTimesASecondAndEndsOnTheLast) {
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    s.serverSeenAddress = "198.51.100.20";
    constexpr int kReports = 20000;
    const int64_t start = clock_->steadyMs();
    json last;
    for (int i = 0; i < kReports; ++i) {
        last = kReport;
        last["port"] = 5000 + i % 2;
        route_.onEndpoint("s", last);
        if ((i + 1) % 4 == 0) {
            clock_->advanceMs(1);
            // The timers due by now run; one run early waits again.
            for (size_t n = timers_.size(); n > 0 && runNextTimer(); --n) {
            }
        }
    }
    const int64_t floodMs = clock_->steadyMs() - start;
    clock_->advanceMs(2 * SessionMediaRoute::kSetupSpacingMs);
    for (size_t n = timers_.size(); n > 0 && runNextTimer(); --n) {
    }
    EXPECT_GE(s.routeDecisionGeneration, 2u);
    EXPECT_LE(s.routeDecisionGeneration, static_cast<uint64_t>(floodMs / SessionMediaRoute::kSetupSpacingMs + 2))
        << "decisions beyond what the flood's length allows";
    EXPECT_EQ(s.lastEndpointReport, last) << "the last report was not the one decided last";
    EXPECT_EQ(s.udpTargetPort, 0) << "no endpoint answered: nothing is streamed";
}

// ---- relay control and activation ----------------------------------------------------------------

TEST_F(MediaRouteSeam, OnlyTheCurrentAllocationsAcknowledgementBindsAndOnlyRelayPacketsAreClaimed) {
    ViewerSession& s = addSession("s");
    s.relay.allocated = true;
    s.relay.allocationId = kAlloc;
    s.relay.transportEpoch = kEpoch;
    s.relay.hostToken = kToken;
    s.relay.autoMode = true;
    const auto bound = [&] { return std::make_pair(s.relay.hostBound, s.relay.viewerBound); };
    using T = quorvin::RelayPacketType;
    using R = quorvin::RelayRole;
    auto ack = relayPacket(T::Ack, R::Host, 0);
    EXPECT_FALSE(control({ack.begin(), ack.end() - 1})) << "39 bytes";
    auto longer = ack;
    longer.push_back(0);
    EXPECT_FALSE(control(longer)) << "41 bytes";
    auto version2 = ack;
    version2[4] = 2;
    EXPECT_FALSE(control(version2));
    auto helloTyped = relayPacket(T::Hello, R::Host, 0);
    helloTyped[5] = 2;
    EXPECT_FALSE(control(helloTyped)) << "\"QVRY\" with the acknowledgement's type";

    EXPECT_TRUE(control(relayPacket(T::Ack, R::Viewer, 1))) << "the viewer's, claimed but not acted on";
    auto otherToken = kToken;
    otherToken[0] ^= 0xFF;
    EXPECT_TRUE(control(relayPacket(T::Ack, R::Host, 1, otherToken)));
    EXPECT_TRUE(control(relayPacket(T::Error, R::Host, 5)));
    // A request to echo a nonce (whatever its token field holds) binds nothing by itself.
    EXPECT_TRUE(control(relayPacket(T::Ack, R::Host, quorvin::kRelayStatusEcho)));
    EXPECT_EQ(bound(), std::make_pair(false, false));

    EXPECT_TRUE(control(relayPacket(T::Ack, R::Host, 0)));
    EXPECT_EQ(bound(), std::make_pair(true, false));
    EXPECT_TRUE(control(relayPacket(T::Ack, R::Host, 1)));
    EXPECT_EQ(bound(), std::make_pair(true, true));
}

TEST_F(MediaRouteSeam, AutoModeAsksForTheRelayOnlyWhenTheDirectRouteFailedOrItsGraceIsOver) {
    ViewerSession& s = addSession("s");
    s.relay.allocated = true;
    s.relay.allocationId = kAlloc;
    s.relay.transportEpoch = kEpoch;
    s.relay.hostToken = kToken;
    s.relay.autoMode = true;
    s.relay.hostBound = s.relay.viewerBound = true;
    s.relay.directGraceDeadlineMs = clock_->steadyMs() + 4500;
    const auto asked = [&](const char* reason) {
        route_.maybeRequestRelayActivation("s", reason);
        return std::exchange(s.relay.activationPending, false);
    };
    EXPECT_FALSE(asked("host-ack")) << "the direct route still has precedence";
    EXPECT_TRUE(asked("direct-no-response"));
    s.udpRouteApplied = true;
    EXPECT_FALSE(asked("direct-no-response")) << "a direct route carries the media";
    s.udpRouteApplied = false;
    clock_->advanceMs(4500);
    EXPECT_TRUE(asked("host-ack")) << "the grace is over";
    s.relay.viewerBound = false;
    EXPECT_FALSE(asked("direct-no-response")) << "the viewer is not bound";
}

TEST_F(MediaRouteSeam, TheRelayTurnArmsOnceBothEndsAreBoundAndTheDirectGraceIsOverThenCarriesTheMedia) {
    quorvin::switches::ScopedSwitchOverride relay("QUORVIN_UDP_RELAY_MODE", "auto");
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;

    // The endpoint report asks the server for an allocation and goes on with the direct route.
    route_.onEndpoint("s", kReport);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].value("type", ""), "relay-allocate");
    EXPECT_EQ(sent_[0].value("reason", ""), "auto-standby");
    EXPECT_EQ(sent_[0].value("transportEpoch", 0u), kEpoch);
    takeSent();
    EXPECT_EQ(s.relay.directGraceDeadlineMs, clock_->steadyMs() + 4500);
    EXPECT_EQ(s.relay.activationDeadlineMs, clock_->steadyMs() + 6500);
    EXPECT_EQ(s.routeClass, quorvin::host::kRouteCandidateWan);

    // The allocation starts the host's binding on the next timer (no socket here: it ends).
    route_.onRelayAllocation({{"sessionId", "s"}, {"ok", true}, {"allocationId", std::to_string(kAlloc)},
                              {"transportEpoch", kEpoch}, {"relayAddress", "127.0.0.1"}, {"relayPort", 3479},
                              {"hostTokenHex", kTokenHex}});
    EXPECT_TRUE(s.relay.allocated);
    EXPECT_EQ(s.relay.relayIp, "127.0.0.1");
    EXPECT_EQ(delays_, std::vector<int64_t>{0});
    EXPECT_TRUE(runNextTimer());
    EXPECT_FALSE(runNextTimer());

    // Both bindings within the direct route's grace: nothing is asked yet.
    EXPECT_TRUE(control(relayPacket(quorvin::RelayPacketType::Ack, quorvin::RelayRole::Host, 0)));
    route_.onViewerBound({{"sessionId", "s"}, {"allocationId", kAlloc}, {"transportEpoch", kEpoch}});
    EXPECT_TRUE(s.relay.hostBound && s.relay.viewerBound);
    EXPECT_TRUE(takeSent().empty()) << "the direct route still has its grace";

    // Past the grace the next trigger asks; a refusal lets a later trigger ask again.
    clock_->advanceMs(4500);
    EXPECT_TRUE(route_.maybeRequestRelayActivation("s", "host-ack"));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].value("type", ""), "udp-relay-activate");
    EXPECT_EQ(sent_[0].value("allocationId", ""), std::to_string(kAlloc));
    takeSent();
    EXPECT_FALSE(route_.maybeRequestRelayActivation("s", "host-ack")) << "one request at a time";
    route_.onActivateResult({{"sessionId", "s"}, {"ok", false}, {"allocationId", kAlloc}});
    EXPECT_TRUE(route_.maybeRequestRelayActivation("s", "host-ack"));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"udp-relay-activate"});
    EXPECT_TRUE(routes_.empty());

    // The relay's yes sends the relay route's key; once the viewer has it, the media path
    // switches to the relay and the route is announced.
    route_.onActivateResult({{"sessionId", "s"}, {"ok", true}, {"allocationId", kAlloc}});
    EXPECT_FALSE(s.relay.activated) << "nothing goes to the relay before the viewer holds its key";
    route_.onMediaKeyAck("s", {{"transportEpoch", kEpoch}, {"allocationId", std::to_string(kAlloc)}});
    EXPECT_TRUE(s.relay.activated);
    EXPECT_EQ(s.udpTargetHost, "127.0.0.1");
    EXPECT_EQ(s.udpTargetPort, 3479);
    EXPECT_EQ(s.routeClass, quorvin::host::kRouteConfirmedWan);
    EXPECT_EQ(routes_, std::vector<std::string>{"s:Relay"});
}

TEST_F(MediaRouteSeam, ForcedRelayingLeavesTheDirectRouteOutAndWithoutASignalingClientNothingIsAsked) {
    quorvin::switches::ScopedSwitchOverride relay("QUORVIN_UDP_RELAY_MODE", "force");
    ViewerSession& s = addSession("s");
    serverUp_ = false;
    route_.onEndpoint("s", kReport);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(s.relay.forceMode) << "the allocation is armed before it is sent";
    EXPECT_EQ(s.routeClass, quorvin::host::kRoutePending) << "forced relaying leaves the direct route out";
    s.relay.hostBound = s.relay.viewerBound = s.relay.allocated = true;
    EXPECT_FALSE(route_.maybeRequestRelayActivation("s", "force-host-bound")) << "no client to ask";
}

// A move to the relay re-keys the route: the direct route's key never seals what goes through
// the relay, the relay's key is used only once the viewer confirmed it, an acknowledgement of
// any other key switches nothing, and a new allocation brings a key of its own.
TEST_F(MediaRouteSeam, AMoveToTheRelayWaitsForTheViewerToHoldTheRelaysOwnKey) {
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    const auto arm = [&](uint64_t allocation) {
        s.relay.reset();
        s.relay.transportEpoch = kEpoch;
        s.relay.allocationId = allocation;
        s.relay.allocated = s.relay.hostBound = s.relay.viewerBound = true;
        s.relay.relayIp = "127.0.0.1";
        s.relay.relayPort = 3479;
    };
    const quorvin::MediaKey direct = s.mediaKeyLocked();
    arm(kAlloc);

    ASSERT_TRUE(route_.activateRelayRouteNow("s", "activate-result"));
    EXPECT_FALSE(s.relay.activated);
    ASSERT_TRUE(s.relayKeyPending);
    const quorvin::MediaKey relayKey = *s.relayKeyPending;
    EXPECT_NE(relayKey.key, direct.key);
    EXPECT_EQ(*s.mediaKey, direct) << "the direct route keeps its key until the viewer holds the new one";
    ASSERT_TRUE(route_.activateRelayRouteNow("s", "activate-result"));
    EXPECT_EQ(*s.relayKeyPending, relayKey) << "asked again, the same key goes out again";

    const std::pair<const char*, json> stale[] = {
        {"another allocation", {{"transportEpoch", kEpoch}, {"allocationId", std::to_string(kAlloc + 1)}}},
        {"another epoch", {{"transportEpoch", kEpoch + 1}, {"allocationId", std::to_string(kAlloc)}}},
        {"no epoch", {{"allocationId", std::to_string(kAlloc)}}},
        {"no allocation", {{"transportEpoch", kEpoch}}},
        {"an epoch out of range", {{"transportEpoch", -1}, {"allocationId", std::to_string(kAlloc)}}},
    };
    for (const auto& [what, ack] : stale) {
        route_.onMediaKeyAck("s", ack);
        EXPECT_FALSE(s.relay.activated) << what;
        EXPECT_EQ(*s.mediaKey, direct) << what;
    }
    EXPECT_TRUE(routes_.empty());

    const json ack = {{"transportEpoch", kEpoch}, {"allocationId", std::to_string(kAlloc)}};
    route_.onMediaKeyAck("s", ack);
    EXPECT_TRUE(s.relay.activated);
    EXPECT_EQ(*s.mediaKey, relayKey);
    EXPECT_EQ(s.mediaSealingLocked()->key(), relayKey) << "what the targets seal with from now on";
    EXPECT_FALSE(s.relayKeyPending);
    EXPECT_EQ(routes_, std::vector<std::string>{"s:Relay"});

    // The same allocation again (the viewer's relay binding moved) keeps the key and applies
    // at once; a repeated acknowledgement changes nothing.
    ASSERT_TRUE(route_.activateRelayRouteNow("s", "viewer-rebind"));
    EXPECT_EQ(*s.mediaKey, relayKey);
    route_.onMediaKeyAck("s", ack);
    EXPECT_EQ(*s.mediaKey, relayKey);

    // A new allocation of the same epoch is a new route: a new key, confirmed first.
    arm(kAlloc + 1);
    ASSERT_TRUE(route_.activateRelayRouteNow("s", "activate-result"));
    EXPECT_FALSE(s.relay.activated);
    ASSERT_TRUE(s.relayKeyPending);
    EXPECT_NE(s.relayKeyPending->key, relayKey.key);
    route_.onMediaKeyAck("s", {{"transportEpoch", kEpoch}, {"allocationId", std::to_string(kAlloc + 1)}});
    EXPECT_TRUE(s.relay.activated);
    EXPECT_NE(s.mediaKey->key, relayKey.key);

    // A rebuilt route (a new epoch) draws its own key again for the direct route.
    const quorvin::MediaKey second = *s.mediaKey;
    ++s.transportEpoch;
    s.relay.reset();
    EXPECT_NE(s.mediaKeyLocked().key, second.key);
    EXPECT_EQ(s.mediaKeyAllocation, 0u);
}

// The viewer refuses the relay key it was sent: nothing moves to the relay, the direct key stays
// in use, the refused key is never adopted by a later ack, and a fresh key goes out in its
// place, a bounded number of times per allocation; a refusal of any other key changes nothing.
TEST_F(MediaRouteSeam, ARelayKeyTheViewerRefusesIsReplacedByAFreshOneABoundedNumberOfTimes) {
    ViewerSession& s = addSession("s");
    s.captureId = kNoSuchCapture;
    s.relay.transportEpoch = kEpoch;
    s.relay.allocationId = kAlloc;
    s.relay.allocated = s.relay.hostBound = s.relay.viewerBound = true;
    s.relay.relayIp = "127.0.0.1";
    s.relay.relayPort = 3479;
    const quorvin::MediaKey direct = s.mediaKeyLocked();
    const auto refusal = [](int64_t epoch, uint64_t allocation) {
        return json{{"type", "media-key-refused"}, {"transportEpoch", epoch}, {"allocationId", std::to_string(allocation)}};
    };
    ASSERT_TRUE(route_.activateRelayRouteNow("s", "activate-result"));
    ASSERT_TRUE(s.relayKeyPending);
    std::vector<quorvin::MediaKey> sent = {*s.relayKeyPending};

    const std::pair<const char*, json> stale[] = {
        {"another allocation", refusal(kEpoch, kAlloc + 1)},
        {"another epoch", refusal(kEpoch + 1, kAlloc)},
        {"no allocation", {{"type", "media-key-refused"}, {"transportEpoch", kEpoch}}},
    };
    for (const auto& [what, message] : stale) {
        route_.onMediaKeyAck("s", message);
        ASSERT_TRUE(s.relayKeyPending) << what;
        EXPECT_EQ(*s.relayKeyPending, sent.back()) << what;
    }

    for (int refused = 1; refused <= SessionMediaRoute::kMaxRelayKeyRefusals; ++refused) {
        SCOPED_TRACE(refused);
        route_.onMediaKeyAck("s", refusal(kEpoch, kAlloc));
        EXPECT_FALSE(s.relay.activated);
        EXPECT_EQ(*s.mediaKey, direct) << "the direct route keeps its key";
        ASSERT_TRUE(s.relayKeyPending) << "a fresh key goes out";
        for (const auto& k : sent) EXPECT_NE(s.relayKeyPending->key, k.key);
        sent.push_back(*s.relayKeyPending);
    }
    route_.onMediaKeyAck("s", refusal(kEpoch, kAlloc));
    EXPECT_FALSE(s.relayKeyPending) << "a viewer refusing every key is not asked on";
    route_.onMediaKeyAck("s", {{"transportEpoch", kEpoch}, {"allocationId", std::to_string(kAlloc)}});
    EXPECT_FALSE(s.relay.activated) << "an ack of a refused key adopts nothing";
    EXPECT_EQ(*s.mediaKey, direct);
    EXPECT_TRUE(routes_.empty());

    // The next trigger draws a key again, and the viewer's ack of that one moves the route.
    ASSERT_TRUE(route_.activateRelayRouteNow("s", "activate-result"));
    ASSERT_TRUE(s.relayKeyPending);
    const quorvin::MediaKey relayKey = *s.relayKeyPending;
    route_.onMediaKeyAck("s", {{"transportEpoch", kEpoch}, {"allocationId", std::to_string(kAlloc)}});
    EXPECT_TRUE(s.relay.activated);
    EXPECT_EQ(*s.mediaKey, relayKey);
    EXPECT_EQ(routes_, std::vector<std::string>{"s:Relay"});
}
