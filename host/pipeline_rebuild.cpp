// The pipeline rebuild after a display-mode change, in its named steps (host/pipeline_rebuild.h).
//
// Lock order: the restart mutex for the whole run, then the table lock, taken for each step's
// own look-up and never held across a capture start or stop, STUN, the settle wait or the
// display-capture registry. While a session is being rebuilt it is marked as having a capture
// operation in flight and holds no display: a switch or start waits its turn, and a stop meanwhile
// gives back nothing of the rebuild's, which then finds the session's generation moved on and
// gives back its own reference and target. Every reference the rebuild takes is either handed to
// a session at its commit or given back before the rebuild ends.
#include "host/pipeline_rebuild.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/logger.h"
#include "host/capture_pipeline_messages.h"
#include "host/greeting_messages.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "transport/local_address.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";
// The same start options as a shared display capture of the registry's: viewer targets set
// their own rates once they join.
constexpr uint32_t kRebuildCaptureBitrate = 8'000'000;
constexpr uint32_t kRebuildCaptureFps = 60;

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

// One streaming session as it was before anything was stopped.
struct PipelineRebuild::Saved {
    std::string sessionId;
    std::string viewerUdpAddress;
    uint16_t viewerUdpPort = 0;
    int displayIndex = -1;
    int captureId = -1;
    std::string targetName;
    uint64_t generation = 0;
    bool hadSecondaries = false;
};

// What one run carries from step to step.
struct PipelineRebuild::Run {
    std::string excludedId;
    std::vector<std::string> audioTargets;
    std::vector<Saved> saved;
    std::set<int> oldDisplays;
    std::vector<DisplayIdentity> inventory;
    int primary = -1;
    std::map<int, int> fallback;
    std::map<int, int> sessionsPerDisplay;
    std::map<int, int> newCaptures;  // display -> capture id
    std::map<int, int> heldRefs;     // display -> references taken and not yet handed out
    std::map<int, int> stoppedCaptures;  // capture id -> display, the old captures stopped

    bool excluded(const std::string& sessionId) const { return !excludedId.empty() && sessionId == excludedId; }
    int targetOf(const Saved& snap) { return snap.displayIndex < 0 ? primary : fallback[snap.displayIndex]; }
};

std::map<int, int> rebuildFallbackDisplays(const std::set<int>& oldDisplays,
                                           const std::vector<DisplayIdentity>& inventory) {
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
    return fallback;
}

bool PipelineRebuild::streamingWithSharedCapture() const {
    bool streaming = false;
    sessions_.whileLocked([&] {
        if (capture_.sharedCaptureId < 0) return;
        sessions_.forEachSession([&](ViewerSession& s) { streaming = streaming || s.streaming.load(); });
    });
    return streaming;
}

void PipelineRebuild::run(const std::string& excludedId) {
    std::lock_guard<std::mutex> restartLock(modes_.pipelineRestartMutex);
    Logger::log(LogLevel::Basic, kTag, "Resolution changed — restarting streaming pipeline (session-scoped)");
    sessions_.whileLocked([&] { hooks_.forgetInputDisplayLocked(); });
    // The displays' rectangles moved with the mode: pointer events place themselves afresh.
    hooks_.invalidateInputGeometry();

    Run r;
    r.excludedId = excludedId;
    stopAudio(r);
    unbindSessions(r);
    stopCaptures(r);
    reinventory(r);
    startCaptures(r);
    for (const Saved& snap : r.saved) rebuildSession(r, snap);
    rebuildLateSessions(r);
    giveBackUnusedReferences(r);
    announce(r);
}

// ---- stop --------------------------------------------------------------------------------------

// The sound stops with the senders it feeds; it comes back for the same sessions.
void PipelineRebuild::stopAudio(Run& r) {
    sessions_.whileLocked([&] {
        std::optional<std::vector<std::string>> listeners = hooks_.audioListenersLocked();
        if (!listeners) return;
        r.audioTargets = std::move(*listeners);
        if (!r.audioTargets.empty()) {
            Logger::log(LogLevel::Basic, kTag,
                        "Resolution restart: stopping audio capture (%zu target%s) — will restart after rebuild",
                        r.audioTargets.size(), r.audioTargets.size() == 1 ? "" : "s");
        }
        hooks_.stopAudioLocked("resolution restart");
    });
}

// Every streaming session is told to reset and taken out of its old binding.
void PipelineRebuild::unbindSessions(Run& r) {
    sessions_.whileLocked([&] {
        sessions_.forEachSession([&](ViewerSession& s) {
            const std::string& id = s.sessionId;
            if (!s.streaming.load() || r.excluded(id)) return;
            if (s.captureOpInFlight) {
                // A start or switch between its steps binds the session itself; should that be to
                // a capture stopped below, the session is rebuilt at the end.
                Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s has a capture operation in flight — left to it",
                            id.c_str());
                return;
            }
            unbindLocked(r, s);
        });
        // A session left out (the departing owner) loses its target with the old captures
        // stopped below: it is unbound now, so its own stop gives back no reference of the
        // captures the rebuild starts for the others.
        if (r.excludedId.empty()) return;
        sessions_.withSession(r.excludedId, [&](ViewerSession& s) {
            if (s.displayIndex < 0 || r.oldDisplays.count(s.displayIndex) == 0) return;
            s.displayIndex = -1;
            s.captureId = -1;
            s.udpTargetName.clear();
        });
    });
}

void PipelineRebuild::unbindLocked(Run& r, ViewerSession& s) {
    s.congestion.notifyPipelineReset();
    s.sendControlMessage(pipelineResetMessage());
    Saved snap{s.sessionId,     s.udpTargetHost,     s.udpTargetPort,
               s.displayIndex,  s.captureId,         s.udpTargetName,
               s.captureGeneration, !s.secondaryCaptures.empty()};
    if (s.displayIndex >= 0) r.oldDisplays.insert(s.displayIndex);
    r.saved.push_back(std::move(snap));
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

void PipelineRebuild::stopCaptures(Run& r) {
    // Extra displays first (their targets use the primary sockets), then whatever shared extra
    // capture is left.
    for (const Saved& snap : r.saved) {
        if (snap.hadSecondaries) hooks_.stopExtraDisplays(snap.sessionId);
    }
    std::map<int, int> secondaries;
    sessions_.whileLocked([&] { secondaries.swap(capture_.secondaryDisplayCaptures); });
    for (const auto& [display, captureId] : secondaries) CaptureStop(captureId);

    // The old displays' captures stop.
    for (int display : r.oldDisplays) {
        const auto entry = registry_.entry(display);
        if (!entry || entry->captureId < 0) continue;
        registry_.forget(display, entry->captureId);
        r.stoppedCaptures[entry->captureId] = display;
        CaptureStop(entry->captureId);
        Logger::log(LogLevel::Basic, kTag, "[TRANSITION] stopped capture %d (display %d)", entry->captureId, display);
    }
    sessions_.whileLocked([&] {
        if (capture_.sharedCaptureId >= 0) hooks_.setSharedCaptureLocked(-1, capture_.sharedDisplayIndex);
    });
}

// ---- re-inventory ------------------------------------------------------------------------------

// After the settle, where each old display's sessions go now.
void PipelineRebuild::reinventory(Run& r) {
    const int64_t settleMs = modes_.rebuildSettleMs.load();
    if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));

    r.inventory = hooks_.displays();
    r.primary = primaryIndexOf(r.inventory);
    r.fallback = rebuildFallbackDisplays(r.oldDisplays, r.inventory);
    for (const Saved& snap : r.saved) {
        const int target = r.targetOf(snap);
        if (target >= 0) ++r.sessionsPerDisplay[target];
    }
}

// ---- rebuild each session's capture ------------------------------------------------------------

// One capture per needed display, holding one reference per session that will use it.
void PipelineRebuild::startCaptures(Run& r) {
    for (const auto& [display, count] : r.sessionsPerDisplay) {
        CaptureStartOpts opts;
        opts.displayIndex = static_cast<uint32_t>(display);
        opts.bitrate = kRebuildCaptureBitrate;
        opts.fps = kRebuildCaptureFps;
        opts.callbacks = hooks_.primaryCaptureCallbacks();
        const int id = CaptureStart(opts);
        if (id < 0) {
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] CaptureStart failed for display %d — sessions on this display will drop",
                        display);
            continue;
        }
        const std::vector<DisplayIdentity> now = hooks_.displays();
        const DisplayIdentity* d = displayAt(now, display);
        const int refs = count >= 1 ? count : 1;
        if (registry_.seed(display, id, d ? d->width : 0, d ? d->height : 0, refs)) {
            r.newCaptures[display] = id;
            r.heldRefs[display] = refs;
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] CaptureStart display=%d id=%d (seeded refCount=%d)", display, id,
                        refs);
            continue;
        }
        // A session starting meanwhile made the display's entry: the sessions join that capture.
        Logger::log(LogLevel::Basic, kTag, "[REBUILD] seed refused for display %d — stopping orphan capture %d", display,
                    id);
        CaptureStop(id);
        joinExistingCapture(r, display, refs);
    }
}

void PipelineRebuild::joinExistingCapture(Run& r, int display, int refs) {
    int taken = 0;
    int joined = -1;
    for (int i = 0; i < refs; ++i) {
        const auto acquired = registry_.acquire(display);
        if (acquired.captureId < 0) break;
        if (joined >= 0 && acquired.captureId != joined) {
            // The entry was replaced between two acquires: this reference is not ours to hand on.
            hooks_.releaseReference(display, acquired.captureId);
            break;
        }
        joined = acquired.captureId;
        ++taken;
    }
    if (joined >= 0) {
        r.newCaptures[display] = joined;
        r.heldRefs[display] = taken;
        Logger::log(LogLevel::Basic, kTag, "[REBUILD] display %d joins the existing capture %d (%d reference%s)", display,
                    joined, taken, taken == 1 ? "" : "s");
    }
}

// One session, re-attached: a fresh target on its display's new capture, then the commit.
void PipelineRebuild::rebuildSession(Run& r, const Saved& snap) {
    const std::string& sid = snap.sessionId;
    const int target = r.targetOf(snap);
    // Hands back one reference the rebuild holds for the session's display.
    auto giveBackRef = [&] {
        auto it = r.heldRefs.find(target);
        if (it == r.heldRefs.end() || it->second <= 0) return;
        --it->second;
        hooks_.releaseReference(target, r.newCaptures[target]);
    };
    if (target < 0) {
        dropSession(sid, "no fallback display");
        return;
    }
    auto captureIt = r.newCaptures.find(target);
    if (captureIt == r.newCaptures.end() || r.heldRefs[target] <= 0) {
        dropSession(sid, "no new capture for target display");
        return;
    }
    const int captureId = captureIt->second;
    TargetSettings settings;
    int scrollVbv = 0;
    bool present = false;
    sessions_.withSession(sid, [&](ViewerSession& s) {
        if (s.captureGeneration == snap.generation && s.captureOpInFlight) {
            present = true;
            s.prevFramesSent = 0;
            s.prevPreEncodeSkips = 0;
            s.prevNackDrains = 0;
            settings = hooks_.initialTargetSettingsLocked(s);
            scrollVbv = s.congestion.getLastScrollVbvKbits();
        } else {
            s.captureOpInFlight = false;
        }
    });
    if (!present) {
        Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s gone or stopped before re-attach — skipped", sid.c_str());
        giveBackRef();
        return;
    }
    const int localPort = CaptureAddUdpTarget(captureId, sid, settings.vbvKbit, settings.bitrate, settings.fps);
    if (localPort < 0) {
        Logger::log(LogLevel::Basic, kTag, "Failed to re-add target %s on capture %d", sid.c_str(), captureId);
        giveBackRef();
        dropSession(sid, "CaptureAddUdpTarget failed");
        return;
    }
    CaptureSetTargetScrollVbv(captureId, sid, settings.vbvKbit, scrollVbv);
    const PublicEndpoint pub = hooks_.discoverPublicEndpoint(captureId, sid);
    if (!snap.viewerUdpAddress.empty() && snap.viewerUdpPort != 0) {
        CaptureSetUdpTargetAddr(captureId, sid, snap.viewerUdpAddress, snap.viewerUdpPort);
    }
    if (!commitSession(r, snap, captureId, localPort, pub)) {
        CaptureRemoveUdpTarget(captureId, sid);
        giveBackRef();
    }
}

// The session takes its target and reference and is told its new endpoint and picture; false
// (nothing handed over) when it went or another writer took it meanwhile.
bool PipelineRebuild::commitSession(Run& r, const Saved& snap, int captureId, int localPort, const PublicEndpoint& pub) {
    const std::string& sid = snap.sessionId;
    const int target = r.targetOf(snap);
    const std::string localAddress = GetLocalAddress();
    const DisplayIdentity* display = displayAt(r.inventory, target);
    bool found = false;
    bool committed = false;
    std::string reason = "display-inventory";
    sessions_.withSession(sid, [&](ViewerSession& s) {
        found = true;
        if (s.captureGeneration != snap.generation || !s.captureOpInFlight) {
            s.captureOpInFlight = false;
            return;
        }
        committed = true;
        auto it = r.heldRefs.find(target);
        if (it != r.heldRefs.end() && it->second > 0) --it->second;
        s.captureOpInFlight = false;
        s.udpTargetName = sid;
        s.displayIndex = target;
        s.captureId = captureId;
        if (display) {
            s.screenWidth = display->width;
            s.screenHeight = display->height;
        }
        const int width = s.screenWidth, height = s.screenHeight;
        CaptureSetUdpTargetSealing(captureId, sid, s.mediaSealingLocked());
        s.sendControlMessage(udpEndpointMessage(localAddress, localPort, pub.address, pub.port, s.mediaKeyLocked()));
        s.sendControlMessage(switchedScreenInfoMessage(width, height));
        s.sendControlMessage(useEncodedVideoMessage(width, height));
        s.sendControlMessage(displayListMessage(r.inventory, target));
        if (target != snap.displayIndex) {
            s.sendControlMessage(screenSwitchedFallbackMessage(target, snap.displayIndex));
            FallbackResolutionState state;
            state.modesOwned = modes_.changed;
            state.ownedByThisSession = modes_.changed && modes_.ownerId == sid;
            state.remoteChangeAllowed = modes_.allowRemoteChange.load();
            state.ownerViewerName = hooks_.ownerNameLocked();
            state.currentWidth = width;
            state.currentHeight = height;
            s.sendControlMessage(fallbackResolutionStateMessage(state));
            Logger::log(LogLevel::Basic, kTag, "[FALLBACK] session [%s] reassignment broadcast sent (display %d -> %d)",
                        sid.c_str(), snap.displayIndex, target);
            reason = "reassign-primary-missing";
        }
        // A viewer asked for sound during the rebuild: it follows the new sender.
        hooks_.followAudioLocked(s);
        s.congestion.reset();
    });
    if (!committed) {
        Logger::log(LogLevel::Basic, kTag,
                    "[REBUILD] session [%s] primaryCaptureId changed during restart (snapshot=%d current=%d) — bailing commit (%s)",
                    sid.c_str(), snap.captureId, -1, found ? "concurrent writer" : "disconnect raced");
        return false;
    }
    hooks_.resyncCursor(sid, reason);
    return true;
}

// A start or switch that was under way may have bound its session to a capture stopped above
// (it took its reference, or added its target, just before the stop). Once no operation is
// under way any more, such a session is taken apart and rebuilt on its display's new capture
// like the others; the reference it held went with the stopped capture.
void PipelineRebuild::rebuildLateSessions(Run& r) {
    if (r.stoppedCaptures.empty()) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(0, modes_.rebuildOperationWaitMs.load()));
    for (;;) {
        bool underWay = false;
        sessions_.whileLocked([&] {
            sessions_.forEachSession([&](ViewerSession& s) {
                underWay = underWay || (s.captureOpInFlight && !r.excluded(s.sessionId));
            });
        });
        if (!underWay) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] a capture operation is still under way — not waiting for it");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Run late;
    late.excludedId = r.excludedId;
    sessions_.whileLocked([&] {
        sessions_.forEachSession([&](ViewerSession& s) {
            if (!s.streaming.load() || s.captureOpInFlight || r.excluded(s.sessionId)) return;
            if (r.stoppedCaptures.count(s.captureId) == 0) return;
            Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s was bound to stopped capture %d meanwhile — rebuilding it",
                        s.sessionId.c_str(), s.captureId);
            // Its display is the stopped capture's, whatever the session's record says.
            s.displayIndex = r.stoppedCaptures[s.captureId];
            unbindLocked(late, s);
        });
    });
    for (Saved& snap : late.saved) {
        if (snap.hadSecondaries) hooks_.stopExtraDisplays(snap.sessionId);
        // The target of its display as the rebuild placed the others', with a reference taken
        // for it on that display's capture as it is now.
        const std::map<int, int> fallback = rebuildFallbackDisplays({snap.displayIndex}, r.inventory);
        const int target = fallback.count(snap.displayIndex) ? fallback.at(snap.displayIndex) : -1;
        const DisplayCaptureRegistry::Acquired acquired = target >= 0 ? registry_.acquire(target) : DisplayCaptureRegistry::Acquired{};
        if (acquired.captureId < 0) {
            dropSession(snap.sessionId, "no new capture for target display");
            continue;
        }
        auto known = r.newCaptures.find(target);
        if (known != r.newCaptures.end() && known->second != acquired.captureId && r.heldRefs[target] > 0) {
            // The references the rebuild still holds are on another capture: this one is given
            // back, and the session is dropped rather than handed a reference of the wrong one.
            hooks_.releaseReference(target, acquired.captureId);
            dropSession(snap.sessionId, "no new capture for target display");
            continue;
        }
        r.newCaptures[target] = acquired.captureId;
        r.fallback[snap.displayIndex] = target;
        ++r.heldRefs[target];
        rebuildSession(r, snap);
        r.saved.push_back(snap);
    }
}

// ---- announce ----------------------------------------------------------------------------------

// References no session took (sessions that went meanwhile) go back; a capture left with none
// stops.
void PipelineRebuild::giveBackUnusedReferences(Run& r) {
    for (auto& [display, count] : r.heldRefs) {
        while (count > 0) {
            --count;
            hooks_.releaseReference(display, r.newCaptures[display]);
        }
    }
}

// The host-wide shared capture, the extra displays and the sound come back.
void PipelineRebuild::announce(Run& r) {
    // The host-wide shared capture: the first new capture somebody uses.
    for (const auto& [display, captureId] : r.newCaptures) {
        const auto entry = registry_.entry(display);
        if (!entry || entry->refCount <= 0) continue;
        if (entry->captureId >= 0) {
            sessions_.whileLocked([&, display = display] {
                hooks_.setSharedCaptureLocked(entry->captureId, display);
                hooks_.setDefaultDisplay(display);
            });
        }
        break;
    }

    for (const Saved& snap : r.saved) {
        if (!snap.hadSecondaries) continue;
        hooks_.startExtraDisplays(snap.sessionId);
        hooks_.resyncCursor(snap.sessionId, "resolution-rebuild-phase-h");
    }

    for (const std::string& sid : r.audioTargets) {
        if (r.excluded(sid)) continue;
        bool streams = false;
        sessions_.withSession(sid, [&](ViewerSession& s) { streams = s.streaming.load(); });
        if (streams) hooks_.attachAudio(sid);
    }
    if (!r.audioTargets.empty()) {
        Logger::log(LogLevel::Basic, kTag, "Resolution restart: audio restarted for %zu session%s", r.audioTargets.size(),
                    r.audioTargets.size() == 1 ? "" : "s");
    }
    Logger::log(LogLevel::Basic, kTag, "Streaming pipeline restarted after resolution change (%zu sessions, %zu unique displays)",
                r.saved.size(), r.newCaptures.size());
}

void PipelineRebuild::dropSession(const std::string& sessionId, const char* reason) {
    const bool found = sessions_.withSession(sessionId, [&](ViewerSession& s) {
        s.streaming.exchange(false);
        s.captureOpInFlight = false;
        s.startupProbeScheduled = false;
        hooks_.dropAudioLocked(sessionId);
    });
    if (found) {
        // Joined with the table unlocked: a worker may be waiting for it.
        hooks_.stopWorkers(sessionId);
    }
    Logger::log(LogLevel::Basic, kTag, "[REBUILD] session %s dropped: %s", sessionId.c_str(), reason);
}

}  // namespace quorvin::host
