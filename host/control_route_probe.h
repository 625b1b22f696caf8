// Where the control dispatcher hands a message over to another component (input injection,
// keyframe recovery, congestion feedback, the UDP route, audio, cursor, display and resolution
// handling, NACK service, the pasteboard). Tests install a probe to see each hand-over with
// what was read from the message; without a probe it costs one atomic load.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::host {

// Called on the dispatching thread; must not call back into the controller.
using ControlRouteProbe =
    std::function<void(const std::string& sessionId, const std::string& route, const nlohmann::json& detail)>;

// Tests only; null removes it.
void setControlRouteProbe(ControlRouteProbe probe);
void noteControlRoute(const std::string& sessionId, const char* route, const nlohmann::json& detail = {});

}  // namespace quorvin::host
