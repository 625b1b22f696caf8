// Session audio routing at its own seam: a session table without a controller or capture engine
// and a shared capture the test puts in place. What a request keeps on the session when there is
// no sender yet, what the host's mute refuses, and that the shared capture goes with its last
// target and only then.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/session_audio.h"
#include "host/session_table.h"

using quorvin::host::SessionAudio;

namespace {

class CountingAudio final : public AudioCapture {
public:
    explicit CountingAudio(int& stops) : stops_(stops) {}
    bool start() override {
        running_ = true;
        return true;
    }
    void stop() override {
        running_ = false;
        ++stops_;
    }

private:
    int& stops_;
};

class SessionAudioSeam : public ::testing::Test {
protected:
    ViewerSession& addSession(const std::string& id, bool muted) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->audioMuted.store(muted);
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    // A running shared capture with `targets` listening.
    void runningCapture(const std::vector<std::string>& targets) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        audio_.sharedCapture() = std::make_unique<CountingAudio>(stops_);
        audio_.sharedCapture()->start();
        for (const auto& id : targets) audio_.sharedCapture()->addTarget(id, static_cast<quorvin::AsyncFrameSender*>(nullptr));
    }
    bool captureExists() {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return audio_.sharedCapture() != nullptr;
    }

    quorvin::host::SessionTable table_;
    SessionAudio audio_{table_};
    int stops_ = 0;
};

}  // namespace

TEST_F(SessionAudioSeam, ARequestWithoutASenderIsKeptAndStartsNoCaptureForNobody) {
    ViewerSession& early = addSession("early", false);
    ViewerSession& muted = addSession("muted", true);

    audio_.start("early");
    EXPECT_TRUE(early.audioRequested) << "honoured once the sender exists";
    EXPECT_FALSE(captureExists());

    audio_.start("muted");
    EXPECT_FALSE(muted.audioRequested) << "the host's mute refuses the request outright";

    audio_.start("nobody");
    EXPECT_FALSE(captureExists());

    // A capture left without targets goes when a request finds no sender; one with a listener stays.
    runningCapture({});
    audio_.start("early");
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(stops_, 1);
    runningCapture({"other"});
    audio_.start("early");
    EXPECT_TRUE(captureExists());
    EXPECT_EQ(stops_, 1);
}

TEST_F(SessionAudioSeam, TheSharedCaptureGoesWithItsLastTarget) {
    ViewerSession& a = addSession("a", false);
    addSession("b", false);
    runningCapture({"a", "b"});
    a.audioRequested = true;

    audio_.stop("a");
    EXPECT_FALSE(a.audioRequested);
    ASSERT_TRUE(captureExists()) << "b still listens";
    EXPECT_EQ(audio_.sharedCapture()->targetIds(), std::vector<std::string>{"b"});
    EXPECT_EQ(stops_, 0);

    // A stop of a session that was never a target changes nothing else.
    audio_.stop("nobody");
    EXPECT_TRUE(captureExists());

    audio_.stop("b");
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(stops_, 1);
    // Nothing left to stop.
    audio_.stop("b");
    EXPECT_EQ(stops_, 1);
}

TEST_F(SessionAudioSeam, AMutedOrIdleSessionIsNeverMadeATarget) {
    ViewerSession& muted = addSession("muted", true);
    ViewerSession& idle = addSession("idle", false);
    idle.captureId = 3;  // names a capture but does not stream: its target may be about to go
    runningCapture({"other"});
    std::lock_guard<std::recursive_mutex> lock(table_.mutex);
    EXPECT_EQ(audio_.attachTargetLocked(muted), SessionAudio::Attach::Muted);
    EXPECT_EQ(audio_.attachTargetLocked(idle), SessionAudio::Attach::NoSender);
    EXPECT_EQ(audio_.sharedCapture()->targetIds(), std::vector<std::string>{"other"});
}
