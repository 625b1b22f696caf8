// Test-only access to the fixed-quality governor of a congestion controller: the probe results,
// RTT and sender values the probe, echo and sender stages would normally write, and the
// governor's own memory.
#pragma once

#include <string>

#include "congestion/congestion_controller.h"

namespace quorvin {

// Gives tests a locked window on the controller: setters plant state through with(), getters read
// it back through get(), and move() runs one tier transition directly. It holds only a reference,
// so the controller must outlive the peer.
class GovernorTestPeer {
    CongestionController& c_;
    // Runs f while lk holds the controller lock, which is released when lk goes out of scope, even
    // if f throws.
    template <typename F>
    void with(F&& f) {
        CongestionController::Lock lk(c_);
        f();
    }
    // The plain auto return type drops references, so the caller gets a copy that is made before
    // lk is destroyed and stays valid after the lock is gone.
    template <typename F>
    auto get(F&& f) const {
        CongestionController::Lock lk(c_);
        return f();
    }

public:
    explicit GovernorTestPeer(CongestionController& c) : c_(c) {}

    using Switches = CongestionController::GovernorSwitches;
    // Replaces the whole set of switches. To change just one, take the copy from switches(), edit
    // it and pass it back.
    void setSwitches(const Switches& s) { with([&] { c_.governorSwitches_ = s; }); }
    Switches switches() const {
        return get([&] { return c_.governorSwitches_; });
    }

    // What an answered probe leaves behind: the probe done, its rate, confidence and RTT.
    void answerProbe(double probedBps, double confidence, int32_t probeRttMs) {
        // One lock spans all these writes, so code holding the same lock can't see the probe
        // marked done beside the previous confidence or RTT.
        with([&] {
            c_.probeState_.store(kProbeStateDone);
            c_.probe_.requested = false;
            c_.wan_.reprobeActive = false;
            // A rate of zero or less keeps the earlier profile rate, while lastResultBps below
            // still records the raw value. After 8e6 and then 0, probedBps stays 8e6 and
            // lastResultBps is 0.
            if (probedBps > 0.0) c_.profile_.probedBps = probedBps;
            c_.profile_.probeConfidence = confidence;
            c_.profile_.probeRttMs = probeRttMs;
            c_.probe_.lastResultBps = probedBps;
            // The stamp comes from the controller's own clock, not from a time the test picks.
            c_.probe_.lastResultMs = CongestionController::nowMs();
        });
    }
    // What the RTT echoes would have built.
    void setRtt(int32_t estimateMs, double baseMs, double ratio) {
        // The ratio is stored as given, not worked out from the other two: setRtt(60, 20.0, 1.0)
        // leaves 1.0, though 60 / 20 is 3.
        with([&] {
            c_.link_.rttEstimateMs = estimateMs;
            c_.link_.rttBase = baseMs;
            c_.link_.rttRatio = ratio;
        });
    }
    void setSenderQueue(int32_t ageMs, int32_t depth) {
        with([&] {
            c_.sender_.queueAgeMs = ageMs;
            c_.sender_.queueDepth = depth;
        });
    }
    void setDeadlinePacing(bool enabled, uint32_t ratio, uint32_t cls) {
        with([&] {
            c_.grant_.deadlineEnabled = enabled;
            c_.grant_.deadlineRatio = ratio;
            c_.grant_.deadlineClass = cls;
        });
    }
    void setEncodeFpsCap(int32_t fps) { with([&] { c_.rate_.encodeFpsCap = fps; }); }

    // The string is built inside the lambda, so the text is copied while the lock is still held.
    std::string verdict() const { return get([&] { return std::string(c_.governor_.lastVerdict); }); }
    int64_t lastMoveMs() const { return get([&] { return c_.governor_.lastMoveMs; }); }
    int64_t cleanSinceMs() const { return get([&] { return c_.governor_.cleanSinceMs; }); }
    int64_t stormBypassMs() const { return get([&] { return c_.governor_.stormBypassMs; }); }
    uint32_t upgradeBlockLines() const { return get([&] { return c_.governor_.blockLines; }); }
    int64_t recoveryHoldUntilMs() const { return get([&] { return c_.recovery_.holdUntilMs; }); }
    int64_t floorEntryMs() const { return get([&] { return c_.wan_.floorEntryMs; }); }
    int32_t forcedReprobeCount() const { return get([&] { return c_.wan_.floorReprobeCount; }); }
    bool reprobeActive() const { return get([&] { return c_.wan_.reprobeActive; }); }
    bool probeRequested() const { return get([&] { return c_.probe_.requested; }); }
    double probedBandwidth() const { return get([&] { return c_.profile_.probedBps; }); }
    double ceiling() const { return get([&] { return c_.rate_.ceiling; }); }
    int32_t congestionFpsCap() const { return get([&] { return c_.rate_.congestionFpsCap; }); }
    int32_t encodeFpsCap() const { return get([&] { return c_.rate_.encodeFpsCap; }); }
    double passiveUtilisation() const { return get([&] { return c_.passive_.utilisation; }); }
    void computePassiveEstimate(int64_t now) { with([&] { c_.computePassiveEstimateShadow(now); }); }

    bool strictCleanPath() const { return c_.strictCleanPathForFastUpgrade(); }
    bool probeSupports(int tier) const { return c_.cleanUpgradeProbeSupportsTarget(tier); }
    int64_t lastProbeAgeMs() const { return c_.lastProbeAgeMs(); }
    bool move(int tier, const std::string& reason, ControllerDecision& d) {
        CongestionController::Lock lk(c_);
        // Marks a decision step as running for the length of the transition, since this call
        // bypasses the normal step. Both flag writes happen under lk, so other lock holders don't
        // see it set.
        c_.stepRunning_ = true;
        const bool moved = c_.applyRuntimeTierTransitionNonStructural(tier, reason, d);
        c_.stepRunning_ = false;
        return moved;
    }
};

}  // namespace quorvin
