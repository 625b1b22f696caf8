// The host's per-viewer media sender: a thread that cuts each encoded frame into 1432-byte
// datagrams with Reed-Solomon parity, paces them over the link rate and the frame's time
// budget, keeps them for retransmission and interleaves NACK repairs and audio.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/fec_codec.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"
#include "transport/sent_frame_cache.h"

namespace quorvin {

// QUORVIN_RECOVERY_IDR_TRANSPORT_V2: priority transport and pinning of recovery keyframes.
// Read on each call; off only for exactly "0", "false" or "off".
bool recoveryIdrTransportV2Enabled();
// QUORVIN_RECOVERY_IDR_PRIORITY: lets the frame tick mark recovery keyframes as priority
// frames. Same parse; read once (again after a test's switch override changes).
bool recoveryIdrPriorityEnabled();

namespace frame_lifecycle {
// Unset or empty: `defaultValue`; "0" or a first letter F, f, N or n: false; else true.
bool envBool(const char* name, bool defaultValue);
// strtol / strtod, clamped to [lo, hi]; unset, empty or non-numeric gives `defaultValue`.
long envInt(const char* name, long defaultValue, long lo, long hi);
double envDouble(const char* name, double defaultValue, double lo, double hi);

// QUORVIN_FRAME_LIFECYCLE_TRACE (off by default), read once.
bool enabled();
// With the trace on: keyframes, frames of at least the large-bytes threshold, frames whose
// dirty fraction (dirty / 10000) reaches the minimum.
bool shouldTraceFrame(uint32_t bytes, bool isKeyframe, uint32_t dirty);
// shouldTraceFrame, or a queue age / send time past its threshold (these two even with the
// trace off).
bool shouldTraceSender(uint32_t bytes, bool isKeyframe, uint32_t dirty, int64_t queueAgeMs, uint32_t sendUs);
}  // namespace frame_lifecycle

// The sender's environment switches, read once per process. Senders take a copy at
// construction so a test can run one with other values.
struct FrameSenderSwitches {
    bool strictWanDeadlinePacing = false;       // QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING
    uint32_t strictWanDeadlineRatioPercent = 85;  // QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT
    bool legacyLargePFrameFullFec = false;      // QUORVIN_LEGACY_LARGE_PFRAME_FULL_FEC
    bool nackPrecacheLargePFrame = true;        // QUORVIN_NACK_PRECACHE_LARGE_PFRAME
    bool transportV2 = true;                    // QUORVIN_RECOVERY_IDR_TRANSPORT_V2
    bool logSenderPacing = false;               // QUORVIN_LOG_SENDER_PACING
    uint16_t debugStartFrameSeq = 0;            // QUORVIN_DEBUG_START_FRAMESEQ (0: unset)

    static const FrameSenderSwitches& fromEnvironment();
    // The same parse from a getenv-shaped lookup.
    static FrameSenderSwitches parse(const std::function<const char*(const char*)>& lookup);
};

// How the sender leaves a bandwidth probe.
enum class ProbeExitMode : uint8_t {
    KeepLatest = 0,     // keep only the newest pending frame
    Drain = 1,          // keep everything
    ForceRecovery = 2,  // drop everything and ask for a keyframe
};

// ---- Pure decisions of the send path ------------------------------------------------------

// Link rates below this would stretch one frame's pacing over seconds; also keeps a zero grant
// from dividing by zero.
inline constexpr uint32_t kMinLinkBitrateBps = 1000;
inline uint32_t clampLinkBitrate(uint32_t bps) { return bps < kMinLinkBitrateBps ? kMinLinkBitrateBps : bps; }

// The wire-time budget of one frame in µs (0: no deadline pacing). `mode` -1 unset (the strict
// switch decides, with the switch's ratio), 0 off, 1 on (`ratioPercent`, or the switch's ratio
// when 0); the ratio is clamped to 50..85; fps 0 counts as 60.
uint32_t frameBudgetUs(int32_t mode, uint32_t ratioPercent, uint32_t fps, const FrameSenderSwitches& switches);

// The pacing plan of one frame, also reported in the logs.
struct FecPacingConfig {
    uint32_t frameBudgetUs = 0;
    uint32_t packets = 0;        // k + m
    double wireBudgetUs = 0;     // n datagrams at the link rate
    double interPacketUs = 0;    // 0: not paced
    bool capped = false;         // the frame budget cut the wire time
    uint16_t frameSeq = 0;
    uint32_t dataPkts = 0;
    uint32_t fecPkts = 0;
    bool priority = false;
};
// Spreads n datagrams evenly over the smaller of the wire time and the budget (when non-zero).
FecPacingConfig planPacing(uint32_t packets, uint32_t linkBitrateBps, uint32_t frameBudgetUs);

// What the pass sends ahead of the next frame.
struct PreDrainPlan {
    int repairBudget = 0;  // datagrams of the priority (recovery repair) queue
    int nackBudget = 0;    // datagrams of the retransmit queue
    bool trickle = false;  // every NACK datagram twice, 250 µs apart
    bool runs() const { return repairBudget > 0 || nackBudget > 0; }
};
PreDrainPlan planPreDrain(bool blocked, bool frontKey, bool transportV2, size_t priorityQueued,
                          size_t retransmitQueued);

// Opens the non-blocking IPv4 UDP socket of one viewer target, bound to any address and a port
// the system picks (written to `localPort`), with a 4 MiB send buffer and the AF41 traffic
// class (both best effort). Returns the descriptor, or -1 when creating or binding fails.
int openMediaSocket(uint16_t* localPort);

// Whether an IPv4 destination may receive media: a non-zero port and a unicast address outside
// 0.0.0.0/8 ("this network"), 224.0.0.0/4 (multicast) and 240.0.0.0/4 (reserved, including the
// limited broadcast 255.255.255.255).
bool isUsableMediaDestination(const sockaddr_in& address);

// ---- Per-target send state ----------------------------------------------------------------

// One media socket descriptor, closed when the last target sending on it lets go: the
// session's extra displays send from the main target's socket, whichever target goes first.
class SharedMediaSocket {
public:
    explicit SharedMediaSocket(int fd) noexcept : fd_(fd) {}
    ~SharedMediaSocket();
    SharedMediaSocket(const SharedMediaSocket&) = delete;
    SharedMediaSocket& operator=(const SharedMediaSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Shared by the capture engine's API threads (address, rates), the sender thread and the stats
// readers. Fields written by API threads are atomics; the destination is behind its own mutex;
// the sequence fields, the stamp counter and the rate-limit times belong to the sender thread.
struct UdpFecState {
    UdpFecState() = default;
    UdpFecState(const UdpFecState&) = delete;
    UdpFecState& operator=(const UdpFecState&) = delete;

    std::atomic<int> socket{-1};      // non-blocking UDP socket, -1 when closed
    bool ownsSocket = true;           // closed with the target (a socket with no shared owner)

    // Sends from now on through the shared socket `owner` (the old own or shared one is let go).
    // Called while nothing is sent: before the destination is set.
    void adoptSocket(std::shared_ptr<SharedMediaSocket> owner);
    // The shared owner of the socket, made on first call from a socket this state owns; null
    // when there is no socket.
    std::shared_ptr<SharedMediaSocket> shareSocket();
    // Closes (or lets go of) the socket: -1 afterwards.
    void releaseSocket();

    // The viewer's address. Refuses (logs, returns false, keeps the old one) an unparsable,
    // zero-port, unspecified, broadcast or multicast destination.
    bool setDestination(const sockaddr_in& address);
    bool setDestination(const char* ipv4Text, uint16_t port);
    void clearDestination();
    sockaddr_in destination() const;
    uint16_t destinationPortNetworkOrder() const;  // 0 while none is set
    std::atomic<bool> hasDestination{false};       // without it nothing is sent

    // The route's sending side (transport/media_seal.h). Every datagram but the 4-byte NAT
    // keepalive goes out sealed under it, and none goes out while there is none: a target is
    // keyed before it is aimed, and there is no plain fallback. Set by API threads; every
    // sending thread keeps a TargetSealer of its own, made again when the key changes.
    void setSealing(std::shared_ptr<SealingKey> key);
    std::shared_ptr<SealingKey> sealing() const;
    uint64_t sealingGeneration() const { return sealingGeneration_.load(std::memory_order_acquire); }
    std::atomic<uint64_t> unsealedDrops{0};        // datagrams held back for want of a key

    uint16_t nextFrameSeq = 0;                     // sender thread
    std::atomic<uint64_t> framesSequenced{0};
    std::atomic<uint8_t> displayId{0};             // logical display 0..3, flags bits 6-7

    void setLinkBitrate(uint32_t bps) { linkBitrateBps.store(clampLinkBitrate(bps), std::memory_order_relaxed); }
    std::atomic<uint32_t> linkBitrateBps{1'000'000'000};  // use setLinkBitrate
    std::atomic<uint32_t> fecPercent{33};
    std::atomic<uint32_t> fps{30};
    std::atomic<int32_t> deadlinePacingMode{-1};   // -1 unset, 0 off, 1 on
    std::atomic<uint32_t> deadlinePacingRatioPercent{0};

    uint32_t dataDatagramCount = 0;                // sender thread: data datagrams since the last stamp
    std::atomic<uint32_t> largePFrameCount{0};
    int64_t lastOversizeLogMs = 0;                 // sender thread

    std::atomic<bool> probeActive{false};          // set by the host's probe while it owns the link
    std::atomic<bool> keyframeNeeded{false};       // raised here, consumed by the frame tick

    std::atomic<uint32_t> wouldBlockStreak{0};
    std::atomic<uint32_t> wouldBlockStreakPeak{0};
    uint32_t consecutiveErrorFrames = 0;           // sender thread
    int64_t errorBurstStartMs = 0;                 // sender thread
    std::atomic<int64_t> lastQueueAgeMs{0};
    std::atomic<int64_t> lastKeyframeSentMs{0};    // steady ms when the last keyframe went out

    // The latest recovery keyframe (frame sequence, steady ms), kept by the cache.
    uint16_t lastRecoveryKeyframeSeq() const { return cache.lastRecoveryKeyframeSeq.load(); }
    int64_t lastRecoveryKeyframeMs() const { return cache.lastRecoveryKeyframeMs.load(); }

    SentFrameCache cache;

    // Cumulative totals (never reset, except the peaks the destructive snapshot clears).
    std::atomic<uint64_t> datagramsSent{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> framesSent{0};
    std::atomic<uint32_t> sendErrors{0};
    std::atomic<uint32_t> retriesOk{0};
    std::atomic<uint64_t> dataBytes{0};
    std::atomic<uint64_t> parityBytes{0};
    std::atomic<uint64_t> retransmitBytes{0};
    std::atomic<uint64_t> retransmitPackets{0};
    std::atomic<uint32_t> framesQueued{0};
    std::atomic<uint32_t> preDrainEvents{0};
    std::atomic<uint32_t> preDrainPackets{0};
    std::atomic<uint64_t> preDrainUsTotal{0};
    std::atomic<uint32_t> preDrainUsPeak{0};
    std::atomic<uint64_t> queueWaitMsTotal{0};
    std::atomic<uint32_t> queueWaitSamples{0};
    std::atomic<uint32_t> queueWaitMsPeak{0};
    std::atomic<uint64_t> sendUsTotal{0};
    std::atomic<uint32_t> sendUsPeak{0};
    std::atomic<uint64_t> sendUsCount{0};
    std::atomic<uint64_t> windowBytes{0};          // bytes of the current one-second window
    std::atomic<int64_t> windowStartMs{0};
    std::atomic<uint64_t> peakWindowBytes{0};

private:
    mutable std::mutex destinationMutex_;  // guards destination_
    sockaddr_in destination_{};
    mutable std::mutex sealingMutex_;  // guards sealing_
    std::shared_ptr<SealingKey> sealing_;
    std::atomic<uint64_t> sealingGeneration_{0};
    std::mutex socketOwnerMutex_;  // guards socketOwner_ and ownsSocket
    std::shared_ptr<SharedMediaSocket> socketOwner_;
};

// One sending thread's sealer for a target: follows the target's key (a new key makes a new
// cipher context, the only allocation) and seals into a buffer of its own.
class TargetSealer {
public:
    explicit TargetSealer(SealStream stream) : stream_(stream) {}
    // The sealed datagram, valid until the next call; empty when the target has no key (and the
    // datagram must not go out) or sealing failed. Either way counted in unsealedDrops.
    std::span<const uint8_t> seal(UdpFecState& state, std::span<const uint8_t> plain);

private:
    SealStream stream_;
    SealStream sealerStream_{};  // the stream sealer_ seals on
    uint64_t heldBack_ = 0;      // datagrams held back under the current key (logged once)
    uint64_t generation_ = 0;
    std::unique_ptr<MediaSealer> sealer_;
    std::array<uint8_t, kMaxMediaDatagramBytes + kSealOverheadBytes> buffer_{};
};

// ---- Per-frame bookkeeping (sender thread) ------------------------------------------------

// Adds one frame's wire bytes, sent by `doneMs`, to the one-second byte window: a frame at least
// 1000 ms after the window opened (or the first frame) closes it, keeping its total as the peak
// when larger, and opens the next with its own bytes.
void rollSendWindow(UdpFecState& st, int64_t doneMs, uint64_t bytes);
// Follows runs of frames with failed sends: a frame that lost at least half of its `packets`
// asks for a keyframe; the first clean frame after a run logs the run and ends it.
void trackSendErrorBurst(UdpFecState& st, uint32_t errors, uint32_t packets, int64_t doneMs);

// ---- The sender ---------------------------------------------------------------------------

// One queued frame.
struct PendingFrame {
    std::vector<uint8_t> bytes;
    bool isKeyframe = false;
    uint16_t width = 0;
    uint16_t height = 0;
    double encodeTimeMs = 0;  // media clock when the encoder returned it
    uint8_t flags = 0;        // ORed into the datagram flags
    int64_t enqueueMs = 0;    // steady clock
    uint64_t contentSeq = 0;
    uint64_t sourceTick = 0;
    uint32_t dirty = 0;       // dirty fraction x 10000
    uint32_t qp = 0;          // x 100
    uint8_t rfMode = 0;       // 1 motion, otherwise stable
    int64_t encodeDoneMs = 0; // 0 when unknown
    bool priority = false;    // a recovery keyframe taking the priority transport
    int64_t captureNs = 0;    // steady ns the source captured the picture at, as handed over (0 unknown)
};

// What the sender reports of a frame it put on the wire: its sequence (the frame id the viewer
// sees) with the capture time it was handed, so a measurement can pair the two. Never on the wire.
struct SentFrameNote {
    uint16_t frameSeq = 0;
    int64_t captureNs = 0;  // as given to queueFrame, unchanged (0 unknown)
    bool isKeyframe = false;
    uint32_t bytes = 0;
};

struct SenderSnapshot {
    uint32_t pendingFrames = 0, pendingAudio = 0, pendingRetransmit = 0, pendingPriorityRetransmit = 0;
    uint32_t droppedFrames = 0, probeBlocked = 0, slowSends = 0;
    uint32_t sendUsEma = 0, sendUsPeak = 0;
    uint64_t bytesSent = 0;
    uint32_t sendErrors = 0;
    uint32_t wouldBlockStreak = 0, wouldBlockStreakPeak = 0;
    uint32_t strictCancelsIgnored = 0;
    uint32_t framesQueued = 0;
    uint32_t preDrainEvents = 0, preDrainPackets = 0;
    uint64_t preDrainUsTotal = 0;
    uint32_t preDrainUsPeak = 0;
    uint32_t queueWaitMsPeak = 0;
    uint64_t queueWaitMsTotal = 0;
    uint32_t queueWaitSamples = 0;
    uint32_t oldestPendingAgeMs = 0;  // age of the oldest queued frame, 0 when none
    std::array<uint32_t, 4> admissionRejects{};
    std::array<uint32_t, 4> sendBuckets{};  // send time < 5 ms, < 20 ms, < 50 ms, longer
    uint32_t framesSent = 0, keyframesSent = 0, pFramesSent = 0;
    uint32_t retransmitDropped = 0;         // retransmissions dropped by the queue bound
    bool inFlight = false;
    uint32_t inFlightBytes = 0;
    bool inFlightKeyframe = false;
    uint32_t inFlightAgeMs = 0;
    uint32_t lastBytes = 0;
    bool lastKeyframe = false;
    uint32_t lastSendUs = 0;
    uint32_t lastQueueAgeMs = 0;
    int64_t lastDoneMs = 0;
};

// Thread contract: queueFrame (frame tick), enqueueAudio (audio capture), enqueueRetransmit
// (NACK handler), onProbeFinish (probe) and the snapshots (stats poller) may be called from any
// thread; start/stop from the owner only. `mutex_` guards the four queues, their byte counts and
// the in-flight and last-frame records, and is never held while sending, sleeping or encoding.
class AsyncFrameSender {
public:
    static constexpr size_t kMaxQueuedAudio = 5;
    // Retransmissions beyond this wait longer than a viewer waits for them (about 1400
    // datagrams: 17 ms at 1 Gbit/s, 0.8 s at 20 Mbit/s); the oldest are dropped first.
    static constexpr size_t kMaxRetransmitQueueBytes = 2 * 1024 * 1024;

    AsyncFrameSender();
    explicit AsyncFrameSender(const FrameSenderSwitches& switches);
    ~AsyncFrameSender();
    AsyncFrameSender(const AsyncFrameSender&) = delete;
    AsyncFrameSender& operator=(const AsyncFrameSender&) = delete;

    // Binds the state and starts the thread. Once.
    void start(UdpFecState* state);
    // Clears running, wakes and joins the thread. Idempotent; the state may be freed after.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Copies the frame and queues it; never drops. `flags` is ORed into every datagram's flags.
    // `captureNs` is the picture's capture time; it travels with the frame to the sent-frame note.
    void queueFrame(const uint8_t* data, size_t length, bool isKeyframe, int width, int height, double encodeTimeMs,
                    uint8_t flags = 0, bool priority = false, uint64_t contentSeq = 0, uint64_t sourceTick = 0,
                    uint32_t dirty = 0, uint32_t qp = 0, uint8_t rfMode = 0, int64_t encodeDoneMs = 0,
                    int64_t captureNs = 0);
    // Called on the sender thread after each frame went out (empty: none). The slot is copied under
    // its own mutex and called outside every lock of the sender; what it throws is swallowed.
    using SentFrameObserver = std::function<void(const SentFrameNote&)>;
    void setSentFrameObserver(SentFrameObserver observer);
    // A complete audio datagram; the oldest is dropped while 5 are queued.
    void enqueueAudio(std::vector<uint8_t> datagram);
    // Ready datagrams to resend; `priority` (with the transport switch on) takes the recovery
    // repair queue. Each queue is bounded by kMaxRetransmitQueueBytes (oldest dropped, counted).
    void enqueueRetransmit(std::vector<SentDatagram>&& datagrams, bool priority);
    // Counts retransmissions that were dropped before they reached a queue.
    void noteRetransmitDropped(size_t count) { retransmitDropped_.fetch_add(static_cast<uint32_t>(count)); }
    void onProbeFinish(ProbeExitMode mode);

    // Counters; the destructive form resets the four window peaks.
    SenderSnapshot snapshot();
    SenderSnapshot snapshotNonDestructive() const;

    const FrameSenderSwitches& switches() const { return switches_; }
    UdpFecState* state() const { return state_; }

    // Written by the frame tick: its four admission-rejection reasons.
    std::array<std::atomic<uint32_t>, 4> admissionRejects{};

    // Whether the frame tick should withhold the next frame from this sender, decided under the
    // queue lock so the in-flight record and the queue are seen together. A rejection counts
    // into admissionRejects[cause - 1].
    enum class AdmissionCause : uint8_t { Admit = 0, Probe = 1, YoungInFlight = 2, InFlightBacklog = 3, Backlog = 4 };
    AdmissionCause checkAdmission();
    static const char* admissionCauseName(AdmissionCause cause);

private:
    struct SendTally {
        uint32_t errors = 0;
        uint32_t retriesOk = 0;
        int lastErrno = 0;
    };
    // What one frame put on the wire.
    struct WireTotals {
        uint64_t datagrams = 0;
        uint64_t bytes = 0;
        uint64_t dataBytes = 0;
        uint64_t parityBytes = 0;
    };
    struct OutgoingFrame;  // one frame's plan and datagrams, passed along its steps

    void sendLoop();
    void logProbeExitIfEnded(bool& probeWasActive);  // mutex held
    void runPreDrain(std::unique_lock<std::mutex>& lock, const PreDrainPlan& plan, bool frontKey);
    // One frame, step by step: discard if a probe took the link, shard and parity counts,
    // sequence, parity, pacing plan and datagram template, pre-caching, the paced send, totals,
    // errors, cache, times and traces.
    void sendFrameWithPacing(PendingFrame& frame);
    bool discardIfProbeTookLink(const PendingFrame& frame, const OutgoingFrame& out);
    void startFrameClock(const PendingFrame& frame, OutgoingFrame& out);
    bool planShards(const PendingFrame& frame, OutgoingFrame& out);  // false: nothing to send
    void assignFrameSeq(OutgoingFrame& out);
    void planFrame(const PendingFrame& frame, OutgoingFrame& out);
    SentDatagram& buildDatagram(const PendingFrame& frame, OutgoingFrame& out, const fec::WireShard& shard);
    void precacheCostlyFrame(const PendingFrame& frame, OutgoingFrame& out);
    // Moves the frame's datagrams (as far as built) into the retransmission cache.
    void cacheSentFrame(const PendingFrame& frame, OutgoingFrame& out, int64_t atMs);
    WireTotals sendInWireOrder(const PendingFrame& frame, OutgoingFrame& out, SendTally& tally);
    void waitForSlot(int64_t targetUs);  // until the monotonic µs, a probe start or a stop
    void addWireTotals(const WireTotals& wire, int64_t sendStartUs);
    void noteSendErrors(const OutgoingFrame& out, const SendTally& tally, int64_t doneMs);
    void logPeriodicFrameLine(const OutgoingFrame& out, uint64_t datagrams, uint32_t errors);
    void traceFrameSend(const PendingFrame& frame, const OutgoingFrame& out, uint32_t sendUs, int64_t doneMs);
    void drainNackAndAudio();
    void sendKeepaliveIfIdle(int64_t& lastActivityMs);
    size_t sendQueuedAudio(SendTally& tally);  // takes the mutex per datagram
    // Sends to the target's destination as it is now; false when there is none or sending fails.
    bool sendDatagram(const uint8_t* data, size_t length, SendTally& tally);
    void accountRetransmit(size_t bytes);
    void recordFrameTimes(const PendingFrame& frame, uint32_t sendUs, int64_t nowMs);
    void noteSlowSend(const PendingFrame& frame, uint32_t sendUs, int64_t nowMs);
    void pushBounded(std::deque<SentDatagram>& queue, size_t& queueBytes, SentDatagram&& datagram);  // mutex held
    SenderSnapshot fillSnapshot() const;  // mutex held

    const FrameSenderSwitches switches_;
    UdpFecState* state_ = nullptr;
    TargetSealer sealer_{SealStream::Video};  // sender thread
    std::thread thread_;
    std::atomic<bool> running_{false};

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PendingFrame> pending_;
    std::deque<SentDatagram> retransmit_;
    std::deque<SentDatagram> priorityRetransmit_;
    std::deque<SentDatagram> audio_;
    size_t retransmitBytes_ = 0;
    size_t priorityRetransmitBytes_ = 0;

    // In-flight record (mutex_).
    std::atomic<bool> sending_{false};
    int64_t inFlightStartMs_ = 0;
    uint32_t inFlightBytes_ = 0;
    bool inFlightKeyframe_ = false;
    // Last-frame record (mutex_).
    uint32_t lastBytes_ = 0;
    bool lastKeyframe_ = false;
    uint32_t lastSendUs_ = 0;
    uint32_t lastQueueAgeMs_ = 0;
    int64_t lastDoneMs_ = 0;

    std::atomic<uint32_t> droppedFrames_{0};
    std::atomic<uint32_t> probeBlocked_{0};
    std::atomic<uint32_t> slowSends_{0};
    std::atomic<uint32_t> sendUsEma_{0};
    std::atomic<uint32_t> sendUsPeak_{0};
    std::atomic<uint32_t> strictCancelsIgnored_{0};
    std::atomic<uint32_t> retransmitDropped_{0};
    std::array<std::atomic<uint32_t>, 4> sendBuckets_{};
    std::atomic<uint32_t> framesSent_{0};
    std::atomic<uint32_t> keyframesSent_{0};
    std::atomic<uint32_t> pFramesSent_{0};

    int64_t startMs_ = 0;  // written by start() before the thread exists
    // Sender-thread only.
    uint32_t slowSendsSinceLog_ = 0;
    int64_t lastSlowPLogMs_ = 0;
    int64_t lastRepairDrainLogMs_ = 0;
    int64_t lastPreDrainLogMs_ = 0;
    int64_t lastPrecacheLogMs_ = 0;
    bool seededFrameSeq_ = false;

    std::mutex observerMutex_;  // guards observer_ only; taken with no other sender lock held
    SentFrameObserver observer_;
};

}  // namespace quorvin
