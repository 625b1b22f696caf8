// One session's WebRTC peer connection and its six labelled data channels, for the offering
// host and the answering viewer alike: channel set-up, routing of incoming messages by label
// to the owner's callbacks, the local SDP and candidates for signaling, and the send side.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "signaling/clipboard_pieces.h"
#include "signaling/peer_connection.h"
#include "signaling/stun_client.h"

namespace quorvin {
class LogRateLimiter;
}

// Thread-safe. `mutex_` guards the peer connection and the six channel handles only; it is
// never held while library callbacks are installed or detached. The callback members are read
// without a lock: owners install them all before init() and never change them afterwards.
// Callbacks run on the connection's own thread (onConnectionStateChanged also on a dispatch
// worker, when the heartbeat check finds the peer silent or its grace over) and may call the
// send operations of the same manager; an owner must not destroy its manager from inside one of
// them. After close() none runs.
//
// onConnectionStateChanged names the engine's states ("new", "connecting", "connected",
// "disconnected", "failed", "closed") and one of the manager's own: "reconnecting", a peer of
// this program gone silent (see the liveness rule below). "disconnected" after "reconnecting"
// is final; "connected" after it means the peer is heard again and the session goes on. Once
// "disconnected" has been raised by the liveness rule nothing more is reported.
class DataChannelManager {
public:
    using json = nlohmann::json;
    using bytes = std::vector<std::byte>;

    // Callback members, in their fixed order.
    std::function<void()> onInputOpen;
    std::function<void()> onInputClosed;
    std::function<void(const json&)> onInputMessage;
    std::function<void()> onVideoOpen;
    std::function<void(const bytes&)> onVideoData;
    std::function<void()> onFileOpen;
    std::function<void(const json&)> onFileMessage;
    std::function<void(const bytes&)> onFileData;
    std::function<void()> onControlOpen;
    std::function<void(const json&)> onControlMessage;
    std::function<void()> onClipboardOpen;
    std::function<void(const json&)> onClipboardMessage;
    std::function<void()> onCursorShapeOpen;
    std::function<void(const json&)> onCursorShapeMessage;
    std::function<void(const bytes&)> onCursorShapeData;
    std::function<void(const std::string&)> onLocalIceCandidate;
    std::function<void(const std::string&)> onConnectionStateChanged;
    // Reserved slot: no owner sets it and the manager never raises it.
    std::function<void()> onIceGatheringComplete;
    std::function<void(const std::string&)> onLocalSdp;
    // A reliable channel stayed full past kSendStallMs (see the sending bounds below), with its
    // label: the peer does not take what this side sends, and the owner ends the session. Raised
    // once, on a dispatch worker (the heartbeat tick).
    std::function<void(const std::string&)> onSendStalled;

    explicit DataChannelManager(bool isOfferer);
    ~DataChannelManager();
    DataChannelManager(const DataChannelManager&) = delete;
    DataChannelManager& operator=(const DataChannelManager&) = delete;

    void init();
    std::string handleOffer(const std::string& sdp);
    void handleAnswer(const std::string& sdp);
    void addIceCandidate(const std::string& candidate, const std::string& mid);
    std::string createOffer();
    void iceRestart();
    void close();

    static std::string stripBandwidthFromSdp(const std::string& sdp);
    static std::string stateName(quorvin::rtc::PeerState state);

    // Send operations.
    void sendMessage(const json& message);
    void sendInputEvent(const json& event);
    // On the reliable "control-recovery" channel. While that channel exists but has not opened
    // yet, the message waits for it (in order, at most kMaxPendingControl, at most
    // kPendingControlWaitMs, then on "input" after all); without the channel it goes on "input".
    void sendControlMessage(const json& message);
    static constexpr size_t kMaxPendingControl = 256;
    static constexpr int64_t kPendingControlWaitMs = 3000;
    // A "clipboard-sync" too long for one message goes out as ordered pieces (put together
    // again by the receiving manager before onClipboardMessage sees it); false when the channel
    // is closed or refuses it.
    bool sendClipboardMessage(const json& message);
    // The budget that the lines the peer's clipboard pieces cause (a text put together, a
    // piece refused) and its unusable ICE candidates cause are counted against, as `group` (the
    // session); null writes the pieces' lines unbudgeted and the candidates' under a budget of
    // the process. Set before the channels open.
    void setLogBudget(std::shared_ptr<quorvin::LogRateLimiter> budget, std::string group);
    void sendFileMessage(const json& message);
    void sendFileData(const std::byte* data, size_t length);
    bool sendCursorShapeMessage(const json& message);
    bool sendCursorShapeData(const std::byte* data, size_t length);
    void sendVideoData(const std::byte* data, size_t length);

    // Sending bounds. A peer can provoke replies (pongs, acknowledgements, state) faster than it
    // takes them, or take nothing at all while it goes on talking; what a channel holds unsent
    // stays bounded all the same. Once a channel holds kSendCeilingBytes, a text message sent on
    // it waits instead, as the newest of its type (the newest per type and display of a state
    // message), at most kMaxWaitingKinds types and kMaxWaitingBytes per channel, the rest dropped
    // and counted; what waits goes out, in the order its types first waited, once the channel
    // has fallen below kSendResumeBytes, before anything sent after it. On "input" only the
    // state messages wait (anything else is dropped, as that channel may lose anything); on
    // "cursor-shape", whose shapes go as runs of pieces, a new run past the ceiling is refused
    // (one already begun is finished), and on "encoded-video" any send past it. File data is not bounded here: its sender paces itself on
    // fileBufferedAmount(), below this ceiling. Heartbeats always go. A reliable channel that
    // stays at or above kSendResumeBytes for kSendStallMs (of the dispatch clock) from the
    // moment it was found full raises onSendStalled, while the peer is heard: a peer gone silent
    // is the heartbeat rule's to judge, and its hold restarts the time.
    static constexpr size_t kSendCeilingBytes = size_t(2) << 20;
    static constexpr size_t kSendResumeBytes = size_t(512) << 10;
    static constexpr size_t kMaxWaitingKinds = 64;
    static constexpr size_t kMaxWaitingBytes = size_t(1) << 20;
    static constexpr int64_t kSendStallMs = 15000;
    // Everything sent and not yet gone: what the channels hold unsent, what waits past their
    // ceiling and what the peer's silence holds. Any thread.
    size_t unsentBytes() const;

    // Accessors.
    size_t fileBufferedAmount() const;
    size_t videoBufferedAmount() const;
    size_t clipboardBufferedAmount() const;
    size_t cursorShapeBufferedAmount() const;
    bool isCursorShapeChannelOpen() const;
    bool isConnected() const { return connected_.load(); }
    // The "disconnected" reported was the peer's own doing (its closing heartbeat, or the end
    // of its input channel), not a peer gone silent. Any thread.
    bool closedByPeer() const;
    std::string remoteAddress() const;
    std::string localAddress() const;

    // The ICE configuration init() uses in place of the public STUN servers, for every
    // manager of the process created afterwards (loopback tests and local runs: no STUN
    // server, "127.0.0.1" as the only local address). std::nullopt restores the default.
    static void overrideIceConfiguration(std::optional<quorvin::rtc::Configuration> configuration);
    // What init() gives the peer connection: the override when one is set; otherwise the
    // configured STUN server (the two public ones by default) and, when this copy's local
    // addresses are pinned, those addresses as the only ones ICE gathers on.
    static quorvin::rtc::Configuration iceConfiguration();
    // The two public STUN servers ICE uses by default; the first is also the server that
    // the UDP media path asks for its public address.
    static const char* primaryStunHost();
    static const char* secondaryStunHost();
    static constexpr uint16_t kStunPort = 19302;
    // The STUN server of this copy, for ICE and for the media sockets' public address:
    // QUORVIN_STUN_SERVER ("host:port") when it reads, else the first public server. A value
    // without a port, or with a port outside 1..65535, is refused with a log line (once per
    // reading) and the public server is used. Thread-safe.
    static StunServer stunServer();
    // "host:port" as QUORVIN_STUN_SERVER reads it: a host without colons or blanks, then a
    // decimal port 1..65535; nullopt otherwise.
    static std::optional<StunServer> parseStunServer(std::string_view text);

    // Liveness between two copies of this program: each side sends a heartbeat on the input
    // channel every kHeartbeatIntervalMs of the dispatch clock, and one marked "closing" when it
    // closes. A peer that has sent one heartbeat and then stays silent (no message on any
    // channel) for kSilenceTimeoutMs is reported "reconnecting", and the session is held: a
    // stopped process, a suspended laptop or a network blip comes back with the same connection. Heard again within silenceGraceMs()
    // of that report, the peer is reported "connected" again; still silent then, it is reported
    // "disconnected" for good, and this side closes the connection itself (after a heartbeat
    // marked "lost"), so a peer that comes back later finds it ended rather than streaming on
    // behind a verdict it never heard. The side that comes back is judged by the same rule:
    // when its own first look (its clock jumped: the process was stopped, the machine slept)
    // finds the silence already past the time-out and the whole grace, or the first message
    // it hears arrives only after such a silence (old news out of a buffer), the connection is
    // lost at once, with no hold: the peer has given it up meanwhile. Nothing the peer sends
    // after the verdict reaches the owner. While held, the engine's own "disconnected" and "failed"
    // are only logged: the heartbeats decide. A peer that closes (its closing heartbeat, the end
    // of its input channel) is reported "disconnected" at once, held or not, and one that gave
    // this side up ("lost") likewise, as a lost connection rather than a close. A peer that never
    // sent a heartbeat is never cut by this rule. Heartbeats are consumed here and never reach
    // the owner's callbacks.
    static constexpr int64_t kHeartbeatIntervalMs = 1000;
    static constexpr int64_t kSilenceTimeoutMs = 7000;
    static constexpr const char* kHeartbeatType = "rtc-heartbeat";
    // Each heartbeat carries "seq", counting up from 1 in the order they leave; of a peer's
    // heartbeats one numbered at or below the newest heard is stale, and what it says of the
    // peer's hearing ("unheard", or heard again) is ignored. A peer that sends no number has
    // each heartbeat taken as it comes.
    static constexpr uint64_t kMaxHeartbeatSeq = (uint64_t(1) << 53) - 1;  // exact in any JSON reader
    static constexpr int64_t kDefaultSilenceGraceMs = 30000;
    static constexpr int64_t kMaxSilenceGraceMs = 600000;
    // QUORVIN_PEER_SILENCE_GRACE_MS (0..kMaxSilenceGraceMs, kDefaultSilenceGraceMs when unset or
    // unreadable); 0 gives a silent peer up at once. Read once, and again after a test changed
    // an override. Thread-safe.
    static int64_t silenceGraceMs();
    // The peer went silent and has not been heard since (the "reconnecting" hold). Any thread.
    bool isPeerSilent() const;
    // A way of the association that stops carrying (this side's uplink or the peer's, frozen
    // while the other keeps working) leaves whatever was sent meanwhile unacknowledged, and
    // the transport backs its retransmission timer off, up to a minute: after the thaw nothing
    // new goes out on the association until that timer fires, seconds later, however short
    // the outage was. So while a peer of this program goes unheard for kQuietAfterMs (any
    // message of any channel counts as heard), or says in its heartbeat that it does not hear
    // this side, this side keeps the association to its heartbeat alone: what it sends on the
    // reliable channels (control, clipboard, file, cursor shape) is held, in order, a newer
    // state message of a type already held taking the older one's place, and sent the moment
    // the peer is heard again. On the unreliable "input" channel the user's input
    // (sendInputEvent) waits the same way, a run of pointer moves as its last, and so does the
    // newest state message of a type; anything else sent there is dropped, as that channel may
    // lose anything (a late echo or report would only mislead the peer). Held file data counts
    // in fileBufferedAmount(), so a file sender pacing on it pauses. Past kMaxHeldMessages or kMaxHeldBytes the hold is let go
    // (everything goes, as it would without it). A heartbeat sent while the peer is unheard
    // says so ("unheard"), which is how the end whose own uplink froze learns to keep quiet too.
    static constexpr int64_t kQuietAfterMs = 1500;
    static constexpr size_t kMaxHeldMessages = 1024;
    static constexpr size_t kMaxHeldBytes = size_t(4) << 20;
    // Whether sends are held or dropped now, as above. Any thread.
    bool isQuiet() const;
    // Tests only: runs under the send lock when a send has judged the peer unheard and is about
    // to be held, so a test can let the peer be heard in exactly that moment.
    void setBeforeHoldForTesting(std::function<void()> hook);
    // Tests only: how many heartbeat ticks have made their checks and sent their heartbeat, so
    // a test on the manual clock knows a tick was judged without the peer having to hear it
    // ("input" promises no delivery, least of all to a peer whose acknowledgements are lost).
    uint64_t heartbeatTicksForTesting() const { return heartbeatTicks_.load(); }
    // Tests only: how many of the peer's heartbeats (other than its last word, "closing" or
    // "lost") have been taken in, stale ones included: "input" keeps no order, so a test that
    // sends one waits for this rather than for a message sent behind it.
    uint64_t heartbeatsHeardForTesting() const { return heartbeatsHeard_.load(); }
    // Whether a peer's silence has already outlasted the time-out and the whole grace, so that
    // nothing it says now brings the session back: heard last at lastHeardMs (held: held since
    // heldSinceMs), judged at nowMs. A peer that never sent a heartbeat never outlasts it.
    static bool silenceOutlastedGrace(bool peerSendsHeartbeats, bool held, int64_t lastHeardMs, int64_t heldSinceMs,
                                      int64_t nowMs, int64_t graceMs);

    struct Liveness;

private:
    enum class Label { Input, Video, File, Control, CursorShape, Clipboard };
    using ChannelPtr = std::shared_ptr<quorvin::rtc::DataChannel>;

    void setupChannel(Label label, ChannelPtr channel);
    void setupInputChannel(ChannelPtr channel) { setupChannel(Label::Input, std::move(channel)); }
    void setupVideoChannel(ChannelPtr channel) { setupChannel(Label::Video, std::move(channel)); }
    void setupFileChannel(ChannelPtr channel) { setupChannel(Label::File, std::move(channel)); }
    void setupControlChannel(ChannelPtr channel) { setupChannel(Label::Control, std::move(channel)); }
    void setupCursorShapeChannel(ChannelPtr channel) { setupChannel(Label::CursorShape, std::move(channel)); }
    void setupClipboardChannel(ChannelPtr channel) { setupChannel(Label::Clipboard, std::move(channel)); }
    ChannelPtr& handleFor(Label label);  // mutex_ held
    void installChannelCallbacks(Label label, const ChannelPtr& channel);
    void onChannelMessage(Label label, quorvin::rtc::message_variant message);
    void onIncomingChannel(ChannelPtr channel);
    void onStateChange(quorvin::rtc::PeerState state);
    bool sendText(const ChannelPtr& channel, const json& message);  // mutex_ held
    // The quiet rule (see kQuietAfterMs) at the dispatch clock's now. Takes the liveness mutex;
    // mutex_ may be held (it is always taken first).
    bool quietNow() const;
    // While quiet, keeps a send for later and returns true. mutex_ held.
    bool holdLocked(Label label, const json* message, const std::byte* data, size_t length);
    // Sends what was held, in order, once the peer is heard (or `force`: the hold is let go).
    void releaseHeld();
    void releaseHeldLocked(bool force);  // mutex_ held
    void sendControlLocked(const json& message);    // mutex_ held
    bool sendClipboardLocked(const json& message);  // mutex_ held
    void sendHeartbeat(const json& heartbeat);      // not subject to the quiet rule
    json numberedLocked(json heartbeat);            // with the next "seq"; mutex_ held
    // The tick's heartbeat: says "unheard" while the quiet rule holds for this side's own ears.
    void sendTickHeartbeat();
    bool sendOnInput(const json& message);                           // mutex_ held
    // What waited for the control channel goes there (or, `toInput`, on "input" after all).
    void flushPendingControl(bool toInput);
    void flushPendingControlLocked(bool toInput);  // mutex_ held
    // From the heartbeat tick: sends what waited, once the channel is open or the wait is over.
    void expirePendingControl();
    bool sendBinary(const ChannelPtr& channel, const std::byte* data, size_t length);  // mutex_ held
    // The sending bounds: true when `message` is not to be sent on `label` now (it waits, or is
    // dropped). mutex_ held.
    bool deferLocked(Label label, const json& message);
    // True when a binary send on `label` is refused for the ceiling. mutex_ held.
    bool overCeilingLocked(Label label);
    // A cursor shape's message (or, `message` null, its data) under the sending bounds.
    bool sendCursorShapeLocked(const json* message, const std::byte* data, size_t length);  // mutex_ held
    // The channel fell below kSendResumeBytes: what waited goes. Takes mutex_.
    void onChannelDrained(Label label);
    void flushWaitingLocked(Label label);  // mutex_ held
    // A text message on `label` under the sending bounds (control, file, cursor shape, input).
    bool transmitLocked(Label label, const json& message);  // mutex_ held
    // From the heartbeat tick: a channel left full too long raises onSendStalled.
    void checkSendStall();
    bool consumeHeartbeat(const json& message);  // true when `message` was a heartbeat
    bool sendClipboardInPieces(const json& message);  // mutex_ held
    // A clipboard text's piece, collected (and the whole text handed on when it is the last);
    // false when `message` is no piece.
    bool takeClipboardPiece(const json& message);
    // Whether what the peer sent now is still acted on: false once the verdict is given or the
    // manager closes, and for an arrival that shows the peer's silence outlasted the grace (the
    // verdict is then given here: lost).
    bool admitFromPeer();
    void heartbeatTick();
    void reportState(const std::string& name);
    // Raises "disconnected" once for a peer that closed (`closed`) or whose grace ran out.
    void reportPeerGone(bool closed, const char* why);
    // The same rule on the liveness state. Liveness mutex held.
    static bool silenceOutlastedGrace(const Liveness& liveness, int64_t nowMs, int64_t graceMs);
    // The liveness verdict's end of the connection: says "lost" to the peer and closes, without
    // the closing heartbeat a user's close sends.
    void closeAsLost();
    // close(), with (`announce`) or without the closing heartbeat.
    void shutDown(bool announce);
    // Tells the owner `state`, the outcome of liveness transition `epoch`; when another
    // transition came meanwhile (a heartbeat racing the silence check), tells the newest state
    // as well, so the owner always ends on the current one.
    void publishLiveness(uint64_t epoch, const std::string& state);

    const bool isOfferer_;
    std::shared_ptr<quorvin::rtc::PeerConnection> peerConnection_;
    ChannelPtr inputChannel_;
    ChannelPtr videoChannel_;
    ChannelPtr fileChannel_;
    ChannelPtr controlChannel_;
    ChannelPtr clipboardChannel_;
    ChannelPtr cursorShapeChannel_;
    mutable std::mutex mutex_;
    bool closed_ = false;  // mutex_; set by close(), after which nothing is stored any more
    std::deque<json> pendingControl_;  // mutex_; waiting for the control channel to open
    int64_t pendingControlSinceMs_ = 0;
    struct HeldSend {
        Label label;
        bool binary = false;
        json message;  // text sends
        bytes data;    // binary sends
        size_t size = 0;
    };
    std::deque<HeldSend> held_;  // mutex_: reliable sends kept while the peer is unheard
    size_t heldBytes_ = 0;       // mutex_
    size_t heldFileBytes_ = 0;   // mutex_: what of heldBytes_ is file data
    size_t quietDropped_ = 0;    // mutex_: input messages dropped in this quiet spell
    bool quietLogged_ = false;   // mutex_: this quiet spell has been logged
    bool releasing_ = false;     // mutex_: the held sends are going out
    std::atomic<bool> holding_{false};
    std::function<void()> beforeHoldForTesting_;  // mutex_
    uint64_t heartbeatSeq_ = 0;                   // mutex_: the last heartbeat's "seq"
    std::atomic<uint64_t> heartbeatTicks_{0};
    std::atomic<uint64_t> heartbeatsHeard_{0};
    std::atomic<bool> connected_{false};
    // Shared with the heartbeat timer's ticks: close() retires it and waits for a running tick.
    std::shared_ptr<Liveness> liveness_;
    quorvin::platform::RepeatingTimer heartbeatTimer_;  // mutex_
    uint32_t clipboardTextId_ = 0;                       // mutex_: the number of the last text sent in pieces
    // Per channel (by Label), what waits past its ceiling. mutex_.
    struct WaitingSend {
        std::string key;  // its type (state key)
        json message;
        size_t size = 0;
    };
    struct Waiting {
        std::vector<WaitingSend> newest;  // one per key, in the order the keys first waited
        size_t bytes = 0;
        uint64_t dropped = 0;      // in this full spell
        uint64_t replaced = 0;     // in this full spell
        int64_t fullSinceMs = -1;  // found full then, and not fallen below kSendResumeBytes since
        bool logged = false;       // this full spell has been logged
    };
    std::array<Waiting, 6> waiting_;
    bool stallReported_ = false;  // mutex_
    bool cursorRunOpen_ = false;  // mutex_: a cursor shape's run was begun and not refused since
    // The clipboard channel's pieces being put together, a leaf lock (the channel's messages
    // arrive one at a time, but close() may race the last).
    std::mutex clipboardPiecesMutex_;
    quorvin::signaling::clipboard_pieces::Assembler clipboardPieces_;
    bool clipboardPieceRefused_ = false;  // clipboardPiecesMutex_
    std::shared_ptr<quorvin::LogRateLimiter> pieceLogBudget_;  // clipboardPiecesMutex_
    std::string pieceLogGroup_;                                // clipboardPiecesMutex_
};
