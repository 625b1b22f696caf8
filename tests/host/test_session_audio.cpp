// Session audio routing on the real capture engine and the host's system-sound capture over
// the scripted system-audio source: one shared capture for every listener, fed through each
// listening session's own media sender, started with the first listener that has a sender and
// stopped with the last target; a request made before the session's stream exists is kept and
// honoured once its sender does; stream stops, display switches, the mute switch and the host's
// own stop keep the capture and the targets in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/system_audio_source.h"
#include "test_capture_pipeline_support.h"
#include "transport/frame_sender.h"

using json = nlohmann::json;
using quorvin::platform::headless::ScriptedAudioSource;
using quorvin::test::CapturePipelineTest;
using quorvin::test::eventually;
using quorvin::test::withSession;

namespace {

const json kAudioStarted = {{"type", "audio-started"}, {"sampleRate", 48000}, {"channels", 2}};

class SessionAudioTest : public CapturePipelineTest {
protected:
    void SetUp() override {
        CapturePipelineTest::SetUp();
        quorvin::platform::installSystemAudioSource(source);
    }
    void TearDown() override {
        CapturePipelineTest::TearDown();
        quorvin::platform::installSystemAudioSource(nullptr);
    }

    // Two viewers whose sessions stream, the first on display 0, the second on display 1.
    void twoStreamingViewers() {
        addViewer("a");
        addViewer("b");
        HostControllerTestPeer::pipeline(*host).start("a");
        withSession(*host, "b", [](ViewerSession& s) { s.displayIndex = 1; });
        HostControllerTestPeer::pipeline(*host).start("b");
        ASSERT_TRUE(streaming("a"));
        ASSERT_TRUE(streaming("b"));
    }
    std::vector<std::string> targets() {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        auto& shared = HostControllerTestPeer::audio(*host).sharedCapture();
        return shared ? shared->targetIds() : std::vector<std::string>{};
    }
    bool captureExists() {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::audio(*host).sharedCapture() != nullptr;
    }
    bool requested(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record(id).audioRequested;
    }
    size_t audioStartedTo(const std::string& id) {
        size_t n = 0;
        for (const auto& m : sent.of(id)) n += m.value("type", "") == "audio-started";
        return n;
    }
    // Audio datagrams waiting in the session's sender (no destination is set, so they stay).
    uint32_t pendingAudio(const std::string& id) {
        const auto link = CaptureGetUdpTarget(captureOf(id), id);
        return link ? link->sender.snapshotNonDestructive().pendingAudio : 0;
    }
    // One 20 ms chunk of the host's sound; how many recordings took it.
    int deliverChunk() {
        const std::vector<float> pcm(960 * 2, 0.25f);
        return source->deliver(pcm.data(), 960, {48000, 2});
    }

    std::shared_ptr<ScriptedAudioSource> source = std::make_shared<ScriptedAudioSource>();
};

}  // namespace

TEST_F(SessionAudioTest, TwoListenersShareOneCaptureThatStaysForTheSecondAndStopsAfterTheLast) {
    twoStreamingViewers();

    HostControllerTestPeer::audio(*host).start("a");
    HostControllerTestPeer::audio(*host).start("b");
    HostControllerTestPeer::audio(*host).start("a");  // a second request changes nothing but the answer
    EXPECT_EQ(source->requests().size(), 1u) << "one capture for every listener";
    EXPECT_EQ(source->recordingsRunning(), 1);
    EXPECT_EQ(targets(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(audioStartedTo("a"), 2u);
    EXPECT_EQ(audioStartedTo("b"), 1u);
    EXPECT_EQ(sent.of("b").back(), kAudioStarted);

    // The sound goes out through each listener's own sender.
    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(pendingAudio("a"), 1u);
    EXPECT_EQ(pendingAudio("b"), 1u);

    // A stop from a viewer that never listened changes nothing while others listen.
    addViewer("c");
    HostControllerTestPeer::audio(*host).stop("c");
    EXPECT_EQ(source->recordingsRunning(), 1);

    HostControllerTestPeer::audio(*host).stop("a");
    EXPECT_EQ(targets(), std::vector<std::string>{"b"});
    EXPECT_EQ(source->recordingsRunning(), 1) << "the capture stays for the second listener";
    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(pendingAudio("a"), 1u);
    EXPECT_EQ(pendingAudio("b"), 2u);

    HostControllerTestPeer::audio(*host).stop("b");
    EXPECT_EQ(source->recordingsRunning(), 0);
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(deliverChunk(), 0);
    EXPECT_FALSE(requested("a"));
    EXPECT_FALSE(requested("b"));
    // Nothing but the starts was said to the viewers.
    EXPECT_EQ(audioStartedTo("a") + audioStartedTo("b"), 3u);
}

TEST_F(SessionAudioTest, ARequestBeforeTheSenderExistsIsAnsweredAndHonouredOnceTheStreamStarts) {
    addViewer("a");
    HostControllerTestPeer::audio(*host).start("a");
    // Answered at once, so the viewer's player is ready; but no capture runs for nobody.
    EXPECT_EQ(sent.of("a"), std::vector<json>{kAudioStarted});
    EXPECT_TRUE(source->requests().empty());
    EXPECT_FALSE(captureExists());
    EXPECT_TRUE(requested("a"));

    HostControllerTestPeer::pipeline(*host).start("a");
    ASSERT_TRUE(streaming("a"));
    EXPECT_EQ(targets(), std::vector<std::string>{"a"});
    EXPECT_EQ(source->recordingsRunning(), 1);
    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(pendingAudio("a"), 1u);
    EXPECT_EQ(audioStartedTo("a"), 1u) << "the start already answered the request";

    // The stream's stop takes the target (and with it the capture) but not the request: the
    // next start brings the sound back.
    HostControllerTestPeer::pipeline(*host).stop("a");
    EXPECT_EQ(source->recordingsRunning(), 0);
    EXPECT_FALSE(captureExists());
    HostControllerTestPeer::pipeline(*host).start("a");
    EXPECT_EQ(targets(), std::vector<std::string>{"a"});

    // Once the viewer stops listening, a restarted stream stays silent.
    HostControllerTestPeer::audio(*host).stop("a");
    HostControllerTestPeer::pipeline(*host).stop("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    EXPECT_TRUE(targets().empty());
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(source->requests().size(), 2u);
}

TEST_F(SessionAudioTest, TheSharedCaptureNeverRunsWithoutATarget) {
    twoStreamingViewers();
    HostControllerTestPeer::audio(*host).start("a");
    addViewer("late");  // asks before its stream exists
    HostControllerTestPeer::audio(*host).start("late");
    ASSERT_EQ(targets(), std::vector<std::string>{"a"});

    // The last target's stream ends: the capture goes, whoever else asked.
    HostControllerTestPeer::pipeline(*host).stop("a");
    EXPECT_EQ(source->recordingsRunning(), 0);
    EXPECT_FALSE(captureExists());

    // A muted listener leaves the capture idle for a quick unmute ...
    HostControllerTestPeer::audio(*host).start("b");
    host->toggleAudioMute("b");
    EXPECT_TRUE(targets().empty());
    EXPECT_EQ(source->recordingsRunning(), 1);
    // ... until a request that cannot be served finds it idle.
    HostControllerTestPeer::audio(*host).start("late");
    EXPECT_EQ(source->recordingsRunning(), 0);
    EXPECT_FALSE(captureExists());

    // Unmuting a viewer that had asked starts the capture again for it.
    host->toggleAudioMute("b");
    EXPECT_EQ(targets(), std::vector<std::string>{"b"});
    EXPECT_EQ(source->recordingsRunning(), 1);
    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(pendingAudio("b"), 1u);
}

TEST_F(SessionAudioTest, MutedOrFailingStartsSendNothingAndTheNextRequestStartsAfresh) {
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");

    host->toggleAudioMute("a");
    HostControllerTestPeer::audio(*host).start("a");
    EXPECT_TRUE(source->requests().empty());
    EXPECT_EQ(audioStartedTo("a"), 0u);
    EXPECT_FALSE(requested("a"));
    host->toggleAudioMute("a");  // unmuted; no capture runs and the viewer never asked
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(audioStartedTo("a"), 0u);

    ScriptedAudioSource::Script failing;
    failing.failWith = "no sound server";
    source->setScript(failing);
    HostControllerTestPeer::audio(*host).start("a");
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(audioStartedTo("a"), 0u);
    EXPECT_FALSE(requested("a"));

    source->setScript({});
    HostControllerTestPeer::audio(*host).start("a");
    EXPECT_EQ(targets(), std::vector<std::string>{"a"});
    EXPECT_EQ(sent.of("a").back(), kAudioStarted);
}

TEST_F(SessionAudioTest, ADisplaySwitchGivesASessionThatAskedItsTargetOnTheNewSender) {
    addViewer("a");
    ScriptedAudioSource::Script failing;
    failing.failWith = "busy";
    source->setScript(failing);
    HostControllerTestPeer::audio(*host).start("a");  // before the stream: answered and kept
    HostControllerTestPeer::pipeline(*host).start("a");   // the capture cannot start for it now
    ASSERT_TRUE(streaming("a"));
    EXPECT_FALSE(captureExists());
    EXPECT_TRUE(requested("a"));

    // The switch brings the sound the start could not.
    source->setScript({});
    HostControllerTestPeer::switchDisplay(*host, "a", 1);
    ASSERT_EQ(displayOf("a"), 1);
    EXPECT_EQ(targets(), std::vector<std::string>{"a"});
    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(pendingAudio("a"), 1u);

    // A listener moves with its target: the capture runs on, the new sender carries the sound.
    const size_t starts = source->requests().size();
    const int oldCapture = captureOf("a");
    HostControllerTestPeer::switchDisplay(*host, "a", 0);
    ASSERT_EQ(displayOf("a"), 0);
    ASSERT_NE(captureOf("a"), oldCapture);
    EXPECT_EQ(targets(), std::vector<std::string>{"a"});
    EXPECT_EQ(source->requests().size(), starts);
    EXPECT_EQ(source->recordingsRunning(), 1);
    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(pendingAudio("a"), 1u);
}

TEST_F(SessionAudioTest, TheHostsStopEndsTheSharedCapture) {
    twoStreamingViewers();
    HostControllerTestPeer::audio(*host).start("a");
    HostControllerTestPeer::audio(*host).start("b");
    ASSERT_EQ(source->recordingsRunning(), 1);
    host->stop();
    EXPECT_EQ(source->recordingsRunning(), 0);
    EXPECT_FALSE(HostControllerTestPeer::audio(*host).sharedCapture());
}

// The capture engine stops a listener's capture behind the session's back (its targets are
// removed while the sound still runs): the audio target keeps the target's record, so the next
// chunk touches no freed sender (ASan shows a use after free), and it queues nothing more once
// the record says the target is gone.
TEST_F(SessionAudioTest, SoundGoesOnSafelyToATargetWhoseCaptureWasRemovedAndStopsReachingIt) {
    twoStreamingViewers();
    HostControllerTestPeer::audio(*host).start("a");
    HostControllerTestPeer::audio(*host).start("b");
    ASSERT_EQ(deliverChunk(), 1);
    ASSERT_EQ(pendingAudio("a"), 1u);

    std::weak_ptr<quorvin::CaptureTargetLink> watch = CaptureGetUdpTarget(captureOf("a"), "a");
    ASSERT_FALSE(watch.expired());
    CaptureStop(captureOf("a"));
    ASSERT_TRUE(CaptureGetUdpTarget(captureOf("a"), "a") == nullptr) << "the engine no longer lists the target";
    const auto held = watch.lock();
    ASSERT_TRUE(held) << "the audio target keeps the record alive";
    ASSERT_TRUE(held->removed.load());
    const uint32_t before = held->sender.snapshotNonDestructive().pendingAudio;

    ASSERT_EQ(deliverChunk(), 1);
    EXPECT_EQ(held->sender.snapshotNonDestructive().pendingAudio, before) << "nothing more for a removed target";
    EXPECT_EQ(pendingAudio("b"), 2u) << "the other listener still hears";
    EXPECT_EQ(targets(), (std::vector<std::string>{"a", "b"})) << "listed until the session drops it";
}

namespace {

// A viewer toggling its sound as fast as its channel carries the messages: 20,000 of them over
// five seconds of the manual clock. The capture restarts and the answers are bounded by the time
// the flood lasted (at most one of each per request spacing), the session ends as its last
// message asked, a request while the sound plays is answered with the running format and
// restarts nothing, and a stop with nothing playing does nothing.
TEST_F(SessionAudioTest, AFloodOfSoundTogglesRestartsTheCaptureAFewTimesASecondAndEndsAsTheLastAsked) {
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    ASSERT_TRUE(streaming("a"));
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    constexpr int64_t kSpacing = quorvin::host::SessionAudio::kRequestSpacingMs;
    constexpr int kMessages = 20000;
    constexpr int kPerMs = 4;  // 20,000 messages in five seconds
    constexpr int64_t kFloodMs = kMessages / kPerMs;
    constexpr size_t kBound = kFloodMs / kSpacing + 2;
    struct Case {
        const char* what;
        bool listeningBefore;
        bool (*listens)(int i);  // the i-th message is a "request-audio"
        bool restartsNothing;
    };
    const Case cases[] = {
        {"toggles ending on a request", false, [](int i) { return i % 2 == 1; }, false},
        {"toggles ending on a stop", true, [](int i) { return i % 2 == 0; }, false},
        {"requests while the sound plays", true, [](int) { return true; }, true},
        {"stops while nothing plays", false, [](int) { return false; }, true},
    };
    const json request = {{"type", "request-audio"}};
    const json stop = {{"type", "stop-audio"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.listeningBefore) {
            HostControllerTestPeer::audio(*host).start("a");
        } else {
            HostControllerTestPeer::audio(*host).stop("a");
        }
        ASSERT_EQ(captureExists(), c.listeningBefore);
        clock->advanceMs(kSpacing);  // the lane is free again
        const size_t startsBefore = source->requests().size();
        const size_t answersBefore = audioStartedTo("a");
        for (int i = 0; i < kMessages; ++i) {
            HostControllerTestPeer::controlMessage(*host, "a", c.listens(i) ? request : stop);
            if ((i + 1) % kPerMs == 0) clock->advanceMs(1);
        }
        const bool listensAtEnd = c.listens(kMessages - 1);
        clock->advanceMs(2 * kSpacing);
        // The lane's last pieces run on the worker pool and a capture start on the audio worker:
        // the state is read once both are done, so none of this case lands in the next one's
        // count (a stop still waiting would end the capture the next case starts with).
        ASSERT_TRUE(eventually([&] {
            return HostControllerTestPeer::audio(*host).requestsSettled("a") && requested("a") == listensAtEnd &&
                   targets() == (listensAtEnd ? std::vector<std::string>{"a"} : std::vector<std::string>{}) &&
                   source->recordingsRunning() == (listensAtEnd ? 1 : 0);
        })) << "the session did not end as the last message asked";
        const size_t starts = source->requests().size() - startsBefore;
        const size_t answers = audioStartedTo("a") - answersBefore;
        EXPECT_LE(starts, kBound) << "capture restarts beyond what the flood's length allows";
        EXPECT_LE(answers, kBound) << "answers beyond what the flood's length allows";
        if (c.restartsNothing) {
            EXPECT_EQ(starts, 0u);
        }
        if (listensAtEnd) {
            EXPECT_GE(answers, 1u) << "a request for sound went unanswered";
            EXPECT_EQ(sent.of("a").back(), kAudioStarted) << "the answer names the running format";
        } else if (!c.listeningBefore) {
            EXPECT_EQ(answers, 0u);
        }
    }
}

// Two listeners, one of them toggling its sound as fast as its channel carries the messages over
// two seconds of the manual clock: the shared capture runs on for the other the whole time (never
// stopped, never started again, the other always among its targets), and the toggles decide only
// the toggling viewer's own target. Its stop ends the capture only once no one else listens.
TEST_F(SessionAudioTest, OneViewersSoundTogglesNeverStopTheCaptureAnotherListensTo) {
    twoStreamingViewers();
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    // The toggling viewer started the capture; the other joined it.
    HostControllerTestPeer::audio(*host).start("a");
    HostControllerTestPeer::audio(*host).start("b");
    ASSERT_EQ(targets(), (std::vector<std::string>{"a", "b"}));
    clock->advanceMs(quorvin::host::SessionAudio::kRequestSpacingMs);
    const json request = {{"type", "request-audio"}};
    const json stop = {{"type", "stop-audio"}};
    constexpr int kFloodMs = 2000;
    constexpr int kPerMs = 4;
    for (int ms = 0; ms < kFloodMs; ++ms) {
        for (int i = 0; i < kPerMs; ++i) {
            HostControllerTestPeer::controlMessage(*host, "a", (ms * kPerMs + i) % 2 == 0 ? stop : request);
        }
        clock->advanceMs(1);
        if (ms % 50 == 0) {
            ASSERT_EQ(source->recordingsRunning(), 1) << "the capture stopped under the other listener at " << ms;
            const auto now = targets();
            ASSERT_NE(std::find(now.begin(), now.end(), "b"), now.end()) << "the other listener lost its target at " << ms;
        }
    }
    // A last stop: once it is taken, only the other listener is left.
    HostControllerTestPeer::controlMessage(*host, "a", stop);
    clock->advanceMs(2 * quorvin::host::SessionAudio::kRequestSpacingMs);
    ASSERT_TRUE(eventually([&] { return !requested("a") && targets() == std::vector<std::string>{"b"}; }));
    EXPECT_EQ(source->requests().size(), 1u) << "the shared capture was started again";
    EXPECT_EQ(source->recordingsRunning(), 1);
    EXPECT_TRUE(requested("b"));

    HostControllerTestPeer::controlMessage(*host, "b", stop);
    ASSERT_TRUE(eventually([&] { return !captureExists(); })) << "the last listener's stop ends the capture";
    EXPECT_EQ(source->recordingsRunning(), 0);
}

// A sound server that does not answer: every capture start waits until the test completes it
// (the clock is manual, so the capture's own give-up never comes). Control messages arrive on
// threads of their own, as each session's channel delivers them.
class StalledSoundServerTest : public SessionAudioTest {
protected:
    void SetUp() override {
        SessionAudioTest::SetUp();
        ScriptedAudioSource::Script stalled;
        stalled.manualStart = true;
        source->setScript(stalled);
    }
    void TearDown() override {
        // Whatever still waits for the sound server is answered, so every thread (the host's
        // audio worker among them) can end.
        source->setScript({});
        while (source->pendingStarts() > 0) source->completeStart("torn down");
        for (auto& [thread, done] : threads_) {
            eventually([&] {
                source->completeStart("torn down");
                return done->load();
            });
            thread.join();
        }
        threads_.clear();
        SessionAudioTest::TearDown();
    }

    using Done = std::shared_ptr<std::atomic<bool>>;
    // The session's control message on a thread of its own; the flag is set once handled.
    Done deliver(const std::string& sid, const json& message) {
        return inBackground([this, sid, message] { HostControllerTestPeer::controlMessage(*host, sid, message); });
    }
    Done inBackground(std::function<void()> work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.emplace_back(std::thread([work = std::move(work), done] {
                                  work();
                                  done->store(true);
                              }),
                              done);
        return done;
    }
    static bool handled(const Done& done) {
        return eventually([&] { return done->load(); });
    }
    bool startWaiting() {
        return eventually([&] { return source->pendingStarts() == 1; });
    }

    const json kRequest = {{"type", "request-audio"}};
    quorvin::platform::ScopedManualClock clock;

private:
    std::vector<std::pair<std::thread, Done>> threads_;
};

}  // namespace

TEST_F(StalledSoundServerTest, OtherSessionsControlIsHandledWhileTheSoundCaptureWaitsForTheServer) {
    twoStreamingViewers();
    addViewer("c");  // not streaming yet

    const Done a = deliver("a", kRequest);
    ASSERT_TRUE(startWaiting());
    // The start waits on the host's audio worker: the asking session's own channel goes on.
    ASSERT_TRUE(handled(a)) << "the session's channel waited for the sound server";

    // The other sessions' control goes on: a session without a sender is answered at once, and
    // a listener asking meanwhile waits for the same start instead of holding up its channel.
    const Done c = deliver("c", kRequest);
    ASSERT_TRUE(handled(c)) << "a session's control waited for another's sound server";
    EXPECT_EQ(audioStartedTo("c"), 1u);
    const Done b = deliver("b", kRequest);
    ASSERT_TRUE(handled(b)) << "a session's control waited for another's sound server";
    EXPECT_EQ(source->pendingStarts(), 1u);
    EXPECT_TRUE(targets().empty());
    EXPECT_EQ(audioStartedTo("a") + audioStartedTo("b"), 0u) << "answered once the capture runs";

    // The server answers: one capture, both listeners on it, each answered once.
    ASSERT_TRUE(source->completeStart());
    ASSERT_TRUE(eventually([&] { return audioStartedTo("a") + audioStartedTo("b") == 2; }));
    EXPECT_EQ(source->requests().size(), 1u);
    EXPECT_EQ(source->recordingsRunning(), 1);
    EXPECT_EQ(targets(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(audioStartedTo("a"), 1u);
    EXPECT_EQ(audioStartedTo("b"), 1u);
    EXPECT_TRUE(requested("a"));
    EXPECT_TRUE(requested("b"));
}

TEST_F(StalledSoundServerTest, ASessionThatEndsWhileItsSoundStartsGetsNoTarget) {
    twoStreamingViewers();

    // The session whose request started the capture ends during the start; the other one that
    // asked meanwhile is the only target.
    const Done a = deliver("a", kRequest);
    ASSERT_TRUE(startWaiting());
    ASSERT_TRUE(handled(deliver("b", kRequest)));
    ASSERT_TRUE(handled(inBackground([this] { HostControllerTestPeer::teardown(*host).tearDown("a"); })));
    ASSERT_EQ(HostControllerTestPeer::sessionCount(*host), 1u);
    ASSERT_TRUE(source->completeStart());
    ASSERT_TRUE(handled(a));
    ASSERT_TRUE(eventually([&] { return audioStartedTo("b") == 1; }));
    EXPECT_EQ(targets(), std::vector<std::string>{"b"});
    EXPECT_EQ(audioStartedTo("a"), 0u);

    // A start whose only listener ends before it is ready leaves no capture running for nobody.
    HostControllerTestPeer::audio(*host).stop("b");
    ASSERT_FALSE(captureExists());
    clock->advanceMs(quorvin::host::SessionAudio::kRequestSpacingMs);  // b's next request is due
    const Done again = deliver("b", kRequest);
    ASSERT_TRUE(startWaiting());
    ASSERT_TRUE(handled(inBackground([this] { HostControllerTestPeer::teardown(*host).tearDown("b"); })));
    ASSERT_EQ(HostControllerTestPeer::sessionCount(*host), 0u);
    ASSERT_TRUE(source->completeStart());
    ASSERT_TRUE(handled(again));
    EXPECT_TRUE(eventually([&] { return !captureExists() && source->recordingsRunning() == 0; }));
}

TEST_F(StalledSoundServerTest, AStartTheServerRefusesAnswersNoneOfTheSessionsWaitingForIt) {
    twoStreamingViewers();
    const Done a = deliver("a", kRequest);
    ASSERT_TRUE(startWaiting());
    ASSERT_TRUE(handled(deliver("b", kRequest)));
    ASSERT_TRUE(source->completeStart("no sound server"));
    ASSERT_TRUE(handled(a));
    // Nothing was promised: each viewer's next request tries again from scratch.
    ASSERT_TRUE(eventually([&] { return !requested("a") && !requested("b"); }));
    EXPECT_FALSE(captureExists());
    EXPECT_EQ(audioStartedTo("a") + audioStartedTo("b"), 0u);
}

// The whole host with a viewer on a loopback connection, whose channels the host hears on the
// connection's one thread. The viewer floods its control channel with sound toggles while the
// sound server does not answer; its file channel still gets a listing answered during the
// flood and after it, every toggle is handled, and the session ends as the last toggle asked
// with capture starts and answers bounded by the flood's length on the manual clock.
TEST_F(SessionAudioTest, TheFileChannelAnswersDuringAndAfterAFloodOfSoundTogglesWhileTheSoundServerStalls) {
    using quorvin::test::LoopbackChannels;
    std::atomic<uint64_t> handledControl{0};
    LoopbackChannels loop(quorvin::test::countedSessionEnd(*host, "v", handledControl));
    std::mutex answersMutex;
    std::vector<std::string> listings;  // the request ids of the listings answered
    loop.viewerEnd().onFileMessage = [&](const json& m) {
        if (m.value("type", "") != "dir-response") return;
        std::lock_guard<std::mutex> lock(answersMutex);
        listings.push_back(m.value("requestId", ""));
    };
    const auto answered = [&](const std::string& id) {
        return eventually([&] {
            std::lock_guard<std::mutex> lock(answersMutex);
            return std::find(listings.begin(), listings.end(), id) != listings.end();
        });
    };
    const auto listing = [&](const std::string& id) {
        loop.viewerEnd().sendFileMessage({{"type", "dir-request"}, {"path", dir.path()}, {"requestId", id}});
    };
    ASSERT_TRUE(loop.waitOpen());
    ASSERT_TRUE(loop.waitFileOpen());
    quorvin::test::addSession(*host, "v");
    withSession(*host, "v", [&](ViewerSession& s) {
        s.channels = loop.takeHostEnd();
        s.serverSeenAddress = "127.0.0.1";
        s.fileTransferEnabled = true;
    });
    HostControllerTestPeer::greet(*host, "v");
    ASSERT_TRUE(eventually([&] { return streaming("v"); }));
    listing("before");
    ASSERT_TRUE(answered("before"));

    ScriptedAudioSource::Script stalled;
    stalled.manualStart = true;
    source->setScript(stalled);
    // Whatever waits for the sound server when the test ends is answered, so the host can stop.
    struct Release {
        ScriptedAudioSource& source;
        ~Release() {
            source.setScript({});
            while (source.pendingStarts() > 0) source.completeStart("torn down");
        }
    } release{*source};

    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    constexpr int64_t kSpacing = quorvin::host::SessionAudio::kRequestSpacingMs;
    constexpr int kMessages = 4000;
    constexpr int kPerStep = 500;  // then the clock moves one spacing on: two seconds in all
    const int64_t startMs = clock->steadyMs();
    const uint64_t handledBefore = handledControl.load();
    for (int i = 0; i < kMessages; ++i) {
        loop.viewerEnd().sendControlMessage({{"type", i % 2 ? "request-audio" : "stop-audio"}});
        if ((i + 1) % kPerStep == 0) clock->advanceMs(kSpacing);
    }
    ASSERT_TRUE(source->pendingStarts() > 0 || eventually([&] { return source->pendingStarts() > 0; }))
        << "no toggle asked for the sound";
    listing("during");
    EXPECT_TRUE(answered("during")) << "the file channel stalled behind the sound server";
    EXPECT_TRUE(eventually([&] { return handledControl.load() - handledBefore == kMessages; }))
        << "the control channel stalled behind the sound server";

    // The server answers from now on; the last toggle, a request, is what the session ends in.
    source->setScript({});
    while (source->pendingStarts() > 0) source->completeStart();
    clock->advanceMs(2 * kSpacing);
    ASSERT_TRUE(eventually([&] {
        return requested("v") && targets() == std::vector<std::string>{"v"} && source->recordingsRunning() == 1;
    }));
    listing("after");
    EXPECT_TRUE(answered("after"));
    const size_t bound = static_cast<size_t>((clock->steadyMs() - startMs) / kSpacing + 2);
    EXPECT_LE(source->requests().size(), bound) << "capture starts beyond what the flood's length allows";
    EXPECT_LE(audioStartedTo("v"), bound) << "answers beyond what the flood's length allows";
    EXPECT_GE(audioStartedTo("v"), 1u);
}
