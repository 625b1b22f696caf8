// The time-driven side of the FEC decoder: the periodic sweep (repair-hold expiry, frames under
// assembly that took too long, retransmission retries and give-ups), the retransmission request
// for a frame still under assembly, and the recovery keyframe candidate that withholds further
// keyframe requests while a keyframe is already on its way.
#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "base/clock.h"
#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"

namespace quorvin {

namespace {
int64_t nowMs() { return platform::clock().steadyMs(); }
// Keeps the low 16 bits, so 65537 becomes 1. Two frames 65,536 apart share a wire number, which is
// why the maps and comparisons here use the full 64-bit sequence and this form goes into requests,
// reports and log lines.
uint16_t wire(uint64_t seq) { return static_cast<uint16_t>(seq & 0xFFFF); }
}  // namespace

// One clock reading serves all three sweeps, so they judge their deadlines against the same
// instant. The repair hold comes first: a hold that has run out is reported with its own cause
// before a give-up in the retransmission sweep could end it.
void FecDecoder::tick() {
    const int64_t now = nowMs();
    expireRepairHold(now);
    sweepStaleFrames(now);
    sweepRetransmissions(now);
}

void FecDecoder::expireRepairHold(int64_t now) {
    if (!holdActive_ || now < holdDeadline_) return;
    endRepairHold();
    // The context, cause and sequence of the hold are read after endRepairHold(), so that function
    // has to leave those fields intact. The local copy keeps the pointer passed below independent
    // of later changes to heldContext_.
    const FinalizeContext context = heldContext_;
    markRefChainBroken(wire(heldSeq_), holdCause_, wire(heldSeq_), &context);
}

void FecDecoder::sweepStaleFrames(int64_t now) {
    if (pending_.empty()) return;
    const double keyLimit = fec_deadlines::tickKeyframeAgeMs(rttMs_);
    // Outside distress the base limit equals the keyframe limit. A P-frame gets the larger of the
    // base and the limit for its shard count, so a shorter distress base cannot cut a large frame
    // below its size limit.
    const double baseLimit = isDistressActive() ? fec_deadlines::tickDistressBaseMs(rttMs_) : keyLimit;

    scratchSeqs_.clear();
    for (const auto& [seq, frame] : pending_) {
        double limit = frame.isKeyframe ? keyLimit : std::max(baseLimit, fec_deadlines::tickSizeLimitMs(frame.dataCount));
        if (isRecoveryCandidate(seq)) {
            // The keyframe that repairs the stream gets time for its slow shards first.
            if (now < recoveryIdr_.holdUntil) continue;
            // The hold counts from when the candidate was opened, the age from firstSeen. Both
            // must have run out, and the age limit is raised to at least the hold time, before the
            // candidate can time out here.
            limit = std::max(limit, static_cast<double>(fec_deadlines::kCandidateHoldMs));
        }
        if (static_cast<double>(now - frame.firstSeen) > limit) scratchSeqs_.push_back(seq);
    }
    if (scratchSeqs_.empty()) return;
    // The map has no order, so the sequences are sorted to finalize the oldest frame first.
    std::sort(scratchSeqs_.begin(), scratchSeqs_.end());
    std::vector<uint64_t> due;
    // The list moves to a local vector so that finalizeFrame() can use scratchSeqs_ or change
    // pending_ without disturbing this walk. The second swap returns the allocation for the next
    // tick; both sweeps clear the vector before filling it.
    due.swap(scratchSeqs_);
    for (uint64_t seq : due) finalizeFrame(seq, FinalizeReason::TickTimeout);
    due.swap(scratchSeqs_);
}

// A due frame goes one of three ways: dropped quietly because delivery has passed it, asked for
// once more, or given up. Finished sequences are gathered in scratchDone_ and removed after the
// walk, so the entry a step works on stays in place.
void FecDecoder::sweepRetransmissions(int64_t now) {
    if (nackPending_.empty()) return;
    scratchSeqs_.clear();
    for (const auto& [seq, frame] : nackPending_) {
        if (now >= frame.nackDeadline) scratchSeqs_.push_back(seq);
    }
    if (scratchSeqs_.empty()) return;
    std::sort(scratchSeqs_.begin(), scratchSeqs_.end());
    scratchDone_.clear();

    for (uint64_t seq : scratchSeqs_) {
        auto it = nackPending_.find(seq);
        // An earlier round may have called out through onNack_ or markRefChainBroken(), so each
        // sequence is looked up again instead of trusting the list.
        if (it == nackPending_.end()) continue;
        FecPendingFrame& frame = it->second;
        const bool candidate = isRecoveryCandidate(seq);

        // A frame the stream has already moved past can never be delivered: it leaves quietly
        // instead of being asked for again or breaking a chain a later keyframe repaired.
        if (haveLastDelivered_ && seq <= lastDeliveredSeq_) {
            scratchDone_.push_back(seq);
            if (candidate) clearRecoveryIdrCandidate_("give-up", true);
            continue;
        }

        if (!frame.retrySent && onNack_ && !(candidate && now >= recoveryIdr_.giveUpAt)) {
            // Set even when nothing turns out to be missing: the frame then waits one more
            // deadline without a request and is given up on the next time it falls due.
            frame.retrySent = true;
            NackRequest request;
            request.frameSeq = wire(seq);
            frame.listMissing(request.dataIndices, request.fecIndices);
            const bool send = !request.dataIndices.empty() || !request.fecIndices.empty();
            if (send && candidate) {
                recoveryIdr_.retryNackSent = true;
                recoveryIdr_.missingData = static_cast<int32_t>(request.dataIndices.size());
                recoveryIdr_.missingFec = static_cast<int32_t>(request.fecIndices.size());
                Logger::log(LogLevel::Basic, "FEC", "VIEWER-IDR-NACK display=%u seq=%u data=%d fec=%d stage=retry ageMs=%lld",
                            static_cast<unsigned>(displayIndex_), static_cast<unsigned>(request.frameSeq),
                            recoveryIdr_.missingData, recoveryIdr_.missingFec, static_cast<long long>(candidateAgeMs()));
            }
            const double wait =
                frame.extendedWait ? fec_deadlines::nackExtendedWaitMs(rttMs_) : fec_deadlines::nackWaitMs(rttMs_);
            // A candidate gets all the time left until its give-up point; another frame gets one
            // more normal round. At now = 1000 a wait of 80.6 ms is cut to 80 and the deadline is
            // 1080. The entry is not touched after the callback below.
            frame.nackDeadline = candidate ? recoveryIdr_.giveUpAt : now + static_cast<int64_t>(wait);
            if (send) onNack_(std::move(request));
            continue;
        }

        // Give up on the frame.
        scratchDone_.push_back(seq);
        addToSink(counterSinks_.fecFails);
        ++statIncomplete_;
        // From here checkRecoveryIdrSuppression() answers false, so a keyframe request raised by
        // the break reported below is not withheld for a keyframe that has just been given up.
        if (candidate) clearRecoveryIdrCandidate_("give-up", true);
        if (holdActive_) endRepairHold();  // abandoned when it held this frame, replaced otherwise
        lastFecFailure_ = now;
        FinalizeContext context;
        context.distress = 1;
        markRefChainBroken(wire(seq), RefChainBreakCause::NackTimeout, wire(seq), &context);
    }

    for (uint64_t seq : scratchDone_) {
        if (auto it = nackPending_.find(seq); it != nackPending_.end()) {
            recycleShards(it->second);
            eraseNackPending(it);
        }
        closeSeq(seq);
    }
}

// Returns true once a request has gone out. Each false return comes before anything is moved, so
// pending_ is then unchanged: no listener, already requested, not under assembly, or nothing
// missing.
bool FecDecoder::promotePendingToNack_(uint64_t seq, const char* reason) {
    if (!onNack_ || nackPending_.count(seq) != 0) return false;
    auto it = pending_.find(seq);
    if (it == pending_.end()) return false;

    NackRequest request;
    request.frameSeq = wire(seq);
    it->second.listMissing(request.dataIndices, request.fecIndices);
    if (request.dataIndices.empty() && request.fecIndices.empty()) return false;

    // The frame leaves pending_ before it enters nackPending_, so the stale-frame sweep and the
    // retransmission sweep do not both own it.
    FecPendingFrame frame = std::move(it->second);
    pending_.erase(it);
    frame.nacked = true;
    frame.retrySent = false;
    frame.extendedWait = reason != nullptr && std::strcmp(reason, "post-clean-gap") == 0;
    const double wait =
        frame.extendedWait ? fec_deadlines::nackExtendedWaitMs(rttMs_) : fec_deadlines::nackWaitMs(rttMs_);
    frame.nackDeadline = nowMs() + static_cast<int64_t>(wait);
    Logger::log(LogLevel::Basic, "FEC", "SEQ-GAP-NACK seq=%u data=%zu fec=%zu reason=%s deadlineMs=%d expanded=%d",
                static_cast<unsigned>(request.frameSeq), request.dataIndices.size(), request.fecIndices.size(),
                reason != nullptr ? reason : "unknown", static_cast<int>(wait), frame.extendedWait ? 1 : 0);
    // Stored before the callback runs, so code reached from onNack_ already finds the frame in
    // nackPending_. The insertion may drop older entries to make room.
    insertNackPending(seq, std::move(frame));
    onNack_(std::move(request));
    return true;
}

// An estimate, not a measurement: vector slots count by capacity, and each received shard counts
// as a full kShardBytes. With 12 slots and 9 shards received it is the struct, 12 vector headers
// and 9 shard sizes. Negative counts are taken as zero.
size_t FecDecoder::footprint(const FecPendingFrame& frame) {
    const size_t slots = frame.dataShards.capacity() + frame.parityShards.capacity();
    const auto shards = static_cast<size_t>(std::max(frame.dataReceived, 0) + std::max(frame.parityReceived, 0));
    return sizeof(FecPendingFrame) + slots * sizeof(std::vector<uint8_t>) + shards * fec::kShardBytes;
}

void FecDecoder::insertNackPending(uint64_t seq, FecPendingFrame&& frame) {
    if (auto it = nackPending_.find(seq); it != nackPending_.end()) eraseNackPending(it);
    frame.accountedBytes = footprint(frame);
    // The newest request always gets its round; the oldest make room for it.
    while (nackPending_.size() >= fec_deadlines::kMaxNackPending ||
           nackPendingBytes_ + frame.accountedBytes > fec_deadlines::kMaxNackPendingBytes) {
        // False means no other entry is left to drop. The loop then ends and the frame goes in
        // even if it exceeds the byte cap by itself.
        if (!dropOldestNackPending(seq)) break;
    }
    nackPendingBytes_ += frame.accountedBytes;
    nackPending_.insert_or_assign(seq, std::move(frame));
}

// For an entry already in the map whose shards have changed. The old accountedBytes is subtracted
// first, so that field must still hold exactly what was added to the total.
void FecDecoder::reaccountNackPending(uint64_t seq, FecPendingFrame& frame) {
    nackPendingBytes_ -= frame.accountedBytes;
    frame.accountedBytes = footprint(frame);
    nackPendingBytes_ += frame.accountedBytes;
    while (nackPendingBytes_ > fec_deadlines::kMaxNackPendingBytes) {
        if (!dropOldestNackPending(seq)) break;  // `frame` itself is never the one dropped
    }
}

// The entry and its share of nackPendingBytes_ leave together. Erasing from the map directly would
// leave the total too high and make later insertions drop frames needlessly.
void FecDecoder::eraseNackPending(std::unordered_map<uint64_t, FecPendingFrame>::iterator it) {
    if (it == nackPending_.end()) return;
    nackPendingBytes_ -= it->second.accountedBytes;
    nackPending_.erase(it);
}

bool FecDecoder::dropOldestNackPending(uint64_t keepSeq) {
    auto victim = nackPending_.end();
    for (auto it = nackPending_.begin(); it != nackPending_.end(); ++it) {
        if (it->first == keepSeq) continue;
        if (victim == nackPending_.end() || it->first < victim->first) victim = it;
    }
    if (victim == nackPending_.end()) return false;
    // The sequence is copied, and the candidate question asked, before the entry is erased and the
    // candidate cleared; afterwards neither could be recovered from the victim.
    const uint64_t seq = victim->first;
    const int64_t now = nowMs();
    ++statNackDropped_;
    addToSink(counterSinks_.fecFails);
    if (now - lastNackDropLogMs_ >= 1000 || lastNackDropLogMs_ == 0) {
        lastNackDropLogMs_ = now;
        Logger::log(LogLevel::Basic, "FEC", "NACK-PENDING-DROP display=%u seq=%u held=%zu bytes=%zu dropped=%u",
                    static_cast<unsigned>(displayIndex_), static_cast<unsigned>(wire(seq)), nackPending_.size(),
                    nackPendingBytes_, statNackDropped_);
    }
    const bool candidate = isRecoveryCandidate(seq);
    recycleShards(victim->second);
    eraseNackPending(victim);
    closeSeq(seq);
    if (candidate) clearRecoveryIdrCandidate_("dropped", true);
    // A frame the stream has passed costs nothing more; one it still needs is given up on.
    if (haveLastDelivered_ && seq <= lastDeliveredSeq_) return true;
    // A hold on another frame is left running here, unlike the give-up in the retransmission
    // sweep, which ends whatever hold is active.
    if (holdActive_ && heldSeq_ == seq) endRepairHold();
    lastFecFailure_ = now;
    FinalizeContext context;
    context.distress = 1;
    markRefChainBroken(wire(seq), RefChainBreakCause::NackTimeout, wire(seq), &context);
    return true;
}

int64_t FecDecoder::candidateAgeMs() const { return nowMs() - recoveryIdr_.openedAt; }

// A candidate opens only while there is something to repair: a broken chain, an outstanding
// request or an awaited keyframe. With 40 active, a call for 40 or 39 changes nothing, so repeated
// calls do not restart the timers; 45 replaces it.
void FecDecoder::openOrSupersedeRecoveryIdrCandidate_(uint64_t seq, uint16_t wireSeq) {
    if (!recoveryIdrLifecycle_) return;
    if (!refChainBroken_ && nackPending_.empty() && !keyframeAwaited_) return;
    if (recoveryIdr_.active) {
        if (recoveryIdr_.seq >= seq) return;
        Logger::log(LogLevel::Basic, "FEC",
                    "VIEWER-IDR-SUPERSEDE display=%u oldSeq=%u newSeq=%u oldAgeMs=%lld oldMissingData=%d "
                    "oldMissingFec=%d",
                    static_cast<unsigned>(displayIndex_), static_cast<unsigned>(recoveryIdr_.wireSeq),
                    static_cast<unsigned>(wireSeq), static_cast<long long>(candidateAgeMs()), recoveryIdr_.missingData,
                    recoveryIdr_.missingFec);
        clearRecoveryIdrCandidate_(nullptr, false);
    }
    const int64_t now = nowMs();
    recoveryIdr_ = RecoveryIdrCandidate{};
    recoveryIdr_.active = true;
    recoveryIdr_.seq = seq;
    recoveryIdr_.wireSeq = wireSeq;
    recoveryIdr_.openedAt = now;
    recoveryIdr_.holdUntil = now + fec_deadlines::kCandidateHoldMs;
    recoveryIdr_.nackDeadline = now + fec_deadlines::kCandidateNackMs;
    recoveryIdr_.giveUpAt = now + fec_deadlines::kCandidateGiveUpMs;
    const char* state = refChainBroken_ ? "ref-broken" : (!nackPending_.empty() ? "nack-pending" : "ext-awaiting");
    Logger::log(LogLevel::Basic, "FEC", "VIEWER-IDR-SEEN display=%u seq=%u state=%s", static_cast<unsigned>(displayIndex_),
                static_cast<unsigned>(wireSeq), state);
}

void FecDecoder::clearRecoveryIdrCandidate_(const char* reason, bool log) {
    if (!recoveryIdr_.active) return;
    if (log) {
        Logger::log(LogLevel::Basic, "FEC", "VIEWER-IDR-TIMEOUT display=%u seq=%u ageMs=%lld missingData=%d missingFec=%d reason=%s",
                    static_cast<unsigned>(displayIndex_), static_cast<unsigned>(recoveryIdr_.wireSeq),
                    static_cast<long long>(candidateAgeMs()), recoveryIdr_.missingData, recoveryIdr_.missingFec,
                    reason != nullptr ? reason : "give-up");
    }
    recoveryIdr_ = RecoveryIdrCandidate{};
}

// True tells the caller to withhold its keyframe request. Once giveUpAt is reached the answer is
// false even if the candidate is still marked active, so a keyframe that never completes cannot
// block requests for good. The log spacing does not affect the answer.
bool FecDecoder::checkRecoveryIdrSuppression(const char* reason) {
    if (!recoveryIdrLifecycle_ || !recoveryIdr_.active) return false;
    const int64_t now = nowMs();
    if (now >= recoveryIdr_.giveUpAt) return false;
    if (now - lastIdrHoldLogMs_ >= fec_deadlines::kIdrHoldLogSpacingMs) {
        lastIdrHoldLogMs_ = now;
        Logger::log(LogLevel::Basic, "FEC", "VIEWER-IDR-HOLD display=%u seq=%u suppress=%s ageMs=%lld missingData=%d missingFec=%d",
                    static_cast<unsigned>(displayIndex_), static_cast<unsigned>(recoveryIdr_.wireSeq),
                    reason != nullptr ? reason : "unknown", static_cast<long long>(candidateAgeMs()),
                    recoveryIdr_.missingData, recoveryIdr_.missingFec);
    }
    return true;
}

}  // namespace quorvin
