// The viewer's answering peer connection for one connection window: the host's offer and ICE
// candidates, the current DataChannelManager, its channel slots, what the viewer announces
// when the channels open, and the connection's states (connected, the host silent and heard
// again, failed or disconnected). The host's control messages, the cursor-shape and the
// file-transfer channels are handed on through the hooks.
//
// Threads. onOffer and onIceCandidate run on the signaling client's thread, the channel slots
// and the state changes on the peer connection's threads. The hooks are fixed at construction
// and called with no lock held.
//
// Locks. channelMutex_ (which manager is current) is a leaf: the manager is copied out under
// it, and closed outside it.
//
// Lifetime. Every channel slot enters the owner's lifeline for each use and does nothing once
// it has ended. close() waits for the manager's running callbacks before it lets it go, so no
// slot outlives this object.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "viewer/lifeline.h"
#include "viewer/viewer_commands.h"
#include "viewer/viewer_screen.h"

class DataChannelManager;

namespace quorvin::viewer {

class ViewerPeer {
public:
    using json = nlohmann::json;
    using bytes = std::vector<std::byte>;

    // The connection's flags and choices the peer connection sets and reads; the owner keeps
    // them (its input senders, commands and media path read them too), and they outlive this.
    struct State {
        // The host's "input" channel is open; the host fell silent and is not heard again yet.
        std::atomic<bool>& inputOpen;
        std::atomic<bool>& hostSilent;
        // The connection's options announced when the input channel opens.
        const std::atomic<bool>& matchRemoteResolution;
        const std::atomic<bool>& audioStreaming;
        ViewerChoices& choices;
    };

    // How the peer connection reaches its owner; each is called on the calling thread.
    struct Hooks {
        // False while disconnect() is under way: a late offer is ignored.
        std::function<bool()> running;
        // Ends the session with `reason` (the owner notifies the window at most once).
        std::function<void(const char* reason)> sessionEnded;
        // The window's slots: connected, the status text, the host silent (true) or heard
        // again (false).
        std::function<void()> connected;
        std::function<void(const std::string& text)> status;
        std::function<void(bool interrupted)> interrupted;
        // The viewer's screen, told to the host in "viewer-screen".
        std::function<ViewerScreenMetrics()> screen;
        // The local ICE candidates and the SDP answer, through the signaling client.
        std::function<void(const json& candidate)> sendIceCandidate;
        std::function<void(const std::string& sdp)> sendAnswer;
        // A host control message from the input, control or clipboard channel (the dispatch
        // queue), and the dispatch thread's start once the input channel opens.
        std::function<void(const json& message)> hostMessage;
        std::function<void()> startDispatch;
        // The clipboard channel opened: the viewer's clipboard state goes out, then what waited.
        std::function<void()> clipboardOpened;
        // The cursor-shape and file-transfer channels.
        std::function<void(const json& message)> cursorShapeJson;
        std::function<void(const std::byte* data, size_t length)> cursorShapeBinary;
        std::function<void()> fileOpen;
        std::function<void(const json& message)> fileJson;
        std::function<void(const bytes& data)> fileBinary;
        // A new manager for an offer, before its channels open (the owner sets its line budget).
        std::function<void(DataChannelManager& channels)> channelsCreated;
    };

    ViewerPeer(State state, Hooks hooks, std::weak_ptr<Lifeline> alive);
    ~ViewerPeer();
    ViewerPeer(const ViewerPeer&) = delete;
    ViewerPeer& operator=(const ViewerPeer&) = delete;

    // ---- the host's offer and candidates (signaling thread) ----
    // A fresh manager answers the offer and becomes current; the earlier one is closed.
    void onOffer(const json& message);
    // Candidates before the offer are dropped.
    void onIceCandidate(const json& message);

    // ---- the channel slots (peer connection's threads) ----
    // Connects every slot of `channels` to this peer connection.
    void wireChannels(DataChannelManager& channels);
    void onInputOpen();
    void onInputClose();
    void onControlOpen();
    void onClipboardOpen();
    void onPeerState(const std::string& state);

    // The current manager, shared: a sender keeps its copy for the length of one send, so a
    // replacement by a second offer or close() never frees it under them.
    std::shared_ptr<DataChannelManager> channels() const;
    // Closes and lets go of the current manager, waiting for its running callbacks; false when
    // there was none.
    bool close();
    // Makes `channels` current without an offer.
    void setChannelsForTesting(std::shared_ptr<DataChannelManager> channels);

private:
    State state_;
    const Hooks hooks_;
    const std::weak_ptr<Lifeline> alive_;

    mutable std::mutex channelMutex_;
    std::shared_ptr<DataChannelManager> manager_;
};

}  // namespace quorvin::viewer
