// The frame tick: per tick (the frame timer's, or one a newly captured frame posted), decide for
// every viewer target whether the newest frame is admitted and hand the admitted ones to each
// target's encode worker, report the keyframes the workers encoded since the last tick, and keep
// the capture's statistics and periodic records. The worker part: encode with the target's own
// encoder and hand the unit, with the frame's capture time, to the target's sender.
#include <algorithm>
#include <cmath>

#include "capture/capture_instance.h"
#include "congestion/recovery_policy.h"

namespace quorvin::capture {

namespace {

// Clock values in this code are steady-clock nanoseconds; dividing by this gives the milliseconds
// that the log lines print.
constexpr int64_t kNsPerMs = 1'000'000;
// How far each extension pushes the end of a recovery episode, counted from the moment it is
// granted. The timeout-tail log line prints the same 350 as a literal, so the two have to change
// together.
constexpr int64_t kProtectTailNs = 350 * kNsPerMs;
// Minimum distance between keyframes made because the sender set keyframeNeeded. Keyframes asked
// for through forceIdr neither wait for it nor restart it.
constexpr int64_t kSkipIdrSpacingNs = 500 * kNsPerMs;
// Spaces out the p-suppress log line only; the suppressed-frame counter still counts each withheld
// frame.
constexpr int64_t kSuppressLogSpacingNs = 250 * kNsPerMs;

// What one tick concluded about one target. frameTick builds one per target in the order of
// inst.targets, and encodePhase pairs them up again by index, so both steps run under a single
// hold of targetsMutex.
struct PerTargetDecision {
    ContentFpsSourceState source;
    ContentFpsDecision result;
    // A reading of the target's forceIdr flag, raised as well when the still-UI logic asks for a
    // snapshot. The job does not carry it: the worker takes the target's own flag.
    bool forceIdr = false;
    bool idrPriority = false;
    bool protectActive = false;
    // Set together with protectSettle from the same test, so an active episode is either before
    // its keyframe (both false) or settling after it (both true).
    bool protectIdrSent = false;
    bool protectSettle = false;
    // The two holds refuse a frame even when the content rate admits it. Neither is set on a tick
    // that forces a keyframe.
    bool coalesceHold = false;
    bool pressureHold = false;
};

// Names for the log lines; a mode other than motion prints as stable.
const char* modeName(uint8_t mode) { return mode == rf_cap::kModeMotion ? "motion" : "stable"; }

// An Annex-B access unit is a keyframe when one of its NAL units is an IDR slice (type 5).
bool containsIdr(const uint8_t* p, size_t n) {
    // Stopping at i + 3 < n keeps the four bytes read here inside the buffer; the four-byte start
    // code needs one more and tests for it itself. For 00 00 00 01 65 the header is at index 4 and
    // 0x65 & 0x1f is 5, so the unit is a keyframe; a header of 0x41 gives 1 and the scan goes on.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0) continue;
        size_t header = 0;
        if (p[i + 2] == 1) {
            header = i + 3;
        } else if (p[i + 2] == 0 && i + 4 < n && p[i + 3] == 1) {
            header = i + 4;
        } else {
            continue;
        }
        if (header < n && (p[header] & 0x1f) == 5) return true;
    }
    return false;
}

// Recovery protection of one target at decision time (may extend or close the episode).
void decideProtection(CaptureInstance& inst, UdpTarget& t, PerTargetDecision& d) {
    // Zero means no episode is open. Otherwise it is the time the episode ends unless it gets
    // extended below.
    const int64_t until = t.protectUntilNs.load();
    if (!recoveryProtectV2Enabled() || until == 0) return;
    const int64_t now = d.source.nowNs;
    if (now < until) {
        d.protectActive = true;
        // The episode's keyframe time is stored by encodeFor on the worker, so a tick sees the
        // settle phase only once the keyframe has really been encoded and queued.
        d.protectIdrSent = d.protectSettle = t.protectIdrSentNs.load() != 0;
        return;
    }
    // From here the window has run out: either the episode earns another tail or it is closed.
    const int64_t enter = t.protectEnterNs.load();
    const int64_t durationMs = enter ? (now - enter) / kNsPerMs : 0;
    const int64_t idrSent = t.protectIdrSentNs.load();
    // Only an episode whose keyframe went out can be extended. One that ran out without a keyframe
    // closes at once, which lets ordinary frames through again.
    if (idrSent != 0) {
        const auto snap = t.sender.snapshotNonDestructive();
        const bool draining = snap.pendingFrames != 0 || snap.pendingRetransmit != 0 || snap.pendingPriorityRetransmit != 0;
        // The tail is granted while the sender still has frames or retransmits waiting and the
        // episode is younger than 1500 ms. The age is tested when the tail is granted, so one
        // granted at 1499 ms ends at about 1849 ms. With the queues empty the episode closes on
        // this tick.
        if (durationMs <= 1499 && draining) {
            t.protectUntilNs.store(now + kProtectTailNs);
            d.protectActive = d.protectIdrSent = d.protectSettle = true;
            protectLog("[%d] RECOVERY-PROTECT timeout-tail sid=%s display=%d seq=%u tailMs=%u idrAgeMs=%lld "
                       "durationMs=%lld maxTotalMs=%u qAgeMs=%u slowEma=%u nPend=%u suppressed=%u idrBytes=%u",
                       inst.id, t.targetId.c_str(), inst.displayIndex, t.protectSeq.load(), 350u,
                       static_cast<long long>((now - idrSent) / kNsPerMs), static_cast<long long>(durationMs), 1500u,
                       snap.oldestPendingAgeMs, snap.sendUsEma, snap.pendingFrames, t.protectSuppressed.load(),
                       t.protectIdrBytes);
            return;
        }
    }
    // Both marks are cleared together: a keyframe time left behind would make the next episode
    // start in its settle phase, and encodeFor would not record that episode's own keyframe.
    t.protectUntilNs.store(0);
    t.protectIdrSentNs.store(0);
    protectLog("[%d] RECOVERY-PROTECT exit sid=%s display=%d seq=%u reason=%s suppressed=%u idrBytes=%u durationMs=%lld",
               inst.id, t.targetId.c_str(), inst.displayIndex, t.protectSeq.load(), "timeout", t.protectSuppressed.load(),
               t.protectIdrBytes, static_cast<long long>(durationMs));
}

// The dirty controller's frame-rate demand of one target at this tick (updates its demand state).
uint32_t dirtyDemandFps(CaptureInstance& inst, UdpTarget& t, const PerTargetDecision& d, float dirty, uint32_t capFps) {
    DirtyFpsSource src;
    src.dirty = dirty;
    src.valid = true;
    src.forceIdr = d.forceIdr;
    // Input counts as a burst until the instance's deadline passes, measured with the same clock
    // reading as the rest of this decision.
    src.inputBurst = d.source.nowNs < inst.inputBurstUntilNs.load();
    src.contentChanged = d.source.contentChanged;
    src.nominalFps = d.source.nominalFps;
    src.capFps = capFps;
    src.nowNs = d.source.nowNs;
    src.pixels = inst.width * inst.height;
    return decideDirtyDemandFps(t.dirtyDemand, src);
}

// Moves the target's rate-factor cap with the picture's motion; a change reaches the encoder
// before its next encode.
void updateRateFactorCap(CaptureInstance& inst, UdpTarget& t, const rf_cap::RfCapInput& in) {
    const auto cap = rf_cap::updateRfCap(t.rfCap, in);
    // A cap of zero or less is not forwarded, so pendingCrfMax keeps whatever it held, be it an
    // older change or none.
    if (!cap.changed || cap.crfMax <= 0) return;
    // The tick does not touch the encoder, which the worker may be using right now. The value
    // waits in this atomic until applyPendingChanges takes it; a later change before that
    // overwrites it, so the encoder gets the newest one.
    t.pendingCrfMax.store(cap.crfMax);
    // The controller's state takes the new cap immediately, although the encoder follows only at
    // its next encode.
    t.rfCap.crfMax = cap.crfMax;
    t.rfCap.lastCapChangeNs = in.nowNs;
    engineLog(inst.id, "RF-CAP sid=%s display=%d mode=%s crfMax=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f scroll=%d",
              t.targetId.c_str(), inst.displayIndex, modeName(cap.mode), cap.crfMax, cap.reason, in.dirty, in.ema,
              in.deltaEma, in.scroll ? 1 : 0);
}

// A large still-UI change is held back until it settles, or sent as one snapshot keyframe.
void coalesceStableUi(CaptureInstance& inst, UdpTarget& t, const rf_cap::RfCapInput& in, PerTargetDecision& d) {
    const auto co = rf_cap::decideStableUiCoalesce(t.rfCap, in);
    if (co.hold) {
        d.coalesceHold = true;
        // The policy flags the first tick of a hold, which keeps a hold lasting many ticks down to
        // one log line.
        if (co.logFirst)
            engineLog(inst.id, "RF-CAP-COALESCE sid=%s display=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f scroll=%d maxMs=%lld",
                      t.targetId.c_str(), inst.displayIndex, co.reason, in.dirty, in.ema, in.deltaEma, in.scroll ? 1 : 0,
                      static_cast<long long>(rf_cap::stableUiCoalesceMaxNs() / kNsPerMs));
    } else if (co.requestIdr) {
        // Both flags are needed. The target's flag makes the worker encode a keyframe and stays
        // set until a worker takes it; the decision's flag lets this very tick pass the content
        // rate, the holds and the recovery suppression.
        t.forceIdr.store(true);
        d.forceIdr = true;
        engineLog(inst.id, "RF-CAP-SNAPSHOT-IDR sid=%s display=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f ageMs=%lld skips=%u",
                  t.targetId.c_str(), inst.displayIndex, co.reason, in.dirty, in.ema, in.deltaEma,
                  static_cast<long long>(co.ageMs), co.count);
    }
}

// A still picture is held back while the target's sender is backed up.
void gateOnSenderPressure(CaptureInstance& inst, UdpTarget& t, const rf_cap::RfCapInput& in, PerTargetDecision& d) {
    // The gate judges the sender by its waiting frames, their age, its smoothed send time and what
    // it is sending at the moment, all from one snapshot so that the figures belong together.
    const auto snap = t.sender.snapshotNonDestructive();
    const auto gate = rf_cap::decideStablePressureGate(t.rfCap, in, snap.pendingFrames, snap.oldestPendingAgeMs,
                                                       snap.sendUsEma, snap.inFlight, snap.inFlightAgeMs,
                                                       snap.inFlightBytes, snap.lastBytes);
    if (!gate.hold) return;
    d.pressureHold = true;
    if (gate.logFirst)
        engineLog(inst.id,
                  "RF-CAP-PRESSURE-GATE sid=%s display=%d reason=%s dirty=%.4f ema=%.4f delta=%.4f qDepth=%u "
                  "qAgeMs=%u slowEma=%u inFlight=%d inFlightAgeMs=%u inFlightBytes=%u lastBytes=%u maxMs=%lld",
                  t.targetId.c_str(), inst.displayIndex, gate.reason, in.dirty, in.ema, in.deltaEma, snap.pendingFrames,
                  snap.oldestPendingAgeMs, snap.sendUsEma, snap.inFlight ? 1 : 0, snap.inFlightAgeMs,
                  snap.inFlightBytes, snap.lastBytes, static_cast<long long>(rf_cap::stablePressureGateMaxNs() / kNsPerMs));
}

// One target's decision for this tick: the recovery windows, then (dynamic rate) the dirty
// controller's demand, the rate-factor cap, the still-UI hold and the sender-pressure gate, and
// last whether the content rate admits the frame.
PerTargetDecision decide(CaptureInstance& inst, UdpTarget& t, bool dynamic, bool& anyAdmitted) {
    // Counts each tick, admitted or not. encodePhase uses it as the picture's timestamp, so
    // skipped ticks leave gaps and the timestamps keep rising.
    t.tickCount.fetch_add(1);
    PerTargetDecision d;
    // One clock reading serves the whole decision, so no window can expire between two of the
    // tests below.
    d.source.nowNs = steadyNs();
    d.source.nominalFps = 60;
    // Read without clearing. If the frame is refused later in the tick, the request is still there
    // on the next one; only the worker consumes it.
    d.forceIdr = t.forceIdr.load();
    d.idrPriority = recoveryIdrPriorityEnabled() && d.source.nowNs < t.idrPriorityUntilNs.load();
    decideProtection(inst, t, d);
    // With a fixed rate each target is admitted here, and the target's own frame rate is enforced
    // later, in encodePhase.
    if (!dynamic) {
        d.result.admit = true;
        anyAdmitted = true;
        return d;
    }
    const uint32_t instanceFps = inst.fps.load();
    d.source.contentSeq = inst.contentSeq.load();
    // Compared with the sequence last handed to this target, not with the previous tick, so a
    // change that was skipped still counts as new on later ticks.
    d.source.contentChanged = d.source.contentSeq != t.contentFps.lastEncodedSeq;
    // A cadence of zero means the target has no limit of its own. With an instance rate of 60, a
    // cadence of 30 and a dirty demand of 12, the cap starts at 30 and ends at 12; without the
    // dirty controller it stays at 30.
    uint32_t capFps = t.cadenceFps ? t.cadenceFps : instanceFps;
    d.source.nominalFps = instanceFps;
    uint32_t demand = instanceFps;
    if (dynamicDirtyControllerEnabled()) {
        const float dirty = inst.policyDirty.load();
        demand = dirtyDemandFps(inst, t, d, dirty, capFps);
        capFps = std::min(capFps, demand);

        rf_cap::RfCapInput in;
        in.dirty = dirty;
        // These averages are read after dirtyDemandFps has updated them for this tick; building
        // the input before that call would feed the policies the previous tick's values.
        in.ema = t.dirtyDemand.ema;
        in.deltaEma = t.dirtyDemand.deltaEma;
        in.nowNs = d.source.nowNs;
        in.scroll = d.source.nowNs < t.scrollIntentUntilNs.load();
        updateRateFactorCap(inst, t, in);
        // The still-UI step runs before the pressure gate because it may raise d.forceIdr, and a
        // forced keyframe must not then be held. The gate also stands aside during the recovery
        // windows, which withhold frames by their own rules in encodePhase.
        if (!d.forceIdr) coalesceStableUi(inst, t, in, d);
        if (!d.forceIdr && !d.coalesceHold && !d.protectActive && !d.idrPriority) gateOnSenderPressure(inst, t, in, d);
    }
    // Kept for the periodic records, which run later in the tick and cannot see the decision.
    t.lastDemandFps = demand;
    t.lastEffectiveCapFps = capFps;
    d.result = decideContentDynamicFps(t.contentFps, d.source, capFps, d.forceIdr);
    t.lastContentReason = static_cast<uint32_t>(d.result.reason);
    // The baseline switch overrides the content rate only; the two holds can still refuse the
    // frame.
    if (safeBaselineEnabled()) d.result.admit = true;
    // Has to agree with the tests at the top of encodePhase: if this were stricter, a frame that
    // passes there would be lost because the phase is not entered at all. A forced keyframe inside
    // the priority window counts even when the content rate said no.
    anyAdmitted = anyAdmitted || (d.result.admit && !d.coalesceHold && !d.pressureHold) || (d.idrPriority && d.forceIdr);
    return d;
}

// The rate change the pending values ask of the encoder, given what it runs with now: a new rate
// or frame rate with no buffer configured re-derives the buffer as one frame's worth.
media::VideoRateChange planRateChange(uint32_t bitrate, uint32_t fps, int vbvKbit, int crfMax, int configuredVbvKbit,
                                      const media::VideoEncoderSettings& current) {
    media::VideoRateChange change;
    // The pending bitrate is in bits per second and the encoder's in kilobits: 6,000,000 becomes
    // 6000. Fields that are not set here stay as the encoder has them.
    if (bitrate) change.maxBitrateKbit = static_cast<int>(bitrate / 1000);
    if (fps) change.fps = fps;
    if (crfMax >= 0) change.crfMax = static_cast<float>(crfMax);
    // The frame rate after the change: the new one if given, else the current one, else 30 so that
    // the division below has a divisor.
    const uint32_t fpsNum = fps ? fps : current.fpsNum;
    const uint32_t F = fpsNum ? fpsNum : 30;
    // An explicit buffer size wins. Otherwise the buffer is derived only when the rate or frame
    // rate changes and no size is configured; a change of crfMax alone leaves it as it is.
    if (vbvKbit > 0) {
        change.vbvBufferKbit = vbvKbit;
    } else if ((bitrate || fps) && configuredVbvKbit <= 0) {
        const int maxBitrate = change.maxBitrateKbit.value_or(current.maxBitrateKbit);
        // One frame's share of the rate, rounded up: 6000 kbit at 60 fps gives 100, and 5000 at 60
        // gives 84. When only the frame rate changes, the encoder's current bitrate is used. The
        // floor of 1 keeps the buffer from becoming zero.
        change.vbvBufferKbit = std::max(1, static_cast<int>(std::ceil(static_cast<double>(maxBitrate) / F)));
    }
    return change;
}

// Applies the pending rate changes to the encoder before an encode.
void applyPendingChanges(CaptureInstance& inst, UdpTarget& t) {
    // Each exchange takes a value and empties its slot in one step, so a change stored meanwhile
    // by another thread is kept for the next encode. Zero means nothing pending, except for
    // crfMax, whose empty value is -1.
    const uint32_t b = t.pendingBitrate.exchange(0);
    const uint32_t f = t.pendingFps.exchange(0);
    const int v = t.pendingVbvKbit.exchange(0);
    const int c = t.pendingCrfMax.exchange(-1);
    if (!(b || f || v > 0 || c >= 0)) return;
    const media::VideoRateChange change = planRateChange(b, f, v, c, t.vbvKbit.load(), t.encoder->settings());
    // Only an explicitly requested buffer is recorded here, not one that planRateChange derived.
    if (v > 0) t.effectiveVbvKbit.store(v);
    const int rc = t.encoder->reconfigure(change);
    // Settings are read back after the call, so the log sets what was asked beside what the
    // encoder now runs with. A plain bitrate or frame-rate change that succeeds is logged only
    // with diagnostics on.
    if (rc < 0 || c >= 0 || rf_cap::encDiagEnabled()) {
        const media::VideoEncoderSettings a = t.encoder->settings();
        engineLog(inst.id,
                  "X264-RC-STATE sid=%s display=%d rc=%d set[br=%u fps=%u vbv=%d crfMax=%d] actual[br=%d fps=%u/%u vbv=%d "
                  "crf=%.1f crfMax=%.1f qpMax=%d]",
                  t.targetId.c_str(), inst.displayIndex, rc, b, f, v, c, a.maxBitrateKbit, a.fpsNum, a.fpsDen,
                  a.vbvBufferKbit, a.crf, a.crfMax, a.qpMax);
    }
}

// Whether a frame is withheld by recovery suppression (no forced keyframe pending).
bool suppressedByRecovery(CaptureInstance& inst, UdpTarget& t, const PerTargetDecision& d) {
    // A null phase means the frame may go. The text doubles as the label in the log.
    const char* phase = nullptr;
    bool protect = false;
    SenderSnapshot snap{};
    bool haveSnap = false;
    if (recoveryProtectV2Enabled() && d.protectActive) {
        protect = true;
        // Protection withholds ordinary frames both before the episode's keyframe and while it
        // settles. Frames with a forced keyframe never get here, since encodePhase tests that
        // first.
        phase = !d.protectIdrSent ? "pre-idr" : (d.protectSettle ? "settle" : nullptr);
    } else if (d.idrPriority) {
        snap = t.sender.snapshotNonDestructive();
        haveSnap = true;
        // The priority window alone withholds a frame only if the sender is behind: a queue age of
        // 12 ms with a send average of 1800 lets it pass, while an age of 31 ms or an average of
        // 3001 stops it.
        if (snap.oldestPendingAgeMs > 30 || snap.sendUsEma > 3000) phase = "rt7-legacy";
    }
    if (!phase) return false;
    if (protect) {
        const uint32_t suppressed = t.protectSuppressed.fetch_add(1) + 1;
        const int64_t last = t.protectLastSuppressLogNs.load();
        // The first suppression is logged at once, later ones at least 250 ms apart; each line
        // carries the running count, so the frames between two lines are not lost from the record.
        if (last == 0 || d.source.nowNs - last >= kSuppressLogSpacingNs) {
            t.protectLastSuppressLogNs.store(d.source.nowNs);
            const auto s = t.sender.snapshotNonDestructive();
            protectLog("[%d] RECOVERY-PROTECT p-suppress sid=%s display=%d seq=%u phase=%s qAgeMs=%u slowEma=%u suppressed=%u",
                       inst.id, t.targetId.c_str(), inst.displayIndex, t.protectSeq.load(), phase, s.oldestPendingAgeMs,
                       s.sendUsEma, suppressed);
        }
    } else {
        if (!haveSnap) snap = t.sender.snapshotNonDestructive();
        protectLog("[%d] RECOVERY-PFRAME-SUPPRESS sid=%s qAgeMs=%u slowEma=%u untilNs=%lld", inst.id, t.targetId.c_str(),
                   snap.oldestPendingAgeMs, snap.sendUsEma, static_cast<long long>(t.idrPriorityUntilNs.load()));
    }
    return true;
}

// Whether the target can take a frame now: encoder open, not paused, a destination and a socket.
// targetsMutex held.
bool canEncode(const UdpTarget& t) {
    // Asked twice for each frame: at hand-over in encodePhase and again when the worker starts the
    // job, since the answer can change in between.
    return t.encoder && t.encoderReady && !t.paused.load() && t.sendState.hasDestination.load() &&
           t.sendState.socket.load() >= 0;
}

// Encodes the frame for one target (encode worker) and queues what the encoder returned. The
// encoder runs with no lock held; what follows it runs under targetsMutex, as the tick's state
// (the keyframe reason, the protection record) is shared with the API threads under it.
void encodeFor(CaptureInstance& inst, UdpTarget& t, const EncodeJob& job) {
    // The job owns a reference to the frame, so the planes stay valid through the encode even if
    // the capture has moved on to a newer frame.
    const platform::Nv12Frame& frame = *job.frame;
    applyPendingChanges(inst, t);

    // Taking and clearing the request in one step means one raised during the encode is not wiped
    // out; it stays set for a later tick.
    bool idr = t.forceIdr.exchange(false);
    const bool forced = idr;
    // The sender's request is looked at only when no keyframe is forced, and is taken only then;
    // beside a forced one it stays pending.
    if (!idr && t.sendState.keyframeNeeded.exchange(false)) {
        const int64_t now = steadyNs();
        // The first request passes at once. With the last one granted at 1000 ms, a request at
        // 1300 ms is put back and one at 1500 ms is granted.
        if (t.lastSkipIdrNs == 0 || now - t.lastSkipIdrNs >= kSkipIdrSpacingNs) {
            const double elapsedMs = t.lastSkipIdrNs ? (now - t.lastSkipIdrNs) / 1e6 : 0.0;
            t.lastSkipIdrNs = now;
            engineLog(inst.id, "IDR-RECOVERY after skip (target=%s elapsed=%.0fms)", t.targetId.c_str(), elapsedMs);
            idr = true;
        } else {
            t.sendState.keyframeNeeded.store(true);  // retried on a later tick
        }
    }
    // The picture only points into the captured frame; the planes are not copied here.
    media::Nv12Input picture;
    picture.y = frame.y();
    picture.uv = frame.uv();
    picture.strideY = frame.strideY();
    picture.strideUV = frame.strideUV();
    picture.pts = job.pts;
    picture.keyframe = idr;
    const int64_t encodeStart = steadyNs();
    const media::EncodedUnit unit = t.encoder->encode(picture);
    // Added before the lock is taken, so the encode statistics do not include time spent waiting
    // for targetsMutex.
    inst.encodeTimes.add(steadyNs() - encodeStart);

    std::lock_guard<std::mutex> lock(inst.targetsMutex);
    if (!unit.empty()) {
        const uint8_t* au = unit.data;
        const size_t bytes = unit.size;
        // The type is read from the bytes, not from what was asked for: the encoder may emit a
        // keyframe unasked, and the accounting below has to follow what viewers will receive.
        const bool key = containsIdr(au, bytes);
        const double timeMs = mediaMs();
        inst.encodedFrames.fetch_add(1);
        if (key) inst.keyframes.fetch_add(1);
        if (rf_cap::encDiagEnabled()) {
            const media::VideoEncoderSettings a = t.encoder->settings();
            engineLog(inst.id,
                      "ENC-DIAG sid=%s display=%d type=%s size=%uB crfAvg=%.2f policyCrfMax=%d actualCrf=%.1f "
                      "actualCrfMax=%.1f actualVbv=%dkbit actualBr=%dkbit qpMax=%d dirty=%.4f rfMode=%s",
                      t.targetId.c_str(), inst.displayIndex, key ? "I" : "P", static_cast<unsigned>(bytes), unit.crfAvg,
                      t.rfCap.mode == rf_cap::kModeMotion ? rf_cap::motionCrfMax() : rf_cap::stableCrfMax(), a.crf,
                      a.crfMax, a.vbvBufferKbit, a.maxBitrateKbit, a.qpMax, inst.policyDirty.load(),
                      modeName(t.rfCap.mode));
        }
        const uint16_t w = static_cast<uint16_t>(inst.encodeWidth), h = static_cast<uint16_t>(inst.encodeHeight);
        if (key) {
            const int64_t now = steadyNs();
            // Worked out before the priority window is cleared below; the other way round, a
            // keyframe that answers that window would be queued without its recovery mark.
            const bool recovery = now < t.protectUntilNs.load() || now < t.idrPriorityUntilNs.load();
            t.sender.queueFrame(au, bytes, true, w, h, timeMs, 0, recovery, 0, 0, 0, 0, 0, 0, frame.captureNs);
            // A moved-from string has an unspecified value, hence the explicit clear: the next
            // keyframe must not report this reason again.
            std::string reason = std::move(t.idrReason);
            t.idrReason.clear();
            // A keyframe ends the priority window early, whatever asked for it, so ordinary frames
            // are no longer withheld for it.
            if (t.idrPriorityUntilNs.load() != 0) t.idrPriorityUntilNs.store(0);
            // Only the first keyframe of an open episode is recorded. This moves the episode from
            // its pre-keyframe phase to settling, which decideProtection sees on the next tick.
            if (recoveryProtectV2Enabled() && t.protectUntilNs.load() != 0 && t.protectIdrSentNs.load() == 0) {
                t.protectIdrSentNs.store(now);
                t.protectIdrBytes = static_cast<uint32_t>(bytes);
                protectLog("[%d] RECOVERY-PROTECT idr-fired sid=%s display=%d seq=%u bytes=%u", inst.id, t.targetId.c_str(),
                           inst.displayIndex, t.protectSeq.load(), static_cast<unsigned>(bytes));
            }
            // Keyframes without a recorded reason are not reported. The event waits in
            // firedEvents, guarded by targetsMutex, until a tick collects it and calls the hook on
            // its own thread.
            if (!reason.empty()) inst.firedEvents.push_back({t.targetId, static_cast<uint32_t>(bytes), std::move(reason)});
        } else {
            t.sender.queueFrame(au, bytes, false, w, h, timeMs, 0, false, 0, 0, 0, 0, 0, 0, frame.captureNs);
        }
    } else if (forced) {
        // Nothing came out (the encoder may hold the picture back): the keyframe, asked for with
        // or without a reason, is tried again on the next tick.
        t.forceIdr.store(true);
    }
}

// One job of a target's encode worker: the instance is locked for the job only, and a gone or
// stopping capture drops it.
void runEncodeJob(const std::weak_ptr<CaptureInstance>& weak, UdpTarget& t, const EncodeJob& job) {
    // The worker holds only a weak reference between jobs; this one keeps the instance alive until
    // the job returns.
    const auto inst = weak.lock();
    if (!inst || !inst->running.load() || !job.frame) return;
    {
        // Checked again here: a pause or a lost destination after the hand-over counts as before it.
        std::lock_guard<std::mutex> lock(inst->targetsMutex);
        if (!canEncode(t)) return;
        ++t.framesSubmitted;
    }
    // Called after the block above has released targetsMutex: encodeFor locks it again itself, and
    // a std::mutex locked twice by one thread deadlocks.
    encodeFor(*inst, t, job);
}

// Runs at hand-over rather than after the encode, so the next tick does not take the same content
// for new while the worker is still busy.
void advanceContentState(UdpTarget& t, const PerTargetDecision& d) {
    t.contentFps.lastEncodeNs = d.source.nowNs;
    // A sequence of zero means no content has been numbered yet, and the last encoded sequence is
    // then left alone.
    if (d.source.contentSeq) t.contentFps.lastEncodedSeq = d.source.contentSeq;
    // Counts the frame under the reason that admitted it. One that got through only because of the
    // baseline switch keeps its skip reason and falls to the default, so it is not counted here.
    switch (d.result.reason) {
        case ContentFpsReason::Keyframe: ++t.contentFps.keyframeBypasses; break;
        case ContentFpsReason::Content: ++t.contentFps.contentEncodes; break;
        case ContentFpsReason::IdleKeepalive:
            t.contentFps.lastKeepaliveNs = d.source.nowNs;
            ++t.contentFps.idleKeepalives;
            break;
        default: break;
    }
}

// Runs under the targetsMutex that frameTick holds. The tests go from the target's own rate,
// through recovery suppression, to the sender's admission; the first that refuses ends the
// target's turn for this tick.
void encodePhase(CaptureInstance& inst, const std::vector<PerTargetDecision>& decisions, bool dynamic,
                 const platform::FramePtr& frame) {
    const uint32_t instanceFps = inst.fps.load();
    for (size_t i = 0; i < decisions.size() && i < inst.targets.size(); ++i) {
        UdpTarget& t = *inst.targets[i];
        const PerTargetDecision& d = decisions[i];
        if (dynamic) {
            // A forced keyframe inside the priority window goes on even when the content rate
            // refused the frame.
            if (!(d.result.admit || (d.idrPriority && d.forceIdr))) continue;
            if ((d.coalesceHold || d.pressureHold) && !d.forceIdr) continue;
        } else if (!d.forceIdr && t.cadenceFps >= 1 && t.cadenceFps < instanceFps) {
            const int64_t now = steadyNs();
            // At a cadence of 25 the spacing is 40 ms: ticks 17 and 33 ms after the last admitted
            // one are skipped, the one at 50 ms passes.
            if (t.lastCadenceAdmitNs != 0 && now - t.lastCadenceAdmitNs < 1'000'000'000LL / t.cadenceFps) {
                t.cadenceSkips.fetch_add(1);
                continue;
            }
            // Stamped before the remaining tests, so a frame they refuse still uses up its slot.
            // Forced keyframes bypass this branch and do not move the stamp.
            t.lastCadenceAdmitNs = now;
        }
        if (!d.forceIdr && suppressedByRecovery(inst, t, d)) continue;
        // Applies to forced keyframes too. Nothing is lost by refusing one: the target's forceIdr
        // flag stays set because no worker has taken it.
        if (t.sender.checkAdmission() != AsyncFrameSender::AdmissionCause::Admit) {
            t.preEncodeSkips.fetch_add(1);
            continue;
        }
        // The worker encodes and sends on its own thread; a frame it has not started yet is
        // replaced by this one.
        if (canEncode(t)) t.encodeWorker.submit(EncodeJob{frame, static_cast<int64_t>(t.tickCount.load())});
        if (dynamic) advanceContentState(t, d);
    }
}

// Turns two readings of a running counter into a rate: from 70 to 130 over 5 seconds is 12 per
// second. An empty window gives 0 instead of a division by zero.
double rate(uint64_t now, uint64_t then, double seconds) {
    return seconds > 0 ? static_cast<double>(now - then) / seconds : 0.0;
}

void oneSecondRecord(CaptureInstance& inst, int64_t tickTime) {
    if (!dynamicFpsDebug1sEnabled() || tickTime - inst.debugWindowStartNs < 1'000'000'000) return;
    // The real length of the window, which can exceed one second because ticks decide when it
    // closes. It must be read before the start is moved.
    const double sec = (tickTime - inst.debugWindowStartNs) / 1e9;
    inst.debugWindowStartNs = tickTime;
    std::lock_guard<std::mutex> lock(inst.targetsMutex);
    for (auto& tp : inst.targets) {
        UdpTarget& t = *tp;
        const auto& c = t.contentFps;
        const auto& w = c.window1sStart;
        engineLog(inst.id,
                  "DYNAMIC-FPS-1S sid=%s display=%d dirtyInput=%.4f demandFps=%u effectiveCap=%u encodedFps=%.1f "
                  "capSkipFps=%.1f dupSkipFps=%.1f fullRatePassFps=%.1f keyBypassFps=%.1f contentChangedFps=%.1f",
                  t.targetId.c_str(), inst.displayIndex, t.dirtyDemand.lastDirtyInput, t.lastDemandFps,
                  t.lastEffectiveCapFps,
                  rate(c.contentEncodes + c.idleKeepalives, w.contentEncodes + w.idleKeepalives, sec),
                  rate(c.capSkips, w.capSkips, sec), rate(c.duplicateSkips, w.duplicateSkips, sec),
                  rate(c.fullRatePasses, w.fullRatePasses, sec), rate(c.keyframeBypasses, w.keyframeBypasses, sec),
                  rate(c.contentEncodes, w.contentEncodes, sec));
        // The counters run on and are not reset; this snapshot is the base that the next window's
        // rates are measured from.
        t.contentFps.window1sStart = snapshotCounters(t.contentFps);
    }
}

// Picks one label for the summary line, first match first. Refusals by the sender win if the
// dynamic rate itself skipped less than one frame per second; after that the smoothed demand
// grades the activity, so 0.3 with dirt present reads dirty-video and 0.6 reads dirty-motion.
const char* sumReason(const UdpTarget& t, float dirtyRatio, double encodedFps, double dynamicSkipFps, uint32_t skipGrowth) {
    if (skipGrowth > 0 && dynamicSkipFps < 1.0) return "pressure-sender";
    const bool dirt = t.dirtyDemand.lastDirtyInput > 0 || dirtyRatio > 0;
    if (encodedFps > 3.5 || dirt) {
        if (t.dirtyDemand.demandEma >= 0.6 && dirt) return "dirty-motion";
        if (t.dirtyDemand.demandEma >= 0.15 && dirt) return "dirty-video";
        if (t.dirtyDemand.ema > envDirtyNoiseFloor()) return "dirty-low";
        return "dirty-idle";
    }
    return "dirty-decay-idle";
}

void fiveSecondRecords(CaptureInstance& inst, int64_t tickTime, bool dynamic) {
    if (tickTime - inst.statsWindowStartNs < 5'000'000'000LL) return;
    const double sec = (tickTime - inst.statsWindowStartNs) / 1e9;
    // Counts ticks that had a frame to offer, new content or not: 300 of them in 5 seconds give
    // 60.
    inst.statsFps.store(static_cast<float>(inst.ticksWithFrame / sec));
    inst.ticksWithFrame = 0;
    inst.statsWindowStartNs = tickTime;
    // A window without a completed tick keeps the earlier averages, and the division is avoided.
    if (inst.tickCount) {
        inst.avgTickMs.store(static_cast<float>(inst.tickMsSum / inst.tickCount));
        inst.maxTickMs.store(static_cast<float>(inst.tickMsMax));
    }
    inst.tickMsSum = inst.tickMsMax = 0.0;
    inst.tickCount = 0;
    const EncodeTimeWindow::Summary encode = inst.encodeTimes.close();
    // A window with no encode keeps the last figure: an idle screen has not made the encoder faster.
    if (encode.count) {
        inst.avgEncodeMs.store(static_cast<float>(encode.meanMs));
        inst.maxEncodeMs.store(static_cast<float>(encode.maxMs));
    }
    engineLog(inst.id, "FPS=%.1f encode=%.1fms content=%u skip=%u kf=%u", inst.statsFps.load(), inst.avgEncodeMs.load(),
              inst.contentFrames.load(), 0u, inst.keyframes.load());
    if (!dynamic) return;
    engineLog(inst.id, "SCK-CONTENT scope=capture contentSeq=%llu sourceContent=%llu idleAttempts=%llu dynamic=1",
              static_cast<unsigned long long>(inst.contentSeq.load()),
              static_cast<unsigned long long>(inst.sourceContentFrames.load()),
              static_cast<unsigned long long>(inst.idleAttempts.load()));
    const float dirtyRaw = inst.dirtyRatio.load();
    std::lock_guard<std::mutex> lock(inst.targetsMutex);
    for (auto& tp : inst.targets) {
        UdpTarget& t = *tp;
        auto& c = t.contentFps;
        const auto& w = c.window5sStart;
        const double encoded = rate(c.contentEncodes + c.idleKeepalives, w.contentEncodes + w.idleKeepalives, sec);
        const double keyBypass = rate(c.keyframeBypasses, w.keyframeBypasses, sec);
        const double dynSkip = rate(c.duplicateSkips + c.capSkips, w.duplicateSkips + w.capSkips, sec);
        const uint32_t skips = t.preEncodeSkips.load();
        // Growth since the last record. Both values are unsigned, so the difference stays right
        // even if the counter wraps.
        const uint32_t skipGrowth = skips - t.preEncodeSkipsAtWindow;
        const uint32_t reason = t.lastContentReason;
        engineLog(inst.id,
                  "SCK-CONTENT scope=target sid=%s schedulerCap=%u lastDemandFps=%u lastEffectiveCap=%u encodedFps=%.1f "
                  "keyBypassFps=%.1f dynamicSkipFps=%.1f contentEnc=%llu idleKeepalive=%llu dupSkip=%llu capSkip=%llu "
                  "keyBypass=%llu preEncodeSkip=%u reason=%s dynamic=1",
                  t.targetId.c_str(), t.cadenceFps, t.lastDemandFps, t.lastEffectiveCapFps, encoded, keyBypass, dynSkip,
                  static_cast<unsigned long long>(c.contentEncodes), static_cast<unsigned long long>(c.idleKeepalives),
                  static_cast<unsigned long long>(c.duplicateSkips), static_cast<unsigned long long>(c.capSkips),
                  static_cast<unsigned long long>(c.keyframeBypasses), skips,
                  reason > 5 ? "?" : contentFpsReasonName(static_cast<ContentFpsReason>(reason)));
        c.lastEncodedFps = static_cast<uint32_t>(std::lround(encoded));
        // Time since the dirty controller last saw activity; -1 stands for none so far.
        const int64_t holdAgeMs = t.dirtyDemand.lastActiveNs ? (tickTime - t.dirtyDemand.lastActiveNs) / kNsPerMs : -1;
        engineLog(inst.id,
                  "DYNAMIC-FPS-SUM sid=%s display=%d nominal=%u lastControllerDirtyInput=%.4f dirtyRawNow=%.4f "
                  "dirtyEma=%.4f dirtyDeltaEma=%.4f demand=%.3f lastDemandFps=%u schedulerCap=%u lastEffectiveCap=%u "
                  "encodedFps=%.1f keyBypassFps=%.1f fullRatePassFps=%.1f capSkipFps=%.1f capSkipSubNominalFps=%.1f "
                  "capSkipFullRateFps=%.1f dynamicSkipFps=%.1f holdAgeMs=%lld reason=%s",
                  t.targetId.c_str(), inst.displayIndex, inst.fps.load(), t.dirtyDemand.lastDirtyInput, dirtyRaw,
                  t.dirtyDemand.ema, t.dirtyDemand.deltaEma, t.dirtyDemand.demandEma, t.lastDemandFps, t.cadenceFps,
                  t.lastEffectiveCapFps, encoded, keyBypass, rate(c.fullRatePasses, w.fullRatePasses, sec),
                  rate(c.capSkips, w.capSkips, sec), rate(c.capSkipsSubNominal, w.capSkipsSubNominal, sec), 0.0, dynSkip,
                  static_cast<long long>(holdAgeMs), sumReason(t, dirtyRaw, encoded, dynSkip, skipGrowth));
        // Flags a disagreement: the capture's current dirty ratio is clearly up, yet the
        // controller last worked with almost nothing and asks for 5 fps or less. Ratios of 0.2 raw
        // and 0.0 input at a demand of 5 would be logged.
        if (dirtyRaw >= 0.1f && t.dirtyDemand.lastDirtyInput < 0.01 && t.lastDemandFps <= 5)
            engineLog(inst.id,
                      "DYNAMIC-FPS-DIRTY-LATCH-MISS sid=%s display=%d dirtyRawNow=%.4f dirtyInput=%.4f demandFps=%u "
                      "effectiveCap=%u encodedFps=%.1f reason=%s",
                      t.targetId.c_str(), inst.displayIndex, dirtyRaw, t.dirtyDemand.lastDirtyInput, t.lastDemandFps,
                      t.lastEffectiveCapFps, encoded, reason > 5 ? "?" : contentFpsReasonName(static_cast<ContentFpsReason>(reason)));
        const auto snap = t.sender.snapshotNonDestructive();
        engineLog(inst.id, "CAPTURE-ADMISSION-SUM sid=%s display=%d acceptedFps=%.1f preEncodeSkipFps=%.1f qAgeMs=%u slowEmaUs=%u",
                  t.targetId.c_str(), inst.displayIndex, encoded, skipGrowth / sec, snap.oldestPendingAgeMs, snap.sendUsEma);
        // Moved only after the lines above have used the old base; sooner, their rates would come
        // out as zero.
        c.window5sStart = snapshotCounters(c);
        t.preEncodeSkipsAtWindow = skips;
    }
}

}  // namespace

// The closure must not own the instance: the instance holds the target, the target its worker and
// the worker this closure, so a shared pointer would keep all of them alive. Since a running job
// takes targetsMutex and stopping the worker joins it, a caller that stops a worker while holding
// that mutex would deadlock.
void startEncodeWorker(const std::shared_ptr<CaptureInstance>& instance, UdpTarget& target) {
    std::weak_ptr<CaptureInstance> weak = instance;
    // Copied so that the fault handler can name the capture without having to lock the instance.
    const int captureId = instance->id;
    UdpTarget* t = &target;  // the worker is the target's member: it never outlives it
    target.encodeWorker.start([weak, t](EncodeJob& job) { runEncodeJob(weak, *t, job); },
                              [captureId, t] { engineLog(captureId, "Encode for target %s threw", t->targetId.c_str()); });
}

void frameTick(CaptureInstance& inst) {
    if (!inst.running.load()) return;
    platform::FramePtr frame;
    {
        // Held just long enough to copy the pointer, so a thread that needs frameMutex to publish
        // a frame does not wait for the whole tick. The tick then works with this one frame for
        // all targets.
        std::lock_guard<std::mutex> lock(inst.frameMutex);
        frame = inst.latestFrame;
    }
    if (!frame) return;
    const int64_t tickTime = steadyNs();
    ++inst.ticksWithFrame;
    inst.lastTickNs = tickTime;
    const bool dynamic = dynamicFpsEnabled();
    std::vector<IdrFireEvent> fired;
    const int64_t workStart = steadyNs();
    {
        std::lock_guard<std::mutex> lock(inst.targetsMutex);
        std::vector<PerTargetDecision> decisions;
        decisions.reserve(inst.targets.size());
        bool anyAdmitted = false;
        // All targets are decided before any frame is handed over, so encodePhase can be skipped
        // when nobody takes the frame.
        for (auto& t : inst.targets) decisions.push_back(decide(inst, *t, dynamic, anyAdmitted));
        if (anyAdmitted) {
            encodePhase(inst, decisions, dynamic, frame);
        } else if (dynamic) {
            // A tick on which no target wanted the frame, reported as idleAttempts in the
            // five-second record.
            inst.idleAttempts.fetch_add(1);
        }
        // Taken out under the lock and reported after it, so a hook that calls back into code
        // needing targetsMutex does not deadlock. With no hook installed, the events are dropped.
        fired.swap(inst.firedEvents);
        // The recording is offered the frame on each tick that has one, whether or not a viewer
        // target was admitted.
        if (inst.recording) offerRecordingFrame(*inst.recording, frame, tickTime);
    }
    if (inst.callbacks.onIdrFired) {
        for (const auto& e : fired) {
            // The timer thread is ours, but a throwing hook must not end the capture's ticking.
            try {
                inst.callbacks.onIdrFired(e.targetId, e.bytes, e.reason);
            } catch (...) {
                engineLog(inst.id, "onIdrFired hook threw for target %s", e.targetId.c_str());
            }
        }
    }
    // Covers the decisions, the hand-over, the recording offer and the hooks, including any wait
    // for targetsMutex. Encoding is not in it, as that happens on the workers.
    const double ms = (steadyNs() - workStart) / 1e6;
    inst.tickMsSum += ms;
    inst.tickMsMax = std::max(inst.tickMsMax, ms);
    ++inst.tickCount;
    // Gives up the tick's reference before the logging, so the frame's buffer is not held longer
    // than needed.
    frame.reset();
    // Both records lock targetsMutex themselves and so have to stay outside the locked block
    // above.
    oneSecondRecord(inst, tickTime);
    fiveSecondRecords(inst, tickTime, dynamic);
}

}  // namespace quorvin::capture
