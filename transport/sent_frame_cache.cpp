// Sent-frame cache: insertion with pin, count and byte limits, NACK lookup, and the NACK
// service that queues the copies on the target's sender.
#include "transport/sent_frame_cache.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "base/logger.h"
#include "base/clock.h"
#include "transport/frame_sender.h"

namespace quorvin {

// Keeps recently sent frames as ready datagrams and replays the pieces a viewer asks for again. An
// insert stores the frame, appends its number to an insertion queue, then trims pins, entry count
// and pinned bytes, in that order. A NACK goes through serveNackFromCache to lookup, which copies
// the wanted datagrams under the cache mutex; the copies are queued on the sender once that mutex
// is released. The map holds one frame per number while the queue may hold a number twice, so code
// that removes from one must consider the other. Recovery keyframes also leave a short-lived slot
// that outlasts their pin, so a late request can still be recognised as a miss.
size_t CachedFrame::storedBytes() const {
    size_t total = 0;
    for (const auto& d : dataPackets) total += d.size();
    for (const auto& d : parityPackets) total += d.size();
    return total;
}

// Appends without clearing `out`. Lookup's whole-frame branch walks the datagrams in this same
// order but under a byte limit, so a change of order belongs in both places.
void FecCollectWholeFrameNackPackets(const CachedFrame& frame, std::vector<SentDatagram>& out) {
    for (const auto& d : frame.dataPackets) {
        if (!d.empty()) out.push_back(d);
    }
    for (const auto& d : frame.parityPackets) {
        if (!d.empty()) out.push_back(d);
    }
}

// The counts are tested before the pointers, and the pointers before they are read, so null arrays
// simply give false. A lone -1 on one side, such as data [-1] with parity [3], is not the
// whole-frame form.
bool isWholeFrameNack(const int* dataIndices, int dataCount, const int* fecIndices, int fecCount) {
    return dataCount == 1 && fecCount == 1 && dataIndices && fecIndices && dataIndices[0] == -1 && fecIndices[0] == -1;
}

// ---- Insertion ----------------------------------------------------------------------------

void SentFrameCache::insert(uint16_t frameSeq, CachedFrame frame, bool priority, bool transportV2, int64_t nowMs,
                            uint8_t displayId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set here from the arguments, so whatever the caller left in these fields is overwritten.
    // Pins and recovery counters both depend on this flag, which is why neither applies with
    // transportV2 off.
    frame.recovery = transportV2 && priority;
    frame.insertedMs = nowMs;
    // With nowMs 10000 the pin runs to 12500. pinnedAt compares with a strict less-than, so the
    // frame is pinned at 12499 and no longer at 12500.
    frame.pinnedUntilMs = frame.recovery ? nowMs + kPinMs : 0;
    // Copied out now because `frame` is moved into the map below and must not be read afterwards.
    const bool recovery = frame.recovery;
    // What was sent, kept apart from the payload: the record stays truthful even when the byte
    // limit evicts the frame at once.
    CachedFrame sizes;
    sizes.isKeyframe = frame.isKeyframe;
    sizes.frameBytes = frame.frameBytes;
    sizes.packetsSent = frame.packetsSent;
    sizes.dataCount = frame.dataCount;
    sizes.parityCount = frame.parityCount;

    // A number already present reuses its entry, and the move replaces the old datagrams, pin and
    // insertion time together. The queue still gains a second occurrence, which the trimming code
    // has to allow for.
    auto& slot = frames_[frameSeq];
    slot = std::move(frame);
    order_.push_back(frameSeq);

    // Pins are cut first so that the count limit sees at most kMaxPinned distinct pinned frames
    // and can evict the ones that just lost their pin. The byte limit comes last and may remove
    // even the frame stored above.
    if (transportV2) limitPins(nowMs);
    limitCount(transportV2, nowMs);
    if (transportV2) limitPinnedBytes(nowMs, displayId);
    // Looked up again rather than reusing `slot`, since the limits may have erased the entry and
    // left that reference dangling.
    if (recovery) {
        auto it = frames_.find(frameSeq);
        if (it != frames_.end()) {
            rememberRecoveryKeyframe(frameSeq, it->second, nowMs, displayId);
        } else {
            // Evicted by the byte limit at once; the slot still lets a NACK report the miss.
            rememberRecoveryKeyframe(frameSeq, sizes, nowMs, displayId);
        }
    }
}

void SentFrameCache::limitPins(int64_t nowMs) {
    // Newest first; a number that repeats in the queue is one entry and counts once.
    size_t kept = 0;
    // A linear search is enough here, because the count limit keeps the queue near kMaxFrames
    // entries.
    std::vector<uint16_t> seen;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        if (std::find(seen.begin(), seen.end(), *it) != seen.end()) continue;
        seen.push_back(*it);
        auto f = frames_.find(*it);
        // Expired and unpinned frames do not use up the allowance; the walk goes on to older ones.
        if (f == frames_.end() || !f->second.pinnedAt(nowMs)) continue;
        if (kept < kMaxPinned) {
            ++kept;
        } else {
            // Drops the pin but keeps the frame. If recovery frames 10, 11 and 12 arrive within
            // 2500 ms, 12 and 11 stay pinned, while 10 remains available until a limit reaches it.
            f->second.pinnedUntilMs = 0;
        }
    }
}

void SentFrameCache::limitCount(bool transportV2, int64_t nowMs) {
    // Counts queue entries, not map entries, so a repeated number takes two of the 60 places.
    while (order_.size() > kMaxFrames) {
        if (!transportV2) {
            // Without transportV2 this is plain first in, first out. If the queue starts with 7
            // and holds another 7 further back, popping the front leaves the map entry alone,
            // because it now belongs to the later insertion.
            const uint16_t oldest = order_.front();
            order_.pop_front();
            // Only the last occurrence in the queue owns the map entry.
            if (std::find(order_.begin(), order_.end(), oldest) == order_.end()) frames_.erase(oldest);
            continue;
        }
        bool removed = false;
        // Searches from the oldest end for one entry to drop, then starts over, because erasing
        // shifts the positions behind it.
        for (size_t i = 0; i < order_.size(); ++i) {
            const uint16_t seq = order_[i];
            auto f = frames_.find(seq);
            // A queue entry with no frame behind it is dropped by itself, which already brings the
            // count down by one.
            if (f == frames_.end()) {
                order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
                break;
            }
            // The pin belongs to the number, so an older occurrence of a number whose current
            // frame is pinned is passed over too.
            if (f->second.pinnedAt(nowMs)) continue;
            const bool laterCopy = std::find(order_.begin() + static_cast<std::ptrdiff_t>(i) + 1, order_.end(), seq) !=
                                   order_.end();
            // `f` is erased through its iterator before the queue entry goes; `seq` is a copy, so
            // neither erase disturbs the other.
            if (!laterCopy) frames_.erase(f);
            order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
            break;
        }
        // Without this exit a queue holding nothing but pinned frames would keep the outer loop
        // spinning. The queue may then stay above kMaxFrames until pins expire.
        if (!removed) break;  // everything left is pinned
    }
}

void SentFrameCache::limitPinnedBytes(int64_t nowMs, uint8_t displayId) {
    size_t pinnedBytes = 0;
    for (const auto& [seq, f] : frames_) {
        if (f.pinnedAt(nowMs)) pinnedBytes += f.storedBytes();
    }
    // A total exactly at the limit is kept. Two pinned frames of 1.2 MiB make 2.4 MiB, so the
    // older one goes and 1.2 MiB remains; a single 3 MiB keyframe evicts itself.
    while (pinnedBytes > kPinnedByteLimit) {
        auto victim = frames_.end();
        for (auto it = frames_.begin(); it != frames_.end(); ++it) {
            if (!it->second.pinnedAt(nowMs)) continue;
            // Age is judged by insertion time, not by number, because 16-bit numbers wrap and a
            // small one may be the newer.
            if (victim == frames_.end() || it->second.insertedMs < victim->second.insertedMs) victim = it;
        }
        if (victim == frames_.end()) break;
        // Size and number are read before the erase, which invalidates `victim`; the log line, the
        // queue cleanup and the running total still need them.
        const size_t bytes = victim->second.storedBytes();
        const uint16_t seq = victim->first;
        Logger::log(LogLevel::Basic, "FEC",
                    "RECOVERY-IDR-CACHE evict-pinned display=%u seq=%u ageMs=%lld bytes=%zu reason=byte-limit",
                    static_cast<unsigned>(displayId), static_cast<unsigned>(seq),
                    static_cast<long long>(nowMs - victim->second.insertedMs), bytes);
        pinnedEvictions.fetch_add(1, std::memory_order_relaxed);
        frames_.erase(victim);
        // Removes each occurrence of the number, so no queue entry is left pointing at the erased
        // frame.
        eraseFromOrder(seq);
        pinnedBytes -= bytes;
    }
}

void SentFrameCache::rememberRecoveryKeyframe(uint16_t frameSeq, const CachedFrame& frame, int64_t nowMs,
                                              uint8_t displayId) {
    // Picks the slot that expires first. Unused slots hold 0 and are therefore filled before a
    // live one is overwritten; ties go to the lowest index.
    size_t target = 0;
    for (size_t i = 1; i < slots_.size(); ++i) {
        if (slots_[i].expiresMs < slots_[target].expiresMs) target = i;
    }
    // At nowMs 10000 the slot lasts until 13500, one second beyond the pin's 12500. It holds no
    // datagrams, just enough to recognise the number.
    slots_[target] = RecoverySlot{frameSeq, nowMs + kRecoverySlotMs, frame.frameBytes};
    recoveryFramesSent.fetch_add(1, std::memory_order_relaxed);
    recoveryDataShards.fetch_add(frame.dataCount, std::memory_order_relaxed);
    recoveryParityShards.fetch_add(frame.parityCount, std::memory_order_relaxed);
    lastRecoveryKeyframeSeq.store(frameSeq);
    lastRecoveryKeyframeMs.store(nowMs);
    Logger::log(LogLevel::Basic, "FEC", "RECOVERY-IDR-TX display=%u seq=%u bytes=%u dataPkts=%u fecPkts=%u pinMs=%lld",
                static_cast<unsigned>(displayId), static_cast<unsigned>(frameSeq), frame.frameBytes, frame.dataCount,
                frame.parityCount, static_cast<long long>(kPinMs));
}

void SentFrameCache::eraseFromOrder(uint16_t frameSeq) {
    order_.erase(std::remove(order_.begin(), order_.end(), frameSeq), order_.end());
}

// ---- Lookup -------------------------------------------------------------------------------

void SentFrameCache::fillRange(NackLookup& out) const {
    // The range is the two ends of the queue in insertion order, so after a wrap it can read
    // [65530..12]. With an empty queue both ends keep their default of 0.
    out.cacheSize = static_cast<int>(frames_.size());
    if (!order_.empty()) {
        out.rangeOldest = order_.front();
        out.rangeNewest = order_.back();
    }
}

NackLookup SentFrameCache::lookup(uint16_t frameSeq, const int* dataIndices, int dataCount, const int* fecIndices,
                                  int fecCount, bool transportV2, int64_t nowMs, uint8_t displayId,
                                  size_t maxCopyBytes) {
    NackLookup out;
    out.wholeFrame = isWholeFrameNack(dataIndices, dataCount, fecIndices, fecCount);
    std::lock_guard<std::mutex> lock(mutex_);
    fillRange(out);
    auto it = frames_.find(frameSeq);
    if (it == frames_.end()) {
        if (transportV2) {
            for (const auto& slot : slots_) {
                // The test against 0 rules out unused slots, whose default number 0 would
                // otherwise match a request for frame 0.
                if (slot.frameSeq == frameSeq && slot.expiresMs > 0 && slot.expiresMs > nowMs) {
                    recoveryNackMisses.fetch_add(1, std::memory_order_relaxed);
                    out.callbackMarked = true;
                    out.served = false;
                    break;
                }
            }
        }
        return out;
    }

    // The reference holds only while the mutex does, so the result carries copies that survive a
    // later eviction.
    const CachedFrame& frame = it->second;
    out.found = true;
    out.isKeyframe = frame.isKeyframe;
    out.dataPkts = static_cast<uint32_t>(frame.dataPackets.size());
    out.fecPkts = static_cast<uint32_t>(frame.parityPackets.size());
    out.ordinal = frame.ordinal;

    size_t copiedBytes = 0;
    auto copy = [&](const SentDatagram& d) {
        // A datagram that does not fit is counted and skipped, but the walk continues. With a
        // limit of 3000 and sizes 1200, 1200, 1200 and 500, the third is dropped and the fourth
        // still goes, for 2900 in total.
        if (copiedBytes + d.size() > maxCopyBytes) {
            ++out.droppedForBound;
            return;
        }
        copiedBytes += d.size();
        out.copies.push_back(d);
    };
    // An index must name a shard of this frame: below both its stored count and the k / m the
    // frame was sent with.
    auto copyListed = [&](const int* indices, int count, const std::vector<SentDatagram>& stored, uint32_t shardCount) {
        if (!indices) return;
        const size_t limit = std::min<size_t>(stored.size(), shardCount);
        for (int i = 0; i < count; ++i) {
            const int idx = indices[i];
            // With 10 stored and a sent count of 8, indices 0 to 7 pass. The sign test must
            // precede the cast, which would turn -1 into a huge value.
            if (idx < 0 || static_cast<size_t>(idx) >= limit) continue;
            const SentDatagram& d = stored[static_cast<size_t>(idx)];
            if (!d.empty()) copy(d);
        }
    };
    if (out.wholeFrame) {
        for (const auto& d : frame.dataPackets) {
            if (!d.empty()) copy(d);
        }
        for (const auto& d : frame.parityPackets) {
            if (!d.empty()) copy(d);
        }
    } else {
        copyListed(dataIndices, dataCount, frame.dataPackets, frame.dataCount);
        copyListed(fecIndices, fecCount, frame.parityPackets, frame.parityCount);
    }

    // The flag outlives the pin, so a recovery keyframe still cached after its pin lapsed is
    // counted as a recovery hit.
    if (frame.recovery && transportV2) {
        out.recovery = true;
        recoveryNackHits.fetch_add(1, std::memory_order_relaxed);
        recoveryNackDatagrams.fetch_add(static_cast<uint32_t>(out.copies.size()), std::memory_order_relaxed);
        // Limits this line to one per second across the whole cache, while the counters above
        // record each hit. Zero means nothing has been logged yet.
        if (lastHitLogMs_ == 0 || nowMs - lastHitLogMs_ >= 1000) {
            lastHitLogMs_ = nowMs;
            Logger::log(LogLevel::Basic, "NACK", "RECOVERY-IDR-NACK hit display=%u seq=%u reqData=%d reqFec=%d retx=%zu",
                        static_cast<unsigned>(displayId), static_cast<unsigned>(frameSeq), dataCount, fecCount,
                        out.copies.size());
        }
        out.callbackMarked = true;
        out.served = true;
    }
    return out;
}

size_t SentFrameCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

bool SentFrameCache::contains(uint16_t frameSeq) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.count(frameSeq) != 0;
}

bool SentFrameCache::isPinned(uint16_t frameSeq, int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(frameSeq);
    return it != frames_.end() && it->second.pinnedAt(nowMs);
}

std::array<SentFrameCache::RecoverySlot, SentFrameCache::kRecoverySlots> SentFrameCache::recoverySlots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_;
}

// ---- NACK service -------------------------------------------------------------------------

namespace {
NackServeResult serveNack(UdpFecState& state, AsyncFrameSender& sender, uint16_t frameSeq, const int* dataIndices,
                          int dataCount, const int* fecIndices, int fecCount) {
    NackServeResult result;
    // Negative counts become 0, so they select nothing and the log lines show sensible numbers.
    if (dataCount < 0) dataCount = 0;
    if (fecCount < 0) fecCount = 0;
    const bool transportV2 = sender.switches().transportV2;
    const unsigned display = state.displayId.load();
    // The copy limit is the sender's own retransmit queue bound, so one request never copies more
    // than that queue may hold.
    NackLookup found = state.cache.lookup(frameSeq, dataIndices, dataCount, fecIndices, fecCount, transportV2,
                                          platform::clock().steadyMs(), static_cast<uint8_t>(display),
                                          AsyncFrameSender::kMaxRetransmitQueueBytes);
    result.callback = found.callbackMarked;
    result.served = found.served;

    if (found.found) {
        if (found.wholeFrame) {
            Logger::log(LogLevel::Basic, "NACK",
                        "WHOLE-FRAME-NACK hit display=%u seq=%u dataPkts=%zu fecPkts=%zu retx=%zu keyframe=%d "
                        "recovery=%d",
                        display, static_cast<unsigned>(frameSeq), static_cast<size_t>(found.dataPkts),
                        static_cast<size_t>(found.fecPkts), found.copies.size(), found.isKeyframe ? 1 : 0,
                        found.recovery ? 1 : 0);
        }
        if (found.droppedForBound) sender.noteRetransmitDropped(found.droppedForBound);
        // Both counts are taken before the copies are moved to the sender, after which the
        // vector's size can no longer be relied on.
        result.queued = found.copies.size();
        if (!found.copies.empty()) {
            const int queued = static_cast<int>(found.copies.size());
            sender.enqueueRetransmit(std::move(found.copies), found.recovery);
            Logger::log(LogLevel::Verbose, "NACK", "seq=%u enqueued=%d (reqData=%d reqFec=%d)", static_cast<unsigned>(frameSeq), queued,
                        dataCount, fecCount);
        }
        return result;
    }

    // On a miss this flag means a recovery slot matched, so it takes precedence over the
    // whole-frame wording when both apply.
    if (found.callbackMarked) {
        Logger::log(LogLevel::Basic, "NACK", "RECOVERY-IDR-NACK miss display=%u seq=%u cacheSize=%d range=[%u..%u]", display,
                    static_cast<unsigned>(frameSeq), found.cacheSize, static_cast<unsigned>(found.rangeOldest),
                    static_cast<unsigned>(found.rangeNewest));
    } else if (found.wholeFrame) {
        Logger::log(LogLevel::Basic, "NACK", "WHOLE-FRAME-NACK miss display=%u seq=%u cacheSize=%d range=[%u..%u]", display,
                    static_cast<unsigned>(frameSeq), found.cacheSize, static_cast<unsigned>(found.rangeOldest),
                    static_cast<unsigned>(found.rangeNewest));
    } else {
        Logger::log(LogLevel::Verbose, "NACK", "seq=%u MISS (not in cache, cacheSize=%d, range=[%u..%u], display=%u, ordinal=%llu)",
                    static_cast<unsigned>(frameSeq), found.cacheSize, static_cast<unsigned>(found.rangeOldest),
                    static_cast<unsigned>(found.rangeNewest), display,
                    static_cast<unsigned long long>(state.framesSequenced.load()));
    }
    return result;
}

}  // namespace

NackServeResult serveNackFromCache(UdpFecState& state, AsyncFrameSender& sender, uint16_t frameSeq,
                                   const int* dataIndices, int dataCount, const int* fecIndices, int fecCount) {
    // Runs on the data channel's callback thread, which must never see an exception.
    try {
        return serveNack(state, sender, frameSeq, dataIndices, dataCount, fecIndices, fecCount);
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, "NACK", "seq=%u FAILED error=%s", static_cast<unsigned>(frameSeq), e.what());
        // An empty result tells the caller that no callback is due and nothing was queued.
        return {};
    }
}

}  // namespace quorvin
