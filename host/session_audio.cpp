// Session audio routing (host/session_audio.h).
#include <string>

#include <arpa/inet.h>

#include "base/logger.h"
#include "host/session_audio.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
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

namespace quorvin::host {

AudioCapture* SessionAudio::ensureCaptureLocked() {
    if (capture_ && capture_->isRunning()) return capture_.get();
    if (!capture_) capture_ = std::make_unique<SystemAudioCapture>();
    if (!capture_->start()) {
        Logger::log(LogLevel::Basic, kTag, "Failed to start audio capture");
        // Whatever targets a stopped capture held heard nothing; the next listener starts afresh.
        capture_.reset();
        return nullptr;
    }
    Logger::log(LogLevel::Basic, kTag, "Audio capture started");
    return capture_.get();
}

SessionAudio::Attach SessionAudio::attachTargetLocked(ViewerSession& session) {
    if (session.audioMuted.load()) return Attach::Muted;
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
        return Attach::NoSender;
    }
    AudioCapture* shared = ensureCaptureLocked();
    if (!shared) return Attach::CaptureFailed;
    // The target keeps the link: a capture that removes its target while sound is still being
    // sent frees nothing under the audio thread, which skips the target once it is removed.
    shared->addTarget(session.sessionId, link, sender, &link->removed);
    const quorvin::UdpFecState& state = link->sendState;
    const int socket = state.socket.load();
    const int ready = state.hasDestination.load() ? 1 : 0;
    const int port = ntohs(state.destinationPortNetworkOrder());
    Logger::log(LogLevel::Basic, kTag, "Audio target added [%s]: socket=%d ready=%d port=%d", session.sessionId.c_str(),
                socket, ready, port);
    return Attach::Added;
}

void SessionAudio::dropTargetLocked(const std::string& sessionId) {
    if (!capture_) return;
    capture_->removeTarget(sessionId);
    if (capture_->hasTargets()) return;
    stopCaptureLocked("no viewers");
}

void SessionAudio::stopCaptureLocked(const char* why) {
    if (!capture_) return;
    // After stop() no chunk is being sent: no sender is used once the capture is gone.
    capture_->stop();
    capture_.reset();
    Logger::log(LogLevel::Basic, kTag, "Audio capture stopped (%s)", why);
}

void SessionAudio::start(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "Starting audio for session [%s]", sessionId.c_str());
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        // Without the sound permission a request gets nothing, not even an answer; unmuting is
        // the host user's way to give it sound.
        if (session.audioMuted.load()) {
            Logger::log(LogLevel::Verbose, kTag, "Audio request ignored — muted by the host [%s]", sessionId.c_str());
            return;
        }
        session.audioRequested = true;
        switch (attachTargetLocked(session)) {
            case Attach::Added:
            case Attach::Muted:
                break;
            case Attach::NoSender:
                // Honoured once the sender exists. Until then no capture runs for nobody.
                if (capture_ && !capture_->hasTargets()) stopCaptureLocked("no viewers");
                break;
            case Attach::CaptureFailed:
                // Nothing was promised: the viewer's next request tries again from scratch.
                session.audioRequested = false;
                return;
        }
        session.sendControl(audioStartedMessage());
    });
}

void SessionAudio::stop(const std::string& sessionId) {
    sessions_.whileLocked([&] {
        sessions_.withSession(sessionId, [](ViewerSession& session) { session.audioRequested = false; });
        dropTargetLocked(sessionId);
    });
}

}  // namespace quorvin::host
