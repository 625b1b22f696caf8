// The viewer's UDP media path around its receiver (viewer/media_receiver.h): the set-up of the
// socket for a "udp-endpoint" and its stop group, the round-trip estimate, the FEC decoders'
// reports, and the host-bound NACKs and keyframe requests. The bandwidth probe answer
// (viewer/probe_answer.cpp) and the congestion report every 500 ms (viewer/congestion_report.cpp)
// send through it.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/checked_json.h"
#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "congestion/presentation_pressure.h"
#include "base/clock.h"
#include "signaling/signaling_messages.h"
#include "transport/media_datagram.h"
#include "transport/local_address.h"
#include "viewer/viewer_media.h"

namespace checked = quorvin::checked;

namespace {

constexpr const char* kTag = "Viewer";
constexpr size_t kMaxNackIndices = 1024;

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }
double nowMsF() { return static_cast<double>(quorvin::platform::clock().steadyNs()) / 1e6; }

// An IPv4 endpoint from dotted text and a port; nullopt when either is unusable.
std::optional<sockaddr_in> endpointOf(const std::string& address, int port) {
    if (address.empty() || port <= 0 || port > 65535) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return std::nullopt;
    return a;
}


// Why the reference chain of a stream broke, as the decoder saw it. A frame that could not be
// completed also says how it was closed and what it lacked; the other causes only where the
// stream stood. The first break of an episode also marks the start of the keyframe wait.
void logPrimaryBreak(const quorvin::RefChainBreakInfo& info, bool first) {
    const char* cause = quorvin::refChainBreakCauseName(info.cause);
    const unsigned expected = info.expectedSeq, current = info.currentSeq, pending = info.pending,
                   nackPending = info.nackPending;
    if (first) {
        Logger::log(LogLevel::Basic, kTag,
                    "PRIMARY-AKF enter: source=FEC cause=%s expectedSeq=%u currentSeq=%u pending=%u nackPending=%u "
                    "fecFailSeen=%d",
                    cause, expected, current, pending, nackPending, info.fecFailSeen);
    }
    if (info.cause == quorvin::RefChainBreakCause::FinalizeUnrecoverable) {
        Logger::log(LogLevel::Basic, kTag,
                    "FEC-BREAK attr: cause=%s reason=%s expectedSeq=%u currentSeq=%u pending=%u nackPending=%u "
                    "fecFailSeen=%d first=%d missData=%u/%u missFec=%u age=%ums nackPoss=%d distress=%d",
                    cause, quorvin::finalizeReasonName(info.reason), expected, current, pending, nackPending,
                    info.fecFailSeen, first ? 1 : 0, unsigned{info.missingData}, unsigned{info.totalData},
                    unsigned{info.missingFec}, unsigned{info.ageMs}, info.nackPossible, info.distress);
    } else {
        Logger::log(LogLevel::Basic, kTag,
                    "FEC-BREAK attr: cause=%s expectedSeq=%u currentSeq=%u pending=%u nackPending=%u fecFailSeen=%d "
                    "first=%d distress=%d",
                    cause, expected, current, pending, nackPending, info.fecFailSeen, first ? 1 : 0, info.distress);
    }
}

// The same records for an extra display, named by its logical id and the host display it maps
// to (-1 while unmapped).
void logSubDisplayBreak(uint8_t logicalId, int physical, const quorvin::RefChainBreakInfo& info, bool first) {
    const char* cause = quorvin::refChainBreakCauseName(info.cause);
    const unsigned expected = info.expectedSeq, current = info.currentSeq, pending = info.pending,
                   nackPending = info.nackPending;
    const int logical = logicalId;
    if (first) {
        Logger::log(LogLevel::Basic, kTag,
                    "SUB-AKF enter: source=FEC logicalId=%d physical=%d cause=%s expectedSeq=%u currentSeq=%u "
                    "pending=%u nackPending=%u fecFailSeen=%d",
                    logical, physical, cause, expected, current, pending, nackPending, info.fecFailSeen);
    }
    if (info.cause == quorvin::RefChainBreakCause::FinalizeUnrecoverable) {
        Logger::log(LogLevel::Basic, kTag,
                    "SUB-FEC-BREAK attr: logicalId=%d physical=%d cause=%s reason=%s expectedSeq=%u currentSeq=%u "
                    "pending=%u nackPending=%u fecFailSeen=%d first=%d missData=%u/%u missFec=%u age=%ums nackPoss=%d "
                    "distress=%d",
                    logical, physical, cause, quorvin::finalizeReasonName(info.reason), expected, current, pending,
                    nackPending, info.fecFailSeen, first ? 1 : 0, unsigned{info.missingData}, unsigned{info.totalData},
                    unsigned{info.missingFec}, unsigned{info.ageMs}, info.nackPossible, info.distress);
    } else {
        Logger::log(LogLevel::Basic, kTag,
                    "SUB-FEC-BREAK attr: logicalId=%d physical=%d cause=%s expectedSeq=%u currentSeq=%u pending=%u "
                    "nackPending=%u fecFailSeen=%d first=%d distress=%d",
                    logical, physical, cause, expected, current, pending, nackPending, info.fecFailSeen,
                    first ? 1 : 0, info.distress);
    }
}

}  // namespace

const char* awaitKeyframeReasonName(int value) {
    static const char* const kNames[] = {"none",
                                         "fec",
                                         "nack-timeout",
                                         "decoder-error",
                                         "topology",
                                         "display-switch",
                                         "viewer-h264-backlog-soft",
                                         "viewer-h264-backlog-hard",
                                         "viewer-present-blocked",
                                         "bounded-no-progress",
                                         "manual",
                                         "upstream-starved",
                                         "decode-backpressure"};
    if (value < 0 || value > 12) return "unknown";
    return kNames[value];
}

namespace quorvin::viewer {

ViewerMediaPath::ViewerMediaPath(Stages stages, Hooks hooks, std::weak_ptr<Lifeline> alive, StunServer stunHost)
    : stages_(stages), hooks_(std::move(hooks)), alive_(std::move(alive)), stunHost_(std::move(stunHost)) {}

ViewerMediaPath::~ViewerMediaPath() {
    std::lock_guard<std::mutex> lock(routeMutex_);
    rebuilds_.next.cancel();
}

// ---- host-bound messages -------------------------------------------------------------------

bool ViewerMediaPath::hostChannelReady() const {
    if (!hooks_.inputChannelOpen()) return false;
    if (hooks_.outgoingTap()) return true;
    return hooks_.channelPresent();
}

void ViewerMediaPath::sendToHost(const json& message) {
    if (auto tap = hooks_.outgoingTap()) {
        tap("input", message);
        return;
    }
    hooks_.sendOnInputChannel(message);
}

void ViewerMediaPath::sendSetupToHost(const json& message) {
    if (auto tap = hooks_.outgoingTap()) {
        tap("control", message);
        return;
    }
    if (hooks_.sendOnControlChannel) {
        hooks_.sendOnControlChannel(message);
    } else {
        hooks_.sendOnInputChannel(message);
    }
}

// ---- host control messages of the media path ------------------------------------------------

void ViewerMediaPath::handleUdpEndpoint(const json& message) {
    if (auto epoch = checked::number<int64_t>(message, "transportEpoch")) transportEpoch_ = *epoch;
    const auto epoch = checked::numberIn<int64_t>(message, "transportEpoch", 0, UINT32_MAX);
    // The route's media key: without it nothing the host sends over UDP opens, so the picture
    // stays away rather than arriving unprotected.
    std::optional<MediaKey> key;
    if (epoch) key = parseMediaKeyText(checked::textOr(message, "mediaKey", ""), static_cast<uint32_t>(*epoch));
    if (!key) Logger::log(LogLevel::Basic, kTag, "Host UDP endpoint carries no media key: the route cannot be proved");
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        lastUdpEndpoint_ = message;
        keyInForce_ = key;
        // A route of the host's own: a rebuild made for the one before is not due any more, and
        // while media still does not open the next comes a full spacing after this set-up.
        rebuilds_.due = 0;
        rebuilds_.made = 0;
        rebuilds_.next.cancel();
        ++rebuilds_.timer;
        if (rebuilds_.unopened) scheduleRebuildLocked();
    }
    startUdpReceiver(checked::textOr(message, "localAddress", ""), checked::numberOr<int>(message, "localPort", 0),
                     checked::textOr(message, "address", ""), checked::numberOr<int>(message, "port", 0), key);
    // A route key that came ahead of this announcement belongs to it now, or to nothing.
    std::optional<json> held;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        held = std::exchange(heldMediaKey_, std::nullopt);
    }
    if (held) handleMediaKey(*held);
}

void ViewerMediaPath::handleMediaKey(const json& message) {
    const auto epoch = checked::numberIn<int64_t>(message, "transportEpoch", 0, UINT32_MAX);
    const auto allocation = quorvin::signaling::readAllocationId(message);
    if (epoch && allocation && *epoch > transportEpoch_.load()) {
        // The key of a route whose announcement has not been handled yet (held back in the
        // backlog): it waits for it, the latest one only.
        std::lock_guard<std::mutex> lock(routeMutex_);
        heldMediaKey_ = message;
        Logger::log(LogLevel::Basic, kTag, "Host media key held for the route of epoch %lld, not set up yet",
                    static_cast<long long>(*epoch));
        return;
    }
    std::optional<MediaKey> key;
    if (epoch && *epoch == transportEpoch_.load()) {
        key = parseMediaKeyText(checked::textOr(message, "mediaKey", ""), static_cast<uint32_t>(*epoch));
    }
    if (!key || !allocation) {
        // A key for another epoch is one of a route already replaced; an unreadable one changes
        // nothing either, and the host keeps the route it has.
        Logger::log(LogLevel::Basic, kTag, "Host media key ignored: not one of the current route");
        return;
    }
    // Answered only once the receiver has decided: the host seals under the key only after
    // the ack, so a key the receiver refused (or cannot use) is answered as such, and the host
    // stays on the key in force rather than moving to one nothing here opens.
    if (!stages_.receiver.rekey(*key)) {
        sendSetupToHost({{"type", "media-key-refused"},
                         {"transportEpoch", *epoch},
                         {"allocationId", std::to_string(*allocation)}});
        Logger::log(LogLevel::Basic, kTag, "Host media key refused for the relay route (epoch %lld)",
                    static_cast<long long>(*epoch));
        return;
    }
    {
        // What a rebuild of this route binds under from now on: the host seals under this key.
        std::lock_guard<std::mutex> lock(routeMutex_);
        keyInForce_ = key;
    }
    sendSetupToHost({{"type", "media-key-ack"},
                     {"transportEpoch", *epoch},
                     {"allocationId", std::to_string(*allocation)}});
    Logger::log(LogLevel::Basic, kTag, "Host media key taken up for the relay route (epoch %lld)",
                static_cast<long long>(*epoch));
}

void ViewerMediaPath::onUnopenable(bool unopenable) {
    if (!unopenable) {
        {
            std::lock_guard<std::mutex> lock(routeMutex_);
            endRebuildsLocked();
        }
        if (unsecuredShown_.exchange(false) && hooks_.mediaUnsecured) hooks_.mediaUnsecured(false);
        return;
    }
    // A picture that still comes (the datagrams that do not open are someone else's) needs no
    // word and no new route.
    const int64_t last = lastPrimaryFrameMs_.load();
    if (last != 0 && nowMs() - last < MediaReceiver::kUnopenableNoticeMs) return;
    std::optional<json> rebuild;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        // One stretch at a time: its rebuilds are already under way.
        if (rebuilds_.unopened) return;
        rebuilds_.unopened = true;
        rebuild = takeRebuildLocked();
    }
    Logger::log(LogLevel::Basic, kTag, "Media of the host cannot be opened and no picture comes: rebuilding the route");
    if (!unsecuredShown_.exchange(true) && hooks_.mediaUnsecured) hooks_.mediaUnsecured(true);
    // Off the receive thread: the rebuild stops and joins it.
    if (rebuild && hooks_.redispatch) hooks_.redispatch(*rebuild);
}

std::optional<ViewerMediaPath::json> ViewerMediaPath::takeRebuildLocked() {
    // Coalesced: one rebuild waits on the dispatch queue at most, and a later one replaces it.
    if (!lastUdpEndpoint_ || !hooks_.redispatch) return std::nullopt;
    ++rebuilds_.made;
    rebuilds_.due = ++rebuilds_.serial;
    scheduleRebuildLocked();
    return json{{"type", kRebuildType}, {"transportEpoch", transportEpoch_.load()}, {"rebuild", rebuilds_.due}};
}

void ViewerMediaPath::scheduleRebuildLocked() {
    int64_t spacing = kFirstRebuildSpacingMs;
    for (int i = 1; i < rebuilds_.made && spacing < kLongestRebuildSpacingMs; ++i) spacing *= 2;
    spacing = std::min(spacing, kLongestRebuildSpacingMs);
    rebuilds_.next.cancel();
    // The timer holds the lifeline weakly and looks again per use; one that was replaced or
    // cancelled while it was already firing finds its number gone.
    rebuilds_.next = platform::after(spacing, [this, weak = alive_, timer = ++rebuilds_.timer] {
        auto pass = Lifeline::enter(weak);
        if (!pass) return;
        try {
            rebuildDue(timer);
        } catch (...) {
            logSwallowed(kTag, "route rebuild");
        }
    });
}

void ViewerMediaPath::rebuildDue(uint64_t timer) {
    std::optional<json> rebuild;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        // Media opened meanwhile, or a newer rebuild or announcement took this one's place.
        if (!rebuilds_.unopened || timer != rebuilds_.timer) return;
        rebuild = takeRebuildLocked();
    }
    if (!rebuild) return;
    Logger::log(LogLevel::Basic, kTag, "Media of the host still cannot be opened: rebuilding the route again");
    hooks_.redispatch(*rebuild);
}

void ViewerMediaPath::endRebuildsLocked() {
    rebuilds_.unopened = false;
    rebuilds_.made = 0;
    rebuilds_.due = 0;
    rebuilds_.next.cancel();
    ++rebuilds_.timer;
}

bool ViewerMediaPath::handleRebuild(const json& message) {
    if (checked::textOr(message, "type", "") != kRebuildType) return false;
    const auto serial = checked::numberIn<uint64_t>(message, "rebuild", 1, UINT64_MAX);
    const auto epoch = checked::numberIn<int64_t>(message, "transportEpoch", 0, UINT32_MAX);
    std::optional<json> announcement;
    std::optional<MediaKey> key;
    const char* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        if (!serial || *serial != rebuilds_.due) return true;  // not the one due (a host's own)
        rebuilds_.due = 0;
        if (!rebuilds_.unopened) {
            dropped = "the media opened meanwhile";
        } else if (!epoch || *epoch != transportEpoch_.load()) {
            dropped = "the host has moved to another route";
        } else if (hooks_.announcementWaiting && hooks_.announcementWaiting()) {
            dropped = "the host's newer announcement of the route waits and sets it up";
        } else {
            announcement = lastUdpEndpoint_;
            key = keyInForce_;
        }
    }
    if (dropped) {
        Logger::log(LogLevel::Basic, kTag, "Route rebuild dropped: %s", dropped);
        return true;
    }
    if (!announcement) return true;
    Logger::log(LogLevel::Basic, kTag, "Rebuilding the route of epoch %lld under the key in force",
                static_cast<long long>(*epoch));
    // The announcement's addresses, but the key the host seals under now: the announcement's
    // own was perhaps replaced by the relay's, and taken up again it would count from 1.
    const json& a = *announcement;
    startUdpReceiver(checked::textOr(a, "localAddress", ""), checked::numberOr<int>(a, "localPort", 0),
                     checked::textOr(a, "address", ""), checked::numberOr<int>(a, "port", 0), key);
    return true;
}

void ViewerMediaPath::handleRttUpdate(const json& message) {
    const auto rtt = checked::numberIn<double>(message, "rtt", 0.0, 60'000.0);
    if (!rtt || *rtt <= 0.0) return;
    const double old = smoothedRttMs_.load();
    const double smoothed = old == 0.0 ? *rtt : 0.7 * old + 0.3 * *rtt;
    smoothedRttMs_ = smoothed;
    std::lock_guard<std::mutex> lock(stages_.receiver.decoders().mutex);
    stages_.receiver.decoders().primary.setRttMs(smoothed);
    for (auto& [id, decoder] : stages_.receiver.decoders().byDisplay) decoder->setRttMs(smoothed);
}

// ---- the receiver --------------------------------------------------------------------------

void ViewerMediaPath::startUdpReceiver(const std::string& hostLocalAddress, int hostLocalPort,
                                       const std::string& hostPublicAddress, int hostPublicPort,
                                       const std::optional<MediaKey>& key) {
    // One start or stop at a time: a stop on another thread waits for this start to finish and
    // then stops the receive thread it made, rather than missing it and closing its socket.
    std::lock_guard<std::mutex> receiverLock(receiverMutex_);
    stopUdpReceiverLocked();
    stages_.receiver.clearViaRelay();
    const auto endpoint = stages_.receiver.open(stunHost_);
    if (!endpoint) return;
    const std::string localAddress = GetViewerLocalAddress();
    const uint16_t localPort = endpoint->localPort;
    const std::string& publicAddress = endpoint->publicAddress;
    const uint16_t publicPort = endpoint->publicPort;

    // Media is accepted from a fresh set of sources for this endpoint: the host's announced
    // endpoints and the armed relay, nobody else.
    std::vector<sockaddr_in> punchTargets;
    for (const auto& [address, port] :
         {std::pair{hostLocalAddress, hostLocalPort}, std::pair{hostPublicAddress, hostPublicPort}}) {
        if (auto announced = endpointOf(address, port)) punchTargets.push_back(*announced);
    }
    stages_.receiver.acceptFrom(punchTargets);
    stages_.receiver.useKey(key);

    const int64_t epoch = transportEpoch_.load();
    if (hostChannelReady() || hooks_.channelPresent()) {
        sendSetupToHost({{"type", "udp-endpoint-ack"},
                    {"localAddress", localAddress},
                    {"localPort", localPort},
                    {"address", publicAddress},
                    {"port", publicPort},
                    {"transportEpoch", epoch}});
        Logger::log(LogLevel::Verbose, kTag, "Sent udp-endpoint-ack: local=%s:%u pub=%s:%u epoch=%lld",
                    localAddress.c_str(), localPort, publicAddress.c_str(), publicPort, static_cast<long long>(epoch));
    }

    if (!stages_.receiver.start()) return;
    Logger::log(LogLevel::Verbose, kTag, "UDP receiver started");
    stages_.relay.startIfReady();
    if (hostChannelReady() || hooks_.channelPresent()) sendSetupToHost({{"type", "udp-viewer-ready"}});
    stages_.receiver.startHolePunch(punchTargets, alive_);
    stages_.report.start();
    if (stages_.decode.awaitKeyframe().awaiting.load()) {
        stages_.decode.awaitKeyframe().noFrameRetryDueMs = nowMs() + 1000;
        stages_.decode.awaitKeyframe().noFrameRetryCount = 0;
    }
    requestKeyframe(-1, "udp-setup");
    Logger::log(LogLevel::Verbose, kTag, "Keyframe requested after UDP setup");
}

void ViewerMediaPath::stopUdpReceiver() {
    std::lock_guard<std::mutex> receiverLock(receiverMutex_);
    stopUdpReceiverLocked();
}

void ViewerMediaPath::stopUdpReceiverLocked() {
    stages_.receiver.requestStop();
    stages_.relay.wake();
    if (stages_.relay.join()) stages_.trace.note("relay-bind");
    stages_.relay.resetBinding();
    if (stages_.receiver.joinReceiveThread()) stages_.trace.note("udp-receive");
    if (stages_.receiver.closeSocket()) stages_.trace.note("udp-socket");
}

FecDecoder::Config ViewerMediaPath::subDisplayFecConfig(uint8_t logicalId) {
    FecDecoder::Config config;
    config.displayIndex = logicalId;
    const double rtt = smoothedRttMs_.load();
    Logger::log(LogLevel::Verbose, kTag, "SubDisplay: creating FecDecoder for logicalId=%d smoothRtt=%.1f", logicalId,
                rtt);
    config.rttMs = rtt;
    config.onFrame = [this, logicalId](quorvin::FinalizedFrame&& frame) {
        const int physical = resolveLogicalToPhysical(logicalId);
        static std::atomic<uint32_t> subFrameCount{0};
        const uint32_t count = subFrameCount.fetch_add(1, std::memory_order_relaxed) + 1;
        if (count <= 10 || count % 300 == 0) {
            Logger::log(LogLevel::Basic, kTag,
                        "SubDisplay onFrame #%u: logicalId=%d physical=%d size=%zu kf=%d %dx%d seq=%d", count,
                        logicalId, physical, frame.data.size(), frame.isKeyframe ? 1 : 0, frame.width,
                        frame.height, frame.frameSeq);
        }
        if (physical < 0) {
            // The frame is lost, and so is every frame that references it: remember the
            // display, so a keyframe is asked for once the host tells which display it is.
            stages_.displays.noteUnmappedFrame(logicalId);
            Logger::log(LogLevel::Basic, kTag,
                        "SubDisplay drop frame: no physical mapping for logicalId=%d pendingTopologyKeyframe=1",
                        logicalId);
            return;
        }
        if (auto deliver = hooks_.subDisplayFrameSlot()) {
            deliver(physical, frame.data.data(), static_cast<unsigned>(frame.data.size()), frame.isKeyframe,
                    frame.width, frame.height, frame.frameSeq, frame.encodeTimeMs);
        } else {
            // An early or hostile host can send many: one line per display, the rest counted.
            ++unroutedSubFrames_;
            const auto bit = static_cast<uint8_t>(1u << (logicalId & 3u));
            if ((unroutedLogged_.fetch_or(bit) & bit) == 0) {
                Logger::log(LogLevel::Basic, kTag, "SubDisplay WARNING: onSubDisplayFrame callback is null! (display %d)",
                            physical);
            }
        }
    };
    config.onNack = [this, logicalId](quorvin::NackRequest&& nack) {
        const int physical = resolveLogicalToPhysical(logicalId);
        if (physical < 0) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay drop NACK: no physical mapping for logicalId=%d",
                        logicalId);
            return;
        }
        sendNack(nack.frameSeq, {nack.dataIndices.begin(), nack.dataIndices.end()},
                 {nack.fecIndices.begin(), nack.fecIndices.end()}, physical);
    };
    config.onKeyframeNeeded = [this, logicalId] {
        // The decoder lock is held here, and the decoder asking is this display's.
        quorvin::FecDecoder& self = *stages_.receiver.decoders().byDisplay.at(logicalId);
        self.setKeyframeAwaited(true);
        if (self.checkRecoveryIdrSuppression("fec")) return;
        const int physical = resolveLogicalToPhysical(logicalId);
        if (physical < 0) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay drop IDR request: no physical mapping for logicalId=%d",
                        logicalId);
            return;
        }
        requestKeyframe(physical, "fec");
    };
    config.onRefChainBreak = [this, logicalId](const quorvin::RefChainBreakInfo& info, bool first) {
        logSubDisplayBreak(logicalId, resolveLogicalToPhysical(logicalId), info, first);
    };
    return config;
}

int ViewerMediaPath::resolveLogicalToPhysical(uint8_t logicalId) const { return stages_.displays.physicalOf(logicalId); }


// ---- FEC wiring ----------------------------------------------------------------------------

void ViewerMediaPath::beginConnection() {
    {
        std::lock_guard<std::mutex> lock(stages_.receiver.decoders().mutex);
        // A new connection: nothing waits for a topology keyframe from the last one.
        stages_.displays.forgetPendingKeyframes();
    }
    {
        // Nor is a route of the last one rebuilt, or a key of its taken for this one's: its
        // epochs count from 1 again, so a key it held back would match this one's announcement.
        std::lock_guard<std::mutex> lock(routeMutex_);
        endRebuildsLocked();
        lastUdpEndpoint_.reset();
        keyInForce_.reset();
        heldMediaKey_.reset();
    }
    unsecuredShown_ = false;
    stages_.receiver.beginSession();
}

void ViewerMediaPath::onPrimaryKeyframeNeeded() {
    Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=fec_onidr");
    stages_.decode.awaitKeyframe().awaiting = true;
    stages_.decode.awaitKeyframe().startMs = nowMs();
    stages_.decode.awaitKeyframe().skippedP = 0;
    stages_.decode.awaitKeyframe().reason = kAwaitReasonFec;
    // Should the keyframe asked for below be lost as well, nothing else would ask again and
    // the picture would stay frozen: the report thread's no-frame retry takes over (after
    // 1 s, 1 s later, then every 1.5 s).
    if (stages_.decode.awaitKeyframe().noFrameRetryDueMs.load() == 0) {
        stages_.decode.awaitKeyframe().noFrameRetryDueMs = stages_.decode.awaitKeyframe().startMs.load() + 1000;
        stages_.decode.awaitKeyframe().noFrameRetryCount = 0;
    }
    // The decoder lock is held here; the primary decoder is stages_.receiver.decoders().primary.
    stages_.receiver.decoders().primary.setKeyframeAwaited(true);
    if (stages_.receiver.decoders().primary.checkRecoveryIdrSuppression("fec-on-idr")) return;
    requestKeyframe(-1, "fec-on-idr");
}

void ViewerMediaPath::onPrimaryBreak(const RefChainBreakInfo& info, bool first) { logPrimaryBreak(info, first); }

void ViewerMediaPath::onWallClockHeader(const MediaPacketHeader& h) {
    onWallClock(h.hashOrStamp);
    // Glass-to-glass: the host's wall clock at this datagram's send pairs with the media stamp
    // of its frame (parity never carries it).
    if (!h.isParity()) {
        stages_.glassToGlass.noteHostClock(h.hashOrStamp, h.encodeTimeMs, {nowMs(), quorvin::platform::clock().wallMs()});
    }
}

void ViewerMediaPath::onPrimaryFrame(FinalizedFrame&& frame) {
    lastPrimaryFrameMs_ = nowMs();
    if (auto observe = hooks_.primaryFrameObserver()) observe(frame);
    // Glass-to-glass: the frame's host stamp, kept until it is presented, and its bytes.
    stages_.glassToGlass.noteFrame(frame.frameSeq, frame.encodeTimeMs, frame.data.size(),
                           {nowMs(), quorvin::platform::clock().wallMs()});
    stages_.decode.push(std::move(frame.data), frame.isKeyframe, frame.width, frame.height, frame.frameSeq, frame.encodeTimeMs);
}

void ViewerMediaPath::onWallClock(uint64_t hostWallMs) {
    const double now = nowMsF();
    const double last = stages_.media.lastWallClockArrivalMs.load();
    if (last > 0.0) {
        const double gap = now - last;
        const double lastGap = stages_.media.lastWallClockGapMs.load();
        if (lastGap > 0.0) {
            const double d = std::fabs(gap - lastGap);
            const double jitter = stages_.media.jitterMs.load();
            stages_.media.jitterMs = jitter == 0.0 ? d : 0.9 * jitter + 0.1 * d;
        }
        stages_.media.lastWallClockGapMs = gap;
    }
    stages_.media.lastWallClockArrivalMs = now;
    stages_.receiver.echoTime(hostWallMs);
}

// ---- NACK and keyframe requests ------------------------------------------------------------

void ViewerMediaPath::sendNack(uint16_t frameSeq, const std::vector<int>& dataIndices,
                               const std::vector<int>& fecIndices, int displayIndex) {
    if (!hostChannelReady()) return;
    if (dataIndices.size() > kMaxNackIndices || fecIndices.size() > kMaxNackIndices) {
        Logger::log(LogLevel::Verbose, kTag, "NACK REJECTED: corrupt indices seq=%u data=%zu fec=%zu physical=%d",
                    frameSeq, dataIndices.size(), fecIndices.size(), displayIndex);
        return;
    }
    ++stages_.media.nackCount;
    const bool whole = dataIndices.size() == 1 && fecIndices.size() == 1 && dataIndices[0] == -1 && fecIndices[0] == -1;
    Logger::log(LogLevel::Verbose, kTag, "NACK seq=%u data=%zu fec=%zu whole=%d physical=%d", frameSeq,
                dataIndices.size(), fecIndices.size(), whole ? 1 : 0, displayIndex);
    json message = {{"type", "nack"}, {"frameSeq", frameSeq}, {"dataIndices", dataIndices}, {"fecIndices", fecIndices}};
    if (displayIndex >= 0) message["displayIndex"] = displayIndex;
    sendToHost(message);
}

void ViewerMediaPath::requestKeyframe() {
    if (!hooks_.inputChannelOpen()) return;
    std::lock_guard<std::recursive_mutex> session(stages_.session);
    if (!hostChannelReady()) return;
    sendToHost({{"type", "request-keyframe"}, {"reason", "legacy-no-arg"}});
    Logger::log(LogLevel::Verbose, kTag, "request-keyframe sent physical=-1 reason=legacy-no-arg");
}

void ViewerMediaPath::requestKeyframe(int displayIndex, const char* reason) {
    if (!hostChannelReady()) return;
    json message = {{"type", "request-keyframe"}};
    if (displayIndex >= 0) message["displayIndex"] = displayIndex;
    if (reason != nullptr && *reason != '\0') message["reason"] = reason;
    sendToHost(message);
    Logger::log(LogLevel::Verbose, kTag, "request-keyframe sent physical=%d reason=%s", displayIndex,
                reason ? reason : "");
}

bool ViewerMediaPath::tryRecoveryIdrSuppressKeyframeRequest(int displayIndex, const char* reason) {
    std::lock_guard<std::mutex> lock(stages_.receiver.decoders().mutex);
    return tryRecoveryIdrSuppressKeyframeRequestLocked(displayIndex, reason);
}

bool ViewerMediaPath::tryRecoveryIdrSuppressKeyframeRequestLocked(int displayIndex, const char* reason) {
    if (displayIndex < 0) return stages_.receiver.decoders().primary.checkRecoveryIdrSuppression(reason);
    for (auto& [id, decoder] : stages_.receiver.decoders().byDisplay) {
        if (resolveLogicalToPhysical(id) == displayIndex) return decoder->checkRecoveryIdrSuppression(reason);
    }
    return false;
}

// The bandwidth probe answer is viewer/probe_answer.cpp.

}  // namespace quorvin::viewer
