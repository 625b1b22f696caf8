// The capture pipeline's test probe; see pipeline_probe.h.
#include "host/pipeline_probe.h"

#include <atomic>
#include <mutex>

namespace quorvin::host {

namespace {

// Keeps one replaceable probe in a mutex-guarded slot, with an atomic flag that lets a note return
// early when none is set. Each note calls a copy after the lock is released, so a call can still
// reach a probe just replaced.
std::atomic<bool> g_installed{false};

std::mutex& probeMutex() {
    static std::mutex m;
    return m;
}
PipelineProbe& probeSlot() {
    static PipelineProbe slot;
    return slot;
}

PipelineProbe copyProbe() {
    std::lock_guard<std::mutex> lock(probeMutex());
    return probeSlot();
}

}  // namespace

void setPipelineProbe(PipelineProbe probe) {
    std::lock_guard<std::mutex> lock(probeMutex());
    // Read before the move below empties the probe.
    g_installed.store(probe.onViewerMessage || probe.onSharedCapture);
    probeSlot() = std::move(probe);
}

void noteViewerMessage(const std::string& sessionId, const nlohmann::json& message) {
    if (!g_installed.load(std::memory_order_relaxed)) return;
    const PipelineProbe probe = copyProbe();
    // The flag is set when either slot is, so this one may be empty.
    if (probe.onViewerMessage) probe.onViewerMessage(sessionId, message);
}

void noteSharedCapture(int captureId, int displayIndex) {
    if (!g_installed.load(std::memory_order_relaxed)) return;
    const PipelineProbe probe = copyProbe();
    if (probe.onSharedCapture) probe.onSharedCapture(captureId, displayIndex);
}

}  // namespace quorvin::host
