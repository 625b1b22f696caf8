// The host's capture pipeline on the real capture engine, fed by the manual synthetic screen of
// scripted displays: a target per session on the display's shared capture, the messages of a start and of a display switch in their order, the stop that gives
// back exactly what the session took, every unwind of a start or switch that loses a race,
// and a start/stop/switch race of several threads that leaves nothing behind. (The switches that
// do not apply and the unwind's hand-over of the shared capture, at the switch's own seam:
// test_session_display_switch_seam.cpp.)
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <span>
#include <vector>

#include "app/app_settings.h"
#include "media/mp4_reader.h"
#include "media/video_encoder.h"
#include "media/x264_encoder.h"
#include "transport/local_address.h"
#include "support/loopback_udp.h"
#include "support/media_seal_support.h"
#include "support/process_log.h"
#include "refusing_recording_encoder.h"
#include "test_capture_pipeline_support.h"
#include "test_display_modes_support.h"
#include "test_host_controller_support.h"
#include "transport/fec_decoder.h"

using json = nlohmann::json;
using quorvin::test::CapturePipelineTest;
using quorvin::test::eventually;
using quorvin::test::withSession;

namespace {

// A system-audio capture that runs without a sound server.
class RunningAudio final : public AudioCapture {
public:
    bool start() override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
};

// A loopback "udp-endpoint" of `epoch` as the host announces it, its route key left aside:
// the target's own port twice, as STUN saw the socket on this machine.
void expectLoopbackEndpoint(json endpoint, int localPort, int epoch) {
    endpoint.erase("mediaKey");
    EXPECT_EQ(endpoint, json({{"type", "udp-endpoint"},
                              {"localAddress", GetLocalAddress()},
                              {"localPort", localPort},
                              {"address", "127.0.0.1"},
                              {"port", localPort},
                              {"transportEpoch", epoch}}));
}

size_t countType(const std::vector<json>& messages, const std::string& type) {
    size_t n = 0;
    for (const auto& m : messages) n += m.value("type", "") == type;
    return n;
}

}  // namespace

// ---- a start ----------------------------------------------------------------------------------

TEST_F(CapturePipelineTest, StartBindsTheSessionAndTellsTheViewerInOrder) {
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");

    ASSERT_TRUE(streaming("a"));
    const int id = captureOf("a");
    const auto e = entry(0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->captureId, id);
    EXPECT_EQ(e->refCount, 1);
    EXPECT_EQ(e->width, kWidth0);
    EXPECT_EQ(e->height, kHeight0);
    EXPECT_TRUE(hasTarget(id, "a"));
    EXPECT_EQ(sharedCaptureId(), id);

    const auto messages = sent.of("a");
    ASSERT_EQ(messages.size(), 3u);
    const int localPort = messages[0].value("localPort", 0);
    EXPECT_GT(localPort, 0);
    // The public address is the one STUN saw the target's own socket at.
    // The route's key rides along; it is the session's own for this epoch.
    json endpoint = messages[0];
    const auto key = quorvin::test::mediaKeyOf(endpoint);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->epoch, 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        EXPECT_EQ(record("a").mediaKey, key);
    }
    expectLoopbackEndpoint(endpoint, localPort, 1);
    EXPECT_EQ(messages[1], json({{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", kWidth0}, {"height", kHeight0}}));
    EXPECT_EQ(messages[2].value("type", ""), "display-list");
    EXPECT_EQ(messages[2].value("activeIndex", -1), 0);
    EXPECT_EQ(messages[2].at("displays").size(), 2u);

    // A second start of a streaming session changes nothing.
    HostControllerTestPeer::pipeline(*host).start("a");
    EXPECT_EQ(sent.of("a").size(), 3u);
    EXPECT_EQ(entry(0)->refCount, 1);
}

TEST_F(CapturePipelineTest, AFirstStartTakesTheMainDisplayAPinnedOneStays) {
    struct Case {
        const char* name;
        bool primary0, primary1;
        int pinned;
        int expected;
    };
    const Case cases[] = {
        {"main display second", false, true, -1, 1},
        {"no main display", false, false, -1, 0},
        {"pinned display present", true, false, 1, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto d0 = quorvin::platform::headless::makeDisplay(101, kWidth0, kHeight0, c.primary0);
        auto d1 = quorvin::platform::headless::makeDisplay(102, kWidth1, kHeight1, c.primary1);
        displays->set({d0, d1});
        const std::string id = "first-" + std::to_string(n++);
        addViewer(id);
        withSession(*host, id, [&](ViewerSession& s) { s.displayIndex = c.pinned; });
        HostControllerTestPeer::pipeline(*host).start(id);
        EXPECT_EQ(displayOf(id), c.expected) << c.name;
        EXPECT_TRUE(streaming(id)) << c.name;
        HostControllerTestPeer::pipeline(*host).stop(id);
    }
    EXPECT_EQ(registrySize(), 0u);
}

TEST_F(CapturePipelineTest, ASessionWhoseDisplayWasUnpluggedMovesToTheMainOne) {
    addViewer("a");
    withSession(*host, "a", [](ViewerSession& s) { s.displayIndex = 1; });
    displays->remove(102);
    HostControllerTestPeer::pipeline(*host).start("a");

    EXPECT_EQ(displayOf("a"), 0);
    const auto messages = sent.of("a");
    ASSERT_EQ(sent.typesOf("a"), (std::vector<std::string>{"udp-endpoint", "use-encoded-video", "display-list",
                                                           "screen-switched", "resolution-state"}));
    EXPECT_EQ(messages[2].value("activeIndex", -1), 0);
    EXPECT_EQ(messages[3], json({{"type", "screen-switched"},
                                 {"activeIndex", 0},
                                 {"reason", "primary-display-missing"},
                                 {"previousIndex", 1}}));
    EXPECT_EQ(messages[4], json({{"type", "resolution-state"},
                                 {"enabled", false},
                                 {"applied", false},
                                 {"restorable", false},
                                 {"ownerSession", false},
                                 {"canControlResolution", false},
                                 {"canRestoreResolution", false},
                                 {"ownerViewerName", ""},
                                 {"hostPlatform", "mac"},
                                 {"currentWidth", kWidth0},
                                 {"currentHeight", kHeight0},
                                 {"currentUnits", "physical-pixels"},
                                 {"requestedWidth", 0},
                                 {"requestedHeight", 0},
                                 {"requestedUnits", ""},
                                 {"reason", "primary-display-missing-fallback"},
                                 {"error", ""}}));
}

TEST_F(CapturePipelineTest, AStartThatCannotRunTellsTheHostUserAndHoldsNothing) {
    struct Case {
        const char* name;
        std::function<void(CapturePipelineTest&, const std::string&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"no display at all", [](CapturePipelineTest& t, const std::string&) { t.displays->set({}); },
         "No displays available"},
        {"pinned display gone, none left",
         [](CapturePipelineTest& t, const std::string& id) {
             withSession(*t.host, id, [](ViewerSession& s) { s.displayIndex = 1; });
             t.displays->set({});
         },
         "No displays available"},
        {"capture cannot start",
         [](CapturePipelineTest& t, const std::string&) {
             auto script = t.synthetic->script();
             script.failStart = true;
             t.synthetic->setScript(script);
         },
         "Screen capture failed — check Screen Recording permission"},
    };
    int n = 0;
    for (const auto& c : cases) {
        quorvin::test::Recorder errors;
        host->onError = [&errors](const std::string& text) { errors.add(text); };
        const std::string id = "fail-" + std::to_string(n++);
        addViewer(id);
        c.arrange(*this, id);
        HostControllerTestPeer::pipeline(*host).start(id);
        EXPECT_EQ(errors.events(), std::vector<std::string>{c.error}) << c.name;
        EXPECT_FALSE(streaming(id)) << c.name;
        EXPECT_EQ(captureOf(id), -1) << c.name;
        EXPECT_EQ(registrySize(), 0u) << c.name;
        EXPECT_TRUE(sent.of(id).empty()) << c.name;
        withSession(*host, id, [&](ViewerSession& s) { EXPECT_FALSE(s.captureOpInFlight) << c.name; });
        host->onError = nullptr;
        SetUp();  // the displays and the script as they were
    }
}

// ---- a stop -----------------------------------------------------------------------------------

TEST_F(CapturePipelineTest, ViewersShareADisplaysCaptureUntilTheLastOneLeaves) {
    addViewer("a");
    addViewer("b");
    HostControllerTestPeer::pipeline(*host).start("a");
    HostControllerTestPeer::pipeline(*host).start("b");
    const int id = captureOf("a");
    ASSERT_GE(id, 0);
    EXPECT_EQ(captureOf("b"), id);
    EXPECT_EQ(entry(0)->refCount, 2);
    EXPECT_TRUE(capturesRunning(1));
    EXPECT_TRUE(hasTarget(id, "a"));
    EXPECT_TRUE(hasTarget(id, "b"));

    sent.clear();
    HostControllerTestPeer::pipeline(*host).stop("a");
    EXPECT_FALSE(streaming("a"));
    EXPECT_EQ(captureOf("a"), -1);
    EXPECT_EQ(displayOf("a"), 0);  // kept, so a restart returns to it
    EXPECT_FALSE(hasTarget(id, "a"));
    EXPECT_TRUE(hasTarget(id, "b"));
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 1);
    EXPECT_EQ(sharedCaptureId(), id);
    EXPECT_EQ(synthetic->streamsRunning(), 1);

    HostControllerTestPeer::pipeline(*host).stop("b");
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_EQ(sharedCaptureId(), -1);
    EXPECT_FALSE(hasTarget(id, "b"));
    EXPECT_TRUE(capturesRunning(0));
    // A stop tells the viewer nothing; its teardown or next start does.
    EXPECT_TRUE(sent.of("a").empty());
    EXPECT_TRUE(sent.of("b").empty());

    // A second stop changes nothing; a restart returns to the display in a new capture.
    HostControllerTestPeer::pipeline(*host).stop("b");
    EXPECT_EQ(registrySize(), 0u);
    HostControllerTestPeer::pipeline(*host).start("a");
    EXPECT_TRUE(streaming("a"));
    EXPECT_EQ(displayOf("a"), 0);
    EXPECT_GT(captureOf("a"), id);
}

// ---- a display switch ---------------------------------------------------------------------------

TEST_F(CapturePipelineTest, ASwitchMovesTheSessionAndAnnouncesItUnderTheNextEpoch) {
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    const int old = captureOf("a");
    const auto firstKey = announcedKey("a");
    withSession(*host, "a", [](ViewerSession& s) {
        s.udpTargetHost = "127.0.0.1";  // what the viewer announced for the first epoch
        s.udpTargetPort = 9;
        s.udpRouteApplied = true;
    });
    sent.clear();

    HostControllerTestPeer::switchDisplay(*host, "a", 1);
    const int now = captureOf("a");
    ASSERT_GE(now, 0);
    EXPECT_NE(now, old);
    EXPECT_TRUE(streaming("a"));
    EXPECT_EQ(displayOf("a"), 1);
    EXPECT_FALSE(entry(0));  // its only viewer left: the old display's capture stopped
    ASSERT_TRUE(entry(1));
    EXPECT_EQ(entry(1)->captureId, now);
    EXPECT_EQ(entry(1)->refCount, 1);
    EXPECT_TRUE(hasTarget(now, "a"));
    EXPECT_FALSE(hasTarget(old, "a"));
    EXPECT_TRUE(capturesRunning(1));
    EXPECT_EQ(sharedCaptureId(), now);
    EXPECT_EQ(HostControllerTestPeer::capture(*host).sharedDisplayIndex, 1);
    EXPECT_EQ(HostControllerTestPeer::input(*host).defaultDisplay.load(), 1);
    EXPECT_EQ(HostControllerTestPeer::input(*host).injector.screenWidth(), kWidth1);
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_TRUE(s.udpTargetHost.empty());  // the viewer must announce its endpoint again
        EXPECT_EQ(s.udpTargetPort, 0);
        EXPECT_FALSE(s.udpRouteApplied);
        EXPECT_EQ(s.transportEpoch, 2u);
    });

    const auto messages = sent.of("a");
    ASSERT_EQ(sent.typesOf("a"), (std::vector<std::string>{"pipeline-reset", "screen-info", "screen-switched",
                                                           "use-encoded-video", "udp-endpoint"}));
    EXPECT_EQ(messages[0], json({{"type", "pipeline-reset"}}));
    EXPECT_EQ(messages[1],
              json({{"type", "screen-info"}, {"width", kWidth1}, {"height", kHeight1}, {"scaleFactor", 1}, {"platform", "mac"}}));
    EXPECT_EQ(messages[2], json({{"type", "screen-switched"}, {"activeIndex", 1}}));
    EXPECT_EQ(messages[3], json({{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", kWidth1}, {"height", kHeight1}}));
    const int localPort = messages[4].value("localPort", 0);
    EXPECT_GT(localPort, 0);
    // The next epoch comes with a key of its own: nothing sealed for the old route opens under it.
    json endpoint = messages[4];
    const auto key = quorvin::test::mediaKeyOf(endpoint);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->epoch, 2u);
    ASSERT_TRUE(firstKey);
    EXPECT_NE(key->key, firstKey->key);
    EXPECT_NE(key->salt, firstKey->salt);
    expectLoopbackEndpoint(endpoint, localPort, 2);
}

TEST_F(CapturePipelineTest, SwitchingOneOfTwoViewersLeavesTheOtherOnTheOldCapture) {
    addViewer("a");
    addViewer("b");
    HostControllerTestPeer::pipeline(*host).start("a");
    HostControllerTestPeer::pipeline(*host).start("b");
    const int old = captureOf("a");
    sent.clear();

    HostControllerTestPeer::switchDisplay(*host, "a", 1);
    EXPECT_EQ(displayOf("a"), 1);
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->captureId, old);
    EXPECT_EQ(entry(0)->refCount, 1);
    EXPECT_TRUE(hasTarget(old, "b"));
    EXPECT_FALSE(hasTarget(old, "a"));
    EXPECT_TRUE(hasTarget(captureOf("a"), "a"));
    EXPECT_EQ(sharedCaptureId(), old);
    EXPECT_EQ(HostControllerTestPeer::input(*host).defaultDisplay.load(), 0);
    EXPECT_TRUE(capturesRunning(2));
    EXPECT_TRUE(sent.of("b").empty());
}

// ---- races: every unwind gives back exactly what it took ------------------------------------------

TEST_F(CapturePipelineTest, AStartGivesBackWhatItTookWhenItsSessionGoesDuringTheCaptureStart) {
    struct Case {
        const char* name;
        std::function<void(HostController&, const std::string&)> meanwhile;
        bool sessionRemains;
    };
    const Case cases[] = {
        {"session removed", [](HostController& h, const std::string& id) { HostControllerTestPeer::teardown(h).removeSession(id); }, false},
        {"session stopped", [](HostController& h, const std::string& id) { HostControllerTestPeer::pipeline(h).stop(id); }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "gone-" + std::to_string(n++);
        addViewer(id);
        gate->close();
        const int before = gate->entered();
        std::thread start([&] { HostControllerTestPeer::pipeline(*host).start(id); });
        ASSERT_TRUE(gate->waitEntered(before + 1)) << c.name;
        c.meanwhile(*host, id);
        gate->open();
        start.join();

        EXPECT_EQ(registrySize(), 0u) << c.name;
        EXPECT_TRUE(capturesRunning(0)) << c.name;
        EXPECT_EQ(sharedCaptureId(), -1) << c.name;
        EXPECT_TRUE(sent.of(id).empty()) << c.name;
        if (!c.sessionRemains) {
            EXPECT_FALSE(host->getSession(id)) << c.name;
            continue;
        }
        EXPECT_FALSE(streaming(id)) << c.name;
        EXPECT_EQ(captureOf(id), -1) << c.name;
        // Nothing is left claimed: the next start runs.
        HostControllerTestPeer::pipeline(*host).start(id);
        EXPECT_TRUE(streaming(id)) << c.name;
        HostControllerTestPeer::pipeline(*host).stop(id);
        EXPECT_EQ(registrySize(), 0u) << c.name;
    }
}

TEST_F(CapturePipelineTest, ASecondStartDuringTheFirstTakesNothing) {
    addViewer("a");
    gate->close();
    std::thread first([&] { HostControllerTestPeer::pipeline(*host).start("a"); });
    ASSERT_TRUE(gate->waitEntered(1));
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        HostControllerTestPeer::pipeline(*host).start("a");
        secondReturned = true;
    });
    // It neither waits for the first one's capture start nor takes a reference of its own.
    const bool returnedWhileTheFirstWaits = eventually([&] { return secondReturned.load(); });
    gate->open();
    first.join();
    second.join();
    EXPECT_TRUE(returnedWhileTheFirstWaits);
    EXPECT_EQ(gate->entered(), 1);
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 1);
    EXPECT_EQ(countType(sent.of("a"), "udp-endpoint"), 1u);
    EXPECT_TRUE(streaming("a"));
}

TEST_F(CapturePipelineTest, AStartStoppedDuringStunTellsTheViewerNothing) {
    addViewer("a");
    stun.hold();
    std::thread start([&] { HostControllerTestPeer::pipeline(*host).start("a"); });
    ASSERT_TRUE(stun.waitForRequests(1));
    HostControllerTestPeer::pipeline(*host).stop("a");
    stun.release();
    start.join();
    EXPECT_TRUE(sent.of("a").empty());
    EXPECT_FALSE(streaming("a"));
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
}

TEST_F(CapturePipelineTest, AStartSwitchedDuringStunLeavesTheAnnouncementToTheSwitch) {
    addViewer("a");
    stun.hold();
    std::thread start([&] { HostControllerTestPeer::pipeline(*host).start("a"); });
    ASSERT_TRUE(stun.waitForRequests(1));
    std::thread move([&] { HostControllerTestPeer::switchDisplay(*host, "a", 1); });
    ASSERT_TRUE(stun.waitForRequests(2));  // the switch's own exchange, on its new target
    stun.release();
    start.join();
    move.join();
    EXPECT_EQ(sent.typesOf("a"), (std::vector<std::string>{"pipeline-reset", "screen-info", "screen-switched",
                                                          "use-encoded-video", "udp-endpoint"}));
    EXPECT_EQ(sent.of("a").back().value("transportEpoch", 0), 2);
    EXPECT_EQ(displayOf("a"), 1);
    EXPECT_FALSE(entry(0));
    EXPECT_EQ(entry(1)->refCount, 1);
}

TEST_F(CapturePipelineTest, ASwitchThatCannotCompleteLeavesTheSessionIdleWithNothingHeld) {
    struct Case {
        const char* name;
        bool gated;  // act while the new display's capture starts
        std::function<void(CapturePipelineTest&, const std::string&)> act;
        bool sessionRemains;
        const char* error;  // told to the host user, or nullptr
    };
    const Case cases[] = {
        {"the new capture cannot start", false,
         [](CapturePipelineTest& t, const std::string&) {
             auto script = t.synthetic->script();
             script.failStart = true;
             t.synthetic->setScript(script);
         },
         true, "Display switch capture failed"},
        {"stopped while the new capture starts", true,
         [](CapturePipelineTest& t, const std::string& id) { HostControllerTestPeer::pipeline(*t.host).stop(id); }, true, nullptr},
        {"removed while the new capture starts", true,
         [](CapturePipelineTest& t, const std::string& id) { HostControllerTestPeer::teardown(*t.host).removeSession(id); }, false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SetUp();
        quorvin::test::Recorder errors;
        host->onError = [&errors](const std::string& text) { errors.add(text); };
        const std::string id = "unwind-" + std::to_string(n++);
        addViewer(id);
        HostControllerTestPeer::pipeline(*host).start(id);
        ASSERT_TRUE(streaming(id)) << c.name;
        sent.clear();
        if (c.gated) {
            gate->close();
            const int before = gate->entered();
            std::thread move([&] { HostControllerTestPeer::switchDisplay(*host, id, 1); });
            ASSERT_TRUE(gate->waitEntered(before + 1)) << c.name;
            c.act(*this, id);
            gate->open();
            move.join();
        } else {
            c.act(*this, id);
            HostControllerTestPeer::switchDisplay(*host, id, 1);
        }
        EXPECT_EQ(registrySize(), 0u) << c.name;
        EXPECT_TRUE(capturesRunning(0)) << c.name;
        EXPECT_EQ(sharedCaptureId(), -1) << c.name;  // it was the host's shared capture
        EXPECT_EQ(sent.typesOf(id), std::vector<std::string>{"pipeline-reset"}) << c.name;
        EXPECT_EQ(errors.events(), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{}) << c.name;
        if (c.sessionRemains) {
            withSession(*host, id, [&](ViewerSession& s) {
                EXPECT_FALSE(s.streaming.load()) << c.name;
                EXPECT_EQ(s.captureId, -1) << c.name;
                EXPECT_FALSE(s.captureOpInFlight) << c.name;
            });
        }
        host->onError = nullptr;
    }
}

TEST_F(CapturePipelineTest, StartsStopsAndSwitchesFromSeveralThreadsLeaveNothingBehind) {
    const std::vector<std::string> ids = {"r0", "r1", "r2"};
    for (const auto& id : ids) addViewer(id);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(20240 + t);
            for (int i = 0; i < 20; ++i) {
                const std::string& id = ids[rng() % ids.size()];
                switch (rng() % 3) {
                    case 0:
                        HostControllerTestPeer::pipeline(*host).start(id);
                        break;
                    case 1:
                        HostControllerTestPeer::pipeline(*host).stop(id);
                        break;
                    default:
                        HostControllerTestPeer::switchDisplay(*host, id, static_cast<int>(rng() % 2));
                        break;
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    // In between, the books agree: every streaming session has its target in its display's
    // capture, and each display's count is the number of sessions streaming on it.
    std::map<int, int> streamingOn;
    for (const auto& id : ids) {
        if (!streaming(id)) {
            EXPECT_EQ(captureOf(id), -1) << id;
            continue;
        }
        const int d = displayOf(id);
        ++streamingOn[d];
        ASSERT_TRUE(entry(d)) << id;
        EXPECT_EQ(captureOf(id), entry(d)->captureId) << id;
        EXPECT_TRUE(hasTarget(captureOf(id), id)) << id;
    }
    for (int d : {0, 1}) {
        const auto e = entry(d);
        EXPECT_EQ(e ? e->refCount : 0, streamingOn[d]) << "display " << d;
    }

    for (const auto& id : ids) HostControllerTestPeer::pipeline(*host).stop(id);
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
    EXPECT_EQ(sharedCaptureId(), -1);
    for (const auto& id : ids) {
        withSession(*host, id, [&](ViewerSession& s) {
            EXPECT_FALSE(s.streaming.load()) << id;
            EXPECT_EQ(s.captureId, -1) << id;
            EXPECT_FALSE(s.captureOpInFlight) << id;
        });
    }
}

// ---- what was mended --------------------------------------------------------------------------

TEST_F(CapturePipelineTest, ASwitchGivesSoundBackOnlyToASessionThatWasListening) {
    addViewer("listening");
    addViewer("silent");
    HostControllerTestPeer::pipeline(*host).start("listening");
    HostControllerTestPeer::pipeline(*host).start("silent");
    HostControllerTestPeer::audio(*host).sharedCapture() = std::make_unique<RunningAudio>();
    ASSERT_TRUE(HostControllerTestPeer::audio(*host).sharedCapture()->start());
    host->toggleAudioMute("listening");  // muted ...
    host->toggleAudioMute("listening");  // ... and unmuted: its sender is an audio target
    ASSERT_EQ(HostControllerTestPeer::audio(*host).sharedCapture()->targetCount(), 1u);

    HostControllerTestPeer::switchDisplay(*host, "silent", 1);
    EXPECT_EQ(HostControllerTestPeer::audio(*host).sharedCapture()->targetCount(), 1u);
    EXPECT_EQ(HostControllerTestPeer::audio(*host).sharedCapture()->targetIds(), std::vector<std::string>{"listening"});

    HostControllerTestPeer::switchDisplay(*host, "listening", 1);
    EXPECT_EQ(HostControllerTestPeer::audio(*host).sharedCapture()->targetCount(), 1u);
    EXPECT_EQ(HostControllerTestPeer::audio(*host).sharedCapture()->targetIds(), std::vector<std::string>{"listening"});

    host->toggleAudioMute("listening");  // the host user mutes it
    HostControllerTestPeer::switchDisplay(*host, "listening", 0);
    EXPECT_EQ(HostControllerTestPeer::audio(*host).sharedCapture()->targetCount(), 0u);
}

TEST_F(CapturePipelineTest, TheSharedCaptureMovesOnlyUnderTheSessionTableLock) {
    std::mutex m;
    std::vector<std::string> unlocked;
    size_t writes = 0;
    quorvin::host::PipelineProbe probe;
    probe.onSharedCapture = [&](int id, int display) {
        // Another thread gets the table lock only when the writing thread does not hold it.
        auto& table = HostControllerTestPeer::sessions(*host).mutex;
        const bool free = std::async(std::launch::async, [&table] {
                              if (!table.try_lock()) return false;
                              table.unlock();
                              return true;
                          }).get();
        std::lock_guard<std::mutex> lock(m);
        ++writes;
        if (free) unlocked.push_back(std::to_string(id) + "@" + std::to_string(display));
    };
    quorvin::host::setPipelineProbe(probe);

    addViewer("a");
    addViewer("b");
    HostControllerTestPeer::pipeline(*host).start("a");
    HostControllerTestPeer::pipeline(*host).start("b");
    HostControllerTestPeer::switchDisplay(*host, "a", 1);
    HostControllerTestPeer::pipeline(*host).stop("b");  // the last viewer of the shared display
    HostControllerTestPeer::switchDisplay(*host, "a", 0);
    HostControllerTestPeer::pipeline(*host).stop("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    host->stop();
    quorvin::host::setPipelineProbe({});

    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(writes, 4u);
    EXPECT_TRUE(unlocked.empty()) << unlocked.front();
}

TEST_F(CapturePipelineTest, TheViewersEndpointBecomesTheDestinationOnlyWhereTheViewerIsKnown) {
    addViewer("a");  // the server saw it at 127.0.0.1
    HostControllerTestPeer::pipeline(*host).start("a");
    auto target = [&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const ViewerSession& s = record("a");
        return std::make_pair(s.udpTargetHost + ":" + std::to_string(s.udpTargetPort), s.udpRouteApplied);
    };
    // A third party's address, however it is announced, is never aimed at.
    HostControllerTestPeer::controlMessage(*host, "a", {{"type", "udp-endpoint-ack"},
                                            {"address", "198.51.100.9"},
                                            {"port", 40000},
                                            {"localAddress", "10.9.8.7"},
                                            {"localPort", 40001},
                                            {"transportEpoch", 1}});
    HostControllerTestPeer::controlMessage(*host, "a",
                                           {{"type", "udp-ready"}, {"ip", "198.51.100.9"}, {"port", 40000}});
    HostControllerTestPeer::controlMessage(*host, "a", {{"type", "udp-viewer-ready"}});
    EXPECT_EQ(target(), std::make_pair(std::string(":0"), false));

    // Its own address is taken only for the current transport epoch, and even then only once
    // that port has answered (test_udp_route.cpp): announcing it is not enough.
    json own = {{"type", "udp-endpoint-ack"}, {"address", "127.0.0.1"}, {"port", 40002}, {"transportEpoch", 7}};
    HostControllerTestPeer::controlMessage(*host, "a", own);
    EXPECT_EQ(target(), std::make_pair(std::string(":0"), false));
    own["transportEpoch"] = 1;
    HostControllerTestPeer::controlMessage(*host, "a", own);
    EXPECT_EQ(target(), std::make_pair(std::string(":0"), false));
    // A redirection elsewhere is refused as well.
    HostControllerTestPeer::controlMessage(*host, "a",
                                           {{"type", "udp-ready"}, {"ip", "203.0.113.50"}, {"port", 40000}});
    EXPECT_EQ(target(), std::make_pair(std::string(":0"), false));
}

// A refused recording is the host user's to hear of, and not the run's recording: once its
// folder exists the next viewer's stream records, and so does the setting switched on while a
// viewer streams. (Every refusal and the setting's cases at the start's seam:
// test_automatic_recording_seam.cpp.)
TEST_F(CapturePipelineTest, ARefusedAutomaticRecordingIsToldAndLeftToTheNextViewerOrTheSwitch) {
    std::mutex reportsMutex;
    std::vector<quorvin::RecordingReport> reports;
    host->onRecordingReport = [&](const quorvin::RecordingReport& r) {
        std::lock_guard<std::mutex> lock(reportsMutex);
        reports.push_back(r);
    };
    const auto reported = [&] {
        std::lock_guard<std::mutex> lock(reportsMutex);
        return reports;
    };
    AppSettings settings;
    settings.autoRecordSessions = true;
    settings.recordingSavePath = dir / "no-such-folder";
    settings.recordingDisplayIndex = -1;
    ASSERT_TRUE(settings.save());
    addViewer("a");
    addViewer("b");
    HostControllerTestPeer::pipeline(*host).start("a");  // the host's first capture: the recording is tried here
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].outcome, quorvin::RecordingReport::Outcome::FolderMissing);
    EXPECT_EQ(reported()[0].folder, settings.recordingSavePath);
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        EXPECT_FALSE(HostControllerTestPeer::recording(*host).active);
        EXPECT_EQ(HostControllerTestPeer::recording(*host).captureId, -1);
        EXPECT_EQ(HostControllerTestPeer::recording(*host).displayIndex, 0);  // a negative setting records display 0
    }
    EXPECT_TRUE(capturesRunning(1));  // no recording capture beside the shared one

    // The folder made, the next viewer's stream (the host without a capture again) records.
    HostControllerTestPeer::pipeline(*host).stop("a");
    std::filesystem::create_directories(settings.recordingSavePath);
    HostControllerTestPeer::pipeline(*host).start("b");
    ASSERT_EQ(reported().size(), 2u);
    EXPECT_EQ(reported()[1].outcome, quorvin::RecordingReport::Outcome::Started);
    EXPECT_TRUE(capturesRunning(2));
    host->stop();
    EXPECT_TRUE(capturesRunning(0));
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(settings.recordingSavePath)) {
        files += e.path().extension() == ".mp4";
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(CapturePipelineTest, TheAutomaticRecordingSwitchedOnWhileAViewerStreamsStartsThen) {
    AppSettings settings;
    settings.autoRecordSessions = false;
    settings.recordingSavePath = dir.path();
    ASSERT_TRUE(settings.save());
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    ASSERT_TRUE(capturesRunning(1));
    settings.autoRecordSessions = true;
    ASSERT_TRUE(settings.save());
    host->recordingSettingsChanged();  // as the Settings page does when the switch goes on
    const auto recordingId = [&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::recording(*host).active ? HostControllerTestPeer::recording(*host).captureId : -1;
    };
    ASSERT_TRUE(eventually([&] { return recordingId() >= 0; }));
    EXPECT_TRUE(CaptureIsRecording(recordingId()));
    EXPECT_TRUE(capturesRunning(2));
}

TEST_F(CapturePipelineTest, TheAutomaticRecordingHasACaptureOfItsOwnAndSpansEveryViewerUntilTheHostStops) {
    AppSettings settings;
    settings.autoRecordSessions = true;
    settings.recordingSavePath = dir.path();
    settings.recordingDisplayIndex = 1;
    ASSERT_TRUE(settings.save());
    addViewer("a");
    addViewer("b");
    HostControllerTestPeer::pipeline(*host).start("a");
    int recordingId = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        EXPECT_TRUE(HostControllerTestPeer::recording(*host).active);
        EXPECT_EQ(HostControllerTestPeer::recording(*host).displayIndex, 1);
        recordingId = HostControllerTestPeer::recording(*host).captureId;
    }
    ASSERT_GE(recordingId, 0);
    EXPECT_NE(recordingId, captureOf("a"));
    EXPECT_TRUE(CaptureIsRecording(recordingId));
    EXPECT_TRUE(capturesRunning(2));
    auto muxedAtLeast = [&](uint32_t n) {
        return eventually([&] {
            synthetic->deliver();
            return CaptureGetRecordingTelemetry(recordingId).videoSamplesMuxed >= n;
        });
    };
    ASSERT_TRUE(muxedAtLeast(5));
    // The last viewer leaving does not end it: the recording and its capture go on with nobody
    // watching, and the next viewer's session lands in the same file.
    HostControllerTestPeer::pipeline(*host).stop("a");
    EXPECT_TRUE(CaptureIsRecording(recordingId));
    EXPECT_TRUE(capturesRunning(1));
    const uint32_t afterFirst = CaptureGetRecordingTelemetry(recordingId).videoSamplesMuxed;
    HostControllerTestPeer::pipeline(*host).start("b");
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        EXPECT_EQ(HostControllerTestPeer::recording(*host).captureId, recordingId);  // no second recording
    }
    EXPECT_TRUE(capturesRunning(2));
    ASSERT_TRUE(muxedAtLeast(afterFirst + 5));
    HostControllerTestPeer::pipeline(*host).stop("b");
    EXPECT_TRUE(CaptureIsRecording(recordingId));
    host->stop();
    EXPECT_TRUE(capturesRunning(0));
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".mp4") files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("quorvin_", 0), 0u);
    const auto r = quorvin::test::mp4::play(files[0].string());
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoStreams, 1);
    EXPECT_EQ(r.width, kWidth1);
    EXPECT_GE(r.videoFrames, static_cast<int>(afterFirst) + 5);  // both viewers' sessions
    EXPECT_EQ(r.decodeErrors, 0);
}

// The process log is set up before any test's fixture changes the folders: a first use inside
// a fixture would leave its folder behind when the fixture gives the environment back, and later
// tests would read another file than the logger writes.
class ProcessLogFirst : public ::testing::Environment {
public:
    void SetUp() override { (void)quorvin::test::ProcessLog::get(); }
};
[[maybe_unused]] ::testing::Environment* const kProcessLogFirst =
    ::testing::AddGlobalTestEnvironment(new ProcessLogFirst);

// A viewer's own display capture that records ends its recording with its last viewer, in the
// order of a stop (a finished file), and says so.
TEST_F(CapturePipelineTest, AViewersOwnDisplayCaptureThatRecordsEndsItsRecordingWithTheLastViewer) {
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    const int id = captureOf("a");
    ASSERT_GE(id, 0);
    const std::string path = dir / "own.mp4";
    ASSERT_TRUE(CaptureStartRecording(id, path));
    ASSERT_TRUE(eventually([&] {
        synthetic->deliver();
        return CaptureGetRecordingTelemetry(id).videoSamplesMuxed >= 3;
    }));
    quorvin::test::ProcessLog::get().mark();
    HostControllerTestPeer::pipeline(*host).stop("a");
    EXPECT_TRUE(capturesRunning(0));
    const std::string log = quorvin::test::ProcessLog::get().sinceMark();
    EXPECT_NE(log.find("Recording stopped (last viewer disconnected)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Recording stopped (via CaptureStop)"), std::string::npos) << log;
    const auto r = quorvin::test::mp4::play(path);
    ASSERT_TRUE(r.opened);
    EXPECT_GE(r.videoFrames, 3);
    EXPECT_EQ(r.decodeErrors, 0);
}

TEST_F(CapturePipelineTest, AnAutomaticRecordingThatCannotStartLeavesNoFlagAndNoCapture) {
    // The recording's own encoder refuses (the viewers' encoders open as usual).
    quorvin::test::refuseRecordingEncoders();
    AppSettings settings;
    settings.autoRecordSessions = true;
    settings.recordingSavePath = dir.path();
    ASSERT_TRUE(settings.save());
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    quorvin::media::installVideoEncoderFactory(nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        EXPECT_FALSE(HostControllerTestPeer::recording(*host).active);
        EXPECT_EQ(HostControllerTestPeer::recording(*host).captureId, -1);
    }
    EXPECT_TRUE(streaming("a"));
    EXPECT_TRUE(capturesRunning(1));
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".mp4");
}

// ---- the whole road ---------------------------------------------------------------------------

TEST_F(CapturePipelineTest, AGreetedSessionStreamsTheScreenToTheViewersAnnouncedEndpoint) {
    // The host end's events reach the controller as for a joined peer; it opens before the
    // session exists, so the greeting below is the only one.
    quorvin::test::LoopbackChannels loop([&](DataChannelManager& channels) {
        HostControllerTestPeer::installSessionCallbacks(*host, "v", channels);
    });
    ASSERT_TRUE(loop.waitOpen());
    // No address from the server this time: the session's ICE pair is what vouches for 127.0.0.1.
    quorvin::test::addSession(*host, "v");
    withSession(*host, "v", [&](ViewerSession& s) { s.channels = loop.takeHostEnd(); });
    HostControllerTestPeer::greet(*host, "v");

    // The viewer hears where its stream comes from ...
    json endpoint;
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : loop.received()) {
            if (m.value("type", "") == "udp-endpoint") endpoint = m;
        }
        return !endpoint.is_null();
    }));
    const int hostPort = endpoint.value("localPort", 0);
    ASSERT_GT(hostPort, 0);
    EXPECT_EQ(endpoint.value("address", ""), "127.0.0.1");

    // ... and answers with its receiver's endpoint, as a viewer does.
    uint16_t viewerPort = 0;
    const int fd = quorvin::test::openStampedLoopbackSocket(viewerPort, 1 << 21);
    ASSERT_GE(fd, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{fd};
    loop.viewerSend({{"type", "udp-endpoint-ack"},
                     {"address", "127.0.0.1"},
                     {"port", viewerPort},
                     {"localAddress", "127.0.0.1"},
                     {"localPort", viewerPort},
                     {"transportEpoch", endpoint.value("transportEpoch", 0)}});
    loop.viewerSend({{"type", "udp-viewer-ready"}});
    // The receiver answers the host's punches, as the viewer's does; only then is it streamed to.
    const sockaddr_in hostAddr = quorvin::test::loopback(static_cast<uint16_t>(hostPort));
    const auto key = quorvin::test::mediaKeyOf(endpoint);
    ASSERT_TRUE(key) << endpoint.dump();
    quorvin::test::PunchAnswerer viewerSeal(*key);
    ASSERT_TRUE(eventually([&] {
        uint8_t punch[64];
        for (ssize_t n; (n = ::recv(fd, punch, sizeof(punch), MSG_DONTWAIT)) >= 0;) {
            viewerSeal.answerOn(fd, {punch, static_cast<size_t>(n)}, hostAddr);
        }
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record("v").udpRouteApplied;
    }));

    // Frames on demand until the viewer's FEC decoder has put a whole keyframe together.
    std::vector<quorvin::FinalizedFrame> frames;
    quorvin::FecDecoder decoder;
    decoder.setCallbacks([&frames](quorvin::FinalizedFrame&& f) { frames.push_back(std::move(f)); }, nullptr, nullptr);
    std::vector<uint8_t> buf(2048);
    quorvin::test::Opener viewerOpen(*key);
    // A listener on the route sees the datagrams as they travel: not one carries the stream's
    // start code (a start code and the NAL type of a parameter set or a picture), which the
    // opened ones do.
    const auto hasStartCode = [](std::span<const uint8_t> d) {
        for (size_t i = 0; i + 5 <= d.size(); ++i) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1 &&
                ((d[i + 4] & 0x1F) == 7 || (d[i + 4] & 0x1F) == 5 || (d[i + 4] & 0x1F) == 1)) {
                return true;
            }
        }
        return false;
    };
    int wireStartCodes = 0, plainStartCodes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames.empty() && std::chrono::steady_clock::now() < deadline) {
        synthetic->deliver();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            // Everything of the stream arrives sealed under the route's key; opened, media
            // datagrams only: the 32-byte header, and neither a probe nor a hole punch.
            const std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(n));
            wireStartCodes += hasStartCode(wire);
            const auto plain = viewerOpen.open(wire);
            if (!plain) continue;
            plainStartCodes += hasStartCode(*plain);
            if (plain->size() > 32 && (*plain)[0] != 0xFE) decoder.feedPacket(plain->data(), plain->size());
        }
        decoder.tick();
    }
    ASSERT_FALSE(frames.empty()) << "no frame reached the viewer's endpoint";
    EXPECT_GT(plainStartCodes, 0);
    EXPECT_EQ(wireStartCodes, 0) << "the stream is readable on the route";
    const quorvin::FinalizedFrame& first = frames.front();
    EXPECT_TRUE(first.isKeyframe);
    EXPECT_EQ(first.width, kWidth0);
    EXPECT_EQ(first.height, kHeight0);
    ASSERT_GE(first.data.size(), 4u);
    // An H.264 access unit in Annex B form.
    EXPECT_TRUE((first.data[0] == 0 && first.data[1] == 0 && first.data[2] == 1) ||
                (first.data[0] == 0 && first.data[1] == 0 && first.data[2] == 0 && first.data[3] == 1));
    host->stop();
}

// A rebuilt pipeline moves the session to a new transport epoch, and its route gets a new key
// with the new endpoint: the viewer that takes it up (and answers the new punches under it)
// keeps its picture, nothing sent after the rebuild opens under the earlier key, and nothing
// sent before it opens under the new one.
TEST_F(CapturePipelineTest, ARebuiltRouteIsKeyedAnewAndKeepsItsPicture) {
    DisplayModesTestPeer::state(*host).rebuildSettleMs.store(0);
    quorvin::test::LoopbackChannels loop([&](DataChannelManager& channels) {
        HostControllerTestPeer::installSessionCallbacks(*host, "v", channels);
    });
    ASSERT_TRUE(loop.waitOpen());
    quorvin::test::addSession(*host, "v");
    withSession(*host, "v", [&](ViewerSession& s) { s.channels = loop.takeHostEnd(); });
    HostControllerTestPeer::greet(*host, "v");

    uint16_t viewerPort = 0;
    const int fd = quorvin::test::openStampedLoopbackSocket(viewerPort, 1 << 21);
    ASSERT_GE(fd, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{fd};
    std::vector<uint8_t> buf(2048);

    // The newest "udp-endpoint" of `epoch` once it came.
    const auto endpointOf = [&](uint32_t epoch) {
        json endpoint;
        EXPECT_TRUE(eventually([&] {
            for (const auto& m : loop.received()) {
                if (m.value("type", "") == "udp-endpoint" && m.value("transportEpoch", 0u) == epoch) endpoint = m;
            }
            return !endpoint.is_null();
        })) << "no endpoint of epoch " << epoch;
        return endpoint;
    };
    // Answers the endpoint as the viewer does and the host's punches under its key, until the
    // host streams here.
    const auto answer = [&](const json& endpoint, const quorvin::MediaKey& key) {
        loop.viewerSend({{"type", "udp-endpoint-ack"},
                         {"address", "127.0.0.1"},
                         {"port", viewerPort},
                         {"localAddress", "127.0.0.1"},
                         {"localPort", viewerPort},
                         {"transportEpoch", endpoint.value("transportEpoch", 0)}});
        loop.viewerSend({{"type", "udp-viewer-ready"}});
        const sockaddr_in hostAddr = quorvin::test::loopback(static_cast<uint16_t>(endpoint.value("localPort", 0)));
        quorvin::test::PunchAnswerer viewerSeal(key);
        return eventually([&] {
            uint8_t punch[64];
            for (ssize_t n; (n = ::recv(fd, punch, sizeof(punch), MSG_DONTWAIT)) >= 0;) {
                viewerSeal.answerOn(fd, {punch, static_cast<size_t>(n)}, hostAddr);
            }
            std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
            return record("v").udpRouteApplied;
        });
    };
    struct Received {
        std::vector<quorvin::FinalizedFrame> keyframes;
        std::vector<std::vector<uint8_t>> sealed;  // every datagram that opened, as it travelled
        int openedUnderOther = 0;                  // ... and of those, how many the other key opens
    };
    // Frames on demand until the viewer's decoder has put a keyframe together from what opens
    // under `key`; `other` judges every datagram too.
    const auto receiveKeyframe = [&](const quorvin::MediaKey& key, const quorvin::MediaKey* other) {
        Received got;
        quorvin::FecDecoder decoder;
        decoder.setCallbacks(
            [&got](quorvin::FinalizedFrame&& f) {
                if (f.isKeyframe) got.keyframes.push_back(std::move(f));
            },
            nullptr, nullptr);
        quorvin::test::Opener open(key);
        std::optional<quorvin::test::Opener> otherOpen;
        if (other) otherOpen.emplace(*other);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.keyframes.empty() && std::chrono::steady_clock::now() < deadline) {
            synthetic->deliver();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
                const std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(n));
                if (otherOpen && otherOpen->open(wire)) ++got.openedUnderOther;
                const auto plain = open.open(wire);
                if (!plain) continue;
                got.sealed.emplace_back(wire.begin(), wire.end());
                if (plain->size() > 32 && (*plain)[0] != 0xFE) decoder.feedPacket(plain->data(), plain->size());
            }
            decoder.tick();
        }
        return got;
    };

    const json first = endpointOf(1);
    const auto firstKey = quorvin::test::mediaKeyOf(first);
    ASSERT_TRUE(firstKey) << first.dump();
    ASSERT_TRUE(answer(first, *firstKey));
    const Received before = receiveKeyframe(*firstKey, nullptr);
    ASSERT_FALSE(before.keyframes.empty()) << "no picture before the rebuild";

    DisplayModesTestPeer::rebuild(*host, "");
    const json second = endpointOf(2);
    const auto secondKey = quorvin::test::mediaKeyOf(second);
    ASSERT_TRUE(secondKey) << second.dump();
    EXPECT_NE(secondKey->key, firstKey->key);
    EXPECT_NE(secondKey->salt, firstKey->salt);
    ASSERT_TRUE(answer(second, *secondKey)) << "the rebuilt route was not confirmed under its new key";
    const Received after = receiveKeyframe(*secondKey, &*firstKey);
    ASSERT_FALSE(after.keyframes.empty()) << "the picture did not come back under the new key";
    EXPECT_EQ(after.keyframes.front().width, kWidth0);
    EXPECT_EQ(after.openedUnderOther, 0) << "a datagram of the rebuilt route opened under the earlier key";

    // What the earlier route sent, replayed after the rebuild, never opens under the new key.
    quorvin::test::Opener rebuilt(*secondKey);
    ASSERT_FALSE(before.sealed.empty());
    for (const auto& d : before.sealed) EXPECT_FALSE(rebuilt.open(d));
    host->stop();
}

// The connection's verdict that the viewer is gone (its "lost", or this side's own grace run
// out after this process was stopped) ends the stream at that moment: the session's target
// takes no frame once the verdict is in, before its teardown reaches the capture, and the
// session then ends.
TEST_F(CapturePipelineTest, TheConnectionsVerdictStopsTheSessionsFramesAtOnceAndEndsIt) {
    // Session ends are de-duplicated process-wide for a while: an id of its own per run.
    static std::atomic<int> run{0};
    const std::string id = "verdict-" + std::to_string(run.fetch_add(1));
    ASSERT_GT(startAndReadMediaPort(id), 0);
    uint16_t viewerPort = 0;
    const int viewer = quorvin::test::openLoopbackSocket(viewerPort);
    ASSERT_GE(viewer, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeViewer{viewer};
    DataChannelManager* channels = nullptr;
    int captureId = -1;
    withSession(*host, id, [&](ViewerSession& s) {
        channels = s.channels.get();
        captureId = s.captureId;
        s.udpTargetHost = "127.0.0.1";
        s.udpTargetPort = viewerPort;
        CaptureSetUdpTargetAddr(s.captureId, id, "127.0.0.1", viewerPort);
    });
    ASSERT_NE(channels, nullptr);
    HostControllerTestPeer::installSessionCallbacks(*host, id, *channels);
    const auto mediaArrived = [&] {
        uint8_t buf[2048];
        bool media = false;
        for (ssize_t n; (n = ::recv(viewer, buf, sizeof(buf), MSG_DONTWAIT)) >= 0;) media = media || n > 32;
        return media;
    };
    ASSERT_TRUE(eventually([&] {
        synthetic->deliver();
        return mediaArrived();
    })) << "the session streams before the verdict";

    channels->onConnectionStateChanged("disconnected");
    const CaptureTargetInfo info = CaptureGetTargetInfo(captureId, id);
    EXPECT_TRUE(!info.found || info.paused) << "the target still takes frames after the verdict";
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::sessions(*host).byId.count(id) == 0;
    })) << "the session ends";
}
