// The viewer's UDP media path around its receiver (viewer/media_receiver.h) for one connection
// window: the set-up of the media socket for the host's "udp-endpoint" and its stop group, the
// round-trip estimate, the FEC decoders' reports (frames, NACKs, keyframe needs, breaks of the
// reference chain, the host's wall clock), and the host-bound NACKs and keyframe requests. The
// controller wires the receiver's, the relay's, the probe answer's and the congestion report's
// hooks to it.
//
// Threads. The set-up runs on the dispatch thread (and on the caller's for tests); the decoders'
// reports on the receive thread with the decoder lock held; the stop group on disconnect's
// thread. The hooks are fixed at construction and called with no lock of this object held.
//
// Locks. receiverMutex_ serialises the set-up of the media socket against its stop group; it is
// taken outermost of this object's locks, inside the owner's session lock (disconnect holds that
// around the stop), and is never taken by anything the set-up or the stop calls.
// routeMutex_ guards what a rebuild of the route reads and its schedule; it is taken
// briefly, and only the dispatch queue's own lock (whether an announcement waits) is taken
// inside it. The decoders' lock (MediaReceiver::Decoders::mutex) is taken alone and briefly; the
// display-less legacy keyframe request takes the owner's session lock, outermost, as the input
// senders do. The rebuild's timer runs on the shared pool and holds the lifeline weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "transport/fec_decoder.h"
#include "transport/media_seal.h"
#include "viewer/congestion_report.h"
#include "viewer/decode_stage.h"
#include "viewer/glass_to_glass.h"
#include "viewer/host_displays.h"
#include "viewer/lifeline.h"
#include "viewer/media_counters.h"
#include "viewer/media_receiver.h"
#include "viewer/relay_binding.h"
#include "viewer/teardown_trace.h"


namespace quorvin::viewer {

class ViewerMediaPath {
public:
    using json = nlohmann::json;
    // The window's slot for an extra display's completed frame.
    using SubDisplayFrameSlot = std::function<void(int displayIndex, const uint8_t* data, unsigned length,
                                                   bool keyframe, int width, int height, uint16_t sequence,
                                                   double hostTimeMs)>;
    using OutgoingTap = std::function<void(const std::string& route, const json& message)>;

    // The stages the path drives and what it notes; each outlives it.
    struct Stages {
        MediaReceiver& receiver;
        RelayBinding& relay;
        DecodeStage& decode;
        CongestionReport& report;
        MediaCounters& media;
        GlassToGlassMeter& glassToGlass;
        HostDisplays& displays;
        // disconnect's record of what its stop group stopped.
        TeardownTrace& trace;
        // The owner's outermost lock (the legacy keyframe request only).
        std::recursive_mutex& session;
    };

    // How the path reaches its owner; each is called on the calling thread.
    struct Hooks {
        // The host's "input" channel is open; a DataChannelManager is current.
        std::function<bool()> inputChannelOpen;
        std::function<bool()> channelPresent;
        // The test tap of host-bound messages, copied; empty when none is set (then they go on
        // the input channel).
        std::function<OutgoingTap()> outgoingTap;
        // A message on the current manager's input channel; nothing without one.
        std::function<void(const json& message)> sendOnInputChannel;
        // A message on its reliable control channel (the input channel while that is closed).
        std::function<void(const json& message)> sendOnControlChannel;
        // The observer of the primary display's completed frames and the window's extra-display
        // frame slot, copied; empty when none is set.
        std::function<std::function<void(const FinalizedFrame& frame)>()> primaryFrameObserver;
        std::function<SubDisplayFrameSlot()> subDisplayFrameSlot;
        // The user is told (true) that the connection could not be secured, or (false) that it
        // is again; empty: nobody is told.
        std::function<void(bool unsecured)> mediaUnsecured;
        // Hands the route's rebuild (a message of kRebuildType) to the dispatch queue, behind
        // the host's messages waiting there; empty: no rebuild.
        std::function<void(const json& message)> redispatch;
        // Whether a "udp-endpoint" of the host waits on the dispatch queue; empty: none is
        // known to.
        std::function<bool()> announcementWaiting;
    };

    // The type of the rebuild's message on the dispatch queue: handleRebuild takes it, the
    // router never sees it.
    static constexpr const char* kRebuildType = "media-route-rebuild";
    // While the host's media stays unopened after a rebuild, the next comes this long after the
    // last, doubling each time up to the longest spacing, for as long as nothing opens.
    static constexpr int64_t kFirstRebuildSpacingMs = 2000;
    static constexpr int64_t kLongestRebuildSpacingMs = 30'000;

    // The STUN server asked is the program's own until connect() gives another.
    ViewerMediaPath(Stages stages, Hooks hooks, std::weak_ptr<Lifeline> alive, StunServer stunHost);
    ~ViewerMediaPath();
    ViewerMediaPath(const ViewerMediaPath&) = delete;
    ViewerMediaPath& operator=(const ViewerMediaPath&) = delete;

    // ---- per connection ----
    // The STUN server asked for the public address of the media socket; an empty host: none is
    // asked (loopback runs and tests), and the ack carries no public address.
    StunServer& stunHost() { return stunHost_; }
    // The transportEpoch of the last "udp-endpoint", echoed in the ack.
    std::atomic<int64_t>& transportEpoch() { return transportEpoch_; }
    // A new connection: no extra display waits for a topology keyframe, no rebuild of the last
    // connection's route is due, no key of the last connection waits for its route, and the
    // receiver forgets the last session's keys.
    void beginConnection();

    // ---- the host's control messages of the media path ----
    void handleUdpEndpoint(const json& message);
    // "media-key": the key of the route the host is moving to (the relay's), for the current
    // transport epoch. The receiver decides at once: a key it takes up is answered with
    // "media-key-ack" (the host sends nothing under the key before that), one it refuses with
    // "media-key-refused" (the same fields), and the key in force stays. A key of a later
    // epoch waits for that epoch's "udp-endpoint" (the latest one only).
    void handleMediaKey(const json& message);
    void handleRttUpdate(const json& message);
    // Binds a fresh socket, answers with "udp-endpoint-ack" and "udp-viewer-ready", starts the
    // receive thread, the relay bind, the hole punches and the congestion report, and asks for
    // a keyframe.
    void startUdpReceiver(const std::string& hostLocalAddress, int hostLocalPort, const std::string& hostPublicAddress,
                          int hostPublicPort, const std::optional<MediaKey>& key);
    // disconnect's stop group of the media socket: the relay bind, the receive thread, the socket.
    // Waits for a set-up running on another thread, and stops what it started.
    void stopUdpReceiver();

    // ---- host-bound messages ----
    // Whether a host-bound media message can go out now (a channel, or the test tap, and the
    // input channel open).
    bool hostChannelReady() const;
    void sendToHost(const json& message);
    // A message the session's set-up depends on (the endpoint report, the receiver's
    // readiness): on the reliable channel, so that no loss can leave the stream without a route.
    void sendSetupToHost(const json& message);
    // Asks the host to resend shards of one frame; displayIndex -1 is the primary display.
    void sendNack(uint16_t frameSeq, const std::vector<int>& dataIndices, const std::vector<int>& fecIndices,
                  int displayIndex);
    // The display-less legacy keyframe request.
    void requestKeyframe();
    // A keyframe request for one host display (-1: primary); no throttle here, callers and the
    // decoders' own limiters decide.
    void requestKeyframe(int displayIndex, const char* reason);
    // True while the decoder of that display still repairs a recovery keyframe.
    bool tryRecoveryIdrSuppressKeyframeRequest(int displayIndex, const char* reason);
    // The same, for a caller that already holds the decoders' lock (the receive thread, from a
    // decoder's own frame callback): the lock is not recursive.
    bool tryRecoveryIdrSuppressKeyframeRequestLocked(int displayIndex, const char* reason);
    // Extra-display frames that found no window to take them (logged once per display).
    uint64_t unroutedSubDisplayFrames() const { return unroutedSubFrames_.load(); }

    // The receiver's report that the host's datagrams do not open (true) or open again (false),
    // on the receive thread. Without a picture meanwhile the user hears that the connection
    // could not be secured, and the route is built again: at once, then, while nothing opens,
    // again after kFirstRebuildSpacingMs, doubling up to kLongestRebuildSpacingMs. A rebuild
    // binds a fresh socket for the host's last announcement under the key in force (the relay's
    // when it re-keyed, never the announcement's again) and carries the epoch it was made for.
    void onUnopenable(bool unopenable);
    // The rebuild's message, on the dispatch thread: true when `message` is one (handled or
    // dropped), false for any other. Dropped when it is not the rebuild due, the media opened
    // meanwhile, the epoch moved on or a "udp-endpoint" waits (which sets the route up anyway).
    bool handleRebuild(const json& message);

    // ---- the decoders' reports (receive thread, decoder lock held) ----
    void onPrimaryFrame(FinalizedFrame&& frame);
    void onPrimaryKeyframeNeeded();
    void onPrimaryBreak(const RefChainBreakInfo& info, bool first);
    // A datagram's header carrying the host's wall clock: the jitter, the time echo and the
    // glass-to-glass pairing.
    void onWallClockHeader(const MediaPacketHeader& header);
    void onWallClock(uint64_t hostWallMs);
    // An extra display's decoder's callbacks, named by its logical id.
    FecDecoder::Config subDisplayFecConfig(uint8_t logicalId);
    // Host display index of a logical display, -1 while unmapped.
    int resolveLogicalToPhysical(uint8_t logicalId) const;

private:
    // The stop group, with receiverMutex_ held.
    void stopUdpReceiverLocked();

    Stages stages_;
    const Hooks hooks_;
    const std::weak_ptr<Lifeline> alive_;
    StunServer stunHost_;
    std::atomic<int64_t> transportEpoch_{0};
    // Held across a set-up of the media socket and across its stop group.
    std::mutex receiverMutex_;
    // Round-trip estimate from "rtt-update", copied into every decoder.
    std::atomic<double> smoothedRttMs_{0.0};
    std::atomic<uint64_t> unroutedSubFrames_{0};
    std::atomic<uint8_t> unroutedLogged_{0};  // one bit per logical display
    // Under routeMutex_: a "media-key" for an epoch whose "udp-endpoint" is still to come (one,
    // the latest); the last "udp-endpoint" and the key in force (its own, or the relay's that
    // followed), for a rebuild of the route; and the rebuilds of the present stretch of media
    // that does not open.
    std::mutex routeMutex_;
    std::optional<json> heldMediaKey_;
    std::optional<json> lastUdpEndpoint_;
    std::optional<MediaKey> keyInForce_;
    struct Rebuilds {
        bool unopened = false;   // reported unopenable, and nothing opened since
        int made = 0;            // rebuilds of this stretch
        uint64_t due = 0;        // the rebuild waiting on the dispatch queue (0: none)
        uint64_t serial = 0;     // the last rebuild's number
        platform::TimerHandle next;  // the next one while nothing opens
        uint64_t timer = 0;      // the number of the timer in `next`
    } rebuilds_;
    // Under routeMutex_: the next rebuild, to the dispatch queue now; its successor's timer.
    std::optional<json> takeRebuildLocked();
    void scheduleRebuildLocked();
    void rebuildDue(uint64_t timer);
    // The stretch ends: nothing more is due.
    void endRebuildsLocked();
    // Steady ms of the last completed primary frame (0: none yet), and whether the user was told
    // the connection could not be secured.
    std::atomic<int64_t> lastPrimaryFrameMs_{0};
    std::atomic<bool> unsecuredShown_{false};
};

}  // namespace quorvin::viewer
