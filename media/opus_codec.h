// Owned Opus encoder and decoder handles for the host's sound: the encoder makes one packet per
// 20 ms frame, the decoder turns a packet back into interleaved float PCM.
#pragma once

#include <cstdint>
#include <memory>

struct OpusEncoder;
struct OpusDecoder;

namespace quorvin::media {

// What the host's sound is encoded with: music at 64 kbit/s (transparent for system sound in
// stereo, a fiftieth of a video stream), complexity 5 (half the encoder's search effort: under
// half a percent of one core per stream, see bench/audio_capture.cpp).
struct OpusEncoderSettings {
    int sampleRate = 48000;
    int channels = 2;
    int bitrateBps = 64000;
    int complexity = 5;
};

// One thread at a time.
class OpusFrameEncoder {
public:
    // Null, with the Opus error code in `error`, when the encoder cannot be made.
    static std::unique_ptr<OpusFrameEncoder> create(const OpusEncoderSettings& settings, int* error);
    ~OpusFrameEncoder();
    OpusFrameEncoder(const OpusFrameEncoder&) = delete;
    OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;

    // Encodes `frames` frames of interleaved float; the packet's length, 0 or less on failure.
    int encode(const float* pcm, int frames, uint8_t* out, int capacity);
    int bitrate() const;  // what the encoder reports it runs at

    struct Key {
        explicit Key() = default;
    };
    OpusFrameEncoder(Key, OpusEncoder* encoder) : encoder_(encoder) {}  // create() only

private:
    OpusEncoder* encoder_;
};

// One thread at a time.
class OpusFrameDecoder {
public:
    // The largest Opus frame: 120 ms at 48 kHz.
    static constexpr int kMaxFrames = 5760;

    static std::unique_ptr<OpusFrameDecoder> create(int sampleRate, int channels, int* error);
    ~OpusFrameDecoder();
    OpusFrameDecoder(const OpusFrameDecoder&) = delete;
    OpusFrameDecoder& operator=(const OpusFrameDecoder&) = delete;

    // Decodes one packet (no forward error correction) into at most `maxFrames` frames of
    // interleaved float; the frame count, below 1 on failure (an Opus error code).
    int decode(const uint8_t* packet, int length, float* out, int maxFrames);
    int channels() const { return channels_; }

    struct Key {
        explicit Key() = default;
    };
    OpusFrameDecoder(Key, OpusDecoder* decoder, int channels) : decoder_(decoder), channels_(channels) {}  // create() only

private:
    OpusDecoder* decoder_;
    int channels_;
};

}  // namespace quorvin::media
