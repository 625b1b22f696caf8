// The self-heal gate: its fixed order, which gates defer (report suppression) and the
// local-presentation bypass on real damage.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "congestion/self_heal_gate.h"

namespace quorvin {
namespace {

// Runs evaluateSelfHealGate over tables of small edits to one baseline. A row takes a fresh copy
// of the inputs from firing(), its setter changes what the row is about, and the returned result
// is compared field by field. Times are offsets from the fixed kNow, so remaining waits can be
// compared exactly. The first table fixes which gate answers and how; the second keeps a
// local-pressure suppression running and varies the damage evidence.
constexpr int64_t kNow = 100000;

// An open episode and nothing else: the gate fires.
SelfHealGateInputs firing() {
    SelfHealGateInputs in;
    in.nowMs = kNow;
    // The episode spans kNow from 1500 ms before it to 2500 ms after it. The other fields keep
    // their defaults, so a row that sets one field shows that gate on its own.
    in.episodeStartMs = kNow - 1500;
    in.episodeEndMs = kNow + 2500;
    return in;
}

TEST(SelfHealGateTest, GatesInOrder) {
    struct Case {
        const char* label;
        std::function<void(SelfHealGateInputs&)> set;
        SelfHealGate gate;
        bool defers;
        int64_t remaining;
    };
    // The recurrence guard lasts 10000 ms: a self-heal 9000 ms ago leaves 1000, and one exactly
    // 10000 ms ago no longer blocks. Gates with a deadline report deadline minus kNow, while those
    // that hold on a flag report 0. The episode end is inclusive: kNow passes, kNow - 1 does not.
    const Case cases[] = {
        {"fresh evidence fires", [](SelfHealGateInputs&) {}, SelfHealGate::Fire, false, 0},
        {"WAN tier", [](SelfHealGateInputs& in) { in.wanTierActive = true; }, SelfHealGate::WanDisabled, false, 0},
        {"episode over", [](SelfHealGateInputs& in) { in.episodeEndMs = kNow - 1; }, SelfHealGate::NoEvidence, false, 0},
        {"episode ends this instant still counts", [](SelfHealGateInputs& in) { in.episodeEndMs = kNow; },
         SelfHealGate::Fire, false, 0},
        {"last self-heal 9000 ms ago", [](SelfHealGateInputs& in) { in.lastSelfHealMs = kNow - 9000; },
         SelfHealGate::RecurrenceGuard, false, 1000},
        {"last self-heal 10000 ms ago", [](SelfHealGateInputs& in) { in.lastSelfHealMs = kNow - 10000; },
         SelfHealGate::Fire, false, 0},
        {"recovery-apply cooldown", [](SelfHealGateInputs& in) { in.recoveryApplyCooldownUntilMs = kNow + 700; },
         SelfHealGate::RecentIdrCooldown, true, 700},
        {"suppression", [](SelfHealGateInputs& in) { in.suppressUntilMs = kNow + 3000; }, SelfHealGate::SuppressWindow,
         false, 3000},
        {"local pressure, clean report", [](SelfHealGateInputs& in) { in.localPressureSuppressUntilMs = kNow + 2000; },
         SelfHealGate::LocalPressureSuppress, false, 2000},
        {"probe sending", [](SelfHealGateInputs& in) { in.probeSending = true; }, SelfHealGate::ProbeSending, true, 0},
        {"post-probe quiet", [](SelfHealGateInputs& in) { in.postProbeQuietUntilMs = kNow + 400; },
         SelfHealGate::PostProbeQuiet, true, 400},
        {"keyframe pending", [](SelfHealGateInputs& in) { in.pendingIdr = true; }, SelfHealGate::IdrPending, false, 0},
        {"step already captured one", [](SelfHealGateInputs& in) { in.idrCapturedThisStep = true; },
         SelfHealGate::DecisionIdrRequested, false, 0},
        {"step has a keyframe kind", [](SelfHealGateInputs& in) { in.stepIdrKind = 2; }, SelfHealGate::PendingRecovery,
         false, 0},
        // Order: the earlier gate wins when several hold.
        {"recurrence before cooldown",
         [](SelfHealGateInputs& in) {
             // Both gates hold here. The guard answers with 10000 - 100 = 9900 and no defer, where
             // the cooldown would have given 700 and a defer.
             in.lastSelfHealMs = kNow - 100;
             in.recoveryApplyCooldownUntilMs = kNow + 700;
         },
         SelfHealGate::RecurrenceGuard, false, 9900},
        {"cooldown before probe",
         [](SelfHealGateInputs& in) {
             // Both of these gates defer, so the gate itself and the remaining 1 ms, instead of
             // the probe's 0, show which one answered.
             in.recoveryApplyCooldownUntilMs = kNow + 1;
             in.probeSending = true;
         },
         SelfHealGate::RecentIdrCooldown, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SelfHealGateInputs in = firing();
        c.set(in);
        const SelfHealGateResult r = evaluateSelfHealGate(in);
        EXPECT_EQ(r.gate, c.gate) << selfHealGateName(r.gate);
        EXPECT_EQ(r.fire, c.gate == SelfHealGate::Fire);
        EXPECT_EQ(r.defers, c.defers);
        EXPECT_EQ(r.remainingMs, c.remaining);
    }
}

TEST(SelfHealGateTest, LocalPressureGivesWayToRealDamage) {
    struct Case {
        const char* label;
        std::function<void(SelfHealGateInputs&)> set;
        bool bypass;
    };
    // Zero-frame evidence counts up to and including an age of 4000 ms; at 4001 ms the suppression
    // holds again.
    const Case cases[] = {
        {"clean report", [](SelfHealGateInputs&) {}, false},
        {"frame drops", [](SelfHealGateInputs& in) { in.frameDrops = 2; }, true},
        {"FEC failures", [](SelfHealGateInputs& in) { in.fecFails = 1; }, true},
        {"viewer frozen", [](SelfHealGateInputs& in) { in.viewerFrozen = true; }, true},
        {"zero frames 4000 ms ago", [](SelfHealGateInputs& in) { in.zeroFrameEvidenceMs = kNow - 4000; }, true},
        {"zero frames 4001 ms ago", [](SelfHealGateInputs& in) { in.zeroFrameEvidenceMs = kNow - 4001; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SelfHealGateInputs in = firing();
        // Without this running suppression the baseline would fire in the clean row too, and the
        // bypass would have nothing to overcome.
        in.localPressureSuppressUntilMs = kNow + 3000;
        c.set(in);
        const SelfHealGateResult r = evaluateSelfHealGate(in);
        EXPECT_EQ(r.localPressureBypass, c.bypass);
        EXPECT_EQ(r.gate, c.bypass ? SelfHealGate::Fire : SelfHealGate::LocalPressureSuppress);
    }
}

}  // namespace
}  // namespace quorvin
