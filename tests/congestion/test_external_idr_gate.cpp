// The repair-keyframe gates of a viewer's request outside a settled WAN tier, as a table: which
// gate holds, when distress breaks through it, and when an old in-flight stamp stops counting.
#include <vector>

#include <gtest/gtest.h>

#include "congestion/external_idr_gate.h"

namespace quorvin {
namespace {

// Large enough that the oldest stamp used below, 10 s back, is still a positive time.
constexpr int64_t kNow = 1'000'000;

// A request that passes every gate: 5000 ms since the last keyframe against a minimum of 1000,
// with the other fields at their defaults. Each case changes just what it is about.
ExternalIdrInputs request() {
    ExternalIdrInputs in;
    in.nowMs = kNow;
    in.sinceIdrMs = 5000;
    in.minIntervalMs = 1000;
    return in;
}

TEST(ExternalIdrGateTest, GatesHoldInOrderAndDistressBreaksThroughTheLaterOnesAtMostOnceASecond) {
    struct Case {
        const char* name;
        ExternalIdrInputs in;
        bool allow;
        // The gate that was met, even when distress got through it, so allow can be true beside a
        // gate other than None.
        ExternalIdrGate gate;
        bool override;
        // Tells that an old in-flight stamp was ignored, whether or not a later gate then holds
        // the request.
        bool lapsed;
    };
    const auto with = [](auto edit) {
        ExternalIdrInputs in = request();
        edit(in);
        return in;
    };
    const std::vector<Case> cases = {
        {"nothing holds it", request(), true, ExternalIdrGate::None, false, false},
        {"a start waiting for its route, even in distress", with([](auto& in) {
             // With a pending keyframe set as well, the earlier gate is the one reported. Distress
             // does not open either of these two.
             in.startupPendingRoute = true;
             in.idrPending = true;
             in.distress = true;
         }), false, ExternalIdrGate::StartupPendingRoute, false, false},
        {"a pending keyframe, even in distress", with([](auto& in) {
             in.idrPending = true;
             in.distress = true;
         }), false, ExternalIdrGate::IdrPending, false, false},
        {"in flight", with([](auto& in) { in.idrSentMs = kNow - 600; }), false, ExternalIdrGate::InFlight, false, false},
        {"in flight too briefly for distress", with([](auto& in) {
             // One millisecond short of the limit; the next case shows that 500 ms is already
             // enough.
             in.idrSentMs = kNow - 499;
             in.distress = true;
         }), false, ExternalIdrGate::InFlight, false, false},
        {"in flight long enough for distress", with([](auto& in) {
             in.idrSentMs = kNow - 500;
             in.distress = true;
         }), true, ExternalIdrGate::InFlight, true, false},
        {"an override less than a second ago", with([](auto& in) {
             // 600 ms in flight would let distress through, but the last override was 999 ms ago
             // and the spacing of one second still blocks it.
             in.idrSentMs = kNow - 600;
             in.distress = true;
             in.lastDistressOverrideMs = kNow - 999;
         }), false, ExternalIdrGate::InFlight, false, false},
        {"a stamp 10 s old lapses and the next gate decides", with([](auto& in) {
             // The stamp lapses at exactly 10 s and without distress. A cooldown with 1 ms left is
             // still enough to hold the request.
             in.idrSentMs = kNow - 10000;
             in.recoveryCooldownUntilMs = kNow + 1;
         }), false, ExternalIdrGate::RecentIdrCooldown, false, true},
        {"a lapsed stamp on a free path", with([](auto& in) { in.idrSentMs = kNow - 10000; }), true,
         ExternalIdrGate::None, false, true},
        {"cooldown broken by distress", with([](auto& in) {
             // Nothing is in flight, so the 500 ms wait does not apply and distress gets through
             // at once.
             in.recoveryCooldownUntilMs = kNow + 300;
             in.distress = true;
         }), true, ExternalIdrGate::RecentIdrCooldown, true, false},
        {"minimum interval", with([](auto& in) { in.sinceIdrMs = 999; }), false, ExternalIdrGate::MinInterval, false,
         false},
        {"minimum interval broken by distress", with([](auto& in) {
             // 999 of the required 1000 ms have passed, so the gate would hold without distress.
             in.sinceIdrMs = 999;
             in.distress = true;
         }), true, ExternalIdrGate::MinInterval, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExternalIdrVerdict v = decideExternalIdr(c.in);
        EXPECT_EQ(v.allow, c.allow);
        EXPECT_EQ(v.gate, c.gate);
        EXPECT_EQ(v.distressOverride, c.override);
        EXPECT_EQ(v.inFlightLapsed, c.lapsed);
    }
    // The times in the verdict are checked apart from the table: what is left of the cooldown, and
    // how long the keyframe has been in flight.
    ExternalIdrInputs cooling = request();
    cooling.recoveryCooldownUntilMs = kNow + 300;
    EXPECT_EQ(decideExternalIdr(cooling).remainingMs, 300);
    ExternalIdrInputs flying = request();
    flying.idrSentMs = kNow - 600;
    EXPECT_EQ(decideExternalIdr(flying).elapsedMs, 600);
}

}  // namespace
}  // namespace quorvin
