// The host captures each display at most once however many viewers watch it: a registry of
// shared display captures keyed by display index, with the number of sessions bound to each.
// The first session that needs a display starts its capture, later ones take a reference, and
// the last release stops it. Each session then adds its own viewer target to that capture.
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "host/host_controller.h"
#include "platform/display_inventory.h"

namespace {

constexpr const char* kTag = "Host";

// Start options of a shared display capture: the engine's defaults for a capture that viewer
// targets join at their own rates later.
constexpr uint32_t kSharedCaptureBitrate = 8'000'000;
constexpr uint32_t kSharedCaptureFps = 60;

}  // namespace

std::vector<DisplayIdentity> HostController::displayInventory() const {
    return quorvin::platform::displayInventory()->activeDisplays();
}

std::optional<DisplayIdentity> HostController::findDisplayByIndex(int displayIndex) const {
    for (const auto& d : displayInventory()) {
        if (d.index == displayIndex) return d;
    }
    return std::nullopt;
}

CaptureCallbacks HostController::displayCaptureHooks() {
    // The capture outlives no stop() (which drains the registry), but its frame timer fires the
    // hooks on its own thread: they hold the controller's core weakly and enter it per call,
    // and nothing they throw reaches the engine.
    CaptureCallbacks hooks;
    const auto weak = weakCore();
    hooks.onIdrFired = [weak](const std::string& targetId, uint32_t bytes, const std::string& reason) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        try {
            pass.controller().onDisplayCaptureIdrFired(targetId, bytes, reason);
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "IDR hook failed [%s]", targetId.c_str());
        }
    };
    hooks.onNackServed = [weak](const std::string& targetId, uint16_t frameSeq, bool served) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        try {
            pass.controller().onDisplayCaptureNackServed(targetId, frameSeq, served);
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "NACK hook failed [%s]", targetId.c_str());
        }
    };
    return hooks;
}

void HostController::onDisplayCaptureIdrFired(const std::string& targetId, uint32_t encodedBytes,
                                              const std::string& reason) {
    Logger::log(LogLevel::Basic, kTag, "CAPTURE-IDR-FIRED [%s] bytes=%u reason=%s", targetId.c_str(), encodedBytes,
                reason.c_str());
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    if (ViewerSession* session = findSessionLocked(targetId)) session->congestion.confirmIdrFired(reason.c_str());
}

HostController::AcquiredDisplayCapture HostController::acquireDisplayCapture(int displayIndex) {
    const std::vector<DisplayIdentity> inventory = displayInventory();
    if (displayIndex < 0 || static_cast<size_t>(displayIndex) >= inventory.size()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] acquire: display %d out of range (count=%zu)", displayIndex,
                    inventory.size());
        return {};
    }
    // Held across the start (up to 15 s): a second acquire of any display waits, so two
    // sessions asking for one display at once end with one capture and two references.
    std::lock_guard<std::mutex> lock(capture.displayCapturesMutex);
    auto it = capture.displayCaptures.find(displayIndex);
    if (it != capture.displayCaptures.end() && it->second.captureId >= 0) {
        DisplayCaptureEntry& entry = it->second;
        ++entry.refCount;
        Logger::log(LogLevel::Basic, kTag, "[registry] reuse display=%d id=%d refCount=%d", displayIndex, entry.captureId,
                    entry.refCount);
        return {entry.captureId, displayIndex, entry.width, entry.height, false};
    }
    CaptureStartOpts opts;
    opts.displayIndex = static_cast<uint32_t>(displayIndex);
    opts.bitrate = kSharedCaptureBitrate;
    opts.fps = kSharedCaptureFps;
    opts.callbacks = displayCaptureHooks();
    const int id = CaptureStart(opts);
    if (id < 0) {
        // A placeholder entry stays as it was; no entry is created.
        Logger::log(LogLevel::Basic, kTag, "[registry] CaptureStart failed for display %d", displayIndex);
        return {};
    }
    const DisplayIdentity& d = inventory[static_cast<size_t>(displayIndex)];
    capture.displayCaptures[displayIndex] = DisplayCaptureEntry{id, displayIndex, 1, d.width, d.height};
    Logger::log(LogLevel::Basic, kTag, "[registry] start display=%d id=%d (%dx%d)", displayIndex, id, d.width, d.height);
    return {id, displayIndex, d.width, d.height, true};
}

bool HostController::seedDisplayCapture(int displayIndex, int captureId, int width, int height, int refCount) {
    std::lock_guard<std::mutex> lock(capture.displayCapturesMutex);
    if (auto it = capture.displayCaptures.find(displayIndex); it != capture.displayCaptures.end()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] seed refused: display %d already has entry id=%d refCount=%d",
                    displayIndex, it->second.captureId, it->second.refCount);
        return false;
    }
    const int count = refCount >= 1 ? refCount : 0;
    capture.displayCaptures[displayIndex] = DisplayCaptureEntry{captureId, displayIndex, count, width, height};
    Logger::log(LogLevel::Basic, kTag, "[registry] seed display=%d id=%d refCount=%d (%dx%d)", displayIndex, captureId,
                count, width, height);
    return true;
}

void HostController::releaseDisplayCapture(int displayIndex, const std::function<void(int)>& onStopping) {
    // Entirely under the registry lock, the stop included: an acquire racing the last release
    // either reuses the capture before it goes or starts a fresh one after it has gone.
    std::lock_guard<std::mutex> lock(capture.displayCapturesMutex);
    auto it = capture.displayCaptures.find(displayIndex);
    if (it == capture.displayCaptures.end()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] release: display %d not in registry", displayIndex);
        return;
    }
    DisplayCaptureEntry& entry = it->second;
    if (entry.refCount > 0) --entry.refCount;
    Logger::log(LogLevel::Basic, kTag, "[registry] release display=%d id=%d refCount=%d", displayIndex, entry.captureId,
                entry.refCount);
    if (entry.refCount >= 1) return;
    const int captureId = entry.captureId;
    capture.displayCaptures.erase(it);
    if (captureId < 0) return;
    if (onStopping) onStopping(captureId);
    CaptureStop(captureId);
    Logger::log(LogLevel::Basic, kTag, "[registry] stop display=%d id=%d (refCount=0)", displayIndex, captureId);
}

void HostController::forgetDisplayCapture(int displayIndex, int expectedCaptureId) {
    std::lock_guard<std::mutex> lock(capture.displayCapturesMutex);
    auto it = capture.displayCaptures.find(displayIndex);
    if (it == capture.displayCaptures.end()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] forget: display %d not in registry (already gone)", displayIndex);
        return;
    }
    if (it->second.captureId != expectedCaptureId) {
        Logger::log(LogLevel::Basic, kTag, "[registry] forget: display %d has newer captureId=%d (expected=%d) — skipping",
                    displayIndex, it->second.captureId, expectedCaptureId);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "[registry] forget display=%d id=%d refCount=%d (external stop)", displayIndex,
                expectedCaptureId, it->second.refCount);
    capture.displayCaptures.erase(it);
}

void HostController::drainDisplayCaptureRegistry() {
    std::vector<std::pair<int, int>> running;  // (display, capture), ascending display order
    {
        std::lock_guard<std::mutex> lock(capture.displayCapturesMutex);
        for (const auto& [display, entry] : capture.displayCaptures) {
            if (entry.captureId >= 0) running.emplace_back(display, entry.captureId);
        }
        capture.displayCaptures.clear();
    }
    for (const auto& [display, captureId] : running) {
        CaptureStop(captureId);
        Logger::log(LogLevel::Basic, kTag, "[registry] drain stop display=%d id=%d", display, captureId);
    }
    if (!running.empty()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] drained %zu capture(s) on shutdown", running.size());
    }
}
