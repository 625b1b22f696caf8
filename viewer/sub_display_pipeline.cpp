/*
 * Moves an extra display's encoded frames to the screen in two stages. The decode loop pops a
 * frame from the feed, decides whether it may be used, decodes it and pushes the picture into the
 * render queue; the render loop takes from that queue and hands each pass to a render worker,
 * which draws through callbacks. Both loops poll one running flag and work on one State, whose
 * shared pointer is copied into each thread's closure, so a detached thread still has valid
 * memory. The surface and pause text are guarded by surfaceMutex, while sizes, flags and counters
 * cross threads as atomics. Ownership between pipeline and presentation runs one way: hooks hold
 * the presentation strongly, and its readers hold State weakly.
 */
#include "viewer/sub_display_pipeline.h"

#include <chrono>
#include <condition_variable>
#include <string>

#include "base/logger.h"
#include "transport/frame_sender.h"
#include "viewer/video_pipeline.h"

namespace quorvin::viewer {

namespace {
constexpr const char* kTag = "Viewer";
// Bounds each blocking wait of the decode thread. stop() does not wake a pop() on the feed, so a
// thread blocked there notices the stop only when this time runs out.
constexpr std::chrono::milliseconds kDecodeWait{100};
constexpr int64_t kPoisonLogSpacingMs = 1001;
const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }
}  // namespace

struct SubDisplayPipeline::State {
    // Members are initialised in declaration order, so feed, hooks, clock and stats must stay
    // declared above decoder and presenter, which are built from them.
    State(std::shared_ptr<SubDisplayFeed> f, void* s, void* d, SubDisplayHooks h, ClockSource c)
        : feed(std::move(f)),
          surfaceHandle(s),
          device(d),
          hooks(std::move(h)),
          clock(c),
          decoder(feed->displayIndex()),
          presenter(feed->displayIndex(), stats, hooks, c) {}

    int index() const { return feed->displayIndex(); }
    int64_t nowMs() const { return clock().steadyMs(); }
    void decodeLoop();
    void renderLoop();
    void decodeOne(const PendingSubFrame& frame);

    const std::shared_ptr<SubDisplayFeed> feed;
    void* const surfaceHandle;
    void* const device;
    const SubDisplayHooks hooks;
    const ClockSource clock;

    SubDisplayStats stats;
    // Set true only by start(), after old threads are joined, and false only by stop().
    std::atomic<bool> running{false};
    // Width in the high 32 bits and height in the low 32, so a reader gets a matching pair from
    // one atomic load.
    std::atomic<uint64_t> viewSize{0};
    std::atomic<double> viewScale{1.0};
    // Remembered here because the surface may not be open yet when the setting arrives; the render
    // thread applies it on opening.
    std::atomic<bool> keepLast{false};
    // The host paused the connection's video ("view-paused"), beside this display's own feed
    // pause; the text the paused picture shows (under surfaceMutex).
    std::atomic<bool> hostPaused{false};
    std::string pauseText = "Video paused by host";
    // A copy of the decoder's own count, published after each decode so that other threads need
    // not touch the decoder.
    std::atomic<uint64_t> sessionsOpened{0};
    // Filled by the decode thread and drained by the render thread; start() and stop() clear it
    // only when neither is running.
    SubRenderQueue renderQueue;
    // Where the decode thread waits while the window's feed is stopped (the user closed the
    // window): the feed then answers at once, and the thread must not spin on it.
    std::mutex idleMutex;
    std::condition_variable idleCv;

    // The decode thread's own.
    SubDisplayDecoder decoder;
    // Zero means that no such line has been logged yet, so the first one is not held back by the
    // spacing.
    int64_t lastPoisonLogMs = 0;

    // The render thread's own; the surface also under surfaceMutex for lastPicture().
    mutable std::mutex surfaceMutex;
    std::unique_ptr<platform::PresentationSurface> surface;
    SubDisplayPresenter presenter;  // its geometry cache outlives a restart
};

SubDisplayPipeline::SubDisplayPipeline(std::shared_ptr<SubDisplayFeed> feed, void* surface, void* device,
                                       SubDisplayHooks hooks, ClockSource clock)
    : state_(std::make_shared<State>(std::move(feed), surface, device, std::move(hooks), clock)) {}

SubDisplayPipeline::~SubDisplayPipeline() {
    stop();
    // Only when the owner let go of the pipeline on one of its own threads: that thread holds the
    // state and ends by itself.
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // A std::thread destroyed while still joinable terminates the process, so a handle that stop()
    // could not join is detached.
    for (std::thread* t : {&decodeThread_, &renderThread_})
        if (t->joinable()) t->detach();
}

bool SubDisplayPipeline::running() const { return state_->running.load(); }

void SubDisplayPipeline::start() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    if (state_->running.load()) return;
    // Threads told to end from within are joined before new ones start.
    for (std::thread* t : {&decodeThread_, &renderThread_}) {
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
        // Only the calling thread's own handle can still be joinable here. Returning before
        // running is set lets that thread's loop come to its end.
        if (t->joinable()) return;  // started again from its own thread: refused
    }
    State& s = *state_;
    // Figures and queue are reset before running is set and before the threads exist, so no worker
    // mixes old values with new ones. Setting running any earlier would keep an old loop alive
    // while it is being joined.
    s.stats.resetForStart(s.nowMs());
    s.renderQueue.clear();
    s.running = true;
    // Builds the body of a worker thread. The closure owns a reference to State for as long as the
    // thread runs, and it catches everything, because an exception leaving a thread function would
    // terminate the process.
    auto guarded = [](std::shared_ptr<State> state, void (State::*body)()) {
        return [state = std::move(state), body] {
            try {
                ((*state).*body)();
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] worker failed: %s", state->index(), e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] worker failed", state->index());
            }
        };
    };
    decodeThread_ = std::thread(guarded(state_, &State::decodeLoop));
    renderThread_ = std::thread(guarded(state_, &State::renderLoop));
}

void SubDisplayPipeline::stop() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // Cleared before the wake-ups, so that a woken thread finds the flag already false.
    state_->running = false;
    state_->renderQueue.wakeAll();
    { std::lock_guard<std::mutex> idle(state_->idleMutex); }
    // The empty lock of idleMutex just before this closes the gap between the decode thread's
    // check of running and its going to sleep. Without it the notification could fall into that
    // gap and the thread would sleep out its full wait.
    state_->idleCv.notify_all();
    bool joined = true;
    for (std::thread* t : {&decodeThread_, &renderThread_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            joined = false;  // never join oneself; the next stop or the destructor does
            continue;
        }
        t->join();
    }
    // When a worker itself asked for the stop it is still inside its loop, so the queue is left
    // alone; the next start() or stop() clears it.
    if (joined) state_->renderQueue.clear();
}

void SubDisplayPipeline::setViewSize(int widthPx, int heightPx, double scale) {
    // For 1920 by 1080 this stores 1920 shifted left by 32, plus 1080. The casts through uint32_t
    // keep a negative height from spreading its sign bits into the width.
    state_->viewSize = (static_cast<uint64_t>(static_cast<uint32_t>(widthPx)) << 32) | static_cast<uint32_t>(heightPx);
    // Zero, negative and NaN scales all fail the comparison and become 1.0.
    state_->viewScale = scale > 0 ? scale : 1.0;
}

void SubDisplayPipeline::setHostPaused(bool paused) { state_->hostPaused = paused; }

void SubDisplayPipeline::setPauseText(std::string text) {
    // The render thread holds this lock while it draws, so this call, like the others that take
    // it, may wait for a draw to finish.
    std::lock_guard<std::mutex> lock(state_->surfaceMutex);
    state_->pauseText = std::move(text);
}

// Two places act on this: the render thread stops drawing the pause picture, and the decode thread
// reports a freeze as ended on a decoded keyframe, since no presentation will do so.
void SubDisplayPipeline::setWindowOccluded(bool occluded) { state_->stats.windowOccluded = occluded; }

void SubDisplayPipeline::setKeepLastPicture(bool keep) {
    // Stored before the lock is taken. Either the surface is already there and gets the value
    // below, or the render thread opens it later and reads the new value under the same lock.
    state_->keepLast = keep;
    std::lock_guard<std::mutex> lock(state_->surfaceMutex);
    if (state_->surface) state_->surface->setKeepLastPicture(keep);
}

bool SubDisplayPipeline::lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const {
    std::lock_guard<std::mutex> lock(state_->surfaceMutex);
    // False whenever no surface is open: before the render thread has opened it, after a failed
    // open, and once the loop has ended.
    return state_->surface && state_->surface->lastPicture(rgba, width, height);
}

SubDisplayStats& SubDisplayPipeline::stats() { return state_->stats; }
const SubDisplayStats& SubDisplayPipeline::stats() const { return state_->stats; }
size_t SubDisplayPipeline::renderQueued() const { return state_->renderQueue.size(); }

void SubDisplayPipeline::shareFiguresWith(SubDisplayPresentation& presentation) const {
    const std::weak_ptr<State> weak = state_;
    // Turns a getter into a closure that locks the weak pointer on each call. If State is gone it
    // returns a value-initialised result of the getter's own type, that is zero.
    auto read = [weak](auto get) {
        return [weak, get] {
            const auto state = weak.lock();
            return state ? get(*state) : decltype(get(*state)){};
        };
    };
    // The helper is captured by reference, so this callback may run only during the updateSources
    // call; the closures it stores hold their own copy of the weak pointer.
    presentation.updateSources([&read](SubDisplayPresentation::Sources& s) {
        s.renderQueueLength = read([](const State& st) { return st.renderQueue.size(); });
        s.decodedFrames = read([](const State& st) { return st.stats.decodedFrames.load(); });
        s.presentedFrames = read([](const State& st) { return st.stats.presentedFrames.load(); });
        s.renderDropped = read([](const State& st) { return st.stats.renderFrameDrops.load(); });
        s.lastDecodeOutputMs = read([](const State& st) { return st.stats.lastDecodeOutputMs.load(); });
        s.lastPresentOkMs = read([](const State& st) { return st.stats.lastPresentOkMs.load(); });
    });
    presentation.updateActions([weak](SubDisplayPresentation::Actions& a) {
        // Clearing the two flags allows the first decode and the first presentation after this
        // freeze to be logged once more; the time is the base for their delays.
        a.freezeEntered = [weak](int64_t nowMs) {
            const auto state = weak.lock();
            if (!state) return;
            state->stats.freezeFirstFinalizeLogged = false;
            state->stats.freezeFirstPresentLogged = false;
            state->stats.freezeEnteredMs = nowMs;
        };
    });
}
// Reads and resets in one atomic step, so a peak raised between two reports is not lost.
int64_t SubDisplayPipeline::takePresentWaitPeakMs() { return state_->stats.presentWaitPeakMs.exchange(0); }
uint64_t SubDisplayPipeline::decoderSessionsOpened() const { return state_->sessionsOpened.load(); }

// ---- decode thread ------------------------------------------------------------------------------

void SubDisplayPipeline::State::decodeLoop() {
    Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] decode worker started", index());
    while (running.load()) {
        if (!feed->running()) {
            std::unique_lock<std::mutex> lock(idleMutex);
            // stop() notifies this condition, but a restart of the feed does not, so the time-out
            // is what picks up a feed that runs again.
            idleCv.wait_for(lock, kDecodeWait, [this] { return !running.load() || feed->running(); });
            continue;
        }
        std::optional<PendingSubFrame> frame = feed->pop(kDecodeWait);
        // Checked again because the pop may have waited; a frame obtained after a stop is dropped
        // undecoded.
        if (!running.load()) break;
        if (frame) decodeOne(*frame);
    }
    Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] decode worker exiting (decoded=%d dropped=%d)", index(),
                stats.decodedFrames.load(), stats.droppedFrames.load());
}

void SubDisplayPipeline::State::decodeOne(const PendingSubFrame& frame) {
    // The awaiting and poisoned states are each read once before the decode and judged by those
    // values afterwards, since other threads may change them meanwhile.
    const bool wasAwaiting = feed->awaitingKeyframe();
    if (wasAwaiting && !frame.keyframe) {
        // The feed refuses P-frames while it awaits; these were queued before it began to.
        ++stats.droppedFrames;
        ++stats.skippedPFrames;
        return;
    }
    const int64_t started = nowMs();
    // A frame without an enqueue time counts as age 0, and a negative difference is raised to 0.
    int64_t qAgeMs = frame.enqueuedMs > 0 ? started - frame.enqueuedMs : 0;
    if (qAgeMs < 0) qAgeMs = 0;
    const size_t bytes = frame.data ? frame.data->size() : 0;
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag,
                    "FLT-VIEW-DEQUEUE display=secondary physical=%d wireSeq=%u localSeq=%llu type=%s bytes=%zu "
                    "qAgeMs=%lld",
                    index(), static_cast<unsigned>(frame.wireSeq), static_cast<unsigned long long>(frame.localSeq),
                    frameType(frame.keyframe), bytes, static_cast<long long>(qAgeMs));
    }
    const bool poisoned = feed->decoderPoisoned();
    SubDisplayDecoder::Result decoded = decoder.decode(frame, poisoned);
    // Recorded before the check for a picture, as is the reinit flag below, because a decode that
    // yields nothing may still have opened a session.
    sessionsOpened = decoder.sessionsOpened();
    // The next present takes its placement afresh.
    if (decoded.reinit) stats.geometryInReset = true;
    // Leaving before keyframeDecoded() keeps the feed's states as they are, so a keyframe that
    // failed to decode does not let P-frames through.
    if (!decoded.picture) return;  // lost; the keyframe discipline and the watchdog recover

    if (frame.keyframe && wasAwaiting) {
        feed->keyframeDecoded();
        stats.skippedPFrames = 0;
        Logger::log(LogLevel::Basic, kTag,
                    "SubDisplay[%d] keyframe decoded \xe2\x80\x94 resuming decode (awaiting cleared post-decode)",
                    index());
    } else if (!frame.keyframe && poisoned) {
        // This P-frame did decode, but it refers to frames from a cut chain, so its picture is
        // counted as a render drop and never queued.
        ++stats.renderFrameDrops;
        const int64_t now = nowMs();
        if (lastPoisonLogMs == 0 || now - lastPoisonLogMs >= kPoisonLogSpacingMs) {
            lastPoisonLogMs = now;
            Logger::log(LogLevel::Basic, kTag,
                        "SubDisplay[%d] dropped P-frame decode while poisoned (awaiting verified keyframe)", index());
        }
        return;
    }
    // A keyframe that was both awaited and poisoned passes through the branch above and this one,
    // and logs both lines.
    if (frame.keyframe && poisoned) {
        feed->keyframeDecoded();
        Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] decoder unpoisoned (keyframe decoded post-trim)", index());
    }
    const int64_t t = nowMs();
    stats.lastDecodeOutputMs = t;
    // The old count is kept: n is 0 for the first picture, and n + 1 is its number in the log
    // below.
    const int32_t n = stats.decodedFrames++;
    if (!stats.freezeFirstFinalizeLogged.load() && stats.freezeEnteredMs.load() > 0) {
        Logger::log(LogLevel::Basic, kTag, "SUB-FIRST-FINALIZE sid=%d deltaMs=%lld (decode landed after freeze enter)",
                    index(), static_cast<long long>(t - stats.freezeEnteredMs.load()));
        stats.freezeFirstFinalizeLogged = true;
    }
    // An occluded window presents nothing, so its freeze ends when a keyframe decodes.
    if (frame.keyframe && stats.windowOccluded.load() && hooks.notifyViewerFreezeExit &&
        t - stats.lastKeyframeProgressSentMs.load() >= kSubKeyframeProgressSpacingMs) {
        // The time stamp spaces these reports out. The exchange takes the start of the freeze and
        // ends it in one step: entered at 10000 and decoded at 12500 gives a hold of 2500 ms,
        // while with no freeze recorded the hold is 0 and the report still goes out.
        stats.lastKeyframeProgressSentMs = t;
        stats.freezeFirstPresentLogged = true;
        const int64_t entered = stats.freezeEnteredMs.exchange(0);
        const int64_t hold = entered > 0 ? t - entered : 0;
        if (hooks.noteCleanKeyframePresented) hooks.noteCleanKeyframePresented(index(), "secondary");
        Logger::log(LogLevel::Basic, kTag,
                    "viewer-freeze-exit pending target=secondary physical=%d holdMs=%lld "
                    "reason=keyframe-decoded-occluded",
                    index(), static_cast<long long>(hold));
        hooks.notifyViewerFreezeExit(index(), "secondary", hold, "clean-keyframe-decoded-occluded");
    }
    // Pushed even while the window is occluded. Pictures the queue gave up to make room come back
    // as a count and go into both the running total and the delta.
    const SubRenderQueue::Pushed pushed =
        renderQueue.push({decoded.picture, frame.width, frame.height, t, index(), frame.keyframe, frame.wireSeq});
    stats.renderFrameDrops += static_cast<int32_t>(pushed.dropped);
    stats.renderQueueDropDelta += static_cast<uint32_t>(pushed.dropped);
    uint32_t peak = stats.renderQueuePeakDepth.load();
    // Raises the peak without a lock. If another thread changed it meanwhile, the failed exchange
    // reloads peak and the comparison is made again, so a larger value is never overwritten by a
    // smaller one.
    while (pushed.depth > peak && !stats.renderQueuePeakDepth.compare_exchange_weak(peak, pushed.depth)) {
    }
    // Judged by the depth before the push: the queue was already full when this picture came.
    const bool overflow = pushed.depthBefore >= kSubRenderQueueMax;
    if (overflow) ++stats.renderQueueOverflowDelta;
    if (quorvin::frame_lifecycle::enabled()) {
        // The start is in whole milliseconds and the end in microseconds: a start of 5000 ms and
        // an end of 5012500 us print as 12.50. The figure covers everything since the start,
        // including hooks and the push.
        Logger::log(LogLevel::Basic, kTag,
                    "FLT-VIEW-DECODE display=secondary physical=%d wireSeq=%u localSeq=%llu type=%s bytes=%zu "
                    "qAgeMs=%lld decMs=%.2f renderQDepth=%zu",
                    index(), static_cast<unsigned>(frame.wireSeq), static_cast<unsigned long long>(frame.localSeq),
                    frameType(frame.keyframe), bytes, static_cast<long long>(qAgeMs),
                    static_cast<double>(clock().steadyUs() - started * 1000) / 1000.0, pushed.depth);
    }
    // Logs the first five pictures (n from 0 to 4), then each 300th, such as n = 299 printed as
    // #300, and every overflow.
    if (n < 5 || (n + 1) % 300 == 0 || overflow) {
        Logger::log(LogLevel::Basic, kTag,
                    "SubDisplay[%d] decoded #%d (h264Dropped=%d renderDropped=%d h264Q=%d renderQ=%d overflow=%d)",
                    index(), n + 1, stats.droppedFrames.load(), stats.renderFrameDrops.load(),
                    static_cast<int>(feed->queued()), static_cast<int>(pushed.depth), overflow ? 1 : 0);
    }
}

// ---- render thread ------------------------------------------------------------------------------

void SubDisplayPipeline::State::renderLoop() {
    Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] render worker started", index());
    {
        // The window's GL context lives on this thread from here to the end of the loop.
        std::string error;
        // Opened before surfaceMutex is taken, so callers on other threads do not wait for it.
        // After a failure the loop still runs with a null surface and keeps draining the queue.
        auto opened = platform::videoPresenter()->open(surfaceHandle, device, &error);
        std::lock_guard<std::mutex> lock(surfaceMutex);
        surface = std::move(opened);
        if (surface) {
            surface->setKeepLastPicture(keepLast.load());
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] presenter path %s", index(), surface->presentPath());
        } else {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] presenter failed: %s", index(), error.c_str());
        }
        presenter.setSurface(surface.get());
    }
    // The view size is loaded afresh for each draw, so a resize takes effect at the next one. The
    // lock is held through the draw because other threads use the same surface.
    SubRenderWorker worker(index(), stats, hooks, [this](const platform::I420Picture& picture, int w, int h) {
        const uint64_t size = viewSize.load();
        const SubViewGeometry view{static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu),
                                   viewScale.load()};
        std::lock_guard<std::mutex> lock(surfaceMutex);
        return presenter.render(picture, w, h, view);
    }, clock, [this] {
        if (stats.windowOccluded.load()) return false;  // drawn once the window is seen again
        const uint64_t size = viewSize.load();
        const platform::ViewSize view{static_cast<int>(size >> 32), static_cast<int>(size & 0xffffffffu)};
        std::lock_guard<std::mutex> lock(surfaceMutex);
        return surface && surface->presentPausePicture(pauseText, view);
    });
    // Read once per thread start, so a changed switch takes effect only after a restart.
    const bool gateSwitch = viewer_presentation::presentationStabilityGateEnabled();
    while (running.load()) {
        renderQueue.wait(std::chrono::milliseconds(kSubRenderWaitMs), [this] { return !running.load(); });
        if (!running.load()) break;
        const int64_t now = nowMs();
        // The gate holds strictly before the deadline: with a deadline of 9000 it is on at 8999
        // and off at 9000. Without the hook it stays off.
        const bool gate = gateSwitch && hooks.suspendUntilMs && now < hooks.suspendUntilMs();
        SubRenderQueue::Taken taken = renderQueue.take(now, gate);
        // Pictures that grew too old and pictures trimmed for the gate are counted apart, but both
        // also add to the total of render drops.
        if (taken.stale) {
            stats.staleDropDelta += static_cast<uint32_t>(taken.stale);
            stats.renderFrameDrops += static_cast<int32_t>(taken.stale);
        }
        if (taken.gateTrim) {
            stats.renderFrameDrops += static_cast<int32_t>(taken.gateTrim);
            if (hooks.gateDrops) hooks.gateDrops(taken.gateTrim);
        }
        // Runs on a time-out too, with no new picture, so that the worker can repeat the last one
        // and keep its checks going. Either pause is enough to count as paused; both must end
        // before pictures return. The clock is read again because taking and the hooks above cost
        // time.
        worker.pass(std::move(taken.frame), nowMs(), feed->feedPaused() || hostPaused.load());
    }
    Logger::log(LogLevel::Basic, kTag,
                "SubDisplay[%d] render worker exiting (presented=%d lastGoodPresents=%d renderDrops=%d)", index(),
                stats.presentedFrames.load(), stats.lastGoodPresents.load(), stats.renderFrameDrops.load());
    // The presenter lets go of its raw pointer before the surface is destroyed, and the surface
    // goes on the thread that opened it, where its GL context is current. The lock keeps a
    // concurrent lastPicture() from using it meanwhile.
    std::lock_guard<std::mutex> lock(surfaceMutex);
    presenter.setSurface(nullptr);
    surface.reset();
}

// Must be called before the hooks are given to a pipeline, which keeps its own constant copy. It
// replaces the hooks set here, except framePresented, which is chained; the freeze-exit and
// clean-keyframe hooks stay as the caller set them.
void attachPresentation(SubDisplayHooks& hooks, std::shared_ptr<SubDisplayPresentation> presentation) {
    const std::shared_ptr<SubDisplayPresentation> p = std::move(presentation);
    hooks.suspendUntilMs = [p] { return p->gate().suspendUntilMs(); };
    hooks.gateSkips = [p](uint64_t n) { p->gate().countSkips(n); };
    hooks.gateDrops = [p](uint64_t n) { p->gate().countDrops(n); };
    hooks.transitionEpoch = [p] { return p->gate().transitionEpoch(); };
    // The first argument is ignored; the gate gets only the length of the wait.
    hooks.armSevereWait = [p](int64_t, int64_t waitMs) { p->gate().armSevereWait(waitMs); };
    hooks.takeGateCounters = [p] { return p->gate().takeCounters(); };
    hooks.evaluateSubNoProgress = [p](int64_t nowMs) { p->evaluateSubNoProgress(nowMs); };
    hooks.localPressure = [p](int64_t untilMs) { p->noteLocalPressure(untilMs); };
    hooks.presentWait = [p](int64_t waitMs) { p->raisePresentWaitPeak(waitMs); };
    hooks.presentBlocked = [p] { p->notePresentBlocked(); };
    // The caller's callback is moved out before the slot is overwritten, then called after the
    // presentation has been told, if there was one.
    auto measured = std::move(hooks.framePresented);
    hooks.framePresented = [p, measured](uint16_t wireSeq, int64_t presentedNs) {
        p->notePresented();
        if (measured) measured(wireSeq, presentedNs);
    };
}

}  // namespace quorvin::viewer
