// A viewer session's stream starts: the session is bound to the shared capture of its display
// with a viewer target of its own, the target socket's public address is learned by STUN, and
// the viewer is told where its media comes from and what it shows.
//
// The session table lock is never held across the inventory, the registry, the capture
// engine's blocking calls or STUN (the capture start alone may take 15 s). After each unlocked
// stretch the session is looked up again; when it has gone, was told to stop, or changed under
// the start, the start gives back exactly what it took so far (the reference, the target).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "base/logger.h"
#include "host/capture_pipeline_messages.h"
#include "host/greeting_messages.h"
#include "host/host_controller.h"
#include "transport/local_address.h"
#include "host/pipeline_probe.h"
#include "base/clock.h"
#include "signaling/stun_client.h"

namespace gm = quorvin::host;

namespace {

constexpr const char* kTag = "Host";

// The bandwidth probe waits this long after the route is ready, so the viewer's receiver
// drains the first keyframe before the probe's burst competes with it.
constexpr int64_t kStartupProbeDelayMs = 500;

// The first-start choice: the display the platform names main, else the first one.
int firstStartDisplay(const std::vector<DisplayIdentity>& inventory) {
    for (const DisplayIdentity& d : inventory) {
        if (d.primary) return d.index;
    }
    return inventory.front().index;
}

bool inInventory(const std::vector<DisplayIdentity>& inventory, int index) {
    return std::any_of(inventory.begin(), inventory.end(), [index](const DisplayIdentity& d) { return d.index == index; });
}

}  // namespace

HostController::TargetSettings HostController::initialTargetSettings(const quorvin::CongestionController& congestion) {
    TargetSettings out;
    out.vbvKbit = congestion.getLastVbvBufKbits();
    // The controller's bitrate (bit/s) truncated, within what the engine takes.
    const double bps = congestion.currentBitrate();
    if (std::isfinite(bps) && bps > 0.0) {
        constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
        out.bitrate = bps >= kMax ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(bps);
    }
    out.fps = static_cast<uint32_t>(std::max(0, congestion.effectiveFps()));
    return out;
}

void HostController::sendToViewerLocked(ViewerSession& session, const json& message) { session.sendControl(message); }

void HostController::setSharedCaptureLocked(int captureId, int displayIndex) {
    capture.sharedCaptureId = captureId;
    capture.sharedDisplayIndex = displayIndex;
    quorvin::host::noteSharedCapture(captureId, displayIndex);
}

bool HostController::releaseSessionReference(int displayIndex) {
    int stopped = -1;
    displayCaptures.release(displayIndex, [&stopped](int captureId) { stopped = captureId; });
    if (stopped < 0) return false;
    // Capture ids are never reused, so a shared capture with this id is the one that stopped.
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    if (capture.sharedCaptureId == stopped) setSharedCaptureLocked(-1, capture.sharedDisplayIndex);
    return true;
}

void HostController::scheduleStartupProbeLocked(ViewerSession& session) {
    if (session.startupProbeScheduled) return;
    session.startupProbeScheduled = true;
    const std::string sid = session.sessionId;
    runAfter(kStartupProbeDelayMs,
             [sid](HostController& c) { c.probe.start(sid, quorvin::ProbePhase::Startup); });
}

HostController::PublicEndpoint HostController::discoverTargetPublicEndpoint(int captureId, const std::string& targetId) {
    PublicEndpoint out;
    const MediaStunServer& server = capture.stun;
    if (server.host.empty() || server.port == 0) return out;
    const int engineFd = CaptureGetUdpTargetSocket(captureId, targetId);
    if (engineFd < 0) return out;
    // Our own descriptor of the same socket: a stop racing this exchange may close the engine's
    // descriptor, and its number must not be reused under us for someone else's file.
    const int fd = ::fcntl(engineFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return out;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        const StunResult result = StunClient::discover(fd, server.host, server.port, server.timeoutMs);
        // The flags belong to the socket, which the engine's sender uses non-blocking.
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (result.ok) {
            out.address = result.ip;
            out.port = result.port;
            Logger::log(LogLevel::Basic, kTag, "STUN [%s]: %s:%u", targetId.c_str(), result.ip.c_str(),
                        static_cast<unsigned>(result.port));
        }
    }
    ::close(fd);
    return out;
}

namespace {

// Where a start goes: the display chosen from a fresh inventory, or that there is none.
struct DisplayChoice {
    int chosen = -1;
    int fallbackFrom = -1;  // the pinned display that went away, or -1
    bool noDisplays = false;
};

// A session pinned to a display that still exists stays on it; any other goes to the main
// display (or the first), and a pinned one that went away is moved off it.
DisplayChoice chooseStartDisplay(const std::vector<DisplayIdentity>& inventory, int pinned) {
    DisplayChoice choice;
    choice.chosen = pinned;
    if (pinned >= 0 && inInventory(inventory, pinned)) return choice;
    if (inventory.empty()) {
        choice.noDisplays = true;
        return choice;
    }
    choice.chosen = firstStartDisplay(inventory);
    if (pinned >= 0) choice.fallbackFrom = pinned;
    return choice;
}

}  // namespace

// The steps of a stream start, each with the session table locked only for its own look-up.
struct CaptureStartSteps {
    // What the claim read of the session: where it wants to be and the generation the start
    // runs under (a stop meanwhile moves it on).
    struct Claimed {
        int pinned = -1;
        uint64_t generation = 0;
    };

    // Every way out before the binding is committed frees the session for the next start.
    struct ClaimGuard {
        HostController& host;
        const std::string& id;
        bool held = true;
        ~ClaimGuard() {
            if (!held) return;
            std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
            if (ViewerSession* session = host.findSessionLocked(id)) session->captureOpInFlight = false;
        }
    };

    // Claims the session for this start; nothing when it is gone, streams or is being started.
    static std::optional<Claimed> claim(HostController& host, const std::string& sessionId) {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        ViewerSession* session = host.findSessionLocked(sessionId);
        if (!session) return std::nullopt;
        if (session->streaming.load()) {
            Logger::log(LogLevel::Basic, kTag, "Already streaming [%s]", sessionId.c_str());
            return std::nullopt;
        }
        if (session->captureOpInFlight) {
            Logger::log(LogLevel::Basic, kTag, "Capture start ignored — a start or switch is running [%s]",
                        sessionId.c_str());
            return std::nullopt;
        }
        session->captureOpInFlight = true;
        session->congestion.reset();
        session->congestion.setSessionId(sessionId);
        return Claimed{session->displayIndex, session->captureGeneration};
    }

    // Reports a start without displays, or moves the session off a display that went; false
    // when there is nowhere to start.
    static bool applyDisplayChoice(HostController& host, const std::string& sessionId, int pinned,
                                   const DisplayChoice& choice) {
        if (choice.noDisplays) {
            if (pinned < 0) {
                Logger::log(LogLevel::Basic, kTag, "No displays available [%s]", sessionId.c_str());
            } else {
                Logger::log(LogLevel::Basic, kTag,
                            "[FALLBACK] session [%s] pinned display %d missing and inventory is empty",
                            sessionId.c_str(), pinned);
            }
            host.raiseUi(host.onError, std::string("No displays available"));
            return false;
        }
        if (choice.fallbackFrom < 0) return true;
        Logger::log(LogLevel::Basic, kTag,
                    "[FALLBACK] session [%s] pinned display %d no longer exists — reassigning to %d", sessionId.c_str(),
                    pinned, choice.chosen);
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        if (ViewerSession* session = host.findSessionLocked(sessionId)) session->displayIndex = choice.chosen;
        return true;
    }

    // A reference on the display's shared capture; captureId -1 (reported) when none.
    static HostController::AcquiredDisplayCapture acquire(HostController& host, const std::string& sessionId,
                                                          int display) {
        const HostController::AcquiredDisplayCapture acquired = host.displayCaptures.acquire(display);
        if (acquired.captureId < 0) {
            Logger::log(LogLevel::Basic, kTag, "[start] acquireDisplayCapture failed for display %d [%s]", display,
                        sessionId.c_str());
            host.raiseUi(host.onError, std::string("Screen capture failed — check Screen Recording permission"));
            return acquired;
        }
        if (acquired.started) {
            Logger::log(LogLevel::Basic, kTag, "Capture created (instance %d, display=%d, %dx%d)", acquired.captureId,
                        acquired.displayIndex, acquired.width, acquired.height);
        }
        return acquired;
    }

    // Binds the session to the acquired display; the reason to unwind instead, or null.
    static const char* commitDisplay(HostController& host, const std::string& sessionId, uint64_t generation,
                                     const HostController::AcquiredDisplayCapture& acquired) {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        ViewerSession* session = host.findSessionLocked(sessionId);
        if (!session) return "session-disappeared";
        if (session->captureGeneration != generation) return "stopped-during-start";
        if (session->streaming.load()) return "already-streaming";
        if (session->displayIndex >= 0 && session->displayIndex != acquired.displayIndex) return "display-drifted";
        session->udpTargetName = sessionId;
        session->displayIndex = acquired.displayIndex;
        session->screenWidth = acquired.width;
        session->screenHeight = acquired.height;
        session->prevFramesSent = 0;
        session->prevPreEncodeSkips = 0;
        session->prevNackDrains = 0;
        return nullptr;
    }

    // The target's first settings from the session's congestion controller; nothing when the
    // session went or was stopped.
    static std::optional<HostController::TargetSettings> targetSettings(HostController& host,
                                                                        const std::string& sessionId,
                                                                        uint64_t generation) {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        ViewerSession* session = host.findSessionLocked(sessionId);
        if (!session || session->captureGeneration != generation) return std::nullopt;
        return HostController::initialTargetSettings(session->congestion);
    }

    // The session's own target in the capture: its local port, or -1 (reported).
    static int addTarget(HostController& host, const std::string& sessionId, int captureId,
                         const HostController::TargetSettings& settings) {
        const int localPort =
            CaptureAddUdpTarget(captureId, sessionId, settings.vbvKbit, settings.bitrate, settings.fps);
        if (localPort < 0) {
            Logger::log(LogLevel::Basic, kTag, "[start] CaptureAddUdpTarget failed [%s] — unwinding acquire",
                        sessionId.c_str());
            return localPort;
        }
        int scrollVbv = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
            if (ViewerSession* session = host.findSessionLocked(sessionId)) {
                scrollVbv = session->congestion.getLastScrollVbvKbits();
            }
        }
        CaptureSetTargetScrollVbv(captureId, sessionId, settings.vbvKbit, scrollVbv);
        return localPort;
    }

    // The session streams from the capture: whether the host had no capture before it, or
    // nothing when the session went or was stopped meanwhile.
    static std::optional<bool> beginStreaming(HostController& host, const std::string& sessionId,
                                              uint64_t generation, const HostController::AcquiredDisplayCapture& acquired,
                                              int localPort, ClaimGuard& claim) {
        const int captureId = acquired.captureId;
        const int display = acquired.displayIndex;
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        ViewerSession* session = host.findSessionLocked(sessionId);
        if (!session || session->captureGeneration != generation) return std::nullopt;
        const bool hostHadNoCapture = host.capture.sharedCaptureId < 0;
        if (host.capture.sharedCaptureId < 0 || display == host.capture.sharedDisplayIndex) {
            host.setSharedCaptureLocked(captureId, display);
        }
        session->captureId = captureId;
        session->streaming.exchange(true);
        session->captureOpInFlight = false;
        claim.held = false;
        Logger::log(LogLevel::Basic, kTag, "Viewer target added [%s] (port %d, capture %d)", sessionId.c_str(),
                    localPort, captureId);
        if (acquired.started) host.cursor.start();
        // A viewer that asked for sound before its sender existed gets it now.
        if (session->audioRequested) host.audio.attachTargetLocked(*session);
        return hostHadNoCapture;
    }

    // Tells the viewer where its media comes from; false when the session was stopped or
    // moved during STUN.
    static bool announce(HostController& host, const std::string& sessionId, int captureId,
                         const HostController::StreamAnnouncement& announcement) {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        ViewerSession* session = host.findSessionLocked(sessionId);
        if (!session || session->captureId != captureId || !session->streaming.load()) return false;
        host.sendStreamAnnouncementLocked(*session, announcement);
        if (!session->udpTargetHost.empty() && session->udpTargetPort != 0) quorvin::host::SessionMediaRoute::applyTargetLocked(*session);
        if (session->viewerUdpReady) host.scheduleStartupProbeLocked(*session);
        return true;
    }
};

void HostController::startSessionCapture(const std::string& sessionId) {
    using Steps = CaptureStartSteps;
    // Claim the session for this start and read where it wants to be.
    const std::optional<Steps::Claimed> claimed = Steps::claim(*this, sessionId);
    if (!claimed) return;
    Steps::ClaimGuard claim{*this, sessionId};

    // The display, from a fresh inventory.
    const DisplayChoice choice = chooseStartDisplay(displayInventory(), claimed->pinned);
    if (!Steps::applyDisplayChoice(*this, sessionId, claimed->pinned, choice)) return;

    // A reference on the display's shared capture.
    const AcquiredDisplayCapture acquired = Steps::acquire(*this, sessionId, choice.chosen);
    if (acquired.captureId < 0) return;
    const int captureId = acquired.captureId;
    const int display = acquired.displayIndex;

    // Commit the display, unless the session went, was stopped or moved meanwhile.
    if (const char* unwind = Steps::commitDisplay(*this, sessionId, claimed->generation, acquired)) {
        Logger::log(LogLevel::Basic, kTag, "[start] unwinding acquire (reason=%s) [%s]", unwind, sessionId.c_str());
        releaseSessionReference(display);
        return;
    }

    // The target's first settings, from the session's congestion controller, and the
    // session's own target in the capture.
    const std::optional<TargetSettings> settings = Steps::targetSettings(*this, sessionId, claimed->generation);
    const int localPort = settings ? Steps::addTarget(*this, sessionId, captureId, *settings) : -1;
    if (localPort < 0) {
        releaseSessionReference(display);
        return;
    }

    // The session streams.
    const std::optional<bool> hostHadNoCapture =
        Steps::beginStreaming(*this, sessionId, claimed->generation, acquired, localPort, claim);
    if (!hostHadNoCapture) {
        Logger::log(LogLevel::Basic, kTag, "[start] unwinding target (session gone or stopped) [%s]", sessionId.c_str());
        CaptureRemoveUdpTarget(captureId, sessionId);
        releaseSessionReference(display);
        return;
    }

    // The session's workers, then the target socket's public address.
    workers.startPoller(sessionId);
    workers.startHeartbeat(sessionId);
    const PublicEndpoint pub = discoverTargetPublicEndpoint(captureId, sessionId);
    const StreamAnnouncement announcement =
        prepareStreamAnnouncement(captureId, display, localPort, pub, choice.fallbackFrom);

    // Tell the viewer, unless the session was stopped or moved during STUN.
    if (!Steps::announce(*this, sessionId, captureId, announcement)) return;
    cursor.resync(sessionId, choice.fallbackFrom >= 0 ? "reassign-primary-missing" : "display-inventory");

    // The host's first capture may start the automatic recording.
    maybeStartAutomaticRecording(*hostHadNoCapture);
}

HostController::StreamAnnouncement HostController::prepareStreamAnnouncement(int captureId, int displayIndex,
                                                                          int localPort, PublicEndpoint pub,
                                                                          int fallbackFrom) const {
    StreamAnnouncement a;
    a.inventory = displayInventory();
    a.localAddress = GetLocalAddress();
    a.localPort = localPort;
    a.publicEndpoint = std::move(pub);
    a.fallbackFrom = fallbackFrom;
    CaptureGetFrameSize(captureId, a.width, a.height);
    if (a.width < 1 || a.height < 1) {
        // A capture the engine no longer knows: the display's mode size, 0 when it went too.
        a.width = 0;
        a.height = 0;
        for (const DisplayIdentity& d : a.inventory) {
            if (d.index != displayIndex) continue;
            a.width = d.width;
            a.height = d.height;
        }
    }
    return a;
}

void HostController::sendStreamAnnouncementLocked(ViewerSession& session, const StreamAnnouncement& a) {
    const std::string sid = session.sessionId;
    sendToViewerLocked(session, gm::udpEndpointMessage(a.localAddress, a.localPort, a.publicEndpoint.address,
                                                        a.publicEndpoint.port, session.transportEpoch));
    sendToViewerLocked(session, gm::useEncodedVideoMessage(a.width, a.height));
    sendToViewerLocked(session, gm::displayListMessage(a.inventory, session.displayIndex));
    if (a.fallbackFrom < 0) return;
    sendToViewerLocked(session, gm::screenSwitchedFallbackMessage(session.displayIndex, a.fallbackFrom));
    gm::FallbackResolutionState state;
    state.modesOwned = resolution.changed;
    state.ownedByThisSession = resolution.changed && resolution.ownerId == sid;
    state.remoteChangeAllowed = resolution.allowRemoteChange.load();
    if (resolution.changed) {
        if (ViewerSession* owner = findSessionLocked(resolution.ownerId)) state.ownerViewerName = owner->viewerName;
    }
    state.currentWidth = a.width;
    state.currentHeight = a.height;
    sendToViewerLocked(session, gm::fallbackResolutionStateMessage(state));
    Logger::log(LogLevel::Basic, kTag, "[FALLBACK] session [%s] reassignment broadcast sent (display %d -> %d)", sid.c_str(),
                a.fallbackFrom, session.displayIndex);
}

void HostController::maybeStartAutomaticRecording(bool hostHadNoCapture) {
    if (!hostHadNoCapture) return;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (recording.active || recording.autoStartTried) return;
    }
    const AppSettings settings;
    if (!settings.autoRecordSessions || settings.recordingSavePath.empty()) return;
    int display = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (recording.active || recording.autoStartTried) return;
        recording.autoStartTried = true;  // once per host run, whatever comes of it
        display = settings.recordingDisplayIndex < 0 ? 0 : settings.recordingDisplayIndex;
        recording.displayIndex = display;
    }
    const std::time_t now = static_cast<std::time_t>(quorvin::platform::clock().wallMs() / 1000);
    std::tm local{};
    localtime_r(&now, &local);
    std::string why;
    const auto path = gm::recordingFilePath(settings.recordingSavePath, local, &why);
    if (!path) {
        Logger::log(LogLevel::Basic, kTag, "Recording refused: %s (%s)", why.c_str(), settings.recordingSavePath.c_str());
        return;
    }
    // The recording has a capture of its own, started with the session table unlocked.
    CaptureStartOpts opts;
    opts.displayIndex = static_cast<uint32_t>(display);
    opts.bitrate = 8'000'000;
    opts.fps = 30;
    const int captureId = CaptureStart(opts);
    if (captureId < 0) {
        Logger::log(LogLevel::Basic, kTag, "Recording capture failed for display %d", display);
        return;
    }
    if (!CaptureStartRecording(captureId, path->string())) {
        // A capture that records nothing would only cost a display grab.
        CaptureStop(captureId);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        recording.captureId = captureId;
        recording.active = true;
    }
    Logger::log(LogLevel::Basic, kTag, "Recording started on display %d (capture %d)", display, captureId);
}
