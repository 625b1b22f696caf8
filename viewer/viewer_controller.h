// The viewer side of one outgoing connection: joins the host's signaling room by its code
// (password or approval, then the approved re-join), answers the host's WebRTC offer, wires the
// six data channels, hands the host's control messages to one dispatch thread in arrival order,
// and tears the whole connection down in a fixed order. One instance per connection window.
//
// Parts. The controller keeps connect, disconnect and the wiring between its parts; each part
// reaches it only through the hooks (and the stage references) it is given at construction.
// The signaling client and its handlers are quorvin::viewer::ViewerSignaling
// (viewer/viewer_signaling.h), the answering peer connection, its DataChannelManager and channel
// slots quorvin::viewer::ViewerPeer (viewer/viewer_peer.h), the host's control messages
// quorvin::viewer::HostMessageRouter on the dispatch queue (viewer/host_message_router.h,
// viewer/host_message_queue.h), the window's commands and input senders ViewerCommands and
// ViewerInput, the picture path DecodeStage and RenderStage, and the UDP media path around the
// receiver quorvin::viewer::ViewerMediaPath (viewer/viewer_media.h).
//
// Threads. The window constructs the controller on the main thread, fills its callback slots
// and hooks and calls connect(). Signaling handlers then run on the signaling client's thread,
// data-channel callbacks on the peer connection's threads, host control messages on the
// dispatch thread ("dcDispatchThread"); the window's staged close calls disconnect() on a
// worker and destroys the controller there.
//
// Locks. sessionMutex (recursive) is outermost: connect() and disconnect() hold it for their
// whole run, the input senders while they send. Signaling handlers and data-channel callbacks
// never take it (disconnect waits for them while holding it). Every other mutex is a leaf,
// taken alone and briefly: callbacksMutex_ (slots are copied under it and called outside it),
// the signaling part's (which client is current; held across one call into the client, never
// while one is destroyed) and its identity's, the peer part's (which DataChannelManager is
// current; copied out, closed outside it), the dispatch queue's mutexes
// (viewer/host_message_queue.h), the teardown trace's, and the per-stage mutexes below.
//
// Lifetime. `alive` is ended first by the destructor. Detached work and main-queue blocks, the
// signaling handlers and the channel callbacks enter it for each use; the destructor waits for
// them, then runs disconnect(), which stops the signaling part (destroying its client, waiting
// for a running handler) before it closes the peer part's DataChannelManager (waiting for
// running channel callbacks), so no handler or callback outlives the controller.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_join.h"
#include "filetransfer/viewer_file_client.h"
#include "input/cursor_model.h"
#include "platform/dispatch.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "transport/fec_decoder.h"
#include "viewer/clipboard_sync.h"
#include "viewer/congestion_report.h"
#include "viewer/decode_stage.h"
#include "viewer/glass_to_glass.h"  // glass-to-glass meter
#include "viewer/host_audio.h"
#include "viewer/host_displays.h"
#include "viewer/host_message_queue.h"
#include "viewer/host_message_router.h"
#include "viewer/lifeline.h"
#include "viewer/media_counters.h"
#include "viewer/media_receiver.h"
#include "viewer/render_stage.h"
#include "viewer/native_cursor_refresh.h"
#include "viewer/probe_answer.h"
#include "viewer/relay_binding.h"
#include "viewer/remote_cursor.h"
#include "viewer/sub_viewer_windows.h"
#include "viewer/teardown_trace.h"
#include "viewer/video_start_gate.h"
#include "viewer/viewer_commands.h"
#include "viewer/viewer_input.h"
#include "viewer/viewer_media.h"
#include "viewer/viewer_peer.h"
#include "viewer/viewer_screen.h"
#include "viewer/viewer_signaling.h"

class DataChannelManager;
class ViewerControllerTestPeer;

// AudioDeviceInfo, one sound device of the host: viewer/host_audio.h.

class ViewerController {
    using json = nlohmann::json;
    using bytes = std::vector<std::byte>;

public:
    // ---- records handed to the window: the file-transfer client's ----
    using DirEntry = quorvin::filetransfer::ViewerFileClient::DirEntry;
    using FileTransferInfo = quorvin::filetransfer::ViewerFileClient::FileTransferInfo;
    using FileConflictInfo = quorvin::filetransfer::ViewerFileClient::FileConflictInfo;
    // One extra display of multi-monitor sharing: viewer/host_message_router.h.
    using SubDisplayInfo = quorvin::viewer::SubDisplayInfo;
    // The host's displays and its "resolution-state": viewer/host_displays.h.

    // ---- the window's callback slots ----
    // Each is called only when set, on the thread of the event that raises it, except
    // onSessionEnded, which always runs on the main queue. The controller copies a slot under
    // its mutex and calls the copy outside it, so slots may be replaced or emptied from any
    // thread while engine threads raise them.
    struct Callbacks {
        std::function<void()> onConnected;
        // The reason: "peer-disconnected", "session-expired", "reconnect-failed",
        // "datachannel-close", "peer-closed" (the host said it closes), "webrtc-failed",
        // "webrtc-disconnected" or "peer-stalled" (the host took nothing of what this side sent
        // for too long).
        std::function<void(const std::string& reason)> onSessionEnded;
        // The host fell silent (true): the session is held for the connection's grace, the last
        // picture stays and new input is held back; heard again (false), it goes on. After a
        // silence that outlasts the grace comes onSessionEnded instead, with no false first.
        std::function<void(bool interrupted)> onConnectionInterrupted;
        // The host's media could not be opened for a few seconds and no picture came (true: the
        // route is being rebuilt), or it opens again (false).
        std::function<void(bool unsecured)> onMediaUnsecured;
        std::function<void(const std::string& text)> onError;
        std::function<void(const std::string& text)> onStatus;
        std::function<void(int width, int height)> onVideoStart;
        std::function<void(const json& message, int activeIndex)> onDisplayList;
        std::function<void(const std::string& name, const std::string& avatar)> onHostIdentity;
        std::function<void()> onPasswordPrompt;
        std::function<void()> onPasswordFailed;
        std::function<void(int x, int y, bool visible, int displayIndex)> onRemoteCursor;
        std::function<void(bool paused)> onVideoPaused;
        // The host could not blank its screens; `reason` is "unsupported" (its display server
        // cannot turn them off) or "failed" (it refused).
        std::function<void(const std::string& reason)> onBlankScreenRefused;
        std::function<void(const std::string& requestId, const std::string& path, const std::vector<DirEntry>& entries)>
            onDirListing;
        std::function<void(const FileTransferInfo& offer)> onFileOffer;
        std::function<void(const std::string& transferId, int received, int total)> onDownloadProgress;
        std::function<void(const std::string& transferId, const std::string& name, const std::vector<uint8_t>& data)>
            onDownloadComplete;
        std::function<void(const std::string& transferId, int sent, int total)> onUploadProgress;
        std::function<void(const std::string& transferId, const std::string& code)> onTransferError;
        std::function<void(const FileConflictInfo& conflict)> onFileConflict;
        std::function<void(const std::vector<SubDisplayInfo>& displays)> onSubDisplays;
        std::function<void(int displayIndex, const uint8_t* data, unsigned length, bool keyframe, int width, int height,
                           uint16_t sequence, double hostTimeMs)>
            onSubDisplayFrame;
        std::function<json()> presentationReportProvider;
        std::function<void(int displayIndex, const std::string& state, const std::string& reason)> onDisplayFeedState;
        std::function<void()> onResolutionState;
        std::function<void(const std::vector<AudioDeviceInfo>& devices)> onAudioDevices;
        std::function<void(bool playing)> onAudioPlaying;
        // The cause: "input-granted" or "input-revoked" (the host's grant), "host-local-input"
        // (the host user's priority) or "host-capabilities".
        std::function<void(bool usable, const std::string& cause)> onRemoteInputUsable;
        std::function<void(bool allowed)> onFileTransferAllowed;
    };

    // ---- seams the later viewer stages fill ----
    // The renderer, cursor, clipboard and file-transfer stages plug in here; until they do, the
    // controller calls whatever a hook holds (tests fill them) and skips an empty one. Copied
    // under the same mutex as the callbacks and called outside it.
    struct StageHooks {
        // connect(): prepares the renderer for the surface given to setRenderSurface; false
        // ends the connect ("Renderer initialization failed"). Empty: nothing to prepare.
        std::function<bool(void* surface, void* device)> initRenderer;
        // Last step of disconnect(): releases what initRenderer made.
        std::function<void()> releaseRenderer;
        // The main screen, used for "viewer-screen" when the main view has no screen.
        std::function<std::optional<ViewerScreenMetrics>()> mainScreen;
        // "clipboard" channel open: announces the viewer's clipboard state to the host.
        std::function<void()> sendClipboardState;
        // The "cursor-shape" channel, on the peer connection's thread.
        std::function<void(const json& message)> cursorShapeJson;
        std::function<void(const std::byte* data, size_t length)> cursorShapeBinary;
        // The "file-transfer" channel, on the peer connection's thread.
        std::function<void()> fileChannelOpen;
        std::function<void(const json& message)> fileChannelJson;
        std::function<void(const bytes& data)> fileChannelBinary;
        // Main thread: re-applies the native cursor (false when the window's cursor inputs were
        // unchanged and it was left alone); releases the cached native cursors.
        std::function<bool()> applyNativeCursorRefresh;
        std::function<void()> releaseNativeCursorCache;
        // disconnect(): returns the cursor-shape assembler, committed shapes, per-display cursor
        // tables and the overlay cursor to their empty state.
        std::function<void()> resetCursorState;
        // Every host control message, on the dispatch thread, before it is handled
        // (diagnostics and tests).
        std::function<void(const json& message)> hostMessageObserver;
        // Every frame the primary display's FEC decoder completes, on the receive thread with
        // the FEC lock held, before the decode stage takes it.
        std::function<void(const quorvin::FinalizedFrame& frame)> primaryFrameObserver;
        // Every primary picture the presenter presented, on the render thread right after its
        // swap returned: the frame's wire sequence and the process clock's steady ns then.
        std::function<void(uint16_t wireSeq, int64_t presentedNs)> framePresented;
        // Every host-bound message of the media path ("input" channel: acks, NACKs, keyframe
        // requests, probe answers, congestion reports; "signaling": "udp-relay-bound"). Set,
        // it takes the message in place of the data channel and the signaling client (tests).
        std::function<void(const std::string& route, const json& message)> outgoingMessageTap;
        // ---- host messages, commands and clipboard stage ----
        // Set, takes every "clipboard-sync" and "clipboard-state" in place of the clipboard
        // channel and answers whether the channel took it (tests). The commands' messages go to
        // outgoingMessageTap with the routes "input" and "control".
        std::function<bool(const json& message)> clipboardMessageTap;
        // The cursor stage's part of a display change, on the dispatch thread: empty the
        // committed shapes and per-display cursor tables when the topology shifted, and copy
        // the active display's live cursor into the primary overlay (both mark the shape dirty).
        std::function<void()> clearCursorCaches;
        std::function<void(int activeDisplayIndex)> applyActiveDisplayCursor;
        // ---- end of the host messages, commands and clipboard stage ----
    };

    // What connect() is given: where the signaling server is and which room to join, who asks,
    // and the options the user chose for this connection.
    struct ConnectOptions {
        std::string signalingUrl;
        std::string roomCode;
        std::string viewerName;
        std::string viewerAvatar;
        // The viewer's own nine-digit code, told to the host.
        std::string viewerCode;
        bool matchRemoteResolution = false;
        bool multiMonitorSeparate = false;
        bool clipboardSync = true;
        bool blockInput = false;
        bool blankScreen = false;
        bool showRemoteCursor = true;
        // The proxy of the signaling connection; used when both are set.
        std::string proxyHost;
        uint16_t proxyPort = 0;
        // The STUN server asked for the media socket's public address. Empty: none is asked
        // (loopback runs and tests), and the ack carries no public address. nullopt keeps the
        // one in use (the program's own until another is given).
        std::optional<std::string> stunHost;
    };

    ViewerController();
    ~ViewerController();
    ViewerController(const ViewerController&) = delete;
    ViewerController& operator=(const ViewerController&) = delete;

    // ---- set-up by the window (any thread) ----
    void setCallbacks(Callbacks callbacks);
    void updateCallbacks(const std::function<void(Callbacks&)>& change);
    // Empties every slot except presentationReportProvider, as the window's staged close does.
    void clearCallbacks();
    // Changes some hooks in place; the constructor's cursor stage hooks stay unless replaced.
    void updateStageHooks(const std::function<void(StageHooks&)>& change);
    // The drawing surface of the main view and its display connection, for the renderer.
    void setRenderSurface(void* surface, void* device);
    void setMainViewerAnchor(std::weak_ptr<ViewerAnchor> view);
    void clearMainViewerAnchor();
    // The window showing an extra host display, for its native cursor (kept weakly; an empty
    // window removes the entry), and its removal. Main thread.
    void registerSubViewerWindow(int32_t displayIndex, std::weak_ptr<quorvin::viewer::SubViewerWindow> window);
    void unregisterSubViewerWindow(int32_t displayIndex);
    const quorvin::viewer::SubViewerWindows& subViewerWindows() const { return subWindows_; }
    // The hash of a password saved for this partner; set before connect().
    void setSavedPasswordHash(const std::string& hash);

    // ---- lifecycle ----
    void connect(const ConnectOptions& options);
    // Idempotent; callable from any thread, one of the controller's own workers included.
    void disconnect();
    // The host's control messages stop here: the one being handled finishes, the dispatch
    // thread is joined and what waits is dropped, so no further message reaches a handler or
    // the window's slots. The window's close calls it first, before it waits for the main
    // thread. Idempotent, any thread, no lock of the session held; disconnect() works after it.
    // A host channel that opens later starts the dispatch again, as after disconnect().
    void stopHostMessages();

    // ---- the window's commands to the host ----
    // The main view's password prompt: sends the hash of the typed password through this
    // connection's signaling client. False when there is no client (not connected, or torn
    // down meanwhile).
    bool sendPasswordAttempt(const std::string& passwordHash);
    // The window's commands and toggles (viewer/viewer_commands.h): each sends only while the
    // input channel is open (dcConnected and a manager); the toggles store their choice first
    // in any case.
    quorvin::viewer::ViewerCommands& commands() { return *commands_; }
    // A keyframe request for one host display (-1: the main one), as an extra-display window
    // asks for it.
    void requestDisplayKeyframe(int displayIndex, const char* reason);
    // Whether that display's FEC decoder still repairs a recovery keyframe. The Locked form is
    // for the receive thread's frame callbacks, which already hold the decoders' lock.
    bool tryRecoveryIdrSuppressKeyframeRequestLocked(int displayIndex, const char* reason);
    bool tryRecoveryIdrSuppressKeyframeRequest(int displayIndex, const char* reason);
    // The file-transfer client of this connection (filetransfer/viewer_file_client.h): folder
    // listings, downloads and uploads over the "file-transfer" channel. Lives as long as the
    // controller; disconnect() stops its upload and forgets its downloads.
    quorvin::filetransfer::ViewerFileClient& fileTransfer() { return *files_; }
    // The same, held weakly: a window that may outlive this controller checks it on every use.
    std::weak_ptr<quorvin::filetransfer::ViewerFileClient> fileTransferHandle() const { return files_; }

    // ---- the viewer's input senders (viewer/viewer_input.h) ----
    // Main thread: the video view, the window's focus handling and the menu. Each call writes
    // at most one input event on the "input" channel, and only while connected and while
    // remote input is usable; the channel's flag is checked again under sessionMutex, which
    // disconnect() holds while it clears it and closes the channels.
    quorvin::viewer::ViewerInput& input() { return *input_; }

    // ---- state read by the window ----
    // The host has fallen silent and not been heard since (onConnectionInterrupted).
    bool connectionInterrupted() const { return peerSilent_.load(); }
    // The host's "input" channel is open (commands and media messages can go out).
    bool inputChannelOpen() const { return dcConnected.load(); }
    // What the host told (its screen size, active display and permissions) and whether remote
    // input and file transfer are usable now (viewer/host_message_router.h).
    const quorvin::viewer::HostMessageRouter& hostMessages() const { return *router_; }
    // The host's display list and its last "resolution-state" (viewer/host_displays.h).
    const quorvin::viewer::HostDisplays& hostDisplays() const { return *displays_; }
    // Clipboard sync of this connection (viewer/clipboard_sync.h): its switch and toggle.
    quorvin::viewer::ClipboardSync& clipboardSync() { return *clipboard_; }

    // ---- the stages, for the window and the benches ----
    // The host's cursor (viewer/remote_cursor.h): per-display state, committed shapes and the
    // primary overlay, read by the window's native cursor.
    quorvin::viewer::RemoteCursor& cursor() { return *cursor_; }
    // The media socket, its receive thread and the FEC decoders (viewer/media_receiver.h).
    quorvin::viewer::MediaReceiver& receiver() { return *receiver_; }
    // The primary display's decode queue, decode thread ("decodeThread"), await-keyframe state
    // and decoder session (viewer/decode_stage.h).
    quorvin::viewer::DecodeStage& decodeStage() { return *decode_; }
    // The primary display's render queue, render thread ("renderThread"), presenter surface,
    // presentation gates and counters, overlay cursor and pause picture
    // (viewer/render_stage.h). The decode stage hands it every picture; the window sets its view,
    // occlusion and transitions on it.
    quorvin::viewer::RenderStage& renderStage() { return *render_; }
    // Congestion report ("feedbackThread", viewer/congestion_report.h); reporting is active
    // unless the window is not key.
    quorvin::viewer::CongestionReport& congestionReport() { return *report_; }
    // Glass-to-glass of the primary display (viewer/glass_to_glass.h).
    quorvin::viewer::GlassToGlassMeter& glassToGlassMeter() { return glassToGlass; }

private:
    friend class ViewerControllerTestPeer;

    // ---- the controller's own steps that tests and fuzz targets also reach, through
    // ViewerControllerTestPeer ----
    // Schedules onSessionEnded on the main queue, at most once per connection. Null: "unknown".
    // The connection's transport is closed at the same time (closeEndedConnection), so nothing
    // streams or is drawn behind the window's word that the session is over.
    void notifyDisconnectedAsync(const char* reason);
    // The ended connection's network half, on a worker: audio, reports, the UDP media path,
    // the host-message dispatch and the decoder stop and the peer connection closes, which the
    // host hears as the end of the session. The window keeps its last picture until disconnect()
    // (the window's close) releases the rest. Skipped once disconnect() or a new connection came.
    void closeEndedConnection(uint64_t connection);
    bool hasSignalingClient() const;
    // The current answering DataChannelManager, shared: a sender keeps its copy for the length
    // of one send, so a replacement by a second offer or disconnect never frees it under them.
    std::shared_ptr<DataChannelManager> channels() const { return peer_->channels(); }
    // Handles one host control message by its "type"; called on the dispatch thread (and by
    // fuzzing).
    void onDataChannelMessage(const json& message);
    // What the last disconnect() stopped, joined or closed, in order ("audio", "clipboard",
    // "feedback", "relay-bind", "udp-receive", "udp-socket", "dispatch", "decode", "render",
    // "file-send", "signaling", "peer-connection", "renderer"); a step that found nothing to do
    // is not listed.
    std::vector<std::string> teardownTrace() const;

    // ---- connect's steps (viewer_controller.cpp) ----
    // Stores the options and identity of the new connection.
    void applyConnectOptions(const ConnectOptions& options);
    // The host's permissions and the once-per-connection flags start afresh.
    void resetConnectionState();
    // The primary decoder and the await-keyframe state start afresh: a keyframe is awaited.
    void resetPrimaryMedia();
    // Prepares the renderer on the window's surface when there is one; false ends the connect
    // ("Renderer initialization failed").
    bool prepareRenderer();
    // Starts the decode and render threads; false ends the connect ("Cannot start the video
    // threads").
    bool startVideoThreads();
    // Makes this connection's signaling client current and connects it.
    void startSignaling(const ConnectOptions& options);
    // The hooks of the signaling and the peer-connection parts, reporting to this controller.
    // How the file-transfer client reaches this connection's channel and the session's log
    // budget.
    quorvin::filetransfer::ViewerFileClient::Hooks fileClientHooks();
    quorvin::viewer::ViewerSignaling::Hooks signalingHooks();
    quorvin::viewer::ViewerPeer::Hooks peerHooks();

    // Used only by the controller's own files.
    // The "cursor-shape" channel (peer connection's thread), through the cursor stage's hooks.
    void handleCursorShapeJson(const json& message);
    void handleCursorShapeBinary(const std::byte* data, size_t length);
    void onFileChannelOpen();
    void onFileChannelJson(const json& message);
    void onFileChannelBinary(const bytes& data);
    // The cursor stage's hooks (shape channel, disconnect reset, display changes); the
    // constructor installs them.
    void installCursorStageHooks();
    // The remote cursor's and the native cursor refresh's hooks, reporting to this controller.
    quorvin::viewer::RemoteCursor::Hooks remoteCursorHooks();
    quorvin::viewer::NativeCursorRefresh::Hooks nativeCursorHooks();

    // The host's control messages (viewer/host_message_router.h), and the hooks through which
    // they reach this controller's window slots, channels and media path.
    quorvin::viewer::HostMessageRouter::Hooks routerHooks();
    // A command on "input" ("control": control-recovery, falling back to input).
    void sendCommand(const char* route, const json& message);
    // The commands' hooks: this controller's channels, active display and screen.
    quorvin::viewer::ViewerCommands::Hooks commandHooks();
    // A clipboard message on the clipboard channel; true when the channel took it. Text that
    // is not UTF-8 throws (json::exception), as the channel's serialiser does.
    bool sendClipboardChannelMessage(const json& message);

    std::unique_ptr<quorvin::viewer::HostDisplays> displays_ = std::make_unique<quorvin::viewer::HostDisplays>();
    // Made by the constructor; its hooks reach the channels of this controller.
    std::unique_ptr<quorvin::viewer::ClipboardSync> clipboard_;


    // ---- lifecycle flags and what the host told, kept to the controller's own files ----
    std::atomic<bool> running{false};
    std::atomic<bool> dcConnected{false};
    // The peer connection reported the host silent ("reconnecting") and not yet heard again.
    std::atomic<bool> peerSilent_{false};

    // Outermost lock: connect, disconnect and the input senders.
    std::recursive_mutex sessionMutex;

    // Shared with detached work and main-queue blocks; ended first by the destructor.
    std::shared_ptr<quorvin::viewer::Lifeline> alive = std::make_shared<quorvin::viewer::Lifeline>();

    // ---- per-stage state: the threads of later stages keep their slots here ----
    // Each stop clears the stage's run flag (or `running`), wakes its condition where it has
    // one and joins its thread; disconnect() runs the stops in the fixed order above.
    struct WorkerThread {
        std::thread thread;
        std::atomic<bool> running{false};
    };

    // What the congestion report reads (viewer/media_counters.h).
    quorvin::viewer::MediaCounters media;
    // Glass-to-glass of the primary display: stamps and frames noted by the receive thread,
    // presentations by the render thread, the "GLASS-TO-GLASS" line every 5 s (viewer/render_stage.cpp).
    quorvin::viewer::GlassToGlassMeter glassToGlass;

    // File upload ("fileSendThread").
    WorkerThread fileSend;

    // What the host told, read by the window and the cursor and media stages: kept by the
    // router (viewer/host_message_router.h).
    quorvin::viewer::HostState& hostState() { return router_->state(); }
    const quorvin::viewer::HostState& hostState() const { return router_->state(); }


    // A copy of one slot or hook, taken under callbacksMutex_; the caller calls it outside.
    template <class Slot>
    Slot slot(Slot Callbacks::*member) const {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        return callbacks_.*member;
    }
    template <class Slot>
    Slot hook(Slot StageHooks::*member) const {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        return hooks_.*member;
    }
    // Calls a copy of the slot when it is set.
    template <class Slot, class... Args>
    void raise(Slot Callbacks::*member, Args&&... args) const {
        if (auto copy = slot(member)) copy(std::forward<Args>(args)...);
    }
    void status(const std::string& text) const { raise(&Callbacks::onStatus, text); }
    void error(const std::string& text) const { raise(&Callbacks::onError, text); }

    // The peer connection is up and the session has not ended: it needs no server any more.
    bool peerConnectionUp() const;
    // The viewer's screen for "viewer-screen": the main view's, else the main screen hook's.
    ViewerScreenMetrics viewerScreen() const;

    // Host audio's playback hooks (viewer/host_audio.cpp).
    quorvin::viewer::HostAudio::Hooks hostAudioHooks();

    // The UDP media path's hooks, and the hooks of the stages around it, wired to the media
    // path (viewer/viewer_media.h) once it exists.
    quorvin::viewer::ViewerMediaPath::Hooks mediaPathHooks();
    // The receiver's handlers: relay control, probe and audio datagrams, the probe's timers,
    // the extra displays' decoders.
    quorvin::viewer::MediaReceiver::Handlers receiverHandlers();
    // The primary decoder's callbacks and counter sinks.
    quorvin::FecDecoder::Config primaryFecConfig();
    // The congestion report's hooks.
    quorvin::viewer::CongestionReport::Hooks congestionReportHooks();
    // The relay binding's hooks: the media socket, and the signaling client for its report.
    quorvin::viewer::RelayBinding::Hooks relayBindingHooks();

    // The decode stage's hooks, reporting to this controller and handing pictures to the render
    // stage.
    quorvin::viewer::DecodeStage::Hooks decodeStageHooks();
    // The render stage's hooks, reporting to this controller.
    quorvin::viewer::RenderStage::Hooks renderStageHooks();
    // The cursor stage's overlay picture and position, handed to the render stage.
    void setOverlayCursor(quorvin::platform::OverlayCursorImage image) { render_->setOverlayCursor(std::move(image)); }
    void setOverlayCursorPosition(int x, int y, bool visible) { render_->setOverlayCursorPosition(x, y, visible); }
    // The clipboard sync's hooks: this connection's state and its clipboard channel.
    quorvin::viewer::ClipboardSync::Hooks clipboardHooks();

    // Options of the connection (written by connect(); read by the channel handlers).
    std::atomic<bool> matchRemoteResolution{false};
    // The announcement and the first picture both start the video: the window hears it once.
    quorvin::viewer::VideoStartGate videoStart_;
    std::atomic<bool> audioStreaming{false};

    // notifyDisconnectedAsync has scheduled onSessionEnded for this connection.
    std::atomic<bool> disconnectNotified{false};
    // Counts connections, so work for an ended one never touches its successor.
    std::atomic<uint64_t> connectionSerial_{0};

    mutable std::mutex callbacksMutex_;
    Callbacks callbacks_;
    StageHooks hooks_;

    // The signaling client and its handlers (viewer/viewer_signaling.h), and the answering peer
    // connection with its DataChannelManager (viewer/viewer_peer.h); made by the constructor.
    // disconnect() stops the signaling part before it closes the peer part.
    std::unique_ptr<quorvin::viewer::ViewerSignaling> signaling_;
    std::unique_ptr<quorvin::viewer::ViewerPeer> peer_;


    // The main view and the render surface, under surfaceMutex_.
    mutable std::mutex surfaceMutex_;
    std::weak_ptr<ViewerAnchor> anchor_;
    void* renderSurface_ = nullptr;
    void* renderDevice_ = nullptr;
    bool rendererReady_ = false;

    // The host's cursor and the native cursor refresh, made by the constructor.
    std::unique_ptr<quorvin::viewer::RemoteCursor> cursor_;
    std::unique_ptr<quorvin::viewer::NativeCursorRefresh> nativeCursor_;
    // The extra-display windows whose native cursors the refresh reaches.
    quorvin::viewer::SubViewerWindows subWindows_;

    // What the last disconnect() stopped (teardownTrace).
    quorvin::viewer::TeardownTrace trace_;

    // Made by the constructor, once the counters and the decoders' callbacks can be named.
    std::unique_ptr<quorvin::viewer::MediaReceiver> receiver_;
    // After the receiver, whose socket it sends on, so it is destroyed first.
    std::unique_ptr<quorvin::viewer::RelayBinding> relay_;
    // The bandwidth probe answer, fed by the receive thread, sent through the media path.
    std::unique_ptr<quorvin::viewer::ProbeAnswer> probe_;
    // Before the decode stage, which hands it pictures, so it is destroyed after it.
    std::unique_ptr<quorvin::viewer::RenderStage> render_;
    std::unique_ptr<quorvin::viewer::DecodeStage> decode_;
    std::unique_ptr<quorvin::viewer::CongestionReport> report_;
    // The UDP media path; after every stage it drives, so it is destroyed before them.
    std::unique_ptr<quorvin::viewer::ViewerMediaPath> mediaPath_;
    std::unique_ptr<quorvin::viewer::HostAudio> audio_;
    // The window's commands and the toggles' choices; after the decoders, the await state and
    // the displays it reaches, so it is destroyed first.
    std::unique_ptr<quorvin::viewer::ViewerCommands> commands_;
    // The toggles' choices, read by the channel-open sequences and the host-message handlers.
    quorvin::viewer::ViewerChoices& choices() { return commands_->choices(); }
    const quorvin::viewer::ViewerChoices& choices() const { return commands_->choices(); }
    // The host's control messages and what the host told; made last, after every stage it
    // drives, so it is destroyed first.
    std::unique_ptr<quorvin::viewer::HostMessageRouter> router_;
    // The input senders: this controller's input channel, under sessionMutex.
    std::unique_ptr<quorvin::viewer::ViewerInput> input_;
    // The dispatch queue and thread of the host's control messages, handing them to the
    // router; last, so its thread (joined by disconnect) is gone before anything it reaches.
    std::unique_ptr<quorvin::viewer::HostMessageQueue> dispatch_;
    // The file-transfer client; its upload worker is joined by disconnect().
    std::shared_ptr<quorvin::filetransfer::ViewerFileClient> files_;
};

// awaitKeyframeReasonName and the await reasons: viewer/decode_stage.h.

// parseAudioStarted, parseAudioDevices: viewer/host_audio.h.

// parseAllocationId of a relay offer: viewer/relay_binding.h.
