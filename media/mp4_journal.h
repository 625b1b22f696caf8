// The side file that lets a recording survive the end of its program. While a recording runs,
// its muxer appends to "<file>.journal" every few seconds what it would need to finish the file
// at that moment: the sample tables added since the last entry, the sound packets (which wait in
// memory until the file is closed) and the few values the movie box takes. A normal close
// removes the side file. When the program was killed, crashed or lost power, the next start
// finds the side file and finishes the recording from its last complete entry: the file keeps
// its name and the layout a normal close gives, with everything up to that entry.
//
// Side-file layout (big-endian): "QVRJ", version 1, then records of {tag (4 letters), payload
// length (32 bits), payload, CRC-32 of tag, length and payload}. The first record is "HEAD",
// every later one "CKPT". A record cut short or with a wrong checksum ends the journal there.
//
// Threads: a JournalWriter belongs to its muxer (one thread at a time); the reading functions
// keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/mp4_tables.h"

namespace quorvin::media {

// The journal beside a recording.
std::string mp4JournalPath(const std::string& mp4Path);
inline constexpr const char* kMp4JournalSuffix = ".journal";

// What does not change while the file is written.
struct Mp4JournalHead {
    int32_t width = 0, height = 0;
    int32_t audioRate = 0, audioChannels = 0;
    uint64_t mdatStart = 0;  // where the media-data header begins
    uint64_t narrowLimit = kMp4NarrowLimit;
};

// One entry: what changed since the previous one, and the values as they stand.
struct Mp4JournalCheckpoint {
    uint64_t videoBytes = 0;  // all video bytes in the media data after this entry
    const std::vector<uint8_t>* sps = nullptr;
    const std::vector<uint8_t>* pps = nullptr;
    double audioDelayMs = 0;
    uint32_t audioPriming = 0, audioLeadFrames = 0, audioSkippedPreIdr = 0, skippedFrames = 0;
    const Mp4VideoSample* video = nullptr;  // the samples added since the previous entry
    size_t videoCount = 0;
    const Mp4AudioSample* audio = nullptr;
    size_t audioCount = 0;
    const uint8_t* audioData = nullptr;  // those packets' bytes, back to back
    size_t audioDataBytes = 0;
};

std::vector<uint8_t> encodeJournalHead(const Mp4JournalHead& head);  // magic and "HEAD"
// The CRC-32 a record ends with, over its tag, length and payload.
uint32_t mp4JournalChecksum(const uint8_t* data, size_t len);
std::vector<uint8_t> encodeJournalCheckpoint(const Mp4JournalCheckpoint& c);

// Everything a recording held at one journal entry.
struct Mp4RecoveredIndex {
    Mp4JournalHead head;
    uint64_t videoBytes = 0;
    std::vector<Mp4VideoSample> video;
    std::vector<Mp4AudioSample> audio;
    std::vector<uint8_t> audioData;
    std::vector<uint8_t> sps, pps;
    double audioDelayMs = 0;
    uint32_t audioPriming = 0, audioLeadFrames = 0, audioSkippedPreIdr = 0, skippedFrames = 0;
    size_t checkpoints = 0;  // entries taken
};

// Reads a journal that may be cut short or damaged anywhere. The index is that of the last
// complete, consistent entry whose video lies inside the first `mp4Bytes` bytes of the file;
// nullopt (with `why`) when the head is unreadable or no entry holds a picture.
std::optional<Mp4RecoveredIndex> parseMp4Journal(const uint8_t* data, size_t len, uint64_t mp4Bytes, std::string* why);
// The whole journal file open at `fd`; false (with `why`) when it is not a plain file or larger
// than any journal this program writes.
bool readMp4JournalFile(int fd, std::vector<uint8_t>& out, std::string* why);

// Appends to a journal file, which it holds locked (flock) for as long as it lives, so that a
// finishing pass of another copy of the program leaves a running recording alone.
class Mp4JournalWriter {
public:
    // Creates (or empties) the file; null when that fails.
    static std::unique_ptr<Mp4JournalWriter> create(const std::string& path);
    ~Mp4JournalWriter();
    Mp4JournalWriter(const Mp4JournalWriter&) = delete;
    Mp4JournalWriter& operator=(const Mp4JournalWriter&) = delete;

    // Appends the bytes and makes them durable; false when either failed.
    bool append(const std::vector<uint8_t>& bytes);
    // Closes and deletes the file.
    void remove();
    const std::string& path() const { return path_; }

private:
    Mp4JournalWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace quorvin::media
