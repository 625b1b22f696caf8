// The capture registry and the API functions that are not about one target's encoder: start,
// stop, statistics, frame size, input burst and the display list. The recording lives in
// capture_recording.cpp. Targets and the tick live in udp_target.cpp and frame_tick.cpp.
#include "capture/capture_engine.h"

#include <cstdio>
#include <map>

#include "base/logger.h"
#include "capture/capture_instance.h"
#include "base/clock.h"
#include "platform/display_inventory.h"

namespace quorvin::capture {

bool loggingOn() { return Logger::instance().level() > 0; }

void engineLog(int captureId, const char* format, ...) {
    if (!loggingOn()) return;
    char buffer[1024];
    const int prefix = std::snprintf(buffer, sizeof buffer, "[%d] ", captureId);
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + prefix, sizeof buffer - static_cast<size_t>(prefix), format, args);
    va_end(args);
    Logger::log(LogLevel::Basic, "Capture", "%s", buffer);
}

void protectLog(const char* format, ...) {
    if (!loggingOn()) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Logger::log(LogLevel::Basic, "CapEngine", "%s", buffer);
}

int64_t steadyNs() { return platform::clock().steadyNs(); }
double mediaMs() { return platform::clock().mediaMs(); }

}  // namespace quorvin::capture

using quorvin::capture::CaptureInstance;
using quorvin::capture::engineLog;

namespace quorvin::capture::registry {
std::mutex g_instancesMutex;
std::map<int, std::shared_ptr<CaptureInstance>> g_instances;
std::atomic<int> g_nextId{1};

std::shared_ptr<CaptureInstance> find(int id) {
    auto it = g_instances.find(id);
    return it == g_instances.end() ? nullptr : it->second;
}
}  // namespace quorvin::capture::registry

namespace reg = quorvin::capture::registry;

namespace {

// Stops everything that can still run on an instance, in the order that makes each step safe.
void teardown(CaptureInstance& instance) {
    instance.running.store(false);

    // The timer first, then wait for a tick already running: after this no tick touches the
    // targets or the frame.
    {
        std::lock_guard<std::mutex> lock(instance.timerMutex);
        instance.frameTimer.stop();
    }
    if (instance.timerQueue && !instance.timerQueue->isCurrent()) instance.timerQueue->sync([] {});

    // Destroying the stream waits for a frame handler in progress; a start still running sees
    // `running` cleared and gives its stream back itself.
    std::unique_ptr<quorvin::platform::ScreenStream> stream;
    {
        std::lock_guard<std::mutex> lock(instance.startMutex);
        stream = std::move(instance.stream);
        if (instance.startResult == 0) instance.abandoned.store(true);
    }
    stream.reset();
    // A frame that arrived before the stream went may have posted a tick: wait for it too, so no
    // tick runs (or holds the instance) once the targets go.
    if (instance.timerQueue && !instance.timerQueue->isCurrent()) instance.timerQueue->sync([] {});
    {
        std::lock_guard<std::mutex> lock(instance.frameMutex);
        instance.latestFrame.reset();
    }

    std::vector<std::unique_ptr<quorvin::capture::UdpTarget>> targets;
    RecordingStatePtr recording;
    {
        std::lock_guard<std::mutex> lock(instance.targetsMutex);
        targets.swap(instance.targets);
        recording = std::move(instance.recording);
    }
    // No tick runs any more: the recording's file is finished here, with no engine lock held.
    if (recording) {
        recording.reset();
        engineLog(instance.id, "Recording stopped (via CaptureStop)");
    }
    // Each cleanup joins the target's encode worker first (no engine lock is held here).
    for (auto& t : targets) t->cleanup();
    while (!targets.empty()) targets.pop_back();
}

}  // namespace

bool CaptureIsAvailable() { return true; }

int CaptureStart(const CaptureStartOpts& opts) {
    auto instance = std::make_shared<CaptureInstance>();
    const int id = reg::g_nextId.fetch_add(1);
    instance->id = id;
    instance->bitrate.store(opts.bitrate);
    // A rate of 0 would make the frame interval 1e9 / 0.
    instance->fps.store(opts.fps < 1 ? 1 : opts.fps);
    instance->callbacks = opts.callbacks;
    instance->timerQueue = std::make_unique<quorvin::platform::SerialQueue>("com.quorvin.frametimer");
    instance->running.store(true);
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        reg::g_instances[id] = instance;
    }

    const auto displays = quorvin::platform::displayInventory()->activeDisplays();
    DisplayIdentity display;
    bool found = false;
    if (displays.empty()) {
        engineLog(id, "No displays found (error: %s)", "none");
    } else if (opts.displayIndex >= displays.size()) {
        engineLog(id, "displayIndex %d out of range (have %lu)", static_cast<int>(opts.displayIndex),
                  static_cast<unsigned long>(displays.size()));
    } else {
        display = displays[opts.displayIndex];
        found = true;
    }

    bool started = false;
    if (found) {
        std::weak_ptr<CaptureInstance> weak = instance;
        quorvin::platform::globalQueue(quorvin::platform::Priority::High).async([weak, display] {
            quorvin::capture::startCaptureWork(weak, display);
        });
        std::unique_lock<std::mutex> lock(instance->startMutex);
        instance->startCv.wait_for(lock, std::chrono::seconds(15), [&] { return instance->startResult != 0; });
        started = instance->startResult == 1;
        // A start that completes after this gives its stream back itself.
        if (!started) instance->abandoned.store(true);
    }
    if (started) return id;

    engineLog(id, "Capture start failed");
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        reg::g_instances.erase(id);
    }
    teardown(*instance);
    return -1;
}

void CaptureStop(int captureId) {
    std::shared_ptr<CaptureInstance> instance;
    {
        std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
        auto it = reg::g_instances.find(captureId);
        if (it == reg::g_instances.end()) return;
        instance = std::move(it->second);
        reg::g_instances.erase(it);
    }
    teardown(*instance);
    engineLog(captureId, "Capture stopped");
}

CaptureStats CaptureGetStats(int captureId) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return {};
    CaptureStats s;
    s.fps = inst->statsFps.load();
    s.avgTickMs = inst->avgTickMs.load();
    s.maxTickMs = inst->maxTickMs.load();
    s.avgEncodeMs = inst->avgEncodeMs.load();
    s.maxEncodeMs = inst->maxEncodeMs.load();
    s.contentFrames = inst->contentFrames.load();
    s.skippedFrames = 0;
    s.keyframes = inst->keyframes.load();
    s.encodedFrames = inst->encodedFrames.load();
    return s;
}

void CaptureGetFrameSize(int captureId, int& width, int& height) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) {
        width = height = 0;
        return;
    }
    const uint32_t fw = inst->firstFrameWidth.load(), fh = inst->firstFrameHeight.load();
    width = static_cast<int>(fw ? fw : inst->width);
    height = static_cast<int>(fh ? fh : inst->height);
}

void CaptureSetPaused(int captureId, bool paused) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    if (auto inst = reg::find(captureId)) {
        inst->paused.store(paused);
        engineLog(captureId, "UDP paused=%d", paused ? 1 : 0);
    }
}

void CaptureSetInputBurst(int captureId, uint32_t burstMs) {
    if (burstMs == 0) return;
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    if (!inst) return;
    const int64_t until = quorvin::capture::steadyNs() + static_cast<int64_t>(burstMs) * 1'000'000;
    int64_t cur = inst->inputBurstUntilNs.load();
    while (cur < until && !inst->inputBurstUntilNs.compare_exchange_weak(cur, until)) {
    }
}

uint32_t CaptureGetInstanceFps(int captureId) {
    std::lock_guard<std::mutex> lock(reg::g_instancesMutex);
    auto inst = reg::find(captureId);
    return inst ? inst->fps.load() : 0;
}

std::vector<DisplayIdentity> CaptureListDisplays() { return quorvin::platform::displayInventory()->activeDisplays(); }
