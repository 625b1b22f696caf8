// The installed video-encoder factory: x264 unless a test installed another. Each call takes the
// factory under the lock and calls it outside, so an install never races an encoder being made.
#include "media/video_encoder.h"

#include <mutex>
#include <utility>

#include "media/x264_encoder.h"

namespace quorvin::media {

namespace {
std::mutex g_factoryMutex;
VideoEncoderFactory g_factory;  // g_factoryMutex; empty: x264
}  // namespace

std::unique_ptr<VideoEncoder> makeVideoEncoder() {
    VideoEncoderFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    return factory ? factory() : makeX264Encoder();
}

void installVideoEncoderFactory(VideoEncoderFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

}  // namespace quorvin::media
