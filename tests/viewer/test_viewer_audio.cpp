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
    // Reads as the same empty list: no news to the window.
    Peer::onDataChannelMessage(a.v, {{"type", "audio-devices"}, {"devices", "none"}});
    json many = json::array();
    for (int i = 0; i < 200; ++i) many.push_back({{"id", std::to_string(i)}});
    Peer::onDataChannelMessage(a.v, {{"type", "audio-devices"}, {"devices", many}});

    std::lock_guard<std::mutex> lock(a.devicesMutex);
    ASSERT_EQ(a.deviceLists.size(), 3u);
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
    EXPECT_EQ(a.deviceLists[2].size(), quorvin::viewer_audio::kMaxAudioDevices);
}

// ---- a host repeating and toggling its sound --------------------------------------------------

namespace {

// A player that opens nothing, counting how many were made and how many live at once.
struct FakeOutput {
    std::atomic<int> made{0};
    std::atomic<int> live{0};
    std::atomic<int> mostLive{0};
    std::mutex mutex;
    std::vector<std::string> formats;  // of every start, in order

    struct Player final : AudioPlayer {
        explicit Player(FakeOutput& o) : out(o) {
            const int now = ++out.live;
            int most = out.mostLive.load();
            while (now > most && !out.mostLive.compare_exchange_weak(most, now)) {
            }
        }
        ~Player() override { --out.live; }
        bool start(int rate, int channels) override {
            std::lock_guard<std::mutex> lock(out.mutex);
            out.formats.push_back(std::to_string(rate) + "/" + std::to_string(channels));
            running = true;
            return true;
        }
        void stop() override { running = false; }
        bool isRunning() const override { return running; }
        FakeOutput& out;
        bool running = false;
    };
    quorvin::viewer::HostAudio::PlayerFactory factory() {
        return [this]() -> std::unique_ptr<AudioPlayer> {
            ++made;
            return std::make_unique<Player>(*this);
        };
    }
};

// The playback on its own on the manual clock: a paced change runs on the advancing thread.
struct PacedAudio {
    quorvin::platform::ScopedManualClock clock;
    FakeOutput output;
    quorvin::test::Recorder rec;
    std::atomic<bool> running{true};
    quorvin::viewer::HostAudio audio{hooks(), output.factory(), &quorvin::platform::clock,
                                     &quorvin::platform::inlineQueue()};

    quorvin::viewer::HostAudio::Hooks hooks() {
        quorvin::viewer::HostAudio::Hooks h;
        h.connectionRunning = [this] { return running.load(); };
        h.devicesSlot = [this] {
            return std::function<void(const std::vector<AudioDeviceInfo>&)>(
                [this](const std::vector<AudioDeviceInfo>& d) { rec.add("devices:" + std::to_string(d.size())); });
        };
        h.playing = [this](bool playing) { rec.add("playing:" + std::to_string(playing)); };
        return h;
    }
};

const json kStarted48 = {{"type", "audio-started"}, {"sampleRate", 48000}, {"channels", 2}};
const json kStopped = {{"type", "audio-stopped"}};

}  // namespace

// A start in the format already playing opens nothing: one player for 20,000 of them, and the
// window hears the playing once. The same device list again is told once as well.
TEST(ViewerAudioFlood, TheSameFormatAndTheSameDeviceListAgainChangeNothing) {
    PacedAudio a;
    for (int i = 0; i < 20'000; ++i) a.audio.handleStarted(kStarted48);
    EXPECT_EQ(a.output.made.load(), 1);
    EXPECT_TRUE(a.audio.hasPlayer());
    EXPECT_FALSE(a.audio.changePending());
    EXPECT_EQ(a.rec.count("playing:1"), 1u);
    // A start with its members missing is the same format.
    a.audio.handleStarted({{"type", "audio-started"}});
    EXPECT_EQ(a.output.made.load(), 1);

    const json two = {{"type", "audio-devices"}, {"devices", json::array({{{"id", "a"}}, {{"id", "b"}}})}};
    const json one = {{"type", "audio-devices"}, {"devices", json::array({{{"id", "a"}}})}};
    for (int i = 0; i < 20'000; ++i) a.audio.handleDevices(i < 10'000 ? two : one);
    EXPECT_EQ(a.rec.events().size(), 3u) << "playing once, each list once";
    EXPECT_EQ(a.rec.count("devices:2"), 1u);
    EXPECT_EQ(a.rec.count("devices:1"), 1u);
    // Disconnect forgets what the window was told: the next connection hears the list.
    a.audio.stop();
    a.audio.handleDevices(one);
    EXPECT_EQ(a.rec.count("devices:1"), 2u);
}

// A host toggling its sound 20,000 times over one second of the clock: a few changes go at
// once, then one per spacing, never more than one player lives at a time, and the newest
// message's state is where it ends, whichever that is.
TEST(ViewerAudioFlood, ABurstOfTogglesEndsInTheLastStateWithAFewPlayerChangesASecond) {
    using quorvin::viewer::HostAudio;
    const json started24 = {{"type", "audio-started"}, {"sampleRate", 24000}, {"channels", 1}};
    struct Case {
        const char* what;
        json last;
        bool playing;
        const char* format;
    };
    const std::vector<Case> cases = {
        {"ends started", kStarted48, true, "48000/2"},
        {"ends stopped", kStopped, false, nullptr},
        {"ends in another format", started24, true, "24000/1"},
    };
    constexpr int kMessages = 20'000;
    constexpr int kPerMs = 20;  // 20,000 messages over 1,000 ms
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PacedAudio a;
        for (int i = 0; i < kMessages; ++i) {
            a.audio.handleStarted(kStarted48);
            a.audio.handleStopped(kStopped);
            if (i % 3 == 0) a.audio.handleStarted(started24);
            if (i % kPerMs == 0) a.clock->advanceMs(1);
        }
        if (c.last.value("type", "") == "audio-started") {
            a.audio.handleStarted(c.last);
        } else {
            a.audio.handleStopped(c.last);
        }
        // The newest wish waits its turn, then holds.
        a.clock->advanceMs(HostAudio::kChangeSpacingMs);
        EXPECT_FALSE(a.audio.changePending());
        EXPECT_EQ(a.audio.hasPlayer(), c.playing);
        if (c.format) {
            std::lock_guard<std::mutex> lock(a.output.mutex);
            ASSERT_FALSE(a.output.formats.empty());
            EXPECT_EQ(a.output.formats.back(), c.format);
        }
        // The burst, then one change per spacing over the 1,250 ms the clock ran; each change
        // makes at most one player.
        const int turns = HostAudio::kChangeBurst + static_cast<int>((1'000 + HostAudio::kChangeSpacingMs) /
                                                                     HostAudio::kChangeSpacingMs);
        EXPECT_LE(a.output.made.load(), turns);
        EXPECT_GE(a.output.made.load(), 2);
        EXPECT_LE(a.output.mostLive.load(), 1) << "the old player goes before the new one opens";
        EXPECT_LE(a.rec.size(), static_cast<size_t>(2 * turns)) << "the window hears changes, not messages";
        // Quiet again: the next change goes at once.
        a.clock->advanceMs(HostAudio::kChangeBurst * HostAudio::kChangeSpacingMs);
        if (c.playing) {
            a.audio.handleStopped(kStopped);
            EXPECT_FALSE(a.audio.hasPlayer());
        } else {
            a.audio.handleStarted(kStarted48);
            EXPECT_TRUE(a.audio.hasPlayer());
        }
    }
}

// Disconnect takes the player at once and gives up a change still waiting: nothing is made
// after it, whenever the waiting change's time comes.
TEST(ViewerAudioFlood, DisconnectGivesUpAWaitingChange) {
    using quorvin::viewer::HostAudio;
    PacedAudio a;
    for (int i = 0; i < HostAudio::kChangeBurst; ++i) {
        if (i % 2 == 0) {
            a.audio.handleStarted(kStarted48);
        } else {
            a.audio.handleStopped(kStopped);
        }
    }
    a.audio.handleStarted(kStarted48);
    ASSERT_TRUE(a.audio.changePending());
    const int made = a.output.made.load();
    a.running = false;
    a.audio.stop();
    EXPECT_FALSE(a.audio.changePending());
    a.clock->advanceMs(10 * HostAudio::kChangeSpacingMs);
    EXPECT_EQ(a.output.made.load(), made);
    EXPECT_FALSE(a.audio.hasPlayer());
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
