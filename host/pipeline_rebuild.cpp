// After a display-mode change (the host's own for a viewer, or one made outside the program)
// every capture of a changed display has the wrong size, so the pipelines of all streaming
// sessions start over in one pass: the viewers are told to reset, audio and every capture stop,
// the display system settles, the displays are read afresh (sessions whose display vanished
// move to the main one), one capture per needed display starts with a reference for each of
// its sessions, every session gets a fresh target and is told its new endpoint and picture,
// and the shared capture, the extra displays and the sound come back.
//
// Lock order: the restart mutex for the whole run, then the table lock, taken for each step's
// own look-up and never held across a capture start or stop, STUN, the settle wait or the
// display-capture registry. While a session is being rebuilt it is marked as having a capture
// operation in flight and holds no display: a switch or start waits its turn, and a stop meanwhile
// gives back nothing of the rebuild's, which then finds the session's generation moved on and
// gives back its own reference and target. Every reference the rebuild takes is either handed to
// a session at its commit or given back before the rebuild ends.
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "capture/capture_engine.h"
#include "host/capture_pipeline_messages.h"
#include "host/greeting_messages.h"
#include "host/host_controller.h"
#include "transport/local_address.h"

namespace {

constexpr const char* kTag = "Host";
// The same start options as a shared display capture of the registry's: viewer targets set
// their own rates once they join.
constexpr uint32_t kRebuildCaptureBitrate = 8'000'000;
constexpr uint32_t kRebuildCaptureFps = 60;

// One streaming session as it was before anything was stopped.
struct SavedSession {
    std::string sessionId;
    std::string viewerUdpAddress;
    uint16_t viewerUdpPort = 0;
    int displayIndex = -1;
    int captureId = -1;
    std::string targetName;
    uint64_t generation = 0;
    bool hadSecondaries = false;
};

// The main display of an inventory: the first marked primary, else the first; -1 when empty.
int primaryIndexOf(const std::vector<DisplayIdentity>& inventory) {
    for (const DisplayIdentity& d : inventory) {
        if (d.primary) return d.index;
    }
    return inventory.empty() ? -1 : inventory.front().index;
}

const DisplayIdentity* displayAt(const std::vector<DisplayIdentity>& inventory, int index) {
    if (index < 0 || static_cast<size_t>(index) >= inventory.size()) return nullptr;
    return &inventory[static_cast<size_t>(index)];
}

}  // namespace

bool HostController::streamingWithSharedCapture() const {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    if (capture.sharedCaptureId < 0) return false;
    for (const auto& [id, session] : sessions.byId) {
        if (session->streaming.load()) return true;
    }
    return false;
}

void HostController::restartStreamingAfterResolutionChange(const std::string& excludedId) {
    std::lock_guard<std::mutex> restartLock(resolution.pipelineRestartMutex);
    Logger::log(LogLevel::Basic, kTag, "Resolution changed — restarting streaming pipeline (session-scoped)");
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        input.lastDisplay = -1;
    }
    // The displays' rectangles moved with the mode: pointer events place themselves afresh.
    input.remote->invalidateGeometry();

    // The sound stops with the senders it feeds; it comes back for the same sessions.
    std::vector<std::string> audioTargets;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (const auto& shared = audio.sharedCapture()) {
            audioTargets = shared->targetIds();
            if (!audioTargets.empty()) {
                Logger::log(LogLevel::Basic, kTag,
                            "Resolution restart: stopping audio capture (%zu target%s) — will restart after rebuild",
                            audioTargets.size(), audioTargets.size() == 1 ? "" : "s");
            }
            audio.stopCaptureLocked("resolution restart");
        }
    }

    // Every streaming session is told to reset and taken out of its old binding.
    std::vector<SavedSession> saved;
    std::set<int> oldDisplays;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        for (const auto& [id, session] : sessions.byId) {
            ViewerSession& s = *session;
            if (!s.streaming.load() || (!excludedId.empty() && id == excludedId)) continue;
            if (s.captureOpInFlight) {
                // A start or switch between its steps binds the session itself, to a capture
                // of the displays as they are now.
                Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s has a capture operation in flight — left to it",
                            id.c_str());
                continue;
            }
            s.congestion.notifyPipelineReset();
            s.sendControl(quorvin::host::pipelineResetMessage());
            SavedSession snap{id, s.udpTargetHost, s.udpTargetPort, s.displayIndex, s.captureId, s.udpTargetName,
                              s.captureGeneration, !s.secondaryCaptures.empty()};
            if (s.displayIndex >= 0) oldDisplays.insert(s.displayIndex);
            saved.push_back(std::move(snap));
            s.udpTargetHost.clear();
            s.udpTargetPort = 0;
            s.viewerUdpReady = false;
            s.udpRouteApplied = false;
            s.relay.reset();
            ++s.transportEpoch;
            s.captureOpInFlight = true;
            s.displayIndex = -1;
            s.captureId = -1;
            s.udpTargetName.clear();
        }
        // A session left out (the departing owner) loses its target with the old captures
        // stopped below: it is unbound now, so its own stop gives back no reference of the
        // captures the rebuild starts for the others.
        if (!excludedId.empty()) {
            if (ViewerSession* s = findSessionLocked(excludedId);
                s && s->displayIndex >= 0 && oldDisplays.count(s->displayIndex) != 0) {
                s->displayIndex = -1;
                s->captureId = -1;
                s->udpTargetName.clear();
            }
        }
    }

    // Extra displays first (their targets use the primary sockets), then whatever shared extra
    // capture is left.
    for (const SavedSession& snap : saved) {
        if (snap.hadSecondaries) stopMultiMonitorCaptures(snap.sessionId);
    }
    std::map<int, int> secondaries;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        secondaries.swap(capture.secondaryDisplayCaptures);
    }
    for (const auto& [display, captureId] : secondaries) CaptureStop(captureId);

    // The old displays' captures stop.
    for (int display : oldDisplays) {
        const auto entry = displayCaptures.entry(display);
        if (!entry || entry->captureId < 0) continue;
        displayCaptures.forget(display, entry->captureId);
        CaptureStop(entry->captureId);
        Logger::log(LogLevel::Basic, kTag, "[TRANSITION] stopped capture %d (display %d)", entry->captureId, display);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (capture.sharedCaptureId >= 0) pipeline.setSharedCaptureLocked(-1, capture.sharedDisplayIndex);
    }

    const int64_t settleMs = resolution.rebuildSettleMs.load();
    if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));

    // Where each old display's sessions go now.
    const std::vector<DisplayIdentity> inventory = displayInventory();
    const int primary = primaryIndexOf(inventory);
    std::map<int, int> fallback;
    for (int d : oldDisplays) {
        if (displayAt(inventory, d)) {
            fallback[d] = d;
        } else if (primary >= 0) {
            fallback[d] = primary;
            Logger::log(LogLevel::Basic, kTag, "[FALLBACK] display %d no longer exists — reassigning sessions to display %d",
                        d, primary);
        } else {
            fallback[d] = -1;
            Logger::log(LogLevel::Basic, kTag, "[FALLBACK] display %d no longer exists and inventory is empty", d);
        }
    }
    auto targetOf = [&](const SavedSession& snap) { return snap.displayIndex < 0 ? primary : fallback[snap.displayIndex]; };
    std::map<int, int> sessionsPerDisplay;
    for (const SavedSession& snap : saved) {
        const int target = targetOf(snap);
        if (target >= 0) ++sessionsPerDisplay[target];
    }

    // One capture per needed display, holding one reference per session that will use it.
    std::map<int, int> newCaptures;  // display -> capture id
    std::map<int, int> heldRefs;     // display -> references taken and not yet handed out
    for (const auto& [display, count] : sessionsPerDisplay) {
        CaptureStartOpts opts;
        opts.displayIndex = static_cast<uint32_t>(display);
        opts.bitrate = kRebuildCaptureBitrate;
        opts.fps = kRebuildCaptureFps;
        opts.callbacks = congestion.captureHooks(quorvin::host::SessionCongestion::kPrimaryCapture);
        const int id = CaptureStart(opts);
        if (id < 0) {
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] CaptureStart failed for display %d — sessions on this display will drop",
                        display);
            continue;
        }
        const std::vector<DisplayIdentity> now = displayInventory();
        const DisplayIdentity* d = displayAt(now, display);
        const int refs = count >= 1 ? count : 1;
        if (displayCaptures.seed(display, id, d ? d->width : 0, d ? d->height : 0, refs)) {
            newCaptures[display] = id;
            heldRefs[display] = refs;
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] CaptureStart display=%d id=%d (seeded refCount=%d)", display, id,
                        refs);
            continue;
        }
        // A session starting meanwhile made the display's entry: the sessions join that capture.
        Logger::log(LogLevel::Basic, kTag, "[REBUILD] seed refused for display %d — stopping orphan capture %d", display,
                    id);
        CaptureStop(id);
        int taken = 0;
        int joined = -1;
        for (int i = 0; i < refs; ++i) {
            const auto acquired = displayCaptures.acquire(display);
            if (acquired.captureId < 0) break;
            if (joined >= 0 && acquired.captureId != joined) {
                // The entry was replaced between two acquires: this reference is not ours to hand on.
                pipeline.releaseReference(display);
                break;
            }
            joined = acquired.captureId;
            ++taken;
        }
        if (joined >= 0) {
            newCaptures[display] = joined;
            heldRefs[display] = taken;
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] display %d joins the existing capture %d (%d reference%s)",
                        display, joined, taken, taken == 1 ? "" : "s");
        }
    }
    // Hands back one reference the rebuild holds for `display`.
    auto giveBackRef = [&](int display) {
        auto it = heldRefs.find(display);
        if (it == heldRefs.end() || it->second <= 0) return;
        --it->second;
        pipeline.releaseReference(display);
    };
    // A reference handed to a session at its commit.
    auto handOverRef = [&](int display) {
        auto it = heldRefs.find(display);
        if (it != heldRefs.end() && it->second > 0) --it->second;
    };

    // Each session, re-attached.
    std::vector<std::string> rebuilt;
    for (const SavedSession& snap : saved) {
        const std::string& sid = snap.sessionId;
        const int target = targetOf(snap);
        auto ours = [&](ViewerSession& s) { return s.captureGeneration == snap.generation && s.captureOpInFlight; };
        auto release = [&](ViewerSession& s) { s.captureOpInFlight = false; };
        if (target < 0) {
            dropSessionForRebuild(sid, "no fallback display");
            continue;
        }
        auto captureIt = newCaptures.find(target);
        if (captureIt == newCaptures.end() || heldRefs[target] <= 0) {
            dropSessionForRebuild(sid, "no new capture for target display");
            continue;
        }
        const int captureId = captureIt->second;
        quorvin::host::TargetSettings settings;
        int scrollVbv = 0;
        bool present = false;
        {
            std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
            if (ViewerSession* s = findSessionLocked(sid)) {
                if (ours(*s)) {
                    present = true;
                    s->prevFramesSent = 0;
                    s->prevPreEncodeSkips = 0;
                    s->prevNackDrains = 0;
                    settings = quorvin::host::SessionCapturePipeline::initialTargetSettings(s->congestion);
                    scrollVbv = s->congestion.getLastScrollVbvKbits();
                } else {
                    release(*s);
                }
            }
        }
        if (!present) {
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s gone or stopped before re-attach — skipped", sid.c_str());
            giveBackRef(target);
            continue;
        }
        const int localPort = CaptureAddUdpTarget(captureId, sid, settings.vbvKbit, settings.bitrate, settings.fps);
        if (localPort < 0) {
            Logger::log(LogLevel::Basic, kTag, "Failed to re-add target %s on capture %d", sid.c_str(), captureId);
            giveBackRef(target);
            dropSessionForRebuild(sid, "CaptureAddUdpTarget failed");
            continue;
        }
        CaptureSetTargetScrollVbv(captureId, sid, settings.vbvKbit, scrollVbv);
        const quorvin::host::PublicEndpoint pub = pipeline.discoverPublicEndpoint(captureId, sid);
        if (!snap.viewerUdpAddress.empty() && snap.viewerUdpPort != 0) {
            CaptureSetUdpTargetAddr(captureId, sid, snap.viewerUdpAddress, snap.viewerUdpPort);
        }
        const std::string localAddress = GetLocalAddress();
        const DisplayIdentity* display = displayAt(inventory, target);

        std::unique_lock<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sid);
        if (!s || !ours(*s)) {
            const bool gone = !s;
            if (s) release(*s);
            lock.unlock();
            Logger::log(LogLevel::Basic, kTag,
                        "[REBUILD] session [%s] primaryCaptureId changed during restart (snapshot=%d current=%d) — bailing commit (%s)",
                        sid.c_str(), snap.captureId, -1, gone ? "disconnect raced" : "concurrent writer");
            CaptureRemoveUdpTarget(captureId, sid);
            giveBackRef(target);
            continue;
        }
        // Commit.
        handOverRef(target);
        s->captureOpInFlight = false;
        s->udpTargetName = sid;
        s->displayIndex = target;
        s->captureId = captureId;
        if (display) {
            s->screenWidth = display->width;
            s->screenHeight = display->height;
        }
        const int width = s->screenWidth, height = s->screenHeight;
        s->sendControl(quorvin::host::udpEndpointMessage(localAddress, localPort, pub.address, pub.port, s->transportEpoch));
        s->sendControl(quorvin::host::switchedScreenInfoMessage(width, height));
        s->sendControl(quorvin::host::useEncodedVideoMessage(width, height));
        s->sendControl(quorvin::host::displayListMessage(inventory, target));
        std::string reason = "display-inventory";
        if (target != snap.displayIndex) {
            s->sendControl(quorvin::host::screenSwitchedFallbackMessage(target, snap.displayIndex));
            quorvin::host::FallbackResolutionState state;
            state.modesOwned = resolution.changed;
            state.ownedByThisSession = resolution.changed && resolution.ownerId == sid;
            state.remoteChangeAllowed = resolution.allowRemoteChange.load();
            state.ownerViewerName = resolutionOwnerNameLocked();
            state.currentWidth = width;
            state.currentHeight = height;
            s->sendControl(quorvin::host::fallbackResolutionStateMessage(state));
            Logger::log(LogLevel::Basic, kTag, "[FALLBACK] session [%s] reassignment broadcast sent (display %d -> %d)",
                        sid.c_str(), snap.displayIndex, target);
            reason = "reassign-primary-missing";
        }
        if (const auto& shared = audio.sharedCapture()) {
            // A viewer asked for sound during the rebuild: it follows the new sender.
            shared->removeTarget(sid);
            if (s->audioRequested) audio.attachTargetLocked(*s);
        }
        s->congestion.reset();
        lock.unlock();
        cursor.resync(sid, reason);
        rebuilt.push_back(sid);
    }
    // References no session took (sessions that went meanwhile) go back; a capture left with
    // none stops.
    for (auto& [display, count] : heldRefs) {
        while (count > 0) {
            --count;
            pipeline.releaseReference(display);
        }
    }

    // The host-wide shared capture: the first new capture somebody uses.
    for (const auto& [display, captureId] : newCaptures) {
        const auto entry = displayCaptures.entry(display);
        if (!entry || entry->refCount <= 0) continue;
        if (entry->captureId >= 0) {
            std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
            pipeline.setSharedCaptureLocked(entry->captureId, display);
            input.defaultDisplay.store(display);
        }
        break;
    }

    for (const SavedSession& snap : saved) {
        if (!snap.hadSecondaries) continue;
        startMultiMonitorCaptures(snap.sessionId);
        cursor.resync(snap.sessionId, "resolution-rebuild-phase-h");
    }

    for (const std::string& sid : audioTargets) {
        if (!excludedId.empty() && sid == excludedId) continue;
        bool streams = false;
        {
            std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
            const ViewerSession* s = findSessionLocked(sid);
            streams = s && s->streaming.load();
        }
        if (streams) audio.attach(sid);
    }
    if (!audioTargets.empty()) {
        Logger::log(LogLevel::Basic, kTag, "Resolution restart: audio restarted for %zu session%s", audioTargets.size(),
                    audioTargets.size() == 1 ? "" : "s");
    }
    Logger::log(LogLevel::Basic, kTag, "Streaming pipeline restarted after resolution change (%zu sessions, %zu unique displays)",
                saved.size(), newCaptures.size());
}

void HostController::dropSessionForRebuild(const std::string& sessionId, const char* reason) {
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sessionId);
        if (s) {
            found = true;
            s->streaming.exchange(false);
            s->captureOpInFlight = false;
            s->startupProbeScheduled = false;
            audio.dropTargetLocked(sessionId);
        }
    }
    if (found) {
        // Joined with the table unlocked: a worker may be waiting for it.
        workers.stopPoller(sessionId);
        workers.stopHeartbeat(sessionId);
    }
    Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s dropped: %s", sessionId.c_str(), reason);
}

// ---- changes made outside the program --------------------------------------------------------

void HostController::handleExternalDisplayChange(uint32_t displayId, uint32_t flags) {
    if (quorvin::host::ExternalDisplayChange::relevant(flags)) input.remote->invalidateGeometry();
    if (resolution.externalChange) resolution.externalChange->onNotice(displayId, flags);
}

void HostController::rebuildAndReportAfterExternalChange() {
    restartStreamingAfterResolutionChange("");
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    sendOwnershipStateToAllLocked("external-display-change");
}
