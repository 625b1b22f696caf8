// The host's congestion wiring of every session. The session's congestion controller decides;
// this carries its decisions out: the apply callback splits a session grant across the
// session's displays and hands each share to that display's capture target, the keyframe
// request asks every target for a keyframe under the single-flight rule, the rate-control
// callback logs the encoder's mode, and the profile callback announces the session's tier to
// the viewer ("profile-info") and to the host's interface. The capture notices (a keyframe
// fired, a NACK served) settle on the keyframe transaction of the display they came from, and
// a viewer's video RTT echo feeds the controller and republishes the profile.
//
// Split over host/session_congestion.cpp (the callbacks, the profile and the echo) and
// host/display_capture_notices.cpp (the capture notices). Every step finds the session again
// by id through the session directory; none keeps a record past the call. No lock of its own:
// the table lock is taken through the directory, and the capture setters run without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_engine.h"
#include "congestion/congestion_types.h"

class ViewerSession;

namespace quorvin::host {

class SessionDirectory;

class SessionCongestion {
public:
    // How the wiring reaches its owner. Every hook may be called from any thread.
    struct Hooks {
        // Runs `work` for the call while the owner is running; false, with `work` not run, once
        // it is stopping. The controller's callbacks and the capture notices, which outlive any
        // call of the owner, go through it.
        std::function<bool(const std::function<void()>& work)> enter;
        // The session's profile for the host's interface. No lock held.
        std::function<void(const std::string& sessionId, const std::string& profileName, int level, double mbps,
                           int rttMs)>
            profileChanged;
    };

    // The display index of a notice from a primary capture.
    static constexpr int kPrimaryCapture = -1;

    SessionCongestion(SessionDirectory& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionCongestion(const SessionCongestion&) = delete;
    SessionCongestion& operator=(const SessionCongestion&) = delete;

    // ---- the session controller's callbacks (host/session_congestion.cpp) ----
    // Caches the session's switches and installs its controller's four callbacks. Each
    // callback holds a copy of the id and the enter hook, never the record or this object
    // outside the hook.
    void install(const std::string& sessionId);
    // The controller's decisions; each looks the session up afresh.
    void applyGrant(const std::string& sessionId, const quorvin::EncoderOutput& grant, const std::string& reason);
    void requestKeyframes(const std::string& sessionId, const std::string& reason);
    void applyProfile(const std::string& sessionId, const std::string& profileName);
    // Republishes the session's profile when it changed enough since the last time (or always
    // with `force`).
    void publishProfileStatus(const std::string& sessionId, const std::string& reason, bool force);
    // A viewer's "video-rtt-echo". Text that is not a number throws out of the parser.
    void onVideoRttEcho(const std::string& sessionId, const nlohmann::json& message);

    // ---- capture notices (host/display_capture_notices.cpp) ----
    // The hooks of a display's shared capture; kPrimaryCapture for a primary one. A secondary
    // display's notices carry its index, so a repair on that display is counted on its own
    // transaction, not the primary's.
    CaptureCallbacks captureHooks(int displayIndex);
    // The hooks of any capture of display `displayIndex`, whoever started it: one capture may
    // serve one session as its main display and another as an extra one, so each notice is
    // settled by the role the display plays for the session the target belongs to.
    CaptureCallbacks displayCaptureHooks(int displayIndex);
    // Whether `displayIndex` is one of the session's extra displays (a notice of its target on
    // that display belongs to that display's record). Table lock held.
    static bool showsAsSecondary(const ViewerSession& session, int displayIndex);
    void onKeyframeFired(const std::string& targetId, uint32_t encodedBytes, const std::string& reason);
    void onSecondaryKeyframeFired(uint8_t displayIndex, const std::string& targetId, uint32_t encodedBytes,
                                  const std::string& reason);
    void onNackServed(const std::string& targetId, uint16_t frameSeq, bool served, int displayIndex);

    // The congestion feedback intake (host/congestion_feedback_intake.cpp): host-wide, when the
    // last keyframe a viewer report decided went out or is due to (steady ms, 0: none), so the
    // repair keyframes of several sessions are spread over time. Under the table lock.
    int64_t lastFeedbackKeyframeMs = 0;

private:
    SessionDirectory& sessions_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
