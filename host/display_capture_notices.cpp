// The notices of the host's display captures: a keyframe fired or a NACK served on a capture
// is settled on the session (or secondary display) the target belongs to, and the displays the
// host has are read from the installed platform.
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
