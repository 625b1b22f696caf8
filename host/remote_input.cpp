// Remote input on the host; see remote_input.h.
#include "host/remote_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/logger.h"
#include "base/switches.h"
#include "host/greeting_messages.h"
#include "input/host_gui_guard.h"
#include "platform/blank_screen.h"
#include "base/clock.h"
#include "platform/input_blocker.h"

namespace quorvin {

bool markDisplayActivity(std::unordered_map<int, DisplayActivityState>& activity, int& lastActiveDisplayIndex,
                         int requestedDisplay, int primaryDisplayIndex, int64_t holdMs, const char* reason) {
    return markDisplayActivityAt(activity, lastActiveDisplayIndex, requestedDisplay, primaryDisplayIndex, holdMs,
                                 reason, platform::clock().steadyMs());
}

bool markDisplayActivityAt(std::unordered_map<int, DisplayActivityState>& activity, int& lastActiveDisplayIndex,
                           int requestedDisplay, int primaryDisplayIndex, int64_t holdMs, const char* reason,
                           int64_t now) {
    int display = 0;
    if (requestedDisplay >= 0)
        display = requestedDisplay;
    else if (lastActiveDisplayIndex >= 0)
        display = lastActiveDisplayIndex;
    else if (primaryDisplayIndex > 0)
        display = primaryDisplayIndex;
    DisplayActivityState& entry = activity[display];
    entry.displayIndex = static_cast<uint8_t>(std::clamp(display, 0, 255));
    entry.primary = display == primaryDisplayIndex;
    entry.lastInputMs = now;
    entry.activeUntilMs = now + holdMs;
    entry.reason = reason ? reason : "";
    const bool changed = lastActiveDisplayIndex != display;
    lastActiveDisplayIndex = display;
    return changed;
}

int envInputBurstMs() {
    // Read for every input event and feedback report.
    static const switches::CachedReading<int> value(
        [] { return host::inputBurstMsFrom(switches::read({}, "QUORVIN_INPUT_BURST_MS")); });
    return value.get();
}

}  // namespace quorvin

namespace quorvin::host {

using input::InputEvent;
using input::InputEventType;
using input::TargetGeometry;

namespace {
constexpr const char* kTag = "Host";
}  // namespace

int inputBurstMsFrom(const char* value) {
    return static_cast<int>(switches::leadingInteger(value, 220, 0, 5000, switches::Garbage::Zero));
}

int64_t localInputHoldMsFrom(const char* value) {
    if (!value) return 1500;
    return switches::leadingInteger(*value ? value : "0", 1500, 500, 10000, switches::Garbage::Zero);
}

int64_t localInputHoldMsNow() { return localInputHoldMsFrom(switches::read({}, "QUORVIN_HOST_LOCAL_INPUT_HOLD_MS")); }

// ---- admission ----------------------------------------------------------------------------------

const char* inputVerdictName(InputVerdict verdict) {
    switch (verdict) {
        case InputVerdict::Inject: return "inject";
        case InputVerdict::NoSession: return "no-session";
        case InputVerdict::NoPermission: return "no-permission";
        case InputVerdict::HostUserPriority: return "host-user-priority";
        case InputVerdict::KeyboardGuard: return "keyboard-guard";
        case InputVerdict::MouseGuard: return "mouse-guard";
        case InputVerdict::NoGeometry: return "no-geometry";
    }
    return "?";
}

bool hostUserHasPriority(bool switchOn, int64_t nowMs, int64_t deadlineMs) {
    return switchOn && deadlineMs != 0 && nowMs < deadlineMs;
}

namespace {

// The gates of decideAdmission, releases not yet considered.
AdmissionDecision decideGates(const AdmissionFacts& f, const GuardQueries& guard) {
    AdmissionDecision d;
    if (!f.sessionFound) {
        d.verdict = InputVerdict::NoSession;
        return d;
    }
    if (!f.hasInput) {
        d.verdict = InputVerdict::NoPermission;
        return d;
    }
    if (hostUserHasPriority(f.prioritySwitchOn, f.nowMs, f.hostDeadlineMs)) {
        d.verdict = InputVerdict::HostUserPriority;
        return d;
    }
    if (f.trusted) return d;
    if (input::isKeyboardEvent(f.type)) {
        d.guardAsked = true;
        if (guard.allowKeyboard && !guard.allowKeyboard()) d.verdict = InputVerdict::KeyboardGuard;
        return d;
    }
    // A pointer we cannot place on a display cannot be judged, so it does not pass: an
    // untrusted click must never reach our windows by way of a display the inventory lost.
    if (!f.geometryKnown) {
        d.verdict = InputVerdict::NoGeometry;
        return d;
    }
    d.guardAsked = true;
    d.guardDecision = guard.decideMouse ? guard.decideMouse() : HostGuiGuard::kAllow;
    if (!HostGuiGuard::allowed(d.guardDecision)) d.verdict = InputVerdict::MouseGuard;
    return d;
}

}  // namespace

AdmissionDecision decideAdmission(const AdmissionFacts& f, const GuardQueries& guard) {
    AdmissionDecision d = decideGates(f, guard);
    if (d.verdict != InputVerdict::Inject && f.releasesHeld) {
        d.verdict = InputVerdict::Inject;
        d.releaseInPlace = true;
    }
    return d;
}

GuardPoint guardPointFor(const InputEvent& e, const TargetGeometry& g) {
    if (e.hasNormalPoint())
        return {input::pixelAlong(*e.normalX, g.x, g.width), input::pixelAlong(*e.normalY, g.y, g.height)};
    return {e.x, e.y};
}

bool isPrimaryButtonEvent(const InputEvent& e) {
    if (e.type == InputEventType::Click) return true;
    return (e.type == InputEventType::MouseDown || e.type == InputEventType::MouseUp) && e.button == 0;
}

bool wantsNotAllowedHint(const InputEvent& e, int guardDecision) {
    if (!HostGuiGuard::inside(guardDecision) || HostGuiGuard::allowed(guardDecision)) return false;
    const bool pointerType = e.type == InputEventType::MouseMove || e.type == InputEventType::MouseDown ||
                             e.type == InputEventType::MouseUp || e.type == InputEventType::Click;
    return pointerType && e.hasNormalPoint();
}

// ---- throttles and the hint -----------------------------------------------------------------------

bool IntervalGate::pass(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (passed_ && nowMs - lastMs_ < intervalMs_) return false;
    passed_ = true;
    lastMs_ = nowMs;
    return true;
}

bool NotAllowedHints::admit(const std::string& sessionId, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastMs_.find(sessionId);
    if (it != lastMs_.end() && nowMs - it->second < kNotAllowedHintIntervalMs) return false;
    lastMs_[sessionId] = nowMs;
    return true;
}

void NotAllowedHints::forget(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastMs_.erase(sessionId);
}

nlohmann::json notAllowedCursorMessage(int frameWidth, int frameHeight, const InputEvent& e, int displayIndex,
                                       uint64_t revision) {
    const double nx = e.normalX.value_or(0.0), ny = e.normalY.value_or(0.0);
    return {{"type", "remote-cursor"},
            {"x", input::pixelAlong(nx, 0, frameWidth)},
            {"y", input::pixelAlong(ny, 0, frameHeight)},
            {"visible", true},
            {"displayIndex", displayIndex},
            {"shapeRevision", 0},
            {"cursorKind", "not-allowed"},
            {"cursorKindRevision", revision}};
}

nlohmann::json blankScreenRefusedMessage(const char* reason) {
    return {{"type", "blank-screen-refused"}, {"reason", reason}};
}

// ---- activity bookkeeping -------------------------------------------------------------------------

const char* activityReason(InputEventType type) {
    switch (type) {
        case InputEventType::MouseMove: return "mouse-move";
        case InputEventType::MouseDown: return "mouse-down";
        case InputEventType::MouseUp: return "mouse-up";
        case InputEventType::Click: return "mouse-click";
        case InputEventType::Scroll: return "mouse-wheel";
        case InputEventType::KeyDown: return "key-down";
        case InputEventType::KeyUp: return "key-up";
        case InputEventType::TextInput: return "text-input";
    }
    return "input";
}

namespace {

// The capture targets of one display of the session: its primary target when that is the
// session's display, else its first secondary capture there.
std::vector<std::pair<int, std::string>> targetsOfDisplay(const SessionTargets& t, int display) {
    if (display < 0) return {};
    if (display == t.displayIndex && t.captureId >= 0) return {{t.captureId, t.primaryTargetId}};
    for (const auto& s : t.secondaries) {
        if (s.displayIndex == display && s.captureId >= 0) return {{s.captureId, s.targetId}};
    }
    return {};
}

bool activeAt(const std::unordered_map<int, DisplayActivityState>& displays, int display, int64_t now) {
    auto it = displays.find(display);
    return it != displays.end() && it->second.activeUntilMs > now;
}

}  // namespace

ActivityPlan planInputActivity(InputEventType type, int requestedDisplay, const SessionTargets& targets,
                               SessionActivityRefs a, int64_t now) {
    ActivityPlan plan;
    if (type == InputEventType::MouseMove) {
        const int display = requestedDisplay >= 0 ? requestedDisplay : targets.displayIndex;
        if (display >= 0 && display == a.lastActiveDisplayIndex && activeAt(a.displays, display, now) &&
            now - a.lastPointerMoveMarkMs < kPointerMoveCoalesceMs) {
            plan.coalesced = true;
            return plan;
        }
    }
    // The display markDisplayActivity resolves to, to learn whether it was active before.
    int resolved = 0;
    if (requestedDisplay >= 0)
        resolved = requestedDisplay;
    else if (a.lastActiveDisplayIndex >= 0)
        resolved = a.lastActiveDisplayIndex;
    else if (targets.displayIndex > 0)
        resolved = targets.displayIndex;
    const bool wasActive = activeAt(a.displays, resolved, now);
    const bool lastChanged =
        markDisplayActivityAt(a.displays, a.lastActiveDisplayIndex, requestedDisplay, targets.displayIndex,
                              kDisplayActivityHoldMs, activityReason(type), now);
    if (type == InputEventType::MouseMove) a.lastPointerMoveMarkMs = now;
    plan.activityChanged = lastChanged || !wasActive;
    if (type == InputEventType::MouseMove) return plan;

    auto chosen = targetsOfDisplay(targets, requestedDisplay);
    if (chosen.empty()) chosen = targetsOfDisplay(targets, a.lastActiveDisplayIndex);
    if (chosen.empty()) {
        if (targets.captureId >= 0) chosen.emplace_back(targets.captureId, targets.primaryTargetId);
        for (const auto& s : targets.secondaries) {
            if (s.captureId >= 0) chosen.emplace_back(s.captureId, s.targetId);
        }
    }
    for (const auto& [captureId, targetId] : chosen) {
        plan.burstCaptureIds.push_back(captureId);
        if (type == InputEventType::Scroll && !targetId.empty()) plan.scrollTargets.emplace_back(captureId, targetId);
    }
    return plan;
}

// ---- the host user's priority ---------------------------------------------------------------------

std::optional<int64_t> HostUserActivity::onLocalEvent(const platform::LocalInputEvent& e, bool switchOn, int64_t holdMs,
                                                      int64_t nowMs) {
    if (e.ours) return std::nullopt;
    if (e.kind == platform::LocalInputKind::PointerMove && e.hasPosition) {
        const int32_t px = std::exchange(lastX_, e.x);
        const int32_t py = std::exchange(lastY_, e.y);
        if (px != INT32_MIN && py != INT32_MIN) {
            const int64_t distance =
                std::llabs(static_cast<int64_t>(e.x) - px) + std::llabs(static_cast<int64_t>(e.y) - py);
            if (distance < kLocalJitterPoints) return std::nullopt;
        }
    }
    if (!switchOn) return std::nullopt;
    return nowMs + holdMs;
}

std::optional<OverridePublication> OverridePublisher::step(bool switchOn, int64_t deadlineMs, int64_t nowMs,
                                                           bool force) {
    const bool active = switchOn && hostUserHasPriority(true, nowMs, deadlineMs);
    const bool refresh = active && deadlineMs - publishedUntilMs_ >= kOverrideRefreshMs;
    if (!force && active == active_ && !refresh) return std::nullopt;
    active_ = active;
    publishedUntilMs_ = active ? deadlineMs : 0;
    return OverridePublication{active, publishedUntilMs_};
}

OverridePublication OverridePublisher::settle(bool switchOn, int64_t deadlineMs, int64_t nowMs) {
    const bool active = switchOn && hostUserHasPriority(true, nowMs, deadlineMs);
    active_ = active;
    publishedUntilMs_ = active ? deadlineMs : 0;
    return {active, publishedUntilMs_};
}

void OverridePublisher::reset() {
    active_ = false;
    publishedUntilMs_ = 0;
}

// ---- RemoteInput ----------------------------------------------------------------------------------

// What the monitor's thread and the publish timer reach through a weak reference.
struct RemoteInput::Core {
    Core(input::InputSimulator& i, std::atomic<int64_t>& d, Hooks h) : injector(i), deadline(d), hooks(std::move(h)) {}

    input::InputSimulator& injector;
    std::atomic<int64_t>& deadline;
    const Hooks hooks;

    // The display the injector last placed a pointer on, and its rectangle.
    std::mutex geometryMutex;
    int geometryDisplay = -1;
    TargetGeometry geometry;

    NotAllowedHints hints;
    IntervalGate priorityLog{kInputLogIntervalMs};
    IntervalGate keyboardLog{kInputLogIntervalMs};
    IntervalGate mouseLog{kInputLogIntervalMs};
    IntervalGate geometryLog{kInputLogIntervalMs};

    // Host-wide protection: the flags change at once; the blocker is made on the main queue, the
    // screens' power is set at once under this lock.
    mutable std::mutex protectionMutex;
    bool inputBlocked = false;
    bool screenBlanked = false;
    std::shared_ptr<platform::InputBlocker> blocker;
    std::unique_ptr<platform::ScreenBlanker> blanker;  // while blanked; restores when destroyed

    // The host user's activity, written on the monitor's thread.
    std::mutex activityMutex;
    HostUserActivity activity;

    // The publish step; held across the broadcast so that a stop waits for one in flight.
    std::mutex publishMutex;
    std::atomic<bool> publishing{false};  // set by start without the lock: start never waits on a broadcast
    OverridePublisher publisher;

    TargetGeometry resolveGeometry(int display);
    void sendHint(const std::string& sessionId, const InputEvent& e, int display);
    // The steps of one viewer event: what admission decides on, where a pointer event lands
    // (only for an event past the first gates), the log and hint of a refusal, and the capture
    // activity an injected event marks.
    AdmissionFacts admissionFacts(const std::string& sessionId, const InputEvent& e,
                                  const std::optional<SessionFacts>& facts);
    void placePointer(const InputEvent& e, const std::optional<SessionFacts>& facts, AdmissionFacts& f, int& display,
                      TargetGeometry& geometry);
    GuardQueries guardQueries(const InputEvent& e, GuardPoint point);
    void reportRefusal(const std::string& sessionId, const InputEvent& e, const AdmissionDecision& decision,
                       int display, GuardPoint point);
    void markActivity(const std::string& sessionId, const InputEvent& e);
    void onLocalInput(const platform::LocalInputEvent& e);
    void publishStep(bool force);
};

namespace {

int32_t pointsOf(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int32_t>(std::clamp(std::trunc(v), -1.0e9, 1.0e9));
}

// Runs `task` on the main queue; inline when the queue is gone, so that a release (ungrab,
// uncover) is never lost at shutdown.
void onMainQueue(platform::Task task) {
    auto shared = std::make_shared<platform::Task>(std::move(task));
    if (!platform::mainQueue().async([shared] { (*shared)(); })) (*shared)();
}

// `task` with the lines it writes counted against the session's budget under `key` (the
// request's own key, so the later lines share the budget of the request that caused them).
// The host's own calls (session "host") write theirs unbudgeted.
platform::Task underBudget(std::shared_ptr<LogRateLimiter> budget, std::string sessionId, const char* key,
                           platform::Task task) {
    if (!budget || sessionId == "host") return task;
    return [budget = std::move(budget), sessionId = std::move(sessionId), key, task = std::move(task)] {
        const LogBudgetScope scope(*budget, sessionId, key);
        task();
    };
}

}  // namespace

TargetGeometry RemoteInput::Core::resolveGeometry(int display) {
    {
        std::lock_guard<std::mutex> lock(geometryMutex);
        if (display == geometryDisplay && geometry.valid()) return geometry;
    }
    TargetGeometry g;
    if (hooks.displays && display >= 0) {
        for (const DisplayIdentity& d : hooks.displays()) {
            if (d.index != display) continue;
            g = {pointsOf(d.boundsX), pointsOf(d.boundsY), pointsOf(d.boundsWidth), pointsOf(d.boundsHeight)};
            break;
        }
    }
    std::lock_guard<std::mutex> lock(geometryMutex);
    geometryDisplay = g.valid() ? display : -1;
    geometry = g;
    return g;
}

void RemoteInput::Core::sendHint(const std::string& sessionId, const InputEvent& e, int display) {
    const platform::Clock& clock = platform::clock();
    if (!hints.admit(sessionId, clock.steadyMs())) return;
    const int captureId = hooks.sessionCaptureId ? hooks.sessionCaptureId(sessionId) : -1;
    if (captureId < 0 || !hooks.frameSize || !hooks.send) return;
    const auto [width, height] = hooks.frameSize(captureId);
    if (width < 1 || height < 1) return;
    hooks.send(sessionId, notAllowedCursorMessage(width, height, e, display, hints.nextRevision()));
}

void RemoteInput::Core::onLocalInput(const platform::LocalInputEvent& e) {
    if (e.ours) return;
    const bool switchOn = hostLocalInputPrioritySwitchOnNow();
    const int64_t hold = localInputHoldMsNow();
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(activityMutex);
        const int64_t now = platform::clock().steadyMs();
        if (auto until = activity.onLocalEvent(e, switchOn, hold, now)) {
            started = !hostUserHasPriority(switchOn, now, deadline.exchange(*until));
        }
    }
    // The host user takes over: what viewers hold down goes up at once, as when they leave.
    if (started) {
        for (const std::string& sessionId : injector.sessionsHolding()) injector.releaseAllHeldBy(sessionId);
    }
}

void RemoteInput::Core::publishStep(bool force) {
    std::lock_guard<std::mutex> lock(publishMutex);
    if (!publishing.load() && !force) return;
    const auto p =
        publisher.step(hostLocalInputPrioritySwitchOnNow(), deadline.load(), platform::clock().steadyMs(), force);
    if (p && hooks.broadcastOverride) hooks.broadcastOverride(p->active, p->untilMs);
}

RemoteInput::RemoteInput(input::InputSimulator& injector, std::atomic<int64_t>& hostDeadlineMs, Hooks hooks,
                         const platform::Queue* tickQueue)
    : core_(std::make_shared<Core>(injector, hostDeadlineMs, std::move(hooks))), tickQueue_(tickQueue) {}

RemoteInput::~RemoteInput() {
    stopPriorityMonitor();
    // The screens come back on however the host ends.
    std::lock_guard<std::mutex> lock(core_->protectionMutex);
    core_->screenBlanked = false;
    core_->blanker.reset();
}

AdmissionFacts RemoteInput::Core::admissionFacts(const std::string& sessionId, const InputEvent& e,
                                                 const std::optional<SessionFacts>& facts) {
    AdmissionFacts f;
    f.type = e.type;
    f.sessionFound = facts.has_value();
    f.hasInput = facts && facts->hasInput;
    f.trusted = facts && facts->trusted;
    f.prioritySwitchOn = hostLocalInputPrioritySwitchOnNow();
    f.nowMs = platform::clock().steadyMs();
    f.hostDeadlineMs = deadline.load();
    f.releasesHeld = injector.releasesHeld(e, sessionId);
    return f;
}

void RemoteInput::Core::placePointer(const InputEvent& e, const std::optional<SessionFacts>& facts, AdmissionFacts& f,
                                     int& display, TargetGeometry& geometry) {
    // The display only matters once the event may pass the first gates.
    AdmissionFacts gate = f;
    gate.trusted = true;
    gate.releasesHeld = false;
    const bool pastGates = decideAdmission(gate, {}).verdict == InputVerdict::Inject;
    if (!pastGates || !input::isPointerEvent(e.type)) return;
    // Past the gates the session was found; the facts are still checked where they are read
    // rather than trusted to be there.
    const int sessionDisplay = facts ? facts->displayIndex : -1;
    display = e.displayIndex ? *e.displayIndex : (sessionDisplay >= 0 ? sessionDisplay : -1);
    if (display < 0 && hooks.currentDisplayIndex) display = hooks.currentDisplayIndex();
    geometry = resolveGeometry(display);
    f.geometryKnown = geometry.valid();
}

GuardQueries RemoteInput::Core::guardQueries(const InputEvent& e, GuardPoint point) {
    GuardQueries guard;
    guard.allowKeyboard = [this] {
        return hooks.allowKeyboard ? hooks.allowKeyboard() : HostGuiGuard::shared().allowKeyboard(false);
    };
    guard.decideMouse = [this, &e, point] {
        const bool primary = isPrimaryButtonEvent(e);
        return hooks.decideMouse ? hooks.decideMouse(point.x, point.y, primary)
                                 : HostGuiGuard::shared().decideMouse(point.x, point.y, false, primary, 0);
    };
    return guard;
}

void RemoteInput::Core::reportRefusal(const std::string& sessionId, const InputEvent& e,
                                      const AdmissionDecision& decision, int display, GuardPoint point) {
    const char* typeName = input::inputEventTypeName(e.type);
    const platform::Clock& clock = platform::clock();
    switch (decision.verdict) {
        case InputVerdict::NoSession:
        case InputVerdict::NoPermission:
        case InputVerdict::Inject: return;
        case InputVerdict::HostUserPriority:
            if (priorityLog.pass(clock.steadyMs())) {
                Logger::log(LogLevel::Basic, kTag, "Host-local priority blocked remote input (session=%s type=%s)",
                            sessionId.c_str(), typeName);
            }
            return;
        case InputVerdict::KeyboardGuard:
            if (keyboardLog.pass(clock.steadyMs())) {
                Logger::log(LogLevel::Basic, "HostGui", "HostGui blocked keyboard event (session=%s type=%s)",
                            sessionId.c_str(), typeName);
            }
            // Our window took the focus while the viewer held a modifier or a button: they go
            // up now rather than act on what the host user types into it.
            injector.releaseAllHeldBy(sessionId);
            return;
        case InputVerdict::NoGeometry:
            if (geometryLog.pass(clock.steadyMs())) {
                Logger::log(LogLevel::Basic, "HostGui",
                            "HostGui dropped pointer event for an unknown display (session=%s type=%s display=%d)",
                            sessionId.c_str(), typeName, display);
            }
            return;
        case InputVerdict::MouseGuard:
            if (mouseLog.pass(clock.steadyMs())) {
                Logger::log(LogLevel::Basic, "HostGui",
                            "HostGui blocked mouse event (session=%s type=%s pt=(%d,%d) carveOut=%d)",
                            sessionId.c_str(), typeName, point.x, point.y,
                            HostGuiGuard::carveOut(decision.guardDecision) ? 1 : 0);
            }
            if (wantsNotAllowedHint(e, decision.guardDecision)) sendHint(sessionId, e, display);
            return;
    }
}

void RemoteInput::Core::markActivity(const std::string& sessionId, const InputEvent& e) {
    if (!hooks.planActivity) return;
    const auto plan = hooks.planActivity(sessionId, e.type, e.displayIndex.value_or(-1));
    if (!plan || plan->coalesced) return;
    const auto burstMs = static_cast<uint32_t>(envInputBurstMs());
    if (hooks.setInputBurst) {
        for (int captureId : plan->burstCaptureIds) hooks.setInputBurst(captureId, burstMs);
    }
    if (hooks.setScrollIntent) {
        for (const auto& [captureId, targetId] : plan->scrollTargets) hooks.setScrollIntent(captureId, targetId);
    }
    if (plan->activityChanged && hooks.applyCadence) hooks.applyCadence(sessionId, "input");
}

std::optional<InputVerdict> RemoteInput::handleInputEvent(const std::string& sessionId, const nlohmann::json& message) {
    Core& c = *core_;
    const auto parsed = input::parseInputEvent(message);
    if (!parsed) {
        // A member of the wrong type (or a number that cannot be one) makes the event unreadable.
        Logger::log(LogLevel::Verbose, kTag, "Input event dropped [%s]: unreadable member", sessionId.c_str());
        return std::nullopt;
    }
    const InputEvent& e = *parsed;

    const auto facts = c.hooks.sessionFacts ? c.hooks.sessionFacts(sessionId) : std::nullopt;
    AdmissionFacts f = c.admissionFacts(sessionId, e, facts);
    int display = -1;
    TargetGeometry geometry;
    c.placePointer(e, facts, f, display, geometry);

    const GuardPoint point = guardPointFor(e, geometry);
    const AdmissionDecision decision = decideAdmission(f, c.guardQueries(e, point));
    if (decision.verdict != InputVerdict::Inject) {
        c.reportRefusal(sessionId, e, decision, display, point);
        return decision.verdict;
    }

    if (decision.releaseInPlace) {
        // A gate refused the event, so it neither moves the pointer nor counts as activity;
        // only what the session holds goes up.
        InputEvent release = e;
        release.normalX.reset();
        release.normalY.reset();
        c.injector.inject(release, geometry, sessionId);
        return InputVerdict::Inject;
    }

    c.injector.inject(e, geometry, sessionId);
    // A window manager focuses the window a click lands on; the guard must not go on refusing
    // keys for our window when the viewer has clicked into another one.
    if (e.type == InputEventType::MouseDown && !HostGuiGuard::inside(decision.guardDecision))
        HostGuiGuard::noteRemoteClickElsewhere();
    c.markActivity(sessionId, e);
    return InputVerdict::Inject;
}

void RemoteInput::handleBlockInput(const std::string& sessionId, bool enable) {
    Core& c = *core_;
    Logger::log(LogLevel::Basic, kTag, "Block input %s [%s]", enable ? "ON" : "OFF", sessionId.c_str());
    // Read before the protection lock: the hook takes the session-table lock.
    std::optional<SessionFacts> facts;
    if (enable && c.hooks.sessionFacts) facts = c.hooks.sessionFacts(sessionId);
    std::lock_guard<std::mutex> lock(c.protectionMutex);
    if (enable && !c.inputBlocked) {
        if (!facts || !facts->hasInput) return;
        c.inputBlocked = true;
        c.blocker = platform::inputBlocker();
        // Posted under the lock, so the main queue sees requests in the order decided here.
        onMainQueue(underBudget(c.hooks.logBudget, sessionId, "block-input", [blocker = c.blocker] {
            if (!blocker->block()) Logger::log(LogLevel::Basic, kTag, "Host input blocking incomplete");
        }));
    } else if (!enable && c.inputBlocked) {
        c.inputBlocked = false;
        onMainQueue(underBudget(c.hooks.logBudget, sessionId, "block-input", [blocker = std::move(c.blocker)] {
            if (!blocker) return;
            blocker->unblock();
            Logger::log(LogLevel::Basic, kTag, "Host input unblocked");
        }));
    }
}

void RemoteInput::handleBlankScreen(const std::string& sessionId, bool enable) {
    Core& c = *core_;
    Logger::log(LogLevel::Basic, kTag, "Blank screen %s [%s]", enable ? "ON" : "OFF", sessionId.c_str());
    if (!enable) {
        // The power calls run under the lock, so blanking and restoring reach the server in the
        // order decided here.
        std::lock_guard<std::mutex> lock(c.protectionMutex);
        if (!c.screenBlanked) return;
        c.screenBlanked = false;
        if (c.blanker) c.blanker->restore();
        c.blanker.reset();
        return;
    }
    // Blacking out the host's screens takes a session that may act on the host: a view-only
    // viewer must not be able to hide the host user's own screen from them.
    const auto facts = c.hooks.sessionFacts ? c.hooks.sessionFacts(sessionId) : std::nullopt;
    if (!facts || !(facts->hasInput || facts->trusted)) {
        Logger::log(LogLevel::Basic, kTag, "Blank screen refused [%s]: %s", sessionId.c_str(),
                    facts ? "no input permission" : "no such session");
        return;
    }
    platform::ScreenBlanker::Result result = platform::ScreenBlanker::Result::Blanked;
    {
        std::lock_guard<std::mutex> lock(c.protectionMutex);
        if (c.screenBlanked) return;
        auto blanker = std::make_unique<platform::ScreenBlanker>(platform::screenPower(), platform::mainQueue());
        result = blanker->blank();
        if (result == platform::ScreenBlanker::Result::Blanked) {
            c.screenBlanked = true;
            c.blanker = std::move(blanker);
            return;
        }
    }
    // Without power control there is no way to darken the screens that the capture would not
    // show every viewer too: the screens stay as they are, and the viewer hears why.
    const bool unsupported = result == platform::ScreenBlanker::Result::Unsupported;
    Logger::log(LogLevel::Basic, kTag, "Blank screen refused [%s]: %s", sessionId.c_str(),
                unsupported ? "the display server cannot turn its screens off" : "the display server refused");
    if (c.hooks.send) {
        c.hooks.send(sessionId, blankScreenRefusedMessage(unsupported ? kBlankRefusedUnsupported : kBlankRefusedFailed));
    }
}

void RemoteInput::liftProtection() {
    handleBlockInput("host", false);
    handleBlankScreen("host", false);
}

bool RemoteInput::inputBlocked() const {
    std::lock_guard<std::mutex> lock(core_->protectionMutex);
    return core_->inputBlocked;
}

bool RemoteInput::screenBlanked() const {
    std::lock_guard<std::mutex> lock(core_->protectionMutex);
    return core_->screenBlanked;
}

void RemoteInput::sessionEnded(const std::string& sessionId) {
    core_->injector.releaseAllHeldBy(sessionId);
    core_->hints.forget(sessionId);
}

void RemoteInput::inputWithdrawn(const std::string& sessionId) { core_->injector.releaseAllHeldBy(sessionId); }

void RemoteInput::invalidateGeometry() {
    std::lock_guard<std::mutex> lock(core_->geometryMutex);
    core_->geometryDisplay = -1;
    core_->geometry = {};
}

void RemoteInput::startPriorityMonitor() {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    if (monitorRunning_) return;
    monitorRunning_ = true;
    // The last stop reset the publisher and no publish step runs now (its timer is stopped).
    core_->publishing.store(true);
    monitor_ = platform::localInputMonitor();
    const std::weak_ptr<Core> weak = core_;
    monitorWatching_ = monitor_->start([weak](const platform::LocalInputEvent& e) {
        if (auto core = weak.lock()) core->onLocalInput(e);
    });
    publishTimer_.start(kPriorityPublishIntervalMs, tickQueue_ ? *tickQueue_ : platform::globalQueue(), [weak] {
        if (auto core = weak.lock()) core->publishStep(false);
    });
    if (monitorWatching_) {
        Logger::log(LogLevel::Basic, kTag, "Host-local input priority monitor installed (%s)", monitor_->sourceName());
    } else {
        Logger::log(LogLevel::Basic, kTag,
                    "Host-local input priority monitor failed - no way to watch local input (%s)",
                    monitor_->sourceName());
    }
}

void RemoteInput::stopPriorityMonitor() {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    if (!monitorRunning_) return;
    monitorRunning_ = false;
    publishTimer_.stop();
    if (monitor_) monitor_->stop();  // joins the monitor's thread: no event arrives after this
    monitor_.reset();
    {
        // Waits for a publish step in flight; then one last message with the state as it stands
        // (a monitor that never watched set no deadline, so it has nothing to take back).
        std::lock_guard<std::mutex> publishLock(core_->publishMutex);
        core_->publishing.store(false);
        if (monitorWatching_) {
            const auto last = core_->publisher.settle(hostLocalInputPrioritySwitchOnNow(), core_->deadline.load(),
                                                      platform::clock().steadyMs());
            if (core_->hooks.broadcastOverride) core_->hooks.broadcastOverride(last.active, last.untilMs);
        }
        core_->publisher.reset();
    }
    core_->deadline.store(0);
    if (monitorWatching_) Logger::log(LogLevel::Basic, kTag, "Host-local input priority monitor removed");
    monitorWatching_ = false;
}

bool RemoteInput::priorityMonitorRunning() const {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    return monitorRunning_;
}

void RemoteInput::publishOverrideIfChanged(bool force) { core_->publishStep(force); }

}  // namespace quorvin::host
