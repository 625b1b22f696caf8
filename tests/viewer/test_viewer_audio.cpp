// The host's sound on the viewer: the "audio-started" format check, the device list, the player
// swapped while the receive thread feeds it, and a whole run on 127.0.0.1 (quorvin-server, a
// real host controller capturing the scripted system-audio source, the viewer playing into the
// scripted sink) in which the viewer hears the host after "request-audio" and silence after
// "stop-audio".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/switches.h"
#include "media/audio_test_support.h"
#include "platform/audio_sink.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "platform/system_audio_source.h"
#include "support/server_process.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "viewer/host_audio.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::platform::headless::ScriptedAudioSink;
using quorvin::platform::headless::ScriptedAudioSource;
using quorvin::test::HostSide;
using quorvin::test::kNowhereUrl;
using quorvin::test::pumpUntil;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
namespace audio = quorvin::test::audio;
using Peer = ViewerControllerTestPeer;

namespace {

// The viewer's sound output for the object's lifetime.
struct ScopedSink {
    std::shared_ptr<ScriptedAudioSink> sink = std::make_shared<ScriptedAudioSink>();
    ScopedSink() { quorvin::platform::installAudioSink(sink); }
    ~ScopedSink() { quorvin::platform::installAudioSink(nullptr); }
};

// A viewer "connected" to nowhere (its handlers run as in a connection), recording its sound
// callbacks.
struct AudioViewer {
    ViewerFolders folders;
    ScopedSink output;
    ViewerHarness h;
    ViewerController& v = *h.viewer;
    std::vector<std::vector<AudioDeviceInfo>> deviceLists;
    std::mutex devicesMutex;

    AudioViewer() {
        v.updateCallbacks([this](ViewerController::Callbacks& cb) {
            cb.onAudioPlaying = [this](bool playing) { h.rec.add("audio-playing:" + std::to_string(playing)); };
        });
        h.connect(kNowhereUrl, "123456789");
    }
    void listenForDevices() {
        v.updateCallbacks([this](ViewerController::Callbacks& cb) {
            cb.onAudioDevices = [this](const std::vector<AudioDeviceInfo>& devices) {
                std::lock_guard<std::mutex> lock(devicesMutex);
                deviceLists.push_back(devices);
            };
        });
    }
};

std::string formatText(const std::optional<quorvin::viewer_audio::AudioStartFormat>& f) {
    return f ? std::to_string(f->sampleRate) + "/" + std::to_string(f->channels) : "ignored";
}

}  // namespace

// ---- the messages --------------------------------------------------------------------------

TEST(ViewerAudioMessages, AudioStartedTakesOnlyWhatAnOpusDecoderCanPlay) {
    struct Case {
        json message;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {json::object(), "48000/2"},
        {{{"sampleRate", 48000}, {"channels", 2}}, "48000/2"},
        {{{"sampleRate", 8000}}, "8000/2"},
        {{{"sampleRate", 12000}, {"channels", 1}}, "12000/1"},
        {{{"sampleRate", 16000}}, "16000/2"},
        {{{"sampleRate", 24000}, {"channels", 1}}, "24000/1"},
        {{{"channels", 1}}, "48000/1"},
        {{{"sampleRate", 48000.0}}, "48000/2"},
        {{{"sampleRate", 44100}}, "ignored"},
        {{{"sampleRate", 0}}, "ignored"},
        {{{"sampleRate", -48000}}, "ignored"},
        {{{"sampleRate", 96000}}, "ignored"},
        {{{"sampleRate", 1e300}}, "ignored"},
        {{{"sampleRate", 4294967296.0 + 48000}}, "ignored"},
        {{{"sampleRate", "48000"}}, "ignored"},
        {{{"sampleRate", nullptr}}, "ignored"},
        {{{"channels", 0}}, "ignored"},
        {{{"channels", 3}}, "ignored"},
        {{{"channels", -1}}, "ignored"},
        {{{"channels", 255}}, "ignored"},
        {{{"channels", true}}, "ignored"},
        {{{"channels", json::array({2})}}, "ignored"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatText(quorvin::viewer_audio::parseAudioStarted(c.message)), c.expected) << c.message.dump();
    }
    EXPECT_EQ(formatText(quorvin::viewer_audio::parseAudioStarted(json::array())), "48000/2");
}

TEST(ViewerAudioMessages, StartedPlaysStoppedEndsAndAFormatNoDecoderTakesChangesNothing) {
    AudioViewer a;
    auto& sink = *a.output.sink;
    Peer::onDataChannelMessage(a.v, {{"type", "audio-started"}, {"sampleRate", 24000}, {"channels", 1}});
    EXPECT_EQ(sink.outputsOpen(), 1);
    EXPECT_EQ(sink.lastFormat().sampleRate, 24000);
    EXPECT_EQ(sink.lastFormat().channels, 1);
    EXPECT_TRUE(Peer::audio(a.v).hasPlayer());

    // The host's unchecked numbers would make a player that cannot decode: ignored, and the
    // player in place plays on.
    for (const json& bad : {json{{"type", "audio-started"}, {"sampleRate", 44100}},
                            json{{"type", "audio-started"}, {"channels", 6}},
                            json{{"type", "audio-started"}, {"sampleRate", "fast"}}}) {
        Peer::onDataChannelMessage(a.v, bad);
        EXPECT_EQ(sink.outputsOpen(), 1) << bad.dump();
        EXPECT_EQ(sink.lastFormat().sampleRate, 24000) << bad.dump();
    }
    EXPECT_EQ(a.h.withPrefix("audio-playing:"), std::vector<std::string>{"1"});

    // Every start replaces the player; the old output closes first.
    Peer::onDataChannelMessage(a.v, {{"type", "audio-started"}});
    EXPECT_EQ(sink.outputsOpen(), 1);
    EXPECT_EQ(sink.lastFormat().sampleRate, 48000);
    EXPECT_EQ(sink.lastFormat().channels, 2);

    Peer::onDataChannelMessage(a.v, {{"type", "audio-stopped"}});
    EXPECT_EQ(sink.outputsOpen(), 0);
    EXPECT_FALSE(Peer::audio(a.v).hasPlayer());
    EXPECT_EQ(a.h.withPrefix("audio-playing:"), (std::vector<std::string>{"1", "1", "0"}));

    // Disconnect takes the player away, and a start handled after it makes none.
    Peer::onDataChannelMessage(a.v, {{"type", "audio-started"}});
    ASSERT_EQ(sink.outputsOpen(), 1);
    a.v.disconnect();
    EXPECT_EQ(sink.outputsOpen(), 0);
    Peer::onDataChannelMessage(a.v, {{"type", "audio-started"}});
    EXPECT_EQ(sink.outputsOpen(), 0);
    EXPECT_FALSE(Peer::audio(a.v).hasPlayer());
    EXPECT_TRUE(Peer::unhandledHostMessageCounts(a.v).empty()) << "the sound messages are handled, not counted";
}

TEST(ViewerAudioMessages, TheDeviceListReachesTheWindowWithDefaultsForWhatIsMissing) {
    AudioViewer a;
    // Without the slot nothing is built.
    Peer::onDataChannelMessage(a.v, {{"type", "audio-devices"}, {"devices", json::array({{{"id", "x"}}})}});
    a.listenForDevices();
    Peer::onDataChannelMessage(
        a.v, {{"type", "audio-devices"},
              {"devices", json::array({{{"id", "system"}, {"name", "System Audio"}, {"isDefault", true}},
                                       {{"id", 7}, {"isDefault", "yes"}},
                                       "not a device",
                                       json::object()})}});
    Peer::onDataChannelMessage(a.v, {{"type", "audio-devices"}});
    Peer::onDataChannelMessage(a.v, {{"type", "audio-devices"}, {"devices", "none"}});
    json many = json::array();
    for (int i = 0; i < 200; ++i) many.push_back({{"id", std::to_string(i)}});
    Peer::onDataChannelMessage(a.v, {{"type", "audio-devices"}, {"devices", many}});

    std::lock_guard<std::mutex> lock(a.devicesMutex);
    ASSERT_EQ(a.deviceLists.size(), 4u);
    const auto& first = a.deviceLists[0];
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].id, "system");
    EXPECT_EQ(first[0].name, "System Audio");
    EXPECT_TRUE(first[0].isDefault);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(first[i].id, "") << i;
        EXPECT_EQ(first[i].name, "") << i;
        EXPECT_FALSE(first[i].isDefault) << i;
    }
    EXPECT_TRUE(a.deviceLists[1].empty());
    EXPECT_TRUE(a.deviceLists[2].empty());
    EXPECT_EQ(a.deviceLists[3].size(), quorvin::viewer_audio::kMaxAudioDevices);
}

// ---- the player and the receive thread -----------------------------------------------------

// At the playback's own seam: a player exists only while the connection runs, even when the
// connection stops between the start's two checks, and the stop reports whether it took one.
TEST(ViewerAudioPlayback, APlayerIsMadeOnlyWhileTheConnectionRunsAndTheStopSaysWhetherItTookOne) {
    ScopedSink output;
    std::atomic<int> runningChecks{0};
    std::atomic<int> stopAfterChecks{1000};
    std::vector<std::string> events;
    quorvin::viewer::HostAudio::Hooks hooks;
    hooks.connectionRunning = [&] { return ++runningChecks <= stopAfterChecks.load(); };
    hooks.devicesSlot = [] { return std::function<void(const std::vector<AudioDeviceInfo>&)>{}; };
    hooks.playing = [&](bool playing) { events.push_back(playing ? "playing" : "stopped"); };
    quorvin::viewer::HostAudio audio(hooks);

    audio.handleStarted({{"type", "audio-started"}});
    EXPECT_TRUE(audio.hasPlayer());
    EXPECT_EQ(output.sink->outputsOpen(), 1);
    EXPECT_TRUE(audio.stop());
    EXPECT_FALSE(audio.stop()) << "nothing left to take";
    EXPECT_EQ(output.sink->outputsOpen(), 0);

    // The connection ends while the player is being made: it is taken away again, unannounced.
    runningChecks = 0;
    stopAfterChecks = 1;
    audio.handleStarted({{"type", "audio-started"}});
    EXPECT_FALSE(audio.hasPlayer());
    EXPECT_EQ(output.sink->outputsOpen(), 0);
    // Already ended: none is made.
    runningChecks = 0;
    stopAfterChecks = 0;
    audio.handleStarted({{"type", "audio-started"}});
    EXPECT_FALSE(audio.hasPlayer());
    audio.handleDevices({{"type", "audio-devices"}, {"devices", json::array()}});  // no slot: nothing
    audio.handleStopped({{"type", "audio-stopped"}});
    EXPECT_EQ(events, (std::vector<std::string>{"playing", "stopped"}));
}

TEST(ViewerAudioPlayback, APlayerReplacedWhilePacketsArriveIsNeverFedAfterItWent) {
    AudioViewer a;
    auto& sink = *a.output.sink;
    // A host stand-in streaming a tone as audio datagrams through the receive thread, from the
    // endpoint it announces.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t selfLength = sizeof(self);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(self)), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength), 0);
    Peer::startUdpReceiver(a.v, "127.0.0.1", ntohs(self.sin_port), "", 0);
    const uint16_t port = a.v.receiver().localPort();
    ASSERT_NE(port, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<bool> sending{true};
    std::atomic<uint32_t> sent{0};
    std::thread host([&] {
        audio::PacketMaker packets(440.0);
        quorvin::test::Sealer sealer;  // as the host's target seals, under the key the viewer was given
        uint16_t seq = 0;
        // Paced well above real time, so packets keep arriving through every swap.
        while (sending.load()) {
            const auto datagram = sealer.seal(quorvin::buildAudioDatagram(seq++, 0.0, packets.next()));
            (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // Swaps, stops and pulls on this thread while the receive thread feeds whichever player is
    // in place (ASan would see a feed into a freed one).
    const json starts[] = {json{{"type", "audio-started"}},
                           json{{"type", "audio-started"}, {"sampleRate", 24000}, {"channels", 1}},
                           json{{"type", "audio-started"}, {"sampleRate", 16000}, {"channels", 2}}};
    for (int i = 0; i < 150; ++i) {
        Peer::onDataChannelMessage(a.v, i % 7 == 6 ? json{{"type", "audio-stopped"}} : starts[i % 3]);
        (void)sink.pull(160);
    }

    // The datagrams reach the player in place now: the sink plays the tone.
    Peer::onDataChannelMessage(a.v, {{"type", "audio-started"}});
    const bool heard = audio::eventually([&] {
        const auto block = sink.pull(960);
        return !block.empty() && audio::rms(audio::channelOf(block, 2, 0)) > 0.05;
    });
    sending = false;
    host.join();
    ::close(fd);
    EXPECT_TRUE(heard) << "datagrams sent: " << sent.load();
}

// ---- a whole run on 127.0.0.1 ----------------------------------------------------------------

namespace {

// Runs `act` and waits for `done`, again while it does not come (a message on the unreliable
// input channel may be lost); bounded generously.
bool actUntil(const std::function<void()>& act, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        act();
        if (audio::eventually(done, std::chrono::seconds(5))) return true;
    }
    return false;
}

class ViewerHearsHost : public ::testing::Test {
protected:
    void SetUp() override {
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        displays->set({quorvin::platform::headless::makeDisplay(1, 320, 240, true)});
        quorvin::platform::installDisplayInventory(displays);
        quorvin::platform::headless::SyntheticScreen::Script script;
        script.manual = true;  // no picture needed: the sound shares the picture's sender
        screen->setScript(script);
        quorvin::platform::installScreenSource(screen);
        quorvin::platform::installSystemAudioSource(source);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override {
        quorvin::platform::installSystemAudioSource(nullptr);
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }

    ViewerFolders folders;
    ScopedSink output;
    std::shared_ptr<ScriptedAudioSource> source = std::make_shared<ScriptedAudioSource>();
    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    quorvin::test::ServerProcess server;
    // Both ends offer only loopback, so the host announces the endpoint its media comes from.
    quorvin::switches::ScopedSwitchOverride loopbackOnly{"QUORVIN_LOCAL_ADDRESSES", "127.0.0.1"};
};

}  // namespace

TEST_F(ViewerHearsHost, TheViewerHearsTheHostsSoundAfterAskingAndSilenceAfterStopping) {
    // The viewer asks for sound as its input channel opens.
    {
        AppSettings settings;
        settings.audioStreaming = true;
        ASSERT_TRUE(settings.save());
    }
    HostSide host(server.url(), "viewer-audio-host");
    HostControllerTestPeer::capture(*host.host).stun.host.clear();  // nobody outside this machine is asked
    const std::string code = host.waitCode();
    ASSERT_EQ(code.size(), 9u);

    ViewerHarness h;
    auto& v = *h.viewer;
    v.updateCallbacks([&](ViewerController::Callbacks& cb) {
        cb.onAudioPlaying = [&](bool playing) { h.rec.add("audio-playing:" + std::to_string(playing)); };
    });
    h.connect(server.url(), code);
    const std::string rid = host.waitRequestId();
    ASSERT_FALSE(rid.empty());
    host.host->approveConnection(rid, quorvin::SessionPermissions{});
    ASSERT_TRUE(h.waitEvent("status:Connected"));

    const auto listening = [&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host.host).mutex);
        if (!HostControllerTestPeer::audio(*host.host).sharedCapture()) return false;
        const auto ids = HostControllerTestPeer::audio(*host.host).sharedCapture()->targetIds();
        return std::find(ids.begin(), ids.end(), rid) != ids.end();
    };
    ASSERT_TRUE(audio::eventually(listening, std::chrono::seconds(10)) ||
                actUntil([&] { Peer::channels(v)->sendMessage({{"type", "request-audio"}}); }, listening));
    ASSERT_TRUE(h.waitEvent("audio-playing:1"));
    ASSERT_TRUE(audio::eventually([&] { return v.receiver().localPort() != 0; }));

    // This machine's viewer has no public address to offer, and its LAN address is not one the
    // host knows it by: it names its loopback endpoint, as a viewer behind STUN names its own.
    const auto destinationSet = [&] {
        quorvin::host::SessionTable& table = HostControllerTestPeer::sessions(*host.host);
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        const int captureId = table.byId.count(rid) ? table.byId.at(rid)->captureId : -1;
        const quorvin::CaptureTargetHandle link = captureId >= 0 ? CaptureGetUdpTarget(captureId, rid) : nullptr;
        return link && link->sendState.hasDestination.load();
    };
    ASSERT_TRUE(actUntil(
        [&] {
            const int port = v.receiver().localPort();
            Peer::channels(v)->sendMessage({{"type", "udp-endpoint-ack"},
                                            {"localAddress", "127.0.0.1"},
                                            {"localPort", port},
                                            {"address", "127.0.0.1"},
                                            {"port", port},
                                            {"transportEpoch", Peer::transportEpoch(v).load()}});
        },
        destinationSet));

    // The host's sound, 20 ms at a time, until the viewer's output plays it.
    auto& sink = *output.sink;
    size_t position = 0;
    std::vector<float> heard;
    int loudBlocks = 0;
    const auto toneHeard = [&] {
        const auto chunk = audio::sine(440.0, 0.5, 48000, 2, 960, position);
        position += 960;
        EXPECT_EQ(source->deliver(chunk.data(), 960, {48000, 2}), 1);
        const auto block = audio::channelOf(sink.pull(960), 2, 0);
        if (audio::rms(block) > 0.05) {
            heard.insert(heard.end(), block.begin(), block.end());
            ++loudBlocks;
        }
        return loudBlocks >= 15;
    };
    ASSERT_TRUE(audio::eventually(toneHeard, std::chrono::seconds(60)));
    EXPECT_NEAR(audio::medianPeriodHz(heard, 48000), 440.0, 440.0 * 0.02);

    // "stop-audio": the host's capture ends with its only listener, and the output falls silent.
    ASSERT_TRUE(actUntil([&] { Peer::channels(v)->sendMessage({{"type", "stop-audio"}}); },
                         [&] { return source->recordingsRunning() == 0; }));
    EXPECT_FALSE(listening());
    int silentInARow = 0;
    const auto silent = [&] {
        const auto chunk = audio::sine(440.0, 0.5, 48000, 2, 960, position);
        position += 960;
        EXPECT_EQ(source->deliver(chunk.data(), 960, {48000, 2}), 0) << "nothing records any longer";
        const auto block = audio::channelOf(sink.pull(960), 2, 0);
        silentInARow = audio::rms(block) < 1e-3 ? silentInARow + 1 : 0;
        return silentInARow >= 30;
    };
    EXPECT_TRUE(audio::eventually(silent, std::chrono::seconds(60)));
    h.viewer->disconnect();
    EXPECT_EQ(sink.outputsOpen(), 0);
}
