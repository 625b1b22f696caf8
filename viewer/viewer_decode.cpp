// The primary display's decode stage: the decode queue filled by the receive thread, the decode
// thread's await-keyframe rules, decoder (re)configuration from the keyframe's parameter sets,
// resync after repeated failures, and the hand-over to the render queue.
#include <algorithm>
#include <chrono>

#include "base/logger.h"
#include "base/clock.h"
#include "transport/frame_sender.h"
#include "viewer/video_pipeline.h"
#include "viewer/viewer_controller.h"

namespace vv = quorvin::viewer_video;

namespace {

constexpr const char* kTag = "Viewer";
// Upper bound on one wait for a frame. The loop re-checks running and videoPaused at least this
// often even if a wake-up is missed.
constexpr int64_t kDecodeWaitMs = 10;
constexpr int64_t kPauseRedrawMs = 100;
constexpr int64_t kAkfRetrySpacingMs = 2000;
constexpr int64_t kSoftResyncCooldownMs = 500;
constexpr int64_t kSoftBacklogLogSpacingMs = 1001;

// Queue stamps, retry timers and cooldowns all use this one clock, so their values can be
// subtracted from each other.
int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }

// Process-wide diagnostics, as the decode lines have always been counted.
std::atomic<int> gPushCount{0};
// Counts decode attempts, failures included, whereas gOutputCount counts only pictures handed to
// the render queue.
std::atomic<int> gDecodeCount{0};
std::atomic<int64_t> gFirstDecodeMs{0};
std::atomic<int> gOutputCount{0};
std::atomic<int> gPixLogged{0};

// Running totals for the periodic decode summary. They cover the frames since the last summary
// line and go back to zero when the next one is logged; the mutex guards all the fields together.
struct DecodeStats {
    std::mutex mutex;
    int64_t windowStartMs = 0;
    int frames = 0;
    double bytes = 0;
    double decodeMs = 0;
};
DecodeStats& decodeStats() {
    static DecodeStats s;
    return s;
}

}  // namespace

// ---- the queue -----------------------------------------------------------------------------

void ViewerController::pushFrame(std::vector<uint8_t>&& data, bool keyframe, int width, int height,
                                 uint16_t wireSeq, double hostTimeMs) {
    const int count = gPushCount.load();
    if (count < 5) {
        Logger::log(LogLevel::Basic, kTag, "pushFrame %d: %zu bytes, kf=%d, %dx%d", count, data.size(),
                    keyframe ? 1 : 0, width, height);
    }
    ++gPushCount;
    const int64_t now = nowMs();
    // Taken now because data is moved into the queue below, while the trace line after the push
    // still needs the size.
    const size_t bytes = data.size();
    auto& akf = awaitKeyframe;

    if (!quorvin::viewer_presentation::h264QueueV2Enabled()) {
        // Legacy queue: at most four frames wait before the new one; an overflow runs a resync
        // episode.
        std::lock_guard<std::mutex> lock(decode.mutex);
        size_t removed = 0;
        // The trim runs before the push, so the queue can briefly hold one frame more than the
        // limit. That extra frame is what the next push counts as an overflow if the decode thread
        // has not caught up.
        while (decodeQueue.size() > vv::kLegacyQueueKeep) {
            decodeQueue.pop_front();
            ++media.framesDropped;
            ++removed;
        }
        if (removed > 0) {
            // An overflow during a running episode, or within the cooldown after one, belongs to
            // the same trouble. It is counted and does not open a new episode, so a long stall
            // does not send one keyframe request per pushed frame.
            if (akf.softResyncActive.load() || now < akf.softResyncCooldownUntilMs.load()) {
                ++akf.softResyncOverflows;
                ++akf.softResyncDrops;
                if (akf.awaiting.load()) {
                    Logger::log(LogLevel::Basic, kTag, "SOFT_RESYNC_SUPPRESS qDepth=%zu overflows=%d drops=%d elapsed=%lldms",
                                decodeQueue.size(), akf.softResyncOverflows.load(), akf.softResyncDrops.load(),
                                static_cast<long long>(now - akf.softResyncStartMs.load()));
                } else {
                    // The keyframe has already ended the wait, yet the queue overflowed again. The
                    // dropped frames may be references for later P frames, so the wait is armed
                    // again and one more keyframe is requested.
                    akf.awaiting = true;
                    akf.startMs = now;
                    akf.skippedP = 0;
                    requestKeyframe(-1, "queue-overflow-rearm");
                    Logger::log(LogLevel::Basic, kTag,
                                "SOFT_RESYNC_REARM qDepth=%zu overflows=%d drops=%d — awaiting keyframe (cooldown overflow)",
                                decodeQueue.size(), akf.softResyncOverflows.load(), akf.softResyncDrops.load());
                }
            } else {
                // First overflow outside any episode. The P frames that follow depend on frames
                // just thrown away, so decodeFrame must skip them until a keyframe arrives; the
                // start time feeds the recovery log.
                akf.softResyncActive = true;
                akf.softResyncStartMs = now;
                akf.softResyncOverflows = 1;
                akf.softResyncDrops = 1;
                akf.awaiting = true;
                akf.startMs = now;
                akf.skippedP = 0;
                Logger::log(LogLevel::Basic, kTag,
                            "SOFT_RESYNC_REQUEST reason=queue_overflow qDepth=%zu drops=1 decoderCfg=%d — awaiting keyframe",
                            decodeQueue.size(), decoderConfigured ? 1 : 0);
                requestKeyframe(-1, "queue-overflow");
            }
        }
        // Published before the push, so it counts the frames already waiting and leaves out the
        // new one. The V2 branch publishes after its push.
        media.decodeQueueDepth = static_cast<uint32_t>(decodeQueue.size());
        decodeQueue.push_back(DecodeFrame{std::move(data), keyframe, width, height, now, 0, wireSeq, hostTimeMs});
        if (quorvin::frame_lifecycle::enabled()) {
            Logger::log(LogLevel::Basic, kTag,
                        "FLT-VIEW-QUEUE display=primary wireSeq=%u localSeq=0 type=%s bytes=%zu qDepth=%zu oldestAgeMs=0 "
                        "legacy=1",
                        wireSeq, frameType(keyframe), bytes, decodeQueue.size());
        }
        decode.cv.notify_all();
        return;
    }

    // V2 fast drop: while a keyframe is awaited, P frames never reach the queue.
    if (akf.awaiting.load() && !keyframe) {
        ++akf.skippedP;
        const int64_t last = akf.lastRetryMs.load();
        // Zero means no retry has been sent yet, so the first dropped P frame asks for a keyframe
        // at once. Later ones ask only after the spacing has passed, however many P frames arrive
        // in between.
        if (last == 0 || now - last > vv::kAwaitRetrySpacingMs) {
            int32_t reason = akf.reason.load();
            // The wait may have been armed without a reason code, as decodeFrame does when it
            // meets a P frame it cannot use. The request still needs a name, so the manual one is
            // used.
            if (reason == 0) reason = kAwaitReasonManual;
            requestKeyframe(-1, awaitKeyframeReasonName(reason));
            akf.lastRetryMs = now;
            Logger::log(LogLevel::Basic, kTag, "PRIMARY-AWAIT-RETRY reason=%s skippedP=%d", awaitKeyframeReasonName(reason),
                        akf.skippedP.load());
        }
        return;
    }

    bool raceDrop = false;
    size_t size = 0;
    int64_t age = 0;
    uint64_t localSeq = 0;
    vv::Backlog backlog = vv::Backlog::None;
    vv::TrimOutcome trim;
    size_t sizeBefore = 0;
    {
        std::lock_guard<std::mutex> lock(decode.mutex);
        // The decode thread can start a wait between the first check and this lock. Without the
        // second test a P frame with no usable reference would enter the queue.
        if (akf.awaiting.load() && !keyframe) {
            ++akf.skippedP;
            raceDrop = true;
        } else {
            // Numbered under the lock, so the sequence follows queue order. Dropped frames use no
            // number, and the first queued frame gets 1; the legacy branch stores 0 instead.
            localSeq = ++akf.localSeq;
            decodeQueue.push_back(DecodeFrame{std::move(data), keyframe, width, height, now, localSeq, wireSeq, hostTimeMs});
            size = decodeQueue.size();
            // The new frame is already in the queue, so front() exists. The age is that of the
            // oldest waiting frame, clamped to zero because now was read before the lock was
            // taken.
            age = std::max<int64_t>(0, now - decodeQueue.front().enqueuedMs);
            backlog = vv::classifyBacklog(size, age);
            if (backlog == vv::Backlog::Hard) {
                sizeBefore = size;
                trim = vv::trimHardBacklog(decodeQueue);
                media.framesDropped += static_cast<uint32_t>(trim.removed);
                // Trimming breaks the reference chain. The poisoned flag makes decodeFrame discard
                // P frames, and the awaiting flag makes pushFrame refuse new ones. Both are set
                // under the queue lock, together with the trim, and stay set until a keyframe has
                // really been decoded.
                akf.decoderPoisoned = true;
                akf.awaiting = true;
                akf.startMs = now;
                akf.skippedP = 0;
                akf.reason = 7;
            }
        }
        media.decodeQueueDepth = static_cast<uint32_t>(decodeQueue.size());
    }
    // Notified after the lock is released, so the woken decode thread does not have to wait for
    // it.
    decode.cv.notify_all();
    if (raceDrop) {
        Logger::log(LogLevel::Basic, kTag, "PRIMARY dropped non-keyframe under awaiting race guard (V2)");
    }
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag,
                    "FLT-VIEW-QUEUE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qDepth=%d oldestAgeMs=%lld "
                    "soft=%d hard=%d",
                    wireSeq, static_cast<unsigned long long>(localSeq), frameType(keyframe), bytes,
                    static_cast<int>(size), static_cast<long long>(age), backlog != vv::Backlog::None ? 1 : 0,
                    backlog == vv::Backlog::Hard ? 1 : 0);
    }
    if (raceDrop) return;
    // Each push that finds a backlog moves the deadline forward, so the pressure state runs out by
    // itself once pushes stop finding one.
    if (backlog != vv::Backlog::None) localPressureUntilMs = now + vv::kLocalPressureMs;
    if (backlog == vv::Backlog::Hard) {
        // If the trim found a keyframe, the decoder can recover from that one and no request is
        // sent. Otherwise one must come from the host, under the same lastRetryMs spacing as the
        // retries for dropped P frames.
        if (!trim.keyframeFound) {
            const int64_t last = akf.lastRetryMs.load();
            if (last == 0 || now - last > vv::kAwaitRetrySpacingMs) {
                requestKeyframe(-1, "viewer-h264-backlog-hard");
                akf.lastRetryMs = now;
            }
            Logger::log(LogLevel::Basic, kTag,
                        "PRIMARY-VIEWER-PRESENTATION hard-backlog-flush qSize=%d ageMs=%lld flushed=%d reason=%s",
                        static_cast<int>(sizeBefore), static_cast<long long>(age), static_cast<int>(trim.removedP),
                        "viewer-h264-backlog-hard");
        } else {
            Logger::log(LogLevel::Basic, kTag,
                        "PRIMARY-VIEWER-PRESENTATION hard-backlog-trim-to-keyframe qSize=%d ageMs=%lld flushed=%d "
                        "(decoder poisoned)",
                        static_cast<int>(sizeBefore), static_cast<long long>(age), static_cast<int>(trim.removedP));
        }
    } else if (backlog == vv::Backlog::Soft) {
        // Kept per calling thread, so it needs no lock. It limits only the log line; the pressure
        // deadline above is still extended on every push.
        thread_local int64_t lastSoftLogMs = 0;
        if (lastSoftLogMs == 0 || now - lastSoftLogMs >= kSoftBacklogLogSpacingMs) {
            lastSoftLogMs = now;
            Logger::log(LogLevel::Basic, kTag,
                        "PRIMARY-VIEWER-PRESENTATION soft-backlog qSize=%d ageMs=%lld localPressure=1 reason=%s",
                        static_cast<int>(size), static_cast<long long>(age), "viewer-h264-backlog-soft");
        }
    }
}

// ---- the decode thread ---------------------------------------------------------------------

void ViewerController::decodeLoop() {
    // Starts at the current time, so the first akf-retry request comes no sooner than two seconds
    // after the thread starts.
    int64_t akfTimerMs = nowMs();
    while (running.load()) {
        std::optional<DecodeFrame> frame;
        {
            std::unique_lock<std::mutex> lock(decode.mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDecodeWaitMs);
            decode.cv.wait_until(lock, deadline, [this] {
                return !decodeQueue.empty() || !running.load() || videoPaused.load();
            });
            // Tested before the queue, so frames still waiting at shutdown are left undecoded.
            if (!running.load()) break;
            if (!decodeQueue.empty()) {
                // Only the move out of the queue happens under the lock. Decoding runs after it is
                // released, so a slow decode does not hold up pushFrame.
                frame = std::move(decodeQueue.front());
                decodeQueue.pop_front();
            }
        }
        if (!frame) {
            // Reached only with an empty queue: frames that are already waiting are decoded even
            // while paused, and the overlay is drawn when none are left.
            if (videoPaused.load()) {
                renderPauseOverlay();
                // Woken at once by disconnect.
                std::unique_lock<std::mutex> lock(decode.mutex);
                // The predicate leaves out videoPaused on purpose. It is true here, so including
                // it would end the wait at once and redraw the overlay in a tight loop instead of
                // about every 100 ms.
                decode.cv.wait_for(lock, std::chrono::milliseconds(kPauseRedrawMs),
                                   [this] { return !running.load() || !decodeQueue.empty(); });
            }
            continue;
        }
        // The await retry of the decode thread: at most every 2 s, held back while the FEC
        // decoder repairs a recovery keyframe.
        const bool willSkip = !frame->keyframe && (!decoderConfigured || awaitKeyframe.awaiting.load() ||
                                                   frame->width != decoderWidth || frame->height != decoderHeight);
        decodeFrame(std::move(*frame));
        if (willSkip) {
            const int64_t now = nowMs();
            if (now - akfTimerMs >= kAkfRetrySpacingMs) {
                // The timer restarts even when the request is then suppressed, so the next check
                // is again at least two seconds away.
                akfTimerMs = now;
                bool suppressed = false;
                {
                    // The lock covers only the question to the FEC decoder and is released before
                    // the keyframe is requested.
                    std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
                    suppressed = receiver_->decoders().primary.checkRecoveryIdrSuppression("akf-retry");
                }
                if (!suppressed) {
                    Logger::log(LogLevel::Basic, kTag, "AKF_RETRY waiting=%lldms skippedP=%d decoderCfg=%d qDepth=%u",
                                static_cast<long long>(awaitKeyframe.startMs.load() > 0
                                                           ? now - awaitKeyframe.startMs.load()
                                                           : 0),
                                awaitKeyframe.skippedP.load(), decoderConfigured ? 1 : 0,
                                media.decodeQueueDepth.load());
                    requestKeyframe(-1, "akf-retry");
                }
            }
        }
    }
}

// Runs on the decode thread for one dequeued frame: drops P frames that lack a reference, rebuilds
// the decoder from a keyframe when needed, decodes, then either counts the failure or clears the
// wait state and passes the picture on.
void ViewerController::decodeFrame(DecodeFrame&& frame) {
    const int64_t dequeuedAt = nowMs();
    const int64_t qAge = std::max<int64_t>(0, dequeuedAt - frame.enqueuedMs);
    const bool v2 = quorvin::viewer_presentation::h264QueueV2Enabled();
    auto& akf = awaitKeyframe;
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag, "FLT-VIEW-DEQUEUE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qAgeMs=%lld",
                    frame.wireSeq, static_cast<unsigned long long>(frame.localSeq), frameType(frame.keyframe),
                    frame.data.size(), static_cast<long long>(qAge));
    }
    // P frames that were still queued when the backlog was trimmed end here. Only a keyframe gets
    // through, and its successful decode clears the flag.
    if (v2 && akf.decoderPoisoned.load() && !frame.keyframe) {
        ++media.framesDropped;
        return;
    }
    // Awaiting counts as not ready even if the session is open and the size matches, so the
    // keyframe that ends a wait gets a fresh session.
    const bool ready = decoderConfigured && frame.width == decoderWidth && frame.height == decoderHeight &&
                       !akf.awaiting.load();
    if (!ready) {
        if (!frame.keyframe) {
            // A P frame cannot start a decoder or change its size. Setting the flag also makes
            // pushFrame drop later P frames in V2 mode, which in turn starts its keyframe retries.
            akf.awaiting = true;
            ++akf.skippedP;
            return;
        }
        const int64_t now = nowMs();
        Logger::log(LogLevel::Basic, kTag, "AKF_EXIT waited=%lldms skippedP=%d keyBytes=%zu %dx%d",
                    static_cast<long long>(akf.startMs.load() > 0 ? now - akf.startMs.load() : 0), akf.skippedP.load(),
                    frame.data.size(), frame.width, frame.height);
        akf.skippedP = 0;
        const uint8_t *sps = nullptr, *pps = nullptr;
        size_t spsSize = 0, ppsSize = 0;
        // On failure here or in initDecoder, the condition that made the decoder not ready still
        // holds, so the next keyframe takes the same path again.
        if (!extractSPSPPS(frame.data.data(), frame.data.size(), &sps, &spsSize, &pps, &ppsSize)) {
            Logger::log(LogLevel::Basic, kTag, "Failed to extract SPS/PPS from keyframe");
            return;
        }
        if (!initDecoder(frame.width, frame.height, sps, spsSize, pps, ppsSize)) {
            Logger::log(LogLevel::Basic, kTag, "Failed to init decoder from keyframe");
            return;
        }
        // The legacy queue ends the wait as soon as the session opens. V2 waits until the keyframe
        // has been decoded, so a keyframe that opens a session but fails to decode does not let P
        // frames in.
        if (!v2) akf.awaiting = false;
        if (akf.softResyncActive.load()) {
            Logger::log(LogLevel::Basic, kTag, "SOFT_RESYNC_RECOVER waited=%lldms keyBytes=%zu overflows=%d drops=%d",
                        static_cast<long long>(now - akf.softResyncStartMs.load()), frame.data.size(),
                        akf.softResyncOverflows.load(), akf.softResyncDrops.load());
            akf.softResyncActive = false;
            akf.softResyncOverflows = 0;
            akf.softResyncDrops = 0;
            // Example: recovery at 10000 sets the limit to 10500. An overflow at 10200 is treated
            // as part of the old episode, while one at 10500 opens a new one.
            akf.softResyncCooldownUntilMs = now + kSoftResyncCooldownMs;
        }
    }
    if (!decoderSession) return;

    // The stream arrives with Annex B start codes, and the session is fed the length-prefixed AVCC
    // form. Nothing to decode means the frame is dropped without counting as a decoder error.
    const auto avcc = vv::annexBToAVCC(frame.data.data(), frame.data.size());
    if (avcc.empty()) return;
    // The clock starts before decodeWithSession, so a keyframe's second attempt, session rebuild
    // included, counts towards its decode time.
    const auto started = std::chrono::steady_clock::now();
    auto result = decodeWithSession(frame, avcc);
    // A zero status alone is not enough, since the session can report success without delivering a
    // picture.
    const bool ok = result.status == 0 && result.picture;

    // Diagnostics.
    const int count = ++gDecodeCount;
    int64_t first = gFirstDecodeMs.load();
    if (first == 0) {
        // Only the first decode stores its time. The reload then gives the stored value whether or
        // not this call was the one that set it.
        gFirstDecodeMs.compare_exchange_strong(first, dequeuedAt);
        first = gFirstDecodeMs.load();
    }
    const int64_t sinceFirst = dequeuedAt - first;
    // Failures and keyframes are logged each time; successful P frames only among the first 20
    // decodes and within the first 30 seconds.
    if (!ok || frame.keyframe || (sinceFirst < 30000 && count <= 20)) {
        Logger::log(LogLevel::Basic, kTag, "DECODE %s seq=%u: %zuB kf=%d st=%d ctx=%d elapsed=%lldms #%d",
                    ok ? "OK" : "FAIL", frame.keyframe ? 0u : static_cast<unsigned>(count), frame.data.size(),
                    frame.keyframe ? 1 : 0, result.status, result.picture ? 0 : 1, static_cast<long long>(sinceFirst),
                    count);
    }
    if (ok && gPixLogged.load() < 3) {
        ++gPixLogged;
        Logger::log(LogLevel::Basic, kTag, "DECODE pixBuf: %dx%d fmt=I420 planes=3 (frame=%dx%d)",
                    result.picture->width(), result.picture->height(), frame.width, frame.height);
    }

    if (!ok) {
        Logger::log(LogLevel::Basic, kTag, "Decode FAILED: st=%d ctx.st=%d hasPB=%d kf=%d errors=%d", result.status,
                    result.status, result.picture ? 1 : 0, frame.keyframe ? 1 : 0, vtErrorCount + 1);
        // Counts failures in a row, because a good decode resets it. The first two P frame
        // failures see 0 and 1 and are tolerated; the third sees 2 and forces a resync. A failed
        // keyframe or a request to reopen does so at once, since waiting for more P frames cannot
        // help.
        const int before = vtErrorCount++;
        if (before >= 2 || result.status == quorvin::platform::kDecodeStatusNeedsReopen || frame.keyframe) {
            hardResync(frame.keyframe, result.status);
        }
        return;
    }
    if (!frame.keyframe) {
        vtErrorCount = 0;
    } else {
        const int64_t now = nowMs();
        // Must be read before the V2 block clears the flag. In legacy mode the flag was already
        // cleared when the session opened, so startMs below is what still shows that a wait took
        // place.
        const bool wasAwaiting = akf.awaiting.load();
        if (v2) {
            akf.awaiting = false;
            akf.decoderPoisoned = false;
            akf.reason = 0;
            akf.skippedP = 0;
            akf.noFrameRetryDueMs = 0;
            akf.noFrameRetryCount = 0;
        }
        const int64_t start = akf.startMs.load();
        if (wasAwaiting || start > 0) {
            // Records when the freeze began, or the current time if no start was noted. With a
            // start of 5000 and a decode at 5800, the log shows a hold of 800 ms. Clearing startMs
            // keeps the next routine keyframe from reporting the same freeze again.
            freezeExitPendingSinceMs = start > 0 ? start : now;
            akf.startMs = 0;
            Logger::log(LogLevel::Basic, kTag, "viewer-freeze-exit pending target=primary holdMs=%lld keyBytes=%zu",
                        static_cast<long long>(start > 0 ? now - start : 0), frame.data.size());
        }
        vtErrorCount = 0;
        // pushFrame can open an episode on its own thread while this keyframe is being decoded,
        // after the earlier check has passed.
        if (akf.softResyncActive.load()) {
            Logger::log(LogLevel::Basic, kTag, "SOFT_RESYNC_RECOVER waited=%lldms keyBytes=%zu overflows=%d drops=%d",
                        static_cast<long long>(now - akf.softResyncStartMs.load()), frame.data.size(),
                        akf.softResyncOverflows.load(), akf.softResyncDrops.load());
            akf.softResyncActive = false;
            akf.softResyncOverflows = 0;
            akf.softResyncDrops = 0;
            akf.softResyncCooldownUntilMs = now + kSoftResyncCooldownMs;
        }
    }
    // The viewer may have stopped during the decode; the picture is then released instead of being
    // queued.
    if (!running.load()) return;
    const double decodeMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    queueForRendering(frame, std::move(result.picture), decodeMs);
}

// Decodes one access unit on the current session. P frames get a single attempt, since a new
// session would have no reference for them. The caller must have checked that decoderSession is
// set.
quorvin::platform::DecodeResult ViewerController::decodeWithSession(const DecodeFrame& frame,
                                                                    const std::vector<uint8_t>& avcc) {
    auto first = decoderSession->decode(avcc.data(), avcc.size());
    if ((first.status == 0 && first.picture) || !frame.keyframe) return first;
    // A keyframe that fails gets one more try from scratch: a new session from its own
    // parameter sets.
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    if (!extractSPSPPS(frame.data.data(), frame.data.size(), &sps, &spsSize, &pps, &ppsSize) ||
        !initDecoder(frame.width, frame.height, sps, spsSize, pps, ppsSize)) {
        return first;
    }
    auto retry = decoderSession->decode(avcc.data(), avcc.size());
    if (retry.status == 0 && retry.picture) return retry;
    // Both attempts failed, so the caller gets the first status. Any picture that came with it is
    // released, as the session behind it has been replaced.
    first.picture.reset();
    return first;
}

// Gives up on the current session. With decoderConfigured false, P frames still in the queue are
// skipped by decodeFrame, and the next keyframe builds a new session. The wait state is set before
// the request goes out, so the answer finds it in place.
void ViewerController::hardResync(bool keyframe, int32_t status) {
    Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=vt_hard_resync kf=%d vtErrors=%d st=%d ctxSt=%d", keyframe ? 1 : 0,
                vtErrorCount.load(), status, status);
    decoderSession.reset();
    decoderConfigured = false;
    awaitKeyframe.awaiting = true;
    awaitKeyframe.startMs = nowMs();
    awaitKeyframe.skippedP = 0;
    awaitKeyframe.reason = 3;
    vtErrorCount = 0;
    requestKeyframe(-1, "vt-hard-resync");
}

void ViewerController::queueForRendering(DecodeFrame& frame, quorvin::platform::PicturePtr picture, double decodeMs) {
    const int64_t now = nowMs();
    {
        auto& stats = decodeStats();
        std::lock_guard<std::mutex> lock(stats.mutex);
        // Zero marks a window that has not begun, so time before the first decoded frame does not
        // lower the first rate.
        if (stats.windowStartMs == 0) stats.windowStartMs = now;
        ++stats.frames;
        stats.bytes += static_cast<double>(frame.data.size());
        stats.decodeMs += decodeMs;
        const int outputs = gOutputCount.load();
        // The count is read before it is raised, so the summary appears for outputs 0 to 4, then
        // 300, 600 and so on. From 300 to 600 a window holds 300 frames; over 5 seconds that
        // prints 60 fps.
        if (outputs < 5 || outputs % 300 == 0) {
            // The first frame opens the window at the same instant, which would make the length
            // zero. The 1 ms floor avoids that division and makes the first line show 1000 fps.
            const double seconds = std::max(0.001, static_cast<double>(now - stats.windowStartMs) / 1000.0);
            size_t rq = 0;
            {
                // Taken while the stats lock is held. Code that needs both locks must take them in
                // this order, or two threads could block each other.
                std::lock_guard<std::mutex> rlock(render.mutex);
                rq = renderQueue.size();
            }
            Logger::log(LogLevel::Basic, kTag,
                        "Decode [%d frames, %.0ffps]: avg=%.1fKB/frame decAvg=%.1fms elapsed=%.1fs qDepth=%u rqDepth=%zu",
                        outputs, stats.frames / seconds, stats.bytes / 1024.0 / stats.frames,
                        stats.decodeMs / stats.frames, seconds, media.decodeQueueDepth.load(), rq);
            stats.windowStartMs = now;
            stats.frames = 0;
            stats.bytes = 0;
            stats.decodeMs = 0;
        }
        ++gOutputCount;
    }
    const bool trace = quorvin::frame_lifecycle::enabled();
    {
        std::lock_guard<std::mutex> lock(render.mutex);
        // The oldest picture goes first to keep the display current. Dropping here needs no
        // resync: the frame has already been through the decoder, so later P frames still have
        // their reference.
        while (renderQueue.size() >= vv::kRenderQueueMax) {
            if (trace) {
                Logger::log(LogLevel::Basic, kTag,
                            "FLT-VIEW-DROP display=primary stage=render-queue wireSeq=%u type=%s reason=queue-full",
                            renderQueue.front().wireSeq, frameType(renderQueue.front().keyframe));
            }
            renderQueue.pop_front();
        }
        renderQueue.push_back(RenderFrame{std::move(picture), frame.width, frame.height, frame.keyframe, frame.wireSeq, now});
        if (trace) {
            // The age here runs from enqueue to the end of decoding, so it includes the decode
            // time, unlike the age in the dequeue trace.
            Logger::log(LogLevel::Basic, kTag,
                        "FLT-VIEW-DECODE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qAgeMs=%lld decMs=%.2f "
                        "renderQDepth=%zu",
                        frame.wireSeq, static_cast<unsigned long long>(frame.localSeq), frameType(frame.keyframe),
                        frame.data.size(), static_cast<long long>(std::max<int64_t>(0, now - frame.enqueuedMs)),
                        decodeMs, renderQueue.size());
        }
    }
    render.cv.notify_all();
}

// ---- the decoder ---------------------------------------------------------------------------

bool ViewerController::extractSPSPPS(const uint8_t* data, size_t size, const uint8_t** sps, size_t* spsSize,
                                     const uint8_t** pps, size_t* ppsSize) {
    // Results are collected in locals, so the caller's pointers stay untouched unless both sets
    // are found.
    const uint8_t* foundSps = nullptr;
    const uint8_t* foundPps = nullptr;
    size_t spsLen = 0, ppsLen = 0;
    vv::forEachNal(data, size, [&](const uint8_t* nal, size_t length) {
        // The low five bits of the first byte hold the H.264 NAL type: 0x67 gives 7, an SPS, and
        // 0x68 gives 8, a PPS.
        const int type = nal[0] & 0x1F;
        if (type == 7) {
            foundSps = nal;
            spsLen = length;
        } else if (type == 8) {
            foundPps = nal;
            ppsLen = length;
        }
        // Asks for more units until both sets are found. If a second SPS comes before the first
        // PPS, the later one replaces it.
        return !(foundSps && foundPps);
    });
    if (!foundSps || !foundPps) return false;
    // Each output may be null if the caller does not need it. The pointers are passed on without
    // copying, so the frame's bytes must outlive their use.
    if (sps) *sps = foundSps;
    if (spsSize) *spsSize = spsLen;
    if (pps) *pps = foundPps;
    if (ppsSize) *ppsSize = ppsLen;
    return true;
}

bool ViewerController::initDecoder(int width, int height, const uint8_t* sps, size_t spsSize, const uint8_t* pps,
                                   size_t ppsSize) {
    // The old session is closed before the new one opens. If opening fails, no session is left and
    // decoderConfigured stays false, so P frames are skipped until a later keyframe succeeds.
    decoderSession.reset();
    decoderConfigured = false;
    std::string error;
    auto session = quorvin::platform::videoDecoder()->open(width, height, sps, spsSize, pps, ppsSize, &error);
    if (!session) {
        Logger::log(LogLevel::Basic, kTag, "Decoder session error: %s", error.c_str());
        return false;
    }
    decoderSession = std::move(session);
    decoderWidth = width;
    decoderHeight = height;
    decoderConfigured = true;
    Logger::log(LogLevel::Basic, kTag, "VT decoder: %dx%d", width, height);
    return true;
}

void ViewerController::releaseDecoder() {
    // The session is not guarded by the decode mutex, which covers only the queue below, so this
    // must not overlap with decodeFrame on the decode thread.
    decoderSession.reset();
    decoderConfigured = false;
    // With no configuration and a zero size, the next frame decoded has to be a keyframe, which
    // sets up the decoder anew.
    decoderWidth = 0;
    decoderHeight = 0;
    vtErrorCount = 0;
    std::lock_guard<std::mutex> lock(decode.mutex);
    decodeQueue.clear();
    media.decodeQueueDepth = 0;
}
