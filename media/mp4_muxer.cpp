// The MP4 writer of recordings: ftyp, a media-data box filled as the recording runs, and the movie
// box with the sample tables at close. Boxes of the movie are built in memory and written once.
#include "media/mp4_muxer.h"

#include "media/big_endian.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/logger.h"
#include "media/mp4_journal.h"

namespace quorvin::media {

namespace {

constexpr const char* kTag = "Recording";

// The media-data header takes 16 bytes from the start: a "free" box of 8 and the 8-byte "mdat"
// header behind it, or, when the data pass 32 bits, one 16-byte "mdat" header with a 64-bit size
// written over both. The media data therefore start at the same offset in either layout.
constexpr uint64_t kMdatHeaderBytes = 16;

// A frame without one full NAL unit behind a start code.
constexpr uint32_t kMinFrameBytes = 5;

// Box sizes of the movie stay far below 4 GiB (its tables grow by a few bytes per sample), so
// they are 32-bit; only the media data and the chunk offsets can pass it.
class Box : public BigEndianAppender {
public:
    // Writes a zero size as a placeholder and remembers its offset, not a pointer, because the
    // vector may move as it grows. The destructor fills the size in, so a box stays open until its
    // scope ends and whatever is appended meanwhile becomes its content.
    Box(std::vector<uint8_t>& out, const char* type) : BigEndianAppender(out), start_(out.size()) {
        u32(0);
        out_.insert(out_.end(), type, type + 4);
    }
    // Boxes declared in one scope are destroyed in reverse order, so inner ones close first. In
    // dinf the "url " box closes at 12 bytes, "dref" at 28 and "dinf" at 36. The vector must still
    // hold this box's header at this point.
    ~Box() {
        const uint32_t size = static_cast<uint32_t>(out_.size() - start_);
        out_[start_] = static_cast<uint8_t>(size >> 24);
        out_[start_ + 1] = static_cast<uint8_t>(size >> 16);
        out_[start_ + 2] = static_cast<uint8_t>(size >> 8);
        out_[start_ + 3] = static_cast<uint8_t>(size);
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    // The terminating zero is written too, as the box format ends its strings with it.
    void text(const char* s) { bytes(s, std::strlen(s) + 1); }

private:
    size_t start_;
};

// The identity transform: the 1.0 entries are 16.16 fixed point, except the last one, which is
// 2.30 and therefore 0x40000000.
void matrix(Box& b) {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) b.u32(v);
}

// Writes into a fixed buffer where BigEndianAppender would append; used for NAL length prefixes
// and for the media-data header.
void be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void be64(uint8_t* p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
}

// All three boxes stay open to the end of the function, which is what nests them in each other.
void dinf(std::vector<uint8_t>& out) {
    Box d(out, "dinf");
    Box r(out, "dref");
    r.u32(0);
    r.u32(1);
    Box u(out, "url ");
    u.u32(1);  // media in this file
}

void hdlr(std::vector<uint8_t>& out, const char* type, const char* name) {
    Box h(out, "hdlr");
    h.u32(0);
    h.u32(0);
    h.bytes(type, 4);
    h.zeros(12);
    h.text(name);
}

// `duration` counts in units of `timescale`: milliseconds for video (1000), frames for sound (its
// sample rate).
void mdhd(std::vector<uint8_t>& out, uint32_t timescale, uint32_t duration) {
    Box m(out, "mdhd");
    m.u32(0);
    m.u32(0);
    m.u32(0);
    m.u32(timescale);
    m.u32(duration);
    // Three letters of five bits, each counted from 'a' = 1: u = 21, n = 14, d = 4, so 21 * 1024 +
    // 14 * 32 + 4 = 21956 = 0x55C4.
    m.u16(0x55C4);  // "und"
    m.u16(0);
}

// A track has a single chunk, hence one entry. `wide` picks the box with 64-bit offsets; otherwise
// the offset must fit 32 bits, as it is cut to them.
void stco(std::vector<uint8_t>& out, uint64_t offset, bool wide) {
    if (wide) {
        Box c(out, "co64");
        c.u32(0);
        c.u32(1);
        c.u64(offset);
    } else {
        Box c(out, "stco");
        c.u32(0);
        c.u32(1);
        c.u32(static_cast<uint32_t>(offset));
    }
}

// One run starting at chunk 1 that holds all of the track's samples, with sample description 1.
// Players find a sample by adding up the sizes in front of it, so a track's bytes must lie
// together without a gap.
void stsc(std::vector<uint8_t>& out, uint32_t samplesPerChunk) {
    Box s(out, "stsc");
    s.u32(0);
    s.u32(1);
    s.u32(1);
    s.u32(samplesPerChunk);
    s.u32(1);
}

// Run-length entries of a list of deltas.
void stts(std::vector<uint8_t>& out, const std::vector<uint32_t>& deltas) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // Equal neighbours share an entry: deltas 16, 16, 17 become (2, 16) and (1, 17). An empty list
    // gives a table with no entries.
    for (uint32_t d : deltas) {
        if (!runs.empty() && runs.back().second == d) {
            ++runs.back().first;
        } else {
            runs.emplace_back(1, d);
        }
    }
    Box s(out, "stts");
    s.u32(0);
    s.u32(static_cast<uint32_t>(runs.size()));
    for (const auto& [count, delta] : runs) {
        s.u32(count);
        s.u32(delta);
    }
}

// Owns the FILE and keeps its own position, which advances only when a write went through whole.
// After close() writes, seeks and syncs return false.
class FileSink final : public Mp4Sink {
public:
    explicit FileSink(std::FILE* f) : file_(f) {}
    ~FileSink() override { close(); }
    bool write(const void* data, size_t len) override {
        if (!file_) return false;
        if (len == 0) return true;
        if (std::fwrite(data, 1, len, file_) != len) return false;
        pos_ += len;
        return true;
    }
    bool seek(uint64_t position) override {
        if (!file_ || fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return false;
        pos_ = position;
        return true;
    }
    uint64_t position() const override { return pos_; }
    bool sync() override {
        if (!file_) return false;
        // The order matters: fflush hands stdio's buffer to the system, and only then can
        // fdatasync bring it to the disk. ferror also catches an earlier failed write.
        return std::fflush(file_) == 0 && !std::ferror(file_) && ::fdatasync(::fileno(file_)) == 0;
    }
    // The file is closed even when the flush failed, and either failure is reported. A second call
    // finds no file and returns true.
    bool close() override {
        if (!file_) return true;
        const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return flushed && closed;
    }

private:
    std::FILE* file_;
    uint64_t pos_ = 0;
};

}  // namespace

// "wb" empties an existing file at this path.
std::unique_ptr<Mp4Sink> openMp4FileSink(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return nullptr;
    return std::make_unique<FileSink>(f);
}

// Opens an existing recording for finishing: "r+b" neither creates nor empties it. Whatever lies
// past `keepBytes` is cut off, so the next write continues from there.
std::unique_ptr<Mp4Sink> reopenMp4FileSink(const std::string& path, uint64_t keepBytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return nullptr;
    struct stat st {};
    // A file shorter than `keepBytes` is refused, because ftruncate would otherwise lengthen it
    // with zeros that pass for recorded data.
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < keepBytes ||
        ::ftruncate(::fileno(f), static_cast<off_t>(keepBytes)) != 0 || fseeko(f, static_cast<off_t>(keepBytes), SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    auto sink = std::make_unique<FileSink>(f);
    // A new FileSink counts from 0, so this seek brings its position into line with the file's.
    sink->seek(keepBytes);
    return sink;
}

Mp4Muxer::Mp4Muxer(uint64_t narrowLimit) : narrowLimit_(narrowLimit) {}

// Finishes a recording that is still open, but the result is lost here; call close() to learn
// whether the file is whole.
Mp4Muxer::~Mp4Muxer() { close(); }

bool Mp4Muxer::open(const std::string& path, int width, int height, int audioRate, int audioChannels) {
    auto sink = openMp4FileSink(path);
    if (!sink) return false;
    return open(std::move(sink), width, height, audioRate, audioChannels);
}

// Ends the previous recording before anything is reset, since close() still needs its tables. A
// null sink is refused first and leaves that recording running.
bool Mp4Muxer::open(std::unique_ptr<Mp4Sink> sink, int width, int height, int audioRate, int audioChannels) {
    if (!sink) return false;
    close();
    sink_ = std::move(sink);
    width_ = width;
    height_ = height;
    audioRate_ = audioRate;
    audioChannels_ = audioChannels;
    hasAudio_ = audioRate > 0 && audioChannels > 0;
    samples_.clear();
    audioSamples_.clear();
    audioData_.clear();
    nals_.clear();
    sps_.clear();
    pps_.clear();
    mdatPayload_ = videoBytes_ = audioFramesTotal_ = 0;
    seenKeyframe_ = audioStamped_ = ioFailed_ = false;
    lastDts_ = skippedFrames_ = audioSkippedPreIdr_ = audioPriming_ = audioLeadFrames_ = 0;
    firstPtsMs_ = audioDelayMs_ = 0.0;
    firstKeyframeNs_ = 0;
    journal_.reset();
    journaledVideo_ = journaledAudio_ = journaledAudioBytes_ = 0;
    writeFtyp();
    // Taken from the sink rather than assumed: ftyp is 32 bytes, so in a sink starting at 0 this
    // is 32 and the media data begin at 48.
    mdatStart_ = sink_->position();
    // The "mdat" size stays 0 until close() knows the length; in MP4 a size of 0 means that the
    // box runs to the end of the file.
    uint8_t head[kMdatHeaderBytes] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    put(head, sizeof head);
    return true;
}

// The first failure sticks: later calls write nothing and the log gets one line, so callers may
// run through their steps and look at ioFailed_ at the end. Needs an open sink.
bool Mp4Muxer::put(const void* data, size_t len) {
    if (ioFailed_) return false;
    if (!sink_->write(data, len)) {
        ioFailed_ = true;
        Logger::log(LogLevel::Basic, kTag, "Recording file write failed (%zu bytes): the file is damaged", len);
        return false;
    }
    return true;
}

void Mp4Muxer::writeFtyp() {
    std::vector<uint8_t> out;
    {
        // The inner scope closes the box, and so fills in its size, before the bytes are written
        // out.
        Box f(out, "ftyp");
        f.bytes("isom", 4);
        f.u32(0x200);
        f.bytes("isomiso2avc1mp41", 16);
    }
    put(out.data(), out.size());
}

// Appends one reference per NAL unit, start codes excluded. The references point into `data` and
// are valid only as long as it is; `out` is not cleared here.
void Mp4Muxer::parseNals(const uint8_t* data, uint32_t len, std::vector<NalRef>& out) {
    if (!data || len < 3) return;
    auto findStart = [&](uint32_t from) -> uint32_t {
        for (uint32_t i = from; i + 2 < len; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
        }
        return len;
    };
    uint32_t sc = findStart(0);
    while (sc < len) {
        const uint32_t begin = sc + 3;
        const uint32_t next = findStart(begin);
        uint32_t end = next;
        // The search finds three-byte start codes, so with a four-byte one its leading zero would
        // count as the end of the previous unit. For 00 00 01 67 42 00 00 00 01 68 the second code
        // is found at offset 6, the zero at 5 is dropped, and the units are 67 42 and 68.
        if (next < len && next > begin && data[next - 1] == 0) end = next - 1;
        if (end > begin) out.push_back({data + begin, end - begin});
        sc = next;
    }
}

// Turns one Annex B frame into an MP4 sample: NAL units are split, parameter sets are set aside,
// the time is fixed, and the rest is written with length prefixes. False means that no sample was
// added.
bool Mp4Muxer::writeFrame(const uint8_t* annexB, uint32_t len, bool keyframe, double ptsMs) {
    if (!sink_ || !annexB || len < kMinFrameBytes) return false;
    if (!std::isfinite(ptsMs)) return false;
    nals_.clear();
    parseNals(annexB, len, nals_);
    bool isKey = keyframe;
    for (const auto& n : nals_) {
        // The low five bits are the H.264 NAL type, and 5 is an IDR slice, so a frame counts as a
        // keyframe even if the caller didn't flag it.
        if ((n.data[0] & 0x1F) == 5) isKey = true;
    }
    if (isKey) {
        for (const auto& n : nals_) {
            const uint8_t type = n.data[0] & 0x1F;
            // Types 7 and 8 are the sequence and picture parameter sets. They go into the movie
            // box at close, so the latest ones are kept here.
            if (type == 7) sps_.assign(n.data, n.data + n.len);
            if (type == 8) pps_.assign(n.data, n.data + n.len);
        }
        if (!seenKeyframe_) {
            firstPtsMs_ = ptsMs;
            lastDts_ = 0;
            // The moment of the first keyframe on the steady clock, against which writeAudio
            // measures the sound's delay. With a known origin the time stamp is added in
            // nanoseconds (1500 ms adds 1,500,000,000); without one the current time stands in.
            firstKeyframeNs_ = clockOriginNs_ != 0 ? clockOriginNs_ + static_cast<int64_t>(std::llround(ptsMs * 1e6))
                                                   : platform::clock().steadyNs();
        }
        seenKeyframe_ = true;
    }
    // The sets are filled only in the keyframe branch above, so frames are refused until a
    // keyframe has supplied both.
    if (!seenKeyframe_ || sps_.empty() || pps_.empty()) {
        ++skippedFrames_;
        return false;
    }
    double rel = ptsMs - firstPtsMs_;
    if (rel < 0) rel = 0;
    // Whole milliseconds since the first keyframe, capped because converting a larger double would
    // be undefined. Rounding down the absolute time keeps errors from adding up: 16.67, 33.33 and
    // 50 become 16, 33 and 50.
    uint32_t d = rel >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rel);
    // Times must strictly increase, or the journal's parser refuses the entry. After a sample at
    // 40, a frame at 40.7 also rounds to 40 and is moved to 41.
    if (!samples_.empty() && lastDts_ >= d) d = lastDts_ + 1;
    lastDts_ = d;

    uint32_t written = 0;
    for (const auto& n : nals_) {
        const uint8_t type = n.data[0] & 0x1F;
        // Parameter sets are stored in the movie box, and type 9, the access unit delimiter, isn't
        // needed where samples have explicit sizes.
        if (type == 7 || type == 8 || type == 9) continue;
        uint8_t prefix[4];
        be32(prefix, n.len);
        // MP4 replaces start codes with a length; the 4 bytes used here must match the length size
        // that videoTrak declares in avcC. A 1000-byte unit adds 1004 to the sample.
        if (!put(prefix, 4) || !put(n.data, n.len)) return false;
        written += 4 + n.len;
    }
    // A frame of nothing but skipped units wrote no bytes and gets no table entry.
    if (written == 0) return false;
    samples_.push_back({written, d, isKey});
    mdatPayload_ += written;
    videoBytes_ += written;
    // Entries are made as frames arrive, with no timer of their own. writeAudio makes none itself,
    // so its packets wait for a later call.
    if (journal_ && platform::clock().steadyMs() >= nextCheckpointMs_) checkpoint();
    return true;
}

// Call it after open(), which sets the values that the head records. The writer is taken over only
// once the head is on disk; if that fails, the new file is deleted.
bool Mp4Muxer::keepJournal(const std::string& journalPath, int64_t intervalMs) {
    if (!sink_) return false;
    auto journal = Mp4JournalWriter::create(journalPath);
    if (!journal) return false;
    Mp4JournalHead head;
    head.width = width_;
    head.height = height_;
    // Both become 0 when either is missing, because readHead refuses a rate without channels and
    // the reverse.
    head.audioRate = hasAudio_ ? audioRate_ : 0;
    head.audioChannels = hasAudio_ ? audioChannels_ : 0;
    head.mdatStart = mdatStart_;
    head.narrowLimit = narrowLimit_;
    if (!journal->append(encodeJournalHead(head))) {
        journal->remove();
        return false;
    }
    journal_ = std::move(journal);
    journalIntervalMs_ = intervalMs > 0 ? intervalMs : kJournalIntervalMs;
    nextCheckpointMs_ = platform::clock().steadyMs() + journalIntervalMs_;
    journaledVideo_ = samples_.size();
    journaledAudio_ = audioSamples_.size();
    journaledAudioBytes_ = audioData_.size();
    return true;
}

// Appends what was added since the last entry. The journaled counters mark how far the journal
// reaches in the three lists and move only after a successful append.
void Mp4Muxer::checkpoint() {
    if (!journal_ || !sink_) return;
    // Set before the early returns, so that an idle or failed attempt waits a full interval
    // instead of being repeated at the next frame.
    nextCheckpointMs_ = platform::clock().steadyMs() + journalIntervalMs_;
    if (ioFailed_) return;  // the file is damaged: the last good entry stays the last
    if (samples_.size() == journaledVideo_ && audioSamples_.size() == journaledAudio_) return;
    // The video an entry names must be on the disk before the entry is.
    if (!sink_->sync()) {
        ioFailed_ = true;
        Logger::log(LogLevel::Basic, kTag, "Recording file write failed (flush): the file is damaged");
        return;
    }
    Mp4JournalCheckpoint c;
    c.videoBytes = videoBytes_;
    c.sps = &sps_;
    c.pps = &pps_;
    c.audioDelayMs = audioDelayMs_;
    c.audioPriming = audioPriming_;
    c.audioLeadFrames = audioLeadFrames_;
    c.audioSkippedPreIdr = audioSkippedPreIdr_;
    c.skippedFrames = skippedFrames_;
    // With 300 samples of which 240 are journaled, this points at the 241st and the count is 60.
    // The pointers go stale when the vectors grow, so the entry is encoded at once.
    c.video = samples_.data() + journaledVideo_;
    c.videoCount = samples_.size() - journaledVideo_;
    c.audio = audioSamples_.data() + journaledAudio_;
    c.audioCount = audioSamples_.size() - journaledAudio_;
    c.audioData = audioData_.data() + journaledAudioBytes_;
    c.audioDataBytes = audioData_.size() - journaledAudioBytes_;
    if (!journal_->append(encodeJournalCheckpoint(c))) {
        // What it holds so far still finishes the file; it just stops growing.
        Logger::log(LogLevel::Basic, kTag, "Recording journal write failed: a crash from now on loses the recording's end");
        // Dropping the writer closes the file without deleting it.
        journal_.reset();
        return;
    }
    journaledVideo_ = samples_.size();
    journaledAudio_ = audioSamples_.size();
    journaledAudioBytes_ = audioData_.size();
}

// Puts the muxer in the state it had at the recovered entry, so that close() can finish the file.
// The sink must stand right behind the last video byte, at mdatStart + 16 + videoBytes, because
// close() writes the sound wherever the sink is.
bool Mp4Muxer::resume(std::unique_ptr<Mp4Sink> sink, const Mp4RecoveredIndex& index) {
    // The limit decides between narrow and wide boxes, so finishing with another one could give a
    // different layout than the recording was started with.
    if (!sink || index.head.narrowLimit != narrowLimit_) return false;
    close();
    sink_ = std::move(sink);
    width_ = index.head.width;
    height_ = index.head.height;
    audioRate_ = index.head.audioRate;
    audioChannels_ = index.head.audioChannels;
    hasAudio_ = audioRate_ > 0 && audioChannels_ > 0;
    mdatStart_ = index.head.mdatStart;
    samples_ = index.video;
    audioSamples_ = index.audio;
    audioData_ = index.audioData;
    sps_ = index.sps;
    pps_ = index.pps;
    videoBytes_ = mdatPayload_ = index.videoBytes;
    audioFramesTotal_ = 0;
    // The index holds no frame total, so it is added up again from the packets.
    for (const auto& a : audioSamples_) audioFramesTotal_ += a.frames;
    seenKeyframe_ = true;
    lastDts_ = samples_.empty() ? 0 : samples_.back().dts;
    firstPtsMs_ = 0;
    skippedFrames_ = index.skippedFrames;
    audioSkippedPreIdr_ = index.audioSkippedPreIdr;
    // Keeps the recovered delay: an unstamped recording would have it measured anew at the next
    // packet.
    audioStamped_ = !audioSamples_.empty();
    audioDelayMs_ = index.audioDelayMs;
    audioPriming_ = index.audioPriming;
    audioLeadFrames_ = index.audioLeadFrames;
    ioFailed_ = false;
    nals_.clear();
    // No journal is attached here, so close() doesn't delete the one this index came from; that is
    // left to the caller.
    journal_.reset();
    journaledVideo_ = samples_.size();
    journaledAudio_ = audioSamples_.size();
    journaledAudioBytes_ = audioData_.size();
    return true;
}

// Collects a packet in memory for close(). Packets ahead of the first keyframe are refused and
// counted, since there is no picture yet to time them against.
bool Mp4Muxer::writeAudio(const uint8_t* packet, uint32_t bytes, uint32_t frames, int64_t firstFrameNs) {
    if (!sink_ || !packet || bytes == 0 || !hasAudio_) return false;
    if (!seenKeyframe_) {
        ++audioSkippedPreIdr_;
        return false;
    }
    // Only the first accepted packet is timed; later ones are taken to follow without gaps, their
    // lengths coming from their frame counts.
    if (!audioStamped_) {
        const int64_t at = firstFrameNs != 0 ? firstFrameNs : platform::clock().steadyNs();
        // A first packet 35 ms after the keyframe gives 35, which audioTrak turns into an empty
        // stretch of that length.
        audioDelayMs_ = static_cast<double>(at - firstKeyframeNs_) / 1e6;
        if (audioDelayMs_ < 0) {
            // Sound from before the first picture: skipped at play, so both start together. At
            // most one packet's worth can come before it (earlier ones were refused above).
            const double lead = -audioDelayMs_ * audioRate_ / 1000.0;
            // Sound starting 10 ms early at 48000 Hz has a lead of 480 frames; of a 960-frame
            // packet the second half still plays. The cap keeps the skip within this packet.
            audioLeadFrames_ = static_cast<uint32_t>(std::min(lead, static_cast<double>(frames)));
            audioDelayMs_ = 0;
        }
        audioStamped_ = true;
    }
    // Held back rather than written, because the video's samples must form one unbroken chunk in
    // the file.
    audioData_.insert(audioData_.end(), packet, packet + bytes);
    audioSamples_.push_back({bytes, frames});
    audioFramesTotal_ += frames;
    return true;
}

// Finishes the file in a fixed order: sound behind the video, the media-data header patched in
// place, then the movie box at the end. Without an open recording it does nothing and returns
// true.
bool Mp4Muxer::close() {
    if (!sink_) return true;
    // Kept for the closing message, as the buffer is emptied below.
    const size_t audioBytes = audioData_.size();
    if (!audioData_.empty()) {
        put(audioData_.data(), audioData_.size());
        mdatPayload_ += audioData_.size();
        // clear() would keep the capacity; swapping with an empty vector gives the memory back
        // before the movie box is built.
        std::vector<uint8_t>().swap(audioData_);
    }
    const uint64_t end = mdatStart_ + kMdatHeaderBytes + mdatPayload_;
    // The media-data header: the narrow box after the "free" placeholder, or one wide header.
    uint8_t head[kMdatHeaderBytes] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    // The narrow "mdat" box begins 8 bytes in, after "free", so its own header adds 8. For a
    // payload of 5000 it says 5008; the wide header covers all 16 bytes and says 5016.
    const uint64_t narrowSize = mdatPayload_ + 8;
    if (!wide(narrowSize)) {
        be32(head + 8, static_cast<uint32_t>(narrowSize));
    } else {
        // A 32-bit size of 1 tells readers that the real size follows the type as 64 bits.
        be32(head, 1);
        std::memcpy(head + 4, "mdat", 4);
        be64(head + 8, mdatPayload_ + kMdatHeaderBytes);
    }
    if (!ioFailed_) {
        // After the header is patched the sink must return to the end, or the movie box would
        // overwrite the media data.
        if (!sink_->seek(mdatStart_) || !put(head, sizeof head) || !sink_->seek(end)) {
            if (!ioFailed_) Logger::log(LogLevel::Basic, kTag, "Recording file seek failed: the file is damaged");
            ioFailed_ = true;
        }
    }
    const uint64_t videoOffset = mdatStart_ + kMdatHeaderBytes;
    // A recording without pictures gets no movie box; buildMoov and the track functions rely on
    // there being at least one sample.
    if (!samples_.empty() && !sps_.empty() && !pps_.empty()) {
        // The sound's chunk starts where the video ends: with the header at 32 and 1500 video
        // bytes, the offsets are 48 and 1548.
        const std::vector<uint8_t> moov = buildMoov(videoOffset, videoOffset + videoBytes_);
        put(moov.data(), moov.size());
    }
    std::fprintf(stderr,
                 "[Mp4Muxer] closed: %zu video samples, %zu audio samples, %zu audio bytes, %u skipped pre-IDR, %u audio "
                 "skipped pre-IDR, sps=%zu pps=%zu\n",
                 samples_.size(), audioSamples_.size(), audioBytes, skippedFrames_, audioSkippedPreIdr_, sps_.size(),
                 pps_.size());
    // Buffered bytes may reach the file only now, so a full disk can show up here even though the
    // writes before succeeded.
    if (!sink_->close() && !ioFailed_) {
        ioFailed_ = true;
        Logger::log(LogLevel::Basic, kTag, "Recording file could not be completed on disk: the file is damaged");
    }
    sink_.reset();
    if (journal_) {
        // A file that could not be finished keeps its journal: the next start tries again.
        if (!ioFailed_) journal_->remove();
        journal_.reset();
    }
    return !ioFailed_;
}

std::vector<uint8_t> Mp4Muxer::buildMoov(uint64_t videoOffset, uint64_t audioOffset) const {
    std::vector<uint8_t> out;
    const bool withAudio = hasAudio_ && !audioSamples_.empty();
    const uint32_t duration = samples_.empty() ? 0 : samples_.back().dts;
    Box moov(out, "moov");
    {
        // Each header box sits in its own braces so that it closes before the next sibling starts;
        // otherwise that sibling would be nested inside it.
        Box m(out, "mvhd");
        m.u32(0);
        m.u32(0);
        m.u32(0);
        // The movie counts in milliseconds, the unit of the samples' dts, so durations go in
        // unconverted.
        m.u32(1000);
        m.u32(duration);
        m.u32(0x00010000);
        m.u16(0x0100);
        m.zeros(10);
        matrix(m);
        m.zeros(24);
        // The next free track number: video is track 1 and sound, when present, track 2.
        m.u32(withAudio ? 3 : 2);
    }
    videoTrak(out, videoOffset);
    if (withAudio) audioTrak(out, audioOffset);
    return out;
}

void Mp4Muxer::videoTrak(std::vector<uint8_t>& out, uint64_t chunkOffset) const {
    // Needs at least one sample, which close() has checked.
    const uint32_t duration = samples_.back().dts;
    Box trak(out, "trak");
    {
        Box t(out, "tkhd");
        // Flags 1 and 2 together: the track is enabled and used in the movie.
        t.u32(3);
        t.u32(0);
        t.u32(0);
        t.u32(1);
        t.u32(0);
        t.u32(duration);
        t.zeros(8);
        t.u16(0);
        t.u16(0);
        t.u16(0);
        t.u16(0);
        matrix(t);
        // 16.16 fixed point: a width of 1920 is written as 0x07800000.
        t.u32(static_cast<uint32_t>(width_ & 0xFFFF) << 16);
        t.u32(static_cast<uint32_t>(height_ & 0xFFFF) << 16);
    }
    Box mdia(out, "mdia");
    mdhd(out, 1000, duration);
    hdlr(out, "vide", "Quorvin Video");
    Box minf(out, "minf");
    {
        Box v(out, "vmhd");
        v.u32(1);
        v.zeros(8);
    }
    dinf(out);
    Box stbl(out, "stbl");
    {
        Box stsd(out, "stsd");
        stsd.u32(0);
        stsd.u32(1);
        Box avc1(out, "avc1");
        avc1.zeros(6);
        avc1.u16(1);
        avc1.zeros(16);
        avc1.u16(static_cast<uint16_t>(width_));
        avc1.u16(static_cast<uint16_t>(height_));
        // 72 dots per inch in 16.16 fixed point, horizontal and then vertical.
        avc1.u32(0x00480000);
        avc1.u32(0x00480000);
        avc1.u32(0);
        avc1.u16(1);
        avc1.zeros(32);
        avc1.u16(0x0018);
        avc1.u16(0xFFFF);
        Box avcC(out, "avcC");
        avcC.u8(1);
        // Profile, compatibility flags and level are bytes 1 to 3 of the sequence parameter set,
        // after its NAL header byte. A set too short for them falls back to Baseline and level
        // 3.0.
        avcC.u8(sps_.size() >= 2 ? sps_[1] : 0x42);
        avcC.u8(sps_.size() >= 3 ? sps_[2] : 0);
        avcC.u8(sps_.size() >= 4 ? sps_[3] : 0x1E);
        // The low two bits hold the length size minus one, so 3 declares the 4-byte prefixes that
        // writeFrame puts before NAL units. In the next byte the low five bits count one sequence
        // parameter set.
        avcC.u8(0xFF);
        avcC.u8(0xE1);
        avcC.u16(static_cast<uint16_t>(sps_.size()));
        avcC.bytes(sps_.data(), sps_.size());
        avcC.u8(1);
        avcC.u16(static_cast<uint16_t>(pps_.size()));
        avcC.bytes(pps_.data(), pps_.size());
    }
    // Durations are the gaps between times, and the last sample, having no successor, repeats the
    // gap before it: 0, 17, 33 gives 17, 16, 16. A lone sample gets 16 ms, which also avoids
    // reading before the start of the list.
    std::vector<uint32_t> deltas(samples_.size());
    if (samples_.size() == 1) {
        deltas[0] = 16;
    } else {
        for (size_t i = 0; i + 1 < samples_.size(); ++i) deltas[i] = samples_[i + 1].dts - samples_[i].dts;
        deltas.back() = deltas[deltas.size() - 2];
        for (auto& d : deltas) d = d == 0 ? 1 : d;
    }
    stts(out, deltas);
    {
        // Counted in a first pass because the number comes before the list in the box. Sample
        // numbers start at 1, hence i + 1.
        uint32_t keys = 0;
        for (const auto& s : samples_) keys += s.keyframe ? 1 : 0;
        Box s(out, "stss");
        s.u32(0);
        s.u32(keys);
        for (size_t i = 0; i < samples_.size(); ++i) {
            if (samples_[i].keyframe) s.u32(static_cast<uint32_t>(i + 1));
        }
    }
    {
        Box s(out, "stsz");
        // After version and flags, a common size of 0 says that a table of single sizes follows.
        s.u32(0);
        s.u32(0);
        s.u32(static_cast<uint32_t>(samples_.size()));
        for (const auto& x : samples_) s.u32(x.size);
    }
    stsc(out, static_cast<uint32_t>(samples_.size()));
    stco(out, chunkOffset, wide(chunkOffset));
}

void Mp4Muxer::audioTrak(std::vector<uint8_t>& out, uint64_t chunkOffset) const {
    const uint32_t duration = samples_.back().dts;
    // The sound began audioDelayMs after the first keyframe: an empty edit of that length puts
    // it where it was heard, and the encoder's priming frames are skipped.
    const uint32_t delayMs = static_cast<uint32_t>(audioDelayMs_);
    // Priming frames come at the very start of the encoder's output. If packets were refused
    // before the first keyframe, priming went with them and only the lead is left to skip.
    const uint32_t priming = (audioSkippedPreIdr_ == 0 ? audioPriming_ : 0) + audioLeadFrames_;
    // Guards the unsigned subtraction for recordings shorter than the priming. With 96000 frames
    // at 48000 Hz and 312 to skip, 95688 frames remain, which is 1993 ms.
    const uint64_t playable = audioFramesTotal_ > priming ? audioFramesTotal_ - priming : 0;
    const uint32_t playableMs = static_cast<uint32_t>(playable * 1000 / static_cast<uint64_t>(audioRate_));
    Box trak(out, "trak");
    {
        Box t(out, "tkhd");
        t.u32(3);
        t.u32(0);
        t.u32(0);
        t.u32(2);
        t.u32(0);
        t.u32(duration);
        t.zeros(8);
        t.u16(0);
        t.u16(1);
        t.u16(0x0100);
        t.u16(0);
        matrix(t);
        t.u32(0);
        t.u32(0);
    }
    // The two units differ: an edit's length is in the movie's milliseconds, its start in the
    // track's own frames. A delay of 35 ms with 312 priming frames gives an empty edit of 35, then
    // one of playableMs starting at frame 312.
    if (delayMs > 0 || priming > 0) {
        Box edts(out, "edts");
        Box elst(out, "elst");
        elst.u32(0);
        elst.u32(delayMs > 0 ? 2 : 1);
        if (delayMs > 0) {
            elst.u32(delayMs);
            elst.u32(0xFFFFFFFFu);  // media time -1: an empty edit
            elst.u32(0x00010000);
        }
        elst.u32(playableMs);
        elst.u32(priming);
        elst.u32(0x00010000);
    }
    Box mdia(out, "mdia");
    // With the sample rate as timescale, the packets' frame counts serve directly as durations in
    // stts.
    mdhd(out, static_cast<uint32_t>(audioRate_), static_cast<uint32_t>(audioFramesTotal_));
    hdlr(out, "soun", "Quorvin Audio");
    Box minf(out, "minf");
    {
        Box s(out, "smhd");
        s.u32(0);
        s.u16(0);
        s.u16(0);
    }
    dinf(out);
    Box stbl(out, "stbl");
    {
        Box stsd(out, "stsd");
        stsd.u32(0);
        stsd.u32(1);
        Box mp4a(out, "mp4a");
        mp4a.zeros(6);
        mp4a.u16(1);
        mp4a.zeros(8);
        mp4a.u16(static_cast<uint16_t>(audioChannels_));
        mp4a.u16(16);
        mp4a.u16(0);
        mp4a.u16(0);
        // The rate takes the upper 16 bits of a 16.16 number: 48000 becomes 0xBB800000.
        mp4a.u32(static_cast<uint32_t>(audioRate_ & 0xFFFF) << 16);
        Box esds(out, "esds");
        esds.u32(0);
        const uint8_t freqIndex = audioRate_ == 44100 ? 4 : 3;
        // The AAC configuration packs object type 2 (AAC-LC) in five bits, the rate index in four
        // and the channel count in four. 48000 Hz stereo gives index 3 and the bytes 0x11 0x90;
        // the index is split between the two.
        const uint8_t asc0 = static_cast<uint8_t>((2 << 3) | (freqIndex >> 1));
        const uint8_t asc1 = static_cast<uint8_t>(((freqIndex & 1) << 7) | ((audioChannels_ & 0x0F) << 3));
        const uint8_t desc[27] = {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x02,
                                  0xEE, 0x00, 0x00, 0x02, 0xEE, 0x00, 0x05, 0x02, asc0, asc1, 0x06, 0x01, 0x02};
        esds.bytes(desc, sizeof desc);
    }
    std::vector<uint32_t> deltas;
    deltas.reserve(audioSamples_.size());
    // Packets of equal length collapse into one entry: 100 packets of 1024 frames become (100,
    // 1024).
    for (const auto& a : audioSamples_) deltas.push_back(a.frames);
    stts(out, deltas);
    {
        Box s(out, "stsz");
        s.u32(0);
        s.u32(0);
        s.u32(static_cast<uint32_t>(audioSamples_.size()));
        for (const auto& a : audioSamples_) s.u32(a.bytes);
    }
    // As with the video, one chunk holds the whole track, which works because close() wrote the
    // packets back to back in this order.
    stsc(out, static_cast<uint32_t>(audioSamples_.size()));
    stco(out, chunkOffset, wide(chunkOffset));
}

}  // namespace quorvin::media
