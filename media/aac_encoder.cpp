// libavcodec's native AAC encoder behind the recording's sound path.
#include "media/aac_encoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace quorvin::media {

// Turns interleaved float sound into raw AAC packets through libavcodec's send and receive calls.
// Sound pushed in gathers in pcm_ until a block is complete; each block is split into planes,
// stamped with a running sample position and sent, and whatever packets are ready then go to the
// caller's sink. Flushing pads the remainder and ends the stream, so it comes last. The struct
// here owns the libavcodec objects, which every block reuses.
struct AacEncoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    const AVCodec* codec = nullptr;
    // Each of these calls accepts a pointer that is still null, so an Impl that create gave up on
    // halfway is released the same way.
    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    bool openContext(int sampleRate, int channels, std::string* why) {
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) {
            if (why) *why = "no codec context";
            return false;
        }
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = sampleRate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->bit_rate = AacEncoder::kBitrateBps;
        // One tick is one sample, so pts values are plain sample counts: the third block starts at
        // 2048.
        ctx->time_base = AVRational{1, sampleRate};
        // Raw packets: the sample description carries the configuration, not ADTS headers.
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int rc = avcodec_open2(ctx, codec, nullptr);
        if (rc < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {0};
            av_strerror(rc, text, sizeof text);
            if (why) *why = std::string("avcodec_open2: ") + text;
            return false;
        }
        return true;
    }
};

AacEncoder::AacEncoder(int channels, std::unique_ptr<Impl> impl) : channels_(channels), impl_(std::move(impl)) {}
// Defined here because the unique_ptr can only delete Impl where the type is complete.
AacEncoder::~AacEncoder() = default;

std::unique_ptr<AacEncoder> AacEncoder::create(int sampleRate, int channels, std::string* why) {
    if (sampleRate <= 0 || channels <= 0 || channels > 8) {
        if (why) *why = "unsupported format";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->codec = avcodec_find_encoder_by_name("aac");
    if (!impl->codec) {
        if (why) *why = "no \"aac\" encoder in libavcodec";
        return nullptr;
    }
    if (!impl->openContext(sampleRate, channels, why)) return nullptr;
    impl->frame = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (!impl->frame || !impl->packet) {
        if (why) *why = "out of memory";
        return nullptr;
    }
    return std::make_unique<AacEncoder>(channels, std::move(impl));
}

uint32_t AacEncoder::primingFrames() const {
    return impl_->ctx ? static_cast<uint32_t>(std::max(0, impl_->ctx->initial_padding)) : 0;
}

void AacEncoder::push(const float* interleaved, uint32_t frames, const PacketSink& sink) {
    if (!interleaved || frames == 0) return;
    pcm_.insert(pcm_.end(), interleaved, interleaved + static_cast<size_t>(frames) * static_cast<size_t>(channels_));
    const size_t block = static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels_);
    size_t used = 0;
    // With 1500 stereo frames buffered and 700 pushed, 2200 are on hand: two blocks go out and 152
    // frames stay. The erase waits until after the loop so the remainder is moved only once.
    while (pcm_.size() - used >= block) {
        encodeBlock(pcm_.data() + used, sink);
        used += block;
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(used));
}

void AacEncoder::encodeBlock(const float* interleaved, const PacketSink& sink) {
    AVFrame* f = impl_->frame;
    // Drops the previous block's buffer and resets the fields, which is why format, size and
    // layout are set again before av_frame_get_buffer, which needs them.
    av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = kBlockFrames;
    f->sample_rate = impl_->ctx->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &impl_->ctx->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) return;
    for (int c = 0; c < channels_; ++c) {
        auto* plane = reinterpret_cast<float*>(f->extended_data[c]);
        for (int i = 0; i < kBlockFrames; ++i) plane[i] = interleaved[static_cast<size_t>(i) * channels_ + c];
    }
    f->pts = nextPts_;
    nextPts_ += kBlockFrames;
    // A refused block is lost sound; the stream goes on with the next one.
    if (avcodec_send_frame(impl_->ctx, f) == 0) ++blocksEncoded_;
    drain(sink);
}

void AacEncoder::drain(const PacketSink& sink) {
    // Ends when the encoder wants more input, has nothing left after a flush, or fails.
    while (avcodec_receive_packet(impl_->ctx, impl_->packet) == 0) {
        const auto frames = static_cast<uint32_t>(impl_->packet->duration > 0 ? impl_->packet->duration : kBlockFrames);
        if (impl_->packet->size > 0 && sink) sink(impl_->packet->data, static_cast<uint32_t>(impl_->packet->size), frames);
        // The bytes given to the sink are released here, so a sink must copy what it keeps.
        av_packet_unref(impl_->packet);
    }
}

void AacEncoder::flush(const PacketSink& sink) {
    if (!pcm_.empty()) {
        // push leaves less than one block, so this only grows the buffer: 152 stereo frames, 304
        // floats, become 2048.
        pcm_.resize(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels_), 0.0f);
        encodeBlock(pcm_.data(), sink);
        pcm_.clear();
    }
    // A null frame tells the encoder that the input has ended; it then gives up its held-back
    // packets and accepts no further frames.
    if (avcodec_send_frame(impl_->ctx, nullptr) == 0) drain(sink);
}


}  // namespace quorvin::media
