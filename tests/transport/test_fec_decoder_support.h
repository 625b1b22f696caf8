// Helpers of the FEC decoder tests: frames cut into real media datagrams by the shared parity
// codec, and a decoder wired to recording callbacks on a manual clock.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"
#include "transport/media_datagram.h"

namespace quorvin::fectest {

using Datagram = std::vector<uint8_t>;

// One frame as the host would send it: its bytes, and its data and parity datagrams by index.
struct SentFrame {
    uint16_t seq = 0;
    bool keyframe = false;
    std::vector<uint8_t> bytes;
    std::vector<Datagram> data;
    std::vector<Datagram> parity;
    int k() const { return static_cast<int>(data.size()); }
    int m() const { return static_cast<int>(parity.size()); }
    // All datagrams in the host's wire order.
    std::vector<Datagram> wireOrder() const {
        std::vector<Datagram> out;
        for (const auto& s : fec::shardWireOrder(k(), m())) out.push_back(s.parity ? parity[s.index] : data[s.index]);
        return out;
    }
};

inline std::vector<uint8_t> patternBytes(size_t n, uint32_t salt) {
    std::vector<uint8_t> v(n);
    uint8_t* p = v.data();
    uint32_t x = salt * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<uint8_t>(x >> 7);
    }
    return v;
}

// FNV-1a 64 over raw bytes (the same function as the codec's; a plain loop keeps unoptimised
// test builds fast).
inline uint64_t frameHash(const std::vector<uint8_t>& bytes) {
    uint64_t h = fec::kFnvOffsetBasis;
    const uint8_t* p = bytes.data();
    for (size_t i = 0, n = bytes.size(); i < n; ++i) h = (h ^ p[i]) * fec::kFnvPrime;
    return h;
}

struct FrameOptions {
    bool keyframe = false;
    int m = -1;                 // -1: the host's parity rule at 33 %
    uint8_t scheme = 0;         // non-zero: XOR groups
    bool wallClockOnAll = false;
    bool noHash = false;
    uint8_t display = 0;
};

inline MediaPacketHeader frameHeader(uint16_t seq, const std::vector<uint8_t>& bytes, int k, int m,
                                     const FrameOptions& o) {
    MediaPacketHeader h;
    h.scheme = o.scheme;
    h.k = static_cast<uint16_t>(k);
    h.m = static_cast<uint16_t>(m);
    h.width = 1920;
    h.height = 1080;
    h.encodeTimeMs = 1000.0 + seq;
    h.frameSeq = seq;
    h.lastShardLen = fec::lastShardLength(bytes.size());
    h.hashOrStamp = o.noHash ? 0 : frameHash(bytes);
    return h;
}

inline Datagram toDatagram(const MediaPacketHeader& h, std::span<const uint8_t> payload) {
    auto a = buildVideoDatagram(h, payload);
    return Datagram(a.begin(), a.end());
}

inline SentFrame makeFrame(uint16_t seq, std::vector<uint8_t> bytes, const FrameOptions& o = {}) {
    SentFrame f;
    f.seq = seq;
    f.keyframe = o.keyframe;
    f.bytes = bytes;
    const int k = static_cast<int>(fec::dataShardCount(bytes.size()));
    const int m = o.m >= 0 ? o.m : fec::parityCount(k, 33, o.keyframe);
    MediaPacketHeader h = frameHeader(seq, bytes, k, m, o);
    for (int i = 0; i < k; ++i) {
        MediaPacketHeader d = h;
        d.index = static_cast<uint16_t>(i);
        d.flags = videoFlags(o.keyframe, false, o.wallClockOnAll, o.display);
        if (o.wallClockOnAll) d.hashOrStamp = 1'767'225'600'000ull + seq;
        const size_t off = static_cast<size_t>(i) * fec::kShardBytes;
        const size_t n = std::min(fec::kShardBytes, bytes.size() - off);
        f.data.push_back(toDatagram(d, std::span<const uint8_t>(bytes.data() + off, n)));
    }
    std::vector<uint8_t> parity;
    if (m > 0 && o.scheme == 0) {
        parity = fec::encodeFrameParity(bytes, m);
    } else if (m > 0) {
        // XOR groups: parity g is the XOR of data shards g, g + m, g + 2m ...
        parity.assign(static_cast<size_t>(m) * fec::kShardBytes, 0);
        for (int i = 0; i < k; ++i) {
            const size_t off = static_cast<size_t>(i) * fec::kShardBytes;
            const size_t n = std::min(fec::kShardBytes, bytes.size() - off);
            for (size_t b = 0; b < n; ++b) parity[static_cast<size_t>(i % m) * fec::kShardBytes + b] ^= bytes[off + b];
        }
    }
    for (int j = 0; j < m && !parity.empty(); ++j) {
        MediaPacketHeader p = h;
        p.index = static_cast<uint16_t>(j);
        p.flags = videoFlags(o.keyframe, true, o.wallClockOnAll, o.display);
        if (o.wallClockOnAll) p.hashOrStamp = 1'767'225'600'000ull + seq;
        f.parity.push_back(
            toDatagram(p, std::span<const uint8_t>(parity.data() + static_cast<size_t>(j) * fec::kShardBytes, fec::kShardBytes)));
    }
    return f;
}

// A frame of `k` shards whose last shard holds `lastLen` bytes.
inline SentFrame makeFrameOfShards(uint16_t seq, int k, const FrameOptions& o = {}, size_t lastLen = 700) {
    return makeFrame(seq, patternBytes(static_cast<size_t>(k - 1) * fec::kShardBytes + lastLen, seq + 7u), o);
}

// A decoder whose outputs are recorded. Construct after the manual clock is installed.
struct RecordingDecoder {
    FecDecoder dec;
    std::vector<FinalizedFrame> frames;
    std::vector<NackRequest> nacks;
    std::vector<std::pair<RefChainBreakInfo, bool>> breaks;
    int keyframeRequests = 0;
    std::vector<uint64_t> wallClocks;
    std::atomic<int32_t> framesOK{0}, fecRecovers{0}, fecFails{0}, latePackets{0}, totalPackets{0};

    explicit RecordingDecoder(bool withNack = true) {
        FecDecoder::Config config;
        config.onFrame = [this](FinalizedFrame&& f) { frames.push_back(std::move(f)); };
        if (withNack) config.onNack = [this](NackRequest&& n) { nacks.push_back(std::move(n)); };
        config.onKeyframeNeeded = [this] { ++keyframeRequests; };
        config.onRefChainBreak = [this](const RefChainBreakInfo& info, bool first) { breaks.emplace_back(info, first); };
        config.onWallClock = [this](const MediaPacketHeader& h) { wallClocks.push_back(h.hashOrStamp); };
        config.counterSinks = {&framesOK, &fecRecovers, &fecFails, &latePackets, &totalPackets};
        dec = FecDecoder(std::move(config));
    }
    void feed(const Datagram& d) { dec.feedPacket(d.data(), d.size()); }
    void feedAll(const SentFrame& f) {
        for (const auto& d : f.wireOrder()) feed(d);
    }
    // Every datagram of `f` except the data shards listed.
    void feedExceptData(const SentFrame& f, std::initializer_list<int> lostData) {
        for (int i = 0; i < f.k(); ++i) {
            if (std::find(lostData.begin(), lostData.end(), i) == lostData.end()) feed(f.data[i]);
        }
        for (const auto& p : f.parity) feed(p);
    }
    std::vector<uint16_t> deliveredSeqs() const {
        std::vector<uint16_t> v;
        for (const auto& f : frames) v.push_back(f.frameSeq);
        return v;
    }
};

}  // namespace quorvin::fectest
