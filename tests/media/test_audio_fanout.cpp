// The shared capture's targets and the audio datagram it sends each of them: the table's rules,
// the datagram's bytes as they leave a real sender on 127.0.0.1, the sequence that runs with no
// listener and wraps, and the direct path that sends only where it may and counts what it sent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "audio_test_support.h"
#include "media/audio_capture.h"
#include "transport/media_datagram.h"

using namespace quorvin;
using namespace quorvin::test::audio;

namespace {

// The base alone: the fan-out without a sound source.
class BareCapture final : public AudioCapture {
public:
    bool start() override {
        running_ = true;
        return true;
    }
    void stop() override { running_ = false; }
};

std::vector<uint8_t> opusBytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

uint16_t u16At(const std::vector<uint8_t>& d, size_t at) {
    uint16_t v;
    std::memcpy(&v, d.data() + at, 2);
    return v;
}

}  // namespace

TEST(AudioTargets, TableKeepsTheFirstEntryPerSessionAndTheOrderOfTheRest) {
    struct Step {
        char op;  // '+' add, '-' remove
        const char* id;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"insertion order", {{'+', "a"}, {'+', "b"}, {'+', "c"}}, {"a", "b", "c"}},
        {"second add of an id changes nothing", {{'+', "a"}, {'+', "b"}, {'+', "a"}}, {"a", "b"}},
        {"remove keeps the others in order", {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'-', "b"}}, {"a", "c"}},
        {"removing an absent id changes nothing", {{'+', "a"}, {'-', "zz"}}, {"a"}},
        {"re-added after removal goes last", {{'+', "a"}, {'+', "b"}, {'-', "a"}, {'+', "a"}}, {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BareCapture capture;
        for (const auto& s : c.steps) {
            if (s.op == '+') capture.addTarget(s.id, static_cast<AsyncFrameSender*>(nullptr));
            else capture.removeTarget(s.id);
        }
        EXPECT_EQ(capture.targetIds(), c.ids);
        EXPECT_EQ(capture.hasTargets(), !c.ids.empty());
    }
}

TEST(AudioTargets, ASecondAddOfAPresentSessionKeepsItsFirstSender) {
    LoopbackReceiver first, second;
    SenderTarget a(first.port()), b(second.port());
    BareCapture capture;
    capture.addTarget("s", &a.sender);
    capture.addTarget("s", &b.sender);
    const auto opus = opusBytes(50, 1);
    capture.sendToAllTargets(opus.data(), 50);
    ASSERT_TRUE(eventually([&] { return first.count() == 1; }));
    capture.clearTargets();
    // The second sender never had the session: the next packet to the first reaches it alone.
    capture.addTarget("t", &a.sender);
    capture.sendToAllTargets(opus.data(), 50);
    ASSERT_TRUE(eventually([&] { return first.count() == 2; }));
    EXPECT_EQ(second.count(), 0u);
}

// A target handed over with its keep-alive, as the host does with a capture's target handle:
// the owner removing its target (sender stopped, socket closed, flag set, its handle dropped)
// while sound is still sent frees nothing under the audio thread (ASan shows a use after free),
// and from then on nothing more is queued to that sender.
TEST(AudioTargets, KeptTargetOutlivesItsOwnersRemovalAndIsSkippedOnceRemoved) {
    struct Link {  // the shape of the capture's shared target record
        UdpFecState state;
        AsyncFrameSender sender;
        std::atomic<bool> removed{false};
    };
    LoopbackReceiver rx;
    auto link = std::make_shared<Link>();
    uint16_t local = 0;
    link->state.socket = openMediaSocket(&local);
    link->state.setSealing(quorvin::test::testHostSealing());
    link->state.setDestination("127.0.0.1", rx.port());
    link->sender.start(&link->state);
    const std::weak_ptr<Link> watch = link;

    BareCapture capture;
    capture.addTarget("kept", link, &link->sender, &link->removed);
    const auto opus = opusBytes(40, 9);
    capture.sendToAllTargets(opus.data(), 40);
    ASSERT_TRUE(eventually([&] { return rx.count() == 1; }));

    link->sender.stop();
    const int fd = link->state.socket.exchange(-1);
    if (fd >= 0) ::close(fd);
    link->state.clearDestination();
    link->removed = true;
    link.reset();
    ASSERT_FALSE(watch.expired()) << "the audio target must keep the record alive";

    for (int i = 0; i < 3; ++i) capture.sendToAllTargets(opus.data(), 40);
    {
        const auto held = watch.lock();
        ASSERT_TRUE(held);
        // A stopped sender drains nothing: whatever was queued after the removal would still be here.
        EXPECT_EQ(held->sender.snapshotNonDestructive().pendingAudio, 0u);
    }
    EXPECT_EQ(capture.targetIds(), std::vector<std::string>{"kept"}) << "listed until the session removes it";
    capture.removeTarget("kept");
    EXPECT_TRUE(watch.expired()) << "removing the audio target lets the record go";
}

// ---- The datagram on the wire -------------------------------------------------------------

TEST(AudioDatagrams, EveryQueuedTargetGetsTheSameFramedDatagramsInOrder) {
    LoopbackReceiver rxA, rxB;
    SenderTarget a(rxA.port()), b(rxB.port());
    BareCapture capture;
    capture.addTarget("a", &a.sender);
    capture.addTarget("b", &b.sender);

    const size_t sizes[] = {1, 160, 700, kMaxAudioPayloadBytes};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(opusBytes(sizes[i], static_cast<uint8_t>(i)));
        capture.sendToAllTargets(sent.back().data(), static_cast<uint32_t>(sizes[i]));
        // One at a time: the sender keeps at most five queued, and this checks order, not drops.
        ASSERT_TRUE(eventually([&] { return rxA.count() == i + 1 && rxB.count() == i + 1; }));
    }
    const auto gotA = rxA.datagrams(), gotB = rxB.datagrams();
    ASSERT_EQ(gotA.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& d = gotA[i];
        EXPECT_EQ(d, gotB[i]) << "the two targets got different bytes (time field included)";
        ASSERT_EQ(d.size(), kMediaHeaderBytes + sent[i].size());
        EXPECT_EQ(d[0], 0x20);                 // the audio flag alone
        EXPECT_EQ(d[1], 0);                    // parity scheme
        EXPECT_EQ(u16At(d, 2), i);             // sequence in the shard index
        EXPECT_EQ(u16At(d, 4), 480);           // fixed k
        EXPECT_EQ(u16At(d, 6), 2);             // fixed m
        EXPECT_EQ(u16At(d, 8), 0);             // width
        EXPECT_EQ(u16At(d, 10), 0);            // height
        EXPECT_EQ(u16At(d, 20), i);            // sequence again in the frame sequence
        EXPECT_EQ(u16At(d, 22), sent[i].size());  // payload length
        for (size_t k = 24; k < 32; ++k) EXPECT_EQ(d[k], 0) << "hash byte " << k;
        double ms = 0;
        std::memcpy(&ms, d.data() + 12, 8);
        EXPECT_GT(ms, 0.0);
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), d.begin() + kMediaHeaderBytes));
        const auto parsed = parseAudioDatagram(d);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->seq, i);
    }
}

TEST(AudioDatagrams, SequenceRunsWithoutListenersAndWrapsAfter65535) {
    BareCapture capture;
    const auto opus = opusBytes(20, 3);
    for (int i = 0; i < 65535; ++i) capture.sendToAllTargets(opus.data(), 20);
    EXPECT_EQ(capture.nextSequence(), 65535);
    LoopbackReceiver rx;
    SenderTarget t(rx.port());
    capture.addTarget("late", &t.sender);
    capture.sendToAllTargets(opus.data(), 20);
    ASSERT_TRUE(eventually([&] { return rx.count() == 1; }));
    capture.sendToAllTargets(opus.data(), 20);
    ASSERT_TRUE(eventually([&] { return rx.count() == 2; }));
    const auto got = rx.datagrams();
    EXPECT_EQ(u16At(got[0], 2), 65535);  // a new listener starts at whatever number is current
    EXPECT_EQ(u16At(got[1], 2), 0);
}

// ---- Direct sending -----------------------------------------------------------------------

TEST(AudioDatagrams, DirectTargetSendsOnlyWhereItMayAndCountsOnlyWhatWasSent) {
    struct Case {
        const char* name;
        enum { Udp, NoSocket, WrongFamily } socket;
        bool destination;
        bool probe;
        size_t len;
        bool arrives;
        bool counted;
        bool keyed = true;
    };
    const Case cases[] = {
        {"sent", Case::Udp, true, false, 120, true, true, true},
        // The route's key is not there (yet): nothing goes out plain.
        {"no key", Case::Udp, true, false, 120, false, false, false},
        {"largest payload", Case::Udp, true, false, kMaxAudioPayloadBytes, true, true, true},
        {"payload over one datagram", Case::Udp, true, false, kMaxAudioPayloadBytes + 1, false, false, true},
        {"no socket", Case::NoSocket, true, false, 120, false, false, true},
        {"no destination", Case::Udp, false, false, 120, false, false, true},
        {"probe owns the link", Case::Udp, true, true, 120, false, false, true},
        // The socket refuses the send: nothing went out, so nothing may be counted.
        {"send refused", Case::WrongFamily, true, false, 120, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackReceiver rx;
        UdpFecState state;
        if (c.socket == Case::Udp) state.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (c.socket == Case::WrongFamily) state.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (c.keyed) {
            state.setSealing(quorvin::test::testHostSealing());
        }
        if (c.destination) {
            ASSERT_TRUE(state.setDestination("127.0.0.1", rx.port()));
        }
        state.probeActive = c.probe;
        BareCapture capture;
        capture.addTarget("d", &state);
        const auto opus = opusBytes(c.len, 9);
        capture.sendToAllTargets(opus.data(), static_cast<uint32_t>(c.len));
        // A marker through a plain socket shows the receiver has seen everything sent before it.
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = [&] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(rx.port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return a;
        }();
        if (c.arrives) {
            ASSERT_TRUE(eventually([&] { return rx.count() == 1; }));
            ASSERT_TRUE(parseAudioDatagram(rx.datagrams().at(0))) << "opened under the route's key";
        } else {
            const uint8_t marker = 0;
            ::sendto(probe, &marker, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            ASSERT_TRUE(eventually([&] { return rx.count() >= 1; }));
            EXPECT_EQ(rx.count(), 1u) << "only the marker may arrive";
        }
        ::close(probe);
        EXPECT_EQ(state.bytesSent.load(), c.counted ? kMediaHeaderBytes + c.len : 0u);
        const int fd = state.socket.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
}
