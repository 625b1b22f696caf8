// The recording's sound encoder: interleaved 48 kHz stereo float in, raw AAC-LC packets out
// (libavcodec's native "aac": planar float, 1024-frame blocks, 192 kbit/s, no ADTS headers).
//
// Thread contract: one thread at a time (the recording's sound tap, under its mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvin::media {

class AacEncoder {
public:
    static constexpr int kBlockFrames = 1024;  // what one AAC-LC packet holds, per channel
    static constexpr int kBitrateBps = 192000;

    // Receives one raw packet: its bytes and the frames (per channel) it stands for.
    using PacketSink = std::function<void(const uint8_t* data, uint32_t bytes, uint32_t frames)>;

    // Null, with the reason in `why`, when the encoder cannot be made.
    static std::unique_ptr<AacEncoder> create(int sampleRate, int channels, std::string* why);
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Buffers the frames and encodes every complete block; packets go to `sink` as they come
    // (the encoder holds back one block of look-ahead, so the first packet follows the second).
    void push(const float* interleaved, uint32_t frames, const PacketSink& sink);
    // Encodes what is buffered (padded with silence) and drains the encoder's held-back packets.
    void flush(const PacketSink& sink);
    // Drops the sound not yet encoded (a recording resumed after a pause); the stream goes on.
    void dropBuffered() { pcm_.clear(); }

    uint32_t bufferedFrames() const { return static_cast<uint32_t>(pcm_.size() / static_cast<size_t>(channels_)); }
    uint64_t blocksEncoded() const { return blocksEncoded_; }
    // Silence the decoder produces before the first captured frame.
    uint32_t primingFrames() const;

    struct Impl;
    AacEncoder(int channels, std::unique_ptr<Impl> impl);

private:
    void encodeBlock(const float* interleaved, const PacketSink& sink);
    void drain(const PacketSink& sink);

    int channels_;
    std::unique_ptr<Impl> impl_;
    std::vector<float> pcm_;
    uint64_t blocksEncoded_ = 0;
    int64_t nextPts_ = 0;
};

}  // namespace quorvin::media
