// The control dispatcher at its own seam: every route recorded by name, no controller. Each
// type reaches its own route with the message it came with, input events by family, types with
// no route and malformed messages reach none, and what a route throws ends that message only.
// (Through the controller, with each route's gates: test_dispatcher.cpp.)
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/control_dispatcher.h"
#include "support/process_log.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::ControlDispatcher;

namespace {

// Every route notes its own name, the session and the message's type.
class DispatcherSeam : public ::testing::Test {
protected:
    using Route = ControlDispatcher::Route;
    using Routes = ControlDispatcher::Routes;

    // The closure holds `this` and its own copy of `name`, so it may outlive the string passed in
    // but not the fixture. A nack from s1 is noted as "nack s1 nack": the route's name, then the
    // session, then the type read back from the message itself. One note therefore shows which
    // route ran and that both arguments arrived unchanged.
    Route noting(const std::string& name) {
        return [this, name](const std::string& sessionId, const json& message) {
            events.note(name + " " + sessionId + " " + message.value("type", std::string("?")));
        };
    }
    // Gives every slot listed here a noting route. A test that wants a slot empty or throwing
    // replaces it in the returned value before moving that into a dispatcher.
    Routes allRoutes() {
        Routes r;
        // Pairs a pointer to member with the name its route will note. The names must match the
        // second column of the cases in EachTypeReachesItsOwnRoute, which compares them as text.
        const std::pair<Route Routes::*, const char*> slots[] = {
            {&Routes::inputEvent, "inputEvent"},
            {&Routes::blockInput, "blockInput"},
            {&Routes::blankScreen, "blankScreen"},
            {&Routes::audioRequest, "audioRequest"},
            {&Routes::audioStop, "audioStop"},
            {&Routes::clipboardState, "clipboardState"},
            {&Routes::clipboardSync, "clipboardSync"},
            {&Routes::nack, "nack"},
            {&Routes::keyframeRequest, "keyframeRequest"},
            {&Routes::viewerFreezeExit, "viewerFreezeExit"},
            {&Routes::viewerFreezeEnter, "viewerFreezeEnter"},
            {&Routes::viewerCapabilities, "viewerCapabilities"},
            {&Routes::toggleCursor, "toggleCursor"},
            {&Routes::switchScreen, "switchScreen"},
            {&Routes::viewerScreen, "viewerScreen"},
            {&Routes::restoreResolution, "restoreResolution"},
            {&Routes::requestMultiMonitor, "requestMultiMonitor"},
            {&Routes::cancelMultiMonitor, "cancelMultiMonitor"},
            {&Routes::congestionFeedback, "congestionFeedback"},
            {&Routes::videoRttEcho, "videoRttEcho"},
            {&Routes::probeResponse, "probeResponse"},
            {&Routes::rttPong, "rttPong"},
            {&Routes::pipelineReset, "pipelineReset"},
            {&Routes::udpEndpoint, "udpEndpoint"},
            {&Routes::udpViewerReady, "udpViewerReady"},
            {&Routes::udpReady, "udpReady"},
            {&Routes::mediaKeyAck, "mediaKeyAck"},
        };
        for (const auto& [slot, name] : slots) r.*slot = noting(name);
        return r;
    }
    // The no-throw check is part of every test here: whatever a route throws, or however malformed
    // the message is, nothing may leave dispatch().
    void send(const ControlDispatcher& d, const json& message, const std::string& sid = "s1") {
        EXPECT_NO_THROW(d.dispatch(sid, message)) << message.dump();
    }

    // The routes write here through `this`. The tests rely on take() handing over the notes and
    // leaving none behind, so that each check sees only what came since the last one.
    quorvin::test::HookEvents events;
};

}  // namespace

TEST_F(DispatcherSeam, EachTypeReachesItsOwnRoute) {
    const ControlDispatcher d{allRoutes()};
    // Several types may share one route: udp-endpoint-ack goes to udpEndpoint and
    // media-key-refused to mediaKeyAck. The noted type still tells them apart, as in "udpEndpoint
    // viewer-7 udp-endpoint-ack".
    const std::pair<const char*, const char*> cases[] = {
        {"mousemove", "inputEvent"},
        {"mousedown", "inputEvent"},
        {"mouseup", "inputEvent"},
        {"click", "inputEvent"},
        {"scroll", "inputEvent"},
        {"keydown", "inputEvent"},
        {"keyup", "inputEvent"},
        {"text-input", "inputEvent"},
        {"block-input", "blockInput"},
        {"blank-screen", "blankScreen"},
        {"request-audio", "audioRequest"},
        {"stop-audio", "audioStop"},
        {"clipboard-state", "clipboardState"},
        {"clipboard-sync", "clipboardSync"},
        {"nack", "nack"},
        {"request-keyframe", "keyframeRequest"},
        {"viewer-freeze-exit", "viewerFreezeExit"},
        {"viewer-freeze-enter", "viewerFreezeEnter"},
        {"viewer-capabilities", "viewerCapabilities"},
        {"toggle-cursor", "toggleCursor"},
        {"switch-screen", "switchScreen"},
        {"viewer-screen", "viewerScreen"},
        {"restore-resolution", "restoreResolution"},
        {"request-multimonitor", "requestMultiMonitor"},
        {"cancel-multimonitor", "cancelMultiMonitor"},
        {"congestion-feedback", "congestionFeedback"},
        {"video-rtt-echo", "videoRttEcho"},
        {"probe-response", "probeResponse"},
        {"rtt-pong", "rttPong"},
        {"pipeline-reset", "pipelineReset"},
        {"udp-endpoint", "udpEndpoint"},
        {"udp-endpoint-ack", "udpEndpoint"},
        {"udp-viewer-ready", "udpViewerReady"},
        {"media-key-ack", "mediaKeyAck"},
        {"media-key-refused", "mediaKeyAck"},
        {"udp-ready", "udpReady"},
    };
    for (const auto& [type, route] : cases) {
        send(d, {{"type", type}}, "viewer-7");
        // Comparing with a list of exactly one note fails when no route ran, when the wrong one
        // did, and also when a second route ran besides the right one.
        EXPECT_EQ(events.take(), std::vector<std::string>{std::string(route) + " viewer-7 " + type}) << type;
    }
}

TEST_F(DispatcherSeam, TypesWithoutRouteAndMalformedMessagesReachNone) {
    const ControlDispatcher d{allRoutes()};
    // Type names match by exact case, so BLOCK-INPUT finds no route. The later entries break the
    // shape instead: a type that is a number or an array, an object without a type, and whole
    // messages that are an array, a bare string or null. A valid type name does not help when it
    // sits inside an array or stands alone as the message.
    const json messages[] = {
        {{"type", "special-key"}, {"key", "ctrl-alt-del"}},
        {{"type", "quality-mode"}, {"mode", "auto"}},
        {{"type", "no-such-type"}},
        {{"type", "BLOCK-INPUT"}},
        {{"type", ""}},
        {{"type", 12}},
        {{"type", json::array({"block-input"})}},
        json::object(),
        json::array({1, 2}),
        json("block-input"),
        json(),
    };
    for (const auto& m : messages) send(d, m);
    EXPECT_TRUE(events.take().empty());
}

TEST_F(DispatcherSeam, AnEmptyRouteDropsItsMessagesOnly) {
    Routes r = allRoutes();
    r.nack = nullptr;
    // This one slot serves the whole input family, so clearing it drops keydown along with the
    // mouse and text types.
    r.inputEvent = nullptr;
    const ControlDispatcher d{std::move(r)};
    send(d, {{"type", "nack"}});
    send(d, {{"type", "keydown"}});
    // Sent last to show that the two dropped messages did not disturb the dispatcher: its note is
    // the only one expected.
    send(d, {{"type", "stop-audio"}});
    EXPECT_EQ(events.take(), std::vector<std::string>{"audioStop s1 stop-audio"});
}

TEST_F(DispatcherSeam, WhatARouteThrowsEndsThatMessageOnly) {
    auto& log = quorvin::test::ProcessLog::get();
    Routes r = allRoutes();
    r.nack = [this](const std::string&, const json& message) {
        // Noted before the throw to prove that the route was entered. The second note must stay
        // absent, since the exception leaves the route between the two.
        events.note("nack begun");
        (void)message.at("frameSeq").get<int>();  // a string here: the library throws
        events.note("nack finished");
    };
    r.blockInput = [](const std::string&, const json&) { throw std::runtime_error("block failed"); };
    // An int does not derive from std::exception, so a handler for that type alone would let it
    // through and send() would fail.
    r.blankScreen = [](const std::string&, const json&) { throw 42; };
    const ControlDispatcher d{std::move(r)};
    log.mark();
    // Each message has its own session id, so every log line below can be tied to the route that
    // threw. The last one goes to a working route, after three failures in a row.
    send(d, {{"type", "nack"}, {"frameSeq", "seven"}}, "a");
    send(d, {{"type", "block-input"}}, "b");
    send(d, {{"type", "blank-screen"}}, "c");
    send(d, {{"type", "stop-audio"}}, "d");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"nack begun", "audioStop d stop-audio"}));
    const std::string written = log.sinceMark();
    // Only the prefix is checked here, because the text after it is the JSON library's own
    // wording. For session b the whole message is known, and for c the thrown int carries no text
    // to expect.
    EXPECT_NE(written.find("Control message dropped [a]: "), std::string::npos) << written;
    EXPECT_NE(written.find("Control message dropped [b]: block failed"), std::string::npos) << written;
    EXPECT_NE(written.find("Control message dropped [c]"), std::string::npos) << written;
}
