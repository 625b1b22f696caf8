// Finalisation and in-order delivery of the FEC decoder: closing a frame under assembly
// (assembled, recovered, or failed and then held for repair or requested again), handing frames
// to the owner strictly in sequence order, bridging short gaps with repair holds, and declaring
// the stream's reference chain broken so that the owner asks for a keyframe.
#include <algorithm>

#include "base/logger.h"
#include "base/clock.h"
#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"

namespace quorvin {

namespace {
int64_t nowMs() { return platform::clock().steadyMs(); }
uint16_t wire(uint64_t seq) { return static_cast<uint16_t>(seq & 0xFFFF); }
uint16_t cap16(size_t v) { return static_cast<uint16_t>(std::min<size_t>(v, 65535)); }

}  // namespace

bool FecDecoder::isDistressActive() const {
    if (!nackPending_.empty()) return true;
    return lastFecFailure_ != 0 && nowMs() - lastFecFailure_ < fec_deadlines::kDistressMs;
}

bool FecDecoder::postCleanWindowOpen() const { return postCleanUntil_ != 0 && nowMs() < postCleanUntil_; }

void FecDecoder::closeSeq(uint64_t seq) {
    if (finalizedSeqs_.insert(seq).second) finalizedOrder_.push_back(seq);
    trimFinalizedSeqs();
}

void FecDecoder::trimFinalizedSeqs() {
    while (finalizedOrder_.size() > fec_deadlines::kMaxClosedRemembered) {
        finalizedSeqs_.erase(finalizedOrder_.front());
        finalizedOrder_.pop_front();
    }
}

bool FecDecoder::deliverIfComplete(FecPendingFrame& frame, uint64_t seq, uint16_t wireSeq) {
    FinalizedFrame out;
    if (frame.allDataPresent() && assembleFrame(frame, wireSeq, out)) {
        closeSeq(seq);
        if (deliverFrame(std::move(out), seq)) addToSink(counterSinks_.framesOK);
        return true;
    }
    const bool recovered =
        frame.scheme == 0 ? rsRecover(frame, wireSeq, out) : xorRecover(frame, wireSeq, out);
    if (!recovered) return false;
    closeSeq(seq);
    out.fecRecovered = true;
    if (deliverFrame(std::move(out), seq)) {
        addToSink(counterSinks_.framesOK);
        addToSink(counterSinks_.fecRecovers);
    }
    return true;
}

FinalizeContext FecDecoder::failureContext(const FecPendingFrame& frame, FinalizeReason reason, int64_t now,
                                           bool distress) const {
    FinalizeContext ctx;
    ctx.reason = reason;
    ctx.missingData = cap16(static_cast<size_t>(std::max(frame.missingData(), 0)));
    ctx.missingFec = cap16(static_cast<size_t>(std::max(frame.missingParity(), 0)));
    ctx.totalData = cap16(static_cast<size_t>(frame.dataCount));
    ctx.ageMs = cap16(static_cast<size_t>(std::max<int64_t>(now - frame.firstSeen, 0)));
    ctx.nackPossible = (ctx.missingData + ctx.missingFec > 0 && onNack_) ? 1 : 0;
    ctx.distress = distress ? 1 : 0;
    return ctx;
}

// The gap-slot check starts a gap window when none runs, so it is asked only on the branches
// that need it, in this order.
FecDecoder::FailedFrameStep FecDecoder::chooseFailedFrameStep(const FecPendingFrame& frame, uint64_t seq,
                                                              bool nackPossible, bool inWindow, bool& replaced) {
    if (!nackPossible) return FailedFrameStep::GiveUp;
    if (frame.isKeyframe) {
        // A keyframe is the stream's way out of trouble: it always gets the hold.
        if (holdActive_ && heldSeq_ != seq) {
            endRepairHold();
            replaced = true;
        }
        return FailedFrameStep::Hold;
    }
    const int k = frame.dataCount;
    const int limit = inWindow ? (k >= 3 ? (3 * k) / 4 : 1) : (k >= 4 ? k / 2 : 1);
    if (frame.missingData() > limit) return FailedFrameStep::GiveUp;
    if (holdActive_ && heldSeq_ != seq) {
        return (inWindow && postCleanRepairGapSlotAvailable_()) ? FailedFrameStep::Defer : FailedFrameStep::GiveUp;
    }
    if (!inWindow || postCleanRepairGapSlotAvailable_()) return FailedFrameStep::Hold;
    return FailedFrameStep::GiveUp;
}

void FecDecoder::holdFailedFrame(FecPendingFrame&& frame, uint64_t seq, const FinalizeContext& ctx, bool inWindow,
                                 bool extended, bool replaced) {
    const uint16_t wireSeq = wire(seq);
    if (inWindow) notePostCleanRepairGap_();
    const int64_t holdMs =
        extended ? fec_deadlines::failHoldExtendedMs(rttMs_) : fec_deadlines::failHoldMs(rttMs_);
    startRepairHold(seq, RefChainBreakCause::FinalizeUnrecoverable, ctx, holdMs);
    if (inWindow) {
        Logger::log(LogLevel::Basic, "FEC", "POST-CLEAN-REPAIR-HOLD seq=%u missingData=%d missingFec=%d totalData=%u holdMs=%d",
                    wireSeq, frame.missingData(), frame.missingParity(), static_cast<unsigned>(frame.dataCount),
                    static_cast<int>(holdMs));
    } else if (frame.isKeyframe) {
        Logger::log(LogLevel::Basic, "FEC",
                    "KEYFRAME-REPAIR-HOLD seq=%u missingData=%d missingFec=%d totalData=%u holdMs=%d replaced=%d "
                    "recovery=%d",
                    wireSeq, frame.missingData(), frame.missingParity(), static_cast<unsigned>(frame.dataCount),
                    static_cast<int>(holdMs), replaced ? 1 : 0, isRecoveryCandidate(seq) ? 1 : 0);
    }
    requestRetransmission(std::move(frame), seq, extended);
}

void FecDecoder::finalizeFrame(uint64_t seq, FinalizeReason reason) {
    auto it = pending_.find(seq);
    if (it == pending_.end()) return;
    FecPendingFrame frame = std::move(it->second);
    pending_.erase(it);
    const uint16_t wireSeq = wire(seq);
    // Whatever happens below, the shards come back unless the frame moves on to retransmission.
    struct Recycle {
        FecDecoder& decoder;
        FecPendingFrame& frame;
        ~Recycle() { decoder.recycleShards(frame); }
    } recycle{*this, frame};

    if (deliverIfComplete(frame, seq, wireSeq)) return;

    // The frame cannot be completed from what arrived.
    const int64_t now = nowMs();
    const bool distress = isDistressActive();
    addToSink(counterSinks_.fecFails);
    lastFecFailure_ = now;

    // The stream has already moved past this frame (a keyframe overtook it): it can never be
    // delivered, so holding later frames for it, breaking the chain or asking for it again would
    // only stall a healthy stream.
    if (haveLastDelivered_ && seq <= lastDeliveredSeq_) {
        closeSeq(seq);
        return;
    }

    const FinalizeContext ctx = failureContext(frame, reason, now, distress);
    const bool inWindow = postCleanWindowOpen();
    const bool extended = frame.isKeyframe || inWindow;
    bool replaced = false;
    const FailedFrameStep next = chooseFailedFrameStep(frame, seq, ctx.nackPossible != 0, inWindow, replaced);

    switch (next) {
    case FailedFrameStep::Defer:
        notePostCleanRepairGap_();
        frame.extendedWait = true;
        Logger::log(LogLevel::Basic, "FEC",
                    "POST-CLEAN-MULTI-GAP-DEFER seq=%u held=%u missingData=%d missingFec=%d gaps=%u deferred=%zu",
                    wireSeq, wire(heldSeq_), frame.missingData(), frame.missingParity(), gapWindowCount_,
                    deferredReady_.size());
        requestRetransmission(std::move(frame), seq, true);
        return;
    case FailedFrameStep::Hold:
        holdFailedFrame(std::move(frame), seq, ctx, inWindow, extended, replaced);
        return;
    case FailedFrameStep::GiveUp:
        if (holdActive_ && heldSeq_ != seq) endRepairHold();
        markRefChainBroken(wireSeq, RefChainBreakCause::FinalizeUnrecoverable, wireSeq, &ctx);
        // Still requested: the shards may complete it in time for a later keyframe's successors,
        // and the host's cache answers cheaply.
        requestRetransmission(std::move(frame), seq, false);
        return;
    }
}

void FecDecoder::requestRetransmission(FecPendingFrame&& frame, uint64_t seq, bool extended) {
    NackRequest request;
    request.frameSeq = wire(seq);
    frame.listMissing(request.dataIndices, request.fecIndices);
    const auto total = static_cast<uint32_t>(request.dataIndices.size() + request.fecIndices.size());
    statHoles_ += total;
    ++statHoleEvents_;
    statMaxHoles_ = std::max(statMaxHoles_, total);

    if (!onNack_ || total == 0) {
        closeSeq(seq);
        return;
    }
    const int64_t now = nowMs();
    frame.nacked = true;
    frame.retrySent = false;
    frame.extendedWait = extended || frame.extendedWait;
    const double wait = frame.extendedWait ? fec_deadlines::nackExtendedWaitMs(rttMs_) : fec_deadlines::nackWaitMs(rttMs_);
    frame.nackDeadline = now + static_cast<int64_t>(wait);
    if (isRecoveryCandidate(seq)) {
        frame.nackDeadline = recoveryIdr_.nackDeadline;
        recoveryIdr_.initialNackSent = true;
        recoveryIdr_.missingData = static_cast<int32_t>(request.dataIndices.size());
        recoveryIdr_.missingFec = static_cast<int32_t>(request.fecIndices.size());
        Logger::log(LogLevel::Basic, "FEC", "VIEWER-IDR-NACK display=%u seq=%u data=%d fec=%d stage=initial ageMs=%lld",
                    static_cast<unsigned>(displayIndex_), static_cast<unsigned>(request.frameSeq),
                    recoveryIdr_.missingData, recoveryIdr_.missingFec, static_cast<long long>(candidateAgeMs()));
    }
    insertNackPending(seq, std::move(frame));
    onNack_(std::move(request));
}

bool FecDecoder::deliverFrame(FinalizedFrame&& frame, uint64_t seq) {
    if (frame.hash != 0 && fec::fnv1a64(frame.data) != frame.hash) {
        Logger::log(LogLevel::Basic, "FEC", "HASH-MISMATCH seq=%u size=%zu isKey=%d fecRec=%d — breaking ref chain",
                    static_cast<unsigned>(frame.frameSeq), frame.data.size(), frame.isKeyframe ? 1 : 0,
                    frame.fecRecovered ? 1 : 0);
        markRefChainBroken(frame.frameSeq, RefChainBreakCause::HashMismatch, frame.frameSeq, nullptr);
        return false;
    }
    return deliverInOrder(std::move(frame), seq);
}

bool FecDecoder::deliverInOrder(FinalizedFrame&& frame, uint64_t seq) {
    if (frame.isKeyframe) {
        // A keyframe starts the picture afresh, so it leaves whatever its position, even behind
        // the last delivered frame (P-frames that overtook their keyframe at the start of a
        // stream). Only a keyframe a newer one has already superseded stays back: it would roll
        // the picture back (and a keyframe never leaves twice).
        if (haveDeliveredKeyframe_ && seq <= lastDeliveredKeyframeSeq_) return false;
        haveDeliveredKeyframe_ = true;
        lastDeliveredKeyframeSeq_ = seq;
        if (haveLastDelivered_ && seq <= lastDeliveredSeq_) {
            // Behind the stream's head it changes nothing of the order: the frames after the
            // last delivered one are still awaited as before, and nothing leaves twice.
            Logger::log(LogLevel::Basic, "FEC", "KEYFRAME-BEHIND-DELIVERED display=%u seq=%u lastDelivered=%u",
                        static_cast<unsigned>(displayIndex_), static_cast<unsigned>(frame.frameSeq),
                        static_cast<unsigned>(wire(lastDeliveredSeq_)));
            if (isRecoveryCandidate(seq)) clearRecoveryIdrCandidate_(nullptr, false);
            if (onFrame_) onFrame_(std::move(frame));
            return true;
        }
        if (isRecoveryCandidate(seq)) {
            Logger::log(LogLevel::Basic, "FEC", "VIEWER-IDR-DECODED display=%u seq=%u bytes=%zu fecRecovered=%d ageMs=%lld",
                        static_cast<unsigned>(displayIndex_), static_cast<unsigned>(frame.frameSeq), frame.data.size(),
                        frame.fecRecovered ? 1 : 0, static_cast<long long>(candidateAgeMs()));
            clearRecoveryIdrCandidate_(nullptr, false);
        }
        keyframeAwaited_ = false;
        // Frames held behind a gap that lies before this keyframe are obsolete now. Those after
        // it decode from it and follow it in order; discarding them would open a gap that
        // nothing can fill any more (they are closed) and turn every repaired keyframe into
        // another stream break and keyframe request.
        std::erase_if(deferredReady_, [seq](const auto& entry) { return entry.first < seq; });
        gapWindowEnd_ = 0;
        gapWindowCount_ = 0;
        if (refChainBroken_) {
            refChainBroken_ = false;
            lastKeyframeRequest_ = 0;  // the next break may ask again at once
        }
        if (holdActive_) endRepairHold();
    } else {
        // Nothing else at or behind the last delivered frame ever leaves again: a late
        // retransmission or a sequence re-opened after it was forgotten would otherwise run the
        // stream backwards (and deliver a frame twice).
        if (haveLastDelivered_ && seq <= lastDeliveredSeq_) return false;
        if (holdActive_) {
            if (seq < heldSeq_) return false;
            if (seq > heldSeq_) {
                stashDeferredReady_(seq, std::move(frame));
                return false;
            }
            endRepairHold();
        }
        if (refChainBroken_) return false;
        if (haveLastDelivered_ && seq > lastDeliveredSeq_ + 1 && completeRecoverableGap(seq)) {
            return deliverInOrder(std::move(frame), seq);  // the gap changed: decide again
        }
        if (haveLastDelivered_ && seq > lastDeliveredSeq_ + 1) {
            const uint64_t expected = lastDeliveredSeq_ + 1;
            const uint16_t currentWire = frame.frameSeq;
            if (trySeqGapRepairHold_(expected, seq, std::move(frame))) return false;
            markRefChainBroken(wire(expected), RefChainBreakCause::SeqGapDeliver, currentWire, nullptr);
            return false;
        }
    }

    haveLastDelivered_ = true;
    lastDeliveredSeq_ = seq;
    if (onFrame_) onFrame_(std::move(frame));
    drainDeferredReady_();
    return true;
}

bool FecDecoder::completeRecoverableGap(uint64_t current) {
    // The frames in the gap that already hold enough parity are rebuilt now: waiting for late
    // data shards gains nothing once a newer frame waits for them, and asking the host again
    // would stall the stream for a round trip (or break it when the answer is lost).
    bool finalized = false;
    while (haveLastDelivered_ && !refChainBroken_ && current > lastDeliveredSeq_ + 1) {
        const uint64_t expected = lastDeliveredSeq_ + 1;
        auto it = pending_.find(expected);
        if (it == pending_.end()) break;
        const FecPendingFrame& f = it->second;
        const int missing = f.missingData();
        const bool recoverable = f.scheme == 0 && f.dataCount + f.parityCount <= fec::kMaxTotalShards &&
                                 f.parityReceived >= missing && f.dataReceived + f.parityReceived >= f.dataCount;
        if (!recoverable) break;
        finalizeFrame(expected, FinalizeReason::DistanceAge);
        finalized = true;
        if (lastDeliveredSeq_ != expected) break;
    }
    return finalized;
}

bool FecDecoder::stashDeferredReady_(uint64_t seq, FinalizedFrame&& frame) {
    if (deferredReady_.size() < fec_deadlines::kMaxDeferred) {
        deferredReady_.insert_or_assign(seq, std::move(frame));
        return true;
    }
    Logger::log(LogLevel::Basic, "FEC", "SEQ-GAP-DEFER-DROP seq=%u ext=%llu size=%zu max=%zu", static_cast<unsigned>(wire(seq)),
                static_cast<unsigned long long>(seq), deferredReady_.size(), fec_deadlines::kMaxDeferred);
    return false;
}

void FecDecoder::drainDeferredReady_() {
    while (haveLastDelivered_ && !refChainBroken_ && !holdActive_) {
        auto it = deferredReady_.find(lastDeliveredSeq_ + 1);
        if (it == deferredReady_.end()) return;
        FinalizedFrame frame = std::move(it->second);
        deferredReady_.erase(it);
        ++lastDeliveredSeq_;
        if (onFrame_) onFrame_(std::move(frame));
    }
}

bool FecDecoder::trySeqGapRepairHold_(uint64_t expected, uint64_t current, FinalizedFrame&& frame) {
    if (holdActive_) return false;
    const uint64_t gap = current > expected ? current - expected : 1;
    const bool inWindow = postCleanWindowOpen();
    if (gap > (inWindow ? fec_deadlines::kMaxRepairGapPostClean : fec_deadlines::kMaxRepairGap)) return false;
    if (inWindow) {
        if (gapWindowRunning()) {
            if (gapWindowCount_ >= fec_deadlines::kMaxGapsPerWindow) return false;
        } else {
            startGapWindow(0);
        }
    }

    const uint16_t currentWire = frame.frameSeq;
    const bool known = pending_.count(expected) != 0 || nackPending_.count(expected) != 0;
    bool wholeFrame = false;
    bool nackIssued = false;
    int64_t missingNackDeadline = 0;
    if (!known) {
        if (!onNack_) return false;
        if (!stashDeferredReady_(current, std::move(frame))) return false;
        wholeFrame = true;
    } else {
        if (!stashDeferredReady_(current, std::move(frame))) return false;
        nackIssued = promotePendingToNack_(expected, inWindow ? "post-clean-gap" : "seq-gap");
        if (auto it = nackPending_.find(expected); it != nackPending_.end()) {
            missingNackDeadline = it->second.nackDeadline;
        }
    }
    if (inWindow) notePostCleanRepairGap_();

    FinalizeContext ctx;
    ctx.nackPossible = (known || wholeFrame) ? 1 : 0;
    ctx.missingData = wholeFrame ? 1 : 0;
    ctx.distress = isDistressActive() ? 1 : 0;

    const int64_t now = nowMs();
    const bool fast = known && !wholeFrame && gap <= 2;
    bool deadlineAligned = false;
    int64_t holdMs = 0;
    if (inWindow) {
        holdMs = fec_deadlines::gapHoldPostCleanMs(rttMs_);
    } else if (fast) {
        if (missingNackDeadline != 0 && missingNackDeadline > now) {
            holdMs = fec_deadlines::gapHoldAlignedMs(missingNackDeadline - now);
            deadlineAligned = true;
        } else {
            holdMs = fec_deadlines::gapHoldFastMs(rttMs_);
        }
    } else {
        holdMs = fec_deadlines::gapHoldSlowMs(rttMs_);
    }
    startRepairHold(expected, RefChainBreakCause::SeqGapDeliver, ctx, holdMs);

    Logger::log(LogLevel::Basic, "FEC",
                "SEQ-GAP-REPAIR-HOLD expected=%u current=%u gap=%llu knownPending=%d nackIssued=%d wholeFrameNack=%d "
                "holdMs=%d fast=%d deadlineAligned=%d deferred=%zu gaps=%u postClean=%d",
                static_cast<unsigned>(wire(expected)), static_cast<unsigned>(currentWire),
                static_cast<unsigned long long>(gap), known ? 1 : 0, nackIssued ? 1 : 0, wholeFrame ? 1 : 0,
                static_cast<int>(holdMs), fast ? 1 : 0, deadlineAligned ? 1 : 0, deferredReady_.size(), gapWindowCount_,
                inWindow ? 1 : 0);
    if (wholeFrame) {
        Logger::log(LogLevel::Basic, "FEC", "SEQ-GAP-WHOLE-NACK seq=%u current=%u holdMs=%d gaps=%u",
                    static_cast<unsigned>(wire(expected)), static_cast<unsigned>(currentWire), static_cast<int>(holdMs),
                    gapWindowCount_);
        NackRequest request;
        request.frameSeq = wire(expected);
        request.dataIndices.push_back(FEC_NACK_WHOLE_FRAME_SENTINEL);
        request.fecIndices.push_back(FEC_NACK_WHOLE_FRAME_SENTINEL);
        onNack_(std::move(request));
    }
    return true;
}

void FecDecoder::startRepairHold(uint64_t seq, RefChainBreakCause cause, const FinalizeContext& context, int64_t holdMs) {
    holdActive_ = true;
    heldSeq_ = seq;
    holdCause_ = cause;
    heldContext_ = context;
    holdDeadline_ = nowMs() + holdMs;
}

bool FecDecoder::gapWindowRunning() const { return gapWindowEnd_ != 0 && nowMs() < gapWindowEnd_; }

void FecDecoder::startGapWindow(uint32_t count) {
    gapWindowEnd_ = nowMs() + fec_deadlines::gapWindowMs(rttMs_, postCleanWindowOpen());
    gapWindowCount_ = count;
}

bool FecDecoder::postCleanRepairGapSlotAvailable_() {
    if (!gapWindowRunning()) {
        startGapWindow(0);
        return true;
    }
    return gapWindowCount_ < fec_deadlines::kMaxGapsPerWindow;
}

void FecDecoder::notePostCleanRepairGap_() {
    if (!gapWindowRunning()) {
        startGapWindow(1);
    } else if (gapWindowCount_ < fec_deadlines::kMaxGapsPerWindow) {
        ++gapWindowCount_;
    }
}

void FecDecoder::markRefChainBroken(uint16_t expectedSeq, RefChainBreakCause cause, uint16_t currentSeq,
                                    const FinalizeContext* context) {
    RefChainBreakInfo info;
    info.cause = cause;
    info.expectedSeq = expectedSeq;
    info.currentSeq = currentSeq;
    info.pending = cap16(pending_.size());
    info.nackPending = cap16(nackPending_.size());
    info.fecFailSeen =
        (cause == RefChainBreakCause::FinalizeUnrecoverable || cause == RefChainBreakCause::NackTimeout) ? 1 : 0;
    if (context != nullptr) {
        info.reason = context->reason;
        info.missingData = context->missingData;
        info.missingFec = context->missingFec;
        info.totalData = context->totalData;
        info.ageMs = context->ageMs;
        info.nackPossible = context->nackPossible;
        info.distress = context->distress;
    } else {
        info.distress = isDistressActive() ? 1 : 0;
    }
    lastBreak_ = info;

    const bool first = !refChainBroken_;
    if (first) {
        refChainBroken_ = true;
        deferredReady_.clear();
    }
    if (onRefChainBreak_) onRefChainBreak_(lastBreak_, first);
    if (first && onKeyframeNeeded_) {
        const int64_t now = nowMs();
        if (lastKeyframeRequest_ == 0 || now - lastKeyframeRequest_ > fec_deadlines::kKeyframeRequestSpacingMs) {
            lastKeyframeRequest_ = now;
            onKeyframeNeeded_();
        }
    }
}

}  // namespace quorvin
