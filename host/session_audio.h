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
// Starting the capture waits for the sound server (at most SystemAudioCapture::kStartTimeoutMs),
// so it runs with the session table unlocked: every other session's control goes on meanwhile.
// Sessions that want the capture while its start is in flight wait for that start, which
// attaches each of them that still exists, still streams and still asks once it is ready.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/audio_capture.h"

class ViewerSession;

namespace quorvin::host {

class SessionDirectory;

// Called from the session threads, the capture pipeline and the UI. The capture pointer, the
// target lists, the start in flight and its waiting sessions are guarded by the table lock (the
// "Locked" calls expect it held; the others take it through the directory and must be called
// without it): a start and a stop for different sessions never interleave creating and
// destroying the shared capture. No lock of its own; the capture's own start alone runs
// unlocked, on the thread that found no capture running.
class SessionAudio {
public:
    // NeedsCapture: the session could listen but no shared capture runs; nothing was started.
    enum class Attach { Added, Muted, NoSender, CaptureFailed, NeedsCapture };
    // How an attach ended, told under the table lock to a session that still exists.
    using SettledLocked = std::function<void(ViewerSession& session, Attach outcome)>;

    explicit SessionAudio(SessionDirectory& sessions) : sessions_(sessions) {}
    SessionAudio(const SessionAudio&) = delete;
    SessionAudio& operator=(const SessionAudio&) = delete;

    // A viewer's "request-audio": kept on the session and answered with "audio-started" unless
    // the host muted it or the capture could not start. Table lock not held.
    void start(const std::string& sessionId);
    // A viewer's "stop-audio": the request is dropped with the session's target.
    void stop(const std::string& sessionId);

    // Makes the session's primary media sender its audio target, starting the shared capture
    // for it with the table unlocked when none runs. Returns once the session is attached or
    // settled otherwise, or at once when another thread's start is in flight (that start then
    // settles the session). `settled`, when given, hears the outcome once, unless the session
    // went or stopped asking meanwhile. Table lock not held.
    void attach(const std::string& sessionId, SettledLocked settled = {});
    // Makes the session's primary media sender a target of the running shared capture. Only for
    // a streaming session whose sound is not muted; NeedsCapture when no capture runs (then
    // attach() with the table unlocked starts one).
    Attach attachTargetLocked(ViewerSession& session);
    // Removes the session's audio target; a shared capture left without targets stops.
    void dropTargetLocked(const std::string& sessionId);
    void stopCaptureLocked(const char* why);

    // The shared capture itself (null while none runs). Table lock held; tests put their own.
    // A capture put here that does not run yet is started by the next attach, unlocked.
    std::unique_ptr<AudioCapture>& sharedCapture() { return capture_; }

private:
    struct Waiter {
        std::string sessionId;
        SettledLocked settled;
    };

    // Attaches the session or puts it among those waiting for the capture's start; true when
    // the caller is to run that start.
    bool attachOrWaitLocked(ViewerSession& session, SettledLocked settled);
    // Starts the shared capture with the table unlocked, then settles every waiting session.
    void startSharedCapture();
    // The request's answer once its attach is settled.
    void answerRequestLocked(ViewerSession& session, Attach outcome);

    SessionDirectory& sessions_;
    std::unique_ptr<AudioCapture> capture_;
    bool starting_ = false;         // a thread is starting the shared capture, unlocked
    std::vector<Waiter> waiting_;   // the sessions that start attaches once it is ready
};

}  // namespace quorvin::host
