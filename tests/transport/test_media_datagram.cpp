// Media-socket datagrams: golden bytes of every kind, parse round trips, and the classifier's
// verdict on every kind plus truncated, oversize and near-miss inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/media_datagram.h"

using namespace quorvin;

namespace {

// Taking ints lets hex literals and character literals such as 'Q' stand in one list. The cast
// keeps the low eight bits, so a value above 255 would wrap silently instead of being reported.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The multi-byte fields mostly hold bytes that differ from each other (0x0102, 0x0304, 0x0506), so
// a swapped field or a reversed byte order changes the output. 1.5 is exact in binary, which lets
// the tests compare the double with plain equality.
MediaPacketHeader sampleVideoHeader() {
    MediaPacketHeader h;
    h.flags = videoFlags(true, true, false, 2);
    h.scheme = 0;
    h.index = 0x0102;
    h.k = 0x0304;
    h.m = 0x0506;
    h.width = 1920;
    h.height = 1080;
    h.encodeTimeMs = 1.5;
    h.frameSeq = 0xFFFF;
    h.lastShardLen = 1400;
    h.hashOrStamp = 0x1122334455667788ULL;
    return h;
}

// Written by hand, not produced by the writer, so writer and parser are each held to the layout
// and cannot drift together. Multi-byte fields are little-endian: 1920 is 0x0780 and appears as 80
// 07. The double starts at offset 12, frameSeq at 20, lastShardLen at 22 and the hash at 24, which
// makes 32 bytes.
const std::vector<uint8_t> kVideoHeaderGolden = bytes({
    0x85, 0x00, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x80, 0x07, 0x38, 0x04,  // flags .. height
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,                          // 1.5 as a double
    0xFF, 0xFF, 0x78, 0x05,                                                  // frameSeq, lastShardLen
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,                          // hash
});

// Ascending values 0, 1, 2 and so on make a shifted or truncated token visible in the golden
// bytes, where a constant fill would hide it.
std::array<uint8_t, kRelayTokenBytes> sampleToken() {
    std::array<uint8_t, kRelayTokenBytes> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i);
    return t;
}

}  // namespace

TEST(MediaHeader, VideoGoldenBytesAndRoundTrip) {
    const MediaPacketHeader h = sampleVideoHeader();
    std::vector<uint8_t> out(kMediaHeaderBytes);
    ASSERT_TRUE(writeMediaHeader(h, out));
    EXPECT_EQ(out, kVideoHeaderGolden);
    // One byte short of the 32-byte header: the writer has to report failure through its return
    // value.
    std::vector<uint8_t> tooSmall(31);
    EXPECT_FALSE(writeMediaHeader(h, tooSmall));

    const auto parsed = parseMediaHeader(kVideoHeaderGolden);
    // ASSERT, not EXPECT: the lines below dereference the result, which must not happen when
    // parsing failed.
    ASSERT_TRUE(parsed);
    // The flag byte 0x85 is 1000 0101 in binary: bit 0 marks the keyframe, bit 2 parity, and the
    // top two bits, 10, give display 2. Bit 3 (wall clock) and bit 5 (audio) are clear.
    EXPECT_TRUE(parsed->isKeyframe());
    EXPECT_TRUE(parsed->isParity());
    EXPECT_FALSE(parsed->hasWallClock());
    EXPECT_FALSE(parsed->isAudio());
    EXPECT_EQ(parsed->displayIndex(), 2);
    EXPECT_EQ(parsed->index, 0x0102);
    EXPECT_EQ(parsed->k, 0x0304);
    EXPECT_EQ(parsed->m, 0x0506);
    EXPECT_EQ(parsed->width, 1920);
    EXPECT_EQ(parsed->height, 1080);
    EXPECT_EQ(parsed->encodeTimeMs, 1.5);
    EXPECT_EQ(parsed->frameSeq, 0xFFFF);
    EXPECT_EQ(parsed->lastShardLen, 1400);
    EXPECT_EQ(parsed->hashOrStamp, 0x1122334455667788ULL);
    EXPECT_FALSE(parseMediaHeader(std::span(kVideoHeaderGolden).first(31)));
}

// Each argument is set alone, so two flags trading bits cannot cancel out. The builder masks the
// display number: 7 keeps only its low two bits, 3, and 3 shifted up by six is 0xC0 without
// spilling into other flags.
TEST(MediaHeader, FlagBits) {
    EXPECT_EQ(videoFlags(false, false, false, 0), 0x00);
    EXPECT_EQ(videoFlags(true, false, false, 0), 0x01);
    EXPECT_EQ(videoFlags(false, true, false, 0), 0x04);
    EXPECT_EQ(videoFlags(false, false, true, 0), 0x08);
    EXPECT_EQ(videoFlags(false, false, false, 3), 0xC0);
    EXPECT_EQ(videoFlags(false, false, false, 7), 0xC0);  // display is two bits
    MediaPacketHeader h;
    // 0x48 is 0100 1000 in binary: bit 3 is the wall clock, and the top bits, 01, are display 1.
    h.flags = 0x48;
    EXPECT_TRUE(h.hasWallClock());
    EXPECT_EQ(h.displayIndex(), 1);
}

TEST(MediaHeader, VideoDatagramIsAlways1432BytesZeroPadded) {
    const MediaPacketHeader h = sampleVideoHeader();
    const std::vector<uint8_t> payload = {1, 2, 3};
    const auto dg = buildVideoDatagram(h, payload);
    // The size belongs to the returned type, 32 header bytes plus a 1400-byte shard, so a change
    // of either breaks the build and not just the run.
    static_assert(sizeof(dg) == 1432);
    // The header goes out as the caller filled it: lastShardLen still reads 1400 although only
    // three payload bytes were given.
    EXPECT_TRUE(std::equal(kVideoHeaderGolden.begin(), kVideoHeaderGolden.end(), dg.begin()));
    EXPECT_EQ(dg[32], 1);
    EXPECT_EQ(dg[34], 3);
    EXPECT_TRUE(std::all_of(dg.begin() + 35, dg.end(), [](uint8_t b) { return b == 0; }));
    const std::vector<uint8_t> oversize(2000, 0x77);  // more than one shard: cut at 1400
    // The last byte of the datagram is payload byte 1399, so finding 0x77 there shows the shard
    // was filled to its end; the remaining 600 bytes are dropped.
    const auto cut = buildVideoDatagram(h, oversize);
    EXPECT_EQ(cut.back(), 0x77);
}

TEST(AudioDatagram, GoldenBytesAndParse) {
    const auto dg = buildAudioDatagram(0x1234, 2.0, bytes({0xAB, 0xCD, 0xEF}));
    // Audio shares the 32-byte header, with flag 0x20 set. The sequence 0x1234 appears twice, at
    // offsets 2 and 20, and the payload length 3 sits at offset 22, where video keeps
    // lastShardLen.
    const auto golden = bytes({0x20, 0x00, 0x34, 0x12, 0xE0, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x34, 0x12, 0x03, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF});
    EXPECT_EQ(dg, golden);
    const auto view = parseAudioDatagram(dg);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->seq, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(view->payload.begin(), view->payload.end()), bytes({0xAB, 0xCD, 0xEF}));

    // Payloads of 1 to 1400 bytes are accepted. Outside that range the builder returns an empty
    // vector, unlike the video builder, which cuts; a caller has to check for empty before
    // sending.
    EXPECT_TRUE(buildAudioDatagram(1, 0, {}).empty());
    EXPECT_TRUE(buildAudioDatagram(1, 0, std::vector<uint8_t>(1401)).empty());
    EXPECT_EQ(buildAudioDatagram(1, 0, std::vector<uint8_t>(1400)).size(), 1432u);
}

TEST(AudioDatagram, PayloadLengthIsCheckedAgainstTheDatagram) {
    auto dg = buildAudioDatagram(7, 0, std::vector<uint8_t>(10, 0x11));
    EXPECT_TRUE(parseAudioDatagram(dg));
    // Rewrites the length field in place while the datagram itself stays at 42 bytes, so each call
    // below changes only what the header claims. The copy uses the host's byte order, which has to
    // be little-endian to match the wire.
    auto setLen = [&](uint16_t len) { std::memcpy(dg.data() + 22, &len, 2); };
    setLen(0);
    EXPECT_FALSE(parseAudioDatagram(dg));
    setLen(11);  // one byte past the end
    EXPECT_FALSE(parseAudioDatagram(dg));
    // The largest claim also guards against narrow arithmetic: 32 + 65535 is 65567, which in 16
    // bits would wrap to 31 and look as if it fitted into 42 bytes.
    setLen(0xFFFF);
    EXPECT_FALSE(parseAudioDatagram(dg));
    setLen(9);  // shorter than what follows: only the declared bytes are handed on
    ASSERT_TRUE(parseAudioDatagram(dg));
    EXPECT_EQ(parseAudioDatagram(dg)->payload.size(), 9u);
}

TEST(ProbeDatagram, GoldenBytesAndParse) {
    ProbeHeader h;
    h.phase = kProbePhaseBurst;
    h.index = 5;
    h.total = 100;
    h.burstCount = 20;
    const auto dg = buildProbeDatagram(h);
    ASSERT_EQ(dg.size(), 1232u);
    EXPECT_EQ(std::vector<uint8_t>(dg.begin(), dg.begin() + 8), bytes({0xFE, 0x01, 0x05, 0x00, 0x64, 0x00, 0x14, 0x00}));
    // Only the first eight bytes carry fields; the filler starts right behind them, inside the 32
    // bytes a probe must at least have.
    EXPECT_TRUE(std::all_of(dg.begin() + 8, dg.end(), [](uint8_t b) { return b == 0xAA; }));
    const auto parsed = parseProbeDatagram(dg);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->phase, 1);
    EXPECT_EQ(parsed->index, 5);
    EXPECT_EQ(parsed->total, 100);
    EXPECT_EQ(parsed->burstCount, 20);
    EXPECT_FALSE(parseProbeDatagram(std::span(dg).first(31)));
    // The requested size is clamped at both ends: 0 is raised to 32, the shortest length the
    // parser takes, and 100000 is lowered to the datagram maximum.
    EXPECT_EQ(buildProbeDatagram(h, 0).size(), 32u);
    EXPECT_EQ(buildProbeDatagram(h, 100000).size(), kMaxMediaDatagramBytes);
}

TEST(RelayControl, GoldenBytesAndRoundTrip) {
    const auto hello =
        serializeRelayControl(makeRelayControlPacket(RelayPacketType::Hello, RelayRole::Viewer, 0x01020304,
                                                     0x1122334455667788ULL, sampleToken()));
    // Layout of the 40 bytes: magic with the type's letter, version, type, role, a reserved byte,
    // epoch at 8, allocation id at 12, token at 20 and status at 36. The status argument was
    // omitted here, and its default is written as zero.
    const auto golden = bytes({'Q',  'V',  'R',  'Y',  0x01, 0x01, 0x02, 0x00, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77,
                               0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(std::vector<uint8_t>(hello.begin(), hello.end()), golden);

    const auto ack = serializeRelayControl(
        makeRelayControlPacket(RelayPacketType::Ack, RelayRole::Host, 9, 10, sampleToken(), 7));
    EXPECT_EQ(std::string(ack.begin(), ack.begin() + 4), "QVRA");
    EXPECT_EQ(ack[5], 2);
    EXPECT_EQ(ack[6], 1);
    EXPECT_EQ(ack[36], 7);
    const auto error = serializeRelayControl(
        makeRelayControlPacket(RelayPacketType::Error, RelayRole::Viewer, 0, 0, sampleToken(), 0x01020304));
    EXPECT_EQ(std::string(error.begin(), error.begin() + 4), "QVRE");

    // The ack is the packet parsed back because its status, 7, is not the default, so a status the
    // parser failed to read would show.
    const auto parsed = parseRelayControl(ack);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, 2);
    EXPECT_EQ(parsed->role, 1);
    EXPECT_EQ(parsed->transportEpoch, 9u);
    EXPECT_EQ(parsed->allocationId, 10u);
    EXPECT_EQ(parsed->token, sampleToken());
    EXPECT_EQ(parsed->status, 7u);
}

TEST(RelayControl, EveryAcceptanceTest) {
    const auto good = serializeRelayControl(
        makeRelayControlPacket(RelayPacketType::Hello, RelayRole::Viewer, 1, 2, sampleToken()));
    // The unchanged packet has to parse first; otherwise the rejections below would prove nothing
    // about the byte each of them changes.
    ASSERT_TRUE(parseRelayControl(good));
    struct Mutation {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    // "typeMismatch" is the subtle row: type 2 is valid alone, but the magic still ends in the
    // Hello letter Y, so the parser must check that letter and type agree.
    for (Mutation mu : {Mutation{"magic0", 0, 'X'}, Mutation{"magic2", 2, 'X'}, Mutation{"letter", 3, 'Z'},
                        Mutation{"version2", 4, 2}, Mutation{"version0", 4, 0}, Mutation{"type0", 5, 0},
                        Mutation{"type4", 5, 4}, Mutation{"typeMismatch", 5, 2}, Mutation{"role0", 6, 0},
                        Mutation{"role3", 6, 3}}) {
        auto bad = good;
        bad[mu.offset] = mu.value;
        EXPECT_FALSE(parseRelayControl(bad)) << mu.name;
    }
    auto hostRole = good;
    hostRole[6] = 1;
    EXPECT_TRUE(parseRelayControl(hostRole));
    auto reserved = good;  // the reserved byte and the status are not checked
    reserved[7] = 0xFF;
    EXPECT_TRUE(parseRelayControl(reserved));
    // The length must be exactly 40: one trailing byte is refused just as one missing byte is.
    std::vector<uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    EXPECT_FALSE(parseRelayControl(longer));
    EXPECT_FALSE(parseRelayControl(std::span(good).first(39)));
}

TEST(TimeEcho, GoldenBytesAndParse) {
    // The viewer's time is signed: -1 goes out as eight 0xFF bytes and must come back as -1, not
    // as a huge positive number. The host stamp starts at offset 8, after seven zero bytes.
    const auto echo = buildTimeEcho(0x0102030405060708ULL, -1);
    const auto golden = bytes({0x52, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(std::vector<uint8_t>(echo.begin(), echo.end()), golden);
    const auto parsed = parseTimeEcho(echo);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostStampMs, 0x0102030405060708ULL);
    EXPECT_EQ(parsed->viewerWallMs, -1);
    EXPECT_FALSE(parseTimeEcho(std::span(echo).first(23)));
}

TEST(HolePunch, IsTheFourLetters) {
    EXPECT_EQ(std::string(kHolePunchDatagram.begin(), kHolePunchDatagram.end()), "QVHP");
}

TEST(Classifier, EveryKindAndEveryNearMiss) {
    const auto relay = serializeRelayControl(
        makeRelayControlPacket(RelayPacketType::Ack, RelayRole::Viewer, 1, 2, sampleToken()));
    std::vector<uint8_t> relayV2(relay.begin(), relay.end());
    // With an unknown version the packet is no longer relay control, yet its 40 bytes are enough
    // for a media header. Its first byte, 'Q' (0x51), has the audio bit 0x20 clear, so the verdict
    // is Video.
    relayV2[4] = 2;
    ProbeHeader probeHeader;
    probeHeader.phase = kProbePhaseSustained;
    const auto probe = buildProbeDatagram(probeHeader);
    const auto audio = buildAudioDatagram(1, 0, std::vector<uint8_t>(100, 1));
    auto audioZero = audio;
    // The length 100 is stored as 64 00, so changing the low byte alone gives exactly 0 here and
    // 101, one past the end, below.
    audioZero[22] = 0;
    auto audioLong = audio;
    audioLong[22] = 101;
    const auto video = buildVideoDatagram(sampleVideoHeader(), {});
    std::vector<uint8_t> video1496(video.begin(), video.end());
    // Growing the 1432-byte datagram to 1496 reaches the largest size still classified by content;
    // one byte more is Oversize whatever it holds.
    video1496.resize(1496);
    std::vector<uint8_t> video1497 = video1496;
    video1497.push_back(0);
    // The probe's first byte alone is not enough: below 32 bytes the verdict is TooShort. At 32
    // bytes it must win over the audio flag, since 0xFE also has bit 0x20 set and would otherwise
    // end as BadAudio.
    std::vector<uint8_t> shortProbe(31, 0xFE);
    // A time echo is 24 bytes, under the 32-byte minimum, so the classifier reports TooShort; a
    // receiver expecting echoes has to use parseTimeEcho instead.
    const auto echo = buildTimeEcho(1, 2);

    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        DatagramKind kind;
    };
    const Case cases[] = {
        {"relay", {relay.begin(), relay.end()}, DatagramKind::RelayControl},
        {"relay version 2 falls through to media", relayV2, DatagramKind::Video},
        {"hole punch", text("QVHP"), DatagramKind::HolePunch},
        {"hole punch any tail", text("QVzz"), DatagramKind::HolePunch},
        {"five bytes QVHP+", text("QVHPx"), DatagramKind::TooShort},
        {"four bytes not QV", text("QXHP"), DatagramKind::TooShort},
        {"probe", probe, DatagramKind::Probe},
        {"probe header only", std::vector<uint8_t>(32, 0xFE), DatagramKind::Probe},
        {"probe truncated", shortProbe, DatagramKind::TooShort},
        {"audio", audio, DatagramKind::Audio},
        {"audio zero length", audioZero, DatagramKind::BadAudio},
        {"audio length past end", audioLong, DatagramKind::BadAudio},
        {"audio header only", std::vector<uint8_t>(audio.begin(), audio.begin() + 32), DatagramKind::BadAudio},
        {"video", {video.begin(), video.end()}, DatagramKind::Video},
        {"video header only", std::vector<uint8_t>(video.begin(), video.begin() + 32), DatagramKind::Video},
        {"video truncated header", std::vector<uint8_t>(video.begin(), video.begin() + 31), DatagramKind::TooShort},
        {"largest readable", video1496, DatagramKind::Video},
        {"oversize", video1497, DatagramKind::Oversize},
        {"time echo", {echo.begin(), echo.end()}, DatagramKind::TooShort},
        {"empty", {}, DatagramKind::TooShort},
    };
    // Turning one side into std::string compares the names by content and not by pointer, and a
    // failure prints both verdicts in words. EXPECT lets the remaining rows run after a mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(datagramKindName(classifyDatagram(c.datagram)), std::string(datagramKindName(c.kind))) << c.name;
}
