/*
 * Carries encoded frames from the receiving side to each extra window's decoder. SubDisplayRoutes
 * finds the feed for a display index and hands it the frame; the feed queues a copy, which the
 * decoding side takes with pop. While a keyframe is awaited, P-frames are turned away and a new
 * keyframe is asked for at spaced intervals; keyframeDecoded ends that wait. When the queue falls
 * too far behind, frames are cut from it and the wait may be armed again. The queue and the
 * changes to the wait state are guarded by one mutex, while hooks and log lines run outside it.
 */
#include "viewer/sub_display_feed.h"

#include <algorithm>

#include "base/log_text.h"
#include "base/logger.h"
#include "transport/frame_sender.h"
#include "viewer/decode_stage.h"
#include "viewer/video_pipeline.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
// A peer's text in a log line is cut to this many bytes.
constexpr size_t kShownTextMax = 64;
namespace vv = quorvin::viewer_video;

}  // namespace

SubDisplayFeed::SubDisplayFeed(int displayIndex, Hooks hooks, ClockSource clock)
    : displayIndex_(displayIndex), hooks_(std::move(hooks)), clock_(clock) {}

// Begins in the keyframe wait, since a new decoder has nothing a P-frame could refer to. The
// request time is set to now, so the first retry comes no sooner than one full spacing after the
// start.
void SubDisplayFeed::start() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.clear();
        awaitingKeyframe_ = true;
        awaitReason_ = kSubAwaitFec;
        skippedPFrames_ = 0;
        decoderPoisoned_ = false;
        localSeqCounter_ = 0;
        lastKeyframeRequestMs_ = nowMs();
        running_ = true;
    }
    queueCv_.notify_all();
}

void SubDisplayFeed::stop() {
    {
        // The flag changes under the lock so that a pop between testing its condition and going to
        // sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_ = false;
        queue_.clear();
    }
    queueCv_.notify_all();
}

// Returns true only when a request was really handed to the hook. False covers three cases: too
// soon after the last one, no hook, or held back by the engine.
bool SubDisplayFeed::requestKeyframeIfDue(int64_t now, const char* reason, bool askSuppression) {
    if (now - lastKeyframeRequestMs_.load() < kSubKeyframeSpacingMs || !hooks_.requestKeyframe) return false;
    // The time is taken before the engine is asked, so a held-back request uses up the interval
    // too and the question is not repeated for every P-frame.
    lastKeyframeRequestMs_ = now;
    if (askSuppression && hooks_.suppressKeyframeLocked && hooks_.suppressKeyframeLocked(displayIndex_, reason)) {
        return false;
    }
    hooks_.requestKeyframe(displayIndex_, reason);
    return true;
}

void SubDisplayFeed::enqueue(const uint8_t* data, size_t length, bool keyframe, int width, int height,
                             uint16_t wireSeq, double sourceTimestamp) {
    if (!running_.load()) return;
    // The exchange lets just one caller see the change from paused to running, so the pause notice
    // is hidden once even if a "resumed" message arrives at the same moment.
    if (feedPaused_.exchange(false)) {
        Logger::log(LogLevel::Basic, kTag, "display-feed-state RESUMED-on-frame display=%d", displayIndex_);
        if (hooks_.hidePause) hooks_.hidePause();
    }
    if (!quorvin::viewer_presentation::h264QueueV2Enabled()) {
        enqueueLegacy(data, length, keyframe, width, height, wireSeq);
        return;
    }
    const int64_t now = nowMs();
    // Noted even for P-frames that the keyframe wait then drops; the legacy queue notes it only
    // for frames that get past its wait.
    lastH264EnqueuedMs_ = now;

    // Keyframe wait: P-frames never reach the queue.
    if (!keyframe && awaitingKeyframe_.load()) {
        // Frames dropped here count as skipped, not in droppedFrames_, which covers frames lost at
        // the queue itself.
        const int32_t skipped = ++skippedPFrames_;
        const char* reason = awaitKeyframeReasonName(awaitReason_.load());
        if (requestKeyframeIfDue(now, reason, true)) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] retry keyframe request reason=%s (skipped %d P-frames)",
                        displayIndex_, reason, skipped);
        }
        return;
    }

    // The caller's buffer is copied before the lock is taken, so the decoding side is not held up
    // by the copy.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + length);
    // Numbered before the locked check, so a frame refused there leaves a gap in the local
    // sequence.
    const uint64_t localSeq = ++localSeqCounter_;
    bool refused = false;
    size_t qDepth = 0;
    int64_t oldestAgeMs = 0;
    vv::Backlog backlog = vv::Backlog::None;
    std::optional<vv::TrimOutcome> trim;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The first test ran without the lock and the wait may have been armed since, so it is
        // repeated where the answer cannot change before the push.
        if (!keyframe && awaitingKeyframe_.load()) {
            refused = true;
            ++droppedFrames_;
        } else {
            queue_.push_back({std::move(bytes), keyframe, width, height, now, localSeq, wireSeq, sourceTimestamp});
            // Depth and age are measured with the new frame included and before any trim, so the
            // log shows the figures that led to the cut. With a front frame queued at 1000 and now
            // at 1180, the age is 180.
            qDepth = queue_.size();
            oldestAgeMs = now - queue_.front().enqueuedMs;
            h264QueueAgeMs_ = oldestAgeMs;
            backlog = vv::classifyBacklog(qDepth, oldestAgeMs);
            if (backlog == vv::Backlog::Hard) {
                trim = vv::trimHardBacklog(queue_);
                droppedFrames_ += static_cast<int32_t>(trim->removed);
                // Any hard trim breaks the chain the decoder was following, so the poison mark is
                // set whether or not a keyframe was found. Only when none was found must the queue
                // also wait for a new one.
                decoderPoisoned_ = true;
                if (!trim->keyframeFound) {
                    awaitingKeyframe_ = true;
                    skippedPFrames_ = 0;
                    awaitReason_ = kSubAwaitBacklogHard;
                }
            }
        }
    }
    if (refused) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] dropped non-keyframe under awaiting race guard (V2)",
                    displayIndex_);
        return;
    }
    queueCv_.notify_one();
    traceQueued(wireSeq, localSeq, keyframe, length, qDepth, oldestAgeMs, backlog != vv::Backlog::None,
                backlog == vv::Backlog::Hard);
    if (backlog == vv::Backlog::None) return;
    // Soft and hard backlog both extend the pressure period, counted from this frame, so it runs
    // on for as long as frames keep meeting a backlog.
    localPressureUntilMs_ = now + vv::kLocalPressureMs;
    if (hooks_.localPressure) hooks_.localPressure(now + vv::kLocalPressureMs);

    if (trim && !trim->keyframeFound) {
        // The engine is not asked for suppression here, but the spacing still applies, so the log
        // line below does not prove that a request went out.
        requestKeyframeIfDue(now, "viewer-h264-backlog-hard", false);
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-PRESENTATION sid=%d hard-backlog-flush qSize=%d ageMs=%lld flushed=%d reason=%s",
                    displayIndex_, static_cast<int>(qDepth), static_cast<long long>(oldestAgeMs),
                    static_cast<int>(trim->removed), "viewer-h264-backlog-hard");
    } else if (trim) {
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-PRESENTATION sid=%d hard-backlog-trim-to-keyframe qSize=%d ageMs=%lld flushed=%d (decoder "
                    "poisoned)",
                    displayIndex_, static_cast<int>(qDepth), static_cast<long long>(oldestAgeMs),
                    static_cast<int>(trim->removedP));
    } else {
        // The last time is kept per calling thread, not per feed, so displays fed on the same
        // thread share one log interval.
        thread_local int64_t lastSoftLogMs = 0;
        if (lastSoftLogMs == 0 || now - lastSoftLogMs >= kSubSoftLogSpacingMs) {
            lastSoftLogMs = now;
            Logger::log(LogLevel::Basic, kTag,
                        "VIEWER-PRESENTATION sid=%d soft-backlog qSize=%d ageMs=%lld localPressure=1 reason=%s",
                        displayIndex_, static_cast<int>(qDepth), static_cast<long long>(oldestAgeMs),
                        "viewer-h264-backlog-soft");
        }
    }
}

// The older queue, used when the V2 queue is switched off. It limits by depth alone and leaves the
// age, local sequence and source timestamp of its frames at their defaults.
void SubDisplayFeed::enqueueLegacy(const uint8_t* data, size_t length, bool keyframe, int width, int height,
                                   uint16_t wireSeq) {
    const int64_t now = nowMs();
    // Keyframe wait, as in the default queue but always for the "fec" reason.
    if (!keyframe && awaitingKeyframe_.load()) {
        const int32_t skipped = ++skippedPFrames_;
        if (requestKeyframeIfDue(now, "fec", true)) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] retry keyframe request (skipped %d P-frames)",
                        displayIndex_, skipped);
        }
        return;
    }
    lastH264EnqueuedMs_ = now;

    auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + length);
    bool refused = false;
    bool overflow = false;
    int32_t flushed = 0;
    size_t qDepth = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!keyframe && awaitingKeyframe_.load()) {
            refused = true;
            ++droppedFrames_;
        } else {
            // Three frames waiting behind a P-frame: the decoder has fallen behind and the chain
            // is cut at the next keyframe still queued, or at the next one to come.
            overflow = queue_.size() >= 3 && !queue_.front().keyframe;
            // With P1 P2 K3 P4 queued and P5 arriving, P1 and P2 are popped from the front, P4 is
            // flushed, K3 stays and P5 is dropped: four drops in all, with flushed=1. With P1 P2
            // P3 queued nothing is left. A keyframe at the front prevents the cut at any depth.
            if (overflow) {
                queue_.pop_front();
                ++droppedFrames_;
                while (queue_.size() >= 3 && !queue_.front().keyframe) {
                    queue_.pop_front();
                    ++droppedFrames_;
                }
                awaitingKeyframe_ = true;
                skippedPFrames_ = 0;
                // Later P-frames go even when their keyframe is still queued; only the keyframes
                // are kept, in their order.
                std::deque<PendingSubFrame> keyframes;
                for (auto& f : queue_) {
                    if (f.keyframe) {
                        keyframes.push_back(std::move(f));
                    } else {
                        ++droppedFrames_;
                        ++flushed;
                    }
                }
                queue_ = std::move(keyframes);
            }
            // An incoming keyframe is kept even on overflow because it needs none of the frames
            // just removed; an incoming P-frame does.
            if (!overflow || keyframe) {
                PendingSubFrame f;
                f.data = std::move(bytes);
                f.keyframe = keyframe;
                f.width = width;
                f.height = height;
                queue_.push_back(std::move(f));
            } else {
                ++droppedFrames_;
            }
            qDepth = queue_.size();
        }
    }
    if (refused) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] dropped non-keyframe under awaiting race guard",
                    displayIndex_);
        return;
    }
    queueCv_.notify_one();
    // This queue keeps no sequence or age of its own: those fields read 0.
    traceQueued(wireSeq, 0, keyframe, length, qDepth, 0, false, false);
    if (!overflow) return;
    // A request is made even if a keyframe was kept. The log's "suppressed=1" means only that
    // nothing was sent, which here is down to the spacing or a missing hook.
    const bool sent = requestKeyframeIfDue(now, "pipeline-reset", false);
    Logger::log(LogLevel::Basic, kTag,
                "SubDisplay[%d] H.264 queue overflow — encoded chain broken, flushed=%d awaiting-keyframe armed "
                "(request suppressed=%d incoming=%s)",
                displayIndex_, static_cast<int>(flushed), sent ? 0 : 1, keyframe ? "keyframe-kept" : "pframe-dropped");
}

// Waits for a frame, a stop or the timeout, whichever is first; the last two give nullopt. The
// frame is moved out, so the caller decodes it without holding the queue lock.
std::optional<PendingSubFrame> SubDisplayFeed::pop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    queueCv_.wait_for(lock, wait, [&] { return !running_.load() || !queue_.empty(); });
    // Tested again because wait_for also returns on timeout with the queue still empty.
    if (!running_.load() || queue_.empty()) return std::nullopt;
    PendingSubFrame out = std::move(queue_.front());
    queue_.pop_front();
    return out;
}

// The keyframe wait ends here, not when a keyframe is queued. All four fields change under the
// queue lock, so the locked check in enqueue never sees them half updated.
void SubDisplayFeed::keyframeDecoded() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    awaitingKeyframe_ = false;
    decoderPoisoned_ = false;
    skippedPFrames_ = 0;
    awaitReason_ = kSubAwaitNone;
}

void SubDisplayFeed::applyFeedState(const std::string& state, const std::string& reason) {
    const std::string shownReason = quorvin::printableForLog(reason, kShownTextMax);
    if (state == "paused") {
        // The hooks run only when the state really changes: a second "paused" in a row neither
        // logs nor shows the notice again.
        if (!feedPaused_.exchange(true)) {
            Logger::log(LogLevel::Basic, kTag, "display-feed-state PAUSED display=%d reason=%s", displayIndex_,
                        shownReason.c_str());
            if (hooks_.showPause) hooks_.showPause();
        }
    } else if (state == "resumed") {
        if (feedPaused_.exchange(false)) {
            Logger::log(LogLevel::Basic, kTag, "display-feed-state RESUMED display=%d reason=%s", displayIndex_,
                        shownReason.c_str());
            if (hooks_.hidePause) hooks_.hidePause();
        }
    } else {
        // An unknown state leaves the pause flag alone. Its text comes from the peer, so it is
        // made printable and cut before it is logged.
        const std::string shownState = quorvin::printableForLog(state, kShownTextMax);
        Logger::log(LogLevel::Basic, kTag, "display-feed-state ignored unknown state=%s display=%d", shownState.c_str(),
                    displayIndex_);
    }
}

size_t SubDisplayFeed::queued() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

// Copies the queue entries under the lock and leaves the queue as it was; the encoded bytes are
// shared with it, not duplicated.
std::vector<PendingSubFrame> SubDisplayFeed::snapshot() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return {queue_.begin(), queue_.end()};
}

// ---- routes -------------------------------------------------------------------------------------

void SubDisplayRoutes::registerFeed(int displayIndex, std::weak_ptr<SubDisplayFeed> feed) {
    // Registering an index again replaces its feed. The reference is weak, so an entry here does
    // not keep a feed alive.
    std::lock_guard<std::mutex> lock(mutex_);
    feeds_[displayIndex] = std::move(feed);
}

// Lists and clears under one lock, so no registration can slip in between and be lost without
// being reported.
std::vector<int> SubDisplayRoutes::unregisterAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& [index, feed] : feeds_) out.push_back(index);
    feeds_.clear();
    return out;
}

// Null means either an unknown index or a feed that no longer exists; callers treat both alike.
std::shared_ptr<SubDisplayFeed> SubDisplayRoutes::find(int displayIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = feeds_.find(displayIndex);
    return it == feeds_.end() ? nullptr : it->second.lock();
}

// Lists registered indices without checking that their feeds still exist, so find may return null
// for one of them.
std::vector<int> SubDisplayRoutes::displays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& [index, feed] : feeds_) out.push_back(index);
    return out;
}

void SubDisplayRoutes::route(int displayIndex, const uint8_t* data, size_t length, bool keyframe, int width,
                             int height, uint16_t wireSeq, double sourceTimestamp) {
    // The lock is let go before the window is reached.
    const std::shared_ptr<SubDisplayFeed> feed = find(displayIndex);
    if (!feed) return;
    // One count serves all displays and takes in only frames that found a feed. The first ten are
    // logged, then numbers 300, 600 and so on.
    const uint64_t n = ++routed_;
    if (n <= 10 || n % 300 == 0) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay direct route #%d: di=%d len=%u kf=%d %dx%d", static_cast<int>(n),
                    displayIndex, static_cast<unsigned>(length), keyframe ? 1 : 0, width, height);
    }
    // The shared pointer held here keeps the feed alive through the call even if its owner lets go
    // of it meanwhile.
    feed->enqueue(data, length, keyframe, width, height, wireSeq, sourceTimestamp);
}

void SubDisplayRoutes::routeFeedState(int displayIndex, const std::string& state, const std::string& reason) {
    const std::shared_ptr<SubDisplayFeed> feed = find(displayIndex);
    if (!feed) {
        Logger::log(LogLevel::Basic, kTag, "display-feed-state ignored — no sub-window for display=%d", displayIndex);
        return;
    }
    feed->applyFeedState(state, reason);
}

// Works on values the caller copied out of the queue, so it needs no lock and may describe a frame
// that has already been popped.
void SubDisplayFeed::traceQueued(uint16_t wireSeq, uint64_t localSeq, bool keyframe, unsigned length, size_t qDepth,
                                 int64_t oldestAgeMs, bool soft, bool hard) const {
    if (!quorvin::frame_lifecycle::enabled()) return;
    Logger::log(LogLevel::Basic, kTag,
                "FLT-VIEW-QUEUE display=secondary physical=%d wireSeq=%u localSeq=%llu type=%s bytes=%u qDepth=%d "
                "oldestAgeMs=%lld soft=%d hard=%d",
                displayIndex_, static_cast<unsigned>(wireSeq), static_cast<unsigned long long>(localSeq),
                keyframe ? "IDR" : "P", length, static_cast<int>(qDepth), static_cast<long long>(oldestAgeMs),
                soft ? 1 : 0, hard ? 1 : 0);
}

}  // namespace quorvin::viewer
