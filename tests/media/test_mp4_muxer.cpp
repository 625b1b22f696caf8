// The recording's MP4 writer: box layout and tables read back at box level, the 64-bit layout
// past 32 bits, failed writes reported, and real x264 + AAC streams played back by libavformat.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "media/aac_encoder.h"
#include "media/mp4_muxer.h"
#include "media/mp4_reader.h"
#include "media/video_encoder.h"
#include "support/temp_dir.h"

namespace {

using quorvin::media::Mp4Muxer;
using quorvin::media::Mp4Sink;
namespace mp4 = quorvin::test::mp4;

// Keeps every byte in memory, like a file; optionally fails every write past `failAfter` bytes.
class MemorySink final : public Mp4Sink {
public:
    // The sink only borrows the vector, so the caller's buffer must outlive it. That is also why
    // the written bytes can still be read after the muxer, which owns the sink, has closed.
    explicit MemorySink(std::vector<uint8_t>& out, uint64_t failAfter = UINT64_MAX) : out_(out), failAfter_(failAfter) {}
    bool write(const void* data, size_t len) override {
        // The whole write is refused before anything is touched, so a failure leaves neither
        // partial bytes nor a moved position. With a limit of 60, a write ending exactly at 60
        // still passes.
        if (pos_ + len > failAfter_) return false;
        // Grow only when the write ends past the current end. After a seek back, bytes are
        // overwritten in place and the rest of the buffer stays, as in a file.
        if (out_.size() < pos_ + len) out_.resize(pos_ + len);
        std::memcpy(out_.data() + pos_, data, len);
        pos_ += len;
        return true;
    }
    bool seek(uint64_t p) override {
        pos_ = p;
        return true;
    }
    uint64_t position() const override { return pos_; }
    bool close() override { return true; }

private:
    std::vector<uint8_t>& out_;
    uint64_t failAfter_;
    uint64_t pos_ = 0;
};

// Bytes 1 and 3, 0x64 and 0x1F, are expected again at the same positions of the avcC box, where
// the layout test looks for them.
const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xE3, 0xCB};

// Joins units with four-byte start codes. The muxer replaces each code by a length of the same
// four bytes, so a slice takes as much room in the file as it does here.
std::vector<uint8_t> annexB(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}
// Four units of which only the last, the 5-byte slice, may reach the media data. The sample is
// therefore 9 bytes with its length, a number the offsets in later tests build on.
std::vector<uint8_t> keyframe() { return annexB({{0x09, 0xF0}, kSps, kPps, {0x65, 0x88, 0x84, 0x21, 0x43}}); }
std::vector<uint8_t> pframe() { return annexB({{0x41, 0x9A, 0x02, 0x03}}); }

struct Written {
    std::vector<uint8_t> bytes;
    // Parses the bytes as they stand at the call, so the tests call it only after close() has
    // completed the file.
    mp4::File file() const { return mp4::File::of(bytes); }
};

// A rate and channel count of 0 open the file without a sound track. The muxer keeps writing into
// w.bytes, so w has to be declared before the muxer and outlive it.
std::unique_ptr<Mp4Muxer> openMemory(Written& w, int rate = 0, int channels = 0, uint64_t narrowLimit = Mp4Muxer::kNarrowLimit,
                                     uint64_t failAfter = UINT64_MAX) {
    auto m = std::make_unique<Mp4Muxer>(narrowLimit);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns the muxer.
    EXPECT_TRUE(m->open(std::make_unique<MemorySink>(w.bytes, failAfter), 640, 360, rate, channels));
    return m;
}

// Times in, sample times and "stts" entries out.
TEST(Mp4MuxerTiming, SampleTimesAndTimeToSampleTable) {
    struct Case {
        const char* name;
        std::vector<double> pts;
        // Expected sample times in whole milliseconds counted from the first keyframe.
        std::vector<uint32_t> dts;
        // Pairs of sample count and duration, neighbours of equal duration merged.
        std::vector<std::pair<uint32_t, uint32_t>> stts;
    };
    // A time is taken relative to the first and cut to whole milliseconds: 5033.9 - 5000.4 = 33.5
    // gives 33. If that is not above the previous time, it becomes previous + 1, so 120 after 150
    // gives 51 and not 20. The last sample has no successor and repeats the delta before it: 0,
    // 33, 66, 100 has deltas 33, 33, 34 and then 34 again, hence {2, 33}, {2, 34}. A single frame
    // has no delta to repeat and gets 16.
    const Case cases[] = {
        {"first keyframe late in the recording is time 0", {5000.4, 5033.9}, {0, 33}, {{2, 33}}},
        {"equal milliseconds move on by one", {10.0, 10.2, 10.9}, {0, 1, 2}, {{3, 1}}},
        {"a frame earlier than the previous one", {100.0, 150.0, 120.0}, {0, 50, 51}, {{1, 50}, {2, 1}}},
        {"runs of equal deltas", {0, 33, 66, 100}, {0, 33, 66, 100}, {{2, 33}, {2, 34}}},
        {"one frame", {42.0}, {0}, {{1, 16}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Written w;
        auto m = openMemory(w);
        for (size_t i = 0; i < c.pts.size(); ++i) {
            // The first frame has to be a keyframe, since the muxer refuses pictures until it has
            // one.
            const auto f = i == 0 ? keyframe() : pframe();
            EXPECT_TRUE(m->writeFrame(f.data(), static_cast<uint32_t>(f.size()), i == 0, c.pts[i]));
        }
        std::vector<uint32_t> dts;
        for (const auto& s : m->samples()) dts.push_back(s.dts);
        EXPECT_EQ(dts, c.dts);
        ASSERT_TRUE(m->close());
        const auto f = w.file();
        ASSERT_TRUE(f.ok);
        const auto* stts = f.find("moov/trak/mdia/minf/stbl/stts");
        ASSERT_NE(stts, nullptr);
        EXPECT_EQ(mp4::sttsEntries(*stts), c.stts);
        const auto* mvhd = f.find("moov/mvhd");
        ASSERT_NE(mvhd, nullptr);
        // In a version 0 mvhd the duration is at byte 16. The last sample's own length is not in
        // it: for times 0 and 33 the stts entries add up to 66, but 33 is expected here.
        EXPECT_EQ(mp4::be32(mvhd->payload + 16), c.dts.back()) << "duration is the last sample's time";
    }
}

TEST(Mp4MuxerLayout, MediaDataHoldsLengthPrefixedSlicesOnlyAndTablesDescribeThem) {
    Written w;
    auto m = openMemory(w);
    const auto k = keyframe(), p = pframe();
    // Before any keyframe: refused. A frame of parameter sets only: no sample, but its time counts.
    EXPECT_FALSE(m->writeFrame(p.data(), static_cast<uint32_t>(p.size()), false, 0));
    // This keyframe's time, 1000, becomes the zero of the track, so 1040 below means 40.
    EXPECT_TRUE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, 1000));
    const auto paramsOnly = annexB({kSps, kPps});
    // It returns false as nothing is stored, yet it uses up time 40. The P frame with the same
    // stamp then has to move on to 41, by the same rule as for equal milliseconds.
    EXPECT_FALSE(m->writeFrame(paramsOnly.data(), static_cast<uint32_t>(paramsOnly.size()), true, 1040));
    EXPECT_TRUE(m->writeFrame(p.data(), static_cast<uint32_t>(p.size()), false, 1040));
    EXPECT_EQ(m->samples().back().dts, 41u) << "the parameter-set frame took 40";
    // Two writes above returned false, but only one of them counts as skipped.
    EXPECT_EQ(m->skippedFrames(), 1u);
    ASSERT_TRUE(m->close());

    const auto f = w.file();
    ASSERT_TRUE(f.ok);
    // The movie box comes last because its sizes and offsets are known only when the last sample
    // is in.
    EXPECT_EQ(f.topTypes(), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
    const auto* mdat = f.find("mdat");
    // Keyframe: only its IDR slice (5 bytes + 4); P frame: 4 + 4. No SPS, PPS or delimiter.
    ASSERT_EQ(mdat->payloadSize(), 9u + 8u);
    // Each slice follows its length as a four-byte big-endian number, which takes the place of the
    // start code.
    const std::vector<uint8_t> expected = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0x43, 0, 0, 0, 4, 0x41, 0x9A, 0x02, 0x03};
    EXPECT_EQ(std::vector<uint8_t>(mdat->payload, mdat->payload + mdat->payloadSize()), expected);

    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    // Sample sizes include the four length bytes: 4 + 5 and 4 + 4.
    EXPECT_EQ(mp4::listEntries(*f.find(stbl + "stsz")), (std::vector<uint64_t>{9, 8}));
    // Sync samples are numbered from 1, so the first picture is 1 and not 0.
    EXPECT_EQ(mp4::listEntries(*f.find(stbl + "stss")), (std::vector<uint64_t>{1}));
    // One entry for two samples: they lie back to back in a single chunk. The offset counts from
    // the start of the file, hence the mdat box's position plus its 8-byte header.
    EXPECT_EQ(mp4::listEntries(*f.find(stbl + "stco")), (std::vector<uint64_t>{mdat->offset + 8}));
    const auto* avcC = f.find(stbl + "stsd/avc1/avcC");
    ASSERT_NE(avcC, nullptr);
    EXPECT_EQ(avcC->payload[1], 0x64);
    EXPECT_EQ(avcC->payload[3], 0x1F);
    // In avcC the first SPS has its 16-bit length at byte 6 and its data from byte 8 on.
    EXPECT_EQ(mp4::be16(avcC->payload + 6), kSps.size());
    EXPECT_EQ(std::vector<uint8_t>(avcC->payload + 8, avcC->payload + 8 + kSps.size()), kSps);
    EXPECT_EQ(f.find("moov/trak[1]"), nullptr) << "no sound track without sound";
    // Byte 96 of a version 0 mvhd holds the next free track id: 2 with the video alone, 3 once
    // there is sound.
    EXPECT_EQ(mp4::be32(f.find("moov/mvhd")->payload + 96), 2u) << "next track id";
}

TEST(Mp4MuxerLayout, ShortSpsGetsDefaultLevelAndNoVideoMeansNoMovieBox) {
    {
        Written w;
        auto m = openMemory(w);
        // This SPS ends after three bytes, so there is no byte 3 to copy the level from. The muxer
        // must put in 0x1E instead of reading past the unit.
        const auto k = annexB({{0x67, 0x42, 0x00}, kPps, {0x65, 0x88, 0x84}});
        ASSERT_TRUE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, 0));
        ASSERT_TRUE(m->close());
        const auto f = w.file();
        const auto* avcC = f.find("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
        ASSERT_NE(avcC, nullptr);
        EXPECT_EQ(avcC->payload[3], 0x1E);
    }
    {
        Written w;
        auto m = openMemory(w, 48000, 2);
        const uint8_t aac[] = {0x21, 0x10, 0x05};
        // Sound before the first keyframe is refused and counted, not kept for later, because
        // there is no picture yet to place it against.
        EXPECT_FALSE(m->writeAudio(aac, sizeof aac, 1024));
        EXPECT_EQ(m->audioSkippedPreIdr(), 1u);
        ASSERT_TRUE(m->close());
        const auto f = w.file();
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.topTypes(), (std::vector<std::string>{"ftyp", "free", "mdat"}));
        // Only the 8-byte header: an empty media data box is still written with a valid size.
        EXPECT_EQ(f.find("mdat")->size, 8u);
    }
}

TEST(Mp4MuxerLayout, SoundTrackTablesAndItsDelayAsAnEdit) {
    // No capture times are given in this test, so the sound's delay comes from the clock. The
    // manual one makes it exactly the 200 ms advanced between the keyframe and the first sound.
    quorvin::platform::ScopedManualClock clock;
    Written w;
    auto m = openMemory(w, 48000, 2);
    m->setAudioPrimingFrames(1024);
    const auto k = keyframe(), p = pframe();
    ASSERT_TRUE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, 0));
    clock->advanceMs(200);
    const uint8_t a1[] = {0x21, 0x10, 0x05, 0x06}, a2[] = {0x21, 0x10, 0x07};
    EXPECT_TRUE(m->writeAudio(a1, sizeof a1, 1024));
    EXPECT_TRUE(m->writeAudio(a2, sizeof a2, 1024));
    // A shorter last block forces a second stts run, so the table must use the frame count of each
    // call and not a fixed 1024.
    EXPECT_TRUE(m->writeAudio(a2, sizeof a2, 512));
    ASSERT_TRUE(m->writeFrame(p.data(), static_cast<uint32_t>(p.size()), false, 33));
    EXPECT_DOUBLE_EQ(m->audioDelayMs(), 200.0);
    ASSERT_TRUE(m->close());

    const auto f = w.file();
    ASSERT_TRUE(f.ok);
    const std::string stbl = "moov/trak[1]/mdia/minf/stbl/";
    ASSERT_NE(f.find(stbl + "stsd/mp4a/esds"), nullptr);
    const auto* esds = f.find(stbl + "stsd/mp4a/esds");
    // Four bytes of version and flags, then 27 bytes of descriptors; the indexes below skip those
    // four as well.
    EXPECT_EQ(esds->payloadSize(), 4u + 27u);
    EXPECT_EQ(esds->payload[4 + 22], 0x11);
    EXPECT_EQ(esds->payload[4 + 23], 0x90);
    EXPECT_EQ(mp4::sttsEntries(*f.find(stbl + "stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1024}, {1, 512}}));
    EXPECT_EQ(mp4::listEntries(*f.find(stbl + "stsz")), (std::vector<uint64_t>{4, 3, 3}));
    // The sound sits behind the video samples in the media data.
    const auto* mdat = f.find("mdat");
    // The P frame was written after all three sounds, yet both pictures are expected in front of
    // them. Sound is therefore not laid down in order of arrival, and one chunk offset is enough
    // for the whole track.
    const uint64_t videoBytes = 9 + 8;
    EXPECT_EQ(mp4::listEntries(*f.find(stbl + "stco")), (std::vector<uint64_t>{mdat->offset + 8 + videoBytes}));
    EXPECT_EQ(mdat->payload[videoBytes], 0x21);
    EXPECT_EQ(f.find(stbl + "stss"), nullptr);
    EXPECT_EQ(mp4::be32(f.find("moov/mvhd")->payload + 96), 3u);
    // Edit list: 200 ms of nothing, then the sound from behind the encoder's priming.
    const auto* elst = f.find("moov/trak[1]/edts/elst");
    ASSERT_NE(elst, nullptr);
    // The list has its entry count at byte 4 and 12-byte entries from byte 8: duration, media
    // time, rate.
    ASSERT_EQ(mp4::be32(elst->payload + 4), 2u);
    EXPECT_EQ(mp4::be32(elst->payload + 8), 200u);
    // A media time of -1 marks an empty edit, in which the player shows nothing of the track.
    EXPECT_EQ(mp4::be32(elst->payload + 12), 0xFFFFFFFFu);
    // Durations in the list are in milliseconds: 1024 + 1024 + 512 = 2560 frames less 1024 of
    // priming leave 1536, which is 32 ms at 48 kHz. The media time below counts in sound frames
    // instead.
    EXPECT_EQ(mp4::be32(elst->payload + 20), (2560u - 1024u) * 1000u / 48000u);
    EXPECT_EQ(mp4::be32(elst->payload + 24), 1024u);
    EXPECT_EQ(f.find("moov/trak[0]/edts"), nullptr);
}

// With pictures stamped by capture time, the sound is placed against the first keyframe's
// capture, not against the moment the keyframe reached the file: a slow first encode neither
// delays nor advances the sound. Sound captured before that picture is skipped at play.
TEST(Mp4MuxerLayout, SoundIsPlacedByCaptureTimesWhenTheCallerGivesThem) {
    struct Case {
        const char* name;
        double keyframePtsMs;     // the first keyframe's capture, since the origin
        int64_t soundAfterOriginMs;  // the first sound frame's capture, since the origin
        // Early sound cannot get a negative delay. The delay stays 0 and the media time moves on:
        // 10 ms are 480 frames at 48 kHz, added to the 1024 of priming.
        uint32_t delayMs, mediaTime;  // the sound track's edit
    };
    const Case cases[] = {
        {"sound after the picture", 100, 250, 150, 1024},
        {"sound with the picture", 100, 100, 0, 1024},
        {"sound 10 ms before the picture", 100, 90, 0, 1024 + 480},
    };
    for (const Case& c : cases) {
        quorvin::platform::ScopedManualClock clock;
        // The origin is put a second away from the clock's present reading, so mixing up "since
        // the origin" with "now" would show in the result.
        const int64_t origin = clock->steadyNs() + 1'000'000'000;
        Written w;
        auto m = openMemory(w, 48000, 2);
        m->setClockOrigin(origin);
        m->setAudioPrimingFrames(1024);
        const auto k = keyframe(), p = pframe();
        ASSERT_TRUE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, c.keyframePtsMs)) << c.name;
        // Placed by arrival, the sound would get a delay of 5000 ms in each case instead of 150 or
        // 0.
        clock->advanceMs(5000);  // the file hears of both long after they were captured
        const uint8_t a1[] = {0x21, 0x10, 0x05, 0x06};
        EXPECT_TRUE(m->writeAudio(a1, sizeof a1, 1024, origin + c.soundAfterOriginMs * 1'000'000)) << c.name;
        // A later block without a capture time must not change the edit; the first block alone
        // places the track.
        EXPECT_TRUE(m->writeAudio(a1, sizeof a1, 1024, 0)) << c.name;
        ASSERT_TRUE(m->writeFrame(p.data(), static_cast<uint32_t>(p.size()), false, c.keyframePtsMs + 33)) << c.name;
        EXPECT_DOUBLE_EQ(m->audioDelayMs(), c.delayMs) << c.name;
        ASSERT_TRUE(m->close()) << c.name;
        const auto f = w.file();
        ASSERT_TRUE(f.ok) << c.name;
        const auto* elst = f.find("moov/trak[1]/edts/elst");
        ASSERT_NE(elst, nullptr) << c.name;
        const uint32_t entries = mp4::be32(elst->payload + 4);
        // The empty edit is written only for a delay above 0; otherwise the sound's own edit
        // stands alone.
        ASSERT_EQ(entries, c.delayMs > 0 ? 2u : 1u) << c.name;
        if (c.delayMs > 0) {
            EXPECT_EQ(mp4::be32(elst->payload + 8), c.delayMs) << c.name;
        }
        // The media time of the last entry, 4 bytes into it: byte 24 of the payload with two
        // entries, byte 12 with one.
        EXPECT_EQ(mp4::be32(elst->payload + 8 + 12 * (entries - 1) + 4), c.mediaTime) << c.name;
    }
}

TEST(Mp4MuxerLayout, PastThirtyTwoBitsTheMediaDataSizeAndOffsetsAreSixtyFourBit) {
    // The limit is lowered so that a few bytes stand for the 4 GiB a real recording reaches.
    struct Case {
        // With 13 bytes of data the mdat box is 21 bytes long, the video starts at 48 and the
        // sound at 57. A limit of 20 is passed by all three; 50 is passed by the sound's offset
        // alone. So the box size and each track's offset table are chosen separately.
        uint64_t limit;
        bool wideMdat;
        bool wideVideoOffset;
        bool wideAudioOffset;
    };
    // The data start at 48 (ftyp 32, header 16); the video's 9 bytes, then the sound.
    for (const Case c : {Case{Mp4Muxer::kNarrowLimit, false, false, false}, Case{20, true, true, true},
                         Case{50, false, false, true}}) {
        SCOPED_TRACE(c.limit);
        Written w;
        auto m = openMemory(w, 48000, 2, c.limit);
        const auto k = keyframe();
        ASSERT_TRUE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, 0));
        const uint8_t a[] = {0x21, 0x10, 0x05, 0x06};
        ASSERT_TRUE(m->writeAudio(a, sizeof a, 1024));
        ASSERT_TRUE(m->close());
        const auto f = w.file();
        ASSERT_TRUE(f.ok);
        const auto* mdat = f.find("mdat");
        ASSERT_NE(mdat, nullptr);
        // A 64-bit size adds 8 bytes to the usual 8-byte header.
        EXPECT_EQ(mdat->header == 16, c.wideMdat);
        const std::vector<std::string> wideTop = {"ftyp", "mdat", "moov"}, narrowTop = {"ftyp", "free", "mdat", "moov"};
        // The 8-byte free box and the 8-byte header together make up the 16 bytes of the wide
        // header. The data therefore start at 48 in both layouts, and offsets noted during the
        // recording stay right when the size turns out too large at the end.
        EXPECT_EQ(f.topTypes(), c.wideMdat ? wideTop : narrowTop)
            << "the wide header takes the placeholder's place";
        const uint64_t dataStart = mdat->offset + mdat->header;
        EXPECT_EQ(mdat->payloadSize(), 9u + 4u);
        const auto* video = f.find(std::string("moov/trak[0]/mdia/minf/stbl/") + (c.wideVideoOffset ? "co64" : "stco"));
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(mp4::listEntries(*video), (std::vector<uint64_t>{dataStart}));
        const auto* audio = f.find(std::string("moov/trak[1]/mdia/minf/stbl/") + (c.wideAudioOffset ? "co64" : "stco"));
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(mp4::listEntries(*audio), (std::vector<uint64_t>{dataStart + 9}));
    }
}

TEST(Mp4MuxerFailures, AFailedWriteIsReportedAtCloseAndStopsFurtherWrites) {
    Written w;
    // The first sample runs from 48 to 57 and fits below 60; the second would end at 66 and is
    // refused.
    auto m = openMemory(w, 0, 0, Mp4Muxer::kNarrowLimit, /*failAfter=*/60);
    const auto k = keyframe();
    EXPECT_TRUE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, 0));
    EXPECT_FALSE(m->writeFrame(k.data(), static_cast<uint32_t>(k.size()), true, 40)) << "past the end of the space";
    EXPECT_TRUE(m->ioFailed());
    EXPECT_FALSE(m->close());
    EXPECT_FALSE(m->isOpen());
    // The failure is reported by the first close only, so a caller must keep that result.
    EXPECT_TRUE(m->close()) << "a second close has nothing to do";

    // A file that cannot be created.
    Mp4Muxer refused;
    // The parent folder does not exist, so creating the file fails and open() has to leave the
    // muxer closed.
    EXPECT_FALSE(refused.open("/nonexistent-folder/x.mp4", 64, 64, 0, 0));
    EXPECT_FALSE(refused.isOpen());
}

TEST(Mp4MuxerParse, AnnexBSplitting) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::vector<std::vector<uint8_t>> nals;
    };
    // In the first case the unit ends before the extra zero of the four-byte code, giving {0x65,
    // 1} and not {0x65, 1, 0}. Two codes in a row give no empty unit, and data without a code give
    // no unit at all rather than one large one.
    const Case cases[] = {
        {"three- and four-byte start codes", {0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41, 2}, {{0x65, 1}, {0x41, 2}}},
        {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
        {"no start code", {0x65, 1, 2, 3}, {}},
        {"too short", {0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Mp4Muxer::NalRef> refs;
        Mp4Muxer::parseNals(c.in.data(), static_cast<uint32_t>(c.in.size()), refs);
        std::vector<std::vector<uint8_t>> got;
        // Copied into vectors so that the comparison is by content and not by address.
        for (const auto& r : refs) got.emplace_back(r.data, r.data + r.len);
        EXPECT_EQ(got, c.nals);
    }
}

// Real streams: x264 pictures of a moving bar and an AAC tone, written to a file and played
// back by libavformat; also in the 64-bit layout.
TEST(Mp4MuxerPlayback, RealStreamsDemuxAndDecodeWithoutErrors) {
    quorvin::test::TempDir dir;
    // The small limit is passed by these streams, so the same pictures and sound also go through
    // the wide header and the 64-bit offsets.
    for (const uint64_t limit : {Mp4Muxer::kNarrowLimit, uint64_t{4096}}) {
        SCOPED_TRACE(limit);
        const std::string path = dir.path() + "/rec" + std::to_string(limit) + ".mp4";
        constexpr int kW = 320, kH = 240, kFrames = 90;
        auto enc = quorvin::media::makeVideoEncoder();
        quorvin::media::VideoEncoderConfig cfg;
        cfg.width = kW;
        cfg.height = kH;
        cfg.fps = 30;
        cfg.crf = 21;
        // With 90 pictures and at most 60 from one keyframe to the next, a second keyframe must
        // come by picture 60.
        cfg.keyintMax = 60;
        cfg.quality = true;
        ASSERT_TRUE(enc->open(cfg).ok);
        std::string why;
        auto aac = quorvin::media::AacEncoder::create(48000, 2, &why);
        ASSERT_NE(aac, nullptr) << why;
        Mp4Muxer m(limit);
        ASSERT_TRUE(m.open(path, kW, kH, 48000, 2));
        // The edit list skips this many frames; without it the encoder's lead-in would be played
        // and the sound would come late.
        m.setAudioPrimingFrames(aac->primingFrames());
        auto sink = [&](const uint8_t* p, uint32_t bytes, uint32_t frames) { m.writeAudio(p, bytes, frames); };
        // NV12 has half as many chroma bytes as luma bytes; 128 is neutral, so the picture is
        // grey.
        std::vector<uint8_t> y(kW * kH), uv(kW * kH / 2, 128);
        for (int i = 0; i < kFrames; ++i) {
            // Stripes 16 pixels wide that move 4 pixels to the left per picture: column 0 is dark
            // in pictures 0 to 3 and bright from picture 4 on.
            for (int r = 0; r < kH; ++r)
                for (int c = 0; c < kW; ++c) y[r * kW + c] = static_cast<uint8_t>(((c + 4 * i) / 16) % 2 ? 200 : 40);
            quorvin::media::Nv12Input in{y.data(), uv.data(), kW, kW, i, i == 0};
            const auto unit = enc->encode(in);
            ASSERT_FALSE(unit.empty());
            // The keyframe flag is false even for the first picture, and the write must still
            // succeed. The muxer has to find keyframes in the stream itself, and the count below
            // relies on that.
            ASSERT_TRUE(m.writeFrame(unit.data, static_cast<uint32_t>(unit.size), false, i * 1000.0 / 30));
            std::vector<float> tone(1600 * 2);  // 1/30 s
            // The phase runs on across blocks through i * 1600 + s, so the tone has no jump at the
            // block edges.
            for (int s = 0; s < 1600; ++s)
                tone[2 * s] = tone[2 * s + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * (i * 1600 + s) / 48000.0));
            // Pushed after the picture: sound that reached the muxer before the first keyframe
            // would be refused and missing from the total.
            aac->push(tone.data(), 1600, sink);
        }
        // The encoder may still hold the end of the sound, which has to reach the muxer before
        // close().
        aac->flush(sink);
        EXPECT_EQ(m.samples().size(), static_cast<size_t>(kFrames));
        EXPECT_GE(std::count_if(m.samples().begin(), m.samples().end(), [](auto& s) { return s.keyframe; }), 2)
            << "a keyframe at least every 2 s";
        ASSERT_TRUE(m.close());

        const auto f = mp4::File::load(path);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.find("mdat")->header == 16, limit != Mp4Muxer::kNarrowLimit);
        const auto r = mp4::play(path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.videoStreams, 1);
        EXPECT_EQ(r.audioStreams, 1);
        EXPECT_EQ(r.videoCodec, "h264");
        EXPECT_EQ(r.audioCodec, "aac");
        EXPECT_EQ(r.width, kW);
        EXPECT_EQ(r.height, kH);
        EXPECT_EQ(r.sampleRate, 48000);
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.videoFrames, kFrames);
        EXPECT_EQ(r.decodeErrors, 0);
        EXPECT_NEAR(r.durationS, 3.0, 0.2);
        // 3 s of sound in, the same out (the priming removed, the last block's padding kept).
        EXPECT_NEAR(static_cast<double>(r.audioSamples), 144000.0, 1100.0);
    }
}

}  // namespace
