// The viewer's UDP media path around its receiver (viewer/media_receiver.h): the set-up of the
// socket for a "udp-endpoint", the FEC decoders' callbacks, the host-bound NACKs and keyframe
// requests, the bandwidth probe answer and the congestion report every 500 ms.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/checked_json.h"
#include "base/logger.h"
#include "congestion/presentation_pressure.h"
#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "signaling/signaling_client.h"
#include "transport/media_datagram.h"
#include "transport/local_address.h"
#include "viewer/viewer_controller.h"

namespace checked = quorvin::checked;
using quorvin::viewer::Lifeline;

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

// ---- host-bound messages -------------------------------------------------------------------

bool ViewerController::hostChannelReady() const {
    if (!dcConnected.load()) return false;
    if (hook(&StageHooks::outgoingMessageTap)) return true;
    return channels() != nullptr;
}

void ViewerController::sendToHost(const json& message) {
    if (auto tap = hook(&StageHooks::outgoingMessageTap)) {
        tap("input", message);
        return;
    }
    if (auto manager = channels()) manager->sendMessage(message);
}

// ---- host control messages of the media path ------------------------------------------------

void ViewerController::handleUdpEndpoint(const json& message) {
    if (auto epoch = checked::number<int64_t>(message, "transportEpoch")) udp.transportEpoch = *epoch;
    startUdpReceiver(checked::textOr(message, "localAddress", ""), checked::numberOr<int>(message, "localPort", 0),
                     checked::textOr(message, "address", ""), checked::numberOr<int>(message, "port", 0));
}

void ViewerController::handleRttUpdate(const json& message) {
    const auto rtt = checked::numberIn<double>(message, "rtt", 0.0, 60'000.0);
    if (!rtt || *rtt <= 0.0) return;
    const double old = smoothedRttMs.load();
    const double smoothed = old == 0.0 ? *rtt : 0.7 * old + 0.3 * *rtt;
    smoothedRttMs = smoothed;
    std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
    receiver_->decoders().primary.setRttMs(smoothed);
    for (auto& [id, decoder] : receiver_->decoders().byDisplay) decoder->setRttMs(smoothed);
}

quorvin::viewer::RelayBinding::Hooks ViewerController::relayBindingHooks() {
    quorvin::viewer::RelayBinding::Hooks hooks;
    hooks.ready = [this] { return receiver_->descriptor() >= 0 && receiver_->running(); };
    hooks.stopping = [this] { return !receiver_->running() || !alive->alive(); };
    // The bind thread is joined before the socket closes, so the descriptor stays valid.
    hooks.send = [this](const uint8_t* data, size_t length, const sockaddr_in& relay) {
        return ::sendto(receiver_->descriptor(), data, length, 0, reinterpret_cast<const sockaddr*>(&relay),
                        sizeof(relay));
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

// ---- the receiver --------------------------------------------------------------------------

void ViewerController::startUdpReceiver(const std::string& hostLocalAddress, int hostLocalPort,
                                        const std::string& hostPublicAddress, int hostPublicPort) {
    stopUdpReceiver();
    receiver_->clearViaRelay();
    const auto endpoint = receiver_->open(stunHost);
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
    receiver_->acceptFrom(punchTargets);

    const int64_t epoch = udp.transportEpoch.load();
    if (hostChannelReady() || channels()) {
        sendToHost({{"type", "udp-endpoint-ack"},
                    {"localAddress", localAddress},
                    {"localPort", localPort},
                    {"address", publicAddress},
                    {"port", publicPort},
                    {"transportEpoch", epoch}});
        Logger::log(LogLevel::Verbose, kTag, "Sent udp-endpoint-ack: local=%s:%u pub=%s:%u epoch=%lld",
                    localAddress.c_str(), localPort, publicAddress.c_str(), publicPort, static_cast<long long>(epoch));
    }

    if (!receiver_->start()) return;
    Logger::log(LogLevel::Verbose, kTag, "UDP receiver started");
    relay_->startIfReady();
    if (hostChannelReady() || channels()) sendToHost({{"type", "udp-viewer-ready"}});
    receiver_->startHolePunch(punchTargets, alive);
    report_->start();
    if (decode_->awaitKeyframe().awaiting.load()) {
        decode_->awaitKeyframe().noFrameRetryDueMs = nowMs() + 1000;
        decode_->awaitKeyframe().noFrameRetryCount = 0;
    }
    requestKeyframe(-1, "udp-setup");
    Logger::log(LogLevel::Verbose, kTag, "Keyframe requested after UDP setup");
}

void ViewerController::stopUdpReceiver() {
    receiver_->requestStop();
    relay_->wake();
    if (relay_->join()) trace_.note("relay-bind");
    relay_->resetBinding();
    if (receiver_->joinReceiveThread()) trace_.note("udp-receive");
    if (receiver_->closeSocket()) trace_.note("udp-socket");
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
    handlers.physicalOf = [this](uint8_t logicalId) { return resolveLogicalToPhysical(logicalId); };
    handlers.subDisplayDecoder = [this](uint8_t logicalId) { return subDisplayFecConfig(logicalId); };
    return handlers;
}

quorvin::FecDecoder::Config ViewerController::subDisplayFecConfig(uint8_t logicalId) {
    quorvin::FecDecoder::Config config;
    config.displayIndex = logicalId;
    const double rtt = smoothedRttMs.load();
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
            displays_->noteUnmappedFrame(logicalId);
            Logger::log(LogLevel::Basic, kTag,
                        "SubDisplay drop frame: no physical mapping for logicalId=%d pendingTopologyKeyframe=1",
                        logicalId);
            return;
        }
        if (auto deliver = slot(&Callbacks::onSubDisplayFrame)) {
            deliver(physical, frame.data.data(), static_cast<unsigned>(frame.data.size()), frame.isKeyframe,
                    frame.width, frame.height, frame.frameSeq, frame.encodeTimeMs);
        } else {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay WARNING: onSubDisplayFrame callback is null!");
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
        quorvin::FecDecoder& self = *receiver_->decoders().byDisplay.at(logicalId);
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

int ViewerController::resolveLogicalToPhysical(uint8_t logicalId) const { return displays_->physicalOf(logicalId); }


// ---- FEC wiring ----------------------------------------------------------------------------

void ViewerController::setupFecCallbacks() {
    std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
    // A new connection: nothing waits for a topology keyframe from the last one.
    displays_->forgetPendingKeyframes();
}

quorvin::FecDecoder::Config ViewerController::primaryFecConfig() {
    quorvin::FecDecoder::Config config;
    config.displayIndex = 0;
    config.onFrame = [this](quorvin::FinalizedFrame&& frame) { onPrimaryFrame(std::move(frame)); };
    config.onNack = [this](quorvin::NackRequest&& nack) {
        sendNack(nack.frameSeq, {nack.dataIndices.begin(), nack.dataIndices.end()},
                 {nack.fecIndices.begin(), nack.fecIndices.end()}, -1);
    };
    config.onKeyframeNeeded = [this] {
        Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=fec_onidr");
        decode_->awaitKeyframe().awaiting = true;
        decode_->awaitKeyframe().startMs = nowMs();
        decode_->awaitKeyframe().skippedP = 0;
        decode_->awaitKeyframe().reason = kAwaitReasonFec;
        // Should the keyframe asked for below be lost as well, nothing else would ask again and
        // the picture would stay frozen: the report thread's no-frame retry takes over (after
        // 1 s, 1 s later, then every 1.5 s).
        if (decode_->awaitKeyframe().noFrameRetryDueMs.load() == 0) {
            decode_->awaitKeyframe().noFrameRetryDueMs = decode_->awaitKeyframe().startMs.load() + 1000;
            decode_->awaitKeyframe().noFrameRetryCount = 0;
        }
        // The decoder lock is held here; the primary decoder is receiver_->decoders().primary.
        receiver_->decoders().primary.setKeyframeAwaited(true);
        if (receiver_->decoders().primary.checkRecoveryIdrSuppression("fec-on-idr")) return;
        requestKeyframe(-1, "fec-on-idr");
    };
    config.onRefChainBreak = [](const quorvin::RefChainBreakInfo& info, bool first) { logPrimaryBreak(info, first); };
    config.onWallClock = [this](const quorvin::MediaPacketHeader& h) {
        onWallClock(h.hashOrStamp);
        // Glass-to-glass: the host's wall clock at this datagram's send pairs with the media stamp
        // of its frame (parity never carries it).
        if (!h.isParity()) {
            glassToGlass.noteHostClock(h.hashOrStamp, h.encodeTimeMs, {nowMs(), quorvin::platform::clock().wallMs()});
        }
    };
    config.counterSinks = {&media.framesOK, &media.fecRecovers, &media.fecFails, &media.latePackets,
                           &media.totalPackets};
    return config;
}

void ViewerController::onPrimaryFrame(quorvin::FinalizedFrame&& frame) {
    if (auto observe = hook(&StageHooks::primaryFrameObserver)) observe(frame);
    // Glass-to-glass: the frame's host stamp, kept until it is presented, and its bytes.
    glassToGlass.noteFrame(frame.frameSeq, frame.encodeTimeMs, frame.data.size(),
                           {nowMs(), quorvin::platform::clock().wallMs()});
    decode_->push(std::move(frame.data), frame.isKeyframe, frame.width, frame.height, frame.frameSeq, frame.encodeTimeMs);
}

void ViewerController::onWallClock(uint64_t hostWallMs) {
    const double now = nowMsF();
    const double last = media.lastWallClockArrivalMs.load();
    if (last > 0.0) {
        const double gap = now - last;
        const double lastGap = media.lastWallClockGapMs.load();
        if (lastGap > 0.0) {
            const double d = std::fabs(gap - lastGap);
            const double jitter = media.jitterMs.load();
            media.jitterMs = jitter == 0.0 ? d : 0.9 * jitter + 0.1 * d;
        }
        media.lastWallClockGapMs = gap;
    }
    media.lastWallClockArrivalMs = now;
    receiver_->echoTime(hostWallMs);
}

// ---- NACK and keyframe requests ------------------------------------------------------------

void ViewerController::sendNack(uint16_t frameSeq, const std::vector<int>& dataIndices,
                                const std::vector<int>& fecIndices, int displayIndex) {
    if (!hostChannelReady()) return;
    if (dataIndices.size() > kMaxNackIndices || fecIndices.size() > kMaxNackIndices) {
        Logger::log(LogLevel::Verbose, kTag, "NACK REJECTED: corrupt indices seq=%u data=%zu fec=%zu physical=%d",
                    frameSeq, dataIndices.size(), fecIndices.size(), displayIndex);
        return;
    }
    ++media.nackCount;
    const bool whole = dataIndices.size() == 1 && fecIndices.size() == 1 && dataIndices[0] == -1 && fecIndices[0] == -1;
    Logger::log(LogLevel::Verbose, kTag, "NACK seq=%u data=%zu fec=%zu whole=%d physical=%d", frameSeq,
                dataIndices.size(), fecIndices.size(), whole ? 1 : 0, displayIndex);
    json message = {{"type", "nack"}, {"frameSeq", frameSeq}, {"dataIndices", dataIndices}, {"fecIndices", fecIndices}};
    if (displayIndex >= 0) message["displayIndex"] = displayIndex;
    sendToHost(message);
}

void ViewerController::requestKeyframe() {
    if (!dcConnected.load()) return;
    std::lock_guard<std::recursive_mutex> session(sessionMutex);
    if (!hostChannelReady()) return;
    sendToHost({{"type", "request-keyframe"}, {"reason", "legacy-no-arg"}});
    Logger::log(LogLevel::Verbose, kTag, "request-keyframe sent physical=-1 reason=legacy-no-arg");
}

void ViewerController::requestKeyframe(int displayIndex, const char* reason) {
    if (!hostChannelReady()) return;
    json message = {{"type", "request-keyframe"}};
    if (displayIndex >= 0) message["displayIndex"] = displayIndex;
    if (reason != nullptr && *reason != '\0') message["reason"] = reason;
    sendToHost(message);
    Logger::log(LogLevel::Verbose, kTag, "request-keyframe sent physical=%d reason=%s", displayIndex,
                reason ? reason : "");
}

bool ViewerController::tryRecoveryIdrSuppressKeyframeRequest(int displayIndex, const char* reason) {
    std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
    if (displayIndex < 0) return receiver_->decoders().primary.checkRecoveryIdrSuppression(reason);
    for (auto& [id, decoder] : receiver_->decoders().byDisplay) {
        if (resolveLogicalToPhysical(id) == displayIndex) return decoder->checkRecoveryIdrSuppression(reason);
    }
    return false;
}

// The bandwidth probe answer is viewer/probe_answer.cpp.

// ---- congestion feedback -------------------------------------------------------------------

quorvin::viewer::CongestionReport::Hooks ViewerController::congestionReportHooks() {
    quorvin::viewer::CongestionReport::Hooks hooks;
    hooks.hostReady = [this] { return hostChannelReady(); };
    hooks.send = [this](const json& message) { sendToHost(message); };
    hooks.takeFecStatistics = [this] {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        return receiver_->decoders().primary.takeStatistics();
    };
    hooks.recoveryKeyframePending = [this](const char* reason) {
        std::lock_guard<std::mutex> lock(receiver_->decoders().mutex);
        return receiver_->decoders().primary.checkRecoveryIdrSuppression(reason);
    };
    hooks.requestKeyframe = [this](const char* reason) { requestKeyframe(-1, reason); };
    hooks.presentationProvider = [this] { return slot(&Callbacks::presentationReportProvider); };
    return hooks;
}
