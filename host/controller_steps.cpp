// The host controller's shared steps, below its construction and stop: the queries and
// pass-throughs the owner calls, the look-ups and detached work its handlers use, and the host
// user's input priority.
#include <algorithm>
#include <climits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/logger.h"
#include "filetransfer/host_file_channel.h"
#include "host/display_cadence.h"
#include "host/host_controller.h"
#include "platform/display_inventory.h"
#include "signaling/signaling_client.h"

void HostController::disconnectSession(const std::string& sessionId) { teardown.disconnect(sessionId); }

void HostController::stopLocalInputMonitorNow() { input.remote->stopPriorityMonitor(); }

// ---- the host user's input priority ----------------------------------------------------------

// Start and stop are serialised inside RemoteInput and never run under the table lock: a stop
// waits for a broadcast in flight, which takes that lock.
void HostController::startHostLocalInputMonitor() {
    // A start request that finds stopped set does nothing, so the monitor is not brought up again
    // for a controller that has ended.
    if (stopped.load()) return;
    input.remote->startPriorityMonitor();
}

void HostController::stopHostLocalInputMonitor() { stopLocalInputMonitorNow(); }

void HostController::publishHostLocalInputOverrideIfChanged(bool force) { input.remote->publishOverrideIfChanged(force); }

void HostController::broadcastHostLocalInputOverride(bool active, int64_t untilMs) {
    // fetch_add returns the value before the increment, so adding one gives each broadcast its own
    // number; from a counter at 0 the first message carries seq 1.
    const int seq = input.overrideSeq.fetch_add(1) + 1;
    const int64_t now = quorvin::platform::clock().steadyMs();
    // untilMs must come from the same steady clock. Viewers get the time left, not the deadline,
    // because this clock's readings mean nothing on another machine. With now 5000, an active hold
    // until 6500 sends 1500; a deadline already passed, or active false, sends 0.
    const int64_t holdMs = active && untilMs > now ? untilMs - now : 0;
    const json message{{"type", "host-local-input-override"}, {"active", active}, {"holdMs", holdMs}, {"seq", seq}};
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        for (const auto& [id, session] : sessions.byId) {
            // A session whose channels are not set is skipped. The table lock stays held through
            // the sends, so no entry can leave the map during the loop.
            if (session->channels) session->channels->sendControlMessage(message);
        }
    }
    // An active hold is refreshed while the host user keeps typing: one line a second is enough.
    bool logIt = !active;
    if (active) {
        // When several threads read the same last stamp, the exchange lets only one of them write
        // the line. A stamp of 0 means no active hold has been logged yet; inactive broadcasts are
        // logged regardless and leave the stamp alone.
        int64_t last = input.overrideLastLogMs.load();
        logIt = (last == 0 || now - last >= 1001) && input.overrideLastLogMs.compare_exchange_strong(last, now);
    }
    if (logIt) {
        // The hold is capped before the cast because %d takes an int; the message sent above
        // carries the uncapped value.
        Logger::log(LogLevel::Basic, "Host", "HOST-LOCAL-INPUT-OVERRIDE active=%d holdMs=%d seq=%u", active ? 1 : 0,
                    static_cast<int>(std::min<int64_t>(holdMs, INT32_MAX)), static_cast<unsigned>(seq));
    }
}

// ---- display cadence ---------------------------------------------------------------------------

void HostController::applyCadenceForSession(const std::string& sessionId, const std::string& trigger) {
    quorvin::host::applySessionCadence(sessions, sessionId, trigger);
}

// ---- queries and pass-throughs -----------------------------------------------------------

std::vector<DisplayIdentity> HostController::displayInventory() const {
    return quorvin::platform::displayInventory()->activeDisplays();
}

// Matches on the display's own index field, not its position in the list, and queries the
// inventory afresh on every call. The result is a copy, or nullopt when no active display has that
// index.
std::optional<DisplayIdentity> HostController::findDisplayByIndex(int displayIndex) const {
    for (const auto& d : displayInventory()) {
        if (d.index == displayIndex) return d;
    }
    return std::nullopt;
}

std::shared_ptr<SignalingClient> HostController::signalingClient() const { return registration.client(); }

std::string HostController::currentDeviceCode() const { return registration.deviceCode(); }

std::string HostController::roomCode() const {
    // The local shared_ptr keeps the client alive for the call even if the registration lets go of
    // it meanwhile. Without a client the code reads as empty.
    auto client = signalingClient();
    return client ? client->roomCode() : std::string();
}

bool HostController::isConnected() const {
    auto client = signalingClient();
    return client && client->isConnected();
}

bool HostController::isStreaming() const {
    // The lock protects the walk over the table; the streaming flag is loaded atomically. An empty
    // table gives false.
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    return std::any_of(sessions.byId.begin(), sessions.byId.end(), [](const auto& e) { return e.second->streaming.load(); });
}

size_t HostController::sessionCount() const {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    return sessions.byId.size();
}

// Takes no lock itself: the caller must hold sessions.mutex and keep holding it while using the
// result, since the table owns the session and the raw pointer does not keep it alive.
ViewerSession* HostController::findSessionLocked(const std::string& sessionId) const {
    auto it = sessions.byId.find(sessionId);
    return it == sessions.byId.end() ? nullptr : it->second.get();
}

std::optional<ViewerSessionSnapshot> HostController::getSession(const std::string& sessionId) const {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    const ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return std::nullopt;
    // The snapshot is built while the lock is held, so the caller can keep it after the session
    // has left the table.
    return ViewerSessionSnapshot::of(*session);
}

void HostController::queryPresence(const std::vector<std::string>& codes) {
    auto client = signalingClient();
    // Without a connected client the query is dropped, not kept for later, and the caller is not
    // told.
    if (client && client->isConnected()) client->queryPresence(codes);
}

void HostController::updatePassword(const std::string& passwordHash) {
    auto client = signalingClient();
    if (client && client->isConnected()) client->updatePassword(passwordHash);
}

void HostController::updateLanguage(const std::string& language) {
    auto client = signalingClient();
    if (client && client->isConnected()) client->updateLanguage(language);
}

void HostController::notifyConnectionRoute(const std::string& sessionId, const std::string& route) {
    // The viewer is told through signaling if there is a client; the UI callback below is raised
    // either way.
    if (auto client = signalingClient()) {
        client->sendRelayControlMessage(
            json{{"type", "viewer-transport-route"}, {"targetViewerId", sessionId}, {"sessionId", sessionId},
                 {"route", route}});
    }
    raiseUi(onConnectionRoute, sessionId, route);
}

void HostController::disableSessionProtection() {
    // RemoteInput takes only its own innermost lock here and posts the ungrab and uncover to the
    // main queue, so callers may hold the table lock.
    input.remote->liftProtection();
}

// ---- file channel ------------------------------------------------------------------------

void HostController::onSessionFileChannelOpen(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, "Host", "File channel open [%s] — ready for file transfer", sessionId.c_str());
}

void HostController::onSessionFileChannelJson(const std::string& sessionId, const json& message) {
    files.onJson(sessionId, message);
}

void HostController::onSessionFileChannelBinary(const std::string& sessionId, const std::vector<std::byte>& data) {
    // Passes a view into the caller's vector, so pointer and length hold only while that vector
    // lives unchanged.
    files.onBinary(sessionId, data.data(), data.size());
}

// ---- detached work -----------------------------------------------------------------------

bool HostController::runDetached(const char* what, std::function<void(HostController&)> work) {
    // The thread captures a weak reference instead of this, so work that has not begun neither
    // keeps the core alive nor touches a controller that is gone.
    std::weak_ptr<quorvin::host::ControllerCore> weak = core_;
    // Only an early refusal: the core can still close before the thread gets going, and enter()
    // below decides then. A true result therefore means a thread was started, not that the work
    // ran.
    if (core_->closed()) return false;
    try {
        // what is captured as a bare pointer, so it must outlive the thread, as a string literal
        // does.
        std::thread([weak, what, work = std::move(work)] {
            // The pass lives until the lambda ends, so close() called from another thread waits
            // for the work to finish and the controller reference stays valid throughout.
            auto pass = quorvin::host::ControllerCore::enter(weak);
            if (!pass) return;
            // An exception leaving a thread's function would end the process through
            // std::terminate, so it is logged here.
            try {
                work(pass.controller());
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, "Host", "%s failed: %s", what, e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, "Host", "%s failed", what);
            }
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        // The work has been moved into the lambda by now and is lost with it; a caller that needs
        // it done must act on the false result.
        Logger::log(LogLevel::Basic, "Host", "%s: no thread could be started: %s", what, e.what());
        return false;
    }
}

quorvin::platform::TimerHandle HostController::runAfter(int64_t delayMs, std::function<void(HostController&)> work) {
    std::weak_ptr<quorvin::host::ControllerCore> weak = core_;
    // The pass is taken when the timer fires, not when it is set, so a pending timer does not hold
    // up close(), and one that fires after the close does nothing.
    return quorvin::platform::after(delayMs, quorvin::platform::globalQueue(), [weak, work = std::move(work)] {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        // Failures are logged here instead of passing into the queue that runs the timer.
        try {
            work(pass.controller());
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Host", "deferred task failed: %s", e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, "Host", "deferred task failed");
        }
    });
}
