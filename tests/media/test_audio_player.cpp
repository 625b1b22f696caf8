// The viewer's player: the order frames are played in whatever order they arrive, what is
// dropped as late, duplicate or beyond the queue's bound, how pulls split and pad frames, the
// output through the scripted sink, which datagrams reach the player, and a player replaced
// while the receive thread feeds it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "audio_test_support.h"
#include "media/audio_player.h"
#include "platform/audio_sink.h"
#include "transport/media_datagram.h"

using namespace quorvin;
using namespace quorvin::test::audio;
using platform::headless::ScriptedAudioSink;

namespace {

// Decoder and queue only; the test plays the output's part with pullPcm.
class QueueOnlyPlayer final : public AudioPlayer {
public:
    // The assignment is also the return value, so isRunning() agrees with what start() reported,
    // including after initDecoder refuses a format.
    bool start(int rate, int channels) override { return running_ = initDecoder(rate, channels); }
    void stop() override {
        running_ = false;
        // Without a decoder, later packets queue nothing, which the undecodable-packet test relies
        // on after it stops the player.
        destroyDecoder();
    }
    bool isRunning() const override { return running_; }

private:
    bool running_ = false;
};

struct PlayerTest : ::testing::Test {
    QueueOnlyPlayer player;
    PacketMaker maker;
    // Keeps the bytes made for each sequence number, so feeding a number twice delivers the same
    // packet again, as a duplicated datagram would.
    std::map<uint16_t, std::vector<uint8_t>> packets;
    void SetUp() override { ASSERT_TRUE(player.start(48000, 2)); }

    // Packets are made in order of first use, not of number: for arrivals 5, 7, 6 the second one
    // made goes out as 7. Only the number passed to feedPacket carries the order under test.
    void feed(uint16_t seq) {
        auto& p = packets[seq];
        if (p.empty()) p = maker.next();
        player.feedPacket(p.data(), static_cast<uint32_t>(p.size()), seq);
    }
    // Plays one whole 20 ms frame (every packet here decodes to one); the number of the frame
    // that ended, or -1 when none has been played.
    int playOneFrame() {
        // 20 ms at 48000 Hz is 960 sample frames, and two channels make that 1920 floats.
        std::vector<float> out(1920);
        player.pullPcm(out.data(), 960);
        bool any = false;
        // The flag is needed because 0 is a valid sequence number; -1 lies outside the uint16_t
        // range, so it can't be mistaken for a played frame.
        const uint16_t now = player.lastPlayedSequence(&any);
        return any ? now : -1;
    }
    // Expects the front frame to be unplayed. Each pull then ends exactly one frame, so each
    // frame's number is seen and the queue shrinks by one until it is empty.
    std::vector<int> playAll() {
        std::vector<int> order;
        while (player.queuedFrames() > 0) order.push_back(playOneFrame());
        return order;
    }
};

}  // namespace

TEST_F(PlayerTest, FramesPlayInSequenceOrderWhateverTheArrivalOrder) {
    struct Case {
        const char* name;
        std::vector<uint16_t> arrivals;
        std::vector<int> played;
    };
    // Sequence numbers are 16 bits wide, so 65535 + 1 is 0. A plain numeric sort would play the
    // third case as 0, 1, 65534, 65535. In the last case 39999 arrives second but is still
    // accepted, because nothing has played yet.
    const Case cases[] = {
        {"reordered", {5, 7, 6}, {5, 6, 7}},
        {"duplicate dropped", {5, 6, 6, 5}, {5, 6}},
        {"across the wrap", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
        {"reordered across the wrap", {65535, 1, 0}, {65535, 0, 1}},
        {"first frame whatever its number", {40000, 39999}, {39999, 40000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets what the previous case played. Otherwise the first case would end with 7 as the
        // last played number, and the second case's 5 and 6 would be dropped as late.
        player.stop();
        ASSERT_TRUE(player.start(48000, 2));  // a fresh decoder: nothing played yet
        for (uint16_t s : c.arrivals) feed(s);
        EXPECT_EQ(playAll(), c.played);
        player.stop();
    }
}

TEST_F(PlayerTest, FramesAtOrBeforeTheLastPlayedAreLate) {
    feed(5);
    EXPECT_EQ(playOneFrame(), 5);
    // The queue is empty by now, so this 5 is refused because it has already played, not because
    // it matches a queued frame. It counts as late, as does the 4 after it.
    feed(5);
    feed(4);
    EXPECT_EQ(player.queuedFrames(), 0u);
    EXPECT_EQ(player.stats().late, 2u);
    feed(6);
    EXPECT_EQ(player.queuedSequences(), (std::vector<uint16_t>{6}));

    // After 65535 has played, 0 is newer.
    player.stop();
    // The restart matters here: measured around the wrap, 65535 is six before the 5 that played,
    // so it would otherwise be late.
    ASSERT_TRUE(player.start(48000, 2));
    feed(65535);
    EXPECT_EQ(playOneFrame(), 65535);
    feed(0);
    EXPECT_EQ(player.queuedSequences(), (std::vector<uint16_t>{0}));
}

TEST_F(PlayerTest, ARestartedDecoderAcceptsAnyNumberAgain) {
    feed(100);
    EXPECT_EQ(playOneFrame(), 100);
    // Called directly, without stop(), to show that a new decoder alone clears the last played
    // number. With 100 still remembered, 50 would be late.
    ASSERT_TRUE(player.initDecoder(48000, 2));
    feed(50);
    EXPECT_EQ(player.queuedSequences(), (std::vector<uint16_t>{50}));
}

TEST_F(PlayerTest, ASixteenthFrameDropsTheOldestAndPlaysTheNewFrontFromItsStart) {
    for (uint16_t s = 1; s <= 15; ++s) feed(s);
    std::vector<float> some(200);
    // Takes 100 of frame 1's 960 sample frames. A partly played frame still holds its place in the
    // queue, so the next feed finds all 15 places taken.
    player.pullPcm(some.data(), 100);  // frame 1 partly played
    feed(16);
    ASSERT_EQ(player.queuedFrames(), AudioPlayer::kMaxQueuedFrames);
    EXPECT_EQ(player.queuedSequences().front(), 2);
    EXPECT_EQ(player.stats().overflowed, 1u);
    // Exactly one frame's worth plays frame 2 to its end: it started at its beginning.
    EXPECT_EQ(playOneFrame(), 2);
}

TEST_F(PlayerTest, PullsSplitFramesAndEndInSilence) {
    feed(1);
    feed(2);
    // Filled with ones so that silence has to be written by pullPcm; a buffer of zeros would hide
    // missing padding.
    std::vector<float> out(4000, 1.0f);
    player.pullPcm(out.data(), 512);  // 1024 floats of frame 1
    // Preset to the opposite of the expected answer, so the false below must come from the call.
    bool any = true;
    player.lastPlayedSequence(&any);
    EXPECT_FALSE(any) << "frame 1 is only partly played";
    // 512 + 448 = 960, so this pull stops exactly at the end of frame 1 and leaves frame 2
    // untouched.
    player.pullPcm(out.data(), 448);  // the rest of it
    EXPECT_EQ(player.lastPlayedSequence(&any), 1);
    EXPECT_TRUE(any);
    EXPECT_EQ(player.queuedFrames(), 1u);

    std::fill(out.begin(), out.end(), 1.0f);
    // Frame 2 supplies 960 sample frames and the other 1040 are padding, yet the result is the
    // full 2000 asked for. In floats, sound fills indices 0 to 1919 and zeros fill 1920 to 3999.
    EXPECT_EQ(player.pullPcm(out.data(), 2000), 2000);  // more than is queued
    EXPECT_EQ(player.lastPlayedSequence(), 2);
    double early = 0;
    for (size_t i = 0; i < 1920; ++i) early += std::abs(out[i]);
    EXPECT_GT(early, 1.0) << "frame 2's sound comes first";
    for (size_t i = 1920; i < 4000; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST_F(PlayerTest, UndecodablePacketsAndAPlayerWithoutDecoderQueueNothing) {
    const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    player.feedPacket(garbage, sizeof(garbage), 1);
    player.feedPacket(garbage, 0, 2);
    EXPECT_EQ(player.queuedFrames(), 0u);
    player.stop();
    // The garbage packets met a working decoder, so this feed is the only one counted in
    // withoutDecoder.
    feed(3);
    EXPECT_EQ(player.queuedFrames(), 0u);
    EXPECT_EQ(player.stats().withoutDecoder, 1u);
    // Opus refuses these; the player then has no decoder and queues nothing.
    for (auto [rate, channels] : {std::pair{44100, 2}, std::pair{48000, 3}, std::pair{-1, 2}, std::pair{48000, 0}})
        EXPECT_FALSE(player.start(rate, channels)) << rate << "/" << channels;
}

// ---- Output through the sink --------------------------------------------------------------

struct SinkPlayerTest : ::testing::Test {
    std::shared_ptr<ScriptedAudioSink> sink = std::make_shared<ScriptedAudioSink>();
    // The sink must be in place before a test starts its player, since the player's output is
    // opened through the installed one.
    void SetUp() override { platform::installAudioSink(sink); }
    void TearDown() override { platform::installAudioSink(nullptr); }
};

TEST_F(SinkPlayerTest, TheOutputPlaysTheDecodedSoundAndNothingOnceStopped) {
    SystemAudioPlayer player;
    ASSERT_TRUE(player.start(48000, 2));
    EXPECT_EQ(sink->outputsOpen(), 1);
    EXPECT_EQ(sink->lastFormat(), (platform::AudioFormat{48000, 2}));
    PacketMaker maker(1000);
    std::vector<float> played;
    // One packet in and one 20 ms pull out per round, so the queue never nears its bound and no
    // pull needs padding for want of a packet.
    for (uint16_t s = 0; s < 10; ++s) {
        const auto p = maker.next();
        player.feedPacket(p.data(), static_cast<uint32_t>(p.size()), s);
        const auto out = sink->pull(960);
        played.insert(played.end(), out.begin(), out.end());
    }
    const auto left = channelOf(played, 2, 0);
    // Skips the first 20 ms, where the codec is still starting up. The other nine frames hold 8640
    // samples, or 180 ms, about 180 periods of the tone.
    EXPECT_NEAR(zeroCrossingHz(std::vector<float>(left.begin() + 960, left.end()), 48000), 1000.0, 10.0);
    player.stop();
    EXPECT_EQ(sink->outputsOpen(), 0);
    // Empty rather than silent: with no output open there is nothing to pull from.
    EXPECT_TRUE(sink->pull(960).empty());
    EXPECT_EQ(player.queuedFrames(), 0u);
}

TEST_F(SinkPlayerTest, AnOutputThatCannotOpenKeepsThePlayerStopped) {
    ScriptedAudioSink::Script script;
    script.failWith = "no sink";
    sink->setScript(script);
    SystemAudioPlayer player;
    // The format is one the decoder accepts in the other tests, so the refusal comes from the
    // output alone.
    EXPECT_FALSE(player.start(48000, 2));
    EXPECT_FALSE(player.isRunning());
}

// ---- The holder ---------------------------------------------------------------------------

TEST(AudioPlayerHolder, OnlyWellFormedAudioDatagramsReachThePlayer) {
    PacketMaker maker;
    const auto opus = maker.next();
    const auto good = buildAudioDatagram(7, 1.0, opus);
    // Sets the length field, at byte 22, and the datagram's real size separately, so each case can
    // make the two disagree.
    auto withLength = [&](uint16_t len, size_t keep) {
        auto d = good;
        std::memcpy(d.data() + 22, &len, 2);
        d.resize(keep);
        return d;
    };
    auto video = good;
    video[0] = 0x01;
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool reaches;
    };
    const Case cases[] = {
        {"audio datagram", good, true},
        {"length field 0", withLength(0, good.size()), false},
        {"shorter than its length field", withLength(static_cast<uint16_t>(opus.size()), good.size() - 1), false},
        {"header only", withLength(static_cast<uint16_t>(opus.size()), 32), false},
        {"under 32 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 31), false},
        {"video datagram", video, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioPlayerHolder holder;
        auto player = std::make_unique<QueueOnlyPlayer>();
        ASSERT_TRUE(player->start(48000, 2));
        // Taken before the move; the holder owns the player from then on, and the pointer is used
        // only while the holder lives.
        auto* p = player.get();
        holder.replace(std::move(player));
        EXPECT_EQ(holder.feedDatagram(c.datagram), c.reaches);
        // Checks the queue as well as the return value, so a rejected datagram must also leave no
        // frame behind.
        EXPECT_EQ(p->queuedSequences(), c.reaches ? std::vector<uint16_t>{7} : std::vector<uint16_t>{});
    }
    AudioPlayerHolder empty;
    EXPECT_FALSE(empty.feedDatagram(good));
}

namespace {

// A player that reports, when destroyed, whether it was fed after it had been stopped.
class WatchedPlayer final : public AudioPlayer {
public:
    explicit WatchedPlayer(std::vector<Stats>& graveyard, std::mutex& m) : graveyard_(graveyard), mutex_(m) {}
    ~WatchedPlayer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken at destruction, so the counts cover the player's whole life, including feeds that
        // came after stop().
        graveyard_.push_back(stats());
    }
    bool start(int rate, int channels) override { return running_ = initDecoder(rate, channels); }
    void stop() override {
        running_ = false;
        // Makes a late feed visible: a packet arriving after this is counted in withoutDecoder,
        // which the test reads from the graveyard.
        destroyDecoder();
    }
    bool isRunning() const override { return running_; }

private:
    std::vector<Stats>& graveyard_;
    std::mutex& mutex_;
    std::atomic<bool> running_{false};
};

}  // namespace

TEST_F(SinkPlayerTest, APlayerReplacedWhilePacketsArriveIsNeverFedAgain) {
    // The mutex and the graveyard are declared before the holder, so they outlive a player it
    // still owns, whose destructor uses both.
    std::mutex graveyardMutex;
    std::vector<AudioPlayer::Stats> graveyard;
    AudioPlayerHolder holder;
    PacketMaker maker;
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint16_t s = 0; s < 64; ++s) datagrams.push_back(buildAudioDatagram(s, 1.0, maker.next()));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> fed{0};
    std::thread receive([&] {  // the viewer's receive thread
        for (size_t i = 0; !done.load(); ++i) fed += holder.feedDatagram(datagrams[i % datagrams.size()]) ? 1 : 0;
    });
    std::thread output([&] {  // an output pulling from whatever plays
        while (!done.load()) sink->pull(480);
    });

    // The control thread: "audio-started" makes a new player, "audio-stopped" drops it.
    constexpr int kRounds = 800;
    for (int round = 0; round < kRounds; ++round) {
        // The pattern repeats every six rounds: watched, system, none, system, watched, none.
        // Watched players are thus both replaced by another player and dropped by reset().
        if (round % 3 == 2) {
            holder.reset();
        } else if (round % 2 == 0) {
            auto next = std::make_unique<WatchedPlayer>(graveyard, graveyardMutex);
            // Started before the holder gets it, so the receive thread can't reach a player that
            // has no decoder yet; such a feed would look like one after stop().
            ASSERT_TRUE(next->start(48000, 2));
            holder.replace(std::move(next));
        } else {
            auto next = std::make_unique<SystemAudioPlayer>();
            ASSERT_TRUE(next->start(48000, 2));
            holder.replace(std::move(next));
        }
        // A few feeds reach each player before it is replaced (yielding, not sleeping: the
        // receive thread feeds every few microseconds).
        const uint64_t before = fed.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // After a reset round there is no player and the feed count can't grow, so hasPlayer()
        // ends the wait at once.
        while (holder.hasPlayer() && fed.load() < before + 3) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
    }
    // The last round leaves a system player in place. It is dropped while both threads still run,
    // which puts one more removal under load and closes its output before the final check.
    holder.reset();
    done = true;
    receive.join();
    output.join();

    std::lock_guard<std::mutex> lock(graveyardMutex);
    // About 267 of the 800 rounds make a watched player, so this bound only guards against the
    // check below passing on a nearly empty list.
    EXPECT_GT(graveyard.size(), 50u);
    for (const auto& s : graveyard) EXPECT_EQ(s.withoutDecoder, 0u) << "a stopped player was fed";
    EXPECT_EQ(sink->outputsOpen(), 0);
}
