/*
 * Stops a viewer session's two worker threads, keeps its media keys in step with the transport
 * epoch, sends its messages and copies its state for readers outside the table lock. The key
 * methods share one current key with its sealing object, and at most one relay key waiting beside
 * it. A waiting relay key ends by adoption, refusal, replacement by a later draw, or a new epoch.
 * Teardown signals before it joins, since a join alone would wait on loops that were never told to
 * end.
 */
#include "host/viewer_session.h"

#include "host/pipeline_probe.h"

ViewerSession::~ViewerSession() {
    // Normally joined by whoever removed the record; a record dropped without that (a session
    // created while the host was stopping) must still not destroy a joinable thread.
    signalWorkersToStop();
    joinWorkers();
    if (channels) channels->close();
}

void ViewerSession::signalWorkersToStop() {
    statsPollerRunning.store(false);
    {
        // Storing the flag under the mutex closes the gap between a waiter's test of it and its
        // going to sleep; a notify falling in that gap would be lost.
        std::lock_guard<std::mutex> lock(heartbeatMutex);
        heartbeatRunning.store(false);
    }
    heartbeatCv.notify_all();
}

void ViewerSession::joinWorkers() {
    const auto self = std::this_thread::get_id();
    for (std::thread* t : {&statsPollerThread, &heartbeatThread}) {
        if (!t->joinable()) continue;
        if (t->get_id() == self) {
            t->detach();  // a worker removing its own session cannot wait for itself
        } else {
            t->join();
        }
    }
}

const quorvin::MediaKey& ViewerSession::mediaKeyLocked() {
    // A key drawn at epoch 1 is returned unchanged until transportEpoch moves to 2; the next call
    // then replaces it and discards a waiting relay key.
    if (!mediaKey || mediaKey->epoch != transportEpoch) {
        mediaKey = quorvin::drawMediaKey(transportEpoch, mediaRandom ? mediaRandom : quorvin::systemRandom());
        mediaSealing = std::make_shared<quorvin::SealingKey>(*mediaKey, quorvin::SealDirection::HostToViewer);
        mediaKeyAllocation = 0;
        relayKeyPending.reset();
        relayKeyPendingAllocation = 0;
    }
    return *mediaKey;
}

const quorvin::MediaKey& ViewerSession::drawRelayKeyLocked(uint64_t allocation) {
    relayKeyPending = quorvin::drawMediaKey(transportEpoch, mediaRandom ? mediaRandom : quorvin::systemRandom());
    relayKeyPendingAllocation = allocation;
    return *relayKeyPending;
}

bool ViewerSession::adoptRelayKeyLocked(uint64_t allocation) {
    // The epoch is tested too because a relay key from an earlier epoch stays pending until
    // mediaKeyLocked next runs.
    if (!relayKeyPending || relayKeyPendingAllocation != allocation || relayKeyPending->epoch != transportEpoch) {
        return false;
    }
    mediaKey = relayKeyPending;
    mediaSealing = std::make_shared<quorvin::SealingKey>(*mediaKey, quorvin::SealDirection::HostToViewer);
    mediaKeyAllocation = allocation;
    relayKeyPending.reset();
    relayKeyPendingAllocation = 0;
    return true;
}

int ViewerSession::dropRefusedRelayKeyLocked(uint64_t allocation) {
    if (!relayKeyPending || relayKeyPendingAllocation != allocation || relayKeyPending->epoch != transportEpoch) {
        return 0;
    }
    relayKeyPending.reset();
    relayKeyPendingAllocation = 0;
    // The count belongs to one allocation: refusals for 7, 7 and then 9 return 1, 2 and 1.
    if (relayKeyRefusedAllocation != allocation) {
        relayKeyRefusedAllocation = allocation;
        relayKeyRefusals = 0;
    }
    return ++relayKeyRefusals;
}

// Calls mediaKeyLocked for its side effect, so the sealing object returned matches the current
// epoch even on first use.
std::shared_ptr<quorvin::SealingKey> ViewerSession::mediaSealingLocked() {
    (void)mediaKeyLocked();
    return mediaSealing;
}

void ViewerSession::sendControlMessage(const nlohmann::json& message) {
    if (!channels) return;
    quorvin::host::noteViewerMessage(sessionId, message);
    channels->sendControlMessage(message);
}

void ViewerSession::sendMessage(const nlohmann::json& message) {
    if (!channels) return;
    quorvin::host::noteViewerMessage(sessionId, message);
    channels->sendMessage(message);
}

ViewerSessionSnapshot ViewerSessionSnapshot::of(const ViewerSession& s) {
    ViewerSessionSnapshot out;
    out.sessionId = s.sessionId;
    out.viewerName = s.viewerName;
    out.viewerCode = s.viewerCode;
    out.viewerAvatar = s.viewerAvatar;
    // Tells only that the channel object exists, not that it is connected.
    out.hasPeerConnection = s.channels != nullptr;
    out.streaming = s.streaming.load();
    out.screenWidth = s.screenWidth;
    out.screenHeight = s.screenHeight;
    out.hasInput = s.hasInput;
    out.videoPaused = s.videoPaused.load();
    out.audioMuted = s.audioMuted.load();
    out.fileTransferEnabled = s.fileTransferEnabled.load();
    out.trusted = s.trusted.load();
    out.connectedAt = s.connectedAt;
    out.displayIndex = s.displayIndex;
    out.captureId = s.captureId;
    out.routeClass = s.routeClass;
    out.transportEpoch = s.transportEpoch;
    return out;
}
