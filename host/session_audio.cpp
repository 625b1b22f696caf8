// Session audio routing (host/session_audio.h).
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "base/clock.h"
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
    if (!capture_ || !capture_->isRunning()) return Attach::NeedsCapture;
    // The target keeps the link: a capture that removes its target while sound is still being
    // sent frees nothing under the audio thread, which skips the target once it is removed.
    capture_->addTarget(session.sessionId, link, sender, &link->removed);
    const quorvin::UdpFecState& state = link->sendState;
    const int socket = state.socket.load();
    const int ready = state.hasDestination.load() ? 1 : 0;
    const int port = ntohs(state.destinationPortNetworkOrder());
    Logger::log(LogLevel::Basic, kTag, "Audio target added [%s]: socket=%d ready=%d port=%d", session.sessionId.c_str(),
                socket, ready, port);
    return Attach::Added;
}

bool SessionAudio::attachOrWaitLocked(ViewerSession& session, SettledLocked settled) {
    const Attach now = attachTargetLocked(session);
    if (now != Attach::NeedsCapture) {
        if (settled) settled(session, now);
        return false;
    }
    // One entry per session, however often it asks while the start is in flight: the newest
    // outcome hook hears the outcome (one answer), and a plain attach leaves a hook in place.
    const auto same = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const Waiter& w) { return w.sessionId == session.sessionId; });
    if (same == waiting_.end()) {
        waiting_.push_back(Waiter{session.sessionId, std::move(settled)});
    } else if (settled) {
        same->settled = std::move(settled);
    }
    if (starting_) return false;
    starting_ = true;
    return true;
}

void SessionAudio::attach(const std::string& sessionId, SettledLocked settled) {
    bool startHere = false;
    sessions_.withSession(sessionId,
                          [&](ViewerSession& session) { startHere = attachOrWaitLocked(session, std::move(settled)); });
    if (startHere) startSharedCapture();
}

void SessionAudio::startSharedCapture() {
    // A capture put in place that does not run yet is the one to start; else a new one. Out of
    // the table while it starts, so nothing sends through or stops it half-started.
    std::unique_ptr<AudioCapture> fresh;
    sessions_.whileLocked([&] { fresh = std::move(capture_); });
    bool started = false;
    try {
        if (!fresh) fresh = std::make_unique<SystemAudioCapture>();
        started = fresh->start();
    } catch (const std::exception& e) {
        // Counted as a failed start: the sessions waiting for it must still be settled.
        Logger::log(LogLevel::Basic, kTag, "Audio capture start threw: %s", e.what());
    }

    std::unique_ptr<AudioCapture> failed;
    sessions_.whileLocked([&] {
        starting_ = false;
        std::vector<Waiter> waiters;
        waiters.swap(waiting_);
        if (started) {
            Logger::log(LogLevel::Basic, kTag, "Audio capture started");
            capture_ = std::move(fresh);
        } else {
            Logger::log(LogLevel::Basic, kTag, "Failed to start audio capture");
            // Whatever targets a stopped capture held heard nothing; the next listener starts afresh.
            failed = std::move(fresh);
        }
        // Only a session that still exists and still asks gets a target: one that ended or
        // dropped its request during the start is left alone, and the attach checks again that
        // it streams and is not muted.
        for (Waiter& waiter : waiters) {
            sessions_.withSession(waiter.sessionId, [&](ViewerSession& session) {
                if (!session.audioRequested) return;
                const Attach outcome = started ? attachTargetLocked(session) : Attach::CaptureFailed;
                if (waiter.settled) waiter.settled(session, outcome);
            });
        }
        if (capture_ && !capture_->hasTargets()) stopCaptureLocked("no viewers");
    });
    // A capture that failed to start is let go with the table unlocked.
    failed.reset();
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

void SessionAudio::startSharedCaptureOffThread() {
    if (hooks_.runAudioWork) {
        try {
            if (hooks_.runAudioWork([this] { startSharedCapture(); })) return;
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, kTag, "Audio worker refused the capture start: %s", e.what());
        }
    }
    // No worker takes it (the owner stops): started here, so the sessions waiting are settled.
    startSharedCapture();
}

PeerActionPacer::Driver SessionAudio::laneDriver() {
    return {[] { return quorvin::platform::clock().steadyMs(); },
            [this](int64_t delayMs, PeerActionPacer::Task work) { hooks_.after(delayMs, std::move(work)); }};
}

bool SessionAudio::silentLocked(const ViewerSession& session) const {
    if (session.audioRequested) return false;
    if (!capture_) return true;
    const auto ids = capture_->targetIds();
    return std::find(ids.begin(), ids.end(), session.sessionId) == ids.end();
}

void SessionAudio::request(const std::string& sessionId, bool listen) {
    if (!listen && lanes_.idle(sessionId, PeerLane::Audio)) {
        // Nothing waits that the stop would overtake, and nothing listens: nothing to do.
        bool silent = true;
        sessions_.withSession(sessionId, [&](ViewerSession& session) { silent = silentLocked(session); });
        if (silent) {
            Logger::log(LogLevel::Verbose, kTag, "Audio stop ignored — nothing plays [%s]", sessionId.c_str());
            return;
        }
    }
    const auto settle = [this, sessionId, listen] {
        if (listen) {
            begin(sessionId, true);
        } else {
            stop(sessionId);
        }
    };
    if (!hooks_.after) {
        settle();
        return;
    }
    lanes_.submit(sessionId, PeerAction::AudioListen, settle, laneDriver());
}

bool SessionAudio::requestsSettled(const std::string& sessionId) {
    // The lane first: work it ran that handed a start to the worker marked the start in flight
    // before the lane came free.
    if (!lanes_.idle(sessionId, PeerLane::Audio)) return false;
    bool starting = true;
    sessions_.whileLocked([&] { starting = starting_; });
    return !starting;
}

void SessionAudio::start(const std::string& sessionId) { begin(sessionId, false); }

void SessionAudio::begin(const std::string& sessionId, bool offThread) {
    Logger::log(LogLevel::Basic, kTag, "Starting audio for session [%s]", sessionId.c_str());
    bool startHere = false;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        // Without the sound permission a request gets nothing, not even an answer; unmuting is
        // the host user's way to give it sound.
        if (session.audioMuted.load()) {
            Logger::log(LogLevel::Verbose, kTag, "Audio request ignored — muted by the host [%s]", sessionId.c_str());
            return;
        }
        session.audioRequested = true;
        startHere = attachOrWaitLocked(
            session, [this](ViewerSession& asking, Attach outcome) { answerRequestLocked(asking, outcome); });
    });
    if (!startHere) return;
    if (offThread) {
        startSharedCaptureOffThread();
    } else {
        startSharedCapture();
    }
}

void SessionAudio::answerRequestLocked(ViewerSession& session, Attach outcome) {
    switch (outcome) {
        case Attach::Added:
            break;
        case Attach::Muted:
        case Attach::NeedsCapture:
            // Muted while the capture started: the mute has told the viewer already.
            return;
        case Attach::NoSender:
            // Honoured once the sender exists. Until then no capture runs for nobody.
            if (capture_ && !capture_->hasTargets()) stopCaptureLocked("no viewers");
            break;
        case Attach::CaptureFailed:
            // Nothing was promised: the viewer's next request tries again from scratch.
            session.audioRequested = false;
            return;
    }
    session.sendControlMessage(audioStartedMessage());
}

void SessionAudio::stop(const std::string& sessionId) {
    sessions_.whileLocked([&] {
        sessions_.withSession(sessionId, [](ViewerSession& session) { session.audioRequested = false; });
        dropTargetLocked(sessionId);
    });
}

}  // namespace quorvin::host
