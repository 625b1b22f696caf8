// The viewer controller's lifecycle: construction and destruction with the wiring between its
// parts, connect, disconnect with its fixed order of teardown, the once-only end-of-connection
// notice, the input gate and the native cursor refresh.
#include "viewer/viewer_controller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "app/app_settings.h"
#include "base/logger.h"
#include "base/switches.h"
#include "congestion/presentation_pressure.h"
#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_client.h"

using quorvin::viewer::Lifeline;

namespace {

constexpr const char* kTag = "Viewer";

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

}  // namespace

ViewerController::ViewerController() {
    // The signaling client's handlers report to this controller and hand the host's offer and
    // candidates to the peer connection below.
    signaling_ = std::make_unique<quorvin::viewer::ViewerSignaling>(signalingHooks(), alive);
    // The host's sound plays while the connection runs.
    audio_ = std::make_unique<quorvin::viewer::HostAudio>(hostAudioHooks());
    // Clipboard sync sends on this controller's clipboard channel while its connection runs.
    clipboard_ = std::make_unique<quorvin::viewer::ClipboardSync>(clipboardHooks(), alive);
    // The host's cursor reports to the render thread's overlay and the native cursor, whose
    // refresh runs the window's hooks on the main queue while this controller lives.
    nativeCursor_ = std::make_unique<quorvin::viewer::NativeCursorRefresh>(nativeCursorHooks(), alive);
    cursor_ = std::make_unique<quorvin::viewer::RemoteCursor>(remoteCursorHooks());
    // The remote cursor's stage takes its hooks.
    installCursorStageHooks();
    // The receiver and its primary FEC decoder report to this controller for its whole life.
    receiver_ = std::make_unique<quorvin::viewer::MediaReceiver>(media, receiverHandlers(), primaryFecConfig());
    // The relay binding sends on the receiver's socket and reports through this connection's
    // signaling client.
    relay_ = std::make_unique<quorvin::viewer::RelayBinding>(relayBindingHooks());
    // The probe answer goes out on the host channel whenever it is ready.
    probe_ = std::make_unique<quorvin::viewer::ProbeAnswer>(
        quorvin::viewer::ProbeAnswer::Hooks{[this] { return mediaPath_->hostChannelReady(); },
                                            [this](const json& message) { mediaPath_->sendToHost(message); }},
        &quorvin::platform::clock);
    // The decode stage takes the receiver's primary frames and hands its pictures to the render
    // stage; both look their platform backend and the clock up at each use.
    decode_ = std::make_unique<quorvin::viewer::DecodeStage>(media, decodeStageHooks(), &quorvin::platform::videoDecoder,
                                                             &quorvin::platform::clock);
    render_ = std::make_unique<quorvin::viewer::RenderStage>(media, glassToGlass, renderStageHooks(),
                                                             &quorvin::platform::videoPresenter,
                                                             &quorvin::platform::clock);
    // The congestion report reads the media counters and the decode stage's await state.
    report_ = std::make_unique<quorvin::viewer::CongestionReport>(media, decode_->awaitKeyframe(),
                                                                  congestionReportHooks(), &quorvin::platform::clock);
    // The media path drives the stages above: the receiver's socket, the relay bind, the
    // decode stage's await state and the congestion report. Their hooks above reach it.
    mediaPath_ = std::make_unique<quorvin::viewer::ViewerMediaPath>(
        quorvin::viewer::ViewerMediaPath::Stages{*receiver_, *relay_, *decode_, *report_, media, glassToGlass,
                                                 *displays_, trace_, sessionMutex},
        mediaPathHooks(), alive, DataChannelManager::stunServer());
    // The window's commands reset the primary decoder and its await state on a display switch
    // and go out on this controller's channels.
    commands_ = std::make_unique<quorvin::viewer::ViewerCommands>(commandHooks(), receiver_->decoders(),
                                                                  decode_->awaitKeyframe(), *displays_,
                                                                  &quorvin::platform::clock);
    // The answering peer connection sets this connection's channel flags, announces its options
    // and choices when the channels open, and hands the host's messages to the dispatch queue.
    peer_ = std::make_unique<quorvin::viewer::ViewerPeer>(
        quorvin::viewer::ViewerPeer::State{dcConnected, peerSilent_, matchRemoteResolution, audioStreaming,
                                           commands_->choices()},
        peerHooks(), alive);
    // The host's control messages drive the stages above and report through this controller.
    router_ = std::make_unique<quorvin::viewer::HostMessageRouter>(
        quorvin::viewer::HostMessageRouter::Stages{receiver_->decoders(), *decode_, *render_, media, *displays_,
                                                   *clipboard_, *audio_, *cursor_, commands_->choices()},
        routerHooks(), &quorvin::platform::clock);
    // The input senders write on this controller's input channel while its host lets them.
    quorvin::viewer::ViewerInput::Hooks input;
    input.inputChannelOpen = [this] { return dcConnected.load(); };
    input.hostSilent = [this] { return peerSilent_.load(); };
    input.inputUsable = [this] { return router_->canUseRemoteInputTools(); };
    input.send = [this](const json& event) {
        if (auto manager = channels()) manager->sendInputEvent(event);
    };
    input_ = std::make_unique<quorvin::viewer::ViewerInput>(std::move(input), sessionMutex);
    // The host's control messages are handed to the router one at a time while the connection
    // runs.
    quorvin::viewer::HostMessageQueue::Hooks dispatch;
    dispatch.connectionRunning = [this] { return running.load(); };
    dispatch.observe = [this](const json& message) {
        if (auto observe = hook(&StageHooks::hostMessageObserver)) observe(message);
    };
    // The media path's own rebuild of its route waits among them, behind what the host sent.
    dispatch.handle = [this](const json& message) {
        if (!mediaPath_->handleRebuild(message)) onDataChannelMessage(message);
    };
    // Its refusals count in the same line budget as the router's handlers.
    quorvin::viewer::HostMessageQueue::Options dispatchOptions;
    dispatchOptions.logBudget = &router_->logBudget();
    dispatchOptions.logGroup = quorvin::viewer::HostMessageRouter::kLogGroup;
    dispatch_ = std::make_unique<quorvin::viewer::HostMessageQueue>(std::move(dispatch), std::move(dispatchOptions));
    files_ = std::make_shared<quorvin::filetransfer::ViewerFileClient>(fileClientHooks());
}

quorvin::filetransfer::ViewerFileClient::Hooks ViewerController::fileClientHooks() {
    // The file-transfer client sends on this connection's "file-transfer" channel.
    quorvin::filetransfer::ViewerFileClient::Hooks files;
    files.send = [this](const json& message) {
        auto manager = channels();
        if (!manager) return false;
        manager->sendFileMessage(message);
        return true;
    };
    files.sendData = [this](const std::byte* data, size_t length) {
        auto manager = channels();
        if (!manager) return false;
        manager->sendFileData(data, length);
        return true;
    };
    files.bufferedAmount = [this]() -> std::optional<size_t> {
        auto manager = channels();
        if (!manager) return std::nullopt;
        return manager->fileBufferedAmount();
    };
    files.sessionUp = [this] { return running.load() && dcConnected.load(); };
    // The lines the host's file messages cause count in the session's budget, beside the
    // router's.
    files.logBudget = router_->sharedLogBudget();
    files.logGroup = quorvin::viewer::HostMessageRouter::kLogGroup;
    return files;
}

quorvin::viewer::ViewerSignaling::Hooks ViewerController::signalingHooks() {
    quorvin::viewer::ViewerSignaling::Hooks hooks;
    hooks.peerConnectionUp = [this] { return peerConnectionUp(); };
    hooks.sessionEnded = [this](const char* reason) { notifyDisconnectedAsync(reason); };
    hooks.status = [this](const std::string& text) { status(text); };
    hooks.error = [this](const std::string& text) { error(text); };
    hooks.hostIdentity = [this](const std::string& name, const std::string& avatar) {
        raise(&Callbacks::onHostIdentity, name, avatar);
    };
    hooks.passwordPromptSlot = [this] { return slot(&Callbacks::onPasswordPrompt); };
    hooks.passwordFailedSlot = [this] { return slot(&Callbacks::onPasswordFailed); };
    hooks.offer = [this](const json& message) { peer_->onOffer(message); };
    hooks.iceCandidate = [this](const json& message) { peer_->onIceCandidate(message); };
    hooks.relayOffer = [this](const json& message) { relay_->onOffer(message); };
    return hooks;
}

bool ViewerController::peerConnectionUp() const {
    return running.load() && dcConnected.load() && !disconnectNotified.load();
}

quorvin::viewer::ViewerPeer::Hooks ViewerController::peerHooks() {
    quorvin::viewer::ViewerPeer::Hooks hooks;
    // The lines the host's clipboard pieces cause count against the host's one budget.
    hooks.channelsCreated = [this](DataChannelManager& channels) {
        if (router_) channels.setLogBudget(router_->sharedLogBudget(), quorvin::viewer::HostMessageRouter::kLogGroup);
    };
    hooks.running = [this] { return running.load(); };
    hooks.sessionEnded = [this](const char* reason) { notifyDisconnectedAsync(reason); };
    hooks.connected = [this] { raise(&Callbacks::onConnected); };
    hooks.status = [this](const std::string& text) { status(text); };
    hooks.interrupted = [this](bool interrupted) { raise(&Callbacks::onConnectionInterrupted, interrupted); };
    hooks.screen = [this] { return viewerScreen(); };
    hooks.sendIceCandidate = [this](const json& candidate) {
        signaling_->with([&](SignalingClient& client) { client.sendIceCandidate(candidate, ""); });
    };
    hooks.sendAnswer = [this](const std::string& sdp) {
        signaling_->with([&](SignalingClient& client) { client.sendAnswer(sdp); });
    };
    hooks.hostMessage = [this](const json& message) { dispatch_->enqueue(message); };
    hooks.startDispatch = [this] { dispatch_->start(); };
    hooks.clipboardOpened = [this] {
        if (auto announce = hook(&StageHooks::sendClipboardState)) {
            announce();
        } else {
            clipboard_->sendState();
        }
        clipboard_->flushParked();
    };
    // The host's messages on these channels are handled on the library's threads; their lines
    // go under the session's budget as the control messages' do.
    hooks.cursorShapeJson = [this](const json& message) {
        const auto budget = router_->budgetLines("cursor-shape");
        handleCursorShapeJson(message);
    };
    hooks.cursorShapeBinary = [this](const std::byte* data, size_t length) {
        const auto budget = router_->budgetLines("cursor-shape");
        handleCursorShapeBinary(data, length);
    };
    hooks.fileOpen = [this] { onFileChannelOpen(); };
    // The file client budgets its own lines, per message type and on its disk's threads too,
    // in the session's budget it was handed (fileClientHooks).
    hooks.fileJson = [this](const json& message) { onFileChannelJson(message); };
    hooks.fileBinary = [this](const bytes& data) { onFileChannelBinary(data); };
    return hooks;
}

ViewerScreenMetrics ViewerController::viewerScreen() const {
    std::shared_ptr<ViewerAnchor> view;
    {
        std::lock_guard<std::mutex> lock(surfaceMutex_);
        view = anchor_.lock();
    }
    if (view) {
        if (auto screen = view->screen()) return *screen;
    }
    if (auto mainScreen = hook(&StageHooks::mainScreen)) {
        if (auto screen = mainScreen()) return *screen;
    }
    return {};
}

quorvin::viewer::HostMessageRouter::Hooks ViewerController::routerHooks() {
    quorvin::viewer::HostMessageRouter::Hooks hooks;
    hooks.transportEpoch = [this] { return mediaPath_->transportEpoch().load(); };
    hooks.udpEndpoint = [this](const json& message) { mediaPath_->handleUdpEndpoint(message); };
    hooks.mediaKey = [this](const json& message) { mediaPath_->handleMediaKey(message); };
    hooks.rttUpdate = [this](const json& message) { mediaPath_->handleRttUpdate(message); };
    hooks.probeAck = [this] { probe_->onAck(); };
    hooks.hostReady = [this] { return mediaPath_->hostChannelReady(); };
    hooks.channelPresent = [this] { return channels() != nullptr; };
    hooks.outgoingTapSet = [this] { return static_cast<bool>(hook(&StageHooks::outgoingMessageTap)); };
    hooks.sendToHost = [this](const json& message) { mediaPath_->sendToHost(message); };
    hooks.sendCommand = [this](const char* route, const json& message) { sendCommand(route, message); };
    hooks.requestKeyframe = [this](int displayIndex, const char* reason) {
        mediaPath_->requestKeyframe(displayIndex, reason);
    };
    hooks.clearCursorCaches = [this] {
        if (auto clear = hook(&StageHooks::clearCursorCaches)) clear();
    };
    hooks.applyActiveDisplayCursor = [this](int active) {
        if (auto apply = hook(&StageHooks::applyActiveDisplayCursor)) apply(active);
    };
    hooks.nativeCursorRefresh = [this](const char* reason) { nativeCursor_->request(reason); };
    hooks.videoAnnounced = [this](int width, int height) {
        if (videoStart_.announcement()) raise(&Callbacks::onVideoStart, width, height);
    };
    hooks.displayListSlot = [this] { return slot(&Callbacks::onDisplayList); };
    hooks.subDisplays = [this](const std::vector<SubDisplayInfo>& displays) { raise(&Callbacks::onSubDisplays, displays); };
    hooks.displayFeedState = [this](int displayIndex, const std::string& state, const std::string& reason) {
        raise(&Callbacks::onDisplayFeedState, displayIndex, state, reason);
    };
    hooks.videoPaused = [this](bool paused) { raise(&Callbacks::onVideoPaused, paused); };
    hooks.blankScreenRefused = [this](const std::string& reason) { raise(&Callbacks::onBlankScreenRefused, reason); };
    hooks.resolutionState = [this] { raise(&Callbacks::onResolutionState); };
    hooks.remoteInputUsable = [this](bool usable, const std::string& cause) {
        raise(&Callbacks::onRemoteInputUsable, usable, cause);
    };
    hooks.fileTransferAllowed = [this](bool allowed) { raise(&Callbacks::onFileTransferAllowed, allowed); };
    return hooks;
}

void ViewerController::onDataChannelMessage(const json& message) { router_->handle(message); }

quorvin::viewer::ViewerCommands::Hooks ViewerController::commandHooks() {
    quorvin::viewer::ViewerCommands::Hooks hooks;
    hooks.hostReady = [this] { return mediaPath_->hostChannelReady(); };
    hooks.send = [this](const char* route, const json& message) { sendCommand(route, message); };
    hooks.activeDisplay = [this] { return hostState().activeDisplayIndex.load(); };
    hooks.screen = [this] { return viewerScreen(); };
    hooks.channelPresent = [this] { return channels() != nullptr; };
    hooks.inputChannelOpen = [this] { return dcConnected.load(); };
    return hooks;
}

void ViewerController::sendCommand(const char* route, const json& message) {
    if (auto tap = hook(&StageHooks::outgoingMessageTap)) {
        tap(route, message);
        return;
    }
    auto manager = channels();
    if (!manager) return;
    if (std::strcmp(route, "control") == 0) {
        manager->sendControlMessage(message);
    } else {
        manager->sendMessage(message);
    }
}

quorvin::viewer::HostAudio::Hooks ViewerController::hostAudioHooks() {
    quorvin::viewer::HostAudio::Hooks hooks;
    hooks.connectionRunning = [this] { return running.load(); };
    hooks.devicesSlot = [this] { return slot(&Callbacks::onAudioDevices); };
    hooks.playing = [this](bool playing) { raise(&Callbacks::onAudioPlaying, playing); };
    return hooks;
}

quorvin::viewer::ClipboardSync::Hooks ViewerController::clipboardHooks() {
    quorvin::viewer::ClipboardSync::Hooks hooks;
    hooks.connectionRunning = [this] { return running.load(); };
    hooks.inputChannelOpen = [this] { return dcConnected.load(); };
    hooks.channelPresent = [this] { return channels() || hook(&StageHooks::clipboardMessageTap); };
    hooks.send = [this](const json& message) { return sendClipboardChannelMessage(message); };
    return hooks;
}

bool ViewerController::sendClipboardChannelMessage(const json& message) {
    if (auto tap = hook(&StageHooks::clipboardMessageTap)) return tap(message);
    auto manager = channels();
    return manager && manager->sendClipboardMessage(message);
}

// ---- the media path and the stages around it -----------------------------------------------

quorvin::viewer::ViewerMediaPath::Hooks ViewerController::mediaPathHooks() {
    quorvin::viewer::ViewerMediaPath::Hooks hooks;
    hooks.inputChannelOpen = [this] { return dcConnected.load(); };
    hooks.channelPresent = [this] { return channels() != nullptr; };
    hooks.outgoingTap = [this] { return hook(&StageHooks::outgoingMessageTap); };
    hooks.sendOnInputChannel = [this](const json& message) {
        if (auto manager = channels()) manager->sendMessage(message);
    };
    hooks.sendOnControlChannel = [this](const json& message) {
        if (auto manager = channels()) manager->sendControlMessage(message);
    };
    hooks.primaryFrameObserver = [this] { return hook(&StageHooks::primaryFrameObserver); };
    hooks.subDisplayFrameSlot = [this] { return slot(&Callbacks::onSubDisplayFrame); };
    hooks.mediaUnsecured = [this](bool unsecured) { raise(&Callbacks::onMediaUnsecured, unsecured); };
    hooks.redispatch = [this](const json& message) { dispatch_->enqueue(message); };
    hooks.announcementWaiting = [this] { return dispatch_->waitingOfType("udp-endpoint"); };
    return hooks;
}

quorvin::viewer::MediaReceiver::Handlers ViewerController::receiverHandlers() {
    quorvin::viewer::MediaReceiver::Handlers handlers;
    handlers.relayControl = [this](const uint8_t* data, size_t length, const sockaddr_in& from) {
        return relay_->handleControlPacket(data, length, from);
    };
    handlers.fromRelay = [this](const sockaddr_in& from) { return relay_->fromRelay(from); };
    handlers.probe = [this](const uint8_t* data, int length) { probe_->onDatagram(data, length); };
    handlers.audio = [this](std::span<const uint8_t> datagram) { audio_->feedDatagram(datagram); };
    handlers.afterBatch = [this] { probe_->runTimers(); };
    handlers.physicalOf = [this](uint8_t logicalId) { return mediaPath_->resolveLogicalToPhysical(logicalId); };
    handlers.subDisplayDecoder = [this](uint8_t logicalId) { return mediaPath_->subDisplayFecConfig(logicalId); };
    handlers.unopenable = [this](bool unopenable) { mediaPath_->onUnopenable(unopenable); };
    return handlers;
}

quorvin::FecDecoder::Config ViewerController::primaryFecConfig() {
    quorvin::FecDecoder::Config config;
    config.displayIndex = 0;
    config.onFrame = [this](quorvin::FinalizedFrame&& frame) { mediaPath_->onPrimaryFrame(std::move(frame)); };
    config.onNack = [this](quorvin::NackRequest&& nack) {
        mediaPath_->sendNack(nack.frameSeq, {nack.dataIndices.begin(), nack.dataIndices.end()},
                             {nack.fecIndices.begin(), nack.fecIndices.end()}, -1);
    };
    config.onKeyframeNeeded = [this] { mediaPath_->onPrimaryKeyframeNeeded(); };
    config.onRefChainBreak = [this](const quorvin::RefChainBreakInfo& info, bool first) {
        mediaPath_->onPrimaryBreak(info, first);
    };
    config.onWallClock = [this](const quorvin::MediaPacketHeader& h) { mediaPath_->onWallClockHeader(h); };
    config.counterSinks = {&media.framesOK, &media.fecRecovers, &media.fecFails, &media.latePackets,
                           &media.totalPackets};
    return config;
}

quorvin::viewer::RelayBinding::Hooks ViewerController::relayBindingHooks() {
    quorvin::viewer::RelayBinding::Hooks hooks;
    hooks.ready = [this] { return receiver_->descriptor() >= 0 && receiver_->running(); };
    hooks.stopping = [this] { return !receiver_->running() || !alive->alive(); };
    // On the socket open at the time of the send, never a number closed meanwhile.
    hooks.send = [this](const uint8_t* data, size_t length, const sockaddr_in& relay) {
        return receiver_->sendTo(data, length, relay);
    };
    hooks.bound = [this](const json& bound) {
        if (auto tap = hook(&StageHooks::outgoingMessageTap)) {
            tap("signaling", bound);
        } else {
            signaling_->with([&](SignalingClient& client) { client.sendRelayControlMessage(bound); });
        }
    };
    return hooks;
}

quorvin::viewer::CongestionReport::Hooks ViewerController::congestionReportHooks() {
    quorvin::viewer::CongestionReport::Hooks hooks;
    hooks.hostReady = [this] { return mediaPath_->hostChannelReady(); };
    hooks.send = [this](const json& message) { mediaPath_->sendToHost(message); };
    hooks.takeFecStatistics = [this] {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        return receiver_->decoders().primary.takeStatistics();
    };
    hooks.recoveryKeyframePending = [this](const char* reason) {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        return receiver_->decoders().primary.checkRecoveryIdrSuppression(reason);
    };
    hooks.requestKeyframe = [this](const char* reason) { mediaPath_->requestKeyframe(-1, reason); };
    hooks.presentationProvider = [this] { return slot(&Callbacks::presentationReportProvider); };
    return hooks;
}

quorvin::viewer::DecodeStage::Hooks ViewerController::decodeStageHooks() {
    quorvin::viewer::DecodeStage::Hooks hooks;
    hooks.requestKeyframe = [this](const char* reason) { mediaPath_->requestKeyframe(-1, reason); };
    hooks.recoveryKeyframePending = [this](const char* reason) {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        return receiver_->decoders().primary.checkRecoveryIdrSuppression(reason);
    };
    hooks.paused = [this] { return hostState().videoPaused.load(); };
    hooks.drawPaused = [this] { render_->renderPauseOverlay(); };
    hooks.localPressure = [this](int64_t untilMs) { render_->noteLocalPressure(untilMs); };
    hooks.freezeExitPending = [this](int64_t sinceMs) { render_->setFreezeExitPending(sinceMs); };
    hooks.picture = [this](const quorvin::viewer::DecodeStage::Frame& frame, quorvin::platform::PicturePtr picture,
                           double decodeMs) { render_->push(frame, std::move(picture), decodeMs); };
    return hooks;
}

quorvin::viewer::RenderStage::Hooks ViewerController::renderStageHooks() {
    quorvin::viewer::RenderStage::Hooks hooks;
    hooks.firstPicture = [this](int width, int height) {
        if (videoStart_.firstPicture()) raise(&Callbacks::onVideoStart, width, height);
    };
    hooks.keyframePresented = [this] { commands_->noteCleanKeyframePresented(-1, "primary"); };
    hooks.freezeExit = [this](long long holdMs) {
        commands_->notifyViewerFreezeExit(std::max(hostState().activeDisplayIndex.load(), 0), "primary", holdMs, "clean-keyframe-presented");
    };
    hooks.showCursor = [this] { return choices().showRemoteCursor.load(); };
    hooks.presented = [this](uint16_t wireSeq, int64_t presentedNs) {
        if (auto observe = hook(&StageHooks::framePresented)) observe(wireSeq, presentedNs);
    };
    return hooks;
}

ViewerController::~ViewerController() {
    // Detached work and main-queue blocks are refused from here on; those already inside are
    // waited for, so none overlaps the teardown below.
    alive->end();
    disconnect();
}

// ---- set-up --------------------------------------------------------------------------------

void ViewerController::setCallbacks(Callbacks callbacks) {
    Callbacks old;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        old = std::exchange(callbacks_, std::move(callbacks));
    }
    // `old` is destroyed here, outside the lock: a slot's captures may do anything on release.
}

void ViewerController::updateCallbacks(const std::function<void(Callbacks&)>& change) {
    Callbacks old;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        old = callbacks_;
        change(callbacks_);
    }
}

void ViewerController::clearCallbacks() {
    Callbacks old;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        old = std::exchange(callbacks_, Callbacks{});
        callbacks_.presentationReportProvider = old.presentationReportProvider;
    }
}

void ViewerController::updateStageHooks(const std::function<void(StageHooks&)>& change) {
    StageHooks old;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        old = hooks_;
        change(hooks_);
    }
}

void ViewerController::setRenderSurface(void* surface, void* device) {
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    renderSurface_ = surface;
    renderDevice_ = device;
}

void ViewerController::setMainViewerAnchor(std::weak_ptr<ViewerAnchor> view) {
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    anchor_ = std::move(view);
}

void ViewerController::clearMainViewerAnchor() {
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    anchor_.reset();
}

void ViewerController::registerSubViewerWindow(int32_t displayIndex,
                                               std::weak_ptr<quorvin::viewer::SubViewerWindow> window) {
    subWindows_.registerWindow(displayIndex, std::move(window));
}

void ViewerController::unregisterSubViewerWindow(int32_t displayIndex) { subWindows_.unregisterWindow(displayIndex); }

void ViewerController::setSavedPasswordHash(const std::string& hash) { signaling_->setSavedPasswordHash(hash); }

std::vector<std::string> ViewerController::teardownTrace() const { return trace_.steps(); }

// ---- connect -------------------------------------------------------------------------------

void ViewerController::connect(const ConnectOptions& options) {
    std::lock_guard<std::recursive_mutex> session(sessionMutex);
    if (running.load()) disconnect();

    applyConnectOptions(options);
    resetConnectionState();
    running = true;
    resetPrimaryMedia();

    Logger::log(LogLevel::Basic, kTag, "Connecting to room %s via %s", options.roomCode.c_str(),
                options.signalingUrl.c_str());
    status("Connecting...");

    if (!prepareRenderer()) return;
    if (!startVideoThreads()) return;
    startSignaling(options);
}

void ViewerController::applyConnectOptions(const ConnectOptions& options) {
    clipboard_->beginConnection(options.clipboardSync);
    choices().blockInput = options.blockInput;
    choices().blankScreen = options.blankScreen;
    choices().showRemoteCursor = options.showRemoteCursor;
    audioStreaming = AppSettings().audioStreaming;
    signaling_->setIdentity({options.roomCode, options.viewerName, options.viewerAvatar, options.viewerCode});
    matchRemoteResolution = options.matchRemoteResolution;
    router_->multiMonitorSeparate() = options.multiMonitorSeparate;
    if (options.stunHost) mediaPath_->stunHost().host = *options.stunHost;
}

void ViewerController::resetConnectionState() {
    // The host's permissions are announced afresh, and separate windows asked for at most
    // once, on every connection.
    router_->resetConnection();
    disconnectNotified = false;
    ++connectionSerial_;
    signaling_->resetConnection();
    videoStart_.reset();
    peerSilent_ = false;
}

void ViewerController::resetPrimaryMedia() {
    {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        receiver_->decoders().primary.reset();
    }
    mediaPath_->beginConnection();
    auto& awaitKeyframe = decode_->awaitKeyframe();
    awaitKeyframe.awaiting = true;
    awaitKeyframe.softResyncActive = false;
    awaitKeyframe.softResyncStartMs = 0;
    awaitKeyframe.startMs = nowMs();
    awaitKeyframe.skippedP = 0;
    awaitKeyframe.noFrameRetryDueMs = 0;
    awaitKeyframe.noFrameRetryCount = 0;
    awaitKeyframe.reason = kAwaitReasonManual;
    awaitKeyframe.decoderPoisoned = false;
}

bool ViewerController::prepareRenderer() {
    void* surface = nullptr;
    void* device = nullptr;
    bool ready = false;
    {
        std::lock_guard<std::mutex> lock(surfaceMutex_);
        surface = renderSurface_;
        device = renderDevice_;
        ready = rendererReady_;
    }
    if (device == nullptr || ready) return true;
    const auto init = hook(&StageHooks::initRenderer);
    bool ok = true;
    try {
        // Without a hook the platform's presenter is opened on the surface.
        ok = init ? init(surface, device) : render_->initRenderer(surface, device);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        Logger::log(LogLevel::Basic, kTag, "Renderer init failed");
        error("Renderer initialization failed");
        running = false;
        return false;
    }
    std::lock_guard<std::mutex> lock(surfaceMutex_);
    rendererReady_ = true;
    return true;
}

bool ViewerController::startVideoThreads() {
    try {
        decode_->start();
        render_->start();
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::Basic, kTag, "Cannot start the video threads: %s", e.what());
        error("Cannot start the video threads");
        disconnect();
        return false;
    }
    return true;
}

void ViewerController::startSignaling(const ConnectOptions& options) {
    // Only disconnect, which waits for sessionMutex, destroys the current client.
    signaling_->start(options.signalingUrl, options.proxyHost, options.proxyPort);
}

// ---- disconnect ----------------------------------------------------------------------------

void ViewerController::disconnect() {
    std::lock_guard<std::recursive_mutex> session(sessionMutex);
    trace_.clear();
    const bool wasRunning = running.exchange(false);
    decode_->requestStop();
    render_->requestStop();
    dcConnected = false;
    router_->multiMonitorRequested() = false;
    displays_->clearTopology();
    Logger::log(LogLevel::Basic, kTag, "Disconnecting%s", wasRunning ? "" : " (cleanup-only)");

    // A host message being handled may be setting the media socket up: it finishes before its
    // threads are stopped below, and no other is handed out.
    dispatch_->quiesce();
    if (audio_->stop()) trace_.note("audio");

    // The threads, in their fixed order.
    if (clipboard_->stopWatch()) trace_.note("clipboard");
    if (report_->stop()) trace_.note("feedback");
    mediaPath_->stopUdpReceiver();
    if (dispatch_->stop()) trace_.note("dispatch");
    clipboard_->forget();
    decode_->wake();
    render_->wake();
    if (decode_->join()) trace_.note("decode");
    if (render_->join()) trace_.note("render");
    decode_->releaseDecoder();
    fileSend.running = false;
    bool fileSendJoined = files_->stopUpload();
    if (fileSend.thread.joinable()) {
        JoinThreadSafely(fileSend.thread, "fileSendThread");
        fileSendJoined = true;
    }
    if (fileSendJoined) trace_.note("file-send");
    files_->dropDownloads();

    if (auto reset = hook(&StageHooks::resetCursorState)) reset();
    if (wasRunning) {
        if (quorvin::platform::isMainThread()) {
            nativeCursor_->release();
        } else {
            std::weak_ptr<Lifeline> weak = alive;
            quorvin::platform::mainQueue().async([this, weak] {
                auto pass = Lifeline::enter(weak);
                if (pass) nativeCursor_->release();
            });
        }
    }

    // Signaling goes first: its handlers create and wire DataChannelManagers, so none may run
    // once the manager below is closed. Destroying the client waits for a running handler.
    if (signaling_->stop()) trace_.note("signaling");
    // Closing waits for the manager's running callbacks; a sender still holding a copy keeps
    // the closed object alive until it lets go.
    if (peer_->close()) trace_.note("peer-connection");

    {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        receiver_->decoders().primary.reset();
        receiver_->decoders().byDisplay.clear();
    }
    bool ready = false;
    {
        std::lock_guard<std::mutex> lock(surfaceMutex_);
        ready = std::exchange(rendererReady_, false);
    }
    if (ready) {
        if (auto release = hook(&StageHooks::releaseRenderer)) release();
        render_->releaseRendererSurface();
        trace_.note("renderer");
    }
    render_->resetPrimaryPresentationCounters();
}

void ViewerController::stopHostMessages() {
    // Not under sessionMutex: a connect() or a handler holding it must not hold the window's
    // close back behind a host that keeps sending.
    dispatch_->quiesce();
    if (dispatch_->stop()) Logger::log(LogLevel::Basic, kTag, "Host messages stopped");
}

// The decode stage is viewer/decode_stage.cpp, the render stage viewer/render_stage.cpp.

// ---- end of connection ---------------------------------------------------------------------

void ViewerController::notifyDisconnectedAsync(const char* reason) {
    const char* why = reason ? reason : "unknown";
    if (!running.load()) {
        Logger::log(LogLevel::Basic, kTag, "Disconnect notify ignored reason=%s running=0", why);
        return;
    }
    bool expected = false;
    if (!disconnectNotified.compare_exchange_strong(expected, true)) {
        Logger::log(LogLevel::Basic, kTag, "Disconnect notify suppressed reason=%s", why);
        return;
    }
    // The verdict ends the file work at once, before any dialog: the upload stops, and every
    // download's writer removes its temporary file and closes it. Never waits.
    files_->endSession();
    auto ended = slot(&Callbacks::onSessionEnded);
    if (!ended) {
        Logger::log(LogLevel::Basic, kTag, "Disconnect notify dropped reason=%s no-callback", why);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Disconnect notify scheduled reason=%s", why);
    std::weak_ptr<Lifeline> weak = alive;
    // Off the calling thread: the peer connection's own callbacks and the heartbeat tick report
    // the end, and closing the connection waits for those.
    quorvin::platform::globalQueue().async([this, weak, connection = connectionSerial_.load()] {
        auto pass = Lifeline::enter(weak);
        if (pass) closeEndedConnection(connection);
    });
    quorvin::platform::mainQueue().async([weak, ended = std::move(ended), reason = std::string(why)] {
        auto pass = Lifeline::enter(weak);
        if (!pass) return;
        try {
            ended(reason);
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "onSessionEnded failed");
        }
    });
}

void ViewerController::closeEndedConnection(uint64_t connection) {
    // The same steps disconnect() takes under the same lock, so the same order holds.
    std::lock_guard<std::recursive_mutex> session(sessionMutex);
    if (!running.load() || connectionSerial_.load() != connection) return;
    Logger::log(LogLevel::Basic, kTag, "Session over — closing its media path and peer connection");
    dispatch_->quiesce();
    audio_->stop();
    report_->stop();
    mediaPath_->stopUdpReceiver();
    dispatch_->stop();
    decode_->requestStop();
    decode_->wake();
    decode_->join();
    // The file work's threads end here, off the thread that reported the end.
    files_->dropDownloads();
    peer_->close();
}

// ---- the signaling client ------------------------------------------------------------------

void ViewerController::requestDisplayKeyframe(int displayIndex, const char* reason) {
    mediaPath_->requestKeyframe(displayIndex, reason);
}

bool ViewerController::tryRecoveryIdrSuppressKeyframeRequestLocked(int displayIndex, const char* reason) {
    return mediaPath_->tryRecoveryIdrSuppressKeyframeRequestLocked(displayIndex, reason);
}

bool ViewerController::tryRecoveryIdrSuppressKeyframeRequest(int displayIndex, const char* reason) {
    return mediaPath_->tryRecoveryIdrSuppressKeyframeRequest(displayIndex, reason);
}

bool ViewerController::sendPasswordAttempt(const std::string& passwordHash) {
    return signaling_->sendPasswordAttempt(passwordHash);
}

bool ViewerController::hasSignalingClient() const { return signaling_->hasClient(); }

// ---- the host's cursor and the native cursor --------------------------------------------

quorvin::viewer::NativeCursorRefresh::Hooks ViewerController::nativeCursorHooks() {
    quorvin::viewer::NativeCursorRefresh::Hooks hooks;
    // The connection window's picture first, then every extra display's window; the count of
    // windows left alone as unchanged goes into the refresh's summary.
    hooks.apply = [this] {
        uint64_t unchanged = 0;
        if (auto apply = hook(&StageHooks::applyNativeCursorRefresh)) unchanged += apply() ? 0 : 1;
        return unchanged + subWindows_.refreshNativeCursors();
    };
    hooks.release = [this] {
        if (auto release = hook(&StageHooks::releaseNativeCursorCache)) release();
        subWindows_.releaseNativeCursors();
    };
    return hooks;
}

quorvin::viewer::RemoteCursor::Hooks ViewerController::remoteCursorHooks() {
    quorvin::viewer::RemoteCursor::Hooks hooks;
    hooks.activeDisplay = [this] { return hostState().activeDisplayIndex.load(); };
    hooks.overlayPosition = [this](int x, int y, bool visible) { setOverlayCursorPosition(x, y, visible); };
    hooks.overlayImage = [this](quorvin::platform::OverlayCursorImage image) { setOverlayCursor(std::move(image)); };
    hooks.nativeRefresh = [this](const char* reason) { nativeCursor_->request(reason); };
    hooks.moved = [this](int x, int y, bool visible, int displayIndex) {
        raise(&Callbacks::onRemoteCursor, x, y, visible, displayIndex);
    };
    hooks.stateSynced = [this] { router_->applyActiveDisplayCursorState(); };
    return hooks;
}

void ViewerController::installCursorStageHooks() {
    updateStageHooks([this](StageHooks& hooks) {
        // The controller calls its own hooks, never after its destructor's disconnect.
        hooks.cursorShapeJson = [this](const json& message) { cursor_->assembleShapeJson(message); };
        hooks.cursorShapeBinary = [this](const std::byte* data, size_t length) {
            cursor_->assembleShapeBinary(data, length);
        };
        hooks.resetCursorState = [this] { cursor_->resetTables(); };
        hooks.clearCursorCaches = [this] { cursor_->clearTables(); };
        hooks.applyActiveDisplayCursor = [this](int active) { cursor_->copyActiveToOverlay(active); };
    });
}

// ---- the cursor-shape and file-transfer channels -------------------------------------------

void ViewerController::handleCursorShapeJson(const json& message) {
    if (auto h = hook(&StageHooks::cursorShapeJson)) h(message);
}

void ViewerController::handleCursorShapeBinary(const std::byte* data, size_t length) {
    if (auto h = hook(&StageHooks::cursorShapeBinary)) h(data, length);
}

void ViewerController::onFileChannelOpen() {
    files_->onFileChannelOpen();
    if (auto h = hook(&StageHooks::fileChannelOpen)) h();
}

void ViewerController::onFileChannelJson(const json& message) {
    files_->onFileChannelJson(message);
    if (auto h = hook(&StageHooks::fileChannelJson)) h(message);
}

void ViewerController::onFileChannelBinary(const bytes& data) {
    files_->onFileChannelBinary(data.data(), data.size());
    if (auto h = hook(&StageHooks::fileChannelBinary)) h(data);
}
