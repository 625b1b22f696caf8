// The viewer's receive engine for one logical display stream: it groups the shards of video
// media datagrams into frames, rebuilds lost data shards from parity, checks each frame's hash,
// and hands frames to its owner strictly in sequence order, asking the host for lost shards
// and, when the stream cannot be repaired, for a keyframe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvin {

struct MediaPacketHeader;

// The only element of both index lists of a request for a frame the decoder has never seen.
inline constexpr int32_t FEC_NACK_WHOLE_FRAME_SENTINEL = -1;

// A frame under assembly or awaiting retransmission. Moved, never copied.
//
// The slot lists grow on demand up to the highest index stored (a header may announce up to 1024
// shards of each kind, and a crafted one must not cost a large allocation up front); a slot at or
// beyond the list's size counts as missing, exactly like an empty slot. Every stored shard is
// kShardBytes long, zero-padded past the bytes the datagram carried.
struct FecPendingFrame {
    std::vector<std::vector<uint8_t>> dataShards;
    std::vector<std::vector<uint8_t>> parityShards;
    int32_t dataReceived = 0;
    int32_t parityReceived = 0;
    int32_t dataCount = 0;    // k, from the frame's first datagram
    int32_t parityCount = 0;  // m, from the frame's first datagram
    uint8_t scheme = 0;       // 0 Reed-Solomon; anything else: interleaved XOR groups
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t lastShardLen = 0;  // 0: a full shard
    bool isKeyframe = false;
    double encodeTimeMs = 0.0;
    int64_t firstSeen = 0;  // steady ms of the process clock
    bool nacked = false;
    bool retrySent = false;
    bool extendedWait = false;
    int64_t nackDeadline = 0;  // steady ms
    uint64_t hash = 0;         // FNV-1a 64 of the frame; 0 = unknown
    size_t accountedBytes = 0; // its share of the decoder's retransmission-set bytes

    FecPendingFrame() = default;
    FecPendingFrame(FecPendingFrame&&) noexcept = default;
    FecPendingFrame& operator=(FecPendingFrame&&) noexcept = default;
    FecPendingFrame(const FecPendingFrame&) = delete;
    FecPendingFrame& operator=(const FecPendingFrame&) = delete;

    bool hasData(int index) const { return hasSlot(dataShards, index); }
    bool hasParity(int index) const { return hasSlot(parityShards, index); }
    int32_t missingData() const { return dataCount - dataReceived; }
    int32_t missingParity() const { return parityCount - parityReceived; }
    bool allDataPresent() const { return dataReceived == dataCount; }
    // The empty data and parity slots, ascending. Parity of a frame beyond 255 shards can never
    // be used, so it is not listed.
    void listMissing(std::vector<int32_t>& data, std::vector<int32_t>& parity) const {
        data.clear();
        parity.clear();
        for (int i = 0; i < dataCount; ++i) {
            if (!hasData(i)) data.push_back(i);
        }
        if (dataCount + parityCount > 255) return;
        for (int j = 0; j < parityCount; ++j) {
            if (!hasParity(j)) parity.push_back(j);
        }
    }

private:
    static bool hasSlot(const std::vector<std::vector<uint8_t>>& slots, int index) {
        return index >= 0 && static_cast<size_t>(index) < slots.size() && !slots[index].empty();
    }
};

// A complete frame handed to the owner.
struct FinalizedFrame {
    std::vector<uint8_t> data;  // (k - 1) * 1400 + last-shard length bytes
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frameSeq = 0;  // wire sequence
    bool isKeyframe = false;
    bool fecRecovered = false;  // parity or a retransmission completed it
    double encodeTimeMs = 0.0;
    uint64_t hash = 0;  // as received; 0 = unchecked
};

// One retransmission request. Both lists ascending; a whole-frame request carries exactly one
// FEC_NACK_WHOLE_FRAME_SENTINEL in each.
struct NackRequest {
    uint16_t frameSeq = 0;
    std::vector<int32_t> dataIndices;
    std::vector<int32_t> fecIndices;
};

// Why a frame under assembly was closed.
enum class FinalizeReason : uint8_t {
    None = 0,
    FastPath = 1,     // every data shard arrived
    DistanceAge = 2,  // newer frames arrived and this one is old enough
    Overflow = 3,     // evicted: too many frames under assembly
    TickTimeout = 4,  // the periodic sweep found it too old
};
const char* finalizeReasonName(FinalizeReason reason);

// Why the reference chain of the stream was declared broken.
enum class RefChainBreakCause : uint8_t {
    None = 0,
    SeqGapDeliver = 1,          // a sequence gap at delivery that could not be repaired
    FinalizeUnrecoverable = 2,  // a frame could not be completed
    NackTimeout = 3,            // retransmission gave up
    HashMismatch = 4,           // an assembled frame failed its hash check
    SeqRestart = 5,             // the sequence numbers jumped beyond the reorder window
};
const char* refChainBreakCauseName(RefChainBreakCause cause);

// The circumstances of a failed frame.
struct FinalizeContext {
    FinalizeReason reason = FinalizeReason::None;
    uint16_t missingData = 0;
    uint16_t missingFec = 0;
    uint16_t totalData = 0;  // k
    uint16_t ageMs = 0;      // since firstSeen, clamped to 0..65535
    uint8_t nackPossible = 0;
    uint8_t distress = 0;
};

// What the reference-chain callback receives.
struct RefChainBreakInfo {
    RefChainBreakCause cause = RefChainBreakCause::None;
    uint16_t expectedSeq = 0;
    uint16_t currentSeq = 0;
    uint16_t pending = 0;      // frames under assembly, capped at 65535
    uint16_t nackPending = 0;  // frames awaiting retransmission, capped at 65535
    uint8_t fecFailSeen = 0;   // cause is 2 or 3
    FinalizeReason reason = FinalizeReason::None;
    uint16_t missingData = 0;
    uint16_t missingFec = 0;
    uint16_t totalData = 0;
    uint16_t ageMs = 0;
    uint8_t nackPossible = 0;
    uint8_t distress = 0;
};

// Counters the owner shares with its congestion report thread, which exchanges them with zero
// without the owner's decoder lock; the decoder therefore only ever adds to them atomically.
struct FecCounterSinks {
    std::atomic<int32_t>* framesOK = nullptr;     // frames delivered
    std::atomic<int32_t>* fecRecovers = nullptr;  // frames completed by parity or retransmission
    std::atomic<int32_t>* fecFails = nullptr;     // frame failures and retransmission give-ups
    std::atomic<int32_t>* latePackets = nullptr;  // data datagrams of frames already closed
    std::atomic<int32_t>* totalPackets = nullptr; // data datagrams received
};

// The decoder's diagnostics block (see FecDecoder::takeStatistics).
struct FecDecoderStatistics {
    uint32_t gaps = 0;        // admissions that skipped sequence numbers
    uint32_t gapFrames = 0;   // sequence numbers skipped
    uint32_t holes = 0;       // shards listed in NACKs sent at finalisation
    uint32_t holeEvents = 0;  // such NACKs
    uint32_t maxHoles = 0;    // largest such NACK
    uint32_t incomplete = 0;  // retransmissions given up
    uint32_t nackOk = 0;      // frames completed after a NACK
    uint32_t nackDropped = 0; // frames dropped from the retransmission set to keep it bounded
    uint32_t restarts = 0;    // sequence jumps beyond the reorder window, handled as a restart
};

// The decoder's deadlines and bounds. Every deadline scales with the round-trip estimate R (ms)
// and has a floor, so it holds before the owner has an estimate (R = 0) and never shrinks
// below what one retransmission round on a fast link needs.
namespace fec_deadlines {
// Frames under assembly: more would mean holding stale frames a reordering link never completes.
inline constexpr size_t kMaxPending = 8;
// Complete frames held behind a gap: about half a second of video at 60 fps.
inline constexpr size_t kMaxDeferred = 32;
// Closed sequences remembered, so late datagrams are recognised rather than reopening a frame.
inline constexpr size_t kMaxClosedRemembered = 64;
// Frames awaiting retransmission, and the memory they may hold (shards and slot lists). A real
// stream has a few; without a bound, crafted datagrams that each open a failing frame would pile
// up one entry per datagram until their retransmission deadlines. Beyond either bound the oldest
// entry is dropped (and counted), so hostile input costs constant memory and time per datagram.
inline constexpr size_t kMaxNackPending = 64;
inline constexpr size_t kMaxNackPendingBytes = 16 * 1024 * 1024;
// The reorder window, in frames: a sequence number further ahead of the newest one seen than
// this is no reordering but a restart (a new sender, numbering that started over, or a forged
// number), handled by resetting the stream state and asking for a keyframe rather than by
// adopting it as the new base, which would leave every genuine frame behind it undeliverable.
inline constexpr int64_t kReorderWindow = static_cast<int64_t>(kMaxClosedRemembered);
// Behind the newest number, a datagram may legitimately be much later than the reorder window:
// a retransmission answered after two NACK rounds on a slow link. A backward jump is therefore a
// restart only when it is a keyframe shard of a frame the decoder does not know (a restarted
// sender opens with a keyframe), or when it lies beyond any retransmission horizon.
inline constexpr int64_t kLateDatagramHorizon = 1024;
// Gaps repaired per gap window, and the largest gap worth repairing (outside / inside the
// post-clean window): longer gaps recover faster with a keyframe.
inline constexpr uint32_t kMaxGapsPerWindow = 6;
inline constexpr uint64_t kMaxRepairGap = 8;
inline constexpr uint64_t kMaxRepairGapPostClean = 32;
// After a failure the decoder waits longer for slow shards for this long.
inline constexpr int64_t kDistressMs = 1000;
// At most one keyframe request per this interval.
inline constexpr int64_t kKeyframeRequestSpacingMs = 500;
// The recovery keyframe: left alone by the sweep, then its retransmission round and last chance.
inline constexpr int64_t kCandidateHoldMs = 250;
inline constexpr int64_t kCandidateNackMs = 550;
inline constexpr int64_t kCandidateGiveUpMs = 900;
inline constexpr int64_t kIdrHoldLogSpacingMs = 500;
// The header counts a decoder accepts; no sender writes more.
inline constexpr int kMaxDataShards = 1024;
inline constexpr int kMaxParityShards = 1024;
// Spare shard buffers a decoder keeps (about 0.7 MB): a few frames' worth, so steady streams
// reuse them while a burst of huge frames cannot make the decoder hold on to their memory.
inline constexpr size_t kMaxPooledShards = 512;

inline double admissionAgeMs(double r) { return r * 0.6 > 25.0 ? r * 0.6 : 25.0; }
inline double admissionDistressAgeMs(double r) { return r * 2.5 > 150.0 ? r * 2.5 : 150.0; }
inline int64_t admissionMinDistance(double r) { return r >= 30.0 ? 2 : 1; }
inline double tickKeyframeAgeMs(double r) { return (r > 0.0 && r < 50.0) ? 100.0 : (r * 1.5 > 80.0 ? r * 1.5 : 80.0); }
inline double tickDistressBaseMs(double r) { return r * 3.5 > 250.0 ? r * 3.5 : 250.0; }
// Big frames take longer to arrive whole; 0 below 40 shards.
inline double tickSizeLimitMs(int k) {
    if (k < 40) return 0.0;
    double v = 2.0 * k + 180.0;
    if (v < 240.0) v = 240.0;
    return v > 450.0 ? 450.0 : v;
}
inline double nackWaitMs(double r) { return r * 2.5 > 300.0 ? r * 2.5 : 300.0; }
inline double nackExtendedWaitMs(double r) {
    double v = r * 4.0 > 600.0 ? r * 4.0 : 600.0;
    return v > 1200.0 ? 1200.0 : v;
}
// A repair hold after a failed frame covers two retransmission rounds.
inline int64_t failHoldMs(double r) { return static_cast<int64_t>(2.0 * nackWaitMs(r) + 100.0); }
inline int64_t failHoldExtendedMs(double r) {
    int64_t v = static_cast<int64_t>(2.0 * nackExtendedWaitMs(r) + 100.0);
    return v > 1300 ? v : 1300;
}
// Sequence-gap holds.
inline int64_t gapHoldSlowMs(double r) {
    int64_t v = static_cast<int64_t>(nackWaitMs(r) + 80.0);
    if (v < 320) v = 320;
    return v > 450 ? 450 : v;
}
inline int64_t gapHoldFastMs(double r) {
    int64_t v = static_cast<int64_t>(2.0 * (r > 0.0 ? r : 50.0) + 60.0);
    if (v < 140) v = 140;
    return v > 260 ? 260 : v;
}
inline int64_t gapHoldAlignedMs(int64_t msLeft) {
    int64_t v = msLeft < 100 ? 100 : msLeft;
    return (v > 370 ? 370 : v) + 80;
}
inline int64_t gapHoldPostCleanMs(double r) {
    int64_t v = static_cast<int64_t>(nackExtendedWaitMs(r) + 50.0);
    if (v < 520) v = 520;
    return v > 650 ? 650 : v;
}
inline int64_t gapWindowMs(double r, bool postClean) { return postClean ? failHoldExtendedMs(r) : failHoldMs(r); }
}  // namespace fec_deadlines

// QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE, read by each decoder as it is made: off only for "0", "false" or
// "off"; unset, empty or anything else is on.
bool viewerRecoveryIdrLifecycleEnabled();
// The parsing rule of that switch (nullptr = unset).
bool parseRecoveryIdrLifecycleSwitch(const char* value);

// Not thread-safe: the owner serialises every call and every write of an owner-set member with
// its decoder lock. Callbacks run synchronously on the calling thread with that lock held and
// must not call back into the decoder, except to call setKeyframeAwaited or to ask
// checkRecoveryIdrSuppression from the keyframe-needed callback.
class FecDecoder {
public:
    using FrameCallback = std::function<void(FinalizedFrame&&)>;
    using NackCallback = std::function<void(NackRequest&&)>;
    using KeyframeNeededCallback = std::function<void()>;
    // A datagram that carries the host's wall clock at its send (in hashOrStamp).
    using WallClockCallback = std::function<void(const MediaPacketHeader& header)>;
    using RefChainBreakCallback = std::function<void(const RefChainBreakInfo& info, bool first)>;

    // What the owner fixes when it makes a decoder: whom the decoder reports to and where its
    // counters go. The callbacks run as the class comment says; an empty one is skipped.
    struct Config {
        uint8_t displayIndex = 0;  // logical display, for log records only
        double rttMs = 0.0;        // the round-trip estimate to start with; 0 until the owner has one
        FrameCallback onFrame;
        NackCallback onNack;
        KeyframeNeededCallback onKeyframeNeeded;
        WallClockCallback onWallClock;
        RefChainBreakCallback onRefChainBreak;
        FecCounterSinks counterSinks;
    };

    FecDecoder();
    explicit FecDecoder(Config config);
    FecDecoder(FecDecoder&&) noexcept = default;
    FecDecoder& operator=(FecDecoder&&) noexcept = default;
    FecDecoder(const FecDecoder&) = delete;
    FecDecoder& operator=(const FecDecoder&) = delete;

    // Forgets every frame and all stream state; keeps the round-trip estimate, the
    // keyframe-request limiter, the display index, the callbacks and the counter sinks.
    void reset();
    // Replaces the three main outputs of the configuration; an empty function disables that
    // output.
    void setCallbacks(FrameCallback onFrame, NackCallback onNack, KeyframeNeededCallback onKeyframeNeeded);
    // One video datagram, header and payload.
    void feedPacket(const uint8_t* data, size_t len);
    // The periodic sweep: hold expiry, stale frames under assembly, retransmission retries and
    // give-ups. Driven by the owner after each drained batch of datagrams.
    void tick();
    // True while a recovery keyframe is on its way, so the owner should not ask for another.
    bool checkRecoveryIdrSuppression(const char* reason);

    // Reads the diagnostics block and zeroes it.
    FecDecoderStatistics takeStatistics();

    // ---- Frame recovery (touch nothing but the frame passed in) ----
    // Joins the data shards; false when one is missing.
    static bool assembleFrame(FecPendingFrame& frame, uint16_t wireSeq, FinalizedFrame& out);
    // Cauchy Reed-Solomon erasure recovery (scheme 0). Only for k + m <= 255: larger frames can
    // carry no valid Cauchy parity and complete from their data shards alone.
    static bool rsRecover(FecPendingFrame& frame, uint16_t wireSeq, FinalizedFrame& out);
    // Interleaved XOR groups (any non-zero scheme): parity g covers data g, g + m, g + 2m ...
    static bool xorRecover(FecPendingFrame& frame, uint16_t wireSeq, FinalizedFrame& out);
    // Gauss-Jordan inversion in place of an n x n row-major matrix over GF(2^8); false (matrix
    // unchanged) when it is singular.
    static bool gfMatrixInvert(std::vector<uint8_t>& matrix, int n);

    // ---- State views for the owner's diagnostics and for tests ----
    bool isDistressActive() const;
    size_t pendingCount() const { return pending_.size(); }
    size_t nackPendingCount() const { return nackPending_.size(); }
    // What the frames awaiting retransmission hold (their shards and slot lists), in bytes.
    size_t nackPendingBytes() const { return nackPendingBytes_; }
    size_t deferredCount() const { return deferredReady_.size(); }
    bool isPending(uint64_t seq) const { return pending_.count(seq) != 0; }
    bool isNackPending(uint64_t seq) const { return nackPending_.count(seq) != 0; }
    bool isClosed(uint64_t seq) const { return finalizedSeqs_.count(seq) != 0; }
    bool refChainBroken() const { return refChainBroken_; }
    bool holdActive() const { return holdActive_; }
    uint64_t heldSeq() const { return heldSeq_; }
    int64_t holdDeadline() const { return holdDeadline_; }
    bool haveLastDelivered() const { return haveLastDelivered_; }
    uint64_t lastDeliveredSeq() const { return lastDeliveredSeq_; }
    const RefChainBreakInfo& lastBreak() const { return lastBreak_; }
    bool recoveryIdrActive() const { return recoveryIdr_.active; }
    uint64_t recoveryIdrSeq() const { return recoveryIdr_.seq; }
    int64_t unwrapBase() const { return unwrapBase_; }
    int64_t highestSeq() const { return highestSeq_; }
    // The candidate switch is read from the environment at construction; owners and tests may
    // override it per decoder.
    void setRecoveryIdrLifecycleEnabled(bool on) { recoveryIdrLifecycle_ = on; }

    // ---- What the owner changes while the stream runs (under its decoder lock) ----
    // The round-trip estimate; 0 until the owner has one.
    void setRttMs(double rttMs) { rttMs_ = rttMs; }
    double rttMs() const { return rttMs_; }
    // The owner asked for a keyframe after a break; cleared when a keyframe is delivered.
    void setKeyframeAwaited(bool awaited) { keyframeAwaited_ = awaited; }
    bool keyframeAwaited() const { return keyframeAwaited_; }
    // The end of the post-clean repair window in steady ms; 0 closes it.
    void setPostCleanUntil(int64_t untilMs) { postCleanUntil_ = untilMs; }
    int64_t postCleanUntil() const { return postCleanUntil_; }

private:
    double rttMs_ = 0.0;
    uint8_t displayIndex_ = 0;
    bool keyframeAwaited_ = false;
    int64_t postCleanUntil_ = 0;  // steady ms; 0 = no post-clean window
    WallClockCallback onWallClock_;
    RefChainBreakCallback onRefChainBreak_;
    FecCounterSinks counterSinks_;

    // ---- Statistics, read and zeroed by takeStatistics ----
    uint32_t statGaps_ = 0;
    uint32_t statGapFrames_ = 0;
    uint32_t statHoles_ = 0;
    uint32_t statHoleEvents_ = 0;
    uint32_t statMaxHoles_ = 0;
    uint32_t statIncomplete_ = 0;
    uint32_t statNackOk_ = 0;
    uint32_t statNackDropped_ = 0;
    uint32_t statRestarts_ = 0;

    struct RecoveryIdrCandidate {
        bool active = false;
        uint64_t seq = 0;
        uint16_t wireSeq = 0;
        int64_t openedAt = 0;
        int64_t holdUntil = 0;
        int64_t nackDeadline = 0;
        int64_t giveUpAt = 0;
        bool initialNackSent = false;
        bool retryNackSent = false;
        int32_t missingData = 0;
        int32_t missingFec = 0;
    };
    struct ParsedDatagram;

    // Intake (fec_decoder.cpp).
    bool unwrapSequence(uint16_t wireSeq, uint64_t& extended);
    bool isRestartJump(uint16_t wireSeq, bool keyframeShard) const;
    void restartStream(uint16_t wireSeq);
    void resetStreamState();
    void feedNackPending(FecPendingFrame& frame, uint64_t seq, const ParsedDatagram& dg);
    void admitFrame(uint64_t seq, const ParsedDatagram& dg);
    void sweepByDistanceAge(uint64_t newSeq);
    void evictForOverflow();
    void storeShard(FecPendingFrame& frame, const ParsedDatagram& dg);
    // Shard buffers of closed frames are kept for the next ones: a stream allocates and frees
    // thousands of them per second, and the allocator's heap trimming made that churn cost as
    // much as the decoding itself.
    std::vector<uint8_t> takeShardBuffer();
    void recycleShards(FecPendingFrame& frame);
    // The retransmission set, bounded by count and bytes. Every insertion, shard stored and
    // removal goes through these, so nackPendingBytes_ stays the sum of the entries' footprints.
    static size_t footprint(const FecPendingFrame& frame);
    void insertNackPending(uint64_t seq, FecPendingFrame&& frame);
    void reaccountNackPending(uint64_t seq, FecPendingFrame& frame);
    void eraseNackPending(std::unordered_map<uint64_t, FecPendingFrame>::iterator it);
    bool dropOldestNackPending(uint64_t keepSeq);

    // Finalisation and in-order delivery (fec_decoder_delivery.cpp).
    void finalizeFrame(uint64_t seq, FinalizeReason reason);
    // The steps of finalizeFrame: delivery when the frame assembles or recovers (true when it
    // did), the failure's context, what becomes of a frame that cannot be completed, and the
    // repair hold.
    enum class FailedFrameStep { GiveUp, Defer, Hold };
    bool deliverIfComplete(FecPendingFrame& frame, uint64_t seq, uint16_t wireSeq);
    FinalizeContext failureContext(const FecPendingFrame& frame, FinalizeReason reason, int64_t now,
                                   bool distress) const;
    FailedFrameStep chooseFailedFrameStep(const FecPendingFrame& frame, uint64_t seq, bool nackPossible,
                                          bool inWindow, bool& replaced);
    void holdFailedFrame(FecPendingFrame&& frame, uint64_t seq, const FinalizeContext& ctx, bool inWindow,
                         bool extended, bool replaced);
    void requestRetransmission(FecPendingFrame&& frame, uint64_t seq, bool extended);
    bool deliverFrame(FinalizedFrame&& frame, uint64_t seq);
    bool deliverInOrder(FinalizedFrame&& frame, uint64_t seq);
    bool completeRecoverableGap(uint64_t current);
    bool stashDeferredReady_(uint64_t seq, FinalizedFrame&& frame);
    void drainDeferredReady_();
    bool trySeqGapRepairHold_(uint64_t expected, uint64_t current, FinalizedFrame&& frame);
    void markRefChainBroken(uint16_t expectedSeq, RefChainBreakCause cause, uint16_t currentSeq,
                            const FinalizeContext* context);
    void closeSeq(uint64_t seq);
    void trimFinalizedSeqs();
    bool postCleanWindowOpen() const;
    bool postCleanRepairGapSlotAvailable_();
    void notePostCleanRepairGap_();
    bool gapWindowRunning() const;
    void startGapWindow(uint32_t count);
    void startRepairHold(uint64_t seq, RefChainBreakCause cause, const FinalizeContext& context, int64_t holdMs);
    void endRepairHold() { holdActive_ = false; }

    // Timers, retransmission and the recovery keyframe (fec_decoder_timers.cpp).
    void expireRepairHold(int64_t now);
    void sweepStaleFrames(int64_t now);
    void sweepRetransmissions(int64_t now);
    bool promotePendingToNack_(uint64_t seq, const char* reason);
    void openOrSupersedeRecoveryIdrCandidate_(uint64_t seq, uint16_t wireSeq);
    void clearRecoveryIdrCandidate_(const char* reason, bool log);
    bool isRecoveryCandidate(uint64_t seq) const { return recoveryIdr_.active && recoveryIdr_.seq == seq; }
    int64_t candidateAgeMs() const;

    void addToSink(std::atomic<int32_t>* sink) const {
        if (sink) sink->fetch_add(1, std::memory_order_relaxed);
    }

    std::unordered_map<uint64_t, FecPendingFrame> pending_;
    std::unordered_map<uint64_t, FecPendingFrame> nackPending_;
    std::unordered_map<uint64_t, FinalizedFrame> deferredReady_;
    std::unordered_set<uint64_t> finalizedSeqs_;
    std::deque<uint64_t> finalizedOrder_;
    int64_t unwrapBase_ = -1;
    int64_t highestSeq_ = -1;
    size_t nackPendingBytes_ = 0;

    bool holdActive_ = false;
    uint64_t heldSeq_ = 0;
    int64_t holdDeadline_ = 0;
    RefChainBreakCause holdCause_ = RefChainBreakCause::FinalizeUnrecoverable;
    FinalizeContext heldContext_{};

    bool refChainBroken_ = false;
    bool haveLastDelivered_ = false;
    uint64_t lastDeliveredSeq_ = 0;
    // The newest keyframe delivered: an older keyframe completing late has been superseded.
    bool haveDeliveredKeyframe_ = false;
    uint64_t lastDeliveredKeyframeSeq_ = 0;
    RefChainBreakInfo lastBreak_{};
    int64_t lastKeyframeRequest_ = 0;  // steady ms; 0 = never
    int64_t lastFecFailure_ = 0;       // steady ms; 0 = never

    RecoveryIdrCandidate recoveryIdr_{};
    int64_t lastIdrHoldLogMs_ = 0;
    int64_t lastNackDropLogMs_ = 0;
    bool recoveryIdrLifecycle_ = true;

    int64_t gapWindowEnd_ = 0;
    uint32_t gapWindowCount_ = 0;

    FrameCallback onFrame_;
    NackCallback onNack_;
    KeyframeNeededCallback onKeyframeNeeded_;

    // Reused by the sweeps so that a tick with nothing due allocates nothing.
    std::vector<uint64_t> scratchSeqs_;
    std::vector<uint64_t> scratchDone_;
    std::vector<std::vector<uint8_t>> shardPool_;
};

}  // namespace quorvin
