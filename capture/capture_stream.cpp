// Getting frames of one display into a capture: the start work, the stream's frame handler with
// the change estimate and the tick a new frame starts, the frame timer and the no-frames watchdog.
#include <map>

#include "capture/capture_instance.h"
#include "platform/dispatch.h"

namespace quorvin::capture {

namespace registry {
extern std::mutex g_instancesMutex;
std::shared_ptr<CaptureInstance> find(int id);
}  // namespace registry

namespace {

constexpr int64_t kWatchdogMs = 2500;

// Starts the timer at the capture's rate; timerMutex held.
void startFrameTimerLocked(const std::shared_ptr<CaptureInstance>& instance, uint32_t fps) {
    if (fps < 1) fps = 1;
    if (!instance->running.load() || !instance->timerQueue) return;
    std::weak_ptr<CaptureInstance> weak = instance;
    instance->frameTimer.startNs(
        static_cast<int64_t>(1'000'000'000.0 / fps), *instance->timerQueue, [weak] {
            if (auto inst = weak.lock()) frameTick(*inst);
        });
}

// The tick a new frame posted (timer queue). The timer's next tick moves to a frame period from
// now: while frames keep coming they start the ticks, and the timer ticks only when none came
// for a period (cadence and idle re-sends), as often as it did before.
void arrivalTick(const std::shared_ptr<CaptureInstance>& inst) {
    inst->arrivalTickQueued.store(false);
    if (!inst->running.load()) return;
    {
        std::lock_guard<std::mutex> lock(inst->timerMutex);
        startFrameTimerLocked(inst, inst->fps.load());
    }
    frameTick(*inst);
}

// Posts a tick for a frame that just arrived, unless one is already waiting (it will take this
// frame, the newest, when it runs).
void requestArrivalTick(const std::weak_ptr<CaptureInstance>& weak, CaptureInstance& inst) {
    if (!inst.ticking.load() || !inst.running.load() || !inst.timerQueue) return;
    if (inst.arrivalTickQueued.exchange(true)) return;
    const bool posted = inst.timerQueue->async([weak] {
        if (auto i = weak.lock()) arrivalTick(i);
    });
    if (!posted) inst.arrivalTickQueued.store(false);
}

void onFrame(const std::weak_ptr<CaptureInstance>& weak, CaptureInstance& inst, platform::FramePtr frame, bool idle) {
    if (!inst.running.load() || !frame) return;
    {
        std::lock_guard<std::mutex> lock(inst.frameMutex);
        inst.latestFrame = frame;
    }
    if (!inst.firstFrameSeen.exchange(true)) {
        inst.firstFrameWidth.store(static_cast<uint32_t>(frame->width()));
        inst.firstFrameHeight.store(static_cast<uint32_t>(frame->height()));
        engineLog(inst.id, "First frame pixelBuffer: %ux%u (config requested %ux%u, ratio=%.2f)",
                  static_cast<unsigned>(frame->width()), static_cast<unsigned>(frame->height()), inst.width, inst.height,
                  inst.width ? static_cast<double>(frame->width()) / inst.width : 0.0);
    }
    if (idle) {
        inst.estimate.markIdle();
    } else {
        inst.contentFrames.fetch_add(1);
        inst.framesReceived.fetch_add(1);
        inst.contentSeq.fetch_add(1);
        inst.sourceContentFrames.fetch_add(1);
        // A plane too small to sample keeps the previous estimate.
        inst.estimate.measure(frame->y(), frame->strideY(), frame->width(), frame->height());
    }
    inst.dirtyRatio.store(inst.estimate.dirtyRatio());
    inst.policyDirty.store(inst.estimate.policyDirty());
    // An unchanged picture starts nothing: the timer's idle ticks re-send when due.
    if (!idle) requestArrivalTick(weak, inst);
}

void publishStart(CaptureInstance& inst, int result) {
    {
        std::lock_guard<std::mutex> lock(inst.startMutex);
        inst.startResult = result;
    }
    inst.startCv.notify_all();
}

void watchdog(int captureId) {
    std::lock_guard<std::mutex> lock(registry::g_instancesMutex);
    auto inst = registry::find(captureId);
    if (!inst || !inst->running.load() || inst->framesReceived.load() != 0 || inst->firstFrameWidth.load() != 0) return;
    std::lock_guard<std::mutex> startLock(inst->startMutex);
    if (!inst->stream) return;
    const std::string source = inst->stream->describe();
    engineLog(captureId,
              "SCK-NO-FRAMES watchdog: the stream started but no frame arrived after 2500ms (display=%d size=%ux%u "
              "source=%s). The display server may refuse the grab; trying the fallback.",
              inst->displayIndex, inst->width, inst->height, source.c_str());
    inst->fallbackAttempted.store(true);
    const bool started = inst->stream->startFallback("sck-no-frames-watchdog");
    engineLog(captureId, "SCK-NO-FRAMES fallback result: fallback started=%d", started ? 1 : 0);
}

}  // namespace

void armFrameTimer(const std::shared_ptr<CaptureInstance>& instance, uint32_t fps) {
    std::lock_guard<std::mutex> lock(instance->timerMutex);
    startFrameTimerLocked(instance, fps);
}

void startCaptureWork(std::weak_ptr<CaptureInstance> weak, const DisplayIdentity& display) {
    auto inst = weak.lock();
    if (!inst) return;
    const int id = inst->id;
    inst->displayIndex = display.index;
    inst->width = static_cast<uint32_t>(display.width) & ~1u;
    inst->height = static_cast<uint32_t>(display.height) & ~1u;
    inst->encodeWidth = inst->width;
    inst->encodeHeight = inst->height;
    engineLog(id, "Display %d: %ux%u at (%.0f,%.0f)", display.index, inst->width, inst->height, display.boundsX,
              display.boundsY);
    if (inst->width < 2 || inst->height < 2) {
        engineLog(id, "No displays found (error: %s)", "display has no pixels");
        publishStart(*inst, -1);
        return;
    }

    platform::ScreenStreamRequest request;
    request.display = display;
    request.width = static_cast<int>(inst->width);
    request.height = static_cast<int>(inst->height);
    request.fps = inst->fps.load();
    request.onFrame = [weak](platform::FramePtr frame, bool idle) {
        if (auto i = weak.lock()) onFrame(weak, *i, std::move(frame), idle);
    };
    request.onStopped = [weak, id](const std::string& reason) {
        if (weak.lock()) engineLog(id, "Stream stopped by itself: %s", reason.c_str());
    };
    auto source = platform::screenSource();
    engineLog(id, "Stream config: %ux%u fps=%u source=%s pixelFormat=NV12", inst->width, inst->height, request.fps,
              source->sourceName());
    std::string error;
    auto stream = source->start(request, &error);
    if (!stream) {
        engineLog(id, "startCapture error: %s", error.empty() ? "unknown" : error.c_str());
        publishStart(*inst, -1);
        return;
    }
    engineLog(id, "startCapture completed without error (%s)", stream->describe().c_str());

    {
        std::lock_guard<std::mutex> lock(inst->startMutex);
        // CaptureStart gave up or CaptureStop ran meanwhile: this start must not leave a stream.
        if (inst->abandoned.load() || !inst->running.load()) {
            engineLog(id, "startCapture completed after its caller gave up: stopping the stream");
        } else {
            inst->stream = std::move(stream);
        }
    }
    if (stream) {
        stream.reset();
        publishStart(*inst, -1);
        return;
    }

    const int64_t now = steadyNs();
    inst->lastTickNs = now;
    inst->statsWindowStartNs = now;
    inst->debugWindowStartNs = now;
    armFrameTimer(inst, inst->fps.load());
    // The tick bookkeeping above is written: new frames may start ticks from now on.
    inst->ticking.store(true);
    engineLog(id, "Frame timer started at %ufps", inst->fps.load());
    platform::after(kWatchdogMs, platform::globalQueue(), [id] { watchdog(id); });
    publishStart(*inst, 1);
    engineLog(id, "Capture started successfully");
}

}  // namespace quorvin::capture
