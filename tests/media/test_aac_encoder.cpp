// The recording's sound encoder: 20 ms chunks gathered into 1024-frame blocks, and what comes
// out decodes as the tone that went in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "media/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using quorvin::media::AacEncoder;

std::vector<float> tone(uint32_t frames, uint32_t start) {
    std::vector<float> out(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 1000.0 * (start + i) / 48000.0));
    return out;
}

TEST(AacEncoder, TwentyMillisecondChunksMakeWholeBlocksAndTheRestWaits) {
    std::string why;
    auto enc = AacEncoder::create(48000, 2, &why);
    ASSERT_NE(enc, nullptr) << why;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint32_t> frames;
    const auto sink = [&](const uint8_t* p, uint32_t n, uint32_t f) {
        packets.emplace_back(p, p + n);
        frames.push_back(f);
    };
    struct Step {
        uint32_t blocks;
        uint32_t left;
    };
    // 960, 1920, 2880 frames in: 0, 1, 2 blocks encoded; 960, 896, 832 frames waiting.
    const Step steps[] = {{0, 960}, {1, 896}, {2, 832}};
    for (int i = 0; i < 3; ++i) {
        const auto chunk = tone(960, 960u * i);
        enc->push(chunk.data(), 960, sink);
        EXPECT_EQ(enc->blocksEncoded(), steps[i].blocks) << "after chunk " << i;
        EXPECT_EQ(enc->bufferedFrames(), steps[i].left) << "after chunk " << i;
    }
    // The encoder holds one block back for its look-ahead; the flush brings out all of them.
    EXPECT_LE(packets.size(), 2u);
    enc->flush(sink);
    EXPECT_EQ(enc->bufferedFrames(), 0u);
    ASSERT_GE(packets.size(), 3u);
    EXPECT_GT(enc->primingFrames(), 0u);

    // Raw packets (no ADTS sync word) that decode with the file's configuration (LC, 48 kHz, stereo).
    for (const auto& p : packets) {
        ASSERT_GE(p.size(), 2u);
        EXPECT_FALSE(p[0] == 0xFF && (p[1] & 0xF0) == 0xF0) << "ADTS header";
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    static uint8_t asc[2 + AV_INPUT_BUFFER_PADDING_SIZE] = {0x11, 0x90};
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(sizeof asc));
    std::memcpy(ctx->extradata, asc, 2);
    ctx->extradata_size = 2;
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t decoded = 0;
    double energy = 0;
    for (auto& p : packets) {
        p.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = p.data();
        pkt->size = static_cast<int>(p.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->ch_layout.nb_channels, 2);
            const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) energy += left[i] * left[i];
            decoded += frame->nb_samples;
        }
    }
    EXPECT_EQ(decoded, static_cast<int64_t>(packets.size()) * 1024);
    // 2880 frames of a 0.4 sine carry 2880 * 0.08 of energy; the priming adds none.
    EXPECT_NEAR(energy, 2880 * 0.08, 2880 * 0.08 * 0.2);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

}  // namespace
