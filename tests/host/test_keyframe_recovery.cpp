// The viewer's "request-keyframe", "viewer-freeze-enter" and "viewer-freeze-exit" as the
// dispatcher hands them over, and the staggered keyframe, on the manual clock with a capture of
// the synthetic screen recording what was asked of the session's targets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "host/target_recovery.h"
#include "test_host_controller_support.h"
#include "test_recovery_support.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::test::addSession;
using quorvin::test::occurrences;
using quorvin::test::withSession;

namespace {

// The session id is also the name of the session's primary capture target, so requested(kSid)
// reads what was asked of display 0, while the same string passed to withSession finds the
// session.
constexpr const char* kSid = "s1";
constexpr const char* kSecondTarget = "s1-d1";  // the session's target on its display-1 capture

// Puts one viewer session on a capture that carries two still targets, display 0 as primary and
// display 1 as secondary. Tests send JSON through the controller's own message entry, move the
// manual clock, then compare three views: the session's recovery records, the last keyframe reason
// the capture was asked for, and the log since the last mark. A requested() value of "test-mark"
// means that no keyframe was asked of that target since it was marked.
class KeyframeRecovery : public quorvin::test::RecoveryCaptureFixture {
protected:
    void SetUp() override {
        RecoveryCaptureFixture::SetUp();
        addStillTarget(kSid);
        addStillTarget(kSecondTarget);
        addSession(host, kSid);
        withSession(host, kSid, [&](ViewerSession& s) {
            // Both displays share one capture id. Only targetName and displayIndex tell the
            // secondary apart, so a keyframe that reaches the wrong display shows up as a changed
            // reason on the other target.
            s.captureId = captureId_;
            s.displayIndex = 0;
            ViewerSession::SecondaryCapture secondary;
            secondary.captureId = captureId_;
            secondary.displayIndex = 1;
            secondary.targetName = kSecondTarget;
            s.secondaryCaptures.push_back(secondary);
        });
    }
    void TearDown() override {
        // The controller stops first, so that no delayed task is still running inside it when the
        // base fixture takes down its own part.
        host.stop();
        RecoveryCaptureFixture::TearDown();
    }
    void send(const json& message, const std::string& sid = kSid) {
        EXPECT_NO_THROW(HostControllerTestPeer::controlMessage(host, sid, message)) << message.dump();
    }
    void request(const char* reason) { send({{"type", "request-keyframe"}, {"reason", reason}}); }
    // Keyframe requests name their display in "displayIndex", while the freeze messages below use
    // "displayId". Without the index, as in request(), the primary is meant.
    void requestOn(int display, const char* reason) {
        send({{"type", "request-keyframe"}, {"displayIndex", display}, {"reason", reason}});
    }
    // Returns a copy taken inside withSession, so a state saved before a message can be compared
    // with the state after it.
    quorvin::TargetRecoveryState primary() {
        quorvin::TargetRecoveryState out;
        withSession(host, kSid, [&](ViewerSession& s) { out = s.target; });
        return out;
    }
    quorvin::TargetRecoveryState secondary() {
        quorvin::TargetRecoveryState out;
        withSession(host, kSid, [&](ViewerSession& s) { out = s.secondaryCaptures.at(0).target; });
        return out;
    }
    // What the capture notification reports once the keyframe was encoded.
    void keyframeFired(const std::string& reason) {
        // Opens the single-flight transaction of the primary display only. The episode and the
        // tail stay as they were, so a test can have a keyframe in flight with or without a
        // preceding request.
        withSession(host, kSid, [&](ViewerSession& s) {
            quorvin::sf_noteKeyframeFired(s.target.transaction, kSid, "primary", 0, reason, 5000, now());
        });
    }
    // Asks the capture rather than the session, so it proves that the priority reached the target
    // and also ran out there.
    bool priorityOpen(const std::string& target) { return CaptureGetTargetInfo(captureId_, target).idrPriorityOpen; }

    HostController host;
};

// The recovery records a request may change.
bool sameRecovery(const quorvin::TargetRecoveryState& a, const quorvin::TargetRecoveryState& b) {
    // Counters and timestamps are compared along with the records, so a dropped request that
    // merely extended a window or counted a grant would also be noticed.
    return a.episode == b.episode && a.tail == b.tail && a.transaction == b.transaction &&
           a.recoveryStartMs == b.recoveryStartMs && a.recoveryUntilMs == b.recoveryUntilMs &&
           a.lastRecoverySignalMs == b.lastRecoverySignalMs && a.recoveryGrantCount == b.recoveryGrantCount;
}

}  // namespace

// Runs the same request under both priority settings. They differ only in how long the priority
// stays open, 2500 ms or 500 ms; the tail due after 1800 ms and the window of 2000 ms are the same
// in both.
TEST_F(KeyframeRecovery, AnAuthorisedRepairRequestGetsPriorityATailAndARecoveryWindow) {
    for (bool protectV2 : {true, false}) {
        SCOPED_TRACE(protectV2 ? "protect v2" : "legacy priority");
        quorvin::RecoverySwitches s;
        s.protectV2 = protectV2;
        setSwitches(s);
        // Clears what the previous pass left behind, so that fires == 1 and the timestamps at t0
        // belong to this pass alone.
        withSession(host, kSid, [](ViewerSession& v) { v.target = {}; });
        advance(10000);
        const int64_t t0 = now();
        const int64_t priorityMs = protectV2 ? 2500 : 500;
        request("decoder-error");
        EXPECT_EQ(requested(kSid), "decoder-error");
        EXPECT_EQ(requested(kSecondTarget), "test-mark");
        const auto state = primary();
        EXPECT_TRUE(state.episode.active);
        EXPECT_EQ(state.episode.fires, 1);
        EXPECT_EQ(state.tail.armedAtMs, t0);
        EXPECT_EQ(state.tail.dueAtMs, t0 + 1800);
        EXPECT_EQ(state.tail.reason, "viewer-idr-fired");
        EXPECT_EQ(state.recoveryStartMs, t0);
        EXPECT_EQ(state.recoveryUntilMs, t0 + 2000);
        // Checks both sides of the boundary: the priority is still open 1 ms before its duration
        // ends and closed at exactly that duration.
        advance(priorityMs - 1);
        EXPECT_TRUE(priorityOpen(kSid));
        advance(1);
        EXPECT_FALSE(priorityOpen(kSid));
        const std::string text = log();
        EXPECT_NE(text.find("Viewer recovery IDR [s1] target=primary display=0 viewer-reason=decoder-error"),
                  std::string::npos);
        EXPECT_NE(text.find("RECOVERY-IDR-PRIORITY [s1] target=primary display=0 reason=decoder-error active=1 "
                            "durationMs=" + std::to_string(priorityMs)),
                  std::string::npos);
        EXPECT_NE(text.find("[DISPLAY-RECOVERY sid=s1] disp=primary cause=decoder-error active=1"), std::string::npos);
        markLog();
    }
    // Later requests extend the window in 2000 ms steps, never beyond 5000 ms after it opened.
    const int64_t start = primary().recoveryStartMs;
    // The last pass was the legacy one, so the clock stands at t0 + 500 and the window ends at t0
    // + 2000. The request at t0 + 1500 moves the end to t0 + 3500. The one at t0 + 5500 would give
    // t0 + 7500 but is cut to t0 + 5000, because the limit counts from the window's start, even
    // though that end has already passed.
    const int64_t firstUntil = primary().recoveryUntilMs;
    advance(1000);
    request("decoder-error");
    EXPECT_EQ(primary().recoveryUntilMs, std::max(firstUntil, now() + 2000));
    advance(4000);
    request("decoder-error");
    EXPECT_EQ(primary().recoveryUntilMs, start + 5000);
}

// Two gates lie in a request's way, the episode's and the transaction's. This case shows the
// transaction winning at 2100 ms, when the episode alone would already let the request through,
// and no longer holding at 2600 ms.
TEST_F(KeyframeRecovery, TwoRequestsInsideTheTransactionGiveOneKeyframeAndOneAfterItPasses) {
    const int64_t t0 = now();
    request("fec");
    ASSERT_EQ(requested(kSid), "fec");
    keyframeFired("fec");
    // Overwrites the recorded "fec", since the next request carries the same reason and could not
    // otherwise be told from the first.
    markRequested(kSid);

    // 2.1 s later the episode would grant its rescue, but the keyframe is still in flight.
    advance(2100);
    request("fec");
    EXPECT_EQ(requested(kSid), "test-mark");
    const std::string text = log();
    EXPECT_NE(text.find("REQUEST-KEYFRAME-SUPPRESS-SINGLE-FLIGHT sid=s1 target=primary display=0 reason=fec"),
              std::string::npos);
    EXPECT_NE(text.find("RECOVERY-OUTCOME sid=s1 target=primary display=0 state=no-progress "
                        "reason=single-flight-suppressed"),
              std::string::npos);
    EXPECT_EQ(primary().transaction.suppressed, 1u);

    // 2.6 s after the keyframe the transaction has expired: the request reaches the encoder.
    clock_->advanceMs(t0 + 2600 - now());
    request("fec");
    EXPECT_EQ(requested(kSid), "fec");
    // Three requests were sent but two of these lines are expected, as the suppressed one must not
    // be reported as a recovery keyframe.
    EXPECT_EQ(occurrences(log(), "Viewer recovery IDR [s1] target=primary"), 2u);
}

// No keyframe is reported as fired here, so the refusal comes from the episode and not from a
// transaction. At t0 + 1900 the gate has 100 ms left, which is less than the 250 ms minimum, so
// the tail falls due at t0 + 2150.
TEST_F(KeyframeRecovery, ARequestRefusedForPendingProgressArmsTheTailAtLeast250MsAhead) {
    const int64_t t0 = now();
    request("fec");
    advance(1900);
    markRequested(kSid);
    request("fec");
    EXPECT_EQ(requested(kSid), "test-mark");
    const auto state = primary();
    EXPECT_EQ(state.tail.armedAtMs, t0) << "an armed tail keeps its start";
    EXPECT_EQ(state.tail.dueAtMs, now() + 250);
    EXPECT_EQ(state.tail.reason, "pending-progress");
    EXPECT_NE(log().find("RECOVERY-EPISODE suppress [s1] target=primary display=0 family=fec-recovery viewerReason=fec "
                         "gate=pending-progress remainingMs=100"),
              std::string::npos);
}

TEST_F(KeyframeRecovery, SecondaryDisplaysAreAddressedByIndexAndAMissingOneIsDropped) {
    const auto primaryBefore = primary();
    const auto secondaryBefore = secondary();
    // Display 2 does not exist in this session. The request must not fall back to the primary, so
    // both targets keep their mark and both recovery records stay unchanged.
    requestOn(2, "fec");
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(requested(kSecondTarget), "test-mark");
    EXPECT_TRUE(sameRecovery(primary(), primaryBefore));
    EXPECT_TRUE(sameRecovery(secondary(), secondaryBefore));
    std::string text = log();
    EXPECT_NE(text.find("REQUEST-KEYFRAME-DROP [s1] secondary display=2 not registered for this session reason=fec"),
              std::string::npos);
    EXPECT_NE(text.find("Viewer recovery IDR ignored [s1] target=secondary display=2 viewer-reason=fec (no matching "
                        "target)"),
              std::string::npos);

    requestOn(1, "fec");
    EXPECT_EQ(requested(kSecondTarget), "fec");
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(secondary().episode.fires, 1);
    EXPECT_TRUE(sameRecovery(primary(), primaryBefore));
    EXPECT_NE(log().find("[DISPLAY-RECOVERY sid=s1] disp=secondary physical=1 cause=fec active=1"), std::string::npos);
}

TEST_F(KeyframeRecovery, PeerTextsAreCleanedInLogsAndCutInRecords) {
    const std::string forged = "fec\n2026-01-01 00:00:00 [1] Host: forged line";
    request(forged.c_str());
    send({{"type", "viewer-freeze-enter"}, {"source", "viewer\r\nforged"}, {"cause", std::string(100, 'c')},
          {"target", "primary\n"}});
    const std::string text = log();
    EXPECT_EQ(text.find("\n2026-01-01 00:00:00 [1] Host: forged"), std::string::npos) << text;
    EXPECT_EQ(text.find("forged\n"), std::string::npos);
    // The policy reason is what records keep: cut to 31 characters.
    EXPECT_NE(text.find("viewerReason=fec?2026-01-01 00:00:00 [1] Host: forged line policyReason=fec?2026-01-01 "
                        "00:00:00 [1] Hos"),
              std::string::npos);
    EXPECT_EQ(text.find("policyReason=fec?2026-01-01 00:00:00 [1] Host"), std::string::npos);
    // The cleaned and cut text is also what the capture receives: "fec?2026-01-01 00:00:00 [1]
    // Hos" is exactly 31 characters long.
    EXPECT_EQ(requested(kSid), "fec?2026-01-01 00:00:00 [1] Hos");
    EXPECT_NE(text.find("Viewer freeze ENTER [s1] src=viewer??forged cause=" + std::string(31, 'c') +
                        " target=primary? display=0"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(std::string(32, 'c')), std::string::npos);
}

// A viewer that announces a freeze and then goes silent must not hold the freeze for good. Display
// 0 sets bit 0 of the mask, which is still there at 11999 ms and gone at 12000 ms.
TEST_F(KeyframeRecovery, AFreezeEnterWithoutExitLapsesAfterTheProgressTimeout) {
    send({{"type", "viewer-freeze-enter"}, {"source", "foreign"}, {"cause", "stall"}, {"displayId", 0}});
    const auto mask = [&] {
        uint32_t m = 0;
        withSession(host, kSid, [&](ViewerSession& s) { m = s.congestion.viewerFreezeMask(); });
        return m;
    };
    EXPECT_EQ(mask(), 1u);
    advance(11999);
    EXPECT_EQ(mask(), 1u);
    advance(1);
    EXPECT_EQ(mask(), 0u);
    // Read a second time on purpose: the lapse may be logged once, not on every later look at the
    // mask.
    EXPECT_EQ(mask(), 0u);
    EXPECT_EQ(occurrences(log(), "FREEZE-LAPSE [display=0"), 1u) << "said once";
    EXPECT_EQ(occurrences(log(), "Viewer freeze ENTER [s1] src=foreign cause=stall target=(legacy) display=0"), 1u);
}

// The freeze message carries no reason to judge. It only stamps the time of missing progress on
// the display it names, and that stamp is what lets the next request through as a rescue.
TEST_F(KeyframeRecovery, AFreezeEnterIsNoProgressEvidenceForAnOpenEpisode) {
    request("fec");
    advance(3000);
    send({{"type", "viewer-freeze-enter"}, {"target", "primary"}});
    EXPECT_EQ(primary().episode.lastNoProgressMs, now());
    EXPECT_EQ(secondary().episode.lastNoProgressMs, 0);
    // An unknown-family request inside the cooldown now gets the episode's rescue.
    markRequested(kSid);
    request("something-else");
    EXPECT_EQ(requested(kSid), "something-else");
    EXPECT_EQ(primary().episode.rescues, 1);
}

TEST_F(KeyframeRecovery, FreezeExitAddressing) {
    struct Case {
        const char* name;
        json target;  // null: absent
        int displayId;
        bool primaryClosed;
        bool secondaryClosed;
    };
    // A non-empty target decides alone, so "primary" closes display 0 even with displayId 1. With
    // an empty or absent target the displayId decides, and a negative one means the primary. An
    // unknown name closes nothing, although its displayId is 0.
    const Case cases[] = {
        {"empty target, primary display", nullptr, 0, true, false},
        {"empty target, negative display", "", -1, true, false},
        {"empty target, other display", nullptr, 1, false, true},
        {"primary", "primary", 1, true, false},
        {"secondary", "secondary", 1, false, true},
        {"unknown target", "tertiary", 0, false, false},
    };
    for (const Case& c : cases) {
        // Both displays in recovery: an open episode, an armed tail and an open transaction.
        withSession(host, kSid, [&](ViewerSession& s) {
            for (quorvin::TargetRecoveryState* t : {&s.target, &s.secondaryCaptures.at(0).target}) {
                *t = {};
                quorvin::noteRecoveryFired(t->episode, false, now());
                // Set after the episode was opened, so that the "fires=3" expected in the log can
                // only come from this prepared episode.
                t->episode.fires = 3;
                quorvin::rt_armRecoveryTail(t->tail, now(), now() + 1800, "viewer-idr-fired", kSid, "primary", 0);
                quorvin::sf_noteKeyframeFired(t->transaction, kSid, "primary", 0, "fec", 1, now());
            }
        });
        markLog();
        json message{{"type", "viewer-freeze-exit"}, {"holdMs", 40}, {"displayId", c.displayId}};
        // A null in the table leaves the field out of the message, so the absent target is tested
        // as well as the empty string.
        if (!c.target.is_null()) message["target"] = c.target;
        send(message);
        const auto p = primary();
        const auto s = secondary();
        // Each display is checked twice, for all three records closed and for all three still
        // open. A single check would let a half-closed state pass, such as a cleared episode with
        // its tail still armed.
        EXPECT_EQ(!p.episode.active && !p.transaction.active && p.tail.armedAtMs == 0, c.primaryClosed) << c.name;
        EXPECT_EQ(p.episode.active && p.transaction.active && p.tail.armedAtMs != 0, !c.primaryClosed) << c.name;
        EXPECT_EQ(!s.episode.active && !s.transaction.active && s.tail.armedAtMs == 0, c.secondaryClosed) << c.name;
        EXPECT_EQ(s.episode.active && s.transaction.active && s.tail.armedAtMs != 0, !c.secondaryClosed) << c.name;
        const std::string text = log();
        // The closing line appears only if a display was really closed, while the general EXIT
        // line below is written for the unknown target too.
        EXPECT_EQ(text.find("reason=freeze-exit fires=3 holdMs=40") != std::string::npos,
                  c.primaryClosed || c.secondaryClosed)
            << c.name;
        EXPECT_NE(text.find("Viewer freeze EXIT [s1] target="), std::string::npos) << c.name;
        advance(100);
    }
    markLog();
    // A session that does not exist is still logged, and send() also checks that the message
    // throws nothing.
    send({{"type", "viewer-freeze-exit"}, {"holdMs", 5}, {"displayId", 0}}, "gone");
    EXPECT_NE(log().find("Viewer freeze EXIT [gone] target=(legacy) display=0 holdMs=5"), std::string::npos);
}

// With reason passthrough off every viewer reason is judged as "viewer-soft-resync". The switch is
// read once per process, so the case runs in a process of its own with the switch set.
TEST(KeyframeRecoveryPassthrough, OffTreatsEveryViewerReasonAsSoftResync) {
    // In this style the child starts the test binary afresh instead of going on from a fork of
    // this process, where an earlier test may already have read the switch.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the result back to the parent. The controller lives in an inner block
    // because _Exit runs no destructors, so it has to be stopped and destroyed before that call.
    EXPECT_EXIT(
        {
            ::setenv("QUORVIN_VIEWER_REASON_PASSTHROUGH", "0", 1);
            quorvin::test::ProcessLog::get().mark();
            bool ok = false;
            {
                HostController host;
                addSession(host, kSid);
                HostControllerTestPeer::controlMessage(host, kSid,
                                                       json{{"type", "request-keyframe"}, {"reason", "decoder-error"}});
                const std::string text = quorvin::test::ProcessLog::get().sinceMark();
                ok = text.find("viewerReason=decoder-error policyReason=viewer-soft-resync") != std::string::npos;
                if (!ok) std::cerr << text;
                host.stop();
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The staggered keyframe ----

namespace {

// Adds the delayed keyframe to the two-display session. The delay runs on the manual clock, but
// the task does its work apart from the test's thread, so tests advance the clock and then wait
// for a log line before they look at the targets.
class StaggeredKeyframe : public KeyframeRecovery {
protected:
    void stagger(const std::string& sid, int captureId, int delayMs, const std::string& reason) {
        HostControllerTestPeer::startStaggeredKeyframe(host, sid, captureId, delayMs, reason);
    }
    // Polls, since advancing the clock makes the task due but does not mean it has finished.
    bool logged(const std::string& line) {
        return quorvin::test::eventually([&] { return log().find(line) != std::string::npos; });
    }
};

}  // namespace

TEST_F(StaggeredKeyframe, AfterItsDelayEveryTargetOfTheSessionGetsTheKeyframe) {
    stagger(kSid, captureId_, 300, "self-heal");
    // One millisecond before the delay ends nothing may have been asked for yet; the next
    // millisecond makes the task due.
    advance(299);
    EXPECT_EQ(requested(kSid), "test-mark");
    advance(1);
    ASSERT_TRUE(logged("IDR requested [s1] (staggered +300ms): self-heal"));
    EXPECT_EQ(requested(kSid), "self-heal");
    EXPECT_EQ(requested(kSecondTarget), "self-heal");
    EXPECT_FALSE(priorityOpen(kSid)) << "no recovery priority for a staggered keyframe";
}

// The primary's transaction is 100 ms old when the task runs, so that display is skipped. The
// secondary has none and gets its keyframe, and the session's line is logged all the same.
TEST_F(StaggeredKeyframe, AnOpenTransactionSuppressesItsDisplayOnly) {
    keyframeFired("fec");
    stagger(kSid, captureId_, 100, "fec");
    advance(100);
    ASSERT_TRUE(logged("IDR requested [s1] (staggered +100ms): fec"));
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(requested(kSecondTarget), "fec");
    EXPECT_NE(log().find("state=no-progress reason=single-flight-suppressed-staggered"), std::string::npos);
}

TEST_F(StaggeredKeyframe, ASessionRebuiltWithAnotherCaptureMeanwhileGetsNothing) {
    addSession(host, "s2");
    withSession(host, "s2", [&](ViewerSession& s) { s.captureId = captureId_; });
    stagger(kSid, captureId_, 200, "self-heal");
    stagger("s2", captureId_, 200, "self-heal");  // the witness that the timers have run
    // The task was started for captureId_, so after this change the session's capture no longer
    // matches and the keyframe must be given up, although the session id still exists.
    withSession(host, kSid, [](ViewerSession& s) { s.captureId = 999; });
    advance(200);
    ASSERT_TRUE(logged("IDR requested [s2] (staggered +200ms): self-heal"));
    host.stop();  // waits for a task still inside the controller
    EXPECT_EQ(log().find("IDR requested [s1]"), std::string::npos);
    EXPECT_EQ(requested(kSid), "test-mark");
    EXPECT_EQ(requested(kSecondTarget), "test-mark");
}

// ---- Hard escalation as the feedback round carries it out ----

TEST_F(KeyframeRecovery, TwoFailedRecoveriesTenSecondsApartResetThePipelineAndTellTheViewer) {
    // A real channel pair is needed because the reset is also a message to the viewer. It has to
    // be open before its host end is handed to the session.
    quorvin::test::LoopbackChannels channels;
    ASSERT_TRUE(channels.waitOpen());
    withSession(host, kSid, [&](ViewerSession& s) { s.channels = channels.takeHostEnd(); });
    const json feedback{{"type", "congestion-feedback"}, {"framesOK", 30}, {"totalPackets", 300}};

    // A recovery keyframe that the viewer never confirms, twice, ten seconds apart.
    keyframeFired("fec");
    // The feedback message is what makes the controller look at the overdue transaction. The first
    // keyframe fires at 0 and fails at 2500 ms, the second fires at 10000 and fails at 12500 ms,
    // so the two failures lie 10000 ms apart.
    advance(2500);
    send(feedback);
    EXPECT_FALSE(primary().transaction.active);
    EXPECT_EQ(primary().episode.failures, 1);
    advance(7500);
    keyframeFired("fec");
    advance(2500);
    send(feedback);

    // The message crosses the channel asynchronously, so its arrival is awaited before the
    // received messages are searched.
    ASSERT_TRUE(channels.viewerRec.waitFor([](const std::vector<std::string>& events) {
        for (const auto& e : events)
            if (e.find("pipeline-reset") != std::string::npos) return true;
        return false;
    }));
    json reset;
    for (const json& m : channels.received())
        if (m.value("type", "") == "pipeline-reset") reset = m;
    // Compares the whole object, so an additional or missing field fails as well as a wrong value.
    EXPECT_EQ(reset, (json{{"type", "pipeline-reset"},
                           {"reason", "recovery-hard-escalation"},
                           {"triggerTarget", "primary"},
                           {"displayIndex", 0}}));
    EXPECT_EQ(requested(kSid), "pipeline-reset");
    EXPECT_EQ(requested(kSecondTarget), "pipeline-reset") << "every display of the session is re-keyed";
    EXPECT_EQ(primary().episode.escalations, 1);
    EXPECT_NE(log().find("RECOVERY-HARD-RESET fire sid=s1 trigger=primary display=0 reason=failed-recovery-threshold "
                         "targets=2"),
              std::string::npos);
}

// The limit applies to log lines and not to the handling of messages, and it is kept per session
// and per kind of message. The clock stands still during the flood, so all of it falls into one
// window of 5000 ms.
TEST_F(KeyframeRecovery, AFloodOfRequestsKeepsTheLogBoundedAndSaysWhatItHeldBack) {
    addSession(host, "s2");
    withSession(host, "s2", [&](ViewerSession& s) { s.captureId = captureId_; });
    advance(10000);
    markLog();
    constexpr int kFlood = 100000;
    const json ask = {{"type", "request-keyframe"}, {"reason", "decoder-error"}};
    for (int i = 0; i < kFlood; ++i) HostControllerTestPeer::controlMessage(host, kSid, ask);
    // Every request was still handled: the episode counted each one.
    EXPECT_EQ(primary().episode.requests, kFlood);
    // The session's other messages and the other session keep their own lines.
    send({{"type", "restore-resolution"}});
    request("decoder-error");  // s1 once more, still held back
    send({{"type", "request-keyframe"}, {"reason", "decoder-error"}}, "s2");
    const std::string flood = log();
    const size_t lines = occurrences(flood, "\n");
    const size_t logged = occurrences(flood, "REQUEST-KEYFRAME-RX [s1]");
    EXPECT_LT(lines, 300u) << "a peer's flood fills the log";
    EXPECT_GT(logged, 0u);
    EXPECT_NE(flood.find("restore-resolution [s1]"), std::string::npos);
    EXPECT_NE(flood.find("REQUEST-KEYFRAME-RX [s2]"), std::string::npos);
    EXPECT_EQ(flood.find("Log lines held back"), std::string::npos) << "reported before the window ended";

    // Once the window is over the next message says how much was held back, and logs again.
    markLog();
    advance(5000);
    request("decoder-error");
    const std::string after = log();
    // Session s1 sent kFlood + 1 keyframe requests in the window, counting the single one after
    // the loop. With 20 of them logged, 99981 would be reported as held back. Total and
    // request-keyframe share are the same number because the restore-resolution message was
    // logged, not held back.
    const std::string held = "of " + std::to_string(kFlood + 1 - logged) + " messages in 5000 ms (request-keyframe=" +
                             std::to_string(kFlood + 1 - logged) + ")";
    EXPECT_NE(after.find("Log lines held back [s1]: "), std::string::npos) << after;
    EXPECT_NE(after.find(held), std::string::npos) << after;
    EXPECT_EQ(after.find("Log lines held back [s2]"), std::string::npos) << "s2 held nothing back";
    EXPECT_EQ(occurrences(after, "REQUEST-KEYFRAME-RX [s1]"), 1u);
}
