// The answering peer connection: the host's offer and candidates, the channel slots and what the
// viewer announces when the channels open; the host's control messages go to the dispatch queue
// (viewer/host_message_queue.h).
#include <system_error>
#include <utility>

#include "base/checked_json.h"
#include "base/logger.h"
#include "signaling/datachannel_manager.h"
#include "viewer/viewer_peer.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";

// Wraps a channel callback: it runs on the peer connection's thread, does nothing once the
// owner's destruction has begun, and never lets an exception reach the library.
template <class... Args>
std::function<void(Args...)> guarded(std::weak_ptr<Lifeline> weak, const char* what, std::function<void(Args...)> body) {
    return [weak = std::move(weak), what, body = std::move(body)](Args... args) {
        auto pass = Lifeline::enter(weak);
        if (!pass) return;
        try {
            body(args...);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, kTag, "%s failed: %s", what, e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "%s failed", what);
        }
    };
}

}  // namespace

ViewerPeer::ViewerPeer(State state, Hooks hooks, std::weak_ptr<Lifeline> alive)
    : state_(state), hooks_(std::move(hooks)), alive_(std::move(alive)) {}

ViewerPeer::~ViewerPeer() = default;

// ---- the current manager -------------------------------------------------------------------

std::shared_ptr<DataChannelManager> ViewerPeer::channels() const {
    std::lock_guard<std::mutex> lock(channelMutex_);
    return manager_;
}

bool ViewerPeer::close() {
    // Closing waits for the manager's running callbacks; a sender still holding a copy keeps
    // the closed object alive until it lets go.
    std::shared_ptr<DataChannelManager> channels;
    {
        std::lock_guard<std::mutex> lock(channelMutex_);
        channels = std::move(manager_);
    }
    if (!channels) return false;
    channels->close();
    channels.reset();
    return true;
}

void ViewerPeer::setChannelsForTesting(std::shared_ptr<DataChannelManager> channels) {
    std::lock_guard<std::mutex> lock(channelMutex_);
    manager_ = std::move(channels);
}

// ---- offer and candidates (signaling thread) -----------------------------------------------

void ViewerPeer::onOffer(const json& message) {
    const std::string sdp = checked::textOr(message, "sdp", "");
    if (sdp.empty()) {
        Logger::log(LogLevel::Basic, kTag, "Empty SDP in offer!");
        return;
    }
    if (!hooks_.running()) return;  // disconnect() is under way
    Logger::log(LogLevel::Basic, kTag, "Received offer (%zu bytes) — setting up WebRTC", sdp.size());
    auto created = std::make_shared<DataChannelManager>(false);
    wireChannels(*created);
    if (hooks_.channelsCreated) hooks_.channelsCreated(*created);
    created->init();
    std::shared_ptr<DataChannelManager> previous;
    {
        std::lock_guard<std::mutex> lock(channelMutex_);
        previous = std::exchange(manager_, created);
    }
    // The earlier manager stops calling back before it is let go; a sender still holding a
    // copy keeps the closed object alive until its send returns.
    if (previous) previous->close();
    previous.reset();
    created->handleOffer(sdp);
}

void ViewerPeer::onIceCandidate(const json& message) {
    auto manager = channels();
    if (!manager || !message.is_object()) return;  // candidates before the offer are dropped
    const auto it = message.find("candidate");
    if (it == message.end() || !it->is_object()) return;
    const std::string candidate = checked::textOr(*it, "candidate", "");
    const std::string mid = checked::textOr(*it, "sdpMid", "");
    if (!candidate.empty()) manager->addIceCandidate(candidate, mid);
}

// ---- channel slots (peer connection's threads) ---------------------------------------------

void ViewerPeer::wireChannels(DataChannelManager& m) {
    // The manager is closed (which waits for running callbacks) before this object lets it go,
    // so the callbacks may use `this`.
    const std::weak_ptr<Lifeline> weak = alive_;
    using Void = std::function<void()>;
    using Json = std::function<void(const json&)>;
    using Bytes = std::function<void(const bytes&)>;
    using Text = std::function<void(const std::string&)>;
    m.onInputOpen = guarded(weak, "input open", Void([this] { onInputOpen(); }));
    m.onInputClosed = guarded(weak, "input close", Void([this] { onInputClose(); }));
    m.onInputMessage = guarded(weak, "input message", Json([this](const json& j) { hooks_.hostMessage(j); }));
    m.onControlOpen = guarded(weak, "control open", Void([this] { onControlOpen(); }));
    m.onControlMessage = guarded(weak, "control message", Json([this](const json& j) { hooks_.hostMessage(j); }));
    m.onClipboardOpen = guarded(weak, "clipboard open", Void([this] { onClipboardOpen(); }));
    m.onClipboardMessage = guarded(weak, "clipboard message", Json([this](const json& j) { hooks_.hostMessage(j); }));
    m.onCursorShapeMessage = guarded(weak, "cursor-shape message", Json([this](const json& j) { hooks_.cursorShapeJson(j); }));
    m.onCursorShapeData =
        guarded(weak, "cursor-shape data", Bytes([this](const bytes& b) { hooks_.cursorShapeBinary(b.data(), b.size()); }));
    m.onFileOpen = guarded(weak, "file open", Void([this] { hooks_.fileOpen(); }));
    m.onFileMessage = guarded(weak, "file message", Json([this](const json& j) { hooks_.fileJson(j); }));
    m.onFileData = guarded(weak, "file data", Bytes([this](const bytes& b) { hooks_.fileBinary(b); }));
    m.onLocalIceCandidate = guarded(weak, "local candidate", Text([this](const std::string& text) {
        const json candidate = checked::parseBounded(text);
        if (!candidate.is_object()) return;
        hooks_.sendIceCandidate(candidate);
    }));
    m.onLocalSdp = guarded(weak, "local description", Text([this](const std::string& sdp) {
        Logger::log(LogLevel::Basic, kTag, "Sending SDP answer (%zu bytes)", sdp.size());
        hooks_.sendAnswer(sdp);
    }));
    m.onConnectionStateChanged = guarded(weak, "peer state", Text([this](const std::string& s) { onPeerState(s); }));
    m.onSendStalled = guarded(weak, "send stall", Text([this](const std::string& label) {
        Logger::log(LogLevel::Basic, kTag, "Host takes nothing on the %s channel — ending the session", label.c_str());
        hooks_.sessionEnded("peer-stalled");
    }));
    // Nothing is ever sent or handled on "encoded-video"; the cursor-shape channel's opening
    // needs nothing either.
}

void ViewerPeer::onPeerState(const std::string& state) {
    Logger::log(LogLevel::Basic, kTag, "WebRTC state: %s", state.c_str());
    if (state == "connected") {
        state_.inputOpen = true;
        if (state_.hostSilent.exchange(false)) {
            Logger::log(LogLevel::Basic, kTag, "Host heard again — session resumes");
            hooks_.interrupted(false);
        }
    } else if (state == "reconnecting") {
        // The host fell silent: the session, its channels and the last picture stay while the
        // connection waits for it; its "disconnected" ends the session if it does not come back.
        if (!state_.hostSilent.exchange(true)) {
            Logger::log(LogLevel::Basic, kTag, "Host silent — holding the session, waiting for it to be heard again");
            hooks_.interrupted(true);
        }
    } else if (state == "failed" || state == "disconnected") {
        Logger::log(LogLevel::Basic, kTag, "WebRTC %s — notifying UI", state.c_str());
        // A host that closed on purpose said so before it went; silence or a failure is a loss.
        const auto manager = channels();
        const bool closedByHost = state == "disconnected" && manager && manager->closedByPeer();
        hooks_.sessionEnded(state == "failed" ? "webrtc-failed"
                                : closedByHost    ? "peer-closed"
                                                  : "webrtc-disconnected");
    }
}

void ViewerPeer::onInputOpen() {
    Logger::log(LogLevel::Basic, kTag, "DataChannel open — sending viewer info");
    state_.inputOpen = true;
    hooks_.connected();
    hooks_.status("Connected");

    const ViewerScreenMetrics screen = hooks_.screen();
    const bool match = state_.matchRemoteResolution.load();
    state_.choices.matchRequested = match;
    Logger::log(LogLevel::Basic, kTag, "Sending viewer-screen: %dx%d matchRequested=%d scale=%.1f", screen.width,
                screen.height, match ? 1 : 0, screen.scale);
    // What the host's side of the session is set up from: on the reliable channel (the input
    // channel while that is not there yet).
    if (auto manager = channels()) {
        manager->sendControlMessage({{"type", "viewer-screen"},
                              {"width", screen.width},
                              {"height", screen.height},
                              {"matchRequested", match},
                              {"units", "logical-points"},
                              {"viewerScaleFactor", screen.scale},
                              {"viewerPlatform", "mac"}});
        manager->sendControlMessage({{"type", "quality-mode"}, {"mode", "auto"}});
        if (state_.choices.blockInput.load()) {
            manager->sendControlMessage({{"type", "block-input"}, {"enable", true}});
            Logger::log(LogLevel::Basic, kTag, "Requesting host input block");
        }
        if (state_.audioStreaming.load()) {
            manager->sendControlMessage({{"type", "request-audio"}});
            Logger::log(LogLevel::Basic, kTag, "Requesting audio streaming from host");
        }
        if (state_.choices.blankScreen.load()) {
            manager->sendControlMessage({{"type", "blank-screen"}, {"enable", true}});
            Logger::log(LogLevel::Basic, kTag, "Requesting host blank screen");
        }
    }
    hooks_.startDispatch();
}

void ViewerPeer::onInputClose() {
    Logger::log(LogLevel::Basic, kTag, "DataChannel closed");
    hooks_.sessionEnded("datachannel-close");
}

void ViewerPeer::onControlOpen() {
    auto manager = channels();
    if (!manager) return;
    manager->sendControlMessage({{"type", "viewer-capabilities"}, {"webcodecs", true}, {"cursorShapeV1", true}});
    manager->sendControlMessage({{"type", "toggle-cursor"}, {"show", state_.choices.showRemoteCursor.load()}});
}

void ViewerPeer::onClipboardOpen() { hooks_.clipboardOpened(); }

}  // namespace quorvin::viewer
