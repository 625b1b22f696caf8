// Datagram intake of the FEC decoder: header checks, sequence unwrapping, admission of new
// frames (with the distance-age and overflow sweeps that bound frames under assembly) and the
// storing of each shard. Finalisation and delivery live in fec_decoder_delivery.cpp, the
// time-driven side in fec_decoder_timers.cpp, frame recovery in fec_decoder_recovery.cpp.
#include "transport/fec_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "base/clock.h"
#include "transport/fec_codec.h"
#include "transport/media_datagram.h"

namespace quorvin {

namespace {
// Steady time does not jump with wall-clock changes, so the ages and deadlines computed from it
// stay meaningful.
int64_t nowMs() { return platform::clock().steadyMs(); }
}  // namespace

// `payload` points into the buffer given to feedPacket, so a ParsedDatagram must not outlive that
// call; storeShard copies the bytes it keeps.
struct FecDecoder::ParsedDatagram {
    MediaPacketHeader header;
    const uint8_t* payload = nullptr;
    size_t payloadLen = 0;
};

// Returns string literals, so callers neither free nor copy them; None and values outside the enum
// both give "none".
const char* finalizeReasonName(FinalizeReason reason) {
    switch (reason) {
    case FinalizeReason::FastPath: return "fast-path";
    case FinalizeReason::DistanceAge: return "distance-age";
    case FinalizeReason::Overflow: return "overflow";
    case FinalizeReason::TickTimeout: return "tick-timeout";
    default: return "none";
    }
}

const char* refChainBreakCauseName(RefChainBreakCause cause) {
    switch (cause) {
    case RefChainBreakCause::SeqGapDeliver: return "seq-gap-deliver";
    case RefChainBreakCause::FinalizeUnrecoverable: return "finalize-unrecoverable";
    case RefChainBreakCause::NackTimeout: return "nack-timeout";
    case RefChainBreakCause::HashMismatch: return "hash-mismatch";
    case RefChainBreakCause::SeqRestart: return "seq-restart";
    default: return "none";
    }
}

bool parseRecoveryIdrLifecycleSwitch(const char* value) { return switches::onUnlessOffWordOr(value, true); }

bool viewerRecoveryIdrLifecycleEnabled() {
    return parseRecoveryIdrLifecycleSwitch(switches::read({}, "QUORVIN_VIEWER_RECOVERY_IDR_LIFECYCLE"));
}

FecDecoder::FecDecoder() : recoveryIdrLifecycle_(viewerRecoveryIdrLifecycleEnabled()) {}

// Delegates first so that the lifecycle switch is read here too. `config` is taken by value, which
// lets the callbacks be moved out of it.
FecDecoder::FecDecoder(Config config) : FecDecoder() {
    displayIndex_ = config.displayIndex;
    rttMs_ = config.rttMs;
    onFrame_ = std::move(config.onFrame);
    onNack_ = std::move(config.onNack);
    onKeyframeNeeded_ = std::move(config.onKeyframeNeeded);
    onWallClock_ = std::move(config.onWallClock);
    onRefChainBreak_ = std::move(config.onRefChainBreak);
    counterSinks_ = config.counterSinks;
}

// The counters are zeroed by reading them and dropping the result. restartStream calls
// resetStreamState directly instead, so the diagnostics gathered before a restart survive it.
void FecDecoder::reset() {
    resetStreamState();
    (void)takeStatistics();
}

// Leaves lastKeyframeRequest_ alone, so a reset cannot get round the spacing of keyframe requests.
// The spare buffers in shardPool_ also stay for the next frames.
void FecDecoder::resetStreamState() {
    pending_.clear();
    nackPending_.clear();
    // Must be zeroed together with nackPending_, since it is the sum of what those entries hold.
    nackPendingBytes_ = 0;
    deferredReady_.clear();
    finalizedSeqs_.clear();
    finalizedOrder_.clear();
    // A negative base means no number has been seen: isRestartJump then reports nothing, and
    // unwrapSequence adopts the next wire number as it stands.
    unwrapBase_ = -1;
    highestSeq_ = -1;
    holdActive_ = false;
    heldSeq_ = 0;
    holdDeadline_ = 0;
    holdCause_ = RefChainBreakCause::FinalizeUnrecoverable;
    heldContext_ = FinalizeContext{};
    refChainBroken_ = false;
    haveLastDelivered_ = false;
    lastDeliveredSeq_ = 0;
    haveDeliveredKeyframe_ = false;
    lastDeliveredKeyframeSeq_ = 0;
    lastBreak_ = RefChainBreakInfo{};
    lastFecFailure_ = 0;
    recoveryIdr_ = RecoveryIdrCandidate{};
    lastIdrHoldLogMs_ = 0;
    postCleanUntil_ = 0;
    gapWindowEnd_ = 0;
    gapWindowCount_ = 0;
    keyframeAwaited_ = false;
}

// The wall-clock and reference-chain callbacks are not touched; they are set only through Config.
void FecDecoder::setCallbacks(FrameCallback onFrame, NackCallback onNack, KeyframeNeededCallback onKeyframeNeeded) {
    onFrame_ = std::move(onFrame);
    onNack_ = std::move(onNack);
    onKeyframeNeeded_ = std::move(onKeyframeNeeded);
}

// Plain exchanges, not atomic ones: the caller must hold the decoder lock, unlike the readers of
// the counter sinks.
FecDecoderStatistics FecDecoder::takeStatistics() {
    FecDecoderStatistics s;
    s.gaps = std::exchange(statGaps_, 0);
    s.gapFrames = std::exchange(statGapFrames_, 0);
    s.holes = std::exchange(statHoles_, 0);
    s.holeEvents = std::exchange(statHoleEvents_, 0);
    s.maxHoles = std::exchange(statMaxHoles_, 0);
    s.incomplete = std::exchange(statIncomplete_, 0);
    s.nackOk = std::exchange(statNackOk_, 0);
    s.nackDropped = std::exchange(statNackDropped_, 0);
    s.restarts = std::exchange(statRestarts_, 0);
    return s;
}

void FecDecoder::feedPacket(const uint8_t* data, size_t len) {
    if (data == nullptr || len < kMediaHeaderBytes) return;
    const auto header = parseMediaHeader(std::span<const uint8_t>(data, len));
    if (!header) return;
    ParsedDatagram dg;
    dg.header = *header;
    dg.payload = data + kMediaHeaderBytes;
    dg.payloadLen = len - kMediaHeaderBytes;
    const MediaPacketHeader& h = dg.header;

    // Counts no sender writes are refused before they can size anything. A last-shard length
    // above a shard would make the assembled frame claim bytes no shard carries.
    if (h.k < 1 || h.k > fec_deadlines::kMaxDataShards || h.m > fec_deadlines::kMaxParityShards) return;
    if (h.lastShardLen > fec::kShardBytes) return;
    // Parity of a frame beyond 255 shards in all can never be used (no Cauchy code spans it):
    // storing it would only hold up to 1.4 MB a frame for nothing.
    if (h.isParity() && h.k + h.m > fec::kMaxTotalShards) return;

    // Reported before any sequence handling, so datagrams later dropped as late or duplicate still
    // deliver their stamp. A zero stamp is not reported.
    if (h.hasWallClock() && onWallClock_ && h.hashOrStamp != 0) onWallClock_(h);

    // Has to precede unwrapSequence, which would move the base to any number ahead of it. After a
    // restart the base is unset, so this same datagram becomes the first of the new stream.
    if (isRestartJump(h.frameSeq, h.isKeyframe())) restartStream(h.frameSeq);
    uint64_t seq = 0;
    if (!unwrapSequence(h.frameSeq, seq)) return;

    // Frames awaiting retransmission branch off before the totalPackets count below, so their
    // datagrams are not included in that counter.
    if (auto it = nackPending_.find(seq); it != nackPending_.end()) {
        feedNackPending(it->second, seq, dg);
        return;
    }

    if (!h.isParity()) addToSink(counterSinks_.totalPackets);

    // A closed frame must not be admitted again. Only its late data datagrams are counted; late
    // parity is dropped silently.
    if (finalizedSeqs_.count(seq) != 0) {
        if (!h.isParity()) addToSink(counterSinks_.latePackets);
        return;
    }

    auto it = pending_.find(seq);
    if (it == pending_.end()) {
        admitFrame(seq, dg);
        // Looked up again because admission inserts into the map, and its sweeps can close other
        // frames, so the earlier iterator cannot be relied on.
        it = pending_.find(seq);
        if (it == pending_.end()) return;
    }
    storeShard(it->second, dg);
    // Parity alone never closes a frame here: a frame short of data shards waits for the sweeps,
    // which give late data shards their chance before spending parity.
    if (it->second.allDataPresent()) finalizeFrame(seq, FinalizeReason::FastPath);
}

// Judges the signed 16-bit distance from the base, so a wrap is no jump: base 65530 and wire 5
// give 11. With a window of 64, +65 is a restart and -64 is not. From -65 to -1024 only a keyframe
// shard of an unknown frame counts as one; -1025 counts for every datagram.
bool FecDecoder::isRestartJump(uint16_t wireSeq, bool keyframeShard) const {
    if (unwrapBase_ < 0) return false;
    const auto d = static_cast<int16_t>(static_cast<uint16_t>(wireSeq - static_cast<uint16_t>(unwrapBase_ & 0xFFFF)));
    if (d > fec_deadlines::kReorderWindow) return true;
    if (d >= -fec_deadlines::kReorderWindow) return false;
    const int64_t back = -static_cast<int64_t>(d);
    if (back > fec_deadlines::kLateDatagramHorizon) return true;
    if (!keyframeShard) return false;  // a late datagram, handled (or dropped) as before
    const int64_t x = unwrapBase_ - back;
    // The number would lie before the start of the extended numbering, so no known frame can match
    // it.
    if (x < 0) return true;
    const auto seq = static_cast<uint64_t>(x);
    return pending_.count(seq) == 0 && nackPending_.count(seq) == 0 && finalizedSeqs_.count(seq) == 0;
}

void FecDecoder::restartStream(uint16_t wireSeq) {
    const auto previous = static_cast<unsigned>(unwrapBase_ & 0xFFFF);
    Logger::log(LogLevel::Basic, "FEC", "VIEWER-SEQ-RESTART display=%u prevRaw=%u newRaw=%u pending=%zu nackPending=%zu",
                static_cast<unsigned>(displayIndex_), previous, static_cast<unsigned>(wireSeq), pending_.size(),
                nackPending_.size());
    // Saves the shard buffers for reuse; resetStreamState clears both maps and would free them.
    for (auto* frames : {&pending_, &nackPending_}) {
        for (auto& entry : *frames) recycleShards(entry.second);
    }
    // Comes after the log record, which needs the old state, and before the break is marked, since
    // the reset clears refChainBroken_ and lastBreak_.
    resetStreamState();
    ++statRestarts_;
    // Nothing before the next keyframe can be decoded: the chain is broken, which asks for one.
    markRefChainBroken(wireSeq, RefChainBreakCause::SeqRestart, wireSeq, nullptr);
}

// Turns the 16-bit wire number into one that keeps growing across wraps; unwrapBase_ is the newest
// such number and never moves back here. With base 65535, wire 2 is 3 ahead and gives 65538; wire
// 65534 is then 4 behind and gives 65534.
bool FecDecoder::unwrapSequence(uint16_t wireSeq, uint64_t& extended) {
    if (unwrapBase_ < 0) {
        unwrapBase_ = wireSeq;
        extended = wireSeq;
        return true;
    }
    const auto d = static_cast<int16_t>(static_cast<uint16_t>(wireSeq - static_cast<uint16_t>(unwrapBase_ & 0xFFFF)));
    if (d == 0) {
        extended = static_cast<uint64_t>(unwrapBase_);
    } else if (d > 0) {
        unwrapBase_ += d;
        extended = static_cast<uint64_t>(unwrapBase_);
    } else {
        const int64_t back = (unwrapBase_ - static_cast<int64_t>(wireSeq)) & 0xFFFF;
        const int64_t x = unwrapBase_ - back;
        // Happens early in a stream: with base 10, wire 65534 is 12 behind and would be -2, which
        // has no unsigned form, so the datagram is refused.
        if (x < 0) return false;
        extended = static_cast<uint64_t>(x);
    }
    return true;
}

// Adds a retransmitted or late shard to a frame that was already set aside, and delivers the frame
// as soon as it can be completed; until then it stays in the set with its byte share updated.
void FecDecoder::feedNackPending(FecPendingFrame& frame, uint64_t seq, const ParsedDatagram& dg) {
    storeShard(frame, dg);
    // Fewer than k shards in all can never rebuild the frame. With k = 10, 7 data and 3 parity
    // shards go on to recovery, while 9 data shards alone keep waiting.
    if (frame.dataReceived + frame.parityReceived < frame.dataCount) {
        reaccountNackPending(seq, frame);
        return;
    }

    FinalizedFrame out;
    bool complete = false;
    const auto wire = static_cast<uint16_t>(seq & 0xFFFF);
    if (frame.allDataPresent()) {
        complete = assembleFrame(frame, wire, out);
    } else if (frame.scheme == 0) {
        complete = rsRecover(frame, wire, out);
    }
    if (!complete) {
        reaccountNackPending(seq, frame);
        return;
    }

    // The buffers belong to the map entry, so they are taken back before it is erased. `out` has
    // its own copy of the frame's bytes.
    recycleShards(frame);
    eraseNackPending(nackPending_.find(seq));  // `frame` is gone from here on
    closeSeq(seq);
    // Set even when no parity was used, because a retransmission completed the frame.
    out.fecRecovered = true;
    // The success counters move only when deliverFrame accepts the frame.
    if (deliverFrame(std::move(out), seq)) {
        ++statNackOk_;
        addToSink(counterSinks_.framesOK);
        addToSink(counterSinks_.fecRecovers);
    }
}

// Counts the gap, makes room among the older frames, then inserts an entry for `seq`. It stores no
// shard; feedPacket does that next.
void FecDecoder::admitFrame(uint64_t seq, const ParsedDatagram& dg) {
    const MediaPacketHeader& h = dg.header;
    const auto x = static_cast<int64_t>(seq);
    if (highestSeq_ >= 0) {
        // From highest 100 to 104, three numbers were skipped. A frame older than the highest
        // gives a negative value and is not counted as a gap.
        const int64_t skipped = x - highestSeq_ - 1;
        if (skipped >= 1 && skipped <= 999) {
            ++statGaps_;
            statGapFrames_ += static_cast<uint32_t>(skipped);
        }
        const auto prevRaw = static_cast<unsigned>(highestSeq_ & 0xFFFF);
        if (prevRaw > 65000 && h.frameSeq < 500) {
            Logger::log(LogLevel::Basic, "FEC", "VIEWER-SEQ-WRAP prevRaw=%u newRaw=%u extSeq=%llu", prevRaw,
                        static_cast<unsigned>(h.frameSeq), static_cast<unsigned long long>(seq));
        }
    }
    // A late frame admitted out of order must not pull the highest number back.
    highestSeq_ = std::max(highestSeq_, x);

    // Both sweeps run before the insertion, so the new frame cannot be their victim, and eviction
    // aims to leave a free place for it below kMaxPending.
    sweepByDistanceAge(seq);
    evictForOverflow();

    FecPendingFrame frame;
    frame.dataCount = h.k;
    frame.parityCount = h.m;
    frame.scheme = h.scheme;
    frame.width = h.width;
    frame.height = h.height;
    frame.isKeyframe = h.isKeyframe();
    frame.encodeTimeMs = h.encodeTimeMs;
    frame.firstSeen = nowMs();
    if (h.k + h.m <= fec::kMaxTotalShards) {
        // Small enough to size the slot lists now; larger frames grow them per stored shard.
        frame.dataShards.resize(h.k);
        frame.parityShards.resize(h.m);
    }
    pending_.emplace(seq, std::move(frame));

    if (h.isKeyframe()) openOrSupersedeRecoveryIdrCandidate_(seq, h.frameSeq);
}

// Closes frames that are both far enough behind `newSeq` and old enough. At R = 100 ms that means
// 2 frames behind and 60 ms old, or 250 ms for non-keyframes in distress; at R = 0 it is 1 frame
// and 25 or 150 ms. Keyframes keep the short limit even in distress.
void FecDecoder::sweepByDistanceAge(uint64_t newSeq) {
    const int64_t now = nowMs();
    const double keyLimit = fec_deadlines::admissionAgeMs(rttMs_);
    const double otherLimit = isDistressActive() ? fec_deadlines::admissionDistressAgeMs(rttMs_) : keyLimit;
    const auto minDistance = static_cast<uint64_t>(fec_deadlines::admissionMinDistance(rttMs_));

    scratchSeqs_.clear();
    for (const auto& [seq, frame] : pending_) {
        // The first test also protects the unsigned subtraction, which would wrap to a huge
        // distance for a newer frame.
        if (seq >= newSeq || newSeq - seq < minDistance) continue;
        const double limit = frame.isKeyframe ? keyLimit : otherLimit;
        // Only collected here, because finalising inside the loop could change pending_ while it
        // is being iterated.
        if (static_cast<double>(now - frame.firstSeen) >= limit) scratchSeqs_.push_back(seq);
    }
    if (scratchSeqs_.empty()) return;
    // The map has no order, and frames should be closed oldest first to suit in-order delivery.
    std::sort(scratchSeqs_.begin(), scratchSeqs_.end());
    std::vector<uint64_t> due;
    due.swap(scratchSeqs_);  // the list stays ours while finalising; its capacity is kept
    for (uint64_t seq : due) finalizeFrame(seq, FinalizeReason::DistanceAge);
    due.swap(scratchSeqs_);
}

void FecDecoder::evictForOverflow() {
    if (pending_.size() < fec_deadlines::kMaxPending) return;
    std::vector<uint64_t> order;
    order.reserve(pending_.size());
    for (const auto& entry : pending_) order.push_back(entry.first);
    std::sort(order.begin(), order.end());

    // Oldest non-keyframe first; a keyframe only when nothing else is left, since losing it
    // costs a whole recovery round.
    while (pending_.size() >= fec_deadlines::kMaxPending && !order.empty()) {
        // Stays on the oldest frame if the search below finds no non-keyframe.
        auto pick = order.begin();
        for (auto it = order.begin(); it != order.end(); ++it) {
            auto p = pending_.find(*it);
            // An earlier finalisation may have removed this frame, so the snapshot is checked
            // against the map.
            if (p != pending_.end() && !p->second.isKeyframe) {
                pick = it;
                break;
            }
        }
        const uint64_t seq = *pick;
        // Shrinking the list on every pass guarantees that the loop ends, whatever finalizeFrame
        // does to pending_.
        order.erase(pick);
        finalizeFrame(seq, FinalizeReason::Overflow);
    }
}

// Gives an empty vector that already has room for a full shard, so filling it in storeShard does
// not allocate again.
std::vector<uint8_t> FecDecoder::takeShardBuffer() {
    if (shardPool_.empty()) {
        std::vector<uint8_t> fresh;
        fresh.reserve(fec::kShardBytes);
        return fresh;
    }
    std::vector<uint8_t> reused = std::move(shardPool_.back());
    shardPool_.pop_back();
    return reused;
}

// Empties slots without lowering the received counts, so the frame must be discarded afterwards.
// Once the pool is full, the remaining buffers stay with the frame and are freed with it.
void FecDecoder::recycleShards(FecPendingFrame& frame) {
    for (auto* slots : {&frame.dataShards, &frame.parityShards}) {
        for (auto& shard : *slots) {
            if (shardPool_.size() >= fec_deadlines::kMaxPooledShards) return;
            // Skips slots that were never filled, which hold no buffer worth keeping.
            if (shard.capacity() < fec::kShardBytes) continue;
            shard.clear();
            shardPool_.push_back(std::move(shard));
        }
    }
}

// Copies one shard into its slot and counts it. The hash and last-shard length are taken first, so
// even a duplicate or empty datagram can supply them; the first non-zero value wins.
void FecDecoder::storeShard(FecPendingFrame& frame, const ParsedDatagram& dg) {
    const MediaPacketHeader& h = dg.header;
    // The field holds either a hash or a send stamp, and a stamp must not be taken for the frame's
    // hash.
    if (!h.hasWallClock() && frame.hash == 0) frame.hash = h.hashOrStamp;
    if (h.lastShardLen != 0 && frame.lastShardLen == 0) frame.lastShardLen = h.lastShardLen;

    const bool parity = h.isParity();
    // The limits come from the datagram that opened the frame, so a later header with larger
    // counts cannot widen it.
    const int limit = parity ? frame.parityCount : frame.dataCount;
    if (h.index >= limit) return;
    // A datagram without payload carries no shard; storing it would count a shard that is not
    // there.
    if (dg.payloadLen == 0) return;
    auto& slots = parity ? frame.parityShards : frame.dataShards;
    if (slots.size() <= h.index) slots.resize(static_cast<size_t>(h.index) + 1);
    auto& slot = slots[h.index];
    // A duplicate is ignored; counting it twice could make allDataPresent true while another shard
    // is still missing.
    if (!slot.empty()) return;
    const size_t n = std::min(dg.payloadLen, fec::kShardBytes);
    slot = takeShardBuffer();
    slot.assign(dg.payload, dg.payload + n);
    // Shards need equal length for parity arithmetic, so a short payload is padded with zeros.
    slot.resize(fec::kShardBytes, 0);
    if (parity) {
        ++frame.parityReceived;
    } else {
        ++frame.dataReceived;
    }
}

}  // namespace quorvin
