// Opus handles; see opus_codec.h.
#include "media/opus_codec.h"

#include <opus.h>

#include <climits>

namespace quorvin::media {

// Ties each libopus encoder or decoder state to an object whose destructor frees it. The create()
// functions make the library state first and wrap it only once it is known good, so a failure
// yields null and an error code. encode() and decode() then work on that state, which carries over
// from one packet to the next, so packets must go through in stream order.
std::unique_ptr<OpusFrameEncoder> OpusFrameEncoder::create(const OpusEncoderSettings& settings, int* error) {
    int err = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(settings.sampleRate, settings.channels, OPUS_APPLICATION_AUDIO, &err);
    if (!encoder || err != OPUS_OK) {
        if (encoder) opus_encoder_destroy(encoder);
        // A null handle with err still at OPUS_OK is reported as an allocation failure, so a null
        // result does not come with a success code.
        if (error) *error = err != OPUS_OK ? err : OPUS_ALLOC_FAIL;
        return nullptr;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(settings.bitrateBps));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(settings.complexity));
    if (error) *error = OPUS_OK;
    return std::make_unique<OpusFrameEncoder>(Key{}, encoder);
}

OpusFrameEncoder::~OpusFrameEncoder() { opus_encoder_destroy(encoder_); }

// `frames` counts per channel: 20 ms at 48 kHz is 960 frames, which in stereo is 1920 floats.
int OpusFrameEncoder::encode(const float* pcm, int frames, uint8_t* out, int capacity) {
    return opus_encode_float(encoder_, pcm, frames, out, capacity);
}

int OpusFrameEncoder::bitrate() const {
    opus_int32 bps = 0;
    opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&bps));
    return bps;
}

std::unique_ptr<OpusFrameDecoder> OpusFrameDecoder::create(int sampleRate, int channels, int* error) {
    int err = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(sampleRate, channels, &err);
    if (!decoder || err != OPUS_OK) {
        if (decoder) opus_decoder_destroy(decoder);
        if (error) *error = err != OPUS_OK ? err : OPUS_ALLOC_FAIL;
        return nullptr;
    }
    if (error) *error = OPUS_OK;
    return std::make_unique<OpusFrameDecoder>(Key{}, decoder, channels);
}

OpusFrameDecoder::~OpusFrameDecoder() { opus_decoder_destroy(decoder_); }

int OpusFrameDecoder::decode(const uint8_t* packet, int length, float* out, int maxFrames) {
    // libopus takes a null or empty packet as a lost one and makes up sound to fill the gap;
    // refusing it here gives the caller an error instead.
    if (!packet || length <= 0) return OPUS_BAD_ARG;
    return opus_decode_float(decoder_, packet, length, out, maxFrames, 0);
}

}  // namespace quorvin::media
