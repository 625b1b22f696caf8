// Makes the recording's own encoder (the quality-tuned one) refuse to open while the viewers'
// encoders open as usual, so a test can see what a recording that cannot start leaves behind.
// The test puts the factory back with installVideoEncoderFactory(nullptr).
#pragma once

#include <memory>

#include "media/video_encoder.h"
#include "media/x264_encoder.h"

namespace quorvin::test {

inline void refuseRecordingEncoders() {
    quorvin::media::installVideoEncoderFactory([] {
        struct Refusing final : quorvin::media::VideoEncoder {
            std::unique_ptr<quorvin::media::VideoEncoder> real = quorvin::media::makeX264Encoder();
            const char* name() const override { return "refusing"; }
            quorvin::media::VideoEncoderOpenResult open(const quorvin::media::VideoEncoderConfig& c) override {
                if (c.quality) return {false, "scripted refusal"};
                return real->open(c);
            }
            quorvin::media::EncodedUnit encode(const quorvin::media::Nv12Input& in) override { return real->encode(in); }
            int reconfigure(const quorvin::media::VideoRateChange& c) override { return real->reconfigure(c); }
            quorvin::media::VideoEncoderSettings settings() const override { return real->settings(); }
            void close() override { real->close(); }
        };
        return std::unique_ptr<quorvin::media::VideoEncoder>(std::make_unique<Refusing>());
    });
}

}  // namespace quorvin::test
