// The sample tables of an MP4 recording: what the writer (media/mp4_muxer.h) keeps of every
// sample until it writes the movie box, and what its journal (media/mp4_journal.h) saves and
// gives back after the program died.
#pragma once

#include <cstdint>

namespace quorvin::media {

struct Mp4VideoSample {
    uint32_t size = 0;  // bytes in the media data, length prefixes included
    uint32_t dts = 0;   // milliseconds from the first keyframe
    bool keyframe = false;
};

struct Mp4AudioSample {
    uint32_t bytes = 0;
    uint32_t frames = 0;  // per channel
};

// Past this many bytes a box size or a chunk offset no longer fits 32 bits; the file then gets
// a 64-bit media-data size and 64-bit chunk offsets.
inline constexpr uint64_t kMp4NarrowLimit = 0xFFFFFFFFull;

}  // namespace quorvin::media
