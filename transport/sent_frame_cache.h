// The per-target cache of sent frames, kept as their ready-made datagrams, and the NACK service
// that replays requested shards from it; recovery keyframes are pinned so their repairs survive.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvin {

class AsyncFrameSender;
struct UdpFecState;

// One whole datagram as it went out on the wire.
using SentDatagram = std::vector<uint8_t>;

// One sent frame, byte for byte as it went out (headers, stamps and hash included).
struct CachedFrame {
    std::vector<SentDatagram> dataPackets;    // the k data datagrams, by index
    std::vector<SentDatagram> parityPackets;  // the m parity datagrams, by index
    bool isKeyframe = false;
    bool recovery = false;                // a recovery keyframe sent with priority
    uint32_t frameBytes = 0;
    uint32_t packetsSent = 0;
    uint32_t dataCount = 0;
    uint32_t parityCount = 0;
    int64_t insertedMs = 0;               // steady clock
    int64_t pinnedUntilMs = 0;            // 0: not pinned
    uint64_t ordinal = 0;                 // the target's frames-sequenced count at insertion

    bool pinnedAt(int64_t nowMs) const { return recovery && nowMs < pinnedUntilMs; }
    size_t storedBytes() const;
};

// Appends a copy of every non-empty data datagram in index order, then every non-empty parity
// datagram in index order.
void FecCollectWholeFrameNackPackets(const CachedFrame& frame, std::vector<SentDatagram>& out);

// True for the viewer's whole-frame form: exactly one data and one parity index, both -1.
bool isWholeFrameNack(const int* dataIndices, int dataCount, const int* fecIndices, int fecCount);

// What one NACK lookup found; the caller acts on it after releasing the cache lock.
struct NackLookup {
    bool found = false;
    bool wholeFrame = false;
    bool recovery = false;        // the entry is a recovery keyframe (transport switch on)
    bool callbackMarked = false;  // the NACK-served callback is due ...
    bool served = false;          // ... with this flag
    bool isKeyframe = false;
    uint32_t dataPkts = 0;        // stored datagrams of the frame (whole-frame log)
    uint32_t fecPkts = 0;
    int cacheSize = 0;            // for the miss logs
    uint16_t rangeOldest = 0;
    uint16_t rangeNewest = 0;
    uint64_t ordinal = 0;         // the frames-sequenced count, for the ordinary miss log
    size_t droppedForBound = 0;   // copies not made because they could never fit the queue
    std::vector<SentDatagram> copies;
};

// Guarded by its own mutex; the sender thread inserts, the NACK handler looks up. Counters are
// atomic so snapshots read them without the lock. Times are steady-clock milliseconds passed
// in by the caller.
class SentFrameCache {
public:
    // The 60 newest frames cover about a second of video, longer than a NACK round trip needs.
    static constexpr size_t kMaxFrames = 60;
    // Two large keyframes fit; more pinned bytes would only serve repairs nobody waits for.
    static constexpr size_t kPinnedByteLimit = 2 * 1024 * 1024;
    static constexpr size_t kMaxPinned = 2;
    // A recovery keyframe is pinned for the viewer's repair window ...
    static constexpr int64_t kPinMs = 2500;
    // ... and remembered a little longer, so a late NACK is reported as a miss, not ignored.
    static constexpr int64_t kRecoverySlotMs = 3500;
    static constexpr size_t kRecoverySlots = 4;

    struct RecoverySlot {
        uint16_t frameSeq = 0;
        int64_t expiresMs = 0;
        uint32_t bytes = 0;
    };

    // Stores `frame` under `frameSeq` (replacing an older entry of that number), then applies the
    // pin, count and byte limits. `priority` marks a recovery keyframe when `transportV2` is on.
    // `displayId` only labels log lines.
    void insert(uint16_t frameSeq, CachedFrame frame, bool priority, bool transportV2, int64_t nowMs,
                uint8_t displayId);

    // Looks one NACK up and copies the requested datagrams (at most `maxCopyBytes` worth; the
    // rest are counted in droppedForBound). Updates the recovery counters.
    NackLookup lookup(uint16_t frameSeq, const int* dataIndices, int dataCount, const int* fecIndices, int fecCount,
                      bool transportV2, int64_t nowMs, uint8_t displayId, size_t maxCopyBytes);

    // Introspection (takes the lock).
    size_t size() const;
    bool contains(uint16_t frameSeq) const;
    bool isPinned(uint16_t frameSeq, int64_t nowMs) const;
    std::array<RecoverySlot, kRecoverySlots> recoverySlots() const;

    // The latest recovery keyframe sent: read by the host's keyframe-transaction logic.
    std::atomic<uint16_t> lastRecoveryKeyframeSeq{0};
    std::atomic<int64_t> lastRecoveryKeyframeMs{0};

    std::atomic<uint32_t> recoveryFramesSent{0};
    std::atomic<uint32_t> recoveryDataShards{0};
    std::atomic<uint32_t> recoveryParityShards{0};
    std::atomic<uint32_t> recoveryNackHits{0};
    std::atomic<uint32_t> recoveryNackMisses{0};
    std::atomic<uint32_t> recoveryNackDatagrams{0};
    std::atomic<uint32_t> pinnedEvictions{0};

private:
    void limitPins(int64_t nowMs);                           // mutex held
    void limitCount(bool transportV2, int64_t nowMs);        // mutex held
    void limitPinnedBytes(int64_t nowMs, uint8_t displayId); // mutex held
    void rememberRecoveryKeyframe(uint16_t frameSeq, const CachedFrame& frame, int64_t nowMs, uint8_t displayId);
    void eraseFromOrder(uint16_t frameSeq);                  // mutex held
    void fillRange(NackLookup& out) const;                   // mutex held

    mutable std::mutex mutex_;
    std::unordered_map<uint16_t, CachedFrame> frames_;
    std::deque<uint16_t> order_;  // insertion order; a number may repeat after a wrap
    std::array<RecoverySlot, kRecoverySlots> slots_{};
    int64_t lastHitLogMs_ = 0;
};

// Outcome of serving one NACK for a target: whether the capture's NACK-served callback is due
// (only for recovery keyframes) and with which flag, plus what was queued.
struct NackServeResult {
    bool callback = false;
    bool served = false;
    size_t queued = 0;
};

// Serves one viewer NACK from `state`'s cache: copies the requested datagrams (or the whole
// frame for the [-1]/[-1] form), queues them on `sender` and logs. The caller holds whatever
// locks keep the target alive, and calls the NACK-served callback after releasing them. Never
// throws (it runs on a data-channel callback thread).
// Indices outside the cached frame's k and m are ignored; duplicates are replayed as asked.
NackServeResult serveNackFromCache(UdpFecState& state, AsyncFrameSender& sender, uint16_t frameSeq,
                                   const int* dataIndices, int dataCount, const int* fecIndices, int fecCount);

}  // namespace quorvin
