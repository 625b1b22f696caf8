// The host captures each display at most once however many viewers watch it: a registry of
// shared display captures keyed by display index, with the number of sessions bound to each.
// The first session that needs a display starts its capture, later ones take a reference, and
// the last release stops it. Each session then adds its own viewer target to that capture.
#include "host/display_capture_registry.h"

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";

// Start options of a shared display capture: the engine's defaults for a capture that viewer
// targets join at their own rates later.
constexpr uint32_t kSharedCaptureBitrate = 8'000'000;
constexpr uint32_t kSharedCaptureFps = 60;

}  // namespace

DisplayCaptureRegistry::Acquired DisplayCaptureRegistry::acquire(int displayIndex) {
    const std::vector<DisplayIdentity> inventory = hooks_.displays();
    if (displayIndex < 0 || static_cast<size_t>(displayIndex) >= inventory.size()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] acquire: display %d out of range (count=%zu)", displayIndex,
                    inventory.size());
        return {};
    }
    // Held across the start (up to 15 s): a second acquire of any display waits, so two
    // sessions asking for one display at once end with one capture and two references.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(displayIndex);
    if (it != entries_.end() && it->second.captureId >= 0) {
        Entry& entry = it->second;
        ++entry.refCount;
        Logger::log(LogLevel::Basic, kTag, "[registry] reuse display=%d id=%d refCount=%d", displayIndex, entry.captureId,
                    entry.refCount);
        return {entry.captureId, displayIndex, entry.width, entry.height, false};
    }
    CaptureStartOpts opts;
    opts.displayIndex = static_cast<uint32_t>(displayIndex);
    opts.bitrate = kSharedCaptureBitrate;
    opts.fps = kSharedCaptureFps;
    opts.callbacks = hooks_.captureCallbacks ? hooks_.captureCallbacks(displayIndex) : CaptureCallbacks{};
    const int id = CaptureStart(opts);
    if (id < 0) {
        // A placeholder entry stays as it was; no entry is created.
        Logger::log(LogLevel::Basic, kTag, "[registry] CaptureStart failed for display %d", displayIndex);
        return {};
    }
    const DisplayIdentity& d = inventory[static_cast<size_t>(displayIndex)];
    entries_[displayIndex] = Entry{id, displayIndex, 1, d.width, d.height};
    Logger::log(LogLevel::Basic, kTag, "[registry] start display=%d id=%d (%dx%d)", displayIndex, id, d.width, d.height);
    return {id, displayIndex, d.width, d.height, true};
}

bool DisplayCaptureRegistry::seed(int displayIndex, int captureId, int width, int height, int refCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = entries_.find(displayIndex); it != entries_.end()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] seed refused: display %d already has entry id=%d refCount=%d",
                    displayIndex, it->second.captureId, it->second.refCount);
        return false;
    }
    const int count = refCount >= 1 ? refCount : 0;
    entries_[displayIndex] = Entry{captureId, displayIndex, count, width, height};
    Logger::log(LogLevel::Basic, kTag, "[registry] seed display=%d id=%d refCount=%d (%dx%d)", displayIndex, captureId,
                count, width, height);
    return true;
}

void DisplayCaptureRegistry::release(int displayIndex, int captureId, const std::function<void(int)>& onStopping) {
    // Entirely under the registry lock, the stop included: an acquire racing the last release
    // either reuses the capture before it goes or starts a fresh one after it has gone.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(displayIndex);
    if (it == entries_.end()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] release: display %d not in registry", displayIndex);
        return;
    }
    Entry& entry = it->second;
    if (entry.captureId != captureId &&
        std::find(retired_.begin(), retired_.end(), captureId) != retired_.end()) {
        // Taken on a capture that went since (a rebuild stopped it, or its last reference did):
        // the references of the display's current capture belong to its own viewers.
        Logger::log(LogLevel::Basic, kTag, "[registry] release: display %d now runs capture %d, not %d — nothing to give back",
                    displayIndex, entry.captureId, captureId);
        return;
    }
    // Any other id is the caller's view of the display's capture: its reference was counted here.
    captureId = entry.captureId;
    if (entry.refCount > 0) --entry.refCount;
    Logger::log(LogLevel::Basic, kTag, "[registry] release display=%d id=%d refCount=%d", displayIndex, entry.captureId,
                entry.refCount);
    if (entry.refCount >= 1) return;
    entries_.erase(it);
    if (captureId < 0) return;
    retireLocked(captureId);
    if (onStopping) onStopping(captureId);
    CaptureStop(captureId);
    Logger::log(LogLevel::Basic, kTag, "[registry] stop display=%d id=%d (refCount=0)", displayIndex, captureId);
}

void DisplayCaptureRegistry::retireLocked(int captureId) {
    constexpr size_t kRetiredKept = 64;
    retired_.push_back(captureId);
    if (retired_.size() > kRetiredKept) retired_.pop_front();
}

void DisplayCaptureRegistry::forget(int displayIndex, int expectedCaptureId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(displayIndex);
    if (it == entries_.end()) {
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
    if (expectedCaptureId >= 0) retireLocked(expectedCaptureId);
    entries_.erase(it);
}

void DisplayCaptureRegistry::drain() {
    std::vector<std::pair<int, int>> running;  // (display, capture), ascending display order
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [display, entry] : entries_) {
            if (entry.captureId >= 0) running.emplace_back(display, entry.captureId);
        }
        entries_.clear();
    }
    for (const auto& [display, captureId] : running) {
        CaptureStop(captureId);
        Logger::log(LogLevel::Basic, kTag, "[registry] drain stop display=%d id=%d", display, captureId);
    }
    if (!running.empty()) {
        Logger::log(LogLevel::Basic, kTag, "[registry] drained %zu capture(s) on shutdown", running.size());
    }
}

int DisplayCaptureRegistry::captureIdOf(int displayIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(displayIndex);
    return it == entries_.end() ? -1 : it->second.captureId;
}

std::optional<DisplayCaptureRegistry::Entry> DisplayCaptureRegistry::entry(int displayIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(displayIndex);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

size_t DisplayCaptureRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace quorvin::host
