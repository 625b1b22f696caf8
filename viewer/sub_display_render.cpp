/*
 * Hands decoded pictures to the render thread through a short locked queue and carries out one
 * render pass at a time. push() favours new pictures by dropping the oldest, and take() discards
 * what has become too old before giving out one frame. That frame goes to SubRenderWorker::pass(),
 * which presents it, repeats the last good picture when nothing new came, or shows the paused
 * picture while the feed is held back. A successful fresh picture ends in presented(), which
 * updates the shared statistics and reports the end of a freeze to the connection.
 */
#include "viewer/sub_display_render.h"

#include "base/logger.h"
#include "transport/frame_sender.h"

namespace quorvin::viewer {

namespace {
constexpr const char* kTag = "Viewer";
const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }
}  // namespace

// Never blocks for room: with 4 frames queued the oldest goes, and the result is depthBefore 4,
// dropped 1, depth 4.
SubRenderQueue::Pushed SubRenderQueue::push(SubRenderFrame frame) {
    Pushed out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out.depthBefore = queue_.size();
        while (queue_.size() >= kSubRenderQueueMax) {
            if (quorvin::frame_lifecycle::enabled()) {
                Logger::log(LogLevel::Basic, kTag,
                            "FLT-VIEW-DROP display=secondary physical=%d stage=render-queue wireSeq=%u type=%s "
                            "reason=queue-full",
                            queue_.front().displayIndex, static_cast<unsigned>(queue_.front().wireSeq),
                            frameType(queue_.front().keyframe));
            }
            queue_.pop_front();
            ++out.dropped;
        }
        queue_.push_back(std::move(frame));
        out.depth = queue_.size();
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv_.notify_one();
    return out;
}

// Trims from the front, then hands out the oldest survivor; `frame` stays empty if none is left.
// Later frames remain queued for the next call.
SubRenderQueue::Taken SubRenderQueue::take(int64_t nowMs, bool gateSuspended) {
    Taken out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Strictly older than 120 ms: at 1000 a frame decoded at 879 is dropped, one from 880 is kept.
    // The loop stops at the first fresh frame, so it relies on frames being pushed in decode
    // order.
    while (!queue_.empty() && queue_.front().decodedAtMs < nowMs - kSubStaleAgeMs) {
        if (quorvin::frame_lifecycle::enabled()) {
            Logger::log(LogLevel::Basic, kTag,
                        "FLT-VIEW-DROP display=secondary physical=%d stage=present-age wireSeq=%u type=%s "
                        "reason=stale-render-buffer ageMs=%lld",
                        queue_.front().displayIndex, static_cast<unsigned>(queue_.front().wireSeq),
                        frameType(queue_.front().keyframe), static_cast<long long>(nowMs - queue_.front().decodedAtMs));
        }
        queue_.pop_front();
        ++out.stale;
    }
    // A suspended gate would refuse the backlog anyway, so only the newest is left: of 3 frames 2
    // are trimmed and the third is handed out.
    while (gateSuspended && queue_.size() >= 2) {
        if (quorvin::frame_lifecycle::enabled()) {
            Logger::log(LogLevel::Basic, kTag,
                        "FLT-VIEW-DROP display=secondary physical=%d stage=present-gate wireSeq=%u type=%s "
                        "reason=stale-render-buffer",
                        queue_.front().displayIndex, static_cast<unsigned>(queue_.front().wireSeq),
                        frameType(queue_.front().keyframe));
        }
        queue_.pop_front();
        ++out.gateTrim;
    }
    if (!queue_.empty()) {
        out.frame = std::move(queue_.front());
        queue_.pop_front();
    }
    return out;
}

// Returns at once if a frame is queued or `stopped` already holds. `stopped` is called with the
// queue's mutex held, so it must not call back into the queue. A timeout is not reported; take()
// then simply finds nothing.
void SubRenderQueue::wait(std::chrono::milliseconds wait, const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || stopped(); });
}

// Make the stop condition true before calling this. Passing through the mutex ensures that a
// waiter which has just seen `stopped` false is already asleep when the notification comes, so it
// cannot miss it.
void SubRenderQueue::wakeAll() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
}

// Discards without counting or logging the frames as drops.
void SubRenderQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

size_t SubRenderQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// ---- the render pass ----------------------------------------------------------------------------

SubRenderWorker::SubRenderWorker(int displayIndex, SubDisplayStats& stats, const SubDisplayHooks& hooks,
                                 Present present, ClockSource clock, PresentPause presentPause)
    : displayIndex_(displayIndex),
      stats_(stats),
      hooks_(hooks),
      present_(std::move(present)),
      clock_(clock),
      presentPause_(std::move(presentPause)) {}

// After this pass() has nothing to repeat until another fresh picture has been presented.
void SubRenderWorker::forgetLastGood() {
    lastGood_.reset();
    lastGoodW_ = lastGoodH_ = 0;
}

// Runs only after present_() accepted a fresh picture; repeats of the last good one do not come
// here and so do not move lastPresentOkMs or end a freeze.
void SubRenderWorker::presented(const SubRenderFrame& frame, int64_t now) {
    // Reads the clock anew, because `now` was taken before the presentation and would leave out
    // its duration.
    if (hooks_.framePresented) hooks_.framePresented(frame.wireSeq, clock_().steadyNs());
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag,
                    "FLT-VIEW-PRESENT display=secondary physical=%d wireSeq=%u type=%s ageMs=%lld presented=1",
                    displayIndex_, static_cast<unsigned>(frame.wireSeq), frameType(frame.keyframe),
                    static_cast<long long>(now > frame.decodedAtMs ? now - frame.decodedAtMs : 0));
    }
    // This one hook stands for the connection; without it the freeze still ends locally, but
    // nobody is notified.
    const bool connection = static_cast<bool>(hooks_.notifyViewerFreezeExit);
    if (frame.keyframe && hooks_.noteCleanKeyframePresented) hooks_.noteCleanKeyframePresented(displayIndex_, "secondary");
    lastGood_ = frame.picture;
    lastGoodW_ = frame.width;
    lastGoodH_ = frame.height;
    // A fresh picture counts as drawn: the last good one is re-presented only after a gap.
    lastGoodRenderedAtMs_ = now;
    stats_.lastPresentOkMs = now;
    ++stats_.presentedFrames;
    stats_.presenterStalled = false;

    if (!stats_.freezeFirstPresentLogged.load() && stats_.freezeEnteredMs.load() > 0) {
        Logger::log(LogLevel::Basic, kTag, "SUB-FIRST-PRESENT sid=%d deltaMs=%lld (present succeeded after freeze enter)",
                    displayIndex_, static_cast<long long>(now - stats_.freezeEnteredMs.load()));
        stats_.freezeFirstPresentLogged = true;
        // Zero means not frozen. Taking the time by exchange ends the freeze once; entered at 2000
        // and presented at 3500 gives a hold of 1500 ms.
        const int64_t entered = stats_.freezeEnteredMs.exchange(0);
        if (entered > 0) {
            if (connection) {
                Logger::log(LogLevel::Basic, kTag, "viewer-freeze-exit pending target=secondary physical=%d holdMs=%lld",
                            displayIndex_, static_cast<long long>(now - entered));
                hooks_.notifyViewerFreezeExit(displayIndex_, "secondary", now - entered, "clean-keyframe-presented");
                // Starts the spacing for keyframe notes here, and the return keeps the same
                // picture from sending a second note below.
                stats_.lastKeyframeProgressSentMs = now;
                return;
            }
            Logger::log(LogLevel::Basic, kTag,
                        "viewer-freeze-exit drop target=secondary physical=%d holdMs=%lld reason=no-main-controller",
                        displayIndex_, static_cast<long long>(now - entered));
        }
    }
    // Outside a freeze, keyframes still send a note with hold 0, at most one per 250 ms: after one
    // at 1000, a keyframe at 1200 sends none and one at 1250 does.
    if (frame.keyframe && connection && now - stats_.lastKeyframeProgressSentMs.load() >= kSubKeyframeProgressSpacingMs) {
        stats_.lastKeyframeProgressSentMs = now;
        Logger::log(LogLevel::Basic, kTag,
                    "viewer-freeze-exit pending target=secondary physical=%d holdMs=0 reason=keyframe-presented",
                    displayIndex_);
        hooks_.notifyViewerFreezeExit(displayIndex_, "secondary", 0, "clean-keyframe-presented");
    }
}

// Expects at most one frame per call. During a pause a frame passed in is dropped unshown, and the
// watchdog is still evaluated.
void SubRenderWorker::pass(std::optional<SubRenderFrame> frame, int64_t now, bool feedPaused) {
    if (feedPaused) {
        // No picture of the display is shown while the host holds it back, not even the last
        // good one: the paused picture says why the window is black.
        if (presentPause_ && (pauseShownAtMs_ == 0 || now - pauseShownAtMs_ >= kSubLastGoodSpacingMs) &&
            presentPause_()) {
            // Set only on success, so a failed attempt is repeated on the next pass rather than
            // 100 ms later.
            pauseShownAtMs_ = now;
        }
        if (hooks_.evaluateSubNoProgress) hooks_.evaluateSubNoProgress(now);
        return;
    }
    // Zero lets the next pause show its picture at once.
    pauseShownAtMs_ = 0;
    if (frame && frame->picture) {
        // A refused fresh picture is not retried, and the last good one is not drawn in its place
        // during this pass; its time stays unchanged, so a later pass without a frame can repeat
        // it.
        if (present_(*frame->picture, frame->width, frame->height)) presented(*frame, now);
    } else if (lastGood_ && now - lastGoodRenderedAtMs_ >= kSubLastGoodSpacingMs) {
        // Keeps a window that receives nothing new drawn through resizes and screen changes.
        if (present_(*lastGood_, lastGoodW_, lastGoodH_)) {
            // Moves only on success, so after a refusal the next pass without a new picture tries
            // again.
            lastGoodRenderedAtMs_ = now;
            const int32_t c = ++stats_.lastGoodPresents;
            if (c <= 5 || c % 50 == 0) {
                Logger::log(LogLevel::Basic, kTag, "SUB-LASTGOOD-PRESENT sid=%d count=%d decodeGap=%lldms",
                            displayIndex_, c, static_cast<long long>(now - stats_.lastDecodeOutputMs.load()));
            }
        }
    }
    // Comes last, so the watchdog sees the times this pass has just written.
    if (hooks_.evaluateSubNoProgress) hooks_.evaluateSubNoProgress(now);
}

}  // namespace quorvin::viewer
