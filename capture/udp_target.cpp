// Viewer targets of a capture: creation with socket, encoder and sender, removal, the per-target
// setters and getters, and the recovery windows keyframe recovery opens on a target.
#include <unistd.h>

#include <cmath>
#include <map>

#include "capture/capture_instance.h"
#include "congestion/recovery_policy.h"
#include "transport/sent_frame_cache.h"

namespace quorvin::capture {

namespace registry {
// Lock order for all code below: this mutex first, then the instance's targetsMutex.
// CaptureSetTargetFps takes startMutex only after it has let go of targetsMutex. Taking them in
// another order can deadlock against these calls.
extern std::mutex g_instancesMutex;
std::shared_ptr<CaptureInstance> find(int id);
}  // namespace registry

// Also runs on a half-built target: when the encoder fails to open, neither the worker nor the
// sender has been started, so both stop() calls must cope with that. Call it without targetsMutex
// once the worker has run, because the join may wait for a frame that needs that lock.
void UdpTarget::cleanup() {
    // The worker encodes with the encoder and queues into the sender: it stops (joined) first.
    encodeWorker.stop();
    // The sender works on sendState, so it has to stop before the socket and the destination in
    // there are given back.
    sender.stop();
    encoder.reset();
    encoderReady = false;
    sendState.releaseSocket();
    sendState.clearDestination();
    // CaptureGetUdpTarget hands this link out. The flag is set last, so a holder that sees it
    // knows the teardown above has finished.
    link->removed.store(true);
}

// Builds the encoder from the target's own settings, with the capture's as fallback, and stores
// what the encoder reports back. On failure t.encoder is null again and encoderReady is untouched,
// so the caller only has to clean up the target. It takes no lock: the one caller here runs it
// before the target is in the list.
bool openTargetEncoder(CaptureInstance& inst, UdpTarget& t) {
    // The target's rate wins, then the capture's, then 30, so that the divisions below have a
    // divisor when neither rate is set.
    const uint32_t f = t.fps.load() ? t.fps.load() : (inst.fps.load() ? inst.fps.load() : 30);
    const uint32_t b = t.bitrate.load() ? t.bitrate.load() : inst.bitrate.load();
    // Bits per second become kbit per second; 1500 kbit stands in when neither the target nor the
    // capture has a bitrate.
    const int r = b ? static_cast<int>(b / 1000) : 1500;
    const int configured = t.vbvKbit.load();
    const int v = configured > 0 ? configured : r / static_cast<int>(f);
    const int oneFrame = std::max(1, static_cast<int>(std::ceil(static_cast<double>(r) / f)));
    // The buffer must hold at least one average frame. At 4,000,000 bit/s and 60 fps, r is 4000,
    // the integer division gives 66 and the rounded-up frame 67, so 67 is used; a configured 40 is
    // raised to 67 as well, while a configured 200 stays.
    const int buffer = std::max(v, oneFrame);
    media::VideoEncoderConfig config;
    config.width = static_cast<int>(inst.encodeWidth);
    config.height = static_cast<int>(inst.encodeHeight);
    config.fps = f;
    config.crf = static_cast<float>(runtimeVisualCrf());
    // A new target starts at the stable cap, which matches the default mode 0 of its RfCapState.
    config.crfMax = static_cast<float>(rf_cap::stableCrfMax());
    config.maxBitrateKbit = r;
    config.vbvBufferKbit = buffer;
    t.encoder = media::makeVideoEncoder();
    const media::VideoEncoderOpenResult opened = t.encoder->open(config);
    if (!opened.ok) {
        t.encoder.reset();
        engineLog(inst.id, "%s failed [%s]", opened.failedStep, t.targetId.c_str());
        return false;
    }
    // From here on the encoder's own settings count, not the requested ones, because the two may
    // differ; the log line prints both side by side.
    const media::VideoEncoderSettings actual = t.encoder->settings();
    t.framesSubmitted = 0;
    t.encoderReady = true;
    // The first encoded frame is a keyframe, with no reason to report.
    t.forceIdr.store(true);
    t.effectiveVbvKbit.store(actual.vbvBufferKbit);
    // Rounded rather than cut off, so a cap reported as 26.99 is kept as 27 and not 26.
    t.rfCap.crfMax = static_cast<int>(std::lround(actual.crfMax));
    engineLog(inst.id,
              "%s viewer encoder [%s]: %ux%u set[CRF %.1f crfMax=%.1f vbv=%dkbit fps=%u] actual[CRF %.1f crfMax=%.1f "
              "vbv=%dkbit br=%dkbit fps=%u/%u qpMax=%d]",
              t.encoder->name(), t.targetId.c_str(), inst.encodeWidth, inst.encodeHeight, config.crf, config.crfMax,
              buffer, f, actual.crf, actual.crfMax, actual.vbvBufferKbit, actual.maxBitrateKbit, actual.fpsNum,
              actual.fpsDen, actual.qpMax);
    return true;
}

namespace {

// The first target with that id; targetsMutex held.
UdpTarget* findTarget(CaptureInstance& inst, const std::string& targetId) {
    // Targets are appended, so with a repeated id the earliest one wins. The returned pointer is
    // good only while targetsMutex is held, since a removal can destroy the target afterwards.
    for (auto& t : inst.targets)
        if (t->targetId == targetId) return t.get();
    return nullptr;
}

// Runs `fn(instance, target)` under the registry and target locks for a known target.
template <class Fn>
auto withTarget(int captureId, const std::string& targetId, Fn&& fn) -> decltype(fn(std::declval<CaptureInstance&>(),
                                                                                    std::declval<UdpTarget&>())) {
    using R = decltype(fn(std::declval<CaptureInstance&>(), std::declval<UdpTarget&>()));
    // Both locks stay held while `fn` runs, and they are not recursive: `fn` must be short and
    // must not call any Capture function of this file that takes them.
    std::lock_guard<std::mutex> lock(registry::g_instancesMutex);
    auto inst = registry::find(captureId);
    // An unknown capture or target gives a default-constructed result, such as false or 0, and the
    // caller gets no other sign of it.
    if (!inst) return R();
    std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
    UdpTarget* t = findTarget(*inst, targetId);
    if (!t) return R();
    return fn(*inst, *t);
}

// Moves a deadline later, never earlier: with 500 in the slot, 800 replaces it and 300 changes
// nothing. A failed exchange reloads `cur`, so the loop ends either with the value stored or with
// another thread's equal or later one in place.
void raiseTo(std::atomic<int64_t>& slot, int64_t value) {
    int64_t cur = slot.load();
    while (cur < value && !slot.compare_exchange_weak(cur, value)) {
    }
}

}  // namespace
}  // namespace quorvin::capture

using namespace quorvin::capture;
namespace reg = quorvin::capture::registry;

// Returns the local UDP port, or -1 on failure. The target is built completely, with sender and
// worker running, before it enters the list, so no other call can reach a half-built one. The
// registry lock is held throughout, which keeps the other calls here waiting while the encoder
// opens.
int CaptureAddUdpTarget(int captureId, const std::string& targetId, int vbvKbit, uint32_t bitrate, uint32_t fps) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return -1;
    auto t = std::make_unique<UdpTarget>();
    t->targetId = targetId;
    t->vbvKbit.store(vbvKbit);
    t->effectiveVbvKbit.store(vbvKbit);
    t->bitrate.store(bitrate);
    t->fps.store(fps);
    t->sendState.fps.store(fps);

    uint16_t port = 0;
    const int fd = quorvin::openMediaSocket(&port);
    if (fd < 0) {
        engineLog(captureId, "UDP target socket failed for target %s", targetId.c_str());
        // Nothing has been opened or started yet, so dropping the unique_ptr is enough here; later
        // failures need cleanup().
        return -1;
    }
    t->sendState.socket.store(fd);
    // Marks the descriptor as the target's own, to be given back through releaseSocket() in
    // cleanup().
    t->sendState.ownsSocket = true;

    // A target that can never encode must not look added: give everything back and fail.
    if (!openTargetEncoder(*inst, *t)) {
        engineLog(captureId, "Per-viewer x264 encoder failed for target %s", targetId.c_str());
        t->cleanup();
        return -1;
    }
    // The sender starts before the worker that queues into it, the reverse of the order in
    // cleanup().
    t->sender.start(&t->sendState);
    startEncodeWorker(inst, *t);
    {
        std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
        if (findTarget(*inst, targetId))
            engineLog(captureId, "UDP target %s added twice: the earlier one stays the one every call reaches",
                      targetId.c_str());
        // Moving the unique_ptr leaves the target itself where it is, so the sendState address
        // given to the sender stays valid.
        inst->targets.push_back(std::move(t));
    }
    engineLog(captureId, "UDP target added: %s (port %d)", targetId.c_str(), static_cast<int>(port));
    return port;
}

// Works in two phases: under the locks the target is taken out of the list, so no later call can
// find it, then it is torn down with the locks released. An unknown id leaves `removed` null and
// nothing happens.
void CaptureRemoveUdpTarget(int captureId, const std::string& targetId) {
    std::unique_ptr<UdpTarget> removed;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        auto inst = reg::find(captureId);
        if (!inst) return;
        std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
        for (auto it = inst->targets.begin(); it != inst->targets.end(); ++it) {
            if ((*it)->targetId != targetId) continue;
            removed = std::move(*it);
            inst->targets.erase(it);
            engineLog(captureId, "UDP target removed: %s", targetId.c_str());
            // Only the first match goes. If the id was added twice, the later target is now the
            // one that calls reach, and a second removal is needed for it.
            break;
        }
    }
    // Joining the encode worker and the sender and closing the encoder happen outside every lock
    // (the worker may be waiting for targetsMutex to finish its frame).
    if (removed) removed->cleanup();
}

bool CaptureSetUdpTargetAddr(int captureId, const std::string& targetId, const std::string& address, int port) {
    return withTarget(captureId, targetId, [&](CaptureInstance& inst, UdpTarget& t) {
        // The range is checked before the cast to 16 bits, which would otherwise turn 65537 into
        // port 1. A refused port never gets to setDestination.
        if (port <= 0 || port > 65535 || !t.sendState.setDestination(address.c_str(), static_cast<uint16_t>(port))) {
            engineLog(inst.id, "UDP target addr refused: %s → %s:%d", targetId.c_str(), address.c_str(), port);
            return false;
        }
        engineLog(inst.id, "UDP target addr set: %s → %s:%d", targetId.c_str(), address.c_str(), port);
        return true;
    });
}

bool CaptureSetUdpTargetSealing(int captureId, const std::string& targetId, std::shared_ptr<quorvin::SealingKey> key) {
    // False means only that the capture or target is unknown; the key is handed on unchecked, even
    // a null one.
    return withTarget(captureId, targetId, [&](CaptureInstance&, UdpTarget& t) {
        t.sendState.setSealing(std::move(key));
        return true;
    });
}

quorvin::CaptureTargetHandle CaptureGetUdpTarget(int captureId, const std::string& targetId) {
    return withTarget(captureId, targetId, [](CaptureInstance&, UdpTarget& t) { return t.link; });
}

// Does not use withTarget, whose default result of 0 would be a valid descriptor; -1 has to mean
// "no such target". The target keeps ownership, so the caller must not close the descriptor or
// count on it after a removal.
int CaptureGetUdpTargetSocket(int captureId, const std::string& targetId) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return -1;
    std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
    UdpTarget* t = quorvin::capture::findTarget(*inst, targetId);
    return t ? t->sendState.socket.load() : -1;
}

// 0 can mean no skips or no such target; CaptureGetTargetInfo tells the two apart through `found`.
uint32_t CaptureGetTargetPreEncodeSkips(int captureId, const std::string& targetId) {
    return withTarget(captureId, targetId, [](CaptureInstance&, UdpTarget& t) { return t.preEncodeSkips.load(); });
}

uint64_t CaptureGetTargetCadenceSkips(int captureId, const std::string& targetId) {
    return withTarget(captureId, targetId, [](CaptureInstance&, UdpTarget& t) { return t.cadenceSkips.load(); });
}

void CaptureSetTargetBitrate(int captureId, const std::string& targetId, uint32_t bps) {
    // The encoder is not touched here. The new rate is left in pendingBitrate, while `bitrate` is
    // the value CaptureGetTargetInfo reports.
    withTarget(captureId, targetId, [bps](CaptureInstance&, UdpTarget& t) {
        t.pendingBitrate.store(bps);
        t.bitrate.store(bps);
    });
}

void CaptureSetTargetLinkBitrate(int captureId, const std::string& targetId, uint32_t bps) {
    // Changes only the sender's idea of the link; the encoder's bitrate stays as
    // CaptureSetTargetBitrate left it.
    withTarget(captureId, targetId, [bps](CaptureInstance&, UdpTarget& t) { t.sendState.setLinkBitrate(bps); });
}

void CaptureSetTargetFecOverhead(int captureId, const std::string& targetId, uint32_t percent) {
    withTarget(captureId, targetId, [percent](CaptureInstance&, UdpTarget& t) { t.sendState.fecPercent.store(percent); });
}

// Sets one target's rate and then runs the whole capture at the highest rate among its targets.
// With targets at 30 and 60 fps, lowering the second to 15 gives a maximum of 30, so the stream
// and the timer go from 60 to 30.
void CaptureSetTargetFps(int captureId, const std::string& targetId, uint32_t fps) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return;
    uint32_t newRate = 0;
    {
        std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
        UdpTarget* t = quorvin::capture::findTarget(*inst, targetId);
        // Only a target that exists may move the capture's rate.
        if (!t) return;
        t->pendingFps.store(fps);
        t->fps.store(fps);
        t->sendState.fps.store(fps);
        // Taken after the new value is stored, so this target counts with its new rate and a
        // lowered one can bring the maximum down.
        for (const auto& other : inst->targets) newRate = std::max(newRate, other->fps.load());
    }
    // A capture never ticks at 0 fps: that rate changes nothing.
    if (newRate == 0) return;
    const uint32_t previous = inst->fps.exchange(newRate);
    {
        std::lock_guard<std::mutex> startLock(inst->startMutex);
        // There may be no stream at this point; the rate is already in inst->fps by then. The
        // stream is told even when the rate is unchanged, whereas the timer below is re-armed only
        // on a real change.
        if (inst->stream) inst->stream->setFrameRate(newRate);
    }
    if (newRate != previous) {
        armFrameTimer(inst, newRate);
        engineLog(captureId, "Frame timer updated: %u → %ufps", previous, newRate);
    }
}

void CaptureSetTargetCadenceFps(int captureId, const std::string& targetId, uint32_t fps) {
    withTarget(captureId, targetId, [&](CaptureInstance& inst, UdpTarget& t) {
        // Repeating the current rate returns before lastCadenceAdmitNs is cleared, so a caller may
        // send the same value often without restarting the cadence. Both fields are used here as
        // plain members under targetsMutex.
        if (t.cadenceFps == fps) return;
        engineLog(inst.id, "CADENCE-FPS target=%s %u->%u", targetId.c_str(), t.cadenceFps, fps);
        t.cadenceFps = fps;
        t.lastCadenceAdmitNs = 0;
    });
}

void CaptureSetTargetVbv(int captureId, const std::string& targetId, int kbit) {
    withTarget(captureId, targetId, [kbit](CaptureInstance&, UdpTarget& t) {
        // An unchanged size leaves no pending value behind, so repeated calls do not queue a
        // change.
        if (t.vbvKbit.load() == kbit) return;
        t.pendingVbvKbit.store(kbit);
        t.vbvKbit.store(kbit);
        t.effectiveVbvKbit.store(kbit);
    });
}

void CaptureSetTargetScrollVbv(int, const std::string&, int, int) {}

void CaptureSetTargetContentClass(int captureId, const std::string& targetId, uint8_t contentClass) {
    withTarget(captureId, targetId, [contentClass](CaptureInstance&, UdpTarget& t) { t.contentClass.store(contentClass); });
}

void CaptureSetTargetDeadlinePacing(int captureId, const std::string& targetId, int mode, uint32_t budgetPercent) {
    withTarget(captureId, targetId, [mode, budgetPercent](CaptureInstance&, UdpTarget& t) {
        // Folds the mode into three values: any negative becomes -1, 0 stays 0 and any positive
        // becomes 1, so 5 is stored as 1. CaptureClearTargetDeadlinePacing relies on -1 with a
        // budget of 0.
        t.sendState.deadlinePacingMode.store(mode < 0 ? -1 : (mode == 0 ? 0 : 1));
        t.sendState.deadlinePacingRatioPercent.store(budgetPercent);
    });
}

void CaptureClearTargetDeadlinePacing(int captureId, const std::string& targetId) {
    CaptureSetTargetDeadlinePacing(captureId, targetId, -1, 0);
}

void CapturePauseUdpTarget(int captureId, const std::string& targetId, bool paused) {
    withTarget(captureId, targetId, [paused](CaptureInstance&, UdpTarget& t) { t.paused.store(paused); });
}

// Does its own lookup instead of using withTarget so that an unknown target can be logged; an
// unknown capture stays silent.
void CaptureRequestTargetKeyframe(int captureId, const std::string& targetId, const std::string& reason) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return;
    std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
    UdpTarget* t = quorvin::capture::findTarget(*inst, targetId);
    if (!t) {
        engineLog(captureId, "CaptureRequestTargetKeyframe: target '%s' not found", targetId.c_str());
        return;
    }
    // An empty reason keeps the one already recorded. Requests made while the flag is still set
    // merge into one, and the last non-empty reason is the one that stays.
    if (!reason.empty()) t->idrReason = reason;
    t->forceIdr.store(true);
}

// Opens or extends up to two windows, each behind its own switch: keyframe priority and the
// protect episode. For a call at 10.0 s with 2000 ms the deadline is 12.0 s; another at 11.0 s
// with 500 ms would end at 11.5 s and so changes nothing.
void CaptureSetTargetRecoveryIdrPriority(int captureId, const std::string& targetId, uint32_t durationMs) {
    const bool priority = quorvin::recoveryIdrPriorityEnabled();
    const bool protect = quorvin::recoveryProtectV2Enabled();
    if (durationMs == 0 || (!priority && !protect)) return;
    withTarget(captureId, targetId, [&](CaptureInstance& inst, UdpTarget& t) {
        const int64_t now = steadyNs();
        // Widened to 64 bits before multiplying, because 5000 ms is already 5,000,000,000 ns and
        // would overflow 32 bits.
        const int64_t deadline = now + static_cast<int64_t>(durationMs) * 1'000'000;
        if (priority) raiseTo(t.idrPriorityUntilNs, deadline);
        if (!protect) return;
        const int64_t until = t.protectUntilNs.load();
        // A running episode is only extended: its number, start time and counters carry on. An
        // expired one counts as closed even if nobody cleared it, so the code below starts a new
        // episode.
        if (until != 0 && now < until) {
            raiseTo(t.protectUntilNs, deadline);
            return;
        }
        t.protectIdrSentNs.store(0);
        t.protectSuppressed.store(0);
        t.protectIdrBytes = 0;
        t.protectLastSuppressLogNs.store(0);
        t.protectEnterNs.store(now);
        const uint32_t seq = t.protectSeq.fetch_add(1) + 1;
        // Stored after the resets, since a deadline in the future is what marks the episode as
        // open; opening it earlier would show the previous episode's counters as its own.
        t.protectUntilNs.store(deadline);
        protectLog("[%d] RECOVERY-PROTECT enter sid=%s display=%d seq=%u durationMs=%u", inst.id, t.targetId.c_str(),
                   inst.displayIndex, seq, durationMs);
    });
}

// Ends both windows, except that a protect episode may get a short tail while the sender still has
// work queued. protectSeq is not reset, so the next episode gets a new number.
void CaptureClearTargetRecoveryProtect(int captureId, const std::string& targetId, const char* reason) {
    const bool priority = quorvin::recoveryIdrPriorityEnabled();
    const bool protect = quorvin::recoveryProtectV2Enabled();
    if (!priority && !protect) return;
    // A null or empty reason counts as viewer progress, the only reason that can earn the tail
    // below.
    const std::string why = reason && *reason ? reason : "viewer-progress";
    withTarget(captureId, targetId, [&](CaptureInstance& inst, UdpTarget& t) {
        // Priority ends at once, even if the protect window then lives on through its tail.
        t.idrPriorityUntilNs.store(0);
        const int64_t now = steadyNs();
        const int64_t until = t.protectUntilNs.load();
        const bool open = until != 0 && now < until;
        const int64_t enter = t.protectEnterNs.load();
        const int64_t durationMs = enter ? (now - enter) / 1'000'000 : 0;
        const int64_t idrSent = t.protectIdrSentNs.load();
        // The tail needs an open window, a keyframe already sent and an episode younger than 1500
        // ms; durationMs is cut to whole milliseconds, so 1499 is the last value that passes. This
        // age limit stops repeated progress reports from renewing the tail without end.
        if (open && why == "viewer-progress" && idrSent != 0 && durationMs <= 1499) {
            const auto snap = t.sender.snapshotNonDestructive();
            if (snap.pendingFrames != 0 || snap.pendingRetransmit != 0 || snap.pendingPriorityRetransmit != 0) {
                // A plain store, not raiseTo, because the tail replaces the deadline and may bring
                // it forward: for an episode entered at 0 with its deadline at 2000 ms, progress
                // at 400 ms moves the end to 750 ms.
                t.protectUntilNs.store(now + 350'000'000);
                protectLog("[%d] RECOVERY-PROTECT progress-tail sid=%s display=%d seq=%u tailMs=%u idrAgeMs=%lld "
                           "durationMs=%lld maxTotalMs=%u qAgeMs=%u slowEma=%u nPend=%u suppressed=%u idrBytes=%u",
                           inst.id, t.targetId.c_str(), inst.displayIndex, t.protectSeq.load(), 350u,
                           static_cast<long long>((now - idrSent) / 1'000'000), static_cast<long long>(durationMs), 1500u,
                           snap.oldestPendingAgeMs, snap.sendUsEma, snap.pendingFrames, t.protectSuppressed.load(),
                           t.protectIdrBytes);
                return;
            }
        }
        // Tests for a recorded deadline rather than an open window, so an episode that ran out by
        // itself still gets its exit line, and a call without an episode logs nothing.
        const bool hadEpisode = until != 0;
        // Both values are copied for the exit line before the resets wipe them.
        const uint32_t suppressed = t.protectSuppressed.load();
        const uint32_t bytes = t.protectIdrBytes;
        t.protectUntilNs.store(0);
        t.protectIdrSentNs.store(0);
        t.protectSuppressed.store(0);
        t.protectIdrBytes = 0;
        t.protectLastSuppressLogNs.store(0);
        t.protectEnterNs.store(0);
        if (hadEpisode)
            protectLog("[%d] RECOVERY-PROTECT exit sid=%s display=%d seq=%u reason=%s suppressed=%u idrBytes=%u "
                       "durationMs=%lld",
                       inst.id, t.targetId.c_str(), inst.displayIndex, t.protectSeq.load(), why.c_str(), suppressed, bytes,
                       static_cast<long long>(durationMs));
    });
}

void CaptureSetTargetScrollIntent(int captureId, const std::string& targetId) {
    if (!quorvin::rf_cap::enabled()) return;
    withTarget(captureId, targetId, [](CaptureInstance&, UdpTarget& t) {
        // Each report can push the end of the scroll window further out: with a 650 ms window,
        // reports at 0 and 300 ms keep it open until 950 ms.
        raiseTo(t.scrollIntentUntilNs, steadyNs() + quorvin::rf_cap::explicitScrollIntentNs());
    });
}

// Serves the request from the sent-frame cache under the locks, which keeps the target from being
// removed meanwhile, and reports the outcome afterwards. An unknown capture or target ends the
// call without a report.
void CaptureHandleNackTarget(int captureId, const std::string& targetId, uint16_t frameSeq, const int* dataIndices,
                             size_t dataCount, const int* parityIndices, size_t parityCount) {
    std::function<void(const std::string&, uint16_t, bool)> callback;
    quorvin::NackServeResult result;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        auto inst = reg::find(captureId);
        if (!inst) return;
        std::lock_guard<std::mutex> targetsLock(inst->targetsMutex);
        UdpTarget* t = quorvin::capture::findTarget(*inst, targetId);
        if (!t) return;
        result = quorvin::serveNackFromCache(t->sendState, t->sender, frameSeq, dataIndices, static_cast<int>(dataCount),
                                             parityIndices, static_cast<int>(parityCount));
        // Copied so that it can run after the locks are released; a callback that calls back into
        // these functions would otherwise deadlock. The target may therefore be gone by the time
        // it runs.
        callback = inst->callbacks.onNackServed;
    }
    if (result.callback && callback) callback(targetId, frameSeq, result.served);
}

// An unknown target gives a default-constructed info, so check `found` before reading the rest.
// The lock keeps the target alive, but the atomic fields are read one by one and can change in
// between.
CaptureTargetInfo CaptureGetTargetInfo(int captureId, const std::string& targetId) {
    return withTarget(captureId, targetId, [](CaptureInstance&, UdpTarget& t) {
        CaptureTargetInfo info;
        info.found = true;
        info.paused = t.paused.load();
        info.encoderReady = t.encoderReady;
        info.forceIdr = t.forceIdr.load();
        info.idrReason = t.idrReason;
        info.bitrate = t.bitrate.load();
        info.fps = t.fps.load();
        info.vbvKbit = t.vbvKbit.load();
        info.effectiveVbvKbit = t.effectiveVbvKbit.load();
        info.cadenceFps = t.cadenceFps;
        info.contentClass = t.contentClass.load();
        info.framesSubmitted = t.framesSubmitted;
        info.protectSeq = t.protectSeq.load();
        // One clock reading serves both open flags, so they describe the same moment.
        const int64_t now = steadyNs();
        const int64_t until = t.protectUntilNs.load();
        info.protectOpen = until != 0 && now < until;
        info.idrPriorityUntilNs = t.idrPriorityUntilNs.load();
        info.idrPriorityOpen = now < info.idrPriorityUntilNs;
        return info;
    });
}
