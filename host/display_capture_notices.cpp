// The notices of the host's display captures (host/session_congestion.h): a keyframe fired or a
// NACK served on a capture is settled on the session (or secondary display) the target belongs
// to.
#include <string>
#include <utility>

#include "base/log_text.h"
#include "base/logger.h"
#include "host/session_congestion.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "base/clock.h"

namespace {

constexpr const char* kTag = "Host";

}  // namespace

namespace quorvin::host {

namespace {

// Wraps a notice for a capture's hooks: the capture's threads outlive no stop() (which drains
// the registry), but they fire the hooks on their own: each call enters the owner, and nothing
// it throws reaches the engine.
template <class Body>
auto enteringHook(std::function<bool(const std::function<void()>&)> enter, const char* what, Body body) {
    // The returned lambda owns its copies of enter and body, so the hook still works after the
    // function that built it has returned. what is kept as a bare pointer, so it must outlive the
    // hook, as the string literals passed here do. The inner lambda takes args by reference, so
    // enter has to run it before returning.
    return [enter = std::move(enter), what, body = std::move(body)](const auto&... args) {
        enter([&] {
            // The try sits inside the call to enter, so a throw from body is logged and ends here
            // instead of unwinding through enter.
            try {
                body(args...);
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "%s hook failed", what);
            }
        });
    };
}

}  // namespace

// The role is fixed when the hooks are built: a negative index binds them to the primary handlers,
// any other index to that secondary display. This suits a capture whose role is the same for each
// target it reports; displayCaptureHooks decides per notice instead.
CaptureCallbacks SessionCongestion::captureHooks(int displayIndex) {
    CaptureCallbacks hooks;
    if (displayIndex < 0) {
        hooks.onIdrFired = enteringHook(hooks_.enter, "IDR",
                                        [this](const std::string& targetId, uint32_t bytes, const std::string& reason) {
                                            onKeyframeFired(targetId, bytes, reason);
                                        });
        hooks.onNackServed = enteringHook(hooks_.enter, "NACK",
                                          [this](const std::string& targetId, uint16_t frameSeq, bool served) {
                                              onNackServed(targetId, frameSeq, served, kPrimaryCapture);
                                          });
        return hooks;
    }
    // The cast comes after the negative case has returned; before it, -1 would turn into 255 and
    // pass for a real display.
    const auto display = static_cast<uint8_t>(displayIndex);
    hooks.onIdrFired = enteringHook(hooks_.enter, "IDR",
                                    [this, display](const std::string& targetId, uint32_t bytes,
                                                    const std::string& reason) {
                                        onSecondaryKeyframeFired(display, targetId, bytes, reason);
                                    });
    hooks.onNackServed = enteringHook(hooks_.enter, "NACK",
                                      [this, display](const std::string& targetId, uint16_t frameSeq, bool served) {
                                          onNackServed(targetId, frameSeq, served, display);
                                      });
    return hooks;
}

// The session's own display is ruled out first, so it counts as primary even if the secondary list
// names it too. With own display 0 and secondaries 1 and 2, index 1 gives true, while 0 and 3 give
// false.
bool SessionCongestion::showsAsSecondary(const ViewerSession& session, int displayIndex) {
    if (displayIndex < 0 || session.displayIndex == displayIndex) return false;
    for (const auto& sc : session.secondaryCaptures) {
        if (sc.displayIndex == displayIndex) return true;
    }
    return false;
}

// One capture can serve viewers that use the display in different roles, so each notice looks up
// its target's session to pick the handler. For display 1, a viewer whose own display is 1 goes to
// onKeyframeFired, and one with own display 0 and secondary 1 goes to onSecondaryKeyframeFired.
CaptureCallbacks SessionCongestion::displayCaptureHooks(int displayIndex) {
    CaptureCallbacks hooks;
    hooks.onIdrFired = enteringHook(hooks_.enter, "IDR",
                                    [this, displayIndex](const std::string& targetId, uint32_t bytes,
                                                         const std::string& reason) {
                                        // Starts false so that a lookup which never runs the
                                        // callback leads to the primary path.
                                        bool secondary = false;
                                        sessions_.withSession(targetId, [&](ViewerSession& session) {
                                            secondary = showsAsSecondary(session, displayIndex);
                                        });
                                        // The role was copied out to a local, so the handler,
                                        // which looks the session up again, runs after the first
                                        // lookup has returned and not nested in it.
                                        if (secondary) {
                                            onSecondaryKeyframeFired(static_cast<uint8_t>(displayIndex), targetId,
                                                                     bytes, reason);
                                        } else {
                                            onKeyframeFired(targetId, bytes, reason);
                                        }
                                    });
    hooks.onNackServed = enteringHook(hooks_.enter, "NACK",
                                      [this, displayIndex](const std::string& targetId, uint16_t frameSeq,
                                                           bool served) {
                                          bool secondary = false;
                                          sessions_.withSession(targetId, [&](ViewerSession& session) {
                                              secondary = showsAsSecondary(session, displayIndex);
                                          });
                                          // The index is passed on only for a secondary role,
                                          // because onNackServed reads any index of 0 or more as a
                                          // secondary display.
                                          onNackServed(targetId, frameSeq, served,
                                                       secondary ? displayIndex : kPrimaryCapture);
                                      });
    return hooks;
}

void SessionCongestion::onKeyframeFired(const std::string& targetId, uint32_t encodedBytes,
                                        const std::string& reason) {
    sessions_.withSession(targetId, [&](ViewerSession& session) {
        // This copy goes only to the log line; the controller and the comparison below get the
        // reason unchanged.
        const std::string shown = quorvin::printableForLog(reason, quorvin::kLoggedReasonMaxChars);
        // Confirmed whether or not recoverySingleFlight is set; only the transaction further down
        // depends on that switch.
        session.congestion.confirmIdrFired(reason.c_str());
        Logger::log(LogLevel::Basic, kTag, "CAPTURE-IDR-FIRED [%s] bytes=%u reason=%s", targetId.c_str(), encodedBytes,
                    shown.c_str());
        // Read once, so the refresh stamp and the transaction carry the same time for one
        // keyframe.
        const int64_t now = quorvin::platform::clock().steadyMs();
        if (reason == "bounded-integrity-refresh") {
            session.target.lastIntegrityRefreshFireMs = now;
            Logger::log(LogLevel::Basic, kTag, "INTEGRITY-REFRESH-FIRED sid=%s target=%s display=%u bytes=%u",
                        session.sessionId.c_str(), "primary", 0u, encodedBytes);
        }
        if (session.recoverySingleFlight) {
            quorvin::sf_noteKeyframeFired(session.target.transaction, session.sessionId, "primary", 0, reason,
                                          encodedBytes, now);
        }
    });
}

void SessionCongestion::onSecondaryKeyframeFired(uint8_t displayIndex, const std::string& targetId,
                                                 uint32_t encodedBytes, const std::string& reason) {
    sessions_.withSession(targetId, [&](ViewerSession& session) {
        // A secondary display's keyframe says nothing about the primary stream the controller
        // judges: it is not confirmed to the controller.
        const std::string shown = quorvin::printableForLog(reason, quorvin::kLoggedReasonMaxChars);
        // Logged before the display is searched for, so the keyframe leaves a record even when no
        // entry matches.
        Logger::log(LogLevel::Basic, kTag, "CAPTURE-IDR-FIRED [%s] bytes=%u reason=%s display=secondary",
                    targetId.c_str(), encodedBytes, shown.c_str());
        // Points into the session's own list, so it must not be kept beyond this callback.
        ViewerSession::SecondaryCapture* secondary = nullptr;
        for (auto& sc : session.secondaryCaptures) {
            if (sc.displayIndex == displayIndex) {
                secondary = &sc;
                break;
            }
        }
        // The list may have changed since the hook chose this handler; with no entry for the
        // display there is no target to stamp or settle.
        if (!secondary) return;
        const int64_t now = quorvin::platform::clock().steadyMs();
        if (reason == "bounded-integrity-refresh") {
            secondary->target.lastIntegrityRefreshFireMs = now;
            Logger::log(LogLevel::Basic, kTag, "INTEGRITY-REFRESH-FIRED sid=%s target=secondary display=%u bytes=%u",
                        session.sessionId.c_str(), static_cast<unsigned>(displayIndex), encodedBytes);
        }
        if (session.recoverySingleFlight) {
            quorvin::sf_noteKeyframeFired(secondary->target.transaction, session.sessionId, "secondary", displayIndex,
                                          reason, encodedBytes, now);
        }
    });
}

void SessionCongestion::onNackServed(const std::string& targetId, uint16_t frameSeq, bool served, int displayIndex) {
    // The lock spans both the search and the settling, because txn points into a session record
    // and is used after the walk has ended.
    sessions_.whileLocked([&] {
        // The transaction of the target: a notice from a secondary capture settles on the record
        // of that display; one from a primary capture on the session named by the target, or
        // else on a secondary record of that name. Sessions are visited in table order.
        quorvin::RecoveryIdrTransaction* txn = nullptr;
        int captureId = -1;
        bool singleFlight = false;
        sessions_.forEachSession([&](ViewerSession& session) {
            // The walk is not stopped early, so this skips the remaining sessions and keeps the
            // first match.
            if (txn) return;
            // The test is for negative, not zero, since display 0 can be a secondary one. With
            // index 0 the session id is not compared, and a secondary entry must match both the
            // target name and display 0.
            if (displayIndex < 0 && session.sessionId == targetId) {
                txn = &session.target.transaction;
                captureId = session.captureId;
            } else {
                for (auto& sc : session.secondaryCaptures) {
                    if (sc.targetName != targetId) continue;
                    // A negative index skips this check, so the target name alone decides.
                    if (displayIndex >= 0 && sc.displayIndex != displayIndex) continue;
                    txn = &sc.target.transaction;
                    captureId = sc.captureId;
                    break;
                }
            }
            // Copied out during the visit, as the session reference is not available after the
            // walk.
            if (txn) singleFlight = session.recoverySingleFlight;
        });
        // A notice that matches no record, or whose session has single flight off, changes
        // nothing.
        if (!txn || !singleFlight) return;
        quorvin::sf_noteRecoveryNack(*txn, captureId, targetId, frameSeq, served,
                                     quorvin::platform::clock().steadyMs());
    });
}

}  // namespace quorvin::host
