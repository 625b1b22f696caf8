// Session audio routing: the host's one system-sound capture, shared by every session whose
// viewer asked for sound. A listening session is an audio target of that capture, fed through
// the media sender of its primary video target, so its sound takes the same UDP path as its
// picture. The capture exists only while it has a target: it starts with the first listener
// that has a sender and stops when the last target leaves.
//
// A viewer usually asks for sound as its input channel opens, which races the start of its
// stream: the request may come before the session has a sender. The request is then kept on the
// session ("audio-started" still goes out, so the viewer's player is ready) and honoured as
// soon as the sender exists: the capture start, a display switch and an unmute all attach a
// session that asked.
//
// Everything here runs under sessions.mutex: the capture pointer and the target lists change
// only there, so a start and a stop for different sessions never interleave creating and
// destroying the shared capture. A capture start waits at most
// SystemAudioCapture::kStartTimeoutMs for the sound server.
#include <string>

#include <arpa/inet.h>

#include "base/logger.h"
#include "host/host_controller.h"
#include "media/audio_capture.h"
#include "transport/frame_sender.h"

namespace {

constexpr const char* kTag = "Host";

nlohmann::json audioStartedMessage() {
    return {{"type", "audio-started"},
            {"sampleRate", SystemAudioCapture::kSampleRate},
            {"channels", SystemAudioCapture::kChannels}};
}

}  // namespace

AudioCapture* HostController::ensureAudioCaptureLocked() {
    if (audioCapture && audioCapture->isRunning()) return audioCapture.get();
    if (!audioCapture) audioCapture = std::make_unique<SystemAudioCapture>();
    if (!audioCapture->start()) {
        Logger::log(LogLevel::Basic, kTag, "Failed to start audio capture");
        // Whatever targets a stopped capture held heard nothing; the next listener starts afresh.
        audioCapture.reset();
        return nullptr;
    }
    Logger::log(LogLevel::Basic, kTag, "Audio capture started");
    return audioCapture.get();
}

HostController::AudioAttach HostController::attachAudioTargetLocked(ViewerSession& session) {
    if (session.audioMuted.load()) return AudioAttach::Muted;
    // A session that is not streaming may still name a capture whose target is about to go
    // (a stop or switch between its steps): its sender must not become an audio target.
    quorvin::CaptureTargetHandle link;
    if (session.captureId >= 0 && session.streaming.load()) {
        link = CaptureGetUdpTarget(session.captureId, session.sessionId);
    }
    quorvin::AsyncFrameSender* sender = link ? &link->sender : nullptr;
    if (!sender) {
        Logger::log(LogLevel::Basic, kTag, "Audio target FAILED — sender is null [%s] (primaryCaptureId=%d)",
                    session.sessionId.c_str(), session.captureId);
        return AudioAttach::NoSender;
    }
    AudioCapture* shared = ensureAudioCaptureLocked();
    if (!shared) return AudioAttach::CaptureFailed;
    // The target keeps the link: a capture that removes its target while sound is still being
    // sent frees nothing under the audio thread, which skips the target once it is removed.
    shared->addTarget(session.sessionId, link, sender, &link->removed);
    const quorvin::UdpFecState& state = link->sendState;
    const int socket = state.socket.load();
    const int ready = state.hasDestination.load() ? 1 : 0;
    const int port = ntohs(state.destinationPortNetworkOrder());
    Logger::log(LogLevel::Basic, kTag, "Audio target added [%s]: socket=%d ready=%d port=%d", session.sessionId.c_str(),
                socket, ready, port);
    return AudioAttach::Added;
}

void HostController::dropAudioTargetLocked(const std::string& sessionId) {
    if (!audioCapture) return;
    audioCapture->removeTarget(sessionId);
    if (audioCapture->hasTargets()) return;
    stopAudioCaptureLocked("no viewers");
}

void HostController::stopAudioCaptureLocked(const char* why) {
    if (!audioCapture) return;
    // After stop() no chunk is being sent: no sender is used once the capture is gone.
    audioCapture->stop();
    audioCapture.reset();
    Logger::log(LogLevel::Basic, kTag, "Audio capture stopped (%s)", why);
}

void HostController::startAudioForSession(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "Starting audio for session [%s]", sessionId.c_str());
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return;
    // Without the sound permission a request gets nothing, not even an answer; unmuting is the
    // host user's way to give it sound.
    if (session->audioMuted.load()) {
        Logger::log(LogLevel::Verbose, kTag, "Audio request ignored — muted by the host [%s]", sessionId.c_str());
        return;
    }
    session->audioRequested = true;
    switch (attachAudioTargetLocked(*session)) {
        case AudioAttach::Added:
        case AudioAttach::Muted:
            break;
        case AudioAttach::NoSender:
            // Honoured once the sender exists. Until then no capture runs for nobody.
            if (audioCapture && !audioCapture->hasTargets()) stopAudioCaptureLocked("no viewers");
            break;
        case AudioAttach::CaptureFailed:
            // Nothing was promised: the viewer's next request tries again from scratch.
            session->audioRequested = false;
            return;
    }
    sendToViewerLocked(*session, audioStartedMessage());
}

void HostController::stopAudioForSession(const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    if (ViewerSession* session = findSessionLocked(sessionId)) session->audioRequested = false;
    dropAudioTargetLocked(sessionId);
}
