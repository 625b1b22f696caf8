// The per-target sender thread: sharding, parity, header stamping, pacing, the pre-drain of
// repairs and retransmissions, audio interleaving, probe hand-over and the sender's counters.
#include "transport/frame_sender.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include "base/logger.h"
#include "base/switches.h"
#include "base/clock.h"
#include "transport/fec_codec.h"
#include "transport/media_datagram.h"
#include "transport/udp_socket.h"

namespace quorvin {

namespace {

// ---- Environment parsing ------------------------------------------------------------------

// Recovery switches: off only for exactly "0", "false" or "off"; unset or empty is on.
bool parseRecoverySwitch(const char* v) { return switches::onUnlessOffWordOr(v, true); }

// Real monotonic microseconds. Pacing tracks the wire, so it never follows a test clock.
int64_t monoUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut to whole microseconds: 2 s and 3,500 ns give 2,000,003.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Zero and negative times return at once, so callers may pass a slot that is already past.
// 1,500,000 µs becomes 1 s and 500,000,000 ns. nanosleep() writes the unslept rest back into ts,
// so a signal resumes the sleep instead of restarting it.
void sleepUs(int64_t us) {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t nowMs() { return platform::clock().steadyMs(); }

// A failed exchange reloads cur, and the loop ends once the stored peak is at least value. With 40
// stored and two threads raising to 50 and 60, the result is 60 in either order; a plain load and
// store could leave 50.
void raisePeak(std::atomic<uint32_t>& peak, uint32_t value) {
    uint32_t cur = peak.load(std::memory_order_relaxed);
    while (value > cur && !peak.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

// Used for ages and durations taken as differences: a negative one reads as 0 instead of wrapping
// to about four billion, and one too large stays at the maximum.
uint32_t clampU32(int64_t v) {
    if (v < 0) return 0;
    if (v > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }
const char* rfName(uint8_t rfMode) { return rfMode == 1 ? "motion" : "stable"; }

// Sleeps in slices so a stop or a starting probe is noticed within one slice.
constexpr int64_t kPacingSleepSliceUs = 1000;
// Waiting in the kernel overshoots by tens of µs; sleep until this close and yield the rest.
constexpr int64_t kPacingSleepMarginUs = 50;
// A gap of up to 80 µs is spent yielding. A longer one sleeps until 50 µs before the slot, so a
// 300 µs gap sleeps about 250 µs and yields through the rest.
constexpr int64_t kPacingSleepThresholdUs = 80;
// Retransmissions are spread so a burst of repairs does not overrun the viewer's socket buffer.
constexpr int64_t kRetransmitGapUs = 200;
// The trickle copy follows late enough to miss a short loss burst that took the first.
constexpr int64_t kTrickleCopyGapUs = 250;
// NAT bindings for UDP commonly expire after 30 s; a punch every 15 s of silence keeps them.
constexpr int64_t kKeepaliveIdleMs = 15'000;
// The longest the loop waits without being notified. The idle check for the keepalive and the
// notice that a probe has ended depend on this timeout, since neither has to come with a wake-up.
constexpr auto kLoopWait = std::chrono::milliseconds(100);
// Pre-caching covers frames whose loss is expensive: keyframes and P-frames this large.
constexpr size_t kPrecacheLargeFrameBytes = 32768;
// A send slower than this is a frame that overran a 200 fps slot.
constexpr uint32_t kSlowSendUs = 5000;
constexpr int kMediaSocketSendBufferBytes = 4 * 1024 * 1024;

}  // namespace

// ---- Switches -----------------------------------------------------------------------------

bool recoveryIdrTransportV2Enabled() {
    return parseRecoverySwitch(switches::read({}, "QUORVIN_RECOVERY_IDR_TRANSPORT_V2"));
}

bool recoveryIdrPriorityEnabled() {
    // Read for every frame tick and recovery send.
    static const switches::CachedReading<bool> on(
        [] { return parseRecoverySwitch(switches::read({}, "QUORVIN_RECOVERY_IDR_PRIORITY")); });
    return on.get();
}

// Every switch is read through the one lookup; fromEnvironment() passes a null one. A value that
// is missing or out of range leaves the field at the default its struct declares.
FrameSenderSwitches FrameSenderSwitches::parse(const std::function<const char*(const char*)>& lookup) {
    using switches::optInUnlessLeadingZero;
    const auto get = [&lookup](const char* name) { return switches::read(lookup, name); };
    FrameSenderSwitches s;
    s.strictWanDeadlinePacing = optInUnlessLeadingZero(get("QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING"));
    const auto ratio = switches::wholeInteger(get("QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT"));
    // A ratio outside 50 to 85 is ignored, not clamped: 86 leaves the default in force instead of
    // becoming 85.
    if (ratio && *ratio >= 50 && *ratio <= 85) s.strictWanDeadlineRatioPercent = static_cast<uint32_t>(*ratio);
    s.legacyLargePFrameFullFec = optInUnlessLeadingZero(get("QUORVIN_LEGACY_LARGE_PFRAME_FULL_FEC"));
    s.nackPrecacheLargePFrame = switches::onUnlessLeadingZero(get("QUORVIN_NACK_PRECACHE_LARGE_PFRAME"));
    s.transportV2 = parseRecoverySwitch(get("QUORVIN_RECOVERY_IDR_TRANSPORT_V2"));
    s.logSenderPacing = optInUnlessLeadingZero(get("QUORVIN_LOG_SENDER_PACING"));
    const auto seed = switches::wholeInteger(get("QUORVIN_DEBUG_START_FRAMESEQ"));
    // Zero is refused because assignFrameSeq() takes it to mean that no seed was given.
    if (seed && *seed >= 1 && *seed <= 65535) s.debugStartFrameSeq = static_cast<uint16_t>(*seed);
    return s;
}

const FrameSenderSwitches& FrameSenderSwitches::fromEnvironment() {
    static const switches::CachedSnapshot<FrameSenderSwitches> s([] { return parse(nullptr); });
    return s.get();
}

namespace frame_lifecycle {

bool envBool(const char* name, bool defaultValue) {
    return switches::flag(switches::read({}, name), defaultValue, defaultValue, switches::OffWhen::FalseLike);
}

long envInt(const char* name, long defaultValue, long lo, long hi) {
    return static_cast<long>(
        switches::leadingInteger(switches::read({}, name), defaultValue, lo, hi, switches::Garbage::Fallback));
}

double envDouble(const char* name, double defaultValue, double lo, double hi) {
    return switches::leadingDecimal(switches::read({}, name), defaultValue, lo, hi, switches::Garbage::Fallback);
}

namespace {
// The member initializers do the reading, so constructing a Thresholds reads the four settings
// together and the cached snapshot holds one consistent set.
struct Thresholds {
    long largeBytes = envInt("QUORVIN_FRAME_LIFECYCLE_LARGE_BYTES", 20000, 4096, 1048576);
    double dirtyMin = envDouble("QUORVIN_FRAME_LIFECYCLE_DIRTY_MIN", 0.05, 0.0, 1.0);
    long queueAgeMs = envInt("QUORVIN_FRAME_LIFECYCLE_QAGE_MS", 30, 1, 10000);
    long slowUs = envInt("QUORVIN_FRAME_LIFECYCLE_SLOW_US", 20000, 1000, 10000000);
};
const Thresholds& thresholds() {
    // Read for every frame when the trace is on: kept, and read again when a test changes an
    // override.
    static const switches::CachedSnapshot<Thresholds> t([] { return Thresholds{}; });
    return t.get();
}
}  // namespace

bool enabled() {
    // Read for every frame sent.
    static const switches::CachedReading<bool> on([] { return envBool("QUORVIN_FRAME_LIFECYCLE_TRACE", false); });
    return on.get();
}

// Keyframes pass whatever their size. The dirty share arrives in ten-thousandths: 500 is 0.05,
// which just meets the default minimum. The thresholds are looked up only after the trace switch
// and the keyframe test.
bool shouldTraceFrame(uint32_t bytes, bool isKeyframe, uint32_t dirty) {
    if (!enabled()) return false;
    if (isKeyframe) return true;
    if (static_cast<long>(bytes) >= thresholds().largeBytes) return true;
    return static_cast<double>(dirty) / 10000.0 >= thresholds().dirtyMin;
}

bool shouldTraceSender(uint32_t bytes, bool isKeyframe, uint32_t dirty, int64_t queueAgeMs, uint32_t sendUs) {
    if (shouldTraceFrame(bytes, isKeyframe, dirty)) return true;
    if (queueAgeMs >= thresholds().queueAgeMs) return true;
    return static_cast<long>(sendUs) >= thresholds().slowUs;
}

}  // namespace frame_lifecycle

// ---- Pure decisions -----------------------------------------------------------------------

uint32_t frameBudgetUs(int32_t mode, uint32_t ratioPercent, uint32_t fps, const FrameSenderSwitches& switches) {
    // Mode 1 turns the deadline on for this target and uses its own ratio, or the process default
    // when that is 0. Mode -1 follows the process switch. Any other mode, or -1 with the switch
    // off, returns 0, which planPacing() reads as no budget.
    uint32_t ratio = 0;
    if (mode == 1) {
        ratio = ratioPercent != 0 ? ratioPercent : switches.strictWanDeadlineRatioPercent;
    } else if (mode == -1 && switches.strictWanDeadlinePacing) {
        ratio = switches.strictWanDeadlineRatioPercent;
    } else {
        return 0;
    }
    ratio = std::clamp<uint32_t>(ratio, 50, 85);
    const uint32_t effectiveFps = fps == 0 ? 60 : fps;
    // At 60 fps and 70 percent: 1,000,000 / 60 = 16,666 µs per frame, times 70 / 100 = 11,666 µs.
    // The division comes first, so the product is at most 85,000,000 and fits 32 bits. An unset
    // frame rate counts as 60.
    return (1'000'000 / effectiveFps) * ratio / 100;
}

// Spreads a frame over the time the link needs for it, or over the frame budget if that is
// shorter. A single datagram has no gap to plan, so the plan returns with no spacing worked out.
FecPacingConfig planPacing(uint32_t packets, uint32_t linkBitrateBps, uint32_t budgetUs) {
    FecPacingConfig plan;
    plan.frameBudgetUs = budgetUs;
    plan.packets = packets;
    if (packets < 2) return plan;
    const double bytesPerSecond = static_cast<double>(clampLinkBitrate(linkBitrateBps)) * 0.125;
    plan.wireBudgetUs = static_cast<double>(packets) * static_cast<double>(kVideoDatagramBytes) / bytesPerSecond * 1e6;
    double span = plan.wireBudgetUs;
    if (budgetUs != 0 && plan.wireBudgetUs > static_cast<double>(budgetUs)) {
        span = budgetUs;
        plan.capped = true;
    }
    // N datagrams have N - 1 gaps, the first leaving at slot 0 and the last at the end of the
    // span: 11 over 10,000 µs are 1,000 µs apart. If the wire needs 20,000 µs but the budget is
    // 11,666, the span is 11,666 and the frame leaves faster than the link rate.
    plan.interPacketUs = span / static_cast<double>(packets - 1);
    return plan;
}

PreDrainPlan planPreDrain(bool blocked, bool frontKey, bool transportV2, size_t priorityQueued,
                          size_t retransmitQueued) {
    // A blocked target sends nothing early. A keyframe at the front lets through at most 8
    // priority repairs and 1 ordinary one; otherwise up to 16 priority repairs go. Ordinary ones
    // then get 20 when 8 or more are queued, and 2 for 1 to 7, the latter only with transport V2.
    PreDrainPlan plan;
    if (blocked) return plan;
    if (transportV2 && priorityQueued > 0) plan.repairBudget = frontKey ? 8 : 16;
    if (frontKey) {
        if (transportV2 && retransmitQueued > 0) plan.nackBudget = 1;
    } else if (retransmitQueued > 7) {
        plan.nackBudget = 20;
    } else if (transportV2 && retransmitQueued >= 1) {
        plan.nackBudget = 2;
    }
    // Small budgets of 1 or 2 send each repair twice. The budget of 20 sends single copies, since
    // doubling a backlog would hold the next frame up even longer.
    plan.trickle = transportV2 && plan.nackBudget > 0 && plan.nackBudget < 3;
    return plan;
}

int openMediaSocket(uint16_t* localPort) {
    // A keyframe burst of a few hundred datagrams must fit without EAGAIN. AF41: interactive
    // video, so routers that honour DSCP queue it ahead of bulk traffic.
    UdpSocket socket = UdpSocket::open(
        {.sendBufferBytes = kMediaSocketSendBufferBytes, .interactiveTrafficClass = true});
    if (!socket.bindIpv4Any()) return -1;
    const auto port = socket.localPort();
    if (!port) return -1;
    if (localPort) *localPort = *port;
    return socket.release();
}

bool isUsableMediaDestination(const sockaddr_in& address) {
    if (address.sin_family != AF_INET || address.sin_port == 0) return false;
    const uint32_t ip = ntohl(address.sin_addr.s_addr);
    if ((ip & 0xFF000000u) == 0x00000000u) return false;  // 0.0.0.0/8: "this network", never a peer
    if ((ip & 0xF0000000u) == 0xE0000000u) return false;  // 224.0.0.0/4 multicast
    if ((ip & 0xF0000000u) == 0xF0000000u) return false;  // 240.0.0.0/4 reserved, and the broadcast
    return true;
}

// ---- UdpFecState --------------------------------------------------------------------------

SharedMediaSocket::~SharedMediaSocket() {
    // Runs when the last shared owner lets go, so the descriptor stays open while any target still
    // holds it.
    if (fd_ >= 0) ::close(fd_);
}

// The first call turns this state's own socket into a shared one, and later calls return the same
// owner. ownsSocket is cleared in that step, since otherwise both the state and the owner would
// close the descriptor. Null means there is no socket, or it is not this state's to share.
std::shared_ptr<SharedMediaSocket> UdpFecState::shareSocket() {
    std::lock_guard<std::mutex> lock(socketOwnerMutex_);
    if (socketOwner_) return socketOwner_;
    const int fd = socket.load();
    if (fd < 0 || !ownsSocket) return nullptr;
    socketOwner_ = std::make_shared<SharedMediaSocket>(fd);
    ownsSocket = false;
    return socketOwner_;
}

void UdpFecState::adoptSocket(std::shared_ptr<SharedMediaSocket> owner) {
    // Declared outside the locked block: if this is the last reference, the owner's destructor and
    // its close() run after the mutex has been released.
    std::shared_ptr<SharedMediaSocket> previous;
    int previousFd = -1;
    {
        std::lock_guard<std::mutex> lock(socketOwnerMutex_);
        previous = std::move(socketOwner_);
        // A socket that this state owned alone has no shared owner to close it, so its descriptor
        // is remembered and closed by hand below.
        if (!previous && ownsSocket) previousFd = socket.load();
        socketOwner_ = std::move(owner);
        ownsSocket = false;
        socket.store(socketOwner_ ? socketOwner_->fd() : -1);
    }
    if (previousFd >= 0 && (!socketOwner_ || previousFd != socketOwner_->fd())) ::close(previousFd);
}

void UdpFecState::releaseSocket() {
    std::shared_ptr<SharedMediaSocket> previous;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(socketOwnerMutex_);
        // The descriptor is withdrawn first, then the question is who closes it. With a shared
        // owner, dropping the reference is enough; a socket that was merely borrowed is left open;
        // one owned by this state alone is closed after the lock.
        fd = socket.exchange(-1);
        previous = std::move(socketOwner_);
        if (previous || !ownsSocket) fd = -1;
        ownsSocket = false;
    }
    if (fd >= 0) ::close(fd);
}

// A refused address leaves the previous destination and the flag as they were, so a bad update
// does not stop a working route.
bool UdpFecState::setDestination(const sockaddr_in& address) {
    if (!isUsableMediaDestination(address)) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
        Logger::log(LogLevel::Basic, "SENDER", "DEST-REFUSED addr=%s port=%u reason=not-unicast-or-no-port", text,
                    static_cast<unsigned>(ntohs(address.sin_port)));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(destinationMutex_);
        destination_ = address;
    }
    // The address is stored before the flag is raised with release order. A sender that reads the
    // flag with acquire order therefore finds an address behind it. clearDestination() goes the
    // other way round: flag down first, then the address wiped.
    hasDestination.store(true, std::memory_order_release);
    return true;
}

// inet_pton() takes dotted numeric text and resolves no names, so a host name is refused as
// unparsable. What parses still passes through the address checks of the other overload.
bool UdpFecState::setDestination(const char* ipv4Text, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!ipv4Text || inet_pton(AF_INET, ipv4Text, &address.sin_addr) != 1) {
        Logger::log(LogLevel::Basic, "SENDER", "DEST-REFUSED addr=%s port=%u reason=unparsable", ipv4Text ? ipv4Text : "(null)",
                    static_cast<unsigned>(port));
        return false;
    }
    return setDestination(address);
}

// Keys are compared by pointer. Setting the same key again leaves the generation alone, so the
// sealer keeps its context; a different pointer, null included, raises it and makes TargetSealer
// rebuild at its next datagram.
void UdpFecState::setSealing(std::shared_ptr<SealingKey> key) {
    std::lock_guard<std::mutex> lock(sealingMutex_);
    if (sealing_ == key) return;
    sealing_ = std::move(key);
    sealingGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<SealingKey> UdpFecState::sealing() const {
    std::lock_guard<std::mutex> lock(sealingMutex_);
    return sealing_;
}

// The returned span points into buffer_ and holds until the next call overwrites it. An empty span
// means the datagram was held back, and the caller must then send nothing.
std::span<const uint8_t> TargetSealer::seal(UdpFecState& state, std::span<const uint8_t> plain) {
    // Read before the key is fetched. If the key is replaced in between, the older number is what
    // gets recorded, so the next datagram notices the difference. Reading it afterwards could file
    // an old key under the new number.
    const uint64_t generation = state.sealingGeneration();
    // Each display's video is a stream of its own (its counter, its replay window at the viewer).
    const SealStream stream =
        stream_ == SealStream::Video ? videoStreamOf(state.displayId.load(std::memory_order_relaxed)) : stream_;
    if (generation != generation_ || stream != sealerStream_) {
        // The key changed under this sender (a new route, or none), or the target shows another
        // display now: the old context goes. The count of what was held back is the key's, over
        // every display shown under it: only a new key ends it.
        if (generation != generation_) {
            if (heldBack_ > 1) {
                Logger::log(LogLevel::Basic, "SENDER", "SEAL-HELD total=%llu under the key just replaced (last stream=%u)",
                            static_cast<unsigned long long>(heldBack_), static_cast<unsigned>(sealerStream_));
            }
            heldBack_ = 0;
        }
        // Dropped before the new key is looked up. With no key on the route, or if making the
        // sealer fails, sealer_ stays null and the datagrams that follow are held back until the
        // generation or the stream changes.
        sealer_.reset();
        generation_ = generation;
        sealerStream_ = stream;
        if (auto key = state.sealing()) {
            std::string why;
            sealer_ = MediaSealer::make(std::move(key), stream, &why);
            if (!sealer_) {
                // Nothing goes out plain: the route stays silent, and says why once per key.
                Logger::log(LogLevel::Basic, "SENDER", "SEAL-FAILED stream=%u reason=%s: the route sends nothing",
                            static_cast<unsigned>(stream), why.c_str());
            }
        }
    }
    // A missing sealer and a refusal by the sealer both give 0 and share the path below; the log
    // line tells them apart by whether sealer_ exists.
    const size_t n = sealer_ ? sealer_->seal(plain, buffer_) : 0;
    if (n == 0) {
        state.unsealedDrops.fetch_add(1, std::memory_order_relaxed);
        // Held back, never sent plain: one line for the first of each key (and the key's total
        // once it is replaced), so a silent route says why without a line per datagram.
        if (heldBack_++ == 0) {
            Logger::log(LogLevel::Basic, "SENDER",
                        "SEAL-HELD stream=%u reason=%s: the first datagram held back under this key (%llu on this "
                        "target so far)",
                        static_cast<unsigned>(stream),
                        !sealer_ ? "no media key for the route" : "refused by the sealer (too large or out of sequences)",
                        static_cast<unsigned long long>(state.unsealedDrops.load(std::memory_order_relaxed)));
        }
        return {};
    }
    return {buffer_.data(), n};
}

// The flag goes down first so that new datagrams stop at once. A sender that had already seen it
// raised may read the zeroed address, which is why sendDatagram() checks the address as well.
void UdpFecState::clearDestination() {
    hasDestination.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(destinationMutex_);
    destination_ = sockaddr_in{};
}

sockaddr_in UdpFecState::destination() const {
    std::lock_guard<std::mutex> lock(destinationMutex_);
    return destination_;
}

uint16_t UdpFecState::destinationPortNetworkOrder() const {
    std::lock_guard<std::mutex> lock(destinationMutex_);
    return destination_.sin_port;
}

// ---- AsyncFrameSender: API ----------------------------------------------------------------

AsyncFrameSender::AsyncFrameSender() : AsyncFrameSender(FrameSenderSwitches::fromEnvironment()) {}

AsyncFrameSender::AsyncFrameSender(const FrameSenderSwitches& switches) : switches_(switches) {}

// The thread uses this object's members, and destroying a joinable std::thread ends the process,
// so it is joined first.
AsyncFrameSender::~AsyncFrameSender() { stop(); }

// A null state or a second start is ignored. state_ is set before the thread exists, because
// sendLoop() uses it without checking. The state must outlive the thread.
void AsyncFrameSender::start(UdpFecState* state) {
    if (!state || thread_.joinable()) return;
    state_ = state;
    // Idle time counts from the start, not from whenever the thread first runs.
    startMs_ = nowMs();
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { sendLoop(); });
}

// running_ changes under mutex_ so that the sender cannot test its wait condition, miss the change
// and then sleep through the notification.
void AsyncFrameSender::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.store(false, std::memory_order_release);
    }
    cv_.notify_all();
    // A call made on the sender thread itself skips the join, since a thread cannot wait for its
    // own end; the loop then leaves at its next check of running().
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The bytes are copied, so the caller may reuse its buffer on return. Null data or zero length
// queues an empty frame, which planShards() later drops without using a sequence number. The queue
// has no limit here; checkAdmission() is where a caller learns that it should hold back.
void AsyncFrameSender::queueFrame(const uint8_t* data, size_t length, bool isKeyframe, int width, int height,
                                  double encodeTimeMs, uint8_t flags, bool priority, uint64_t contentSeq,
                                  uint64_t sourceTick, uint32_t dirty, uint32_t qp, uint8_t rfMode,
                                  int64_t encodeDoneMs, int64_t captureNs) {
    PendingFrame frame;
    if (data && length > 0) frame.bytes.assign(data, data + length);
    frame.isKeyframe = isKeyframe;
    // The header carries 16-bit dimensions: 70,000 becomes 65,535 and a negative width becomes 0,
    // instead of wrapping to an unrelated size.
    frame.width = static_cast<uint16_t>(std::clamp(width, 0, 65535));
    frame.height = static_cast<uint16_t>(std::clamp(height, 0, 65535));
    frame.encodeTimeMs = encodeTimeMs;
    frame.flags = flags;
    frame.contentSeq = contentSeq;
    frame.sourceTick = sourceTick;
    frame.dirty = dirty;
    frame.qp = qp;
    frame.rfMode = rfMode;
    frame.encodeDoneMs = encodeDoneMs;
    frame.captureNs = captureNs;
    frame.priority = priority;
    frame.enqueueMs = nowMs();
    const uint32_t bytes = clampU32(static_cast<int64_t>(length));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_) state_->framesQueued.fetch_add(1, std::memory_order_relaxed);
        pending_.push_back(std::move(frame));
        // A newer frame does not cut short the one being sent. The overlap is counted, and logged
        // if both hot-path switches are on.
        if (sending_.load(std::memory_order_relaxed)) {
            strictCancelsIgnored_.fetch_add(1, std::memory_order_relaxed);
            Logger& logger = Logger::instance();
            if (logger.logHotPath.load(std::memory_order_relaxed) && logger.logSenderEvent.load(std::memory_order_relaxed)) {
                Logger::log(LogLevel::Verbose, "SENDER", "STRICT-WAN-PACING-CANCEL ignored reason=new-frame inflight=1");
            }
        }
        if (frame_lifecycle::shouldTraceFrame(bytes, isKeyframe, dirty)) {
            Logger::log(LogLevel::Basic, "SENDER",
                        "FLT-QUEUE display=%u contentSeq=%llu sourceTick=%llu type=%s bytes=%u dirty=%.4f qp=%.2f rf=%s "
                        "qDepth=%zu",
                        state_ ? static_cast<unsigned>(state_->displayId.load()) : 0u,
                        static_cast<unsigned long long>(contentSeq), static_cast<unsigned long long>(sourceTick),
                        frameType(isKeyframe), bytes, dirty / 10000.0, qp / 100.0, rfName(rfMode), pending_.size());
        }
    }
    cv_.notify_one();
}

// The observer runs on the sender thread, from a copy taken under observerMutex_ and called
// outside it. A call to the previous observer may therefore still be running after this returns,
// so whatever it refers to must live that long.
void AsyncFrameSender::setSentFrameObserver(SentFrameObserver observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observer_ = std::move(observer);
}

// Audio is kept fresh rather than complete: at the limit the oldest datagram makes way for the new
// one, and the drop is not counted.
void AsyncFrameSender::enqueueAudio(std::vector<uint8_t> datagram) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (audio_.size() >= kMaxQueuedAudio) audio_.pop_front();
        audio_.push_back(std::move(datagram));
    }
    cv_.notify_one();
}

// The caller holds mutex_, and queueBytes must belong to this queue. With a cap of 100 bytes and
// 60 + 30 queued, adding 40 makes 130, so the 60 goes and 70 remain. The newest datagram stays
// even if it exceeds the cap alone.
void AsyncFrameSender::pushBounded(std::deque<SentDatagram>& queue, size_t& queueBytes, SentDatagram&& datagram) {
    queueBytes += datagram.size();
    queue.push_back(std::move(datagram));
    while (queueBytes > kMaxRetransmitQueueBytes && queue.size() > 1) {
        queueBytes -= queue.front().size();
        queue.pop_front();
        retransmitDropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void AsyncFrameSender::enqueueRetransmit(std::vector<SentDatagram>&& datagrams, bool priority) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without transport V2 the priority request is ignored and the repair joins the ordinary
        // queue, because planPreDrain() gives the priority queue no budget in that mode and it
        // would stay there.
        const bool toPriority = priority && switches_.transportV2;
        auto& queue = toPriority ? priorityRetransmit_ : retransmit_;
        size_t& bytes = toPriority ? priorityRetransmitBytes_ : retransmitBytes_;
        for (auto& d : datagrams) pushBounded(queue, bytes, std::move(d));
    }
    // The elements have been moved out; clearing leaves the caller an empty vector to fill again.
    datagrams.clear();
    cv_.notify_one();
}

// Decides what happens to the frames that piled up while the probe held the link. KeepLatest drops
// all but the newest, ForceRecovery drops everything and asks for a keyframe, and any other mode
// leaves the queue to be sent in order.
void AsyncFrameSender::onProbeFinish(ProbeExitMode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode == ProbeExitMode::KeepLatest) {
            uint32_t flushed = 0;
            bool idrRecovery = false;
            if (pending_.size() > 1) {
                // Five queued frames give four flushed and one kept. With one or none queued
                // nothing is lost, so no keyframe is asked for.
                flushed = static_cast<uint32_t>(pending_.size() - 1);
                pending_.erase(pending_.begin(), pending_.end() - 1);
                droppedFrames_.fetch_add(flushed, std::memory_order_relaxed);
                // Dropped P-frames break the reference chain unless a keyframe survives.
                if (!pending_.back().isKeyframe) {
                    idrRecovery = true;
                    if (state_) state_->keyframeNeeded.store(true);
                }
            }
            Logger::log(LogLevel::Basic, "SENDER", "PROBE-EXIT keep-latest flushed=%u idrRecovery=%d", flushed, idrRecovery ? 1 : 0);
        } else if (mode == ProbeExitMode::ForceRecovery) {
            const uint32_t flushed = static_cast<uint32_t>(pending_.size());
            pending_.clear();
            droppedFrames_.fetch_add(flushed, std::memory_order_relaxed);
            if (state_) state_->keyframeNeeded.store(true);
            Logger::log(LogLevel::Basic, "SENDER", "PROBE-EXIT force-recovery flushed=%u idrRecovery=1", flushed);
        }
    }
    cv_.notify_one();
}

// Tells the producer whether another frame would pile up. At 60 fps the budget is 1000 / 60 = 16
// ms: with one frame waiting, a send up to 16 ms old rejects the next as young; later, one waiting
// frame is tolerated and two are a backlog. When idle, two waiting frames are a backlog. A running
// probe rejects outright.
AsyncFrameSender::AdmissionCause AsyncFrameSender::checkAdmission() {
    AdmissionCause cause = AdmissionCause::Admit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t queued = pending_.size();
        if (state_ && state_->probeActive.load()) {
            cause = AdmissionCause::Probe;
        } else if (sending_.load() && queued >= 1) {
            const uint32_t f = state_ && state_->fps.load() ? state_->fps.load() : 30;
            const int64_t budgetMs = 1000 / f;
            if (inFlightStartMs_ == 0 || nowMs() - inFlightStartMs_ <= budgetMs) {
                cause = AdmissionCause::YoungInFlight;
            } else if (queued >= 2) {
                cause = AdmissionCause::InFlightBacklog;
            }
        } else if (!sending_.load() && queued > 1) {
            cause = AdmissionCause::Backlog;
        }
    }
    // Admit has no counter, so causes are stored one place lower. This relies on Admit being 0 and
    // on the order of the enumerators; a new cause needs a slot in the array and in the snapshot's
    // loop over four.
    if (cause != AdmissionCause::Admit) admissionRejects[static_cast<size_t>(cause) - 1].fetch_add(1);
    return cause;
}

const char* AsyncFrameSender::admissionCauseName(AdmissionCause cause) {
    switch (cause) {
        case AdmissionCause::Admit: return "admit";
        case AdmissionCause::Probe: return "probe";
        case AdmissionCause::YoungInFlight: return "young-inflight";
        case AdmissionCause::InFlightBacklog: return "inflight-backlog";
        case AdmissionCause::Backlog: return "backlog";
    }
    return "?";
}

// The caller must hold mutex_, which guards the queues and the in-flight and last-frame fields.
// The atomics are loaded one after another while the sender runs, so related counters can be a
// frame apart.
SenderSnapshot AsyncFrameSender::fillSnapshot() const {
    SenderSnapshot s;
    s.pendingFrames = static_cast<uint32_t>(pending_.size());
    s.pendingAudio = static_cast<uint32_t>(audio_.size());
    s.pendingRetransmit = static_cast<uint32_t>(retransmit_.size());
    s.pendingPriorityRetransmit = static_cast<uint32_t>(priorityRetransmit_.size());
    s.droppedFrames = droppedFrames_.load();
    s.probeBlocked = probeBlocked_.load();
    s.slowSends = slowSends_.load();
    s.sendUsEma = sendUsEma_.load();
    s.sendUsPeak = sendUsPeak_.load();
    s.strictCancelsIgnored = strictCancelsIgnored_.load();
    s.retransmitDropped = retransmitDropped_.load();
    for (size_t i = 0; i < 4; ++i) {
        s.admissionRejects[i] = admissionRejects[i].load();
        s.sendBuckets[i] = sendBuckets_[i].load();
    }
    s.framesSent = framesSent_.load();
    s.keyframesSent = keyframesSent_.load();
    s.pFramesSent = pFramesSent_.load();
    const int64_t now = nowMs();
    if (!pending_.empty()) s.oldestPendingAgeMs = clampU32(now - pending_.front().enqueueMs);
    s.inFlight = sending_.load();
    if (s.inFlight) {
        s.inFlightBytes = inFlightBytes_;
        s.inFlightKeyframe = inFlightKeyframe_;
        s.inFlightAgeMs = clampU32(now - inFlightStartMs_);
    }
    s.lastBytes = lastBytes_;
    s.lastKeyframe = lastKeyframe_;
    s.lastSendUs = lastSendUs_;
    s.lastQueueAgeMs = lastQueueAgeMs_;
    s.lastDoneMs = lastDoneMs_;
    if (state_) {
        const UdpFecState& st = *state_;
        s.bytesSent = st.bytesSent.load();
        s.sendErrors = st.sendErrors.load();
        s.wouldBlockStreak = st.wouldBlockStreak.load();
        s.wouldBlockStreakPeak = st.wouldBlockStreakPeak.load();
        s.framesQueued = st.framesQueued.load();
        s.preDrainEvents = st.preDrainEvents.load();
        s.preDrainPackets = st.preDrainPackets.load();
        s.preDrainUsTotal = st.preDrainUsTotal.load();
        s.preDrainUsPeak = st.preDrainUsPeak.load();
        s.queueWaitMsPeak = st.queueWaitMsPeak.load();
        s.queueWaitMsTotal = st.queueWaitMsTotal.load();
        s.queueWaitSamples = st.queueWaitSamples.load();
    }
    return s;
}

// Leaves the window peaks in place, so a side reader can look without shortening the window of
// whoever calls snapshot().
SenderSnapshot AsyncFrameSender::snapshotNonDestructive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fillSnapshot();
}

// Each call ends the peak window and starts a new one. Two periodic callers would split the peaks
// between them, so one reader should own this and the rest use the non-destructive form.
SenderSnapshot AsyncFrameSender::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    SenderSnapshot s = fillSnapshot();
    // Take and clear each window peak in one step so no raise between the two is lost.
    s.sendUsPeak = sendUsPeak_.exchange(0);
    if (state_) {
        s.wouldBlockStreakPeak = state_->wouldBlockStreakPeak.exchange(0);
        s.preDrainUsPeak = state_->preDrainUsPeak.exchange(0);
        s.queueWaitMsPeak = state_->queueWaitMsPeak.exchange(0);
    }
    return s;
}

// ---- AsyncFrameSender: the thread ---------------------------------------------------------

bool AsyncFrameSender::sendDatagram(const uint8_t* data, size_t length, SendTally& tally) {
    // False covers two outcomes: a datagram stopped here for want of a destination or a key, and
    // one the kernel refused. The second kind alone is added to tally.errors, so a silent route
    // does not look like a failing socket.
    UdpFecState& st = *state_;
    // The destination is read for every datagram: one cleared or moved while a frame (or a
    // batch of repairs) is under way takes effect at the next datagram. A cleared one reads as
    // all zeros, and 0.0.0.0 would be this host.
    if (!st.hasDestination.load(std::memory_order_acquire)) return false;
    const sockaddr_in to = st.destination();
    if (!isUsableMediaDestination(to)) return false;
    const int fd = st.socket.load(std::memory_order_relaxed);
    // Everything but the NAT keepalive goes sealed, and nothing goes without the route's key.
    if (length != kHolePunchBytes) {
        // Sealed once, before the first attempt: a retry below sends the same sealed bytes and
        // does not use up another sequence of the sealer.
        const auto sealed = sealer_.seal(st, {data, length});
        if (sealed.empty()) return false;
        data = sealed.data();
        length = sealed.size();
    }
    // An interrupted call is repeated at once. Any other failure returns with errno set, which the
    // caller reads straight away, before another call can change it.
    auto attempt = [&]() -> bool {
        for (;;) {
            ssize_t r = ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            if (r >= 0) return true;
            if (errno != EINTR) return false;
        }
    };
    if (attempt()) {
        st.wouldBlockStreak.store(0, std::memory_order_relaxed);
        return true;
    }
    tally.lastErrno = errno;
    if (tally.lastErrno == EAGAIN || tally.lastErrno == EWOULDBLOCK) {
        // The streak counts datagrams whose first attempt found the buffer full. Yielding gives
        // the kernel a moment to drain it, then one retry follows; success resets the streak, and
        // a second failure counts as an error instead of stalling the thread.
        raisePeak(st.wouldBlockStreakPeak, st.wouldBlockStreak.fetch_add(1, std::memory_order_relaxed) + 1);
        sched_yield();
        if (attempt()) {
            st.wouldBlockStreak.store(0, std::memory_order_relaxed);
            ++tally.retriesOk;
            return true;
        }
        tally.lastErrno = errno;
    }
    ++tally.errors;
    return false;
}

// The callers pass the size of the datagram before sealing, so these totals leave out what sealing
// adds on the wire.
void AsyncFrameSender::accountRetransmit(size_t bytes) {
    UdpFecState& st = *state_;
    st.retransmitBytes.fetch_add(bytes, std::memory_order_relaxed);
    st.retransmitPackets.fetch_add(1, std::memory_order_relaxed);
    st.bytesSent.fetch_add(bytes, std::memory_order_relaxed);
    st.datagramsSent.fetch_add(1, std::memory_order_relaxed);
}

// The lock covers just the pop, so enqueueAudio() does not wait for the socket. Audio that arrives
// during the loop goes out in the same pass. A datagram that fails is gone, and the returned count
// includes it.
size_t AsyncFrameSender::sendQueuedAudio(SendTally& tally) {
    size_t sent = 0;
    for (;;) {
        SentDatagram d;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (audio_.empty()) break;
            d = std::move(audio_.front());
            audio_.pop_front();
        }
        if (sendDatagram(d.data(), d.size(), tally)) {
            state_->bytesSent.fetch_add(d.size(), std::memory_order_relaxed);
            state_->datagramsSent.fetch_add(1, std::memory_order_relaxed);
        }
        ++sent;
    }
    return sent;
}

static void addTallyToTotals(UdpFecState& st, uint32_t errors, uint32_t retriesOk) {
    if (errors) st.sendErrors.fetch_add(errors, std::memory_order_relaxed);
    if (retriesOk) st.retriesOk.fetch_add(retriesOk, std::memory_order_relaxed);
}

// Needs mutex_ held for the queue. It compares the probe flag with its value at the previous pass,
// so a probe that starts and ends between two passes leaves no line.
void AsyncFrameSender::logProbeExitIfEnded(bool& probeWasActive) {
    const bool probeNow = state_->probeActive.load();
    if (probeWasActive && !probeNow) {
        long long oldestAge = -1;
        if (!pending_.empty()) oldestAge = std::max<int64_t>(0, nowMs() - pending_.front().enqueueMs);
        Logger::log(LogLevel::Basic, "SENDER",
                    "PROBE-EXIT queueDepth=%zu oldestQueuedAgeMs=%lld probeBlockedTotal=%u (strawman policy: <=100ms "
                    "drain, >100ms flush+IDR)",
                    pending_.size(), oldestAge, probeBlocked_.load());
    }
    probeWasActive = probeNow;
}

// Called with the lock held and returns with it held, but releases it while sending. The queues
// may have changed by then, so sendLoop() looks at pending_ and the probe flag afresh afterwards.
void AsyncFrameSender::runPreDrain(std::unique_lock<std::mutex>& lock, const PreDrainPlan& plan, bool frontKey) {
    lock.unlock();
    UdpFecState& st = *state_;
    const int64_t startUs = monoUs();
    SendTally tally;
    sendQueuedAudio(tally);

    // Takes one datagram per lock and keeps the byte count in step with pushBounded(); a missed
    // subtraction would make later repairs drop early.
    auto popFrom = [this](std::deque<SentDatagram>& queue, size_t& bytes, SentDatagram& out) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue.empty()) return false;
        out = std::move(queue.front());
        queue.pop_front();
        bytes -= out.size();
        return true;
    };
    auto sendCounted = [&](const SentDatagram& d) {
        if (sendDatagram(d.data(), d.size(), tally)) accountRetransmit(d.size());
    };

    uint32_t repairSent = 0;
    for (int i = 0; i < plan.repairBudget && running(); ++i) {
        SentDatagram d;
        if (!popFrom(priorityRetransmit_, priorityRetransmitBytes_, d)) break;
        // The gap precedes every datagram but the first, so a single repair costs no wait. A full
        // budget of 16 adds 15 gaps of 200 µs, 3 ms ahead of the waiting frame.
        if (i > 0) sleepUs(kRetransmitGapUs);
        sendCounted(d);
        ++repairSent;
    }
    uint32_t nackSent = 0;
    for (int i = 0; i < plan.nackBudget && running(); ++i) {
        SentDatagram d;
        if (!popFrom(retransmit_, retransmitBytes_, d)) break;
        if (i > 0) sleepUs(kRetransmitGapUs);
        sendCounted(d);
        // The copy counts in the retransmission totals when it is sent, while nackSent counts the
        // repair once. A budget of 2 sends four datagrams and spends 250 + 200 + 250 = 700 µs
        // waiting.
        if (plan.trickle) {
            sleepUs(kTrickleCopyGapUs);
            sendCounted(d);
        }
        ++nackSent;
    }
    addTallyToTotals(st, tally.errors, tally.retriesOk);

    const uint32_t us = clampU32(monoUs() - startUs);
    st.preDrainEvents.fetch_add(1, std::memory_order_relaxed);
    st.preDrainPackets.fetch_add(repairSent + nackSent, std::memory_order_relaxed);
    st.preDrainUsTotal.fetch_add(us, std::memory_order_relaxed);
    raisePeak(st.preDrainUsPeak, us);

    lock.lock();
    const int64_t now = nowMs();
    const unsigned display = st.displayId.load();
    if (repairSent > 0 && now - lastRepairDrainLogMs_ >= 1000) {
        lastRepairDrainLogMs_ = now;
        Logger::log(LogLevel::Basic, "SENDER",
                    "RECOVERY-IDR-REPAIR-DRAIN display=%u packets=%u budget=%d remaining=%zu us=%u beforeVideo=%d",
                    display, repairSent, plan.repairBudget, priorityRetransmit_.size(), us, frontKey ? 0 : 1);
    }
    if (nackSent > 0 && now - lastPreDrainLogMs_ >= 1000) {
        lastPreDrainLogMs_ = now;
        Logger::log(LogLevel::Basic, "SENDER",
                    "NACK-PRE-DRAIN display=%u packets=%u budget=%d remaining=%zu us=%u beforeVideo=1 "
                    "beforeKeyframe=%d trickle=%d copies=%d",
                    display, nackSent, plan.nackBudget, retransmit_.size(), us, frontKey ? 1 : 0, plan.trickle ? 1 : 0,
                    plan.trickle ? 2 : 1);
    }
}

// Each pass waits for work, sends a bounded batch of repairs, takes at most one frame, sends it
// unlocked, drains what it can of audio and repairs, and finally checks the keepalive. A stop
// leaves what is still queued unsent.
void AsyncFrameSender::sendLoop() {
    UdpFecState& st = *state_;
    pthread_setname_np(pthread_self(), "quorvin-sender");
    // Linux lets a sleeping thread wake up to 50 µs late by default, which is the whole margin
    // the pacing waits leave before their slot; 1 µs keeps the sleeps on time.
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    int64_t lastActivityMs = startMs_;
    bool probeWasActive = false;
    while (running()) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Queued repairs and audio wake the loop only when they can go out; otherwise a probe
        // or a missing destination would turn this wait into a spin.
        cv_.wait_for(lock, kLoopWait, [&] {
            if (!running()) return true;
            const bool probe = st.probeActive.load();
            const bool canSend = st.hasDestination.load() && !probe;
            if (canSend && (!retransmit_.empty() || !priorityRetransmit_.empty() || !audio_.empty())) return true;
            // A frame wakes the loop even without a destination. It is then taken and discarded by
            // sendFrameWithPacing(), so frames do not pile up for a target that has nowhere to
            // send.
            return !pending_.empty() && !probe;
        });
        if (!running()) break;
        logProbeExitIfEnded(probeWasActive);

        const bool blocked = !st.hasDestination.load() || st.probeActive.load();
        const bool frontKey = !pending_.empty() && pending_.front().isKeyframe;
        const PreDrainPlan plan = planPreDrain(blocked, frontKey, switches_.transportV2, priorityRetransmit_.size(),
                                               retransmit_.size());
        if (plan.runs()) runPreDrain(lock, plan, frontKey);

        std::optional<PendingFrame> frame;
        if (!pending_.empty()) {
            // Checked again because a probe may have begun since the wait, above all while the
            // pre-drain had the lock released. The frame stays queued, and onProbeFinish() settles
            // what becomes of it.
            if (st.probeActive.load()) {
                probeBlocked_.fetch_add(1, std::memory_order_relaxed);
            } else {
                frame.emplace(std::move(pending_.front()));
                pending_.pop_front();
                const int64_t now = nowMs();
                // Set in the same locked section that takes the frame off the queue, so
                // checkAdmission() cannot catch the frame in between, neither waiting nor in
                // flight, and admit one too many.
                sending_.store(true);
                inFlightStartMs_ = now;
                inFlightBytes_ = clampU32(static_cast<int64_t>(frame->bytes.size()));
                inFlightKeyframe_ = frame->isKeyframe;
                const uint32_t waitMs = clampU32(now - frame->enqueueMs);
                st.queueWaitMsTotal.fetch_add(waitMs, std::memory_order_relaxed);
                st.queueWaitSamples.fetch_add(1, std::memory_order_relaxed);
                raisePeak(st.queueWaitMsPeak, waitMs);
            }
        }
        // The frame is sent without the lock. Pacing can take most of a frame interval, and
        // producers must be able to queue frames, audio and repairs meanwhile.
        lock.unlock();

        if (frame) {
            try {
                sendFrameWithPacing(*frame);
            } catch (const std::exception& e) {
                // Out of memory for one frame's datagrams: that frame is lost, the stream is not.
                st.keyframeNeeded.store(true);
                Logger::log(LogLevel::Basic, "SENDER", "SEND-FRAME-FAILED bytes=%zu error=%s", frame->bytes.size(), e.what());
            }
            {
                // Reached after a failed send as well. If sending_ stayed set, checkAdmission()
                // would go on treating the lost frame as in flight.
                std::lock_guard<std::mutex> guard(mutex_);
                sending_.store(false);
                inFlightBytes_ = 0;
                inFlightKeyframe_ = false;
                inFlightStartMs_ = 0;
            }
            // Frames and keepalives move this time forward; repairs and audio do not. A target
            // that sends nothing but audio therefore still gets a punch every 15 s.
            lastActivityMs = nowMs();
        }
        drainNackAndAudio();
        sendKeepaliveIfIdle(lastActivityMs);
    }
}

// Runs after each pass, mostly for repairs that arrived during the send. It leaves the priority
// queue alone: a non-empty one wakes the loop, and runPreDrain() empties it within its budget.
void AsyncFrameSender::drainNackAndAudio() {
    UdpFecState& st = *state_;
    if (!st.hasDestination.load() || st.probeActive.load()) return;
    SendTally tally;
    sendQueuedAudio(tally);
    bool first = true;
    while (running()) {
        SentDatagram d;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (retransmit_.empty()) break;
            // After the first repair, a waiting frame goes ahead of the rest.
            if (!first && !pending_.empty()) break;
            d = std::move(retransmit_.front());
            retransmit_.pop_front();
            retransmitBytes_ -= d.size();
        }
        if (!first) sleepUs(kRetransmitGapUs);
        first = false;
        if (sendDatagram(d.data(), d.size(), tally)) accountRetransmit(d.size());
        // Asked after every datagram, so a probe that starts during the drain is disturbed by at
        // most the one being sent.
        if (st.probeActive.load()) break;
    }
    addTallyToTotals(st, tally.errors, tally.retriesOk);
}

// The activity time moves forward even if the punch fails, so a dead route is tried again after
// another 15 s and not on every pass of the loop.
void AsyncFrameSender::sendKeepaliveIfIdle(int64_t& lastActivityMs) {
    UdpFecState& st = *state_;
    const int64_t now = nowMs();
    if (now - lastActivityMs < kKeepaliveIdleMs) return;
    if (!st.hasDestination.load() || st.socket.load() < 0) return;
    SendTally tally;
    if (sendDatagram(kHolePunchDatagram.data(), kHolePunchDatagram.size(), tally)) {
        st.bytesSent.fetch_add(kHolePunchDatagram.size(), std::memory_order_relaxed);
        st.datagramsSent.fetch_add(1, std::memory_order_relaxed);
    }
    addTallyToTotals(st, tally.errors, tally.retriesOk);
    lastActivityMs = now;
}

void AsyncFrameSender::recordFrameTimes(const PendingFrame& frame, uint32_t sendUs, int64_t now) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastBytes_ = clampU32(static_cast<int64_t>(frame.bytes.size()));
        lastKeyframe_ = frame.isKeyframe;
        lastSendUs_ = sendUs;
        lastQueueAgeMs_ = clampU32(state_->lastQueueAgeMs.load());
        lastDoneMs_ = now;
    }
    const uint32_t ema = sendUsEma_.load(std::memory_order_relaxed);
    // Zero stands for no sample yet, so the first send time is taken whole instead of creeping up
    // from nothing. After that a new value weighs one tenth: an average of 10,000 µs and a send of
    // 20,000 give 11,000.
    sendUsEma_.store(ema == 0 ? sendUs : static_cast<uint32_t>(0.1 * sendUs + 0.9 * ema), std::memory_order_relaxed);
    raisePeak(sendUsPeak_, sendUs);
    framesSent_.fetch_add(1, std::memory_order_relaxed);
    (frame.isKeyframe ? keyframesSent_ : pFramesSent_).fetch_add(1, std::memory_order_relaxed);
    // The limits are exclusive: 4,999 µs falls in bucket 0 and 5,000 in bucket 1; from 50,000 up
    // everything is in bucket 3.
    const size_t bucket = sendUs < 5000 ? 0 : sendUs < 20000 ? 1 : sendUs < 50000 ? 2 : 3;
    sendBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
}

// A send of exactly 5,000 µs is not slow yet. Keyframes log every slow send, being rare and large;
// P-frame lines are held at least a second apart, and the counter of slow sends runs on
// regardless.
void AsyncFrameSender::noteSlowSend(const PendingFrame& frame, uint32_t sendUs, int64_t now) {
    if (sendUs <= kSlowSendUs) return;
    slowSends_.fetch_add(1, std::memory_order_relaxed);
    ++slowSendsSinceLog_;
    const unsigned bytes = clampU32(static_cast<int64_t>(frame.bytes.size()));
    const long us = static_cast<long>(sendUs);
    if (frame.isKeyframe) {
        Logger::log(LogLevel::Basic, "SENDER", "SLOW-SEND IDR %uB %ldus (%.1fms)", bytes, us, us / 1000.0);
        return;
    }
    const int64_t since = now - lastSlowPLogMs_;
    if (since >= 2000) {
        Logger::log(LogLevel::Basic, "SENDER", "SLOW-SEND P %uB %ldus (%.1fms) [1 in last 1s]", bytes, us, us / 1000.0);
        lastSlowPLogMs_ = now;
        slowSendsSinceLog_ = 1;
    } else if (since >= 1000) {
        Logger::log(LogLevel::Basic, "SENDER", "SLOW-SEND P %uB %ldus (%.1fms) [%u in last 1s]", bytes, us, us / 1000.0,
                    slowSendsSinceLog_);
        lastSlowPLogMs_ = now;
        slowSendsSinceLog_ = 0;
    }
}

// ---- Sending one frame --------------------------------------------------------------------

void rollSendWindow(UdpFecState& st, int64_t doneMs, uint64_t bytes) {
    // The window is closed by the first frame that finishes 1,000 ms or more after its start.
    // Begun at 5,000, a frame done at 5,900 adds to it, and one at 6,000 closes it and opens the
    // next with its own bytes. The peak thus lags until a later frame arrives.
    if (st.windowStartMs.load() == 0 || doneMs - st.windowStartMs.load() >= 1000) {
        const uint64_t windowBytes = st.windowBytes.load();
        if (windowBytes > st.peakWindowBytes.load()) st.peakWindowBytes.store(windowBytes);
        st.windowStartMs.store(doneMs);
        st.windowBytes.store(bytes);
    } else {
        st.windowBytes.fetch_add(bytes);
    }
}

void trackSendErrorBurst(UdpFecState& st, uint32_t errors, uint32_t packets, int64_t doneMs) {
    if (errors > 0) {
        // Half the datagrams lost is more than parity is trusted to repair, so a keyframe is
        // requested. The half is rounded down: with 21 datagrams 10 errors suffice, and with one
        // datagram a single error does.
        if (errors >= packets / 2) st.keyframeNeeded.store(true);
        ++st.consecutiveErrorFrames;
        // Kept from the first failing frame of the run, so the length logged when the run ends
        // covers all of it. Zero marks that no run is open.
        if (st.errorBurstStartMs == 0) st.errorBurstStartMs = doneMs;
    } else if (st.consecutiveErrorFrames > 0) {
        Logger::log(LogLevel::Basic, "FEC", "SEND-ERROR BURST ended: %u consecutive error frames over %lldms (total errors=%u)",
                    st.consecutiveErrorFrames, static_cast<long long>(doneMs - st.errorBurstStartMs),
                    st.sendErrors.load());
        st.consecutiveErrorFrames = 0;
        st.errorBurstStartMs = 0;
    }
}

// Everything the steps of one frame's send work out and hand on to the next.
struct AsyncFrameSender::OutgoingFrame {
    unsigned display = 0;        // logical display 0..3
    uint32_t frameBytes = 0;
    int64_t startMs = 0;         // steady ms when the send began
    int64_t queueAgeMs = 0;
    int64_t frameStartUs = 0;    // monotonic µs: the sender's whole time on the frame
    size_t k = 0;                // data datagrams
    int m = 0;                   // parity datagrams
    uint32_t packets = 0;        // k + m
    uint32_t budgetUs = 0;       // the frame's wire-time budget, 0: none
    uint16_t lastShardLen = 0;
    uint8_t baseFlags = 0;
    uint16_t frameSeq = 0;
    uint64_t ordinal = 0;
    std::vector<uint8_t> parity;
    uint64_t hash = 0;
    FecPacingConfig plan;
    int64_t sendStartUs = 0;     // monotonic µs: the wire time starts here
    int64_t pacingStartUs = 0;   // slot 0 of the pacing plan
    CachedFrame cached;          // the datagrams, as the cache keeps them
    MediaPacketHeader header;    // the fields every datagram of the frame shares
    std::vector<fec::WireShard> order;
    bool precache = false;       // datagrams built and cached before the first leaves
    bool inCache = false;        // in the cache (before its last datagram left, or precached)
};

// Runs on the sender thread without mutex_. The steps fill OutgoingFrame in order and later ones
// rely on earlier ones: parity needs the shard counts, the headers need the sequence number and
// hash, and pre-caching needs the wire order.
void AsyncFrameSender::sendFrameWithPacing(PendingFrame& frame) {
    UdpFecState& st = *state_;
    // Nothing to send to.
    if (!st.hasDestination.load()) return;
    if (!isUsableMediaDestination(st.destination())) return;
    OutgoingFrame out;
    out.display = st.displayId.load() & 0x3u;
    out.frameBytes = clampU32(static_cast<int64_t>(frame.bytes.size()));

    if (discardIfProbeTookLink(frame, out)) return;
    startFrameClock(frame, out);
    if (!planShards(frame, out)) return;
    // The number is taken once nothing can reject the frame any more. A frame dropped for a probe,
    // for being empty or for being oversized leaves no gap that the viewer would take for loss.
    assignFrameSeq(out);
    // Parity and hash are worked out before planFrame() starts the wire clock, so a slow encode
    // shows in the frame's total send time but does not use up pacing slots.
    out.parity = fec::encodeFrameParity(frame.bytes, out.m);
    out.hash = fec::fnv1a64(frame.bytes);
    planFrame(frame, out);
    precacheCostlyFrame(frame, out);

    SendTally tally;
    const WireTotals wire = sendInWireOrder(frame, out, tally);
    addWireTotals(wire, out.sendStartUs);
    const int64_t doneMs = nowMs();
    rollSendWindow(st, doneMs, wire.bytes);
    noteSendErrors(out, tally, doneMs);
    logPeriodicFrameLine(out, wire.datagrams, tally.errors);

    // A frame whose send ended early (no destination, stopping) goes into the cache as far as
    // it was built.
    if (!out.inCache) cacheSentFrame(frame, out, doneMs);
    if (frame.isKeyframe) st.lastKeyframeSentMs.store(doneMs);

    const uint32_t sendUs = clampU32(monoUs() - out.frameStartUs);
    recordFrameTimes(frame, sendUs, doneMs);
    traceFrameSend(frame, out, sendUs, doneMs);
    noteSlowSend(frame, sendUs, doneMs);

    SentFrameObserver observer;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        observer = observer_;
    }
    if (observer) {
        const SentFrameNote note{out.frameSeq, frame.captureNs, frame.isKeyframe, out.frameBytes};
        // What the observer throws stops here. Let through, a standard exception would be logged
        // by sendLoop() as a failed frame and cost a keyframe, and any other type would end the
        // thread and with it the process.
        try {
            observer(note);
        } catch (...) {
        }
    }
}

// True means the frame was dropped. The frames that follow may refer to it, so a keyframe is
// requested. No sequence number has been used at this point.
bool AsyncFrameSender::discardIfProbeTookLink(const PendingFrame& frame, const OutgoingFrame& out) {
    UdpFecState& st = *state_;
    // A probe took the link between taking the frame and now.
    if (!st.probeActive.load()) return false;
    st.keyframeNeeded.store(true);
    Logger::log(LogLevel::Basic, "SENDER", "PROBE-DISCARD %s %uB (race window, idrRecovery=1)", frameType(frame.isKeyframe),
                out.frameBytes);
    if (frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, "SENDER",
                    "FLT-SEND-SKIP display=%u contentSeq=%llu sourceTick=%llu type=%s bytes=%u reason=probe-active",
                    out.display, static_cast<unsigned long long>(frame.contentSeq),
                    static_cast<unsigned long long>(frame.sourceTick), frameType(frame.isKeyframe), out.frameBytes);
    }
    return true;
}

void AsyncFrameSender::startFrameClock(const PendingFrame& frame, OutgoingFrame& out) {
    out.startMs = nowMs();
    // An enqueue time of 0 means it is unknown and gives an age of 0 instead of the whole uptime;
    // a negative difference is also shown as 0.
    out.queueAgeMs = frame.enqueueMs == 0 ? 0 : std::max<int64_t>(0, out.startMs - frame.enqueueMs);
    state_->lastQueueAgeMs.store(out.queueAgeMs, std::memory_order_relaxed);
    out.frameStartUs = monoUs();
}

bool AsyncFrameSender::planShards(const PendingFrame& frame, OutgoingFrame& out) {
    UdpFecState& st = *state_;
    // An empty frame has no datagram; one beyond the 16-bit shard count cannot be described by
    // the header at all.
    const size_t k = fec::dataShardCount(frame.bytes.size());
    if (k == 0) return false;
    // k travels in a 16-bit header field. A count of 65,536 would be written as 0, so such a frame
    // is dropped and a keyframe requested instead.
    if (k > 0xFFFF) {
        st.keyframeNeeded.store(true);
        Logger::log(LogLevel::Basic, "FEC", "OVERSIZE-DROP display=%u bytes=%zu dataPkts=%zu reason=shard-count-limit", out.display,
                    frame.bytes.size(), k);
        return false;
    }
    const uint32_t budgetUs =
        frameBudgetUs(st.deadlinePacingMode.load(), st.deadlinePacingRatioPercent.load(), st.fps.load(), switches_);

    const uint32_t fecPct = st.fecPercent.load();
    const bool largeP = !frame.isKeyframe && frame.bytes.size() > fec::kLargePFrameBytes;
    const bool legacyFull = largeP && switches_.legacyLargePFrameFullFec;
    const int ratio = fec::parityRatio(static_cast<int>(fecPct), frame.isKeyframe, legacyFull);
    const int m = fec::parityCountForRatio(static_cast<int>(k), ratio);
    if (largeP && !switches_.legacyLargePFrameFullFec) {
        // The line appears for the first large P-frame and for each 64th after it: counts 1, 65,
        // 129.
        const uint32_t count = st.largePFrameCount.fetch_add(1) + 1;
        if (count % 64 == 1) {
            Logger::log(LogLevel::Basic, "FEC", "LARGE-P-FEC adaptive display=%u bytes=%u fecPct=%u parityRatio=%d legacy=0 count=%u",
                        out.display, out.frameBytes, fecPct, ratio, count);
        }
    }
    if (k >= static_cast<size_t>(fec::kMaxTotalShards) && out.startMs - st.lastOversizeLogMs >= 2000) {
        st.lastOversizeLogMs = out.startMs;
        Logger::log(LogLevel::Basic, "FEC", "OVERSIZE-NO-FEC display=%u bytes=%u dataPkts=%u reason=fec-packet-limit", out.display,
                    out.frameBytes, static_cast<unsigned>(k));
    }
    out.k = k;
    out.m = m;
    out.packets = static_cast<uint32_t>(k) + static_cast<uint32_t>(m);
    out.budgetUs = budgetUs;
    out.lastShardLen = fec::lastShardLength(frame.bytes.size());
    out.baseFlags = static_cast<uint8_t>(frame.flags | (frame.isKeyframe ? kMediaFlagKeyframe : 0) |
                                         (out.display << kMediaFlagDisplayShift));
    return true;
}

// The seed is applied once per sender, at its first frame, and afterwards the state's counter runs
// on. frameSeq wraps from 65,535 to 0, while the ordinal keeps counting so that frames sharing a
// number can be told apart.
void AsyncFrameSender::assignFrameSeq(OutgoingFrame& out) {
    UdpFecState& st = *state_;
    if (!seededFrameSeq_) {
        seededFrameSeq_ = true;
        if (switches_.debugStartFrameSeq != 0) {
            st.nextFrameSeq = switches_.debugStartFrameSeq;
            Logger::log(LogLevel::Basic, "SENDER", "DEBUG-SEED frameSeq=%u display=%u", static_cast<unsigned>(st.nextFrameSeq),
                        out.display);
        }
    }
    out.frameSeq = st.nextFrameSeq;
    st.nextFrameSeq = static_cast<uint16_t>(out.frameSeq + 1);
    out.ordinal = st.framesSequenced.fetch_add(1) + 1;
    // The ordinal rules out a stream whose very first frame is numbered 0, which is not a wrap.
    if (out.frameSeq == 0 && out.ordinal >= 2) {
        Logger::log(LogLevel::Basic, "SENDER", "FRAME-SEQ-WRAP raw=65535->0 ordinal=%llu display=%u",
                    static_cast<unsigned long long>(out.ordinal), out.display);
    }
}

// Works out the pacing and the fields shared by all headers, then fixes the order in which data
// and parity leave. The pacing clock starts here; precacheCostlyFrame() may move its start later,
// while sendStartUs stays.
void AsyncFrameSender::planFrame(const PendingFrame& frame, OutgoingFrame& out) {
    out.plan = planPacing(out.packets, state_->linkBitrateBps.load(), out.budgetUs);
    out.plan.frameSeq = out.frameSeq;
    out.plan.dataPkts = static_cast<uint32_t>(out.k);
    out.plan.fecPkts = static_cast<uint32_t>(out.m);
    out.plan.priority = frame.priority;
    out.sendStartUs = monoUs();
    out.pacingStartUs = out.sendStartUs;

    CachedFrame& cached = out.cached;
    // Both lists get their full length up front, because the wire order need not follow the index
    // and buildDatagram() writes straight to its slot.
    cached.dataPackets.resize(out.k);
    cached.parityPackets.resize(static_cast<size_t>(out.m));
    cached.isKeyframe = frame.isKeyframe;
    cached.frameBytes = out.frameBytes;
    cached.packetsSent = out.packets;
    cached.dataCount = static_cast<uint32_t>(out.k);
    cached.parityCount = static_cast<uint32_t>(out.m);
    cached.ordinal = out.ordinal;

    MediaPacketHeader& header = out.header;
    header.scheme = 0;
    header.k = static_cast<uint16_t>(out.k);
    header.m = static_cast<uint16_t>(out.m);
    header.width = frame.width;
    header.height = frame.height;
    header.encodeTimeMs = frame.encodeTimeMs;
    header.frameSeq = out.frameSeq;
    header.lastShardLen = out.lastShardLen;
    out.order = fec::shardWireOrder(static_cast<int>(out.k), out.m);
}

SentDatagram& AsyncFrameSender::buildDatagram(const PendingFrame& frame, OutgoingFrame& out,
                                              const fec::WireShard& shard) {
    // The reference points into out.cached and is good until cacheSentFrame() moves that away;
    // after the move no datagram may be built for this frame.
    SentDatagram& d = shard.parity ? out.cached.parityPackets[shard.index] : out.cached.dataPackets[shard.index];
    // Every video datagram has the same size. The zero fill pads a short final shard, so nothing
    // left over from an earlier use of the buffer goes out.
    d.assign(kVideoDatagramBytes, 0);
    MediaPacketHeader h = out.header;
    h.index = shard.index;
    h.flags = out.baseFlags;
    h.hashOrStamp = out.hash;
    const uint8_t* src = nullptr;
    size_t len = fec::kShardBytes;
    if (shard.parity) {
        h.flags |= kMediaFlagParity;
        src = out.parity.data() + static_cast<size_t>(shard.index) * fec::kShardBytes;
    } else {
        // Every 100th data datagram of the target carries the wall clock for the viewer's
        // one-way delay estimate; the counter runs across frames.
        UdpFecState& st = *state_;
        if (++st.dataDatagramCount >= 100) {
            st.dataDatagramCount = 0;
            h.flags |= kMediaFlagWallClock;
            h.hashOrStamp = static_cast<uint64_t>(platform::clock().wallMs());
        }
        // The last data shard may be shorter: for a frame of two full shards plus 10 bytes, index
        // 2 starts at twice the shard size and copies 10 bytes. The viewer learns the true length
        // from lastShardLen in the header.
        const size_t offset = static_cast<size_t>(shard.index) * fec::kShardBytes;
        src = frame.bytes.data() + offset;
        len = std::min(fec::kShardBytes, frame.bytes.size() - offset);
    }
    writeMediaHeader(h, std::span<uint8_t>(d.data(), kMediaHeaderBytes));
    std::memcpy(d.data() + kMediaHeaderBytes, src, len);
    return d;
}

// Moves the datagrams into the cache and leaves out.cached unusable. inCache guards against a
// second insertion, which would store an empty frame over the good one.
void AsyncFrameSender::cacheSentFrame(const PendingFrame& frame, OutgoingFrame& out, int64_t atMs) {
    state_->cache.insert(out.frameSeq, std::move(out.cached), frame.priority, switches_.transportV2, atMs,
                         static_cast<uint8_t>(out.display));
    out.inCache = true;
}

void AsyncFrameSender::precacheCostlyFrame(const PendingFrame& frame, OutgoingFrame& out) {
    // Frames whose loss costs most are in the cache before their first datagram leaves, so a
    // NACK racing the send still finds them.
    out.precache = switches_.transportV2 &&
                   (frame.priority || (switches_.nackPrecacheLargePFrame &&
                                       (frame.isKeyframe || frame.bytes.size() >= kPrecacheLargeFrameBytes)));
    // Other frames are built one datagram at a time as they leave, so they do not wait for the
    // whole frame to be copied.
    if (!out.precache) return;
    for (const auto& shard : out.order) buildDatagram(frame, out, shard);
    // Passed as a copy, unlike in cacheSentFrame(), because sendInWireOrder() still sends from
    // out.cached.
    state_->cache.insert(out.frameSeq, out.cached, frame.priority, switches_.transportV2, nowMs(),
                         static_cast<uint8_t>(out.display));
    out.inCache = true;
    if (!frame.priority && !frame.isKeyframe && frame.bytes.size() >= kPrecacheLargeFrameBytes &&
        out.startMs - lastPrecacheLogMs_ >= 1000) {
        lastPrecacheLogMs_ = out.startMs;
        Logger::log(LogLevel::Basic, "SENDER",
                    "NACK-PRECACHE display=%u seq=%u type=P bytes=%u dataPkts=%u fecPkts=%u reason=large-pframe",
                    out.display, static_cast<unsigned>(out.frameSeq), out.frameBytes, static_cast<unsigned>(out.k),
                    static_cast<unsigned>(out.m));
    }
    // A recovery keyframe's slots count from when it is cached, not from before the copying.
    if (frame.priority) out.pacingStartUs = monoUs();
}

// Sends the shards in their planned order and adds up what the socket accepted. A failed datagram
// does not end the frame, since parity or a retransmission may still make up for it. A cleared
// destination or a stop does.
AsyncFrameSender::WireTotals AsyncFrameSender::sendInWireOrder(const PendingFrame& frame, OutgoingFrame& out,
                                                               SendTally& tally) {
    UdpFecState& st = *state_;
    WireTotals wire;
    const uint32_t n = out.packets;
    for (uint32_t i = 0; i < n; ++i) {
        // A destination cleared mid-frame ends the frame: the rest has nowhere to go (the cache
        // still answers NACKs for it once a destination is back).
        if (!st.hasDestination.load(std::memory_order_acquire)) break;
        const fec::WireShard& shard = out.order[i];
        SentDatagram last;
        const SentDatagram* d =
            out.precache ? &(shard.parity ? out.cached.parityPackets[shard.index] : out.cached.dataPackets[shard.index])
                         : &buildDatagram(frame, out, shard);
        if (i + 1 == n && !out.inCache) {
            // The frame is in the cache before its last datagram leaves: a viewer that has every
            // other datagram may ask for a missing one the moment the last arrives, and that
            // request must find the frame.
            last = *d;
            // cacheSentFrame() moves the buffers d points at, so d is turned to the local copy
            // before that call.
            d = &last;
            cacheSentFrame(frame, out, nowMs());
        }
        if (sendDatagram(d->data(), d->size(), tally)) {
            ++wire.datagrams;
            wire.bytes += d->size();
            (shard.parity ? wire.parityBytes : wire.dataBytes) += d->size();
        }
        if (i + 1 < n && out.plan.interPacketUs > 0 && !st.probeActive.load() && running()) {
            // Slots are measured from the start of the frame, not from the previous datagram, so a
            // late one does not push back the rest. With a gap of 100.5 µs the second datagram is
            // due at 100 and the third at 201; rounding does not add up.
            waitForSlot(out.pacingStartUs + static_cast<int64_t>(static_cast<double>(i + 1) * out.plan.interPacketUs));
        }
        if (!running()) break;  // stopping: the rest of the frame is abandoned
    }
    return wire;
}

// A slot already past returns at once, so a sender that fell behind catches up. For 2,500 µs ahead
// it sleeps about 1,000, 1,000 and 450 µs, then yields until the slot. A probe or a stop ends the
// wait early.
void AsyncFrameSender::waitForSlot(int64_t targetUs) {
    UdpFecState& st = *state_;
    const int64_t remaining = targetUs - monoUs();
    if (remaining < 1) return;
    if (remaining > kPacingSleepThresholdUs) {
        // Slices keep a stop or a probe start from waiting out a long gap.
        int64_t sleepLeft = remaining - kPacingSleepMarginUs;
        while (sleepLeft > 0 && !st.probeActive.load() && running()) {
            const int64_t slice = std::min(sleepLeft, kPacingSleepSliceUs);
            sleepUs(slice);
            // Taken from the clock again rather than by subtracting the slice, since a sleep can
            // last longer than asked and the error would grow with each slice.
            sleepLeft = targetUs - kPacingSleepMarginUs - monoUs();
        }
    }
    while (monoUs() < targetUs && !st.probeActive.load() && running()) sched_yield();
}

// The wire time includes the pacing waits but not parity encoding, which recordFrameTimes() covers
// with its longer span. The frame counts as sent even if some datagrams failed; bytes and
// datagrams count just what the socket accepted.
void AsyncFrameSender::addWireTotals(const WireTotals& wire, int64_t sendStartUs) {
    UdpFecState& st = *state_;
    const uint32_t wireUs = clampU32(monoUs() - sendStartUs);
    st.sendUsTotal.fetch_add(wireUs, std::memory_order_relaxed);
    st.sendUsCount.fetch_add(1, std::memory_order_relaxed);
    raisePeak(st.sendUsPeak, wireUs);
    st.datagramsSent.fetch_add(wire.datagrams, std::memory_order_relaxed);
    st.bytesSent.fetch_add(wire.bytes, std::memory_order_relaxed);
    st.dataBytes.fetch_add(wire.dataBytes, std::memory_order_relaxed);
    st.parityBytes.fetch_add(wire.parityBytes, std::memory_order_relaxed);
    st.framesSent.fetch_add(1, std::memory_order_relaxed);
}

void AsyncFrameSender::noteSendErrors(const OutgoingFrame& out, const SendTally& tally, int64_t doneMs) {
    UdpFecState& st = *state_;
    addTallyToTotals(st, tally.errors, tally.retriesOk);
    if (tally.errors > 0) {
        Logger::log(LogLevel::Verbose, "FEC", "SEND seq=%u ERRORS=%u/%u (retry_ok=%u) k=%u m=%u bytes=%u errno=%d",
                    static_cast<unsigned>(out.frameSeq), tally.errors, out.packets, tally.retriesOk,
                    static_cast<unsigned>(out.k), static_cast<unsigned>(out.m), out.frameBytes, tally.lastErrno);
    }
    // Called for frames without errors too, because the first clean frame is what ends a run of
    // failures and logs its length.
    trackSendErrorBurst(st, tally.errors, out.packets, doneMs);
}

void AsyncFrameSender::logPeriodicFrameLine(const OutgoingFrame& out, uint64_t datagrams, uint32_t errors) {
    Logger& logger = Logger::instance();
    if (out.frameSeq % 30 != 0 || !logger.logHotPath.load(std::memory_order_relaxed) ||
        !logger.logFecFrame.load(std::memory_order_relaxed)) {
        return;
    }
    char addr[INET_ADDRSTRLEN] = "?";
    const sockaddr_in to = state_->destination();
    inet_ntop(AF_INET, &to.sin_addr, addr, sizeof(addr));
    Logger::log(LogLevel::Verbose, "FEC", "FRAME seq=%u sent=%u k=%u m=%u bytes=%u err=%u target=%s:%d",
                static_cast<unsigned>(out.frameSeq), static_cast<unsigned>(datagrams), static_cast<unsigned>(out.k),
                static_cast<unsigned>(out.m), out.frameBytes, errors, addr, static_cast<int>(ntohs(to.sin_port)));
}

void AsyncFrameSender::traceFrameSend(const PendingFrame& frame, const OutgoingFrame& out, uint32_t sendUs,
                                      int64_t doneMs) {
    const FecPacingConfig& plan = out.plan;
    if (frame_lifecycle::shouldTraceSender(out.frameBytes, frame.isKeyframe, frame.dirty, out.queueAgeMs, sendUs)) {
        // Measured to the end of the send, so it includes queueing, parity and pacing. An unknown
        // encode time shows as 0 instead of the whole uptime.
        const uint32_t encodeToSendMs = frame.encodeDoneMs == 0 ? 0 : clampU32(doneMs - frame.encodeDoneMs);
        Logger::log(LogLevel::Basic, "SENDER",
                    "FLT-SEND display=%u contentSeq=%llu sourceTick=%llu frameSeq=%u type=%s bytes=%u dataPkts=%u "
                    "fecPkts=%u dirty=%.4f qp=%.2f rf=%s qAgeMs=%u encodeToSendMs=%u sendUs=%u wireBudgetUs=%u "
                    "frameBudgetUs=%u interPacketUs=%u capped=%d",
                    out.display, static_cast<unsigned long long>(frame.contentSeq),
                    static_cast<unsigned long long>(frame.sourceTick), static_cast<unsigned>(out.frameSeq),
                    frameType(frame.isKeyframe), out.frameBytes, static_cast<unsigned>(out.k),
                    static_cast<unsigned>(out.m), frame.dirty / 10000.0, frame.qp / 100.0, rfName(frame.rfMode),
                    clampU32(out.queueAgeMs), encodeToSendMs, sendUs, clampU32(static_cast<int64_t>(plan.wireBudgetUs)),
                    plan.frameBudgetUs, clampU32(static_cast<int64_t>(plan.interPacketUs)), plan.capped ? 1 : 0);
    }
    if (switches_.logSenderPacing) {
        Logger::log(LogLevel::Basic, "SENDER",
                    "PACING %s frameBytes=%u packets=%u wireBudgetUs=%u frameBudgetUs=%u interPacketUs=%u capped=%d "
                    "sendUs=%lld",
                    frameType(frame.isKeyframe), out.frameBytes, out.packets,
                    clampU32(static_cast<int64_t>(plan.wireBudgetUs)), plan.frameBudgetUs,
                    clampU32(static_cast<int64_t>(plan.interPacketUs)), plan.capped ? 1 : 0,
                    static_cast<long long>(sendUs));
    }
}

}  // namespace quorvin
