/*
 * Turns a message's type string into one of the callbacks given at construction and runs it. The
 * type is read once, tested against the input family, then looked up in a static table that names
 * a member of Routes rather than a callback, so one table serves every dispatcher. The chosen
 * callback runs inside a log budget scope and a try block, so a throw from it costs a log line and
 * ends that message only.
 */
#include "host/control_dispatcher.h"

#include <exception>

#include "base/logger.h"
#include "host/control_messages.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";

}  // namespace

// Built on the first call and shared afterwards. A new message type needs a row here as well as a
// Routes member; without the row its messages are dropped silently.
const ControlDispatcher::RouteTable& ControlDispatcher::table() {
    // One entry per message type; input events are matched before, by family.
    static const RouteTable routes = {
        {"block-input", &Routes::blockInput},
        {"blank-screen", &Routes::blankScreen},
        {"request-audio", &Routes::audioRequest},
        {"stop-audio", &Routes::audioStop},
        {"clipboard-state", &Routes::clipboardState},
        {"clipboard-sync", &Routes::clipboardSync},
        {"nack", &Routes::nack},
        {"request-keyframe", &Routes::keyframeRequest},
        {"viewer-freeze-exit", &Routes::viewerFreezeExit},
        {"viewer-freeze-enter", &Routes::viewerFreezeEnter},
        {"viewer-capabilities", &Routes::viewerCapabilities},
        {"toggle-cursor", &Routes::toggleCursor},
        {"switch-screen", &Routes::switchScreen},
        {"viewer-screen", &Routes::viewerScreen},
        {"restore-resolution", &Routes::restoreResolution},
        {"request-multimonitor", &Routes::requestMultiMonitor},
        {"cancel-multimonitor", &Routes::cancelMultiMonitor},
        {"congestion-feedback", &Routes::congestionFeedback},
        {"video-rtt-echo", &Routes::videoRttEcho},
        {"probe-response", &Routes::probeResponse},
        {"rtt-pong", &Routes::rttPong},
        {"pipeline-reset", &Routes::pipelineReset},
        {"udp-endpoint", &Routes::udpEndpoint},
        {"udp-endpoint-ack", &Routes::udpEndpoint},
        {"udp-viewer-ready", &Routes::udpViewerReady},
        {"udp-ready", &Routes::udpReady},
        {"media-key-ack", &Routes::mediaKeyAck},
        {"media-key-refused", &Routes::mediaKeyAck},
    };
    return routes;
}

// A null budget is replaced here, so dispatch() can dereference logBudget_ unchecked.
ControlDispatcher::ControlDispatcher(Routes routes, std::shared_ptr<quorvin::LogRateLimiter> logBudget)
    : routes_(std::move(routes)),
      logBudget_(logBudget ? std::move(logBudget)
                           : std::make_shared<quorvin::LogRateLimiter>(quorvin::LogRateLimiter::Budget{},
                                                                       quorvin::LogRateLimiter::logUnder(kTag))) {}

ControlDispatcher::~ControlDispatcher() = default;

void ControlDispatcher::dispatch(const std::string& sessionId, const json& message) const {
    const std::string type = controlMessageType(message);
    const Route* route = nullptr;
    if (isInputEventType(type)) {
        route = &routes_.inputEvent;
    } else if (auto it = table().find(type); it != table().end()) {
        // The row's member pointer is applied to this dispatcher's own routes: "nack" finds
        // &Routes::nack, so route points at routes_.nack.
        route = &(routes_.*(it->second));
    }
    // Null means the type has no row; an empty callback means it was left unset, and calling it
    // would throw std::bad_function_call.
    if (!route || !*route) return;
    // A viewer decides how often its messages come: their lines are budgeted per session and
    // type, the route itself always runs.
    const quorvin::LogBudgetScope budget(*logBudget_, sessionId, type);
    // The budget scope is opened outside the try, so the lines logged by the catch blocks count
    // against it too.
    try {
        (*route)(sessionId, message);
    } catch (const nlohmann::json::exception& e) {
        Logger::log(LogLevel::Verbose, kTag, "Control message dropped [%s]: %s", sessionId.c_str(), e.what());
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Verbose, kTag, "Control message dropped [%s]: %s", sessionId.c_str(), e.what());
    } catch (...) {
        Logger::log(LogLevel::Verbose, kTag, "Control message dropped [%s]", sessionId.c_str());
    }
}

}  // namespace quorvin::host
