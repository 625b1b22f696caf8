// The session greeting (host/session_greeting.h).
#include "host/session_greeting.h"

#include <string>
#include <vector>

#include "base/logger.h"
#include "host/greeting_messages.h"
#include "host/session_directory.h"
#include "host/system_audio_probe.h"
#include "host/viewer_session.h"
#include "base/clock.h"

namespace {
constexpr const char* kTag = "Host";
}  // namespace

namespace quorvin::host {

void SessionGreeting::greet(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "DataChannel open [%s] — viewer connected", sessionId.c_str());
    hooks_.viewerConnected(sessionId);
    hooks_.statusChanged(std::string("Connected — streaming"));
    hooks_.startClipboardWatch();

    // Capabilities, input, the host user's hold, video, audio and file-transfer states.
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (!session.channels) return;
        session.sendControlMessage(hostCapabilitiesMessage());
        session.sendControlMessage(inputControlMessage(session.hasInput));
        const int64_t untilMs = hooks_.localInputUntilMs();
        const bool switchOn = hostLocalInputPrioritySwitchOnNow();
        const int64_t now = quorvin::platform::clock().steadyMs();
        if (auto holdMs = hostLocalInputHoldMs(switchOn, untilMs, now, quorvin::platform::clock().steadyMs())) {
            const int seq = hooks_.nextOverrideSeq();
            session.sendControlMessage(hostLocalInputOverrideMessage(*holdMs, seq));
        }
        session.sendControlMessage(viewPausedMessage(session.videoPaused.load()));
        if (session.audioMuted.load()) session.sendControlMessage(audioStoppedMessage());
        session.sendControlMessage(fileTransferPermissionMessage(session.fileTransferEnabled.load()));
    });

    // System audio is offered when a PulseAudio server answers; there is no other gate here.
    if (systemAudioAvailable()) {
        sessions_.withSession(sessionId, [&](ViewerSession& session) {
            if (!session.channels) return;
            session.sendControlMessage(audioDevicesMessage());
            Logger::log(LogLevel::Basic, kTag, "Sent audio devices to viewer [%s]", sessionId.c_str());
        });
    } else {
        Logger::log(LogLevel::Basic, kTag, "Audio not available (no PulseAudio server) — skipping audio-devices for [%s]",
                    sessionId.c_str());
    }

    // The primary screen and the display list, then the injector's geometry. The inventory is
    // read before the table lock: on X11 it is a round trip to the display server.
    const std::vector<DisplayIdentity> inventory = hooks_.displays();
    const bool found = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (!session.channels) return;
        const PrimaryDisplay primary = primaryDisplayOf(inventory);
        session.screenWidth = primary.width;
        session.screenHeight = primary.height;
        session.sendControlMessage(screenInfoMessage(primary));
        session.sendControlMessage(displayListMessage(inventory, primary.index));
        if (!session.hasInput) return;
        // The origin of the display the platform names main (the same display here).
        int32_t x = 0, y = 0;
        for (const DisplayIdentity& d : inventory) {
            if (d.primary) {
                x = static_cast<int32_t>(d.boundsX);
                y = static_cast<int32_t>(d.boundsY);
                break;
            }
        }
        hooks_.pointInjector(primary.width, primary.height, x, y);
    });
    if (!found) return;  // torn down meanwhile: no screen messages, no capture

    hooks_.startCapture(sessionId);
}

}  // namespace quorvin::host
