// Fuzzes one FEC decoder with arbitrary datagram sequences, clock steps and owner writes.
// Besides memory safety it checks the decoder's promises: frames leave in strictly increasing
// sequence order (a keyframe may also leave behind the head: it starts the picture afresh), a
// frame that carries a hash matches it, and every store stays within its bound (frames under
// assembly, held frames, the retransmission set by count and bytes).
//
// Input: a list of commands, each one opcode byte followed by its operands:
//   0 len_lo len_hi bytes...  raw datagram of up to 1496 bytes (whatever the input still holds)
//   1 ms                      advance the manual clock by 0..255 ms, then tick
//   2 a b c d e f             structured datagram of a small frame (so frames really complete)
//   3 rtt flags               owner writes: round-trip estimate, post-clean window, keyframe awaited, reset
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "fuzz/fuzz_seeds.h"
#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"
#include "transport/media_datagram.h"

namespace {

using namespace quorvin;

[[noreturn]] void fail(const char* what) {
    __builtin_trap();
    (void)what;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    bool take(uint8_t& out) {
        if (n == 0) return false;
        out = *p++;
        --n;
        return true;
    }
};

// A datagram of a frame drawn from a small space, so that shards of one frame meet: sequence
// 0..15, k 1..8, m 0..4, payload bytes derived from the sequence and index (so recovered frames
// hash right unless the input corrupts them on purpose).
std::vector<uint8_t> structuredDatagram(const uint8_t b[6]) {
    const uint16_t seq = b[0] & 0x0F;
    const int k = 1 + (b[1] & 0x07);
    const int m = (b[1] >> 3) % 5;
    const bool parity = (b[2] & 0x01) != 0 && m > 0;
    const bool keyframe = (b[2] & 0x02) != 0;
    const bool wallClock = (b[2] & 0x04) != 0;
    const uint8_t scheme = (b[2] & 0x08) != 0 ? 1 : 0;
    const int index = b[3] % (parity ? m + 1 : k + 1);  // sometimes one past the end
    const size_t lastLen = 1 + (b[4] % 1400);
    const size_t bytes = static_cast<size_t>(k - 1) * 1400 + lastLen;

    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(i * 31 + seq * 7 + k);
    MediaPacketHeader h;
    h.flags = videoFlags(keyframe, parity, wallClock, 0);
    h.scheme = scheme;
    h.index = static_cast<uint16_t>(index);
    h.k = static_cast<uint16_t>(k);
    h.m = static_cast<uint16_t>(m);
    h.frameSeq = static_cast<uint16_t>(seq + (b[5] & 0x80 ? 65530 : 0));
    h.lastShardLen = static_cast<uint16_t>(lastLen);
    h.hashOrStamp = wallClock ? 1'767'225'600'000ull : fec::fnv1a64(frame);
    std::vector<uint8_t> payload(1400, 0);
    if (!parity && index < k) {
        const size_t off = static_cast<size_t>(index) * 1400;
        std::memcpy(payload.data(), frame.data() + off, std::min<size_t>(1400, bytes - off));
    } else if (parity && index < m) {
        const std::vector<uint8_t> par = scheme == 0 ? fec::encodeFrameParity(frame, m) : std::vector<uint8_t>{};
        if (!par.empty()) std::memcpy(payload.data(), par.data() + static_cast<size_t>(index) * 1400, 1400);
    }
    if (b[5] & 0x01) payload[b[5] % 1400] ^= 0x5A;  // corrupt now and then: hash mismatch paths
    auto a = buildVideoDatagram(h, payload);
    return std::vector<uint8_t>(a.begin(), a.end());
}

// Whole frames first: the shards of a two-shard frame (and of a keyframe recovered from one data
// shard and its parity), clock steps between them, an owner write and a raw datagram.
void writeSeeds(const std::filesystem::path& folder) {
    const std::vector<std::vector<uint8_t>> seeds = {
        {2, 1, 0x09, 0, 0, 0x10, 0, 2, 1, 0x09, 0, 1, 0x10, 0, 1, 5, 2, 2, 0x09, 0, 0, 0x20, 0, 2, 2, 0x09, 0, 1, 0x20, 0},
        {2, 3, 0x09, 0x02, 0, 0x40, 0, 2, 3, 0x09, 0x03, 0, 0x40, 0, 1, 40, 1, 200},
        {3, 30, 0x0F, 2, 4, 0x11, 0, 0, 1, 2, 2, 5, 0x08, 0x04, 7, 0x30, 0, 1, 255, 1, 255},
        {0, 40, 0, 0x01, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x07, 0x38, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0x0A, 0,
         0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
    };
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedManualClock clock;
    // The callbacks ask the decoder itself, so it is made first and configured once they exist.
    FecDecoder dec;
    bool haveLast = false;
    uint64_t lastExt = 0;
    std::atomic<int32_t> counters[5] = {};
    FecDecoder::Config config;
    config.onFrame = [&](FinalizedFrame&& f) {
        if (f.hash != 0 && fec::fnv1a64(f.data) != f.hash) fail("hash");
        // Delivered sequences only move forward, and the wire sequence is the low half of
        // the extended one; a keyframe may also leave behind the head of the stream (it
        // starts the picture afresh), which leaves the head where it was.
        const uint64_t ext = dec.lastDeliveredSeq();
        const bool atHead = static_cast<uint16_t>(ext & 0xFFFF) == f.frameSeq;
        if (f.isKeyframe && !atHead) {
            if (!haveLast) fail("keyframe behind nothing");
            return;
        }
        if (!atHead) fail("wire sequence");
        if (haveLast && ext <= lastExt) fail("order");
        haveLast = true;
        lastExt = ext;
    };
    config.onNack = [&](NackRequest&& n) {
        for (int32_t i : n.dataIndices) {
            if (i < FEC_NACK_WHOLE_FRAME_SENTINEL || i >= 1024) fail("nack index");
        }
    };
    config.onKeyframeNeeded = [&] {
        dec.setKeyframeAwaited(true);
        (void)dec.checkRecoveryIdrSuppression("fuzz");
    };
    config.counterSinks = {&counters[0], &counters[1], &counters[2], &counters[3], &counters[4]};
    config.onWallClock = [](const MediaPacketHeader&) {};
    config.onRefChainBreak = [&](const RefChainBreakInfo& info, bool) {
        if (info.cause == RefChainBreakCause::SeqRestart) haveLast = false;
    };
    dec = FecDecoder(std::move(config));

    Reader in{data, size};
    uint8_t op = 0;
    while (in.take(op)) {
        switch (op % 4) {
        case 0: {
            uint8_t lo = 0, hi = 0;
            if (!in.take(lo) || !in.take(hi)) return 0;
            size_t len = (static_cast<size_t>(hi) << 8 | lo) % (kMaxMediaDatagramBytes + 1);
            len = std::min(len, in.n);
            std::vector<uint8_t> d(in.p, in.p + len);  // own buffer, so overreads are caught
            in.p += len;
            in.n -= len;
            dec.feedPacket(d.data(), d.size());
            break;
        }
        case 1: {
            uint8_t ms = 0;
            if (!in.take(ms)) return 0;
            clock->advanceMs(ms);
            dec.tick();
            break;
        }
        case 2: {
            uint8_t b[6];
            for (auto& x : b) {
                if (!in.take(x)) return 0;
            }
            const std::vector<uint8_t> d = structuredDatagram(b);
            dec.feedPacket(d.data(), d.size());
            break;
        }
        case 3: {
            uint8_t rtt = 0, flags = 0;
            if (!in.take(rtt) || !in.take(flags)) return 0;
            dec.setRttMs(rtt);
            if (flags & 0x01) dec.setPostCleanUntil(clock->steadyMs() + 1000);
            if (flags & 0x02) dec.setKeyframeAwaited(true);
            if (flags & 0x04) dec.setRecoveryIdrLifecycleEnabled((flags & 0x08) == 0);
            if (flags & 0x10) {
                dec.reset();
                haveLast = false;
            }
            break;
        }
        }
        if (dec.pendingCount() > fec_deadlines::kMaxPending) fail("pending bound");
        if (dec.deferredCount() > fec_deadlines::kMaxDeferred) fail("deferred bound");
        if (dec.nackPendingCount() > fec_deadlines::kMaxNackPending) fail("retransmission count bound");
        if (dec.nackPendingBytes() > fec_deadlines::kMaxNackPendingBytes) fail("retransmission byte bound");
    }
    return 0;
}
