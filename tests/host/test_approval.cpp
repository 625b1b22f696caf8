// Approval, session creation, permissions and the four session switches, with a real peer
// connection over loopback to see what the viewer is told and real captures of the synthetic
// screen to see what the targets are asked to do.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::SessionPermissions;
using quorvin::test::HostHarness;
using quorvin::test::HostTestFolders;
using quorvin::test::LoopbackChannels;
using quorvin::test::SyntheticCaptures;
using Peer = HostControllerTestPeer;

namespace {

// The tests hand signaling messages straight to the controller's handlers, so no server needs to
// answer at this address.
const char* kDeadUrl = "ws://127.0.0.1:9";

// An audio capture that reports itself running without opening any device: start only sets the
// running flag and stop only clears it. The unmute path announces audio only while the shared
// capture runs, and this makes that condition true.
class RunningAudio final : public AudioCapture {
public:
    bool start() override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
};

// Turns messages into text that can be compared without regard to arrival order. Duplicates are
// kept, so an extra message still shows. nlohmann's default object dumps its keys in alphabetical
// order, which is why the expected strings are written that way.
std::vector<std::string> sortedDumps(const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.dump());
    std::sort(out.begin(), out.end());
    return out;
}

// Fixture with a controller that is already initialised and has no sessions of its own; each test
// approves the ones it needs. The folders are declared before the harness, so they are built first
// and outlive the controller.
struct ApprovalTest : ::testing::Test {
    HostTestFolders folders;
    HostHarness h;
    void SetUp() override { h.host->init(kDeadUrl, "dev-approval", "", 0); }
    HostController& host() { return *h.host; }
    // Runs `fn` on the record under the table lock.
    template <class Fn>
    void withSession(const std::string& id, Fn&& fn) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host()).mutex);
        auto it = HostControllerTestPeer::sessions(host()).byId.find(id);
        // A failed ASSERT leaves only this helper, not the test that called it: the failure is
        // recorded, `fn` is not run, and the caller goes on with whatever it had, such as a
        // pointer that is still null.
        ASSERT_NE(it, HostControllerTestPeer::sessions(host()).byId.end());
        fn(*it->second);
    }
};

}  // namespace

TEST_F(ApprovalTest, ApprovingTwiceKeepsOneRecordWithTheLaterPermissions) {
    Peer::connectionRequest(host(), json{{"requestId", "r1"}, {"viewerName", "Ann"}, {"viewerCode", "123"},
                                         {"viewerAvatar", "pic"}, {"viewerIp", "198.51.100.4"}});
    host().approveConnection("r1", quorvin::SessionPermissions{});
    // Kept only to compare addresses after the second approval. The same address shows that the
    // record was updated in place rather than replaced.
    ViewerSession* first = nullptr;
    withSession("r1", [&](ViewerSession& s) { first = &s; });
    // No new request comes before this approval, so the avatar and address checked below must have
    // survived from the first one, while input, file transfer and trust take the new values.
    host().approveConnection("r1", SessionPermissions{true, false, true, false, true});

    EXPECT_EQ(HostControllerTestPeer::sessionCount(host()), 1u);
    withSession("r1", [&](ViewerSession& s) {
        EXPECT_EQ(&s, first);
        EXPECT_EQ(s.viewerAvatar, "pic");
        EXPECT_EQ(s.serverSeenAddress, "198.51.100.4");  // where its media may be sent
        EXPECT_FALSE(s.hasInput);
        EXPECT_FALSE(s.fileTransferEnabled.load());
        EXPECT_TRUE(s.trusted.load());
        EXPECT_EQ(s.displayIndex, HostControllerTestPeer::capture(host()).sharedDisplayIndex);
    });
    EXPECT_EQ(Peer::pendingPermissions(host()).at("r1"), (SessionPermissions{true, false, true, false, true}));
    // The four digits are input, paused, muted and file transfer. Default permissions give 1001;
    // the second approval takes away input and file transfer, which gives 0000.
    EXPECT_EQ(h.withPrefix("perm:"), (std::vector<std::string>{"perm:r1|1001", "perm:r1|0000"}));
}

// No connection request was fed for this id, so there is no name, code or avatar to copy. The
// approval still creates the session, with empty details and the default permissions: file
// transfer on, not trusted.
TEST_F(ApprovalTest, ApprovalWithoutPendingDetailsCreatesAnAnonymousSession) {
    host().approveConnection("gone", quorvin::SessionPermissions{});
    auto s = host().getSession("gone");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->viewerName, "");
    EXPECT_EQ(s->viewerCode, "");
    EXPECT_EQ(s->viewerAvatar, "");
    EXPECT_TRUE(s->fileTransferEnabled);
    EXPECT_FALSE(s->trusted);
}

TEST_F(ApprovalTest, CreateSessionKeepsAnExistingRecord) {
    host().approveConnection("r1", quorvin::SessionPermissions{});
    ViewerSession* before = nullptr;
    withSession("r1", [&](ViewerSession& s) {
        before = &s;
        // Differs from the -1 of a session bound to no capture, so a record that was rebuilt or
        // reset would be noticed below.
        s.captureId = 5;
    });
    {
        // createSession expects its caller to hold the table lock. The block releases it before
        // the checks.
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host()).mutex);
        HostControllerTestPeer::createSession(host(), "r1", "New name", "987");
    }
    withSession("r1", [&](ViewerSession& s) {
        EXPECT_EQ(&s, before);
        EXPECT_EQ(s.captureId, 5);
        EXPECT_EQ(s.viewerName, "New name");
        EXPECT_EQ(s.viewerCode, "987");
    });
    EXPECT_EQ(HostControllerTestPeer::sessionCount(host()), 1u);
}

TEST_F(ApprovalTest, RejectForgetsBothPendingEntriesAndTouchesNoSession) {
    Peer::connectionRequest(host(), json{{"requestId", "r1"}});
    Peer::pendingResolved(host(), json{{"requestId", "r1"}});  // unattended off: cancelled
    Peer::connectionRequest(host(), json{{"requestId", "r2"}});
    host().approveConnection("r3", quorvin::SessionPermissions{});
    host().rejectConnection("r2");
    // r3 is already a session: rejecting it drops its stored permissions, but the session itself
    // must stay.
    host().rejectConnection("r3");
    host().rejectConnection("unknown");
    EXPECT_TRUE(Peer::pendingViewers(host()).empty());
    EXPECT_EQ(Peer::pendingPermissions(host()).count("r3"), 0u);
    EXPECT_TRUE(host().getSession("r3").has_value());
}

TEST_F(ApprovalTest, InputControlFlipsOneSessionAndTracksTheHolder) {
    host().approveConnection("a", quorvin::SessionPermissions{});
    host().approveConnection("b", quorvin::SessionPermissions{});
    // The approvals report permissions too; the list checked at the end starts from this mark, so
    // it holds only what the transfers caused.
    h.markNow();
    host().transferInputControl("a");  // a had input: revoked
    EXPECT_FALSE(host().getSession("a")->hasInput);
    EXPECT_EQ(HostControllerTestPeer::sessions(host()).inputHolderId, "");
    host().transferInputControl("a");  // granted again, now the holder
    EXPECT_TRUE(host().getSession("a")->hasInput);
    EXPECT_EQ(HostControllerTestPeer::sessions(host()).inputHolderId, "a");
    host().transferInputControl("b");  // b revoked; a keeps input and stays the holder
    host().transferInputControl("b");  // b granted: b is the holder, a still has input
    EXPECT_TRUE(host().getSession("a")->hasInput);
    EXPECT_TRUE(host().getSession("b")->hasInput);
    EXPECT_EQ(HostControllerTestPeer::sessions(host()).inputHolderId, "b");
    host().transferInputControl("a");  // revoking a does not clear b as the holder
    EXPECT_EQ(HostControllerTestPeer::sessions(host()).inputHolderId, "b");
    // An unknown id changes nothing and reports nothing: the five calls on a and b account for all
    // five entries expected below.
    host().transferInputControl("nobody");
    EXPECT_EQ(h.withPrefix("perm:"), (std::vector<std::string>{"perm:a|0001", "perm:a|1001", "perm:b|0001",
                                                               "perm:b|1001", "perm:a|0001"}));
}

TEST_F(ApprovalTest, SwitchesWithoutCaptureOrChannelsChangeFlagsOnly) {
    // A target of the session's name that the session is not bound to (its capture id is -1).
    SyntheticCaptures captures;
    const int unbound = captures.startWithTarget(0, "s");
    ASSERT_GE(unbound, 0);
    // With the first frame already encoded, a keyframe request seen at the end could only come
    // from the switches.
    ASSERT_TRUE(captures.encodeFirstFrame(unbound, "s"));
    host().approveConnection("s", quorvin::SessionPermissions{});
    h.markNow();
    host().toggleVideoPause("s");
    host().toggleFileTransfer("s");  // starts on: turned off
    host().toggleAudioMute("s");
    host().toggleAudioMute("s");  // unmuting without a running audio capture only flips the flag
    host().toggleVideoPause("unknown");
    host().toggleVideoPause("s");  // resumed
    const CaptureTargetInfo info = SyntheticCaptures::target(unbound, "s");
    EXPECT_FALSE(info.paused);
    EXPECT_FALSE(info.forceIdr);
    // Read as input, paused, muted, file transfer: pausing gives 1101, file transfer off 1100,
    // muting 1110, unmuting 1100 and resuming 1000. The unknown id adds no entry.
    EXPECT_EQ(h.withPrefix("perm:"), (std::vector<std::string>{"perm:s|1101", "perm:s|1100", "perm:s|1110",
                                                               "perm:s|1100", "perm:s|1000"}));
}

TEST_F(ApprovalTest, SwitchesTellTheViewerAndActOnTheTargets) {
    SyntheticCaptures captures;
    const int primary = captures.startWithTarget(0, "s");
    const int secondary = captures.startWithTarget(1, "s");
    ASSERT_GE(primary, 0);
    ASSERT_GE(secondary, 0);
    ASSERT_TRUE(captures.encodeFirstFrame(primary, "s"));
    ASSERT_TRUE(captures.encodeFirstFrame(secondary, "s"));
    LoopbackChannels loop;
    ASSERT_TRUE(loop.waitOpen());
    host().approveConnection("s", quorvin::SessionPermissions{});
    withSession("s", [&](ViewerSession& s) {
        s.channels = loop.takeHostEnd();
        // Binds the session to both captures, the first through captureId and the second through a
        // secondary entry that names its target. Without these bindings the pause would reach
        // neither target, as in the test before.
        s.captureId = primary;
        ViewerSession::SecondaryCapture second;
        second.captureId = secondary;
        second.displayIndex = 1;
        second.targetName = "s";
        s.secondaryCaptures.push_back(second);
    });
    HostControllerTestPeer::audio(host()).sharedCapture() = std::make_unique<RunningAudio>();
    ASSERT_TRUE(HostControllerTestPeer::audio(host()).sharedCapture()->start());

    // Pausing asks for no keyframe (a paused target encodes nothing, so what it owes stays).
    host().toggleVideoPause("s");
    for (int id : {primary, secondary}) {
        const CaptureTargetInfo info = SyntheticCaptures::target(id, "s");
        EXPECT_TRUE(info.paused) << id;
        EXPECT_FALSE(info.forceIdr) << id;
    }
    // Resuming asks for exactly one keyframe per target.
    const uint32_t keyframesBefore[] = {CaptureGetStats(primary).keyframes, CaptureGetStats(secondary).keyframes};
    host().toggleVideoPause("s");
    EXPECT_FALSE(SyntheticCaptures::target(primary, "s").paused);
    EXPECT_FALSE(SyntheticCaptures::target(secondary, "s").paused);
    // Frames are encoded apart from this thread, so the keyframes have to be waited for. The wait
    // accepts more than one, so that a surplus keyframe ends it and then fails the exact
    // comparisons below instead of running into the timeout.
    EXPECT_TRUE(quorvin::test::waitUntil([&] {
        return CaptureGetStats(primary).keyframes >= keyframesBefore[0] + 1 &&
               CaptureGetStats(secondary).keyframes >= keyframesBefore[1] + 1;
    }));
    EXPECT_EQ(CaptureGetStats(primary).keyframes, keyframesBefore[0] + 1);
    EXPECT_EQ(CaptureGetStats(secondary).keyframes, keyframesBefore[1] + 1);

    host().toggleAudioMute("s");  // muted: the audio target goes
    // A second target makes the count below meaningful: it stays at 1 only if unmuting adds no
    // target for "s", whose sender is removed next.
    HostControllerTestPeer::audio(host()).sharedCapture()->addTarget("other",
                                                               static_cast<quorvin::AsyncFrameSender*>(nullptr));
    CaptureRemoveUdpTarget(primary, "s");  // the session's capture holds no sender for it now
    host().toggleAudioMute("s");  // unmuted while capture runs: announced even without a sender
    EXPECT_EQ(HostControllerTestPeer::audio(host()).sharedCapture()->targetCount(), 1u);
    host().toggleFileTransfer("s");
    host().transferInputControl("s");

    // One message for each of the six switches: pause, resume, mute, unmute, file transfer and
    // input. The approval ran before the session had channels, so it adds none.
    ASSERT_TRUE(loop.waitMessages(6));
    EXPECT_EQ(sortedDumps(loop.received()),
              (std::vector<std::string>{R"({"channels":2,"sampleRate":48000,"type":"audio-started"})",
                                        R"({"enabled":false,"type":"file-transfer-permission"})",
                                        R"({"granted":false,"type":"input-control"})",
                                        R"({"paused":false,"type":"view-paused"})",
                                        R"({"paused":true,"type":"view-paused"})",
                                        R"({"type":"audio-stopped"})"}));
    // The host closes its end first, as a real session ends.
    host().stop();
}
