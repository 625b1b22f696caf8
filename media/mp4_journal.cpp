// The recording's side file: writing its records and reading them back from whatever a dead
// program left (finishing the recording from them: media/mp4_recovery.cpp).
#include "media/mp4_journal.h"

#include "media/big_endian.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace quorvin::media {

namespace {

// A journal opens with these four bytes and the 32-bit version, both ahead of the first record and
// so under no checksum. parseMp4Journal refuses a file where either differs, so a changed record
// layout needs a new version number.
constexpr uint8_t kMagic[4] = {'Q', 'V', 'R', 'J'};
constexpr uint32_t kVersion = 1;
// What a file can hold at all: the head's values outside these are damage, not a recording.
constexpr int32_t kMaxSide = 16384;
constexpr int32_t kMaxAudioRate = 384000;
constexpr int32_t kMaxAudioChannels = 8;
constexpr uint64_t kMaxMdatStart = 4096;
// A journal read into memory for finishing; past this it is not one this program wrote.
constexpr uint64_t kMaxJournalBytes = uint64_t{4} << 30;

// Table-driven CRC-32 with the reflected polynomial, lowest bit first. Empty input gives 0,
// because the starting value and the final inversion cancel out.
uint32_t crc32(const uint8_t* p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight shift steps per table entry. Entry 128 shifts down to 1 in seven steps, and
            // the eighth takes the low-bit branch, giving 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The bytes it appends are its own.
struct WriterBytes {
    std::vector<uint8_t> out;
};

// The base order matters: WriterBytes is constructed first, so the vector exists when
// BigEndianAppender binds its reference to it. Copying is deleted because a copied appender would
// still refer to the source's vector. The using line settles which of the two inherited names
// `out` means.
class Writer : public WriterBytes, public BigEndianAppender {
public:
    Writer() : BigEndianAppender(WriterBytes::out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    using WriterBytes::out;

    // A 16-bit length followed by the bytes. Null and empty both become a length of 0, and
    // anything past 65535 bytes is cut so that the length and the data agree.
    void blob16(const std::vector<uint8_t>* v) {
        const size_t n = v ? std::min<size_t>(v->size(), 0xFFFF) : 0;
        u16(static_cast<uint16_t>(n));
        if (n) bytes(v->data(), n);
    }
};

// Frames a payload as one record.
void record(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& payload) {
    // The record is built in its own writer, so the checksum covers just this record's tag, length
    // and payload and not what `out` already holds.
    Writer w;
    w.bytes(reinterpret_cast<const uint8_t*>(tag), 4);
    w.u32(static_cast<uint32_t>(payload.size()));
    w.bytes(payload.data(), payload.size());
    w.u32(crc32(w.out.data(), w.out.size()));
    out.insert(out.end(), w.out.begin(), w.out.end());
}

// Reads within [p, end); every read says whether it fitted.
class Reader {
public:
    // Borrows the bytes, so they must outlive the reader and any pointer that take() hands out. A
    // failed compound read (u64, blob16) may already have consumed its first part, so callers give
    // up at the first false.
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = *p_++;
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
        p_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4) return false;
        // Widened before shifting: a byte of 0x80 or more, promoted to int and shifted by 24,
        // would reach the sign bit.
        v = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | p_[3];
        p_ += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo)) return false;
        v = (uint64_t(hi) << 32) | lo;
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u = 0;
        if (!u32(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool blob16(std::vector<uint8_t>& v) {
        uint16_t n = 0;
        if (!u16(n) || left() < n) return false;
        v.assign(p_, p_ + n);
        p_ += n;
        return true;
    }
    bool take(size_t n, const uint8_t*& at) {
        if (left() < n) return false;
        at = p_;
        p_ += n;
        return true;
    }
    size_t left() const { return static_cast<size_t>(end_ - p_); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The next record of the journal, nullopt at its end or at damage.
struct RecordView {
    char tag[4];
    const uint8_t* payload;
    size_t size;
};

// Steps over one record and checks it as a whole before handing out a view into the journal's
// bytes. After nullopt the reader may stand in the middle of a record, so reading can't go on from
// there.
std::optional<RecordView> nextRecord(Reader& r) {
    const uint8_t* start = nullptr;
    if (!r.take(8, start)) return std::nullopt;
    Reader head(start, 8);
    const uint8_t* tag = nullptr;
    uint32_t size = 0;
    head.take(4, tag);
    head.u32(size);
    // The sum is done in size_t, so a damaged length near 4 GiB doesn't wrap round to a small
    // number and pass. The 4 is the checksum behind the payload.
    if (r.left() < size + size_t{4}) return std::nullopt;
    const uint8_t* payload = nullptr;
    r.take(size, payload);
    uint32_t sum = 0;
    r.u32(sum);
    // The sum starts at the tag, so a damaged tag or length is caught as well as a damaged
    // payload.
    if (crc32(start, 8 + size_t{size}) != sum) return std::nullopt;
    RecordView v{};
    std::memcpy(v.tag, tag, 4);
    v.payload = payload;
    v.size = size;
    return v;
}

bool isTag(const RecordView& v, const char* tag) { return std::memcmp(v.tag, tag, 4) == 0; }

// Reads the fields in the order encodeJournalHead writes them. It fills `h` while checking, so on
// false `h` may be partly set and must not be used.
bool readHead(const RecordView& v, Mp4JournalHead& h) {
    Reader r(v.payload, v.size);
    if (!r.i32(h.width) || !r.i32(h.height) || !r.i32(h.audioRate) || !r.i32(h.audioChannels) || !r.u64(h.mdatStart) ||
        !r.u64(h.narrowLimit))
        return false;
    if (h.width <= 0 || h.width > kMaxSide || h.height <= 0 || h.height > kMaxSide) return false;
    if (h.audioRate < 0 || h.audioRate > kMaxAudioRate || h.audioChannels < 0 || h.audioChannels > kMaxAudioChannels)
        return false;
    // Sound is described by both values or by neither: 0 Hz with 0 channels means no sound, while
    // 48000 Hz with 0 channels is damage.
    if ((h.audioRate == 0) != (h.audioChannels == 0)) return false;
    if (h.mdatStart < 8 || h.mdatStart > kMaxMdatStart) return false;
    return h.narrowLimit > 0 && h.narrowLimit <= kMp4NarrowLimit;
}

// Applies one entry to `index` when it is whole, consistent with what came before and its video
// lies within the file's first `mp4Bytes` bytes; false (index untouched) otherwise.
bool applyCheckpoint(const RecordView& v, uint64_t mp4Bytes, Mp4RecoveredIndex& index) {
    // Everything is parsed into locals first and `index` is changed only after the last check, so
    // a refused entry leaves the previous one complete.
    Reader r(v.payload, v.size);
    uint64_t videoBytes = 0, delayBits = 0;
    std::vector<uint8_t> sps, pps;
    uint32_t priming = 0, lead = 0, skippedAudio = 0, skippedVideo = 0, videoCount = 0, audioCount = 0;
    if (!r.u64(videoBytes) || !r.blob16(sps) || !r.blob16(pps) || !r.u64(delayBits) || !r.u32(priming) ||
        !r.u32(lead) || !r.u32(skippedAudio) || !r.u32(skippedVideo) || !r.u32(videoCount))
        return false;
    double delay = 0;
    static_assert(sizeof delay == sizeof delayBits);
    std::memcpy(&delay, &delayBits, sizeof delay);
    // The upper bound also keeps the delay within 32 bits, which audioTrak relies on when it
    // converts it to whole milliseconds.
    if (!std::isfinite(delay) || delay < 0 || delay > 1e9) return false;
    // Each video sample takes 9 bytes (size 4, dts 4, key flag 1). Checking the count first keeps
    // a damaged one from reserving huge memory, and it is why the reads in the loop need no checks
    // of their own.
    if (videoCount > r.left() / 9) return false;
    std::vector<Mp4VideoSample> video;
    video.reserve(videoCount);
    // Byte total, last time and first-sample state carry on from the entries already applied,
    // since an entry holds only the samples added since the one before.
    uint64_t bytes = index.videoBytes;
    uint32_t lastDts = index.video.empty() ? 0 : index.video.back().dts;
    bool first = index.video.empty();
    for (uint32_t i = 0; i < videoCount; ++i) {
        Mp4VideoSample s;
        uint8_t key = 0;
        r.u32(s.size);
        r.u32(s.dts);
        r.u8(key);
        // The smallest sample is a 4-byte length prefix and one byte of NAL unit.
        if (key > 1 || s.size < 5) return false;
        s.keyframe = key == 1;
        // The muxer's own rules: the first sample is a keyframe, times strictly increase.
        if (first && !s.keyframe) return false;
        if (!first && s.dts <= lastDts) return false;
        first = false;
        lastDts = s.dts;
        bytes += s.size;
        video.push_back(s);
    }
    // The entry gives the running total, not its own share: with 1000 bytes already indexed and
    // new samples of 300 and 200, it must say 1500. A mismatch means that an entry is missing or
    // doesn't belong here.
    if (bytes != videoBytes) return false;
    // An entry whose video the file does not hold (lost with the power) ends the journal.
    if (index.head.mdatStart + 16 + videoBytes > mp4Bytes) return false;
    // Same guard as for video, with 8 bytes per audio sample (bytes 4, frames 4).
    if (!r.u32(audioCount) || audioCount > r.left() / 8) return false;
    std::vector<Mp4AudioSample> audio;
    audio.reserve(audioCount);
    uint64_t audioBytes = 0;
    for (uint32_t i = 0; i < audioCount; ++i) {
        Mp4AudioSample a;
        r.u32(a.bytes);
        r.u32(a.frames);
        if (a.bytes == 0 || a.frames == 0) return false;
        audioBytes += a.bytes;
        audio.push_back(a);
    }
    if (audioCount > 0 && index.head.audioRate == 0) return false;
    const uint8_t* data = nullptr;
    // The packets' bytes are the last field, so they must fill the rest of the payload exactly,
    // with nothing left over.
    if (audioBytes != r.left() || !r.take(static_cast<size_t>(audioBytes), data)) return false;
    // Without both parameter sets the movie box could not describe the pictures. An entry with no
    // picture so far may lack them.
    if (!video.empty() || !index.video.empty()) {
        if (sps.empty() || pps.empty()) return false;
    }
    // Sample lists and sound bytes are appended, while the parameter sets, delay and counters are
    // replaced, because each entry carries their current values in full.
    index.videoBytes = videoBytes;
    index.video.insert(index.video.end(), video.begin(), video.end());
    index.audio.insert(index.audio.end(), audio.begin(), audio.end());
    if (audioBytes) index.audioData.insert(index.audioData.end(), data, data + audioBytes);
    index.sps = std::move(sps);
    index.pps = std::move(pps);
    index.audioDelayMs = delay;
    index.audioPriming = priming;
    index.audioLeadFrames = lead;
    index.audioSkippedPreIdr = skippedAudio;
    index.skippedFrames = skippedVideo;
    ++index.checkpoints;
    return true;
}


}  // namespace

std::string mp4JournalPath(const std::string& mp4Path) { return mp4Path + kMp4JournalSuffix; }

uint32_t mp4JournalChecksum(const uint8_t* data, size_t len) { return crc32(data, len); }

// Magic and version go in unframed, followed by the head as a checksummed record. The field order
// must match readHead.
std::vector<uint8_t> encodeJournalHead(const Mp4JournalHead& h) {
    Writer w;
    w.u32(static_cast<uint32_t>(h.width));
    w.u32(static_cast<uint32_t>(h.height));
    w.u32(static_cast<uint32_t>(h.audioRate));
    w.u32(static_cast<uint32_t>(h.audioChannels));
    w.u64(h.mdatStart);
    w.u64(h.narrowLimit);
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    Writer version;
    version.u32(kVersion);
    out.insert(out.end(), version.out.begin(), version.out.end());
    record(out, "HEAD", w.out);
    return out;
}

// The field order must match applyCheckpoint. The pointers in `c` are only read during this call,
// so they need to stay valid no longer than that.
std::vector<uint8_t> encodeJournalCheckpoint(const Mp4JournalCheckpoint& c) {
    Writer w;
    w.u64(c.videoBytes);
    w.blob16(c.sps);
    w.blob16(c.pps);
    uint64_t delayBits = 0;
    // The double is stored as its bit pattern, so the delay comes back exactly as it was.
    std::memcpy(&delayBits, &c.audioDelayMs, sizeof delayBits);
    w.u64(delayBits);
    w.u32(c.audioPriming);
    w.u32(c.audioLeadFrames);
    w.u32(c.audioSkippedPreIdr);
    w.u32(c.skippedFrames);
    w.u32(static_cast<uint32_t>(c.videoCount));
    for (size_t i = 0; i < c.videoCount; ++i) {
        w.u32(c.video[i].size);
        w.u32(c.video[i].dts);
        w.u8(c.video[i].keyframe ? 1 : 0);
    }
    w.u32(static_cast<uint32_t>(c.audioCount));
    for (size_t i = 0; i < c.audioCount; ++i) {
        w.u32(c.audio[i].bytes);
        w.u32(c.audio[i].frames);
    }
    w.bytes(c.audioData, c.audioDataBytes);
    std::vector<uint8_t> out;
    record(out, "CKPT", w.out);
    return out;
}

// Checks magic and version, takes the head, then applies entries until one fails. A journal whose
// tail is damaged thus still gives a result.
std::optional<Mp4RecoveredIndex> parseMp4Journal(const uint8_t* data, size_t len, uint64_t mp4Bytes, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    Reader r(data, data ? len : 0);
    const uint8_t* magic = nullptr;
    uint32_t version = 0;
    if (!r.take(4, magic) || std::memcmp(magic, kMagic, 4) != 0 || !r.u32(version) || version != kVersion) {
        *why = "not a recording journal";
        return std::nullopt;
    }
    const auto head = nextRecord(r);
    Mp4RecoveredIndex index;
    if (!head || !isTag(*head, "HEAD") || !readHead(*head, index.head)) {
        *why = "the journal's head is damaged";
        return std::nullopt;
    }
    // Stops at the first bad entry rather than skipping it: later entries hold only additions, so
    // their totals and times make sense only on top of it.
    while (const auto rec = nextRecord(r)) {
        if (!isTag(*rec, "CKPT") || !applyCheckpoint(*rec, mp4Bytes, index)) break;
    }
    if (index.video.empty()) {
        *why = "no picture was recorded before the interruption";
        return std::nullopt;
    }
    return index;
}

// Reads by position, so the descriptor's own offset neither matters nor moves.
bool readMp4JournalFile(int fd, std::vector<uint8_t>& out, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "the journal is not a file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxJournalBytes) {
        *why = "the journal is too large";
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // A read error or an early end keeps what was read so far and still returns true; the
        // parser treats the shortened data like a journal that was cut off.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

std::unique_ptr<Mp4JournalWriter> Mp4JournalWriter::create(const std::string& path) {
    // Locked before it takes its name, so a finishing pass never sees it unlocked.
    const std::string fresh = path + ".new";
    // O_NOFOLLOW refuses a symbolic link at the temporary name. O_CLOEXEC keeps a program started
    // later from inheriting the descriptor, and with it the lock.
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return nullptr;
    // The lock belongs to the open file and not to its name, so it holds across the rename, which
    // also replaces an older journal at `path`.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<Mp4JournalWriter>(new Mp4JournalWriter(fd, path));
}

// Closing gives up the lock but leaves the file in place, so a writer dropped without remove()
// still lets the recording be finished from it.
Mp4JournalWriter::~Mp4JournalWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because write() may take only part of the bytes. A failure can leave a torn record at the
// end, and the parser would not get past it to anything appended later, so the writer should be
// dropped after false.
bool Mp4JournalWriter::append(const std::vector<uint8_t>& bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return ::fdatasync(fd_) == 0;
}

void Mp4JournalWriter::remove() {
    // Unlinked while still locked, so no finishing pass can take it up in between.
    ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    // Marks the writer as spent: append() now returns false and the destructor doesn't close the
    // descriptor a second time.
    fd_ = -1;
}

}  // namespace quorvin::media
