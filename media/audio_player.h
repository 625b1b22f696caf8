// The viewer's playback of the host's sound: each audio datagram's Opus packet is decoded at once
// and its PCM queued in sequence order (at most 15 frames, late and duplicate frames dropped);
// the sound output pulls from the front of the queue and gets silence when it is empty.
// AudioPlayer is the decoder and queue; SystemAudioPlayer plays through the installed audio
// sink (platform/audio_sink.h); AudioPlayerHolder is the viewer's one player, swapped safely
// while the receive thread feeds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quorvin {
namespace media {
class OpusFrameDecoder;
}
namespace platform {
class AudioOutput;
}
}  // namespace quorvin

// Thread contract: feedPacket from the receive thread (one at a time), pullPcm from the output's
// audio thread, start/stop/destruction from the control thread. `queueMutex_` guards the queue,
// the last-played record and the read position, and is held only to copy and edit the queue;
// `decoderMutex_` guards the decoder, so a stop never frees it under a decode in progress.
class AudioPlayer {
public:
    // 300 ms of 20 ms frames: more is a host running ahead of the speaker.
    static constexpr size_t kMaxQueuedFrames = 15;

    struct AudioFrame {
        uint16_t seq = 0;
        std::vector<float> pcm;  // decoded samples x channels, interleaved
    };
    struct Stats {
        uint64_t queued = 0;        // frames filed into the queue
        uint64_t late = 0;          // equal to or older than the last frame played
        uint64_t duplicates = 0;
        uint64_t overflowed = 0;    // oldest frames removed to keep the bound
        uint64_t decodeErrors = 0;
        uint64_t withoutDecoder = 0;  // packets that came while no decoder existed
    };

    AudioPlayer();
    virtual ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    virtual bool start(int sampleRate, int channels) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // (Re)makes the decoder; false (and no decoder) for a rate or channel count Opus refuses.
    bool initDecoder(int rate, int channels);
    // Frees the decoder and empties the queue; the last played number is kept.
    void destroyDecoder();
    // Decodes one packet and files its frame by sequence number.
    void feedPacket(const uint8_t* opus, uint32_t len, uint16_t seq);
    // Fills frameCount x channels floats from the queue's front, zeros when it runs out.
    int pullPcm(float* out, int frameCount);

    int sampleRate() const { return sampleRate_.load(); }
    int channels() const { return channels_.load(); }
    size_t queuedFrames() const;
    std::vector<uint16_t> queuedSequences() const;  // front (oldest) first
    // The last frame played to its end; `any` (when given) says whether one was.
    uint16_t lastPlayedSequence(bool* any = nullptr) const;
    Stats stats() const;

private:
    mutable std::mutex decoderMutex_;
    std::unique_ptr<quorvin::media::OpusFrameDecoder> decoder_;
    std::vector<float> decodeBuffer_;  // receive thread, under decoderMutex_
    std::atomic<int> sampleRate_{48000};
    std::atomic<int> channels_{2};

    mutable std::mutex queueMutex_;
    std::deque<AudioFrame> frames_;
    uint16_t lastPlayedSeq_ = 0;
    bool nothingPlayedYet_ = true;
    size_t readPos_ = 0;  // floats of the front frame already played
    Stats stats_;
};

// Plays through the installed audio sink. Start opens the output (the default one, or `device`).
class SystemAudioPlayer final : public AudioPlayer {
public:
    explicit SystemAudioPlayer(std::string device = {});
    ~SystemAudioPlayer() override;
    bool start(int sampleRate, int channels) override;
    void stop() override;
    bool isRunning() const override { return running_.load(); }

private:
    std::string device_;
    std::atomic<bool> running_{false};
    std::unique_ptr<quorvin::platform::AudioOutput> output_;  // control thread
};

// The viewer's one player. Thread contract: feed/feedDatagram from the receive thread,
// replace/reset from the control thread. `mutex_` guards `player_` and is held for the whole of
// a feed, so once replace() has swapped a player out no feed reaches it; the old player is
// stopped and destroyed after the lock is released.
class AudioPlayerHolder {
public:
    AudioPlayerHolder() = default;
    ~AudioPlayerHolder();
    AudioPlayerHolder(const AudioPlayerHolder&) = delete;
    AudioPlayerHolder& operator=(const AudioPlayerHolder&) = delete;

    // Puts `next` (may be null) in place and stops and destroys the previous player.
    void replace(std::unique_ptr<AudioPlayer> next);
    void reset() { replace(nullptr); }
    bool hasPlayer() const;

    // One Opus packet; false when there is no player.
    bool feed(const uint8_t* opus, uint32_t len, uint16_t seq);
    // One received datagram: an audio datagram with a payload that fits goes to the player;
    // false for anything else or when there is no player.
    bool feedDatagram(std::span<const uint8_t> datagram);

private:
    mutable std::mutex mutex_;
    std::unique_ptr<AudioPlayer> player_;
};
