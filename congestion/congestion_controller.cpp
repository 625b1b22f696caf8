// The controller record: construction, reset, the lock with its deferred callbacks, the small
// getters, the path-family setter with its startup states, and the decision step.
#include "congestion/congestion_controller.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/logger.h"
#include "congestion/feedback_report.h"
#include "base/clock.h"

namespace quorvin {

namespace {

// A startup state entered by a tier choice or a rebind must settle within this time; the
// keyframe confirmation reports how much of it was used.
constexpr int64_t kStartupDeadlineMs = 20000;
// A deferred keyframe waits this long behind the probe that displaced it.
constexpr int64_t kDeferredIdrDelayMs = 500;
// After a post-settle path flip the new stream needs a moment before self-heal may judge it.
constexpr int64_t kRebindSelfHealSuppressMs = 5000;
// reset() during a running pipeline grace restarts it so the new stream's first reports are ignored.
constexpr int64_t kPipelineGraceRefreshMs = 5000;

// Runs one callback and logs whatever it throws. ~Lock calls this, and an exception leaving a
// destructor ends the process; catching per call also lets the remaining queued callbacks run.
void invokeSafely(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, "CongCtrl", "controller callback threw: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, "CongCtrl", "controller callback threw a non-standard exception");
    }
}

}  // namespace

std::string formatControllerLogLine(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length the whole text would need, so a result of 512 or more means the
    // text was cut, not that it failed. Only a negative result is an error, and it yields an empty
    // string.
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf);
}

void CongestionController::CLog(const char* format, ...) {
    // Checked before formatting, so a disabled level costs no formatting work.
    if (!Logger::instance().enabled(2)) return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    // The finished text goes through "%s" so that a percent sign inside it is not read as a format
    // directive a second time.
    Logger::log(LogLevel::Verbose, "CongCtrl", "%s", buf);
}

// ---- Lock and deferred callbacks ----

CongestionController::Lock::Lock(const CongestionController& controller) : c_(controller) {
    // The mutex comes first because lockDepth_ is guarded by it. The mutex is recursive, so a
    // public method may call another one; the depth tells the destructor which release is the
    // outermost.
    c_.mutex_.lock();
    ++c_.lockDepth_;
}

CongestionController::Lock::~Lock() {
    // A nested release only steps the depth back, for example from 2 to 1, and leaves the queues
    // for the outermost Lock. Delivering here would run callbacks with the mutex still held.
    if (--c_.lockDepth_ > 0) {
        c_.mutex_.unlock();
        return;
    }
    std::vector<std::function<void()>> calls;
    // Both queues are emptied into locals while the mutex is held, so each entry is delivered
    // once. Whatever a callback raises through its own Lock lands in the fresh queue and goes out
    // when that Lock is released.
    calls.swap(c_.pendingCalls_);
    std::deque<std::pair<int32_t, std::string>> notices;
    notices.swap(c_.startupNotices_);
    // The slot is copied under the lock because a setter on another thread may replace it. With no
    // callback installed, the notices already taken out of the queue are dropped.
    StartupNoticeCallback noticeCb = notices.empty() ? StartupNoticeCallback{} : c_.startupNoticeCb_;
    c_.mutex_.unlock();

    // From here on only locals are used. Raised calls run in the order they were queued, and all
    // of them come before the startup notices, even when a notice was queued earlier.
    for (const auto& call : calls) invokeSafely(call);
    if (noticeCb) {
        for (const auto& notice : notices) {
            invokeSafely([&] { noticeCb(notice.first, notice.second); });
        }
    }
}

// The caller must hold a Lock: it guards the vector, and its outermost release is what delivers
// the call.
void CongestionController::raiseCallback(std::function<void()> call) {
    pendingCalls_.push_back(std::move(call));
}

void CongestionController::queueStartupNotice(int32_t state, const char* reason) {
    // A full queue loses its oldest entry, so with a limit of 4 the fifth notice pushes out the
    // first and the latest states survive. A null reason is stored as an empty string, since a
    // std::string must not be built from null.
    if (startupNotices_.size() >= kMaxStartupNotices) startupNotices_.pop_front();
    startupNotices_.emplace_back(state, reason ? reason : "");
}

// ---- Construction ----

CongestionController::CongestionController() : CongestionController(congestionSwitches()) {}

CongestionController::CongestionController(const CongestionSwitches& switches) : switches_(switches) {
    // The rate defaults are zero, so construction goes through reset() to load the configured
    // starting bitrate, bounds and RTT.
    reset();
}

CongestionController::~CongestionController() = default;

void CongestionController::setApplyCallback(ApplyCallback cb) {
    Lock lk(*this);
    applyCb_ = std::move(cb);
}
void CongestionController::setKeyframeCallback(KeyframeCallback cb) {
    Lock lk(*this);
    keyframeCb_ = std::move(cb);
}
void CongestionController::setRateControlCallback(RateControlCallback cb) {
    Lock lk(*this);
    rateControlCb_ = std::move(cb);
}
void CongestionController::setProfileCallback(ProfileCallback cb) {
    Lock lk(*this);
    profileCb_ = std::move(cb);
}
void CongestionController::setStartupNoticeCallback(StartupNoticeCallback cb) {
    Lock lk(*this);
    startupNoticeCb_ = std::move(cb);
}

void CongestionController::callApplyCallback(const EncoderOutput& grant, const std::string& reason) {
    ApplyCallback cb;
    {
        // The inner scope ends the Lock before the callback runs. If the caller already held a
        // Lock, this one would be nested and the callback would run with the mutex still locked.
        Lock lk(*this);
        cb = applyCb_;
    }
    if (cb) invokeSafely([&] { cb(grant, reason); });
}

void CongestionController::callKeyframeCallback(const std::string& reason) {
    KeyframeCallback cb;
    {
        Lock lk(*this);
        cb = keyframeCb_;
    }
    if (cb) invokeSafely([&] { cb(reason); });
}

int64_t CongestionController::nowMs() { return platform::clock().steadyMs(); }

const QualityTier* CongestionController::tierRow(int index) const {
    // An index outside the table gives null, including the -1 that profile_.index holds while no
    // tier is chosen.
    if (index < 0 || index >= AdaptiveStreamingConfig::kTierCount) return nullptr;
    return &table().tiers[static_cast<size_t>(index)];
}

// ---- reset ----

void CongestionController::reset() {
    Lock lk(*this);
    const StreamConfig& c = cfg();
    const int64_t now = nowMs();

    // Zero means that no grace was set. Any other value is moved to five seconds from now; the
    // test does not compare it with the current time.
    if (pipelineResetUntilMs_ != 0) {
        pipelineResetUntilMs_ = now + kPipelineGraceRefreshMs;
        CLog("reset() — refreshed pipeline grace to +5s");
    }
    CLog("reset() called — pipelineResetUntil_=%s", pipelineResetUntilMs_ != 0 ? "ACTIVE (refreshed)" : "0");

    // A new stream: every per-stream group starts over; the session-long ones are kept.
    profile_ = {};
    rate_ = {};
    // These values must follow the group's reset above, which leaves the bitrate and both bounds
    // at 0.0.
    rate_.bitrate = c.stream.tiers[0].bitrateBps;
    rate_.minBitrate = c.initialMinBitrateBps;
    rate_.maxBitrate = c.initialMaxBitrateBps;
    lan_ = {};
    link_ = {};
    link_.rttEstimateMs = c.initialRttMs;
    idr_ = {};
    selfHeal_ = {};
    quiet_ = {};
    queue_ = {};
    content_ = {};
    wan_ = {};
    capture_ = {};
    grant_ = {};
    passive_ = {};
    // The release store pairs with the acquire load in probeState(), which reads the value without
    // taking the lock.
    probeState_.store(kProbeStatePending, std::memory_order_release);

    // The freeze mutex is taken inside the controller lock. Being declared later, it is released
    // first, so the callbacks that `lk` delivers run without it.
    std::lock_guard<std::mutex> freeze(freezeMutex_);
    freeze_.mask = 0;
    freeze_.source.clear();
    freeze_.cause.clear();
}

// ---- Getters and host accessors ----

int32_t CongestionController::getLastVbvBufKbits() const {
    Lock lk(*this);
    return profile_.tier ? profile_.tier->vbvKbit : 600;
}

int32_t CongestionController::getLastScrollVbvKbits() const {
    Lock lk(*this);
    return profile_.tier ? profile_.tier->scrollVbvKbit : 0;
}

int32_t CongestionController::effectiveFps() const {
    Lock lk(*this);
    // The tighter cap wins: a congestion cap of 15 with an encode cap of 30 gives 15.
    return std::min(rate_.congestionFpsCap, rate_.encodeFpsCap);
}

void CongestionController::setSessionId(const std::string& sessionId) {
    Lock lk(*this);
    sessionId_ = sessionId;
}
std::string CongestionController::sessionId() const {
    Lock lk(*this);
    return sessionId_;
}
void CongestionController::setSentRateBps(double bps) {
    Lock lk(*this);
    sender_.sentRateBps = bps;
}
void CongestionController::setLastUserInputMs(int64_t ms) {
    Lock lk(*this);
    lastUserInputMs_ = ms;
}
void CongestionController::setRttEstimateMs(int32_t ms) {
    Lock lk(*this);
    link_.rttEstimateMs = ms;
    // setPathFamily prefers this copy over the RTT trend when it picks a tier. reset() returns it
    // to 0, while the estimate goes back to the configured initial RTT.
    profile_.probeRttMs = ms;
}
int32_t CongestionController::rttEstimateMs() const {
    Lock lk(*this);
    return link_.rttEstimateMs;
}
double CongestionController::rttTrendMs() const {
    Lock lk(*this);
    return link_.rttTrend;
}
int CongestionController::currentTierIndex() const {
    Lock lk(*this);
    return profile_.index;
}
std::string CongestionController::currentTierName() const {
    Lock lk(*this);
    return profile_.name;
}
double CongestionController::currentBitrate() const {
    Lock lk(*this);
    return rate_.bitrate;
}
int32_t CongestionController::startupState() const {
    Lock lk(*this);
    return startup_.state;
}
PathFamily CongestionController::pathFamily() const {
    Lock lk(*this);
    return pathFamily_;
}
bool CongestionController::wanTierActive() const {
    Lock lk(*this);
    return wan_.tierActive;
}
EncoderOutput CongestionController::lastAppliedGrant() const {
    Lock lk(*this);
    return grant_.lastApplied;
}
LiveBudget CongestionController::lastLiveBudget() const {
    Lock lk(*this);
    return grant_.lastBudget;
}
int32_t CongestionController::currentFecPercent() const {
    Lock lk(*this);
    return rate_.fecPercent;
}

// ---- Dirty statistics ----

void CongestionController::updateDdaStats(const DdaStats& stats) {
    Lock lk(*this);
    const double w = table().dirtyEmaWeight;
    content_.lastDirtyFraction = stats.dirtyFraction;
    // Exponential average: with a weight of 0.2, an average of 0.5 and a new fraction of 1.0, the
    // result is 0.2 + 0.4 = 0.6. After a reset the average starts at 0.5.
    content_.dirtyAverage = w * stats.dirtyFraction + (1.0 - w) * content_.dirtyAverage;
    // New samples go in at the back and the oldest leave at the front, so the history holds at
    // most the last ten.
    content_.dirtyHistory.push_back(stats.dirtyFraction);
    while (content_.dirtyHistory.size() > 10) content_.dirtyHistory.pop_front();
    ddaStats_ = stats;
    ddaStatsValid_ = true;
}

// ---- Startup states and the path family ----

void CongestionController::enterStartupState(int32_t state, const char* logLine, const char* reason) {
    startup_.state = state;
    // Each entry restarts the full 20 seconds, so a state entered right after another does not
    // inherit the time already used.
    startup_.deadlineMs = nowMs() + kStartupDeadlineMs;
    CLog("%s", logLine);
    queueStartupNotice(state, reason);
}

void CongestionController::suppressSelfHeal(int64_t untilMs, const char* reason) {
    // The suppression is only ever extended here. A request ending no later than the current one
    // is ignored, and the reason of the longer one stays.
    if (selfHeal_.suppressUntilMs >= untilMs) return;
    selfHeal_.suppressUntilMs = untilMs;
    selfHeal_.suppressReason = reason;
    CLog("SELF-HEAL-SUPPRESS reason=%s duration=%lldms", reason,
         static_cast<long long>(untilMs - nowMs()));
}

void CongestionController::setPathFamily(PathFamily family) {
    Lock lk(*this);
    const PathFamily old = pathFamily_;
    pathFamily_ = family;
    // Only a change between two real families in a settled session rebuilds the tier. The first
    // assignment, a repeated value or a change during startup just stores the family.
    if (old == PathFamily::Unset || old == family || startup_.state != kStartupSettled) {
        CLog("PathFamily set to %s", pathFamilyName(family));
        return;
    }

    CLog("PATH-FAMILY-REBIND fixed-quality: %s → %s (post-settle flip; rebootstrapping)",
         pathFamilyName(old), pathFamilyName(family));
    // Leaving the settled state takes later reports off the governor branch of
    // handleFeedbackAndBuildDecision, and a further flip before the session settles again takes
    // the early return above.
    startup_.state = kStartupRebootstrap;
    startup_.idrFired = false;
    const double rtt = profile_.probeRttMs > 0 ? static_cast<double>(profile_.probeRttMs) : link_.rttTrend;
    // Without a probe result, the choice assumes 100 Mbit/s. The assumption serves selectProfile
    // alone; applyProfile still receives the real probedBps, so an unmeasured rate is not recorded
    // as measured.
    const double bandwidth = profile_.probedBps > 0.0 ? profile_.probedBps : 1e8;
    applyProfile(selectProfile(rtt, bandwidth, 0.0), profile_.probedBps);
    // applyProfile makes the tier current but hands out no grant, so one of these two calls has to
    // follow it.
    if (wan_.tierActive) {
        wanApplyCurrentTier("PATH_FAMILY_REBIND");
    } else {
        applyToEncoder("PATH_FAMILY_REBIND");
    }

    const int64_t now = nowMs();
    // States are compared as ordered numbers, so a session already further along is not pulled
    // back. When this branch runs, it leaves the state at kStartupProfileSelected, which also
    // satisfies the check below: two notices are queued, and the second entry sets the final
    // deadline.
    if (startup_.state <= 3) {
        enterStartupState(kStartupProfileSelected, "STARTUP-STATE from=ProbeRunning to=ProfileSelected",
                          "profile-selected");
    }
    suppressSelfHeal(now + kRebindSelfHealSuppressMs, "path-family-rebind");
    if (startup_.state <= kStartupProfileSelected) {
        enterStartupState(kStartupWaitingInitialIdr, "STARTUP-IDR state=WaitingInitialIdr reason=path-family-rebind",
                          "path-family-rebind");
    }
    CLog("STARTUP-IDR arm kind=path-family-rebind source=post-settle-family-flip");
    // The queued notices go out when `lk` releases the lock.
}

// ---- The decision step ----

void CongestionController::runFeedbackStep(const CongestionFeedback& feedback) {
    if (feedbackStepForTest_) {
        feedbackStepForTest_(feedback);
    } else {
        handleFeedback(feedback);
    }
}

// A decision step captures its apply and keyframe instead of calling out; each starts empty.
void CongestionController::beginDecisionStep() {
    // The captured grant and apply reason are not cleared, because finishDecisionStep reads them
    // only when hasPendingApply was set again during the step.
    stepRunning_ = true;
    capture_.applyCaptured = false;
    capture_.hasPendingApply = false;
    capture_.snapshotTaken = false;
    capture_.idrCaptured = false;
    capture_.idrCapturedReason.clear();
}

ControllerDecision CongestionController::handleFeedbackAndBuildDecision(const CongestionFeedback& rawFeedback) {
    Lock lk(*this);
    // The report comes from the viewer: never let a negative or huge count into the arithmetic.
    const CongestionFeedback feedback = sanitizeFeedback(rawFeedback);
    ControllerDecision decision;

    beginDecisionStep();

    // The governor writes straight into the decision and finishDecisionStep is skipped, so
    // stepRunning_ has to be cleared here as well.
    if (wan_.tierActive && startup_.state == kStartupSettled) {
        handleFeedbackFixedQualityGovernor(feedback, decision);
        stepRunning_ = false;
        return decision;
    }

    idr_.stepKind = 0;
    runFeedbackStep(feedback);
    finishDecisionStep(decision);
    return decision;
}

// Turns what the step captured into the decision. The probe is settled first because it decides
// the rest: it defers a captured keyframe and drops a captured apply.
void CongestionController::finishDecisionStep(ControllerDecision& decision) {
    const int64_t now = nowMs();

    if (probe_.requested) {
        int32_t expected = kProbeStatePending;
        // Only the move from pending to requested starts a probe. While the request stays set,
        // later steps find another state, the exchange fails and no second probe is handed out.
        if (probeState_.compare_exchange_strong(expected, kProbeStateRequested, std::memory_order_acq_rel)) {
            decision.probe = true;
            decision.probePhase = static_cast<int32_t>(ProbePhase::Reprobe);
        }
    }

    if (capture_.idrCaptured) {
        if (decision.probe) {
            // A keyframe now would race the probe for the link; send it once the probe is over.
            idr_.pending = true;
            idr_.pendingDueMs = now + kDeferredIdrDelayMs;
            idr_.pendingReason = capture_.idrCapturedReason;
            decision.deferred = true;
            decision.idrReason = capture_.idrCapturedReason;
            CLog("ACTION-SCHED: IDR '%s' deferred to pending — probe starting same cycle", capture_.idrCapturedReason.c_str());
        } else {
            decision.idr = true;
            decision.idrReason = capture_.idrCapturedReason;
        }
    }

    if (decision.probe) {
        decision.burstSuppress = true;
        if (capture_.hasPendingApply) {
            // Take the grant back so the first apply after the probe is judged against the grant
            // that was really in force before this step.
            if (capture_.snapshotTaken) {
                // The recovery cooldown goes back together with the grant, so a cooldown armed by
                // the dropped apply does not count in the quiet check below.
                grant_.lastApplied = capture_.lastAppliedSnapshot;
                quiet_.recoveryCooldownUntilMs = capture_.recoveryCooldownSnapshot;
            }
            CLog("ACTION-SCHED: apply '%s' suppressed — probe starting, will retry post-probe",
                 capture_.applyReason.c_str());
            capture_.hasPendingApply = false;
        }
    } else if (capture_.hasPendingApply) {
        decision.apply = true;
        decision.grant = capture_.grant;
        decision.applyReason = capture_.applyReason;
    }

    // Runs after the rollback above and so sees the restored cooldown. When both windows are open,
    // the post-probe reason wins; a window is over once the clock reaches its end time.
    if (now < quiet_.postProbeUntilMs) {
        decision.quiet = true;
        decision.quietReason = "post-probe";
    } else if (now < quiet_.recoveryCooldownUntilMs) {
        decision.quiet = true;
        decision.quietReason = "recent-idr";
    }

    // The cadence fields are copied on every pass through here, whether or not this step starts a
    // probe.
    decision.selfHealSuppressed = selfHeal_.suppressedThisStep;
    decision.cadenceProbe = cadence_.wantsProbe;
    decision.cadenceDefer = cadence_.deferred;
    decision.cadenceTrigger = cadenceTriggerName(cadence_.trigger);
    decision.cadenceDeferReason = cadence_.deferReason;
    decision.cadenceBackoff = cadence_.backoffLevel;
    decision.cadenceBackoffS = cadenceBackoffSeconds(cadence_.backoffLevel);
    decision.estimateBps = cadence_.estimateBps;
    decision.estimateConfidence = cadence_.estimateConfidence;
    stepRunning_ = false;
}

}  // namespace quorvin
