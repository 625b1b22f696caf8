// One display's recovery records on the manual clock, with a real capture target recording
// what was asked of it: the single-flight transaction (suppression window, structural close,
// binding and repairs), failed recoveries and their escalation, the clean-keyframe tail and the
// bounded integrity refresh.
#include <gtest/gtest.h>

#include "host/target_recovery.h"
#include "test_recovery_support.h"
#include "transport/frame_sender.h"

using quorvin::IntegrityRefreshInputs;
using quorvin::RecoveryIdrTransaction;
using quorvin::RecoveryTailState;
using quorvin::SessionRefreshMarks;
using quorvin::TargetRecoveryState;
using quorvin::test::occurrences;

namespace {

// The primary display's target carries the same name as the session, so this one string is passed
// both as the target id and as the sid that shows up in the log lines.
constexpr const char* kSid = "s1";

// Wraps the recovery functions with fixed identity arguments (session s1, primary, display 0) and
// the manual clock's current time, so a test states just the reason, the record and how far time
// moves. The records themselves belong to the tests and are passed in by reference.
class TargetRecovery : public quorvin::test::RecoveryCaptureFixture {
protected:
    void SetUp() override {
        RecoveryCaptureFixture::SetUp();
        addStillTarget(kSid);
    }
    // Reports a keyframe of 9000 bytes at the current clock time. The size reappears as bytes=9000
    // in the enter line, and the time is what the 2500 ms expiry is counted from.
    void fired(RecoveryIdrTransaction& txn, const std::string& reason) {
        quorvin::sf_noteKeyframeFired(txn, kSid, "primary", 0, reason, 9000, now());
    }
    // The target's sender saw a recovery keyframe with this sequence go out now.
    void recoveryKeyframeSent(uint16_t seq, int64_t atMs) {
        // A failed ASSERT in this helper returns from the helper, not from the calling test, which
        // would then carry on without the two values stored below.
        const quorvin::CaptureTargetHandle link = CaptureGetUdpTarget(captureId_, kSid);
        ASSERT_NE(link, nullptr);
        quorvin::UdpFecState* state = &link->sendState;
        // Both values are written straight into the sender's cache, with no frame sent. Binding
        // needs the pair: the sequence names the keyframe and the time tells whether it went out
        // before or after the transaction opened.
        state->cache.lastRecoveryKeyframeSeq.store(seq);
        state->cache.lastRecoveryKeyframeMs.store(atMs);
    }
    // Not a pure query: a request that is held back also raises txn.suppressed, which later ends
    // up in the exit line.
    bool suppressed(RecoveryIdrTransaction& txn, const char* reason) {
        return quorvin::sf_suppressRecoveryIdrRequest(txn, kSid, "primary", 0, reason, now());
    }
    // The result says whether to escalate, not whether a failure was counted. With hard escalation
    // switched off it is false although the failure count goes up.
    bool failed(TargetRecoveryState& s) {
        return quorvin::rp_noteRecoveryFailedOnTxnExpiry(s.transaction, s.episode, kSid, "primary", 0, now());
    }
    // By default no transaction stands in the way and the queue age is 0. The clean flag is the
    // caller's own verdict, independent of qAge, so a test wanting a dirty sender must pass
    // clean=false as well as an age for the log line.
    void fireTail(RecoveryTailState& tail, bool clean, RecoveryIdrTransaction* txn = nullptr, uint32_t qAge = 0) {
        quorvin::rt_maybeFireRecoveryTail(tail, captureId_, kSid, now(), clean, qAge, 0, 0, kSid, "primary", 0, txn);
    }
};

}  // namespace

// ---- Single flight ----

TEST_F(TargetRecovery, AnOpenTransactionSuppressesSingleFlightReasonsUntilItExpires) {
    RecoveryIdrTransaction txn;
    // Kept because the clock moves on during the test; the case times below are offsets from this
    // moment.
    const int64_t opened = now();
    fired(txn, "fec");
    ASSERT_TRUE(txn.active);
    EXPECT_EQ(txn.expiresAtMs, opened + 2500);
    EXPECT_EQ(txn.reason, "fec");
    EXPECT_NE(log().find("RECOVERY-IDR-TXN enter sid=s1 target=primary display=0 reason=fec ttlMs=2500 bytes=9000"),
              std::string::npos);

    struct Case {
        int64_t atMs;  // after the keyframe fired
        const char* reason;
        bool suppress;
    };
    // Rows must stay in ascending time order, because the loop reaches each one by moving the
    // clock forward from the row before.
    const Case cases[] = {
        {1000, "fec", true},
        {1000, "viewer-idr-fired", true},
        {1000, "display-switch", false},  // not a single-flight reason
        {1000, "manual-resync", false},
        {2499, "bounded-no-progress", true},
        {2600, "fec", false},  // expired: the request goes on to the other gates
    };
    for (const Case& c : cases) {
        // Moves by the remaining difference, so rows with equal times advance by 0. From +1000 to
        // the row at +2499 the step is 1499 ms.
        clock_->advanceMs(opened + c.atMs - now());
        EXPECT_EQ(suppressed(txn, c.reason), c.suppress) << c.reason << " at +" << c.atMs;
    }
    // The three are "fec" and "viewer-idr-fired" at +1000 and "bounded-no-progress" at +2499. The
    // first two fall into the same 500 ms and share a log line, the third gets its own, which
    // makes two lines. Requests let through are not counted.
    EXPECT_EQ(txn.suppressed, 3u);
    // One suppression line per 500 ms however many requests arrive.
    EXPECT_EQ(occurrences(log(), "REQUEST-KEYFRAME-SUPPRESS-SINGLE-FLIGHT sid=s1 target=primary"), 2u);
    // Passing the expiry time does not empty the record by itself. The suppress=3 and ageMs=2600
    // in the exit line show that it was still held until this call closed it.
    quorvin::sf_maybeCloseExpiredTransaction(txn, kSid, "primary", 0, now());
    EXPECT_EQ(txn, RecoveryIdrTransaction{});
    EXPECT_NE(log().find("RECOVERY-IDR-TXN exit sid=s1 target=primary display=0 reason=expired ageMs=2600 suppress=3"),
              std::string::npos);
}

// What a further keyframe does to an open transaction depends on its reason: a recovery reason
// leaves the record as it was, a structural one closes it early.
TEST_F(TargetRecovery, KeyframesFiredWhileOpen) {
    RecoveryIdrTransaction txn;
    fired(txn, "fec");
    // A full copy, so the comparison below also proves that the second keyframe did not push the
    // expiry out: 300 ms in, 2200 of the 2500 ms are left.
    const RecoveryIdrTransaction open = txn;
    advance(300);
    fired(txn, "fec-on-idr");  // a second recovery keyframe: reported, the transaction kept
    EXPECT_EQ(txn, open);
    EXPECT_NE(log().find("RECOVERY-IDR-TXN duplicate-fire-bypass sid=s1 target=primary display=0 reason=fec-on-idr "
                         "activeSeq=0 ageMs=300 ttlLeftMs=2200"),
              std::string::npos);
    // The age in the exit line runs from the first keyframe, not from the duplicate: 300 + 200 =
    // 500 ms.
    advance(200);
    fired(txn, "display-switch");  // structural: repairs everything the transaction waited for
    EXPECT_EQ(txn, RecoveryIdrTransaction{});
    EXPECT_NE(log().find("RECOVERY-IDR-TXN exit sid=s1 target=primary display=0 reason=structural-reset ageMs=500"),
              std::string::npos);
    fired(txn, "");  // nothing open, not single-flight: nothing
    EXPECT_EQ(txn, RecoveryIdrTransaction{});
}

// With single flight off, a fired recovery keyframe leaves the record inactive, so there is no
// open transaction to hold later requests back.
TEST_F(TargetRecovery, SwitchedOffSingleFlightOpensNothing) {
    quorvin::RecoverySwitches off;
    off.singleFlight = false;
    setSwitches(off);
    RecoveryIdrTransaction txn;
    fired(txn, "fec");
    EXPECT_FALSE(txn.active);
}

// A sequence of 0 stands for a transaction not yet bound to a sent keyframe. Repairs are counted
// just for the bound sequence, so binding has to come first.
TEST_F(TargetRecovery, BindingToTheSentKeyframeAndCountingItsRepairs) {
    RecoveryIdrTransaction txn;
    const int64_t opened = now();
    // One millisecond before the opening is enough for the keyframe to be refused.
    recoveryKeyframeSent(40, opened - 1);  // an older recovery keyframe
    fired(txn, "fec");
    quorvin::sf_bindTransaction(txn, captureId_, kSid);
    EXPECT_EQ(txn.seq, 0) << "a keyframe sent before the transaction opened is not its keyframe";
    // The notice names the sender's last recovery keyframe, but that one predates the transaction,
    // so it neither binds nor counts as a repair.
    quorvin::sf_noteRecoveryNack(txn, captureId_, kSid, 40, true, now());
    EXPECT_EQ(txn.servedRepairs, 0u);

    advance(30);
    recoveryKeyframeSent(41, now());
    // Raising the priority binds too: the sequence becomes 41 without a separate
    // sf_bindTransaction call.
    quorvin::raiseRecoveryTransactionPriority(txn, captureId_, kSid);
    EXPECT_EQ(txn.seq, 41);
    recoveryKeyframeSent(42, now());  // a later one does not re-bind a bound transaction
    quorvin::sf_bindTransaction(txn, captureId_, kSid);
    EXPECT_EQ(txn.seq, 41);

    advance(20);
    // The flag sorts the repair: true adds to servedRepairs, false to missedRepairs. Frame 42 is
    // the sender's newest keyframe by now, yet it is left out because the transaction is bound to
    // 41.
    quorvin::sf_noteRecoveryNack(txn, captureId_, kSid, 41, true, now());
    quorvin::sf_noteRecoveryNack(txn, captureId_, kSid, 41, false, now());
    quorvin::sf_noteRecoveryNack(txn, captureId_, kSid, 42, true, now());  // another frame
    EXPECT_EQ(txn.servedRepairs, 1u);
    EXPECT_EQ(txn.missedRepairs, 1u);
    EXPECT_EQ(txn.lastRepairMs, now());

    // A NACK notice may also be what binds: its frame is the sender's last recovery keyframe.
    RecoveryIdrTransaction other;
    fired(other, "akf-retry");
    advance(10);
    // Sent 10 ms after the transaction opened, so the notice below can bind to it and then count
    // its own miss in the same call.
    recoveryKeyframeSent(43, now());
    quorvin::sf_noteRecoveryNack(other, captureId_, kSid, 43, false, now());
    EXPECT_EQ(other.seq, 43);
    EXPECT_EQ(other.missedRepairs, 1u);
    // Unknown capture: nothing to bind to.
    RecoveryIdrTransaction unbound;
    fired(unbound, "fec");
    quorvin::sf_bindTransaction(unbound, -1, kSid);
    EXPECT_EQ(unbound.seq, 0);
}

// ---- Failed recoveries and escalation ----

TEST_F(TargetRecovery, FailureCountingAndTheEscalationGate) {
    struct Case {
        const char* name;
        int32_t failuresBefore;
        int64_t lastFailureAgoMs;     // 0: none
        int64_t lastEscalationAgoMs;  // 0: none
        bool escalate;
        int32_t failuresAfter;
    };
    // The 15 s window includes its end: at 15000 ms the earlier failure still counts, at 15001 ms
    // the count restarts at 1. An escalation 3 s ago blocks another one but the failure is still
    // counted, hence 2; after 5 s it no longer blocks.
    const Case cases[] = {
        {"first failure", 0, 0, 0, false, 1},
        {"second within 15 s", 1, 10000, 0, true, 2},
        {"second at exactly 15 s", 1, 15000, 0, true, 2},
        {"previous too old", 1, 15001, 0, false, 1},
        {"escalated 3 s ago", 1, 10000, 3000, false, 2},
        {"escalated 5 s ago", 1, 10000, 5000, true, 2},
    };
    for (const Case& c : cases) {
        TargetRecoveryState s;
        s.episode.failures = c.failuresBefore;
        // A zero offset must stay a zero timestamp, which means "none"; subtracting it would
        // instead record a failure at this very moment.
        s.episode.lastFailureMs = c.lastFailureAgoMs ? now() - c.lastFailureAgoMs : 0;
        s.episode.lastEscalationMs = c.lastEscalationAgoMs ? now() - c.lastEscalationAgoMs : 0;
        // Backdated by the whole lifetime, so the transaction is just expired without moving the
        // clock and disturbing the offsets set above.
        quorvin::sf_noteKeyframeFired(s.transaction, kSid, "primary", 0, "fec", 1, now() - 2500);
        EXPECT_EQ(failed(s), c.escalate) << c.name;
        EXPECT_EQ(s.episode.failures, c.failuresAfter) << c.name;
        EXPECT_TRUE(s.episode.active) << c.name;
        EXPECT_EQ(s.episode.lastNoProgressMs, now()) << c.name;
    }
    // Not yet expired, or nothing open: no failure at all.
    TargetRecoveryState young;
    fired(young.transaction, "fec");
    // One millisecond short of the 2500 ms lifetime, which leaves the episode untouched.
    advance(2499);
    EXPECT_FALSE(failed(young));
    EXPECT_EQ(young.episode, quorvin::RecoveryEpisodeState{});
    TargetRecoveryState none;
    EXPECT_FALSE(failed(none));
}

TEST_F(TargetRecovery, TwoExpiriesTenSecondsApartEscalateAndAThirdThreeSecondsLaterDoesNot) {
    TargetRecoveryState s;
    // Armed so that the escalation further down has a tail to clear. Nothing in this test tries to
    // fire it, so it stays armed although it is long past due.
    quorvin::rt_armRecoveryTail(s.tail, now(), now() + 1800, "viewer-idr-fired", kSid, "primary", 0);
    const auto expireOnce = [&] {
        fired(s.transaction, "fec");
        advance(2500);
        // The failure must be noted before the close: closing empties the transaction, and with
        // nothing open no failure is counted.
        const bool escalate = failed(s);
        quorvin::sf_maybeCloseExpiredTransaction(s.transaction, kSid, "primary", 0, now());
        return escalate;
    };
    EXPECT_FALSE(expireOnce());
    // The expiry takes 2500 ms itself, so waiting 7500 ms here puts the two failures exactly 10 s
    // apart, inside the 15 s window.
    advance(10000 - 2500);
    EXPECT_TRUE(expireOnce());
    EXPECT_NE(log().find("state=failed-recovery reason=txn-expired activeSeq=0 suppress=0 repairs=0/0 ageMs=2500 "
                         "failures=2 escalate=1"),
              std::string::npos);

    // The escalation itself, with an open transaction to close.
    fired(s.transaction, "fec");
    const int32_t firesBefore = s.episode.fires;
    quorvin::escalateRecoveryHard(now(), kSid, captureId_, kSid, s, "primary", 0);
    // The failure count and its time are cleared so that counting starts over, while the
    // escalation time is kept, since the gate against a quick second escalation needs it.
    EXPECT_EQ(s.episode.failures, 0);
    EXPECT_EQ(s.episode.lastFailureMs, 0);
    EXPECT_EQ(s.episode.escalations, 1);
    EXPECT_EQ(s.episode.lastEscalationMs, now());
    EXPECT_EQ(s.episode.fires, firesBefore + 1);
    EXPECT_EQ(s.transaction, RecoveryIdrTransaction{});
    EXPECT_EQ(s.tail, RecoveryTailState{});
    const std::string text = log();
    EXPECT_NE(text.find("RECOVERY-IDR-TXN exit sid=s1 target=primary display=0 reason=hard-escalation"),
              std::string::npos);
    EXPECT_NE(text.find("RECOVERY-TAIL-IDR clear sid=s1 target=primary display=0 reason=hard-escalation"),
              std::string::npos);
    EXPECT_EQ(requested(kSid), "pipeline-reset");

    // A third failure 3 s after the escalation is the first of a new count.
    advance(500);
    // Measured from the escalation, this transaction opens at +500. Priority is still open at
    // +2499 and gone at +2500. At +3000 the transaction is 2500 ms old and therefore expired.
    fired(s.transaction, "fec");
    advance(1999);
    EXPECT_TRUE(protectOpen(kSid)) << "the reset keyframe has 2500 ms of priority";
    advance(1);
    EXPECT_FALSE(protectOpen(kSid));
    advance(500);
    EXPECT_FALSE(failed(s));
    EXPECT_EQ(s.episode.failures, 1);
}

TEST_F(TargetRecovery, EscalationWithoutCaptureOnlyResetsTheRecords) {
    TargetRecoveryState s;
    fired(s.transaction, "fec");
    // Puts a known mark on the target, so finding it unchanged afterwards shows that no keyframe
    // was requested.
    markRequested(kSid);
    // The transaction is still closed without a capture. No failure was noted before, so the
    // episode is not active and gains no escalation entry either.
    quorvin::escalateRecoveryHard(now(), kSid, -1, kSid, s, "secondary", 2);
    EXPECT_FALSE(s.transaction.active);
    EXPECT_EQ(s.episode, quorvin::RecoveryEpisodeState{}) << "a closed episode stays closed";
    EXPECT_EQ(requested(kSid), "test-mark");
}

TEST_F(TargetRecovery, SwitchesTurnOffFailureCountingAndEscalation) {
    quorvin::RecoverySwitches s;
    s.hardEscalation = false;
    setSwitches(s);
    TargetRecoveryState state;
    state.episode.failures = 1;
    state.episode.lastFailureMs = now() - 1000;
    // Fired 3000 ms ago, so it expired 500 ms ago; with the failure from one second earlier this
    // would escalate if the switch were on.
    quorvin::sf_noteKeyframeFired(state.transaction, kSid, "primary", 0, "fec", 1, now() - 3000);
    EXPECT_FALSE(failed(state));
    EXPECT_EQ(state.episode.failures, 2) << "still counted";

    // Without the viewer progress rule an expired transaction leaves no trace in the episode, and
    // a no-progress outcome reported directly is ignored as well.
    s.requireViewerProgress = false;
    setSwitches(s);
    TargetRecoveryState quiet;
    quorvin::sf_noteKeyframeFired(quiet.transaction, kSid, "primary", 0, "fec", 1, now() - 3000);
    EXPECT_FALSE(failed(quiet));
    EXPECT_EQ(quiet.episode, quorvin::RecoveryEpisodeState{});
    quorvin::rp_noteRecoveryNoProgressOutcome(&quiet.episode, kSid, "primary", 0, "x", nullptr, now());
    EXPECT_EQ(quiet.episode, quorvin::RecoveryEpisodeState{});
}

// ---- Recovery tail ----

TEST_F(TargetRecovery, ATailFiresAtMostTwiceTwoSecondsApartAndIsAbandonedAfterSixSeconds) {
    RecoveryTailState tail;
    const int64_t armed = now();
    quorvin::rt_armRecoveryTail(tail, armed, armed + 1800, "viewer-idr-fired", kSid, "primary", 0);
    EXPECT_EQ(tail.armedAtMs, armed);
    EXPECT_EQ(tail.dueAtMs, armed + 1800);
    EXPECT_EQ(tail.reason, "viewer-idr-fired");

    struct Step {
        int64_t atMs;  // after arming
        bool fires;
    };
    // The second fire waits for 1800 + 2000 = 3800. At +5900 another 2100 ms have passed, so it is
    // the limit of two fires that holds the tail back there, not the spacing.
    const Step steps[] = {{1000, false}, {1799, false}, {1800, true}, {2800, false}, {3799, false},
                          {3800, true},  {5000, false}, {5900, false}, {6000, false}};
    for (const Step& st : steps) {
        clock_->advanceMs(armed + st.atMs - now());
        // Marked again before each step, so that the request of an earlier step cannot be taken
        // for a new one.
        markRequested(kSid);
        fireTail(tail, /*clean=*/true);
        EXPECT_EQ(requested(kSid) == "recovery-tail-clean-idr", st.fires) << "+" << st.atMs;
        if (st.fires) {
            EXPECT_TRUE(protectOpen(kSid));
        }
    }
    EXPECT_EQ(tail.fires, 2);
    EXPECT_NE(log().find("RECOVERY-TAIL-IDR fire sid=s1 target=primary display=0 reason=viewer-idr-fired ageMs=3800 "
                         "fires=2 qAgeMs=0"),
              std::string::npos);
    // At exactly 6000 ms the tail is still kept; at 6001 the next call drops it.
    advance(1);
    fireTail(tail, true);
    EXPECT_EQ(tail, RecoveryTailState{});
    EXPECT_NE(log().find("RECOVERY-TAIL-IDR abandon sid=s1 target=primary display=0 reason=max-age ageMs=6001"),
              std::string::npos);
}

TEST_F(TargetRecovery, ADirtySenderDefersTheTailOneLinePerSecondUntilItIsAbandoned) {
    RecoveryTailState tail;
    const int64_t armed = now();
    quorvin::rt_armRecoveryTail(tail, armed, armed + 1800, "viewer-idr-fired", kSid, "primary", 0);
    advance(1800);
    // Calls run every 100 ms from +1800 through +6000. With one line per second they log at +1800,
    // +2800, +3800, +4800 and +5800, which gives the five lines. The clock then stands at +6100,
    // so the next call abandons the tail even though the sender is still dirty.
    while (now() - armed <= 6000) {
        fireTail(tail, /*clean=*/false, nullptr, /*qAge=*/30);
        advance(100);
    }
    EXPECT_NE(requested(kSid), "recovery-tail-clean-idr");
    EXPECT_EQ(occurrences(log(), "RECOVERY-TAIL-IDR defer sid=s1 target=primary display=0 reason=sender-not-clean "
                                 "qAgeMs=30 qDepth=0 preSkip=0"),
              5u);
    fireTail(tail, false, nullptr, 30);
    EXPECT_EQ(tail, RecoveryTailState{});
    EXPECT_EQ(occurrences(log(), "RECOVERY-TAIL-IDR abandon"), 1u);
}

TEST_F(TargetRecovery, AnOpenTransactionHoldsTheTailBack) {
    RecoveryTailState tail;
    RecoveryIdrTransaction txn;
    // Due at once, so nothing but the open transaction can hold it back. The attempt is counted as
    // a suppressed request in that transaction.
    quorvin::rt_armRecoveryTail(tail, now(), now(), "pending-progress", kSid, "primary", 0);
    fired(txn, "fec");
    fireTail(tail, true, &txn);
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(txn.suppressed, 1u);
    EXPECT_NE(log().find("RECOVERY-TAIL-IDR suppress-single-flight sid=s1 target=primary display=0 activeSeq=0 "
                         "reason=pending-progress ttlLeftMs=2500"),
              std::string::npos);
    // At exactly 2500 ms the transaction no longer blocks, even though the test has not closed it
    // first.
    advance(2500);
    fireTail(tail, true, &txn);
    EXPECT_EQ(requested(kSid), "recovery-tail-clean-idr");
}

TEST_F(TargetRecovery, ArmingRules) {
    RecoveryTailState tail;
    const int64_t t0 = now();
    quorvin::rt_armRecoveryTail(tail, t0, t0 + 500, "pending-progress", kSid, "primary", 0);
    advance(300);
    // Another arming of an armed tail keeps its start and the later due time.
    quorvin::rt_armRecoveryTail(tail, now(), t0 + 400, "pending-progress", kSid, "primary", 0);
    // The second arming asked for t0 + 400, which is earlier than the t0 + 500 already set, so the
    // due time does not move.
    EXPECT_EQ(tail.armedAtMs, t0);
    EXPECT_EQ(tail.dueAtMs, t0 + 500);
    // A new repair keyframe starts it afresh.
    tail.fires = 1;
    // The reason decides here: "viewer-idr-fired" drops the old tail, 300 ms old by now, and gives
    // the new one its full number of fires again.
    quorvin::rt_armRecoveryTail(tail, now(), now() + 1800, "viewer-idr-fired", kSid, "primary", 0);
    EXPECT_EQ(tail.armedAtMs, now());
    EXPECT_EQ(tail.fires, 0);
    EXPECT_EQ(tail.dueAtMs, now() + 1800);
    EXPECT_NE(log().find("RECOVERY-TAIL-IDR reset-stale sid=s1 target=primary display=0 oldAgeMs=300 "
                         "reason=new-viewer-idr"),
              std::string::npos);
    // A display without a capture target keeps its tail as it is.
    const RecoveryTailState before = tail;
    // Brings the tail to its due time with a clean sender, so the missing capture is the one thing
    // that stops it.
    advance(1800);
    quorvin::rt_maybeFireRecoveryTail(tail, -1, kSid, now(), true, 0, 0, 0, kSid, "primary", 0, nullptr);
    EXPECT_EQ(tail, before);
    // Switched off, tails neither arm nor fire.
    quorvin::RecoverySwitches off;
    off.tailCleanIdr = false;
    setSwitches(off);
    RecoveryTailState idle;
    quorvin::rt_armRecoveryTail(idle, now(), now(), "viewer-idr-fired", kSid, "primary", 0);
    EXPECT_EQ(idle, RecoveryTailState{});
}

// ---- Bounded integrity refresh ----

namespace {

// Twelve events and forty packets count as a strong burst. The sender fields keep their defaults,
// which read as a clean sender; tests change single fields from here.
IntegrityRefreshInputs strongBurst() {
    IntegrityRefreshInputs in;
    in.deltaEvents = 12;
    in.deltaPkts = 40;
    return in;
}

}  // namespace

namespace {

// Adds a second display to the session. The marks are shared by both displays while each has its
// own recovery state, which is what makes spacing and staggering across the session visible.
class IntegrityRefresh : public TargetRecovery {
protected:
    void SetUp() override {
        TargetRecovery::SetUp();
        addStillTarget("s1-d1");
    }
    // One feedback round over the primary and one secondary display.
    void round(const IntegrityRefreshInputs& in) {
        // The primary is asked first, so when both are ready it takes the refresh and the
        // secondary finds the session mark already set.
        quorvin::runBoundedIntegrityRefresh(in, captureId_, kSid, marks, primary, kSid, "primary", 0, now());
        quorvin::runBoundedIntegrityRefresh(in, captureId_, "s1-d1", marks, secondary, kSid, "secondary", 1, now());
    }
    SessionRefreshMarks marks;
    TargetRecoveryState primary, secondary;
};

}  // namespace

TEST_F(IntegrityRefresh, SwitchedOffByDefaultNoRefreshIsEverRequested) {
    for (bool viewerEvidence : {false, true}) {
        IntegrityRefreshInputs in = strongBurst();
        in.recentViewerEvidence = viewerEvidence;
        // Rounds are 500 ms apart, longer than the clean dwell. Of the 20 rounds with viewer
        // evidence the first starts the dwell and 19 log for two displays, which gives 38 lines.
        for (int i = 0; i < 20; ++i) {
            round(in);
            advance(500);
        }
    }
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(requested("s1-d1"), "test-mark");
    // Every display of every round once the burst has stayed clean for the dwell (the first
    // round with evidence starts the dwell).
    EXPECT_EQ(occurrences(log(), "reason=viewer-recovery-coalesce"), 38u);
    EXPECT_EQ(occurrences(log(), "INTEGRITY-REFRESH-REQUEST"), 0u);
}

TEST_F(IntegrityRefresh, SwitchedOnAStrongBurstRefreshesOnceAfterTheCleanDwellAndStaggersTheSecondDisplay) {
    quorvin::RecoverySwitches on;
    on.boundedRefreshNackOnly = true;
    setSwitches(on);
    const IntegrityRefreshInputs in = strongBurst();
    // Starts the dwell. This round and the one 349 ms later each log a wait for both displays,
    // hence four lines.
    round(in);
    advance(349);
    round(in);
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(occurrences(log(), "reason=strong-burst-clean-dwell"), 4u);

    // Completes 350 ms of clean sending, the point where the dwell ends.
    advance(1);
    round(in);
    EXPECT_EQ(requested(kSid), "bounded-integrity-refresh");
    EXPECT_TRUE(protectOpen(kSid));
    EXPECT_EQ(requested("s1-d1"), "test-mark");
    const std::string text = log();
    EXPECT_NE(text.find("INTEGRITY-REFRESH-REQUEST sid=s1 target=primary display=0 reason=nack-burst deltaEvents=12 "
                        "deltaPkts=40"),
              std::string::npos);
    EXPECT_NE(text.find("INTEGRITY-REFRESH-SKIP sid=s1 target=secondary display=1 reason=session-stagger"),
              std::string::npos);
    EXPECT_EQ(primary.lastIntegrityRefreshRequestMs, now());
    EXPECT_EQ(marks.lastSessionRefreshMs, now());

    // The next rounds are spaced: the clean dwell starts again, then the session spacing holds.
    markRequested(kSid);
    // These rounds fall 500, 1000, 1500 and 2000 ms after the refresh, all too early for another
    // one.
    for (int i = 0; i < 4; ++i) {
        advance(500);
        round(in);
    }
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_GE(occurrences(log(), "reason=session-spacing"), 1u);
    advance(500);  // 2500 ms after the refresh
    round(in);
    EXPECT_EQ(requested(kSid), "bounded-integrity-refresh");
    // The count covers both displays, and both requests went to the primary: the secondary got
    // none in this stretch.
    EXPECT_EQ(occurrences(log(), "INTEGRITY-REFRESH-REQUEST"), 2u);
}

TEST_F(IntegrityRefresh, DeferralsAndSkips) {
    quorvin::RecoverySwitches on;
    on.boundedRefreshNackOnly = true;
    setSwitches(on);
    struct Case {
        const char* name;
        IntegrityRefreshInputs in;
        int64_t cleanSinceAgoMs;  // 0: not yet clean
        int64_t fireAgoMs;        // the display's last refresh fired; 0: never
        const char* expected;     // the primary's line
    };
    IntegrityRefreshInputs dirty = strongBurst();
    // The burst rule draws its line between 24 and 25 ms of queue age; the calm case below sits
    // just under it.
    dirty.queueAgeMs = 25;
    IntegrityRefreshInputs slow = strongBurst();
    slow.slowSendAvgUs = 9000;
    IntegrityRefreshInputs persistent;
    persistent.persistent = true;
    // The persistent rule is stricter about the queue: 20 ms is refused here, while a strong burst
    // passes with 24.
    persistent.queueAgeMs = 20;
    IntegrityRefreshInputs weak;
    weak.deltaEvents = 7;
    weak.deltaPkts = 11;
    IntegrityRefreshInputs calm = strongBurst();
    calm.queueAgeMs = 24;
    // Rows with a clean time of 400 ms are past the 350 ms dwell, so the outcome comes from the
    // cooldown or the weak delta and not from waiting.
    const Case cases[] = {
        {"queue age 25", dirty, 0, 0, "reason=strong-burst-sender-not-clean qAgeMs=25"},
        {"slow sends", slow, 0, 0, "reason=strong-burst-sender-not-clean qAgeMs=0 slowEma=9000"},
        {"persistent, sender not quiet", persistent, 0, 0, "reason=persistent-weak-sender-not-clean qAgeMs=20"},
        {"refresh fired 1999 ms ago", calm, 400, 1999, "reason=cooldown fireAgeMs=1999"},
        {"weak delta", weak, 400, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Limits log() to what follows. Without it the weak case, which expects no refresh line at
        // all, would find those of the earlier rows.
        markLog();
        markRequested(kSid);
        // Fresh marks and state for each row, so neither a dwell nor a cooldown carries over from
        // the one before.
        SessionRefreshMarks m;
        m.refreshCleanSinceMs = c.cleanSinceAgoMs ? now() - c.cleanSinceAgoMs : 0;
        TargetRecoveryState s;
        s.lastIntegrityRefreshFireMs = c.fireAgoMs ? now() - c.fireAgoMs : 0;
        quorvin::runBoundedIntegrityRefresh(c.in, captureId_, kSid, m, s, kSid, "primary", 0, now());
        EXPECT_EQ(requested(kSid), "test-mark") << c.name;
        const std::string text = log();
        if (c.expected) {
            EXPECT_NE(text.find(std::string("sid=s1 target=primary display=0 ") + c.expected), std::string::npos)
                << c.name << "\n" << text;
        } else {
            EXPECT_EQ(text.find("INTEGRITY-REFRESH"), std::string::npos) << c.name;
        }
    }
    // A sender that stays dirty holds the refresh 750 ms at most, then the backpressure rule speaks.
    IntegrityRefreshInputs jammed = strongBurst();
    jammed.queueAgeMs = 60;
    jammed.queueBackpressure = true;
    SessionRefreshMarks m;
    TargetRecoveryState s;
    markLog();
    // The first call starts the hold, and its start is remembered in the records passed in, so
    // both calls must share m and s. After 750 ms the logged reason changes to backpressure, still
    // without a request.
    quorvin::runBoundedIntegrityRefresh(jammed, captureId_, kSid, m, s, kSid, "primary", 0, now());
    advance(750);
    quorvin::runBoundedIntegrityRefresh(jammed, captureId_, kSid, m, s, kSid, "primary", 0, now());
    EXPECT_NE(log().find("reason=sender-backpressure qAgeMs=60"), std::string::npos);
    EXPECT_EQ(requested(kSid), "test-mark");
}
