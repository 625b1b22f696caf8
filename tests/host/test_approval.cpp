// Approval, session creation, permissions and the four session switches, with a real peer
// connection over loopback to see what the viewer is told and a capture stand-in to see what
// the targets are asked to do.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::SessionPermissions;
using quorvin::test::HostHarness;
using quorvin::test::HostTestFolders;
using quorvin::test::LoopbackChannels;
using quorvin::test::RecordingCapture;
using Peer = HostControllerTestPeer;

namespace {

const char* kDeadUrl = "ws://127.0.0.1:9";

class RunningAudio final : public AudioCapture {
public:
    bool start() override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
};

std::vector<std::string> sortedDumps(const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.dump());
    std::sort(out.begin(), out.end());
    return out;
}

struct ApprovalTest : ::testing::Test {
    HostTestFolders folders;
    HostHarness h;
    void SetUp() override { h.host->init(kDeadUrl, "dev-approval", "", 0); }
    HostController& host() { return *h.host; }
    // Runs `fn` on the record under the table lock.
    template <class Fn>
    void withSession(const std::string& id, Fn&& fn) {
        std::lock_guard<std::recursive_mutex> lock(host().sessions.mutex);
        auto it = host().sessions.byId.find(id);
        ASSERT_NE(it, host().sessions.byId.end());
        fn(*it->second);
    }
};

}  // namespace

TEST_F(ApprovalTest, ApprovingTwiceKeepsOneRecordWithTheLaterPermissions) {
    Peer::connectionRequest(host(), json{{"requestId", "r1"}, {"viewerName", "Ann"}, {"viewerCode", "123"},
                                         {"viewerAvatar", "pic"}});
    host().approveConnection("r1");
    ViewerSession* first = nullptr;
    withSession("r1", [&](ViewerSession& s) { first = &s; });
    host().approveConnection("r1", SessionPermissions{true, false, true, false, true});

    EXPECT_EQ(host().sessionCount(), 1u);
    withSession("r1", [&](ViewerSession& s) {
        EXPECT_EQ(&s, first);
        EXPECT_EQ(s.viewerAvatar, "pic");
        EXPECT_FALSE(s.hasInput);
        EXPECT_FALSE(s.fileTransferEnabled.load());
        EXPECT_TRUE(s.trusted.load());
        EXPECT_EQ(s.displayIndex, host().capture.sharedDisplayIndex);
    });
    EXPECT_EQ(Peer::pendingPermissions(host()).at("r1"), (SessionPermissions{true, false, true, false, true}));
    EXPECT_EQ(h.withPrefix("perm:"), (std::vector<std::string>{"perm:r1|1001", "perm:r1|0000"}));
}

TEST_F(ApprovalTest, ApprovalWithoutPendingDetailsCreatesAnAnonymousSession) {
    host().approveConnection("gone");
    auto s = host().getSession("gone");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->viewerName, "");
    EXPECT_EQ(s->viewerCode, "");
    EXPECT_EQ(s->viewerAvatar, "");
    EXPECT_TRUE(s->fileTransferEnabled);
    EXPECT_FALSE(s->trusted);
}

TEST_F(ApprovalTest, CreateSessionKeepsAnExistingRecord) {
    host().approveConnection("r1");
    ViewerSession* before = nullptr;
    withSession("r1", [&](ViewerSession& s) {
        before = &s;
        s.captureId = 5;
    });
    {
        std::lock_guard<std::recursive_mutex> lock(host().sessions.mutex);
        host().createSession("r1", "New name", "987");
    }
    withSession("r1", [&](ViewerSession& s) {
        EXPECT_EQ(&s, before);
        EXPECT_EQ(s.captureId, 5);
        EXPECT_EQ(s.viewerName, "New name");
        EXPECT_EQ(s.viewerCode, "987");
    });
    EXPECT_EQ(host().sessionCount(), 1u);
}

TEST_F(ApprovalTest, RejectForgetsBothPendingEntriesAndTouchesNoSession) {
    Peer::connectionRequest(host(), json{{"requestId", "r1"}});
    Peer::pendingResolved(host(), json{{"requestId", "r1"}});  // unattended off: cancelled
    Peer::connectionRequest(host(), json{{"requestId", "r2"}});
    host().approveConnection("r3");
    host().rejectConnection("r2");
    host().rejectConnection("r3");
    host().rejectConnection("unknown");
    EXPECT_TRUE(Peer::pendingViewers(host()).empty());
    EXPECT_EQ(Peer::pendingPermissions(host()).count("r3"), 0u);
    EXPECT_TRUE(host().getSession("r3").has_value());
}

TEST_F(ApprovalTest, InputControlFlipsOneSessionAndTracksTheHolder) {
    host().approveConnection("a");
    host().approveConnection("b");
    h.markNow();
    host().transferInputControl("a");  // a had input: revoked
    EXPECT_FALSE(host().getSession("a")->hasInput);
    EXPECT_EQ(host().sessions.inputHolderId, "");
    host().transferInputControl("a");  // granted again, now the holder
    EXPECT_TRUE(host().getSession("a")->hasInput);
    EXPECT_EQ(host().sessions.inputHolderId, "a");
    host().transferInputControl("b");  // b revoked; a keeps input and stays the holder
    host().transferInputControl("b");  // b granted: b is the holder, a still has input
    EXPECT_TRUE(host().getSession("a")->hasInput);
    EXPECT_TRUE(host().getSession("b")->hasInput);
    EXPECT_EQ(host().sessions.inputHolderId, "b");
    host().grantInputControl("a");  // revoking a does not clear b as the holder
    EXPECT_EQ(host().sessions.inputHolderId, "b");
    host().transferInputControl("nobody");
    EXPECT_EQ(h.withPrefix("perm:"), (std::vector<std::string>{"perm:a|0001", "perm:a|1001", "perm:b|0001",
                                                               "perm:b|1001", "perm:a|0001"}));
}

TEST_F(ApprovalTest, SwitchesWithoutCaptureOrChannelsChangeFlagsOnly) {
    RecordingCapture capture;
    host().approveConnection("s");
    h.markNow();
    host().toggleVideoPause("s");
    host().toggleFileTransfer("s");  // starts on: turned off
    host().toggleAudioMute("s");
    host().toggleAudioMute("s");  // unmuting without a running audio capture only flips the flag
    host().toggleVideoPause("unknown");
    EXPECT_TRUE(capture.calls().empty());
    EXPECT_EQ(h.withPrefix("perm:"),
              (std::vector<std::string>{"perm:s|1101", "perm:s|1100", "perm:s|1110", "perm:s|1100"}));
}

TEST_F(ApprovalTest, SwitchesTellTheViewerAndActOnTheTargets) {
    RecordingCapture capture;
    LoopbackChannels loop;
    ASSERT_TRUE(loop.waitOpen());
    host().approveConnection("s");
    withSession("s", [&](ViewerSession& s) {
        s.channels = loop.takeHostEnd();
        s.captureId = 7;
        ViewerSession::SecondaryCapture second;
        second.captureId = 9;
        second.displayIndex = 1;
        second.targetName = "s";
        s.secondaryCaptures.push_back(second);
    });
    host().audioCapture = std::make_unique<RunningAudio>();
    ASSERT_TRUE(host().audioCapture->start());

    // Pausing asks for no keyframe; resuming asks for exactly one per target.
    host().toggleVideoPause("s");
    EXPECT_EQ(capture.calls(), (std::vector<std::string>{"pause:7:s:1", "pause:9:s:1"}));
    capture.clear();
    host().toggleVideoPause("s");
    EXPECT_EQ(capture.calls(),
              (std::vector<std::string>{"pause:7:s:0", "pause:9:s:0", "keyframe:7:s", "keyframe:9:s"}));

    host().toggleAudioMute("s");  // muted: the audio target goes
    host().audioCapture->addTarget("other", nullptr);
    host().toggleAudioMute("s");  // unmuted while capture runs: announced even without a sender
    EXPECT_EQ(host().audioCapture->targetCount(), 1u);
    host().toggleFileTransfer("s");
    host().transferInputControl("s");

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
