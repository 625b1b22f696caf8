// The moment a viewer's session goes live: its "input" channel opened. The host tells its
// interface, starts the clipboard watcher, greets the viewer with its capabilities, the
// session's permission states, the audio devices, the primary screen and the display list,
// points the injector at the primary display and starts the session's capture.
#include <string>
#include <vector>

#include "base/logger.h"
#include "host/greeting_messages.h"
#include "host/host_controller.h"
#include "host/system_audio_probe.h"
#include "base/clock.h"

namespace gm = quorvin::host;

namespace {
constexpr const char* kTag = "Host";
}  // namespace

void HostController::onSessionDataChannelOpen(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "DataChannel open [%s] — viewer connected", sessionId.c_str());
    raiseUi(onViewerConnected, sessionId);
    raiseUi(onStatusChanged, std::string("Connected — streaming"));
    if (!stopped.load()) clipboard.start(alive);

    // Capabilities, input, the host user's hold, video, audio and file-transfer states.
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->channels) {
            sendToViewerLocked(*session, gm::hostCapabilitiesMessage());
            sendToViewerLocked(*session, gm::inputControlMessage(session->hasInput));
            const int64_t untilMs = g_hostLocalInputUntilMs.load();
            const bool switchOn = gm::hostLocalInputPrioritySwitchOnNow();
            const int64_t now = quorvin::platform::clock().steadyMs();
            if (auto holdMs = gm::hostLocalInputHoldMs(switchOn, untilMs, now, quorvin::platform::clock().steadyMs())) {
                const int seq = input.overrideSeq.fetch_add(1) + 1;
                sendToViewerLocked(*session, gm::hostLocalInputOverrideMessage(*holdMs, seq));
            }
            sendToViewerLocked(*session, gm::viewPausedMessage(session->videoPaused.load()));
            if (session->audioMuted.load()) sendToViewerLocked(*session, gm::audioStoppedMessage());
            sendToViewerLocked(*session, gm::fileTransferPermissionMessage(session->fileTransferEnabled.load()));
        }
    }

    // System audio is offered when a PulseAudio server answers; there is no other gate here.
    if (gm::systemAudioAvailable()) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && session->channels) {
            sendToViewerLocked(*session, gm::audioDevicesMessage());
            Logger::log(LogLevel::Basic, kTag, "Sent audio devices to viewer [%s]", sessionId.c_str());
        }
    } else {
        Logger::log(LogLevel::Basic, kTag, "Audio not available (no PulseAudio server) — skipping audio-devices for [%s]",
                    sessionId.c_str());
    }

    // The primary screen and the display list, then the injector's geometry. The inventory is
    // read before the table lock: on X11 it is a round trip to the display server.
    const std::vector<DisplayIdentity> inventory = displayInventory();
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;  // torn down meanwhile: no screen messages, no capture
        if (session->channels) {
            const gm::PrimaryDisplay primary = gm::primaryDisplayOf(inventory);
            session->screenWidth = primary.width;
            session->screenHeight = primary.height;
            sendToViewerLocked(*session, gm::screenInfoMessage(primary));
            sendToViewerLocked(*session, gm::displayListMessage(inventory, primary.index));
            if (session->hasInput) {
                input.injector.setScreenSize(primary.width, primary.height);
                // The origin of the display the platform names main (the same display here).
                int32_t x = 0, y = 0;
                for (const DisplayIdentity& d : inventory) {
                    if (d.primary) {
                        x = static_cast<int32_t>(d.boundsX);
                        y = static_cast<int32_t>(d.boundsY);
                        break;
                    }
                }
                input.injector.setScreenOffset(x, y);
            }
        }
    }

    startSessionCapture(sessionId);
}
