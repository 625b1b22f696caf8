// A reach into the viewer controller's private steps and state, for its tests and fuzz targets:
// edge cases a real host never produces can be fed, and what the controller keeps to itself
// can be read. Header-only, and it needs nothing beyond the controller's own libraries.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/media_seal_support.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_client.h"
#include "viewer/viewer_controller.h"

class ViewerControllerTestPeer {
public:
    using json = nlohmann::json;

    // Hands `text` to the controller's signaling client as if the server had sent it, on the
    // calling thread. False when there is no client. Not to be raced with disconnect().
    static bool receive(ViewerController& c, const std::string& text) { return c.signaling_->receiveForTesting(text); }
    static bool receive(ViewerController& c, const json& message) { return receive(c, message.dump()); }
    // What a channel's JSON slot does with a host message.
    static void enqueue(ViewerController& c, const json& message) { c.dispatch_->enqueue(message); }
    static void startDispatch(ViewerController& c) { c.dispatch_->start(); }
    static uint64_t dispatchStarts(const ViewerController& c) { return c.dispatch_->starts(); }
    static bool dispatchThreadJoinable(ViewerController& c) { return c.dispatch_->threadJoinable(); }
    static std::thread::id dispatchThreadId(ViewerController& c) { return c.dispatch_->threadId(); }
    static void clipboardChannelOpened(ViewerController& c) { c.peer_->onClipboardOpen(); }
    static void inputChannelOpened(ViewerController& c) { c.peer_->onInputOpen(); }
    static void inputChannelClosed(ViewerController& c) { c.peer_->onInputClose(); }
    static void peerState(ViewerController& c, const std::string& state) { c.peer_->onPeerState(state); }
    // Connects every slot of `channels` to the controller, as an offer from the host would.
    static void wireChannels(ViewerController& c, DataChannelManager& channels) { c.peer_->wireChannels(channels); }
    static void setChannels(ViewerController& c, std::shared_ptr<DataChannelManager> channels) {
        c.peer_->setChannelsForTesting(std::move(channels));
    }
    static ViewerScreenMetrics screen(const ViewerController& c) { return c.viewerScreen(); }
    static uint64_t cursorRefreshRequests(const ViewerController& c) { return c.nativeCursor_->requests(); }

    // The media path's private steps.
    static void probePacket(ViewerController& c, const std::vector<uint8_t>& d) {
        c.probe_->onDatagram(d.data(), static_cast<int>(d.size()));
    }
    static void probeTimers(ViewerController& c) { c.probe_->runTimers(); }
    static void relayOffer(ViewerController& c, const json& offer) { c.relay_->onOffer(offer); }
    static bool relayControl(ViewerController& c, const std::vector<uint8_t>& d, const sockaddr_in& from) {
        return c.relay_->handleControlPacket(d.data(), d.size(), from);
    }
    static void wallClock(ViewerController& c, uint64_t hostMs) { c.mediaPath_->onWallClock(hostMs); }
    // The receiver's report that the host's media does not open (true) or opens again.
    static void unopenable(ViewerController& c, bool unopenable) { c.mediaPath_->onUnopenable(unopenable); }
    // What the dispatch thread does with a message before the router: true when it was the
    // media path's rebuild of its route (or the host's message of that type).
    static bool routeRebuild(ViewerController& c, const json& message) { return c.mediaPath_->handleRebuild(message); }
    static void primaryFrame(ViewerController& c, quorvin::FinalizedFrame&& frame) {
        c.mediaPath_->onPrimaryFrame(std::move(frame));
    }
    static void requestPendingTopologyKeyframes(ViewerController& c) { c.router_->requestPendingTopologyKeyframes(); }

    // The connection's options and state the controller keeps to itself.
    static std::atomic<bool>& running(ViewerController& c) { return c.running; }
    static std::atomic<bool>& dcConnected(ViewerController& c) { return c.dcConnected; }
    static quorvin::viewer::MediaCounters& media(ViewerController& c) { return c.media; }
    static std::shared_ptr<quorvin::viewer::Lifeline> alive(ViewerController& c) { return c.alive; }
    static ViewerController::WorkerThread& fileSend(ViewerController& c) { return c.fileSend; }
    // The file-transfer client afresh, its downloads written through `write` (a disk of the
    // test's). Before the connection.
    static void useFileDisk(ViewerController& c, quorvin::filetransfer::PartialFile::WriteFn write) {
        auto hooks = c.fileClientHooks();
        hooks.writeFile = std::move(write);
        c.files_ = std::make_shared<quorvin::filetransfer::ViewerFileClient>(std::move(hooks));
    }
    static std::atomic<int64_t>& transportEpoch(ViewerController& c) { return c.mediaPath_->transportEpoch(); }
    // What the host told.
    static std::atomic<int32_t>& remoteWidth(ViewerController& c) { return c.hostState().remoteWidth; }
    static std::atomic<int32_t>& remoteHeight(ViewerController& c) { return c.hostState().remoteHeight; }
    static std::atomic<int32_t>& activeDisplayIndex(ViewerController& c) { return c.hostState().activeDisplayIndex; }
    static std::atomic<bool>& videoPaused(ViewerController& c) { return c.hostState().videoPaused; }
    static std::atomic<int32_t>& mainDisplayIndex(ViewerController& c) { return c.hostState().mainDisplayIndex; }
    static std::atomic<int32_t>& profileTier(ViewerController& c) { return c.hostState().profileTier; }
    static std::atomic<int32_t>& profileKbps(ViewerController& c) { return c.hostState().profileKbps; }
    static std::atomic<int32_t>& profileRttMs(ViewerController& c) { return c.hostState().profileRttMs; }
    static std::atomic<bool>& matchRequested(ViewerController& c) { return c.choices().matchRequested; }
    static std::atomic<bool>& multiMonitorSeparate(ViewerController& c) { return c.router_->multiMonitorSeparate(); }
    static bool multiMonitorRequested(const ViewerController& c) { return c.router_->multiMonitorRequested().load(); }
    static bool showRemoteCursor(const ViewerController& c) { return c.choices().showRemoteCursor.load(); }
    static bool blockInput(const ViewerController& c) { return c.choices().blockInput.load(); }
    static bool blankScreen(const ViewerController& c) { return c.choices().blankScreen.load(); }
    static bool dispatchRunning(const ViewerController& c) { return c.dispatch_->running(); }
    // The host's messages waiting in the dispatch queue.
    static size_t dispatchWaiting(ViewerController& c) { return c.dispatch_->waiting(); }
    static bool disconnectNotified(const ViewerController& c) { return c.disconnectNotified.load(); }

    // The seams of the host's control messages, the media path and the teardown.
    // Handles one host control message by its "type", on the calling thread.
    static void onDataChannelMessage(ViewerController& c, const json& message) { c.onDataChannelMessage(message); }
    static std::map<std::string, uint64_t> unhandledHostMessageCounts(const ViewerController& c) {
        return c.router_->unhandledHostMessageCounts();
    }
    static std::vector<std::string> teardownTrace(const ViewerController& c) { return c.teardownTrace(); }
    static void notifyDisconnectedAsync(ViewerController& c, const char* reason) { c.notifyDisconnectedAsync(reason); }
    static bool hasSignalingClient(const ViewerController& c) { return c.hasSignalingClient(); }
    // The connection's signaling client: its socket stands, or it is resuming a lost one.
    static bool signalingConnected(const ViewerController& c) {
        bool connected = false;
        c.signaling_->with([&](SignalingClient& client) { connected = client.isConnected(); });
        return connected;
    }
    static bool signalingReconnecting(const ViewerController& c) {
        bool reconnecting = false;
        c.signaling_->with([&](SignalingClient& client) { reconnecting = client.isReconnecting(); });
        return reconnecting;
    }
    static std::shared_ptr<DataChannelManager> channels(const ViewerController& c) { return c.channels(); }
    static void startUdpReceiver(ViewerController& c, const std::string& hostLocalAddress, int hostLocalPort,
                                 const std::string& hostPublicAddress, int hostPublicPort,
                                 const std::optional<quorvin::MediaKey>& key = quorvin::test::testMediaKey()) {
        c.mediaPath_->startUdpReceiver(hostLocalAddress, hostLocalPort, hostPublicAddress, hostPublicPort, key);
    }
    static void stopUdpReceiver(ViewerController& c) { c.mediaPath_->stopUdpReceiver(); }
    static void sendNack(ViewerController& c, uint16_t frameSeq, const std::vector<int>& dataIndices,
                         const std::vector<int>& fecIndices, int displayIndex) {
        c.mediaPath_->sendNack(frameSeq, dataIndices, fecIndices, displayIndex);
    }
    static void setupFecCallbacks(ViewerController& c) { c.mediaPath_->beginConnection(); }
    // Empty: a "udp-endpoint" asks no STUN server (tests reach none).
    static void setStunHost(ViewerController& c, std::string host) { c.mediaPath_->stunHost().host = std::move(host); }
    static void setInputSendTap(ViewerController& c, std::function<void(const json& event)> tap) {
        c.input_->setTap(std::move(tap));
    }
    // Raises the window's callback slots the way the controller's own threads do.
    template <class Slot, class... Args>
    static void raise(ViewerController& c, Slot ViewerController::Callbacks::*slot, Args&&... args) {
        c.raise(slot, std::forward<Args>(args)...);
    }
    // The host's "input" channel opened or closed, as its callbacks mark it.
    static void setInputChannelOpen(ViewerController& c, bool open) { c.dcConnected = open; }

    // The stages only the tests reach.
    static quorvin::viewer::HostDisplays& displays(ViewerController& c) { return *c.displays_; }
    static quorvin::viewer::RelayBinding& relay(ViewerController& c) { return *c.relay_; }
    static quorvin::viewer::HostAudio& audio(ViewerController& c) { return *c.audio_; }
    static quorvin::viewer::ClipboardSync& clipboard(ViewerController& c) { return *c.clipboard_; }
};
