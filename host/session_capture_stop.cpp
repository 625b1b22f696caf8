// A viewer session's stream ends: its audio and extra-display streams stop, its target leaves
// its display's shared capture, its reference on that capture is given back (the last one
// stops the capture), and once nobody streams the host-wide pieces that exist only while
// someone watches are shut down too. The session keeps its display index, so a later start
// returns to the same display.
#include "host/session_capture_pipeline.h"

#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/thread_join.h"
#include "capture/capture_engine.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"

namespace quorvin::host {
namespace {
constexpr const char* kTag = "Host";
}  // namespace

// The steps of a stream's end, each with what it found for the next.
struct CaptureStopSteps {
    using Pipeline = SessionCapturePipeline;

    // What ending the session's streaming took out of its record.
    struct StreamEnd {
        bool wasStreaming = false;
        std::thread poller;
        std::thread heartbeat;
        std::string target;
        int display = -1;
        int captureId = -1;
    };

    // The session stops streaming; its workers are told to end.
    static StreamEnd endStreaming(Pipeline& host, const std::string& sessionId) {
        StreamEnd end;
        host.sessions_.whileLocked([&] {
            // Audio always goes first, streaming or not, and in the same step that ends
            // streaming: nothing attaches a session that does not stream, so no audio target
            // outlives the sender removed below. The viewer's request stays, so a later start
            // brings sound back.
            host.hooks_.dropAudioLocked(sessionId);
            host.sessions_.withSession(sessionId, [&](ViewerSession& session) {
                // A start or switch still between its unlocked steps sees this and gives back
                // what it took, instead of binding the session after it was told to stop.
                ++session.captureGeneration;
                if (!session.streaming.load()) return;
                session.streaming.exchange(false);
                session.startupProbeScheduled = false;
                session.statsPollerRunning.exchange(false);
                {
                    std::lock_guard<std::mutex> heartbeatLock(session.heartbeatMutex);
                    session.heartbeatRunning.exchange(false);
                }
                session.heartbeatCv.notify_all();
                end.wasStreaming = true;
                end.poller = std::move(session.statsPollerThread);
                end.heartbeat = std::move(session.heartbeatThread);
                end.target = session.udpTargetName;
                end.display = session.displayIndex;
                end.captureId = session.captureId;
            });
        });
        return end;
    }

    // The target leaves the session's capture (the display's, when the session names none);
    // true when one was bound.
    static bool removeTarget(Pipeline& host, const std::string& sessionId, int display, int sessionCapture,
                             const std::string& target) {
        int captureId = sessionCapture;
        if (captureId < 0 && display >= 0) captureId = host.hooks_.captureIdOf(display);
        const bool bound = captureId >= 0;
        if (bound && !target.empty()) {
            CaptureRemoveUdpTarget(captureId, target);
            Logger::log(LogLevel::Basic, kTag, "Viewer target removed [%s]", sessionId.c_str());
        } else if (!target.empty()) {
            Logger::log(LogLevel::Basic, kTag,
                        "Stop: no capture bound to session [%s] (displayIndex=%d) — skipping target removal",
                        sessionId.c_str(), display);
        }

        // The session has no target any longer.
        host.sessions_.withSession(sessionId, [](ViewerSession& session) { session.udpTargetName.clear(); });
        return bound;
    }

    // Whether anybody else streams, and when nobody does, the host-wide pieces taken out.
    struct HostWide {
        bool othersStream = false;
        std::vector<int> secondaries;
    };

    static HostWide takeHostWide(Pipeline& host) {
        HostWide out;
        host.sessions_.whileLocked([&] {
            host.sessions_.forEachSession([&](ViewerSession& session) {
                if (session.streaming.load()) out.othersStream = true;
            });
            if (out.othersStream) return;
            for (const auto& [secondaryDisplay, secondaryId] : host.capture_.secondaryDisplayCaptures) {
                out.secondaries.push_back(secondaryId);
            }
            host.capture_.secondaryDisplayCaptures.clear();
        });
        return out;
    }
};

void SessionCapturePipeline::stop(const std::string& sessionId) {
    using Steps = CaptureStopSteps;
    Steps::StreamEnd end = Steps::endStreaming(*this, sessionId);
    if (!end.wasStreaming) return;
    const int display = end.display;

    // Joined outside the table lock, which a poller or heartbeat may be waiting for.
    JoinThreadSafely(end.poller, "stats poller");
    hooks_.stopExtraDisplays(sessionId);
    JoinThreadSafely(end.heartbeat, "cadence heartbeat");

    Steps::removeTarget(*this, sessionId, display, end.captureId, end.target);

    // When nobody else streams, the host-wide pieces go as well.
    const Steps::HostWide hostWide = Steps::takeHostWide(*this);
    // The automatic recording runs on a capture of its own and outlives every viewer: it ends
    // only when the host stops.
    const bool othersStream = hostWide.othersStream;

    // The reference goes back; the last one stops the display's capture and lets the shared
    // capture go when it was this one (under the table lock, where everyone reads it).
    if (display >= 0) releaseReference(display, end.captureId >= 0 ? end.captureId : hooks_.captureIdOf(display));
    sessions_.withSession(sessionId, [](ViewerSession& session) { session.captureId = -1; });

    // Extra-display captures only run while someone streams.
    if (!othersStream) {
        for (int secondaryId : hostWide.secondaries) CaptureStop(secondaryId);
    }

    // Protection and cursor tracking exist only while someone watches.
    if (!othersStream) {
        Logger::log(LogLevel::Basic, kTag, "Shared capture stopped (no viewers)");
        sessions_.whileLocked([this] { hooks_.disableProtectionLocked(); });
        hooks_.stopCursor();
    }
}

}  // namespace quorvin::host
