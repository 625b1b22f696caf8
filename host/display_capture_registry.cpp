// The host captures each display at most once however many viewers watch it: a registry of
// shared display captures keyed by display index, with the number of sessions bound to each.
// The first session that needs a display starts its capture, later ones take a reference, and
// the last release stops it. Each session then adds its own viewer target to that capture.
#include <string>
#include <utility>
#include <vector>

#include "base/log_text.h"
#include "base/logger.h"
#include "host/host_controller.h"
#include "base/clock.h"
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

namespace {

// Wraps a notice for a capture's hooks: the capture's threads outlive no stop() (which drains
// the registry), but they fire the hooks on their own: each call enters the controller's core
// weakly, and nothing it throws reaches the engine.
template <class Body>
auto enteringHook(std::weak_ptr<quorvin::host::ControllerCore> weak, const char* what, Body body) {
    return [weak = std::move(weak), what, body = std::move(body)](const auto&... args) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        try {
            body(pass.controller(), args...);
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "%s hook failed", what);
        }
    };
}

constexpr int kPrimaryCapture = -1;

}  // namespace

CaptureCallbacks HostController::displayCaptureHooks() {
    CaptureCallbacks hooks;
    hooks.onIdrFired = enteringHook(weakCore(), "IDR",
                                    [](HostController& c, const std::string& targetId, uint32_t bytes,
                                       const std::string& reason) { c.onDisplayCaptureIdrFired(targetId, bytes, reason); });
    hooks.onNackServed = enteringHook(weakCore(), "NACK",
                                      [](HostController& c, const std::string& targetId, uint16_t frameSeq, bool served) {
                                          c.onDisplayCaptureNackServed(targetId, frameSeq, served);
                                      });
    return hooks;
}

CaptureCallbacks HostController::secondaryDisplayCaptureHooks(uint8_t displayIndex) {
    CaptureCallbacks hooks;
    hooks.onIdrFired = enteringHook(weakCore(), "IDR",
                                    [displayIndex](HostController& c, const std::string& targetId, uint32_t bytes,
                                                   const std::string& reason) {
                                        c.onSecondaryDisplayCaptureIdrFired(displayIndex, targetId, bytes, reason);
                                    });
    hooks.onNackServed = enteringHook(weakCore(), "NACK",
                                      [displayIndex](HostController& c, const std::string& targetId, uint16_t frameSeq,
                                                     bool served) {
                                          c.onDisplayCaptureNackServed(targetId, frameSeq, served, displayIndex);
                                      });
    return hooks;
}

void HostController::onDisplayCaptureIdrFired(const std::string& targetId, uint32_t encodedBytes,
                                              const std::string& reason) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(targetId);
    if (!session) return;
    const std::string shown = quorvin::printableForLog(reason, quorvin::kLoggedReasonMaxChars);
    session->congestion.confirmIdrFired(reason.c_str());
    Logger::log(LogLevel::Basic, kTag, "CAPTURE-IDR-FIRED [%s] bytes=%u reason=%s", targetId.c_str(), encodedBytes,
                shown.c_str());
    const int64_t now = quorvin::platform::clock().steadyMs();
    if (reason == "bounded-integrity-refresh") {
        session->target.lastIntegrityRefreshFireMs = now;
        Logger::log(LogLevel::Basic, kTag, "INTEGRITY-REFRESH-FIRED sid=%s target=%s display=%u bytes=%u",
                    session->sessionId.c_str(), "primary", 0u, encodedBytes);
    }
    if (session->recoverySingleFlight) {
        quorvin::sf_noteKeyframeFired(session->target.transaction, session->sessionId, "primary", 0, reason,
                                      encodedBytes, now);
    }
}

void HostController::onSecondaryDisplayCaptureIdrFired(uint8_t displayIndex, const std::string& targetId,
                                                       uint32_t encodedBytes, const std::string& reason) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(targetId);
    if (!session) return;
    // A secondary display's keyframe says nothing about the primary stream the controller
    // judges: it is not confirmed to the controller.
    const std::string shown = quorvin::printableForLog(reason, quorvin::kLoggedReasonMaxChars);
    Logger::log(LogLevel::Basic, kTag, "CAPTURE-IDR-FIRED [%s] bytes=%u reason=%s display=secondary", targetId.c_str(),
                encodedBytes, shown.c_str());
    ViewerSession::SecondaryCapture* secondary = nullptr;
    for (auto& sc : session->secondaryCaptures) {
        if (sc.displayIndex == displayIndex) {
            secondary = &sc;
            break;
        }
    }
    if (!secondary) return;
    const int64_t now = quorvin::platform::clock().steadyMs();
    if (reason == "bounded-integrity-refresh") {
        secondary->target.lastIntegrityRefreshFireMs = now;
        Logger::log(LogLevel::Basic, kTag, "INTEGRITY-REFRESH-FIRED sid=%s target=secondary display=%u bytes=%u",
                    session->sessionId.c_str(), static_cast<unsigned>(displayIndex), encodedBytes);
    }
    if (session->recoverySingleFlight) {
        quorvin::sf_noteKeyframeFired(secondary->target.transaction, session->sessionId, "secondary", displayIndex,
                                      reason, encodedBytes, now);
    }
}

void HostController::onDisplayCaptureNackServed(const std::string& targetId, uint16_t frameSeq, bool served) {
    onDisplayCaptureNackServed(targetId, frameSeq, served, kPrimaryCapture);
}

void HostController::onDisplayCaptureNackServed(const std::string& targetId, uint16_t frameSeq, bool served,
                                                int displayIndex) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    // The transaction of the target: a notice from a secondary capture settles on the record of
    // that display; one from a primary capture on the session named by the target, or else on
    // a secondary record of that name. Sessions are visited in table order.
    quorvin::RecoveryIdrTransaction* txn = nullptr;
    int captureId = -1;
    bool singleFlight = false;
    for (auto& [id, session] : sessions.byId) {
        if (displayIndex < 0 && id == targetId) {
            txn = &session->target.transaction;
            captureId = session->captureId;
        } else {
            for (auto& sc : session->secondaryCaptures) {
                if (sc.targetName != targetId) continue;
                if (displayIndex >= 0 && sc.displayIndex != displayIndex) continue;
                txn = &sc.target.transaction;
                captureId = sc.captureId;
                break;
            }
        }
        if (txn) {
            singleFlight = session->recoverySingleFlight;
            break;
        }
    }
    if (!txn || !singleFlight) return;
    quorvin::sf_noteRecoveryNack(*txn, captureId, targetId, frameSeq, served, quorvin::platform::clock().steadyMs());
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
