// Tests of the viewer's media receiver at its own seam: a receiver on a loopback socket, fed
// datagrams from plain sockets, and what it hands out (frames from its decoders, probe and
// audio datagrams to its handlers). No controller, signaling or peer connection is involved.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "viewer/media_receiver.h"
#include "viewer_media_test_support.h"

namespace {

using namespace viewer_media_test;
using quorvin::viewer::MediaCounters;
using quorvin::viewer::MediaReceiver;

// A receiver whose decoders and handlers record what they are given.
struct RecordingReceiver {
    struct Frame {
        int display = 0;
        int seq = 0;
    };
    std::mutex mutex;
    std::vector<Frame> frames;
    int probes = 0;
    int audio = 0;
    MediaCounters counters;
    MediaReceiver receiver{counters, handlers(), decoderOf(0)};

    quorvin::FecDecoder::Config decoderOf(int display) {
        quorvin::FecDecoder::Config config;
        config.onFrame = [this, display](quorvin::FinalizedFrame&& f) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back({display, f.frameSeq});
        };
        return config;
    }
    MediaReceiver::Handlers handlers() {
        MediaReceiver::Handlers h;
        h.probe = [this](const uint8_t*, int) {
            std::lock_guard<std::mutex> lock(mutex);
            ++probes;
        };
        h.audio = [this](std::span<const uint8_t>) {
            std::lock_guard<std::mutex> lock(mutex);
            ++audio;
        };
        h.subDisplayDecoder = [this](uint8_t logicalId) { return decoderOf(logicalId); };
        return h;
    }
    // A fresh socket accepting from `announced`, as every "udp-endpoint" makes one.
    void restart(std::vector<sockaddr_in> announced = {}) {
        receiver.requestStop();
        receiver.joinReceiveThread();
        receiver.closeSocket();
        ASSERT_TRUE(receiver.open("").has_value());
        receiver.acceptFrom(std::move(announced));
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
    uint16_t port() const { return receiver.localPort(); }
};

TEST(MediaReceiver, OnceLearnedOnlyTheAnnouncedEndpointsAreHeardAndEachStartForgetsTheSource) {
    RecordingReceiver r;
    UdpSocket a, b;
    const auto strangers = [&] { return r.counters.strangerDatagrams.load(); };

    r.restart();
    a.sendTo(r.port(), tinyKeyframe(0));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));
    b.sendTo(r.port(), tinyKeyframe(1));  // a stranger: dropped and counted
    ASSERT_TRUE(waitFor([&] { return strangers() == 1; }));
    a.sendTo(r.port(), tinyKeyframe(2));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 2; }));
    EXPECT_EQ(r.seqs(), (std::vector<int>{0, 2}));

    // A new socket: whoever sends first now is the host, and the old source is a stranger.
    r.restart();
    b.sendTo(r.port(), tinyKeyframe(3));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 3; })) << "the learned source outlived the restart";
    a.sendTo(r.port(), tinyKeyframe(4));
    ASSERT_TRUE(waitFor([&] { return strangers() == 2; }));

    // An announced host endpoint is heard even after another source was learned.
    r.restart({loopback(a.port())});
    b.sendTo(r.port(), tinyKeyframe(5));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 4; }));
    a.sendTo(r.port(), tinyKeyframe(6));
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 5; }));
    EXPECT_EQ(r.seqs(), (std::vector<int>{0, 2, 3, 5, 6}));
    EXPECT_EQ(strangers(), 2u);
}

TEST(MediaReceiver, EachKindOfDatagramReachesItsOwnOutputAndExtraDisplaysGetADecoderEach) {
    RecordingReceiver r;
    UdpSocket host;
    r.restart();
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

}  // namespace
