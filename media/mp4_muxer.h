// The recording's file writer: one H.264 track (millisecond timescale) and, with sound, one
// AAC-LC track in an MP4 file. Video samples are written as they arrive; the sound waits in
// memory and goes in as one chunk at close, followed by the movie box. With a journal (see
// media/mp4_journal.h) it also keeps, every few seconds, what a close would need in a side file,
// so a recording whose program dies can be finished later; a normal close removes that file and
// writes the same bytes as without it.
//
// Thread contract: none of its own. The recording serialises every call with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/mp4_tables.h"

namespace quorvin::media {

// Where the muxer's bytes go: a file, or (in tests) anything that keeps the bytes it is shown.
// Every call answers whether it worked; the muxer stops trusting the file after the first "no".
class Mp4Sink {
public:
    virtual ~Mp4Sink() = default;
    virtual bool write(const void* data, size_t len) = 0;
    virtual bool seek(uint64_t position) = 0;
    virtual uint64_t position() const = 0;
    // Flushes and releases the file; false when anything written did not reach it.
    virtual bool close() = 0;
    // Hands what was written to the disk, so it outlives the program (and a power loss).
    virtual bool sync() { return true; }
};

// A plain stdio file created (or truncated) at `path`; null when it cannot be opened.
std::unique_ptr<Mp4Sink> openMp4FileSink(const std::string& path);
// An existing file cut to its first `keepBytes` bytes and positioned at its end; null when it
// cannot be opened or is shorter than that.
std::unique_ptr<Mp4Sink> reopenMp4FileSink(const std::string& path, uint64_t keepBytes);

class Mp4JournalWriter;
struct Mp4RecoveredIndex;

class Mp4Muxer {
public:
    using Sample = Mp4VideoSample;
    using AudioSample = Mp4AudioSample;
    struct NalRef {
        const uint8_t* data = nullptr;
        uint32_t len = 0;
    };

    // Where the wide layout begins (media/mp4_tables.h). Tests lower it so that the wide layout
    // is reached without writing gigabytes.
    static constexpr uint64_t kNarrowLimit = kMp4NarrowLimit;
    explicit Mp4Muxer(uint64_t narrowLimit = kNarrowLimit);
    ~Mp4Muxer();
    Mp4Muxer(const Mp4Muxer&) = delete;
    Mp4Muxer& operator=(const Mp4Muxer&) = delete;

    // Creates the file and writes its head; false (nothing else changes) when it cannot.
    bool open(const std::string& path, int width, int height, int audioRate, int audioChannels);
    bool open(std::unique_ptr<Mp4Sink> sink, int width, int height, int audioRate, int audioChannels);
    bool isOpen() const { return sink_ != nullptr; }

    // How often the journal gets an entry: what a crash can lose at most.
    static constexpr int64_t kJournalIntervalMs = 2000;
    // Keeps the journal at `journalPath` from now on (call right after open): an entry every
    // `intervalMs` on the process clock, taken with the first frame written after it is due.
    // False when the file cannot be created; the recording goes on without it.
    bool keepJournal(const std::string& journalPath, int64_t intervalMs = kJournalIntervalMs);
    bool keepsJournal() const { return journal_ != nullptr; }
    // An entry now: the file's bytes so far are made durable first, then the entry.
    void checkpoint();
    // Continues a recording from a journal's index over `sink` (the file cut back to the
    // index's video and positioned behind it): close() then finishes it as it would have then.
    bool resume(std::unique_ptr<Mp4Sink> sink, const Mp4RecoveredIndex& index);

    // One access unit as an Annex-B stream; true when it became a sample of the file.
    bool writeFrame(const uint8_t* annexB, uint32_t len, bool keyframe, double ptsMs);
    // One raw AAC packet; true when it was kept for the file. `firstFrameNs`: the steady-clock
    // time its first sound frame was captured, when the caller knows it (0: now).
    bool writeAudio(const uint8_t* packet, uint32_t bytes, uint32_t frames, int64_t firstFrameNs = 0);
    // The steady-clock time of the video's presentation time 0, when the caller stamps pictures
    // with their capture times: the sound is then placed against the first keyframe's capture,
    // not against the moment it reached the file. Only meaningful before the first frame.
    void setClockOrigin(int64_t steadyNs) { clockOriginNs_ = steadyNs; }
    // The encoder's leading priming frames: the sound track's edit skips them, so the first
    // sound heard is the first sound captured. Only meaningful before the first packet.
    void setAudioPrimingFrames(uint32_t frames) { audioPriming_ = frames; }
    // Finishes the file. False when any write, seek or the final flush failed, so the file is
    // damaged (also logged). Nothing happens, and true, when no file is open. The journal is
    // removed when the file was finished, kept when it could not be.
    bool close();

    // Appends the NAL units of an Annex-B stream to `out` (start codes removed, empty units skipped).
    static void parseNals(const uint8_t* data, uint32_t len, std::vector<NalRef>& out);

    bool seenKeyframe() const { return seenKeyframe_; }
    size_t videoSampleCount() const { return samples_.size(); }
    size_t audioSampleCount() const { return audioSamples_.size(); }
    size_t audioBytesBuffered() const { return audioData_.size(); }
    uint32_t skippedFrames() const { return skippedFrames_; }
    uint32_t audioSkippedPreIdr() const { return audioSkippedPreIdr_; }
    double audioDelayMs() const { return audioDelayMs_; }
    // Sound frames captured before the first keyframe, skipped at play beside the priming.
    uint32_t audioLeadFrames() const { return audioLeadFrames_; }
    bool ioFailed() const { return ioFailed_; }
    const std::vector<Sample>& samples() const { return samples_; }

private:
    bool put(const void* data, size_t len);
    void writeFtyp();
    std::vector<uint8_t> buildMoov(uint64_t videoOffset, uint64_t audioOffset) const;
    void videoTrak(std::vector<uint8_t>& out, uint64_t chunkOffset) const;
    void audioTrak(std::vector<uint8_t>& out, uint64_t chunkOffset) const;
    bool wide(uint64_t v) const { return v > narrowLimit_; }

    const uint64_t narrowLimit_;
    std::unique_ptr<Mp4Sink> sink_;
    int width_ = 0, height_ = 0;
    int audioRate_ = 0, audioChannels_ = 0;
    bool hasAudio_ = false;
    uint64_t mdatStart_ = 0;  // the 16 bytes reserved for the media-data header begin here
    uint64_t mdatPayload_ = 0;
    uint64_t videoBytes_ = 0;
    bool seenKeyframe_ = false;
    uint32_t lastDts_ = 0;
    double firstPtsMs_ = 0.0;
    uint32_t skippedFrames_ = 0;
    uint64_t audioFramesTotal_ = 0;
    uint32_t audioSkippedPreIdr_ = 0;
    int64_t firstKeyframeNs_ = 0;
    bool audioStamped_ = false;
    double audioDelayMs_ = 0.0;
    uint32_t audioPriming_ = 0;
    uint32_t audioLeadFrames_ = 0;
    int64_t clockOriginNs_ = 0;
    bool ioFailed_ = false;
    std::vector<Sample> samples_;
    std::vector<AudioSample> audioSamples_;
    std::vector<uint8_t> audioData_;
    std::vector<NalRef> nals_;
    std::vector<uint8_t> sps_, pps_;
    // The journal and how much of the tables and the sound it holds.
    std::unique_ptr<Mp4JournalWriter> journal_;
    int64_t journalIntervalMs_ = kJournalIntervalMs;
    int64_t nextCheckpointMs_ = 0;
    size_t journaledVideo_ = 0;
    size_t journaledAudio_ = 0;
    size_t journaledAudioBytes_ = 0;
};

}  // namespace quorvin::media
