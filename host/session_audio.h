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
//
// A viewer's own requests ("request-audio", "stop-audio") are paced per session (its lane of PeerActionPacer): the
// first is taken at once, then at most one every kRequestSpacingMs, the newest of those waiting
// the one taken, so a viewer toggling as fast as it can costs a few capture restarts and answers
// a second and ends in the state its last request asked for. A request while the sound runs is
// answered with the running format and restarts nothing; a stop with nothing to stop does
// nothing. The capture start such a request needs runs on the owner's audio worker, never on the
// session's channel thread (whose other channels, files among them, go on meanwhile) and never
// in the shared worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/peer_action_pacer.h"
#include "media/audio_capture.h"

class ViewerSession;

namespace quorvin::host {

class SessionDirectory;

// Called from the session threads, the capture pipeline and the UI. The capture pointer, the
// target lists, the start in flight and its waiting sessions are guarded by the table lock (the
// "Locked" calls expect it held; the others take it through the directory and must be called
// without it): a start and a stop for different sessions never interleave creating and
// destroying the shared capture. No lock of its own but the request lanes' leaf lock; the
// capture's own start alone runs unlocked, on the thread that found no capture running (for a
// viewer's request: the audio worker).
class SessionAudio {
public:
    // NeedsCapture: the session could listen but no shared capture runs; nothing was started.
    enum class Attach { Added, Muted, NoSender, CaptureFailed, NeedsCapture };
    // How an attach ended, told under the table lock to a session that still exists.
    using SettledLocked = std::function<void(ViewerSession& session, Attach outcome)>;

    // Long enough that a flood of toggles costs at most four capture restarts a second, short
    // enough that a user switching sound off and on again hears it back at once.
    static constexpr int64_t kRequestSpacingMs = laneTraits(PeerLane::Audio).intervalMs;

    // How the audio reaches its owner. Either hook may be called from any thread.
    struct Hooks {
        // Runs `work` (a capture start, which may wait for the sound server) on the owner's audio
        // worker, one piece at a time, while the owner runs; false when it will not run. Empty:
        // the work runs on the calling thread.
        std::function<bool(std::function<void()> work)> runAudioWork;
        // Calls `work` once after `delayMs` on the owner's timers, while the owner still runs
        // then. Empty: a viewer's requests are not paced (each is taken at once).
        std::function<void(int64_t delayMs, std::function<void()> work)> after;
    };

    explicit SessionAudio(SessionDirectory& sessions, Hooks hooks = {})
        : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionAudio(const SessionAudio&) = delete;
    SessionAudio& operator=(const SessionAudio&) = delete;

    // A viewer's "request-audio" (listen) or "stop-audio", paced as above; what it asks for is
    // then done as start() or stop() do it, except that a capture start goes to the audio worker.
    // Table lock not held.
    void request(const std::string& sessionId, bool listen);

    // Kept on the session and answered with "audio-started" unless the host muted it or the
    // capture could not start; the capture starts on the calling thread. Table lock not held.
    void start(const std::string& sessionId);
    // The request is dropped with the session's target.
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

    // Nothing the session's requests asked for is still to be done: nothing runs or waits in
    // its lane, and no capture start is in flight (one a request handed to the audio worker
    // counts until it has settled the sessions waiting for it). Table lock not held.
    bool requestsSettled(const std::string& sessionId);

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
    // start(), with the capture start on this thread or (offThread) on the audio worker.
    void begin(const std::string& sessionId, bool offThread);
    // Starts the shared capture with the table unlocked, then settles every waiting session.
    void startSharedCapture();
    // The same on the audio worker (here when there is none, or it refused).
    void startSharedCaptureOffThread();
    // A stop that would change nothing: the session neither asks nor listens. Table lock held.
    bool silentLocked(const ViewerSession& session) const;
    PeerActionPacer::Driver laneDriver();
    // The request's answer once its attach is settled.
    void answerRequestLocked(ViewerSession& session, Attach outcome);

    SessionDirectory& sessions_;
    const Hooks hooks_;
    // The viewers' requests, one lane per session (its own lock, a leaf).
    PeerActionPacer lanes_;
    std::unique_ptr<AudioCapture> capture_;
    bool starting_ = false;         // a thread is starting the shared capture, unlocked
    std::vector<Waiter> waiting_;   // the sessions that start attaches once it is ready, one entry each
};

}  // namespace quorvin::host
