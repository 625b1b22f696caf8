// The viewer's decoder, sequence-ordered jitter queue and output; see audio_player.h.
#include "media/audio_player.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "media/opus_codec.h"
#include "platform/audio_sink.h"
#include "transport/media_datagram.h"

namespace {

// Decodes Opus packets as they arrive and plays them in sequence order. Feeding decodes a packet
// under the decoder lock, then files the sound in a queue under the queue lock; the output's pull
// callback takes samples from the front of that queue and fills gaps with silence. The queue, the
// read position and the last played number are shared between the two sides under the queue lock.
// A holder lets the player be swapped while packets keep coming in.
constexpr const char* kTag = "AudioPlayer";
constexpr const char* kOutputTag = "SystemAudioPlayer";

// Whether `a` comes after `b` in the wrapping 16-bit sequence (2 is newer than 65534).
int16_t seqDistance(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

AudioPlayer::AudioPlayer() = default;

// Also releases the decoder that a failed SystemAudioPlayer::start leaves behind, since stop
// returns early when nothing was running.
AudioPlayer::~AudioPlayer() { destroyDecoder(); }

bool AudioPlayer::initDecoder(int rate, int channels) {
    destroyDecoder();
    int err = 0;
    auto decoder = quorvin::media::OpusFrameDecoder::create(rate, channels, &err);
    if (!decoder) {
        Logger::log(LogLevel::Basic, kTag, "opus_decoder_create failed: %d", err);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(decoderMutex_);
        decoder_ = std::move(decoder);
        // Sized for the longest decode in this channel count, so feedPacket can decode into it
        // without allocating.
        decodeBuffer_.assign(static_cast<size_t>(quorvin::media::OpusFrameDecoder::kMaxFrames) * static_cast<size_t>(channels),
                             0.0f);
        sampleRate_.store(rate);
        channels_.store(channels);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        nothingPlayedYet_ = true;
        readPos_ = 0;
    }
    Logger::log(LogLevel::Basic, kTag, "decoder init: %dHz %dch", rate, channels);
    return true;
}

// The two locks are taken one after the other, not nested. The statistics are left alone, so
// counts carry on across a new initDecoder.
void AudioPlayer::destroyDecoder() {
    {
        std::lock_guard<std::mutex> lock(decoderMutex_);
        decoder_.reset();
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    frames_.clear();
    nothingPlayedYet_ = true;
    readPos_ = 0;
}

void AudioPlayer::feedPacket(const uint8_t* opus, uint32_t len, uint16_t seq) {
    AudioFrame frame;
    frame.seq = seq;
    {
        // Decoding needs only this lock, so a pull is not held up by it. Where both locks are
        // needed the order is decoder first, then queue; the reverse order elsewhere could
        // deadlock.
        std::lock_guard<std::mutex> lock(decoderMutex_);
        if (!decoder_ || len == 0 || !opus) {
            if (!decoder_) {
                std::lock_guard<std::mutex> qlock(queueMutex_);
                ++stats_.withoutDecoder;
            }
            return;
        }
        const int channels = decoder_->channels();
        // The length is capped before the cast so that it cannot turn negative.
        const int decoded = decoder_->decode(opus, static_cast<int>(std::min<uint32_t>(len, INT32_MAX)), decodeBuffer_.data(),
                                             quorvin::media::OpusFrameDecoder::kMaxFrames);
        if (decoded < 1) {
            Logger::log(LogLevel::Basic, kTag, "opus_decode_float failed: %d", decoded);
            std::lock_guard<std::mutex> qlock(queueMutex_);
            ++stats_.decodeErrors;
            return;
        }
        // The decoder counts frames per channel: 960 decoded stereo frames are 1920 floats.
        frame.pcm.assign(decodeBuffer_.begin(), decodeBuffer_.begin() + static_cast<std::ptrdiff_t>(decoded) * channels);
    }

    std::lock_guard<std::mutex> lock(queueMutex_);
    // Until a frame has been played to its end, any number is accepted as a starting point. After
    // 65534, number 2 has distance 4 and passes, while 65534 itself has distance 0 and is late.
    if (!nothingPlayedYet_ && seqDistance(seq, lastPlayedSeq_) <= 0) {
        ++stats_.late;
        return;
    }
    // Finds the first queued frame newer than this one: with 5 and 7 queued, 6 goes in before 7.
    // If none is newer, it goes to the end.
    auto at = frames_.end();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->seq == seq) {
            ++stats_.duplicates;
            return;
        }
        if (seqDistance(seq, it->seq) < 0) {
            at = it;
            break;
        }
    }
    // Older than the frame already being played: as late as one played to its end (filed in
    // front, it would be played from the middle).
    if (at == frames_.begin() && readPos_ > 0) {
        ++stats_.late;
        return;
    }
    frames_.insert(at, std::move(frame));
    ++stats_.queued;
    // A full queue loses its oldest frame, which keeps the delay bounded. The read position
    // belonged to that front frame, so it starts over.
    while (frames_.size() > kMaxQueuedFrames) {
        frames_.pop_front();
        readPos_ = 0;
        ++stats_.overflowed;
    }
}

int AudioPlayer::pullPcm(float* out, int frameCount) {
    if (frameCount <= 0) return frameCount < 0 ? 0 : frameCount;
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Counted in floats, not frames: 480 stereo frames need 960.
    size_t need = static_cast<size_t>(frameCount) * static_cast<size_t>(channels_.load());
    while (need > 0) {
        // On an empty queue the rest of the request becomes silence, and the caller is still told
        // that it got everything it asked for.
        if (frames_.empty()) {
            std::fill(out, out + need, 0.0f);
            break;
        }
        AudioFrame& front = frames_.front();
        const size_t left = front.pcm.size() - std::min(readPos_, front.pcm.size());
        const size_t take = std::min(left, need);
        std::memcpy(out, front.pcm.data() + readPos_, take * sizeof(float));
        out += take;
        need -= take;
        readPos_ += take;
        // Only a fully consumed frame counts as played. A 960-frame packet pulled 480 frames at a
        // time becomes the last played one on the second pull; until then readPos_ alone marks it
        // as begun.
        if (readPos_ >= front.pcm.size()) {
            nothingPlayedYet_ = false;
            lastPlayedSeq_ = front.seq;
            readPos_ = 0;
            frames_.pop_front();
        }
    }
    return frameCount;
}

size_t AudioPlayer::queuedFrames() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return frames_.size();
}

std::vector<uint16_t> AudioPlayer::queuedSequences() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    std::vector<uint16_t> out;
    for (const auto& f : frames_) out.push_back(f.seq);
    return out;
}

uint16_t AudioPlayer::lastPlayedSequence(bool* any) const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (any) *any = !nothingPlayedYet_;
    return lastPlayedSeq_;
}

AudioPlayer::Stats AudioPlayer::stats() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return stats_;
}

// ---- Output -------------------------------------------------------------------------------

SystemAudioPlayer::SystemAudioPlayer(std::string device) : device_(std::move(device)) {}

SystemAudioPlayer::~SystemAudioPlayer() { stop(); }

bool SystemAudioPlayer::start(int sampleRate, int channels) {
    if (running_.load()) return true;
    if (!initDecoder(sampleRate, channels)) return false;
    quorvin::platform::AudioOutputRequest request;
    request.format = quorvin::platform::AudioFormat{sampleRate, channels};
    request.device = device_;
    // The output stops (and no pull runs) before this object goes: stop() comes first.
    request.pull = [this](float* out, uint32_t frames) {
        // The output may pull before start has finished or once stop has begun; it gets silence
        // then, and the queue is not touched.
        if (running_.load()) {
            pullPcm(out, static_cast<int>(frames));
        } else {
            std::fill(out, out + static_cast<size_t>(frames) * static_cast<size_t>(this->channels()), 0.0f);
        }
    };
    std::string error;
    auto output = quorvin::platform::audioSink()->open(std::move(request), &error);
    if (!output) {
        // The decoder stays, as the caller asked for it; what it queues is simply not played.
        Logger::log(LogLevel::Basic, kOutputTag, "output open failed: %s", error.c_str());
        return false;
    }
    output_ = std::move(output);
    running_.store(true);
    Logger::log(LogLevel::Basic, kOutputTag, "started: %dHz %dch (%s)", sampleRate, channels, output_->describe().c_str());
    return true;
}

void SystemAudioPlayer::stop() {
    // The exchange lets only one caller do the teardown. The output is stopped before the decoder
    // and queue are emptied, so no pull is left working on them.
    if (!running_.exchange(false)) return;
    if (output_) output_->stop();
    output_.reset();
    destroyDecoder();
    Logger::log(LogLevel::Basic, kOutputTag, "stopped");
}

// ---- Holder -------------------------------------------------------------------------------

AudioPlayerHolder::~AudioPlayerHolder() { reset(); }

void AudioPlayerHolder::replace(std::unique_ptr<AudioPlayer> next) {
    std::unique_ptr<AudioPlayer> previous;
    {
        // Only the swap happens under the lock. Stopping the old player can take a while, and
        // feeds to the new one need not wait for it.
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::move(player_);
        player_ = std::move(next);
    }
    // Unreachable now: no feed is running on it and none will start.
    if (previous) previous->stop();
}

bool AudioPlayerHolder::hasPlayer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return player_ != nullptr;
}

bool AudioPlayerHolder::feed(const uint8_t* opus, uint32_t len, uint16_t seq) {
    // Held for the whole feed, so replace cannot take the player away while a packet is being
    // decoded into it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!player_) return false;
    player_->feedPacket(opus, len, seq);
    return true;
}

bool AudioPlayerHolder::feedDatagram(std::span<const uint8_t> datagram) {
    const auto audio = quorvin::parseAudioDatagram(datagram);
    // False means either a datagram that did not parse or, from feed, no player; a packet the
    // player itself drops still gives true.
    if (!audio) return false;
    return feed(audio->payload.data(), static_cast<uint32_t>(audio->payload.size()), audio->seq);
}
