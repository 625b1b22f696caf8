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
#pragma once

#include <memory>
#include <string>

#include "media/audio_capture.h"

class ViewerSession;

namespace quorvin::host {

class SessionDirectory;

// Everything here runs under the table lock (the "Locked" calls expect it held; start and stop
// take it through the directory): the capture pointer and the target lists change only there,
// so a start and a stop for different sessions never interleave creating and destroying the
// shared capture. No lock of its own. A capture start waits at most
// SystemAudioCapture::kStartTimeoutMs for the sound server.
class SessionAudio {
public:
    enum class Attach { Added, Muted, NoSender, CaptureFailed };

    explicit SessionAudio(SessionDirectory& sessions) : sessions_(sessions) {}
    SessionAudio(const SessionAudio&) = delete;
    SessionAudio& operator=(const SessionAudio&) = delete;

    // A viewer's "request-audio": kept on the session and answered with "audio-started" unless
    // the host muted it or the capture could not start.
    void start(const std::string& sessionId);
    // A viewer's "stop-audio": the request is dropped with the session's target.
    void stop(const std::string& sessionId);

    // The running shared capture, started (and stored) when there is none; null, with nothing
    // stored, when it could not start.
    AudioCapture* ensureCaptureLocked();
    // Makes the session's primary media sender its audio target, starting the shared capture
    // for it. Only for a streaming session whose sound is not muted.
    Attach attachTargetLocked(ViewerSession& session);
    // Removes the session's audio target; a shared capture left without targets stops.
    void dropTargetLocked(const std::string& sessionId);
    void stopCaptureLocked(const char* why);

    // The shared capture itself (null while none runs). Table lock held; tests put their own.
    std::unique_ptr<AudioCapture>& sharedCapture() { return capture_; }

private:
    SessionDirectory& sessions_;
    std::unique_ptr<AudioCapture> capture_;
};

}  // namespace quorvin::host
