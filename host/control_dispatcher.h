// The one entry for every JSON object a viewer sends on its "input", "control-recovery" and
// "clipboard" channels: the type picks the route, and the route, handed over at construction,
// applies its gates and gives the work to the concern that owns it. Input events are matched
// first, by family; a type with no route ("quality-mode", "special-key", an empty or mistyped
// type) changes nothing.
//
// Threads. dispatch() runs on the channel's callback thread and on the calling thread for tests
// and fuzzing. The routes are fixed at construction and the dispatcher has no state or lock of
// its own beyond the budget of log lines; nothing a route throws gets past dispatch() into the
// channel's thread.
//
// Log lines. What the routes log per message is budgeted per session and message type (see
// base/log_rate_limiter.h): past the budget a message is still handled but its lines are held
// back, and one line every few seconds says how many were.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log_rate_limiter.h"

namespace quorvin::host {

class ControlDispatcher {
public:
    using json = nlohmann::json;
    using Route = std::function<void(const std::string& sessionId, const json& message)>;

    // Where each message family goes; an empty route drops its messages.
    struct Routes {
        // Pointer, key and text events (remote input's admission and injection).
        Route inputEvent;
        // Host-wide switches.
        Route blockInput;
        Route blankScreen;
        // System sound.
        Route audioRequest;
        Route audioStop;
        // The clipboard relay.
        Route clipboardState;
        Route clipboardSync;
        // Recovery of lost packets and frames.
        Route nack;
        Route keyframeRequest;
        Route viewerFreezeExit;
        Route viewerFreezeEnter;
        // The cursor, the displays and their modes.
        Route viewerCapabilities;
        Route toggleCursor;
        Route switchScreen;
        Route viewerScreen;
        Route restoreResolution;
        Route requestMultiMonitor;
        Route cancelMultiMonitor;
        // Congestion, the probe and round trips.
        Route congestionFeedback;
        Route videoRttEcho;
        Route probeResponse;
        Route rttPong;
        Route pipelineReset;
        // The media route ("udp-endpoint" and "udp-endpoint-ack" share one, as do
        // "media-key-ack" and "media-key-refused").
        Route udpEndpoint;
        Route udpViewerReady;
        Route udpReady;
        Route mediaKeyAck;
    };

    // `logBudget`: the budget the routes' lines are counted against, shared with the other paths
    // a viewer drives (its channels' other messages); null gives the dispatcher one of its own.
    explicit ControlDispatcher(Routes routes, std::shared_ptr<quorvin::LogRateLimiter> logBudget = nullptr);
    ~ControlDispatcher();

    // Routes one message of `sessionId`. A member of the wrong type ends this message only
    // (logged); what the route already did stays done.
    void dispatch(const std::string& sessionId, const json& message) const;

private:
    using RouteTable = std::unordered_map<std::string, Route Routes::*>;
    static const RouteTable& table();

    const Routes routes_;
    // What the routes log, per session and message type (the routes run on several threads).
    const std::shared_ptr<quorvin::LogRateLimiter> logBudget_;
};

}  // namespace quorvin::host
