// A viewer session's stream starts: the session is bound to the shared capture of its display
// with a viewer target of its own, the target socket's public address is learned by STUN, and
// the viewer is told where its media comes from and what it shows.
//
// The session table lock is never held across the inventory, the registry, the capture
// engine's blocking calls or STUN (the capture start alone may take 15 s). After each unlocked
// stretch the session is looked up again; when it has gone, was told to stop, or changed under
// the start, the start gives back exactly what it took so far (the reference, the target).
#include "host/session_capture_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/paths.h"
#include "host/capture_pipeline_messages.h"
#include "host/greeting_messages.h"
#include "capture/capture_engine.h"
#include "host/media_route.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "transport/local_address.h"
#include "host/pipeline_probe.h"
#include "base/clock.h"
#include "signaling/stun_client.h"

namespace gm = quorvin::host;

namespace quorvin::host {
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

TargetSettings SessionCapturePipeline::initialTargetSettings(const quorvin::CongestionController& congestion) {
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

void SessionCapturePipeline::setSharedCaptureLocked(int captureId, int displayIndex) {
    capture_.sharedCaptureId = captureId;
    capture_.sharedDisplayIndex = displayIndex;
    quorvin::host::noteSharedCapture(captureId, displayIndex);
}

bool SessionCapturePipeline::releaseReference(int displayIndex, int captureId) {
    int stopped = -1;
    hooks_.release(displayIndex, captureId, [&stopped](int stopping) {
        stopped = stopping;
        // A viewer's display capture that records ends its recording with it (the automatic
        // recording has a capture of its own, which no viewer holds).
        if (CaptureIsRecording(stopping)) {
            CaptureStopRecording(stopping);
            Logger::log(LogLevel::Basic, kTag, "Recording stopped (last viewer disconnected)");
        }
    });
    if (stopped < 0) return false;
    // Capture ids are never reused, so a shared capture with this id is the one that stopped.
    sessions_.whileLocked([&] {
        if (capture_.sharedCaptureId == stopped) setSharedCaptureLocked(-1, capture_.sharedDisplayIndex);
    });
    return true;
}

void SessionCapturePipeline::scheduleStartupProbeLocked(ViewerSession& session) {
    if (session.startupProbeScheduled) return;
    session.startupProbeScheduled = true;
    hooks_.probeLater(kStartupProbeDelayMs, session.sessionId);
}

PublicEndpoint SessionCapturePipeline::discoverPublicEndpoint(int captureId, const std::string& targetId) {
    PublicEndpoint out;
    const MediaStunServer& server = capture_.stun;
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
    using Pipeline = SessionCapturePipeline;

    // What the claim read of the session: where it wants to be and the generation the start
    // runs under (a stop meanwhile moves it on).
    struct Claimed {
        int pinned = -1;
        uint64_t generation = 0;
    };

    // Every way out before the binding is committed frees the session for the next start.
    struct ClaimGuard {
        Pipeline& host;
        const std::string& id;
        bool held = true;
        ~ClaimGuard() {
            if (!held) return;
            host.sessions_.withSession(id, [](ViewerSession& session) { session.captureOpInFlight = false; });
        }
    };

    // Claims the session for this start; nothing when it is gone, streams or is being started.
    static std::optional<Claimed> claim(Pipeline& host, const std::string& sessionId) {
        std::optional<Claimed> out;
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
            if (session.streaming.load()) {
                Logger::log(LogLevel::Basic, kTag, "Already streaming [%s]", sessionId.c_str());
                return;
            }
            if (session.captureOpInFlight) {
                Logger::log(LogLevel::Basic, kTag, "Capture start ignored — a start or switch is running [%s]",
                            sessionId.c_str());
                return;
            }
            session.captureOpInFlight = true;
            session.congestion.reset();
            session.congestion.setSessionId(sessionId);
            out = Claimed{session.displayIndex, session.captureGeneration};
        });
        return out;
    }

    // Reports a start without displays, or moves the session off a display that went; false
    // when there is nowhere to start.
    static bool applyDisplayChoice(Pipeline& host, const std::string& sessionId, int pinned,
                                   const DisplayChoice& choice) {
        if (choice.noDisplays) {
            if (pinned < 0) {
                Logger::log(LogLevel::Basic, kTag, "No displays available [%s]", sessionId.c_str());
            } else {
                Logger::log(LogLevel::Basic, kTag,
                            "[FALLBACK] session [%s] pinned display %d missing and inventory is empty",
                            sessionId.c_str(), pinned);
            }
            host.hooks_.error(std::string("No displays available"));
            return false;
        }
        if (choice.fallbackFrom < 0) return true;
        Logger::log(LogLevel::Basic, kTag,
                    "[FALLBACK] session [%s] pinned display %d no longer exists — reassigning to %d", sessionId.c_str(),
                    pinned, choice.chosen);
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) { session.displayIndex = choice.chosen; });
        return true;
    }

    // A reference on the display's shared capture; captureId -1 (reported) when none.
    static DisplayCaptureRegistry::Acquired acquire(Pipeline& host, const std::string& sessionId, int display) {
        const DisplayCaptureRegistry::Acquired acquired = host.hooks_.acquire(display);
        if (acquired.captureId < 0) {
            Logger::log(LogLevel::Basic, kTag, "[start] acquireDisplayCapture failed for display %d [%s]", display,
                        sessionId.c_str());
            host.hooks_.error(std::string("Screen capture failed — check Screen Recording permission"));
            return acquired;
        }
        if (acquired.started) {
            Logger::log(LogLevel::Basic, kTag, "Capture created (instance %d, display=%d, %dx%d)", acquired.captureId,
                        acquired.displayIndex, acquired.width, acquired.height);
        }
        return acquired;
    }

    // Binds the session to the acquired display; the reason to unwind instead, or null.
    static const char* commitDisplay(Pipeline& host, const std::string& sessionId, uint64_t generation,
                                     const DisplayCaptureRegistry::Acquired& acquired) {
        const char* unwind = "session-disappeared";
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
            if (session.captureGeneration != generation) {
                unwind = "stopped-during-start";
                return;
            }
            if (session.streaming.load()) {
                unwind = "already-streaming";
                return;
            }
            if (session.displayIndex >= 0 && session.displayIndex != acquired.displayIndex) {
                unwind = "display-drifted";
                return;
            }
            session.udpTargetName = sessionId;
            session.displayIndex = acquired.displayIndex;
            session.screenWidth = acquired.width;
            session.screenHeight = acquired.height;
            session.prevFramesSent = 0;
            session.prevPreEncodeSkips = 0;
            session.prevNackDrains = 0;
            unwind = nullptr;
        });
        return unwind;
    }

    // The target's first settings from the session's congestion controller; nothing when the
    // session went or was stopped.
    static std::optional<TargetSettings> targetSettings(Pipeline& host, const std::string& sessionId,
                                                        uint64_t generation) {
        std::optional<TargetSettings> out;
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
            if (session.captureGeneration == generation) out = Pipeline::initialTargetSettings(session.congestion);
        });
        return out;
    }

    // The session's own target in the capture: its local port, or -1 (reported).
    static int addTarget(Pipeline& host, const std::string& sessionId, int captureId, const TargetSettings& settings) {
        const int localPort =
            CaptureAddUdpTarget(captureId, sessionId, settings.vbvKbit, settings.bitrate, settings.fps);
        if (localPort < 0) {
            Logger::log(LogLevel::Basic, kTag, "[start] CaptureAddUdpTarget failed [%s] — unwinding acquire",
                        sessionId.c_str());
            return localPort;
        }
        int scrollVbv = 0;
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
            scrollVbv = session.congestion.getLastScrollVbvKbits();
        });
        CaptureSetTargetScrollVbv(captureId, sessionId, settings.vbvKbit, scrollVbv);
        return localPort;
    }

    // The session streams from the capture: whether the host had no capture before it, or
    // nothing when the session went or was stopped meanwhile. `wantsAudio`: the viewer asked
    // for sound before its sender existed.
    static std::optional<bool> beginStreaming(Pipeline& host, const std::string& sessionId, uint64_t generation,
                                              const DisplayCaptureRegistry::Acquired& acquired, int localPort,
                                              ClaimGuard& claim, bool& wantsAudio) {
        const int captureId = acquired.captureId;
        const int display = acquired.displayIndex;
        std::optional<bool> out;
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
            if (session.captureGeneration != generation) return;
            const bool hostHadNoCapture = host.capture_.sharedCaptureId < 0;
            if (host.capture_.sharedCaptureId < 0 || display == host.capture_.sharedDisplayIndex) {
                host.setSharedCaptureLocked(captureId, display);
            }
            session.captureId = captureId;
            session.streaming.exchange(true);
            session.captureOpInFlight = false;
            claim.held = false;
            Logger::log(LogLevel::Basic, kTag, "Viewer target added [%s] (port %d, capture %d)", sessionId.c_str(),
                        localPort, captureId);
            if (acquired.started) host.hooks_.startCursor();
            wantsAudio = session.audioRequested;
            out = hostHadNoCapture;
        });
        return out;
    }

    // Tells the viewer where its media comes from; false when the session was stopped or
    // moved during STUN.
    static bool announce(Pipeline& host, const std::string& sessionId, int captureId,
                         const StreamAnnouncement& announcement) {
        bool told = false;
        host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
            if (session.captureId != captureId || !session.streaming.load()) return;
            host.sendAnnouncementLocked(session, announcement);
            if (!session.udpTargetHost.empty() && session.udpTargetPort != 0) {
                SessionMediaRoute::applyTargetLocked(session);
            }
            if (session.viewerUdpReady) host.scheduleStartupProbeLocked(session);
            told = true;
        });
        return told;
    }
};

void SessionCapturePipeline::start(const std::string& sessionId) {
    using Steps = CaptureStartSteps;
    // Claim the session for this start and read where it wants to be.
    const std::optional<Steps::Claimed> claimed = Steps::claim(*this, sessionId);
    if (!claimed) return;
    Steps::ClaimGuard claim{*this, sessionId};

    // The display, from a fresh inventory.
    const DisplayChoice choice = chooseStartDisplay(hooks_.displays(), claimed->pinned);
    if (!Steps::applyDisplayChoice(*this, sessionId, claimed->pinned, choice)) return;

    DisplayCaptureRegistry::Acquired acquired;
    int localPort = -1;
    for (int attempt = 0;; ++attempt) {
        // A reference on the display's shared capture.
        acquired = Steps::acquire(*this, sessionId, choice.chosen);
        if (acquired.captureId < 0) return;

        // Commit the display, unless the session went, was stopped or moved meanwhile.
        if (const char* unwind = Steps::commitDisplay(*this, sessionId, claimed->generation, acquired)) {
            Logger::log(LogLevel::Basic, kTag, "[start] unwinding acquire (reason=%s) [%s]", unwind, sessionId.c_str());
            releaseReference(acquired.displayIndex, acquired.captureId);
            return;
        }

        // The target's first settings, from the session's congestion controller, and the
        // session's own target in the capture.
        const std::optional<TargetSettings> settings = Steps::targetSettings(*this, sessionId, claimed->generation);
        localPort = settings ? Steps::addTarget(*this, sessionId, acquired.captureId, *settings) : -1;
        if (localPort >= 0) break;
        // The capture stopped under the start (a rebuild after a display-mode change started the
        // display over): that is not the start's failure, and it joins the display's capture as
        // it is now, once.
        const bool captureWent = hooks_.captureIdOf(acquired.displayIndex) != acquired.captureId;
        releaseReference(acquired.displayIndex, acquired.captureId);
        if (!settings || attempt > 0 || !captureWent) return;
        Logger::log(LogLevel::Basic, kTag, "[start] capture %d of display %d went during the start — joining its new one [%s]",
                    acquired.captureId, acquired.displayIndex, sessionId.c_str());
    }
    const int captureId = acquired.captureId;
    const int display = acquired.displayIndex;

    // The session streams.
    bool wantsAudio = false;
    const std::optional<bool> hostHadNoCapture =
        Steps::beginStreaming(*this, sessionId, claimed->generation, acquired, localPort, claim, wantsAudio);
    if (!hostHadNoCapture) {
        Logger::log(LogLevel::Basic, kTag, "[start] unwinding target (session gone or stopped) [%s]", sessionId.c_str());
        CaptureRemoveUdpTarget(captureId, sessionId);
        releaseReference(display, captureId);
        return;
    }

    // A viewer that asked for sound before its sender existed gets it now; the sound capture's
    // start, when it needs one, waits for the sound server with the table unlocked.
    if (wantsAudio) hooks_.attachAudio(sessionId);

    // The session's workers, then the target socket's public address.
    hooks_.startWorkers(sessionId);
    const PublicEndpoint pub = discoverPublicEndpoint(captureId, sessionId);
    const StreamAnnouncement announcement =
        prepareAnnouncement(captureId, display, localPort, pub, choice.fallbackFrom);

    // Tell the viewer, unless the session was stopped or moved during STUN.
    if (!Steps::announce(*this, sessionId, captureId, announcement)) return;
    hooks_.resyncCursor(sessionId, choice.fallbackFrom >= 0 ? "reassign-primary-missing" : "display-inventory");

    // The host's first capture may start the automatic recording.
    if (*hostHadNoCapture && hooks_.firstCaptureStarted) hooks_.firstCaptureStarted();
}

StreamAnnouncement SessionCapturePipeline::prepareAnnouncement(int captureId, int displayIndex, int localPort,
                                                               PublicEndpoint pub, int fallbackFrom) const {
    StreamAnnouncement a;
    a.inventory = hooks_.displays();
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

void SessionCapturePipeline::sendAnnouncementLocked(ViewerSession& session, const StreamAnnouncement& a) {
    const std::string sid = session.sessionId;
    CaptureSetUdpTargetSealing(session.captureId, sid, session.mediaSealingLocked());
    session.sendControlMessage(gm::udpEndpointMessage(a.localAddress, a.localPort, a.publicEndpoint.address,
                                               a.publicEndpoint.port, session.mediaKeyLocked()));
    session.sendControlMessage(gm::useEncodedVideoMessage(a.width, a.height));
    session.sendControlMessage(gm::displayListMessage(a.inventory, session.displayIndex));
    if (a.fallbackFrom < 0) return;
    session.sendControlMessage(gm::screenSwitchedFallbackMessage(session.displayIndex, a.fallbackFrom));
    gm::FallbackResolutionState state = hooks_.resolutionStateLocked(sid);
    state.currentWidth = a.width;
    state.currentHeight = a.height;
    session.sendControlMessage(gm::fallbackResolutionStateMessage(state));
    Logger::log(LogLevel::Basic, kTag, "[FALLBACK] session [%s] reassignment broadcast sent (display %d -> %d)", sid.c_str(),
                a.fallbackFrom, session.displayIndex);
}

}  // namespace quorvin::host
