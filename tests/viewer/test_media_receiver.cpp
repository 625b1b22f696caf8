// Tests of the viewer's media receiver at its own seam: a receiver on a loopback socket, fed
// datagrams from plain sockets, and what it hands out (frames from its decoders, probe and
// audio datagrams to its handlers). No controller, signaling or peer connection is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "transport/media_seal.h"
#include "viewer/media_receiver.h"
#include "viewer_media_test_support.h"

namespace {

using namespace viewer_media_test;
using quorvin::viewer::MediaCounters;
using quorvin::viewer::MediaReceiver;

// A receiver whose decoders and handlers record what they are given. Every frame it completes
// is answered with a time echo carrying the frame's sequence, as the controller answers the
// host's clock, so a test sees where the learned host source is.
struct RecordingReceiver {
    struct Frame {
        int display = 0;
        int seq = 0;
    };
    std::mutex mutex;
    std::vector<Frame> frames;
    int probes = 0;
    int audio = 0;
    std::vector<bool> unopenableReports;  // what the receiver told its owner, in order
    std::atomic<int> timerRuns{0};  // the receive loop's timers (the probe answer's)
    // The armed relay's port on 127.0.0.1; 0: none is armed.
    std::atomic<uint16_t> relayPort{0};
    MediaCounters counters;
    MediaReceiver receiver{counters, handlers(), decoderOf(0)};

    quorvin::FecDecoder::Config decoderOf(int display) {
        quorvin::FecDecoder::Config config;
        config.onFrame = [this, display](quorvin::FinalizedFrame&& f) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back({display, f.frameSeq});
            }
            receiver.echoTime(f.frameSeq);
        };
        return config;
    }
    MediaReceiver::Handlers handlers() {
        MediaReceiver::Handlers h;
        h.fromRelay = [this](const sockaddr_in& from) {
            return relayPort.load() != 0 && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                   ntohs(from.sin_port) == relayPort.load();
        };
        h.probe = [this](const uint8_t*, int) {
            std::lock_guard<std::mutex> lock(mutex);
            ++probes;
        };
        h.audio = [this](std::span<const uint8_t>) {
            std::lock_guard<std::mutex> lock(mutex);
            ++audio;
        };
        h.subDisplayDecoder = [this](uint8_t logicalId) { return decoderOf(logicalId); };
        h.afterBatch = [this] { ++timerRuns; };
        h.unopenable = [this](bool unopenable) {
            std::lock_guard<std::mutex> lock(mutex);
            unopenableReports.push_back(unopenable);
        };
        return h;
    }
    // A fresh socket accepting from `announced`, as every "udp-endpoint" makes one.
    void restart(std::vector<sockaddr_in> announced = {},
                 const std::optional<quorvin::MediaKey>& key = quorvin::test::testMediaKey()) {
        receiver.requestStop();
        receiver.joinReceiveThread();
        receiver.closeSocket();
        ASSERT_TRUE(receiver.open({}).has_value());
        receiver.acceptFrom(std::move(announced));
        receiver.useKey(key);
        ASSERT_TRUE(receiver.start());
    }
    size_t frameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    std::vector<int> seqs() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const auto& f : frames) out.push_back(f.seq);
        return out;
    }
    uint64_t strangers() const { return counters.strangerDatagrams.load(); }
    // Datagrams that reached a verdict: a completed frame or a stranger's drop.
    size_t handled() { return frameCount() + strangers(); }
    uint16_t port() const { return receiver.localPort(); }
    std::vector<bool> reports() {
        std::lock_guard<std::mutex> lock(mutex);
        return unopenableReports;
    }
};

std::vector<uint8_t> keyframeOf(int seq) {
    const auto d = tinyKeyframe(static_cast<uint16_t>(seq));
    return {d.begin(), d.end()};
}

// Every datagram waiting at `fd`, as it came off the wire.
void drainRaw(int fd, std::vector<std::vector<uint8_t>>& into) {
    uint8_t buf[2048];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) into.emplace_back(buf, buf + n);
}

// The time echoes `socket` has received, by the frame sequence they answer.
std::vector<uint64_t> echoesAt(const UdpSocket& socket) {
    std::vector<uint64_t> out;
    while (auto d = socket.receive()) {
        if (auto echo = quorvin::parseTimeEcho(d->bytes)) out.push_back(echo->hostStampMs);
    }
    return out;
}

TEST(MediaReceiver, OnlyTheAnnouncedHostOrTheArmedRelayIsHeardAndTheFirstOfThemIsTheEchoTarget) {
    // The sockets by role: the host's announced local and public endpoints, a stranger on the
    // same machine, and the relay.
    enum Who { kHostLocal, kHostPublic, kStranger, kRelay, kNobody };
    struct Case {
        const char* what;
        std::vector<Who> announced;
        bool relayArmed;
        std::vector<Who> senders;  // each sends one keyframe, its sequence its place in the list
        std::vector<int> heard;
        Who echoTarget;
    };
    const std::vector<Case> cases = {
        {"a stranger sending first is dropped and the announced host is learned",
         {kHostLocal, kHostPublic}, false, {kStranger, kHostLocal, kStranger}, {1}, kHostLocal},
        {"the announced public endpoint is learned like the local one",
         {kHostLocal, kHostPublic}, false, {kStranger, kHostPublic, kHostLocal}, {1, 2}, kHostPublic},
        {"relayed media is heard and the relay is learned",
         {kHostLocal}, true, {kStranger, kRelay, kHostLocal}, {1, 2}, kRelay},
        {"the relay is not heard before it is armed", {kHostLocal}, false, {kRelay, kHostLocal}, {1}, kHostLocal},
        {"with nothing announced every sender is a stranger", {}, false, {kStranger, kHostLocal}, {}, kNobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingReceiver r;
        std::array<UdpSocket, 4> sockets;
        std::vector<sockaddr_in> announced;
        for (Who w : c.announced) announced.push_back(loopback(sockets[w].port()));
        r.relayPort = c.relayArmed ? sockets[kRelay].port() : 0;
        r.restart(announced);
        for (size_t seq = 0; seq < c.senders.size(); ++seq) {
            sockets[c.senders[seq]].sendTo(r.port(), tinyKeyframe(static_cast<int>(seq)));
            ASSERT_TRUE(waitFor([&] { return r.handled() == seq + 1; })) << "datagram " << seq;
        }
        EXPECT_EQ(r.seqs(), c.heard);
        EXPECT_EQ(r.strangers(), c.senders.size() - c.heard.size());
        std::vector<uint64_t> expectedEchoes(c.heard.begin(), c.heard.end());
        if (c.echoTarget != kNobody) {
            std::vector<uint64_t> echoes;
            ASSERT_TRUE(waitFor([&] {
                for (uint64_t e : echoesAt(sockets[c.echoTarget])) echoes.push_back(e);
                return echoes.size() >= expectedEchoes.size();
            }));
            EXPECT_EQ(echoes, expectedEchoes);
        }
        for (Who w : {kHostLocal, kHostPublic, kStranger, kRelay}) {
            if (w == c.echoTarget) continue;
            EXPECT_TRUE(echoesAt(sockets[w]).empty()) << "socket " << w << " got an echo";
        }
    }
}

TEST(MediaReceiver, EachStartHearsOnlyWhatItsAnnouncementNamesAndForgetsTheLearnedSource) {
    RecordingReceiver r;
    UdpSocket a, b;

    r.restart({loopback(a.port())});
    a.sendTo(r.port(), tinyKeyframe(0));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));
    b.sendTo(r.port(), tinyKeyframe(1));  // not announced: dropped and counted
    ASSERT_TRUE(waitFor([&] { return r.strangers() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !echoesAt(a).empty(); }));

    // A new socket for a new announcement: the old host is a stranger now, and the echo goes
    // to the newly announced one.
    r.restart({loopback(b.port())});
    a.sendTo(r.port(), tinyKeyframe(2));
    ASSERT_TRUE(waitFor([&] { return r.strangers() == 2; })) << "the learned source outlived the restart";
    b.sendTo(r.port(), tinyKeyframe(3));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 2; }));
    EXPECT_EQ(r.seqs(), (std::vector<int>{0, 3}));
    std::vector<uint64_t> echoes;
    ASSERT_TRUE(waitFor([&] {
        for (uint64_t e : echoesAt(b)) echoes.push_back(e);
        return !echoes.empty();
    }));
    EXPECT_EQ(echoes, (std::vector<uint64_t>{3}));
    EXPECT_TRUE(echoesAt(a).empty());
}

TEST(MediaReceiver, EachKindOfDatagramReachesItsOwnOutputAndExtraDisplaysGetADecoderEach) {
    RecordingReceiver r;
    UdpSocket host;
    r.restart({loopback(host.port())});
    host.sendTo(r.port(), tinyKeyframe(7));
    host.sendTo(r.port(), tinyKeyframe(8, 2));
    quorvin::ProbeHeader probe;
    probe.phase = 1;
    probe.total = 10;
    probe.burstCount = 5;
    host.sendTo(r.port(), quorvin::buildProbeDatagram(probe));
    std::vector<uint8_t> audio(quorvin::kMediaHeaderBytes + 20, 0);
    audio[0] = quorvin::kMediaFlagAudio;
    host.sendTo(r.port(), audio);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(r.mutex);
        return r.frames.size() == 2 && r.probes == 1 && r.audio == 1;
    }));
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.frames[0].display, 0);
    EXPECT_EQ(r.frames[0].seq, 7);
    EXPECT_EQ(r.frames[1].display, 2) << "the extra display's frame came from its own decoder";
    EXPECT_EQ(r.frames[1].seq, 8);
    std::lock_guard<std::mutex> decoders(r.receiver.decoders().mutex);
    EXPECT_EQ(r.receiver.decoders().byDisplay.count(2), 1u);
}

// The loop's timers run while nothing arrives: a probe whose last datagrams were lost is
// answered on its time-out even when the host sends nothing after it (a host that holds its
// video after a probe did, for seconds, and took the answer's absence for a probe time-out).
TEST(MediaReceiver, TheTimersRunWhileTheSocketIsSilent) {
    RecordingReceiver r;
    UdpSocket host;
    r.restart({loopback(host.port())});
    quorvin::ProbeHeader probe;
    probe.phase = 1;
    probe.total = 10;
    probe.burstCount = 5;
    host.sendTo(r.port(), quorvin::buildProbeDatagram(probe));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(r.mutex);
        return r.probes == 1;
    }));
    const int afterProbe = r.timerRuns.load();
    EXPECT_TRUE(waitFor([&] { return r.timerRuns.load() >= afterProbe + 3; }))
        << "no datagram since the probe, and the timers ran " << r.timerRuns.load() - afterProbe << " times";
}

TEST(MediaReceiver, TheStopJoinsTheThreadBeforeItClosesTheSocketAndReportsEachStepOnce) {
    RecordingReceiver r;
    r.restart();
    ASSERT_GE(r.receiver.descriptor(), 0);
    r.receiver.requestStop();
    EXPECT_TRUE(r.receiver.joinReceiveThread());
    EXPECT_GE(r.receiver.descriptor(), 0) << "the socket outlives only until its thread has joined";
    EXPECT_TRUE(r.receiver.closeSocket());
    EXPECT_EQ(r.receiver.descriptor(), -1);
    EXPECT_FALSE(r.receiver.joinReceiveThread());
    EXPECT_FALSE(r.receiver.closeSocket());
}

// What others send on the media socket (the relay bind) goes out on the socket open at the
// time, and after the close on none: not on a descriptor number the process has handed to a
// new socket meanwhile. A start without a socket, or beside a thread not yet joined, is refused.
TEST(MediaReceiver, SendsGoOnTheOpenSocketOnlyAndAStartNeedsAnOpenSocketAndNoUnjoinedThread) {
    RecordingReceiver r;
    UdpSocket peer;
    const uint8_t hello[] = {1, 2, 3, 4};
    EXPECT_FALSE(r.receiver.start()) << "no socket is open";
    EXPECT_FALSE(r.receiver.running());

    r.restart();
    ASSERT_EQ(r.receiver.sendTo(hello, sizeof(hello), loopback(peer.port())), static_cast<ssize_t>(sizeof(hello)));
    ASSERT_TRUE(waitFor([&] { return peer.receive().has_value(); }));
    EXPECT_FALSE(r.receiver.start()) << "its receive thread runs and is not joined";

    r.receiver.requestStop();
    ASSERT_TRUE(r.receiver.joinReceiveThread());
    ASSERT_TRUE(r.receiver.closeSocket());
    // The freed number is the lowest free one, and so most likely names this new socket.
    UdpSocket reuser;
    errno = 0;
    EXPECT_EQ(r.receiver.sendTo(hello, sizeof(hello), loopback(peer.port())), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(peer.receive().has_value()) << "nothing went out on the reused number";
}

}  // namespace

// The host's punch challenge is answered from the media socket, so the host learns that this
// port is open and may stream to it. The answer is sealed under the route's key and opens at the
// host as the answer to that very challenge; a stranger's challenge is not answered (the answer
// would be a reflection for whoever forged it), nor the host's plain keepalive, nor a near miss,
// and a receiver that was given no key answers nothing.
TEST(MediaReceiver, TheAnnouncedHostsChallengeGetsASealedAnswerNothingElseDoes) {
    quorvin::PunchChallenge challenge{};
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0x30 + i);
    const auto punch = quorvin::buildPunchChallenge(challenge);
    const std::vector<uint8_t> challengeBytes(punch.begin(), punch.end());
    std::vector<uint8_t> almost = challengeBytes;
    almost[3] = 'X';
    quorvin::MediaKey key;
    key.epoch = 3;
    key.key.fill(0x11);
    key.salt.fill(0x22);

    struct Case {
        const char* name;
        bool withKey;
        bool answered;
    };
    for (const Case c : {Case{"with the route's key", true, true}, Case{"without a key", false, false}}) {
        SCOPED_TRACE(c.name);
        RecordingReceiver r;
        UdpSocket host, stranger;
        r.restart({loopback(host.port())}, c.withKey ? std::optional(key) : std::nullopt);
        stranger.sendTo(r.port(), challengeBytes);
        host.sendPlain(r.port(), almost);
        host.sendTo(r.port(), std::vector<uint8_t>{'Q', 'V', 'H', 'P'});
        host.sendTo(r.port(), challengeBytes);
        // A datagram the receiver never answers, sent last: once its effect (a stranger's
        // datagram counted) shows, every datagram before it has been handled.
        stranger.sendPlain(r.port(), std::vector<uint8_t>(40, 0x77));
        ASSERT_TRUE(waitFor([&] { return r.counters.strangerDatagrams.load() >= 1; }));
        std::vector<std::vector<uint8_t>> answers;
        if (c.answered) {
            ASSERT_TRUE(waitFor([&] {
                while (auto d = host.receive()) answers.push_back(d->bytes);
                return !answers.empty();
            }));
            ASSERT_EQ(answers.size(), 1u) << "one answer, to the real challenge only";
            quorvin::MediaOpener opener(key, quorvin::SealDirection::ViewerToHost);
            EXPECT_EQ(quorvin::openPunchAnswer(opener, answers[0]), challenge);
        } else {
            while (auto d = host.receive()) answers.push_back(d->bytes);
            EXPECT_TRUE(answers.empty());
        }
        EXPECT_FALSE(stranger.receive().has_value());
    }
}

// Nothing the host's address sends is read unless it opens under the route's key: a plain
// datagram, one with a flipped bit, one sealed under another session's key or for another epoch,
// a cut one and a replay are dropped and counted before any decoder sees them (so no frame and no
// time echo comes of them); the sealed keyframes come through, and their echoes go back sealed.
TEST(MediaReceiver, OnlyWhatOpensUnderTheRoutesKeyIsReadAndEverythingElseIsCounted) {
    RecordingReceiver r;
    UdpSocket host;
    r.restart({loopback(host.port())});
    quorvin::test::Sealer sealer;  // the host's side of the route's key
    auto otherKey = quorvin::test::testMediaKey(1);
    otherKey.key[0] ^= 1;
    quorvin::test::Sealer stranger(otherKey, quorvin::SealDirection::HostToViewer);
    quorvin::test::Sealer nextEpoch(quorvin::test::testMediaKey(2), quorvin::SealDirection::HostToViewer);

    const auto stamped = [](int seq) {
        const auto d = tinyKeyframe(static_cast<uint16_t>(seq));
        return std::vector<uint8_t>(d.begin(), d.end());
    };
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back(stamped(1));  // plain
    auto flipped = sealer.seal(stamped(2));
    flipped[flipped.size() / 2] ^= 0x10;
    bad.push_back(flipped);
    bad.push_back(stranger.seal(stamped(3)));
    bad.push_back(nextEpoch.seal(stamped(4)));
    auto cut = sealer.seal(stamped(5));
    cut.resize(cut.size() - 3);
    bad.push_back(cut);
    const auto good = sealer.seal(stamped(6));
    host.sendPlain(r.port(), good);
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));
    bad.push_back(good);  // the same datagram again
    for (const auto& d : bad) host.sendPlain(r.port(), d);
    ASSERT_TRUE(waitFor([&] { return r.counters.unopenedDatagrams.load() == bad.size(); }));
    host.sendPlain(r.port(), sealer.seal(stamped(7)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 2; }));
    EXPECT_EQ(r.seqs(), (std::vector<int>{6, 7}));
    EXPECT_EQ(r.counters.unopenedDatagrams.load(), bad.size());

    // The echoes answer the two real keyframes only, and open under the key at the host.
    std::vector<std::vector<uint8_t>> wire;
    ASSERT_TRUE(waitFor([&] {
        uint8_t buf[256];
        for (ssize_t n; (n = ::recv(host.fd(), buf, sizeof(buf), MSG_DONTWAIT)) > 0;) wire.emplace_back(buf, buf + n);
        return wire.size() >= 2;
    }));
    quorvin::test::Opener hostSide(quorvin::test::testMediaKey(), quorvin::SealDirection::ViewerToHost);
    for (const auto& d : wire) {
        EXPECT_FALSE(quorvin::parseTimeEcho(d)) << "an echo readable on the wire";
        const auto plain = hostSide.open(d);
        ASSERT_TRUE(plain);
        EXPECT_TRUE(quorvin::parseTimeEcho(*plain));
    }
}

// A receiver the host gave no key drops everything the host sends: no picture rather than an
// unprotected one.
TEST(MediaReceiver, WithoutAKeyNothingIsRead) {
    RecordingReceiver r;
    UdpSocket host;
    r.restart({loopback(host.port())}, std::nullopt);
    host.sendTo(r.port(), tinyKeyframe(1));
    host.sendPlain(r.port(), tinyKeyframe(2));
    ASSERT_TRUE(waitFor([&] { return r.counters.unopenedDatagrams.load() == 2; }));
    EXPECT_EQ(r.frameCount(), 0u);
}

// The host sends the relay's key again when a second trigger comes before the viewer's
// acknowledgement, and announces a route again with the key it has. However often one key
// reaches a running receiver (once more by rekey, twice more, then with a new socket), everything
// the receiver seals under it (punch answers, time echoes) has a nonce of its own, and the
// replay window it had still refuses a datagram it already opened.
TEST(MediaReceiver, OneKeyDeliveredAgainKeepsItsCountersAndItsReplayWindow) {
    RecordingReceiver r;
    UdpSocket host;
    const auto key = quorvin::test::testMediaKey();
    r.restart({loopback(host.port())}, key);
    quorvin::test::Sealer sealer;  // the host's side of the key
    const auto opened = sealer.seal(keyframeOf(1));
    host.sendPlain(r.port(), opened);
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));

    std::vector<std::vector<uint8_t>> wire;  // everything the viewer sealed, from the wire
    const auto deliver = [&](int delivery, const char* how) {
        SCOPED_TRACE(how);
        if (std::string(how) == "rekey") r.receiver.rekey(key);
        if (std::string(how) == "restart") r.restart({loopback(host.port())}, key);
        quorvin::PunchChallenge challenge{};
        challenge.fill(static_cast<uint8_t>(0x40 + delivery));
        host.sendTo(r.port(), quorvin::buildPunchChallenge(challenge));
        host.sendPlain(r.port(), sealer.seal(keyframeOf(10 + delivery)));
        ASSERT_TRUE(waitFor([&] { return r.frameCount() == static_cast<size_t>(2 + delivery); }));
        // One answer and one echo from each delivery.
        ASSERT_TRUE(waitFor([&] {
            drainRaw(host.fd(), wire);
            return wire.size() >= static_cast<size_t>(2 * (delivery + 1)) + 1;
        }));
    };
    deliver(0, "as installed");
    deliver(1, "rekey");
    deliver(2, "rekey");
    deliver(3, "restart");
    std::set<std::pair<uint8_t, uint64_t>> nonces;
    for (const auto& d : wire) {
        const auto header = quorvin::parseSealHeader(d);
        ASSERT_TRUE(header);
        nonces.insert({header->stream, header->sequence});
    }
    EXPECT_EQ(nonces.size(), wire.size()) << "two datagrams sealed under one key with one nonce";

    // The datagram opened before the key came again is still a replay (on the same socket).
    r.restart({loopback(host.port())}, key);
    r.receiver.rekey(key);
    host.sendPlain(r.port(), opened);
    ASSERT_TRUE(waitFor([&] { return r.counters.unopenedDatagrams.load() == 1; }));
    host.sendPlain(r.port(), sealer.seal(keyframeOf(20)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 6; }));
    EXPECT_EQ(r.seqs().back(), 20);
    EXPECT_EQ(r.counters.forgedDatagrams.load(), 0u);
}

// A move to the relay re-keys the route while the stream goes on. What the earlier route had in
// flight still opens (no frame lost to the switch); once the host's datagrams come under the new
// key, the old route's stop opening after a short overlap and are counted as late, never as
// forged.
TEST(MediaReceiver, ARelaySwitchUnderAStreamLosesNothingAndCountsNothingAsForged) {
    quorvin::platform::ScopedManualClock clock;
    RecordingReceiver r;
    UdpSocket host;
    r.restart({loopback(host.port())});
    quorvin::test::Sealer direct;  // the test key's host side
    quorvin::MediaKey relayKey = quorvin::test::testMediaKey();
    relayKey.key[3] ^= 0x77;
    quorvin::test::Sealer relay(relayKey, quorvin::SealDirection::HostToViewer);

    int seq = 0;
    for (; seq < 5; ++seq) host.sendPlain(r.port(), direct.seal(keyframeOf(seq)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 5; }));
    r.receiver.rekey(relayKey);
    // Still in flight from the direct route, and the host has not moved yet.
    for (; seq < 10; ++seq) host.sendPlain(r.port(), direct.seal(keyframeOf(seq)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 10; }));
    clock->advanceMs(10'000);
    host.sendPlain(r.port(), direct.seal(keyframeOf(seq++)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 11; })) << "the host had not moved: its route holds";
    // The host moves; the direct route's last datagrams overtake nothing but still arrive.
    for (int i = 0; i < 5; ++i, ++seq) host.sendPlain(r.port(), relay.seal(keyframeOf(seq)));
    host.sendPlain(r.port(), direct.seal(keyframeOf(seq++)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 17; }));
    std::vector<int> expected(17);
    for (int i = 0; i < 17; ++i) expected[i] = i;
    EXPECT_EQ(r.seqs(), expected);

    // After the overlap, the old route's datagrams are late ones, apart from forgeries.
    clock->advanceMs(quorvin::viewer::MediaReceiver::kKeyOverlapMs + 1);
    host.sendPlain(r.port(), direct.seal(keyframeOf(seq)));
    ASSERT_TRUE(waitFor([&] { return r.counters.earlierRouteDatagrams.load() == 1; }));
    host.sendPlain(r.port(), relay.seal(keyframeOf(seq)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 18; }));
    EXPECT_EQ(r.counters.forgedDatagrams.load(), 0u);
    EXPECT_EQ(r.counters.unopenedDatagrams.load(), 0u);
    EXPECT_TRUE(r.reports().empty());
}

// A host that seals under a key this receiver was never given: after a few seconds of it the
// owner hears so once (to tell the user and rebuild the route), and once the keys agree the
// first datagram that opens says so and brings the picture.
TEST(MediaReceiver, MediaThatCannotOpenForSecondsIsReportedOnceAndItsEndToo) {
    quorvin::platform::ScopedManualClock clock;
    RecordingReceiver r;
    UdpSocket host;
    r.restart({loopback(host.port())});
    quorvin::MediaKey other = quorvin::test::testMediaKey();
    other.key[0] ^= 0x01;
    quorvin::test::Sealer wrong(other, quorvin::SealDirection::HostToViewer);
    int sent = 0;
    const auto sendWrong = [&] {
        host.sendPlain(r.port(), wrong.seal(keyframeOf(sent)));
        ++sent;
        ASSERT_TRUE(waitFor([&] { return r.counters.unopenedDatagrams.load() == static_cast<uint64_t>(sent); }));
    };
    sendWrong();
    clock->advanceMs(quorvin::viewer::MediaReceiver::kUnopenableNoticeMs - 1);
    sendWrong();
    EXPECT_TRUE(r.reports().empty()) << "not yet a few seconds";
    clock->advanceMs(1);
    sendWrong();
    EXPECT_EQ(r.reports(), std::vector<bool>{true});
    clock->advanceMs(10'000);
    sendWrong();
    EXPECT_EQ(r.reports(), std::vector<bool>{true}) << "once per stretch";
    EXPECT_EQ(r.counters.forgedDatagrams.load(), static_cast<uint64_t>(sent));

    // The keys agree again (the route rebuilt with the host's key).
    r.receiver.rekey(other);
    host.sendPlain(r.port(), wrong.seal(keyframeOf(100)));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));
    EXPECT_EQ(r.reports(), (std::vector<bool>{true, false}));
}

// A host that re-keys the route more often than the receiver keeps openers for (each move to the
// relay and back brings a key): the oldest key is retired, and when it comes back (the host's
// announcement of it again, by re-key or with a new socket) it is refused, since its replay
// windows are gone. The key in force stays: what the receiver seals goes on under it, nothing is
// sealed twice under any key, and a datagram the retired key opened before does not open again.
// A key still kept comes back with the counters and windows it had.
TEST(MediaReceiver, AKeyRetiredBehindEightNewerOnesIsRefusedWhenItComesBackAndTheKeyInForceStays) {
    RecordingReceiver r;
    UdpSocket host;
    const auto announced = std::vector<sockaddr_in>{loopback(host.port())};
    constexpr uint8_t kNewer = 9;
    std::vector<quorvin::MediaKey> keys;  // K0 (the announcement's), then the relay's K1..K9
    std::vector<std::unique_ptr<quorvin::test::Sealer>> hostSide;
    for (uint8_t i = 0; i <= kNewer; ++i) {
        keys.push_back(variantKey(1, i));
        hostSide.push_back(i == 0 ? std::make_unique<quorvin::test::Sealer>()
                                  : std::make_unique<quorvin::test::Sealer>(keys[i], quorvin::SealDirection::HostToViewer));
    }
    ASSERT_EQ(keys[0], quorvin::test::testMediaKey());
    std::vector<std::vector<uint8_t>> wire;  // everything the receiver sealed
    uint8_t challenges = 0;
    // A punch challenge, answered under the key in force: its index among `keys` (the time
    // echoes of the frames come in between, sealed under the key of their moment).
    const auto answeringKey = [&]() -> std::optional<size_t> {
        quorvin::PunchChallenge challenge{};
        challenge.fill(++challenges);
        size_t seen = wire.size();
        host.sendTo(r.port(), quorvin::buildPunchChallenge(challenge));
        std::optional<size_t> key;
        waitFor([&] {
            drainSealed(host.fd(), wire);
            for (; seen < wire.size() && !key; ++seen) {
                const auto nonce = sealedNonce(wire[seen], keys);
                if (nonce && nonce->stream == static_cast<uint8_t>(quorvin::SealStream::PunchAnswer)) key = nonce->key;
            }
            return key.has_value();
        });
        return key;
    };
    int seq = 0;
    // A keyframe sealed under `key`, sent; the frame counter says whether it opened.
    const auto keyframeUnder = [&](size_t key) {
        auto sealed = hostSide[key]->seal(keyframeOf(++seq));
        host.sendPlain(r.port(), sealed);
        return sealed;
    };

    r.restart(announced, keys[0]);
    const auto openedUnderK0 = keyframeUnder(0);
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));
    ASSERT_EQ(answeringKey(), 0u);
    std::vector<uint8_t> openedUnderK5;
    for (uint8_t i = 1; i <= kNewer; ++i) {
        r.receiver.rekey(keys[i]);
        ASSERT_EQ(answeringKey(), i) << "the new key taken up";
        if (i == 5) {
            openedUnderK5 = keyframeUnder(5);
            ASSERT_TRUE(waitFor([&] { return r.frameCount() == 2; }));
        }
    }

    struct Case {
        const char* how;
        size_t key;        // the key given again
        bool restart;      // with a new socket (the route announced again), or by re-key
        size_t inForce;    // the key answering after it
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the retired announcement key, re-keyed", 0, false, kNewer, true},
        {"the retired announcement key, announced again", 0, true, kNewer, true},
        {"the next retired key", 1, false, kNewer, true},
        {"a key still kept", 5, false, 5, false},
        {"the key left, back again", kNewer, true, kNewer, false},
    };
    uint64_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.restart) {
            r.restart(announced, keys[c.key]);
        } else {
            r.receiver.rekey(keys[c.key]);
        }
        EXPECT_EQ(answeringKey(), c.inForce);
        refusals += c.refused ? 1 : 0;
        EXPECT_EQ(r.receiver.refusedKeys(), refusals);
        // What the key given again opened once stays a replay; the key in force still opens.
        for (const auto* old : std::array<const std::vector<uint8_t>*, 2>{&openedUnderK0, &openedUnderK5}) {
            const uint64_t unopened = r.counters.unopenedDatagrams.load();
            host.sendPlain(r.port(), *old);
            ASSERT_TRUE(waitFor([&] { return r.counters.unopenedDatagrams.load() == unopened + 1; }));
        }
        const size_t frames = r.frameCount();
        keyframeUnder(c.inForce);
        ASSERT_TRUE(waitFor([&] { return r.frameCount() == frames + 1; }));
    }

    std::set<SealedNonce> nonces;
    for (const auto& d : wire) {
        const auto nonce = sealedNonce(d, keys);
        ASSERT_TRUE(nonce);
        EXPECT_TRUE(nonces.insert(*nonce).second)
            << "key " << nonce->key << " stream " << int{nonce->stream} << " sequence " << nonce->sequence << " twice";
    }
}

// A long session: the host moves through 5,000 transport epochs, each with a key of its own
// (every seventh with the relay's second key as well), and now and then an old key comes back.
// Every new key is taken up and opens its epoch's picture, the last one included; an old one is
// refused and the key in force stays; nothing the receiver sealed over the whole run (its time
// echoes and punch answers) repeats a nonce under any key; and what it holds of the keys stays a
// few records however many epochs went by.
TEST(MediaReceiver, FiveThousandEpochsEachWithAFreshKeyOpenToTheLastAndHoldLittle) {
    RecordingReceiver r;
    UdpSocket host;
    constexpr uint32_t kEpochs = 5000;
    const auto keyOf = [](uint32_t epoch, uint8_t variant) { return variantKey(epoch, variant); };
    r.restart({loopback(host.port())}, keyOf(1, 0));
    std::vector<std::vector<uint8_t>> wire;  // everything the receiver sealed
    std::set<std::tuple<uint32_t, uint8_t, uint8_t, uint64_t>> nonces;  // epoch, variant, stream, sequence
    size_t judged = 0;
    // Every sealed datagram so far opens under its epoch's keys, and no nonce comes twice.
    const auto judgeWire = [&] {
        drainSealed(host.fd(), wire);
        for (; judged < wire.size(); ++judged) {
            const auto header = quorvin::parseSealHeader(wire[judged]);
            ASSERT_TRUE(header);
            std::optional<uint8_t> variant;
            for (uint8_t v = 0; v < 2 && !variant; ++v) {
                quorvin::test::Opener opener(keyOf(header->epoch, v), quorvin::SealDirection::ViewerToHost);
                if (opener.open(wire[judged])) variant = v;
            }
            ASSERT_TRUE(variant) << "sealed under no key of epoch " << header->epoch;
            EXPECT_TRUE(nonces.insert({header->epoch, *variant, header->stream, header->sequence}).second)
                << "epoch " << header->epoch << " stream " << int{header->stream} << " sequence " << header->sequence;
        }
    };
    uint8_t challenges = 0;
    size_t mostFull = 0, mostFingerprints = 0;
    for (uint32_t epoch = 1; epoch <= kEpochs; ++epoch) {
        SCOPED_TRACE(epoch);
        const bool relayed = epoch % 7 == 0;
        if (epoch > 1) {
            ASSERT_TRUE(r.receiver.rekey(keyOf(epoch, 0)));
        }
        if (relayed) {
            ASSERT_TRUE(r.receiver.rekey(keyOf(epoch, 1)));
        }
        if (epoch > 20 && epoch % 100 == 0) {
            // A key of an epoch left, given again: refused, and the key in force stays.
            const uint64_t refused = r.receiver.refusedKeys();
            EXPECT_FALSE(r.receiver.rekey(keyOf(epoch - 20, 0)));
            EXPECT_EQ(r.receiver.refusedKeys(), refused + 1);
        }
        quorvin::test::Sealer hostSide(keyOf(epoch, relayed ? 1 : 0), quorvin::SealDirection::HostToViewer);
        host.sendPlain(r.port(), hostSide.seal(keyframeOf(static_cast<int>(epoch))));
        ASSERT_TRUE(waitFor([&] { return r.frameCount() == epoch; })) << "the epoch's key does not open";
        if (epoch % 500 == 1 || epoch == kEpochs) {
            // A punch answer, sealed under the key in force beside the echoes.
            quorvin::PunchChallenge challenge{};
            challenge.fill(++challenges);
            host.sendTo(r.port(), quorvin::buildPunchChallenge(challenge));
            ASSERT_TRUE(waitFor([&] {
                drainSealed(host.fd(), wire);
                for (size_t i = judged; i < wire.size(); ++i) {
                    const auto header = quorvin::parseSealHeader(wire[i]);
                    if (header && header->stream == static_cast<uint8_t>(quorvin::SealStream::PunchAnswer) &&
                        header->epoch == epoch) {
                        return true;
                    }
                }
                return false;
            }));
        }
        judgeWire();
        const auto held = r.receiver.heldKeys();
        mostFull = std::max(mostFull, held.full);
        mostFingerprints = std::max(mostFingerprints, held.fingerprints);
    }
    ASSERT_EQ(r.seqs().back(), static_cast<int>(kEpochs)) << "the last epoch's picture opened";
    // The echo of every frame came back sealed (one per epoch), and the punch answers.
    EXPECT_TRUE(waitFor([&] {
        judgeWire();
        return nonces.size() >= kEpochs + challenges;
    }));
    EXPECT_LE(mostFull, quorvin::viewer::MediaKeyBook::kKeptKeys);
    EXPECT_LE(mostFingerprints, 1u) << "only the newest epoch's keys let go of are remembered";
}
