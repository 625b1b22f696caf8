// NOT YET WIRED: the dispatcher's handlers for keyframe recovery, viewer freezes and congestion
// feedback. Their components have not landed; until they do, each handler reads its message
// with the usual member rules (a member of the wrong type drops the message), finds the
// session and hands the reading to the route probe, and does nothing else. Each body is
// replaced when its component arrives.
#include <string>

#include "base/logger.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/host_controller.h"

namespace cm = quorvin::host;

namespace {

// True when the session exists; the handlers that need one stop silently otherwise.
bool sessionExists(std::recursive_mutex& mutex, const std::map<std::string, std::unique_ptr<ViewerSession>>& table,
                   const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return table.count(sessionId) != 0;
}

}  // namespace

void HostController::handleKeyframeRequest(const std::string& sessionId, const json& message) {
    const auto request = cm::parseKeyframeRequest(message);
    if (!sessionExists(sessions.mutex, sessions.byId, sessionId)) return;
    cm::noteControlRoute(sessionId, "handleKeyframeRequest",
                         {{"hasDisplayIndex", request.hasDisplayIndex},
                          {"displayIndex", request.displayIndex},
                          {"reason", request.reason}});
}

void HostController::handleViewerFreezeEnter(const std::string& sessionId, const json& message) {
    const auto freeze = cm::parseFreezeEnter(message);
    cm::noteControlRoute(sessionId, "handleViewerFreezeEnter",
                         {{"source", freeze.source}, {"cause", freeze.cause}, {"displayId", freeze.displayId}});
}

void HostController::handleViewerFreezeExit(const std::string& sessionId, const json& message) {
    const auto freeze = cm::parseFreezeExit(message);
    cm::noteControlRoute(sessionId, "handleViewerFreezeExit",
                         {{"holdMs", freeze.holdMs}, {"displayId", freeze.displayId}, {"target", freeze.target}});
}

void HostController::handleCongestionFeedback(const std::string& sessionId, const json& message) {
    const auto report = cm::parseCongestionFeedback(message);
    if (!sessionExists(sessions.mutex, sessions.byId, sessionId)) return;
    cm::noteControlRoute(sessionId, "handleCongestionFeedback",
                         {{"framesOK", report.framesOK}, {"displays", report.displays.size()}});
}

// The capture's report that a NACK for a recovery keyframe was answered (or missed): it feeds
// the single-flight recovery-keyframe bookkeeping, which arrives with keyframe recovery; until
// then the outcome is only recorded.
void HostController::onDisplayCaptureNackServed(const std::string& targetId, uint16_t frameSeq, bool served) {
    Logger::log(LogLevel::Verbose, "Host", "NACK served [%s] seq=%u served=%d", targetId.c_str(),
                static_cast<unsigned>(frameSeq), served ? 1 : 0);
}

void HostController::startStaggeredKeyframe(const std::string&, int, int, const std::string&) {}
