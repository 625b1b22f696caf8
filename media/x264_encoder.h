// The x264 implementation of the video-encoder seam (media/video_encoder.h): superfast preset,
// zero latency, High profile, four slice threads, BT.709 limited range, NV12 input.
// Only media/x264_encoder.cpp includes x264's header.
#pragma once

#include <memory>

#include "media/video_encoder.h"

namespace quorvin::media {

std::unique_ptr<VideoEncoder> makeX264Encoder();

}  // namespace quorvin::media
