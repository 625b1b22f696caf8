// Randomized end-to-end run of the FEC decoder: a simulated host encodes frames with the real
// parity codec and answers NACKs and keyframe requests from its cache; a seeded network loses,
// delays, reorders and duplicates datagrams. Whatever happens, frames must leave the decoder in
// order, intact and at most once.
#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>
#include <set>

#include "test_fec_decoder_support.h"

namespace quorvin {
namespace {

using fectest::Datagram;

struct NetworkModel {
    double loss = 0.0;
    double burstStart = 0.0;   // chance per datagram that a loss burst begins
    int burstLength = 0;       // datagrams lost in a burst
    double duplicate = 0.0;
    int baseDelayMs = 5;
    int jitterMs = 0;          // uniform extra delay, which reorders datagrams
    double rttMs = 0.0;        // what the owner tells the decoder
};

class Simulation {
public:
    Simulation(uint32_t seed, NetworkModel net) : rng_(seed), net_(net) {
        FecDecoder::Config config;
        config.rttMs = net.rttMs;
        config.onFrame = [this](FinalizedFrame&& f) { onFrame(std::move(f)); };
        config.onNack = [this](NackRequest&& n) { onNack(std::move(n)); };
        config.onKeyframeNeeded = [this] { onKeyframeNeeded(); };
        config.counterSinks = {&framesOK_, &fecRecovers_, &fecFails_, &late_, &total_};
        config.onRefChainBreak = [this](const RefChainBreakInfo& info, bool) { ++breaks_[static_cast<int>(info.cause)]; };
        dec_ = FecDecoder(std::move(config));
    }

    void run(int frames) {
        const int64_t start = platform::clock().steadyMs();
        for (int n = 0; n < frames; ++n) {
            sendFrame(n == 0 || forceKeyframe_ || n % 240 == 0);
            // 60 frames per second: one frame, then 16 or 17 ms of network and ticks.
            const int64_t until = start + (static_cast<int64_t>(n) + 1) * 50 / 3;
            while (platform::clock().steadyMs() < until) step();
        }
        for (int i = 0; i < 3000; ++i) step();  // drain and let every deadline pass
    }

    size_t sent() const { return hostFrames_.size(); }
    size_t delivered() const { return deliveredCount_; }
    int keyframeRequests() const { return keyframeRequests_; }
    int32_t framesOK() const { return framesOK_.load(); }
    int32_t fecRecovers() const { return fecRecovers_.load(); }

private:
    struct HostFrame {
        std::vector<Datagram> data, parity;
        uint64_t hash = 0;
        size_t size = 0;
    };
    struct InFlight {
        int64_t due;
        uint64_t order;
        Datagram bytes;
        bool operator>(const InFlight& o) const { return due != o.due ? due > o.due : order > o.order; }
    };

    void sendFrame(bool keyframe) {
        forceKeyframe_ = false;
        const uint16_t wire = static_cast<uint16_t>(firstWire_ + hostFrames_.size());
        // A small-scale stream, so a run stays short: P-frames of 1 to 4 shards, keyframes of 8
        // to 32 (protected 1:1, which makes them the widest frames of the run).
        const size_t bytes = keyframe ? 8 * 1400 + rng_() % (24 * 1400) : 1 + rng_() % (4 * 1400);
        fectest::FrameOptions o{.keyframe = keyframe};
        fectest::SentFrame f = fectest::makeFrame(wire, fectest::patternBytes(bytes, rng_()), o);
        // The host stamps every 100th data datagram with its wall clock instead of the hash.
        for (auto& d : f.data) {
            if (++dataCounter_ % 100 == 0) {
                d[0] |= kMediaFlagWallClock;
                const uint64_t stamp = 1'767'225'600'000ull + dataCounter_;
                std::memcpy(d.data() + 24, &stamp, sizeof stamp);
            }
        }
        MediaPacketHeader h = *parseMediaHeader(f.data[0]);
        HostFrame hf{f.data, f.parity, h.hashOrStamp, f.bytes.size()};
        if (h.hasWallClock()) hf.hash = fectest::frameHash(f.bytes);
        for (const auto& d : f.wireOrder()) transmit(d, 0);
        hostFrames_.push_back(std::move(hf));
        // The host's cache keeps about four seconds of frames; older NACKs find nothing.
        if (hostFrames_.size() > kHostCacheFrames) {
            HostFrame& old = hostFrames_[hostFrames_.size() - 1 - kHostCacheFrames];
            old.data = {};
            old.parity = {};
        }
    }

    void transmit(const Datagram& d, int extraDelayMs) {
        if (burstLeft_ > 0) {
            --burstLeft_;
            return;
        }
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(rng_) < net_.burstStart) {
            burstLeft_ = net_.burstLength;
            return;
        }
        if (u(rng_) < net_.loss) return;
        const int copies = u(rng_) < net_.duplicate ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            const int jitter = net_.jitterMs > 0 ? static_cast<int>(rng_() % (net_.jitterMs + 1)) : 0;
            inFlight_.push({platform::clock().steadyMs() + net_.baseDelayMs + extraDelayMs + jitter, order_++, d});
        }
    }

    void step() {
        const int64_t now = platform::clock().steadyMs();
        while (!inFlight_.empty() && inFlight_.top().due <= now) {
            const Datagram d = inFlight_.top().bytes;
            inFlight_.pop();
            dec_.feedPacket(d.data(), d.size());
        }
        dec_.tick();
        clock_->advanceMs(1);
    }

    // The host's cache answers after half a round trip; the answer travels back like any other.
    void onNack(NackRequest&& n) {
        ++nacks_;
        const uint16_t offset = static_cast<uint16_t>(n.frameSeq - firstWire_);
        if (offset >= hostFrames_.size()) return;
        const HostFrame& f = hostFrames_[offset];
        if (f.data.empty()) return;
        const int back = static_cast<int>(net_.rttMs / 2) + net_.baseDelayMs;
        const bool whole = n.dataIndices.size() == 1 && n.dataIndices[0] == FEC_NACK_WHOLE_FRAME_SENTINEL;
        if (whole) {
            for (const auto& d : f.data) transmit(d, back);
            for (const auto& d : f.parity) transmit(d, back);
            return;
        }
        for (int32_t i : n.dataIndices) {
            ASSERT_GE(i, 0);
            ASSERT_LT(static_cast<size_t>(i), f.data.size());
            transmit(f.data[i], back);
        }
        for (int32_t j : n.fecIndices) {
            ASSERT_GE(j, 0);
            ASSERT_LT(static_cast<size_t>(j), f.parity.size());
            transmit(f.parity[j], back);
        }
    }

    // The owner's part: note that a keyframe is awaited and ask the host unless one is on its way.
    void onKeyframeNeeded() {
        ++keyframeRequests_;
        dec_.setKeyframeAwaited(true);
        if (!dec_.checkRecoveryIdrSuppression("fec-on-idr")) forceKeyframe_ = true;
    }

    void onFrame(FinalizedFrame&& f) {
        // In order and at most once: every delivered wire sequence is ahead of the last one,
        // except a keyframe, which starts the picture afresh and may leave behind it.
        const uint16_t offset = static_cast<uint16_t>(f.frameSeq - firstWire_);
        ASSERT_LT(offset, hostFrames_.size()) << "frame never sent";
        ASSERT_TRUE(deliveredOffsets_.insert(offset).second) << "repeated: " << f.frameSeq;
        if (haveLast_ && !f.isKeyframe) {
            ASSERT_GT(offset, lastOffset_) << "out of order: " << f.frameSeq;
        }
        if (!haveLast_ || offset > lastOffset_) lastOffset_ = offset;
        haveLast_ = true;
        const HostFrame& h = hostFrames_[offset];
        ASSERT_EQ(f.data.size(), h.size) << f.frameSeq;
        // A frame that carried its hash was checked against it by the decoder.
        if (f.hash != 0) {
            ASSERT_EQ(f.hash, h.hash) << f.frameSeq;
        } else {
            ASSERT_EQ(fectest::frameHash(f.data), h.hash) << f.frameSeq;
        }
        ++deliveredCount_;
        // A keyframe on screen opens the post-clean window, as the viewer does.
        if (f.isKeyframe) dec_.setPostCleanUntil(platform::clock().steadyMs() + 1000);
    }

    static constexpr size_t kHostCacheFrames = 240;
    platform::ScopedManualClock clock_;
    FecDecoder dec_;
    std::mt19937 rng_;
    NetworkModel net_;
    // Starts close to the wrap so that every run crosses 65535 -> 0.
    const uint16_t firstWire_ = 65000;
    std::vector<HostFrame> hostFrames_;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> inFlight_;
    uint64_t order_ = 0;
    uint64_t dataCounter_ = 0;
    int burstLeft_ = 0;
    bool forceKeyframe_ = false;
    bool haveLast_ = false;
    uint16_t lastOffset_ = 0;
    std::set<uint16_t> deliveredOffsets_;
    size_t deliveredCount_ = 0;
    int keyframeRequests_ = 0;
    int nacks_ = 0;
public:
    std::map<int, int> breaks_;
    std::atomic<int32_t> framesOK_{0}, fecRecovers_{0}, fecFails_{0}, late_{0}, total_{0};
};

struct RandomCase {
    const char* name;
    uint32_t seed;
    NetworkModel net;
    double minDelivered;  // share of sent frames that must come through
};

class FecDecoderRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(FecDecoderRandom, LossReorderAndDuplicatesNeverBreakOrderOrIntegrity) {
    const RandomCase& c = GetParam();
    Simulation sim(c.seed, c.net);
    sim.run(10'000);
    if (HasFatalFailure()) return;
    const double share = static_cast<double>(sim.delivered()) / static_cast<double>(sim.sent());
    EXPECT_GE(share, c.minDelivered) << "delivered " << sim.delivered() << " of " << sim.sent();
    // Frames released from behind a hold are not counted again.
    EXPECT_LE(static_cast<size_t>(sim.framesOK()), sim.delivered());
    std::printf("[ %s ] delivered %zu/%zu, recovered %d, keyframe requests %d, breaks", c.name, sim.delivered(),
                sim.sent(), sim.fecRecovers(), sim.keyframeRequests());
    for (auto [cause, n] : sim.breaks_) {
        std::printf(" %s=%d", refChainBreakCauseName(static_cast<RefChainBreakCause>(cause)), n);
    }
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, FecDecoderRandom,
    ::testing::Values(
        RandomCase{"2 % loss, reordering, duplicates", 2,
                   {.loss = 0.02, .duplicate = 0.02, .jitterMs = 6, .rttMs = 20}, 0.99},
        RandomCase{"5 % loss with bursts, RTT 80", 3,
                   {.loss = 0.05, .burstStart = 0.002, .burstLength = 12, .duplicate = 0.01, .baseDelayMs = 30,
                    .jitterMs = 10, .rttMs = 80},
                   0.7},
        RandomCase{"heavy reordering, no RTT estimate", 4,
                   {.loss = 0.01, .duplicate = 0.05, .jitterMs = 25, .rttMs = 0}, 0.99}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return "seed" + std::to_string(info.param.seed); });

}  // namespace
}  // namespace quorvin
