// The media seal at its seam: what one end seals the other opens (every kind of datagram), and
// whatever was altered, cut, replayed, sealed for another route or sent plain is dropped and
// counted without a byte of it reaching the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "support/process_log.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"

using namespace quorvin;

namespace {

RandomFill seeded(uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>((*engine)());
    };
}

std::vector<uint8_t> sealOf(MediaSealer& sealer, std::span<const uint8_t> plain, size_t clear = 0) {
    std::vector<uint8_t> out(plain.size() + kSealOverheadBytes);
    const size_t n = sealer.seal(plain, out, clear);
    out.resize(n);
    return out;
}

struct Opened {
    OpenResult result;
    std::vector<uint8_t> plain;
    SealStream stream{};
};

Opened openOf(MediaOpener& opener, std::span<const uint8_t> sealed) {
    std::array<uint8_t, kMaxMediaDatagramBytes> buffer{};
    std::span<const uint8_t> plain;
    Opened o{};
    o.result = opener.open(sealed, buffer, plain, &o.stream);
    o.plain.assign(plain.begin(), plain.end());
    return o;
}

std::vector<uint8_t> videoDatagram() {
    MediaPacketHeader h;
    h.flags = videoFlags(true, false, true, 0);
    h.k = 3;
    h.width = 1920;
    h.height = 1080;
    h.lastShardLen = 1400;
    std::vector<uint8_t> payload = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};  // an H.264 start code
    payload.resize(1400, 0x5A);
    const auto d = buildVideoDatagram(h, payload);
    return {d.begin(), d.end()};
}

struct KindCase {
    const char* name;
    SealDirection direction;
    SealStream stream;
    std::vector<uint8_t> plain;
    size_t clear;
};

std::vector<KindCase> everyKind() {
    ProbeHeader probe;
    probe.phase = kProbePhaseBurst;
    probe.total = 10;
    const auto echo = buildTimeEcho(123456, 789);
    return {
        {"video", SealDirection::HostToViewer, SealStream::Video, videoDatagram(), 0},
        {"video, header clear", SealDirection::HostToViewer, SealStream::Video, videoDatagram(), kMediaHeaderBytes},
        {"audio", SealDirection::HostToViewer, SealStream::Audio,
         buildAudioDatagram(7, 12.5, std::vector<uint8_t>(160, 0x4F)), 0},
        {"probe", SealDirection::HostToViewer, SealStream::Probe, buildProbeDatagram(probe), 0},
        {"time echo", SealDirection::ViewerToHost, SealStream::TimeEcho, {echo.begin(), echo.end()}, 0},
        {"punch answer", SealDirection::ViewerToHost, SealStream::PunchAnswer, std::vector<uint8_t>(20, 0x11), 0},
        {"empty", SealDirection::ViewerToHost, SealStream::Control, {}, 0},
    };
}

}  // namespace

TEST(MediaSeal, EveryKindOpensAtTheOtherEndAndHidesItsPayload) {
    const MediaKey key = drawMediaKey(3, seeded(1));
    for (const auto& c : everyKind()) {
        SCOPED_TRACE(c.name);
        MediaSealer sealer(key, c.direction, c.stream);
        MediaOpener opener(key, c.direction);
        const auto sealed = sealOf(sealer, c.plain, c.clear);
        ASSERT_EQ(sealed.size(), c.plain.size() + kSealOverheadBytes);
        EXPECT_LE(sealed.size(), kMaxMediaDatagramBytes);
        // The clear bytes sit readable behind the seal header; the rest is not the plaintext.
        if (c.clear > 0) {
            EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.begin() + static_cast<long>(c.clear),
                                   sealed.begin() + kSealHeaderBytes));
        }
        if (c.plain.size() > c.clear + 8) {
            EXPECT_NE(0, std::memcmp(sealed.data() + kSealHeaderBytes + c.clear, c.plain.data() + c.clear, 8));
        }
        const auto opened = openOf(opener, sealed);
        ASSERT_EQ(opened.result, OpenResult::Opened);
        EXPECT_EQ(opened.plain, c.plain);
        EXPECT_EQ(opened.stream, c.stream);
        EXPECT_EQ(opener.counters().opened.load(), 1u);
        EXPECT_EQ(opener.counters().dropped(), 0u);
    }
}

TEST(MediaSeal, NoStartCodeOfTheStreamIsReadableInASealedDatagram) {
    const MediaKey key = drawMediaKey(1, seeded(2));
    MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    const auto plain = videoDatagram();
    for (int i = 0; i < 64; ++i) {
        const auto sealed = sealOf(sealer, plain);
        const uint8_t startCode[] = {0, 0, 0, 1, 0x67};
        EXPECT_EQ(std::search(sealed.begin(), sealed.end(), std::begin(startCode), std::end(startCode)), sealed.end());
    }
}

TEST(MediaSeal, WhatWasAlteredCutReplayedForeignOrPlainIsDroppedAndCounted) {
    const MediaKey key = drawMediaKey(5, seeded(3));
    const MediaKey otherSession = drawMediaKey(5, seeded(4));
    const MediaKey nextEpoch = drawMediaKey(6, seeded(5));
    MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    MediaSealer stranger(otherSession, SealDirection::HostToViewer, SealStream::Video);
    MediaSealer rebuilt(nextEpoch, SealDirection::HostToViewer, SealStream::Video);
    MediaSealer wrongWay(key, SealDirection::ViewerToHost, SealStream::Video);
    const auto plain = videoDatagram();

    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        OpenResult expected;
    };
    std::vector<Case> cases;
    auto flip = [&](size_t at) {
        auto d = sealOf(sealer, plain, kMediaHeaderBytes);
        d[at] ^= 0x01;
        return d;
    };
    cases.push_back({"bit flipped in the seal header (epoch)", flip(4), OpenResult::Foreign});
    cases.push_back({"bit flipped in the sequence", flip(9), OpenResult::Forged});
    cases.push_back({"bit flipped in the clear media header", flip(kSealHeaderBytes + 10), OpenResult::Forged});
    cases.push_back({"bit flipped in the payload", flip(kSealHeaderBytes + 700), OpenResult::Forged});
    cases.push_back({"bit flipped in the tag", flip(plain.size() + kSealOverheadBytes - 1), OpenResult::Forged});
    auto cut = sealOf(sealer, plain);
    cut.resize(cut.size() - 1);
    cases.push_back({"truncated by one byte", cut, OpenResult::Forged});
    auto shortOne = sealOf(sealer, plain);
    shortOne.resize(kSealOverheadBytes - 1);
    cases.push_back({"shorter than a seal", shortOne, OpenResult::NotSealed});
    cases.push_back({"another session's key", sealOf(stranger, plain), OpenResult::Forged});
    cases.push_back({"the next epoch's key", sealOf(rebuilt, plain), OpenResult::Foreign});
    cases.push_back({"sealed by this end itself (reflected)", sealOf(wrongWay, plain), OpenResult::Foreign});
    cases.push_back({"plain video", plain, OpenResult::NotSealed});
    cases.push_back({"plain punch", {kHolePunchDatagram.begin(), kHolePunchDatagram.end()}, OpenResult::NotSealed});

    MediaOpener opener(key, SealDirection::HostToViewer);
    uint64_t dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = openOf(opener, c.datagram);
        EXPECT_EQ(opened.result, c.expected) << openResultName(opened.result);
        EXPECT_TRUE(opened.plain.empty());
        EXPECT_EQ(opener.counters().dropped(), ++dropped);
    }
    EXPECT_EQ(opener.counters().opened.load(), 0u);

    // A datagram that opened once never opens again; a good one still opens after all of it.
    const auto good = sealOf(sealer, plain);
    EXPECT_EQ(openOf(opener, good).result, OpenResult::Opened);
    EXPECT_EQ(openOf(opener, good).result, OpenResult::Replayed);
    EXPECT_EQ(opener.counters().replayed.load(), 1u);
}

TEST(MediaSeal, ReplayWindowTakesReorderedDatagramsOnceAndRefusesTooOldOnes) {
    const MediaKey key = drawMediaKey(1, seeded(6));
    MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    MediaSealer audio(key, SealDirection::HostToViewer, SealStream::Audio);
    MediaOpener opener(key, SealDirection::HostToViewer);
    const std::vector<uint8_t> plain(100, 1);
    std::vector<std::vector<uint8_t>> sent;
    for (uint64_t i = 0; i < MediaOpener::kReplayWindow + 10; ++i) sent.push_back(sealOf(sealer, plain));

    // Out of order inside the window: each opens exactly once.
    EXPECT_EQ(openOf(opener, sent[20]).result, OpenResult::Opened);
    EXPECT_EQ(openOf(opener, sent[5]).result, OpenResult::Opened);
    EXPECT_EQ(openOf(opener, sent[19]).result, OpenResult::Opened);
    EXPECT_EQ(openOf(opener, sent[5]).result, OpenResult::Replayed);
    EXPECT_EQ(openOf(opener, sent[20]).result, OpenResult::Replayed);
    // Another stream counts on its own: its first sequence is not a replay of the video's.
    EXPECT_EQ(openOf(opener, sealOf(audio, plain)).result, OpenResult::Opened);
    // The window moves on; what fell out of it is refused, what is inside still opens.
    EXPECT_EQ(openOf(opener, sent.back()).result, OpenResult::Opened);
    EXPECT_EQ(openOf(opener, sent[6]).result, OpenResult::Replayed);
    EXPECT_EQ(openOf(opener, sent[sent.size() - MediaOpener::kReplayWindow + 1]).result, OpenResult::Opened);
    // A slot the moved window reuses (sequence 6 had it) does not make its new sequence a replay.
    EXPECT_EQ(openOf(opener, sent[MediaOpener::kReplayWindow + 5]).result, OpenResult::Opened);
}

TEST(MediaSeal, KeyTextRoundTripsAndOnlyExactHexIsTaken) {
    const MediaKey key = drawMediaKey(9, seeded(7));
    const std::string text = mediaKeyText(key);
    ASSERT_EQ(text.size(), 56u);
    EXPECT_EQ(parseMediaKeyText(text, 9), key);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parseMediaKeyText(upper, 9), key);
    // Each bad text is the good one changed in place (one digit not hex, one cut, one too many):
    // no concatenation onto a temporary, which GCC 12's -Wrestrict misreads in Release builds.
    const auto changed = [&](size_t at, char to) {
        std::string t = text;
        t[at] = to;
        return t;
    };
    std::string longer = text;
    longer.push_back('0');
    for (const std::string& bad : {std::string(), text.substr(1), longer, changed(0, 'g'), changed(55, ' '),
                                   std::string(56, '-')}) {
        EXPECT_FALSE(parseMediaKeyText(bad, 9)) << bad;
    }
    // Draws differ, and the random source is what is asked for them.
    EXPECT_NE(drawMediaKey(9, seeded(8)).key, key.key);
    EXPECT_NE(drawMediaKey(9, systemRandom()).key, drawMediaKey(9, systemRandom()).key);
}

TEST(MediaSeal, SealRefusesWhatDoesNotFit) {
    const MediaKey key = drawMediaKey(1, seeded(9));
    MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    const std::vector<uint8_t> plain(100, 2);
    std::vector<uint8_t> small(plain.size() + kSealOverheadBytes - 1);
    EXPECT_EQ(sealer.seal(plain, small), 0u);
    std::vector<uint8_t> out(plain.size() + kSealOverheadBytes);
    EXPECT_EQ(sealer.seal(plain, out, plain.size() + 1), 0u);
    EXPECT_EQ(sealer.seal(plain, out, 256), 0u);
    EXPECT_EQ(sealer.sealed(), 0u);

    // An opener whose buffer cannot hold the plaintext drops it rather than writing past it.
    MediaOpener opener(key, SealDirection::HostToViewer);
    ASSERT_EQ(sealer.seal(plain, out), out.size());
    std::array<uint8_t, 50> tiny{};
    std::span<const uint8_t> opened;
    EXPECT_EQ(opener.open(out, tiny, opened), OpenResult::TooLarge);
    EXPECT_TRUE(opened.empty());
    // The buffer's fault, not the sender's: no forgery is counted.
    EXPECT_EQ(opener.counters().tooLarge.load(), 1u);
    EXPECT_EQ(opener.counters().forged.load(), 0u);
    EXPECT_EQ(opener.counters().dropped(), 1u);
}

// Threads sealing under one sending side never share a nonce: two on one stream draw distinct
// sequences from its counter, one on another stream counts on its own (the stream is part of the
// nonce), and everything each of them sealed opens.
TEST(MediaSeal, SealersOnThreadsSharingAKeyNeverRepeatANonce) {
    const auto key = std::make_shared<SealingKey>(drawMediaKey(2, seeded(10)), SealDirection::HostToViewer);
    constexpr int kEach = 3000;
    constexpr int kThreads = 3;
    std::vector<std::vector<uint8_t>> sealed[kThreads];
    std::thread threads[kThreads];
    const SealStream streams[kThreads] = {SealStream::Video, SealStream::Video, SealStream::Audio};
    for (int t = 0; t < kThreads; ++t) {
        threads[t] = std::thread([&, t] {
            MediaSealer sealer(key, streams[t]);
            const std::vector<uint8_t> plain(64, static_cast<uint8_t>(t));
            for (int i = 0; i < kEach; ++i) sealed[t].push_back(sealOf(sealer, plain));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::pair<uint8_t, uint64_t>> nonces;
    for (const auto& list : sealed) {
        for (const auto& d : list) {
            const auto header = parseSealHeader(d);
            ASSERT_TRUE(header);
            nonces.insert({header->stream, header->sequence});
        }
    }
    EXPECT_EQ(nonces.size(), static_cast<size_t>(kThreads) * kEach);
    // Each thread's own datagrams open in its order, the two video threads' each on one opener.
    for (int t = 0; t < kThreads; ++t) {
        MediaOpener opener(key->key(), SealDirection::HostToViewer);
        for (const auto& d : sealed[t]) EXPECT_EQ(openOf(opener, d).result, OpenResult::Opened) << t;
    }
}

// The senders of a session's displays seal under one key. A display whose datagrams wait in
// flight while another sends a whole keyframe burst still has them opened at the viewer: each
// display is a stream of its own, with its own counter and replay window.
TEST(MediaSeal, APreemptedDisplaysInFlightDatagramsStillOpen) {
    const auto key = std::make_shared<SealingKey>(drawMediaKey(3, seeded(13)), SealDirection::HostToViewer);
    UdpFecState primary, extra;
    primary.displayId = 0;
    extra.displayId = 1;
    primary.setSealing(key);
    extra.setSealing(key);
    TargetSealer primarySender(SealStream::Video), extraSender(SealStream::Video);
    const std::vector<uint8_t> plain = videoDatagram();
    const auto copy = [](std::span<const uint8_t> d) { return std::vector<uint8_t>(d.begin(), d.end()); };

    MediaOpener viewer(key->key(), SealDirection::HostToViewer);
    ASSERT_EQ(openOf(viewer, copy(extraSender.seal(extra, plain))).result, OpenResult::Opened);
    // Sealed, then held up on its way (a preempted sender thread, a queue in the network).
    std::vector<std::vector<uint8_t>> inFlight;
    for (int i = 0; i < 4; ++i) inFlight.push_back(copy(extraSender.seal(extra, plain)));
    // Meanwhile the primary display sends more than a replay window's worth.
    for (uint64_t i = 0; i < 2 * MediaOpener::kReplayWindow; ++i) {
        ASSERT_EQ(openOf(viewer, copy(primarySender.seal(primary, plain))).result, OpenResult::Opened) << i;
    }
    for (const auto& d : inFlight) EXPECT_EQ(openOf(viewer, d).result, OpenResult::Opened);
    EXPECT_EQ(viewer.counters().replayed.load(), 0u);
    // The two displays' datagrams are told apart on the wire.
    const auto extraHeader = parseSealHeader(inFlight[0]);
    ASSERT_TRUE(extraHeader);
    EXPECT_NE(extraHeader->stream, static_cast<uint8_t>(SealStream::Video));
    // And each still refuses its own replays.
    EXPECT_EQ(openOf(viewer, inFlight[0]).result, OpenResult::Replayed);
}

// A target with no key holds every datagram back (nothing goes out plain) and the log says so once
// for the key it waits for, however many it holds; once keyed, the total held is said once more.
TEST(MediaSeal, ATargetWithoutAKeyHoldsItsDatagramsBackAndSaysSoOnce) {
    auto& log = quorvin::test::ProcessLog::get();
    log.mark();
    UdpFecState state;
    TargetSealer sender(SealStream::Video);
    const std::vector<uint8_t> plain = videoDatagram();
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(sender.seal(state, plain).empty()) << i;
    EXPECT_EQ(state.unsealedDrops.load(), 50u);
    EXPECT_EQ(quorvin::test::occurrences(log.sinceMark(), "SEAL-HELD"), 1u) << log.sinceMark();
    state.setSealing(std::make_shared<SealingKey>(drawMediaKey(1, seeded(15)), SealDirection::HostToViewer));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sender.seal(state, plain).empty()) << i;
    EXPECT_EQ(state.unsealedDrops.load(), 50u);
    const std::string written = log.sinceMark();
    EXPECT_EQ(quorvin::test::occurrences(written, "SEAL-HELD"), 2u) << written;
    EXPECT_EQ(quorvin::test::occurrences(written, "total=50"), 1u) << written;
}

// What a target holds back is counted per key, across the displays it shows under that key: a
// display switch neither ends the count nor starts a new "first" line, and the lines say the
// key's own numbers (the first under a key, then the key's total once it is replaced), not the
// target's count since it began.
TEST(MediaSeal, HeldBackDatagramsAreCountedPerKeyAcrossDisplaySwitches) {
    auto& log = quorvin::test::ProcessLog::get();
    UdpFecState state;
    state.displayId = 0;
    TargetSealer sender(SealStream::Video);
    const std::vector<uint8_t> plain = videoDatagram();
    // Larger than any datagram: the sealer refuses it, so it is held back under a key as well.
    const std::vector<uint8_t> oversize(kMaxMediaDatagramBytes + 1, 0x11);
    uint32_t keySeed = 20;
    const auto newKey = [&] {
        state.setSealing(std::make_shared<SealingKey>(drawMediaKey(1, seeded(keySeed)), SealDirection::HostToViewer));
        ++keySeed;
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        size_t sealHeldLines;                // SEAL-HELD lines the step writes
        std::vector<const char*> mustSay;    // in those lines
        std::vector<const char*> mustNotSay;
    };
    const auto hold = [&](int n, const std::vector<uint8_t>& d) {
        return [&, n] {
            for (int i = 0; i < n; ++i) EXPECT_TRUE(sender.seal(state, d).empty()) << i;
        };
    };
    const Step steps[] = {
        {"three held back for want of a key", hold(3, plain), 1, {"no media key", "(1 on this target so far)"}, {}},
        {"a key: the keyless total, then two sent", [&] {
             newKey();
             for (int i = 0; i < 2; ++i) EXPECT_FALSE(sender.seal(state, plain).empty()) << i;
         },
         1, {"total=3 "}, {}},
        {"two refused by the sealer: the key's first", hold(2, oversize), 1,
         {"refused by the sealer", "the first datagram held back under this key", "(4 on this target so far)"},
         {"total"}},
        {"another display under the same key: the count goes on", [&] {
             state.displayId = 1;
             hold(2, oversize)();
             EXPECT_FALSE(sender.seal(state, plain).empty());
         },
         0, {}, {}},
        {"a new key: the total of the one replaced, both displays'", [&] {
             newKey();
             EXPECT_FALSE(sender.seal(state, plain).empty());
         },
         1, {"total=4 "}, {}},
        {"one refused under the new key: its first", hold(1, oversize), 1,
         {"the first datagram held back under this key", "(8 on this target so far)"}, {}},
        {"a key replaced after one held back says nothing more", [&] {
             newKey();
             EXPECT_FALSE(sender.seal(state, plain).empty());
         },
         0, {}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        log.mark();
        step.act();
        const std::string written = log.sinceMark();
        std::string lines;
        size_t at = 0;
        while ((at = written.find("SEAL-HELD", at)) != std::string::npos) {
            const size_t end = written.find('\n', at);
            lines += written.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            at += 9;
        }
        EXPECT_EQ(quorvin::test::occurrences(written, "SEAL-HELD"), step.sealHeldLines) << written;
        for (const char* text : step.mustSay) EXPECT_NE(lines.find(text), std::string::npos) << text << "\n" << lines;
        for (const char* text : step.mustNotSay) EXPECT_EQ(lines.find(text), std::string::npos) << text << "\n" << lines;
    }
    EXPECT_EQ(state.unsealedDrops.load(), 8u);
}

// Whatever a datagram that fails its tag decrypted on the way is not left in the caller's buffer.
TEST(MediaSeal, AForgedDatagramLeavesNothingOfItsPlaintextBehind) {
    const MediaKey key = drawMediaKey(1, seeded(14));
    MediaSealer sealer(key, SealDirection::HostToViewer, SealStream::Video);
    MediaOpener opener(key, SealDirection::HostToViewer);
    const std::vector<uint8_t> plain(300, 0xC3);
    auto sealed = sealOf(sealer, plain);
    sealed.back() ^= 1;  // the tag
    std::vector<uint8_t> buffer(plain.size(), 0);
    std::span<const uint8_t> opened;
    EXPECT_EQ(opener.open(sealed, buffer, opened), OpenResult::Forged);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), uint8_t{0xC3}), 0);
}

TEST(MediaSeal, APunchAnswerOpensOnlyAsTheAnswerToItsChallenge) {
    const MediaKey key = drawMediaKey(4, seeded(11));
    PunchChallenge challenge{};
    seeded(12)(challenge);
    const auto punch = buildPunchChallenge(challenge);
    EXPECT_EQ(parsePunchChallenge(punch), challenge);
    EXPECT_FALSE(parsePunchChallenge(std::span(punch).first(19)));
    EXPECT_FALSE(parsePunchChallenge(kHolePunchDatagram));

    MediaSealer viewer(key, SealDirection::ViewerToHost, SealStream::PunchAnswer);
    MediaOpener host(key, SealDirection::ViewerToHost);
    const auto sealedAnswer = sealPunchAnswer(viewer, challenge);
    ASSERT_TRUE(sealedAnswer);
    const std::vector<uint8_t> answer(sealedAnswer->begin(), sealedAnswer->end());
    EXPECT_EQ(openPunchAnswer(host, answer), challenge);
    // An echo of the punch, the same answer again, and a time echo sealed under the key are not
    // answers.
    EXPECT_FALSE(openPunchAnswer(host, punch));
    EXPECT_FALSE(openPunchAnswer(host, answer));
    MediaSealer echo(key, SealDirection::ViewerToHost, SealStream::TimeEcho);
    std::vector<uint8_t> plain(punch.begin(), punch.end());
    plain[3] = 'A';
    EXPECT_FALSE(openPunchAnswer(host, sealOf(echo, plain)));
}
