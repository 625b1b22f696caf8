// The viewer's UDP media path: the socket and its receive thread, which sorts every datagram
// (relay control, hole punch, probe, audio, video per logical display), the FEC decoders and
// their callbacks, the host-bound NACKs and keyframe requests, the bandwidth probe answer and
// the congestion report every 500 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "signaling/stun_client.h"
#include "transport/media_datagram.h"
#include "viewer/local_address.h"
#include "viewer/viewer_controller.h"

namespace checked = quorvin::checked;
using quorvin::viewer::Lifeline;

namespace {

constexpr const char* kTag = "Viewer";
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
constexpr int kSelectTimeoutUs = 10'000;
constexpr int kStunTimeoutMs = 3000;
constexpr size_t kMaxNackIndices = 1024;
constexpr int kHolePunchBursts = 25;
constexpr int64_t kHolePunchSpacingMs = 200;
constexpr int64_t kFeedbackPeriodMs = 500;
constexpr int64_t kEarlyPhaseMs = 5000;
constexpr double kProbeTimeoutMs = 500.0;
constexpr int64_t kProbeResendNs = 200'000'000;
constexpr int32_t kProbeResends = 4;
// The stream configuration's probe shape (congestion control uses the same defaults).
constexpr double kProbePayloadBytes = 1200.0;
constexpr double kProbeSustainedMs = 200.0;

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }
double nowMsF() { return static_cast<double>(quorvin::platform::clock().steadyNs()) / 1e6; }

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string endpointText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// An IPv4 endpoint from dotted text and a port; nullopt when either is unusable.
std::optional<sockaddr_in> endpointOf(const std::string& address, int port) {
    if (address.empty() || port <= 0 || port > 65535) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return std::nullopt;
    return a;
}

// Rates as the probe answer reports them: bits per second over the span, 0 for a span of 1 ms
// or less.
double rateBps(int64_t bytes, double firstMs, double lastMs) {
    const double span = lastMs - firstMs;
    if (span <= 1.0) return 0.0;
    return static_cast<double>(bytes) * 8.0 / (span / 1000.0);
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

void ViewerController::handleProbeAck(const json&) {
    probe.acked = true;
    Logger::log(LogLevel::Verbose, kTag, "Probe answer acknowledged");
}

void ViewerController::handleRttUpdate(const json& message) {
    const auto rtt = checked::numberIn<double>(message, "rtt", 0.0, 60'000.0);
    if (!rtt || *rtt <= 0.0) return;
    const double old = smoothedRttMs.load();
    const double smoothed = old == 0.0 ? *rtt : 0.7 * old + 0.3 * *rtt;
    smoothedRttMs = smoothed;
    std::lock_guard<std::mutex> lock(fec.mutex);
    fec.primary.setRttMs(smoothed);
    for (auto& [id, decoder] : fec.byDisplay) decoder->setRttMs(smoothed);
}

// ---- the receiver --------------------------------------------------------------------------

void ViewerController::startUdpReceiver(const std::string& hostLocalAddress, int hostLocalPort,
                                        const std::string& hostPublicAddress, int hostPublicPort) {
    stopUdpReceiver();
    udp.viaRelay = false;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        Logger::log(LogLevel::Basic, kTag, "Failed to create UDP socket");
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int rcvbuf = kReceiveBufferBytes;
    // The plain option is capped by the system's limit (often 208 KiB, a few frames at 1080p);
    // the forcing one lifts it where the process may, the plain one is the fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // Interactive video: the DSCP class the host's sender uses too (AF41).
    const int tos = 0x88;
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        Logger::log(LogLevel::Basic, kTag, "UDP bind failed");
        ::close(fd);
        return;
    }
    sockaddr_in bound{};
    socklen_t boundLen = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    const uint16_t localPort = ntohs(bound.sin_port);
    udp.localPort = localPort;
    Logger::log(LogLevel::Verbose, kTag, "UDP socket bound to port %u", localPort);

    const std::string localAddress = GetViewerLocalAddress();
    std::string publicAddress;
    uint16_t publicPort = 0;
    if (!stunHost.empty()) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const StunResult stun = StunClient::discover(fd, stunHost, DataChannelManager::kStunPort, kStunTimeoutMs);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (stun.ok) {
            publicAddress = stun.ip;
            publicPort = stun.port;
            Logger::log(LogLevel::Verbose, kTag, "STUN discovered: %s:%u", publicAddress.c_str(), publicPort);
        } else {
            Logger::log(LogLevel::Verbose, kTag, "STUN failed: %s — LAN-only fallback", stun.error.c_str());
        }
    } else {
        Logger::log(LogLevel::Verbose, kTag, "STUN failed: no STUN server — LAN-only fallback");
    }

    // Media is accepted from a fresh set of sources for this endpoint: the host's announced
    // endpoints, the armed relay and the first media source seen from here on.
    udp.hostMediaAddrKnown = false;
    udp.hostMediaAddr = {};
    udp.announced.clear();
    std::vector<sockaddr_in> punchTargets;
    for (const auto& [address, port] :
         {std::pair{hostLocalAddress, hostLocalPort}, std::pair{hostPublicAddress, hostPublicPort}}) {
        if (auto endpoint = endpointOf(address, port)) {
            udp.announced.push_back(*endpoint);
            punchTargets.push_back(*endpoint);
        }
    }
    {
        std::lock_guard<std::mutex> lock(udp.socketMutex);
        udp.socket = fd;
        ++udp.generation;
    }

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

    udp.running = true;
    try {
        udp.receiveThread = std::thread([this] { udpReceiveLoop(); });
    } catch (const std::system_error& e) {
        udp.running = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the UDP receiver: %s", e.what());
        return;
    }
    Logger::log(LogLevel::Verbose, kTag, "UDP receiver started");
    startRelayBindIfReady();
    if (hostChannelReady() || channels()) sendToHost({{"type", "udp-viewer-ready"}});
    startHolePunch(punchTargets);
    startCongestionFeedback();
    if (awaitKeyframe.awaiting.load()) {
        awaitKeyframe.noFrameRetryDueMs = nowMs() + 1000;
        awaitKeyframe.noFrameRetryCount = 0;
    }
    requestKeyframe(-1, "udp-setup");
    Logger::log(LogLevel::Verbose, kTag, "Keyframe requested after UDP setup");
}

void ViewerController::startHolePunch(const std::vector<sockaddr_in>& endpoints) {
    if (endpoints.empty()) return;
    for (const auto& e : endpoints) {
        Logger::log(LogLevel::Verbose, kTag, "Sent hole-punch to %s:%d", endpointText(e).c_str(), ntohs(e.sin_port));
    }
    const uint64_t generation = udp.generation.load();
    std::weak_ptr<Lifeline> weak = alive;
    ++udp.holePunchActive;
    try {
        std::thread([this, weak, generation, endpoints] {
            const auto finish = [&] {
                if (auto pass = Lifeline::enter(weak)) --udp.holePunchActive;
            };
            for (int burst = 0; burst < kHolePunchBursts; ++burst) {
                {
                    auto pass = Lifeline::enter(weak);
                    if (!pass) return;
                    // The descriptor is used only while it is the one this sender was started
                    // for: a restarted or stopped receiver has moved the generation on.
                    std::unique_lock<std::mutex> lock(udp.socketMutex);
                    if (!udp.running.load() || udp.generation.load() != generation || udp.socket < 0) {
                        lock.unlock();
                        --udp.holePunchActive;
                        return;
                    }
                    for (const auto& e : endpoints) {
                        (void)::sendto(udp.socket, quorvin::kHolePunchDatagram.data(), quorvin::kHolePunchDatagram.size(),
                                       0, reinterpret_cast<const sockaddr*>(&e), sizeof(e));
                    }
                }
                if (burst + 1 < kHolePunchBursts) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHolePunchSpacingMs));
                }
            }
            finish();
        }).detach();
    } catch (const std::system_error& e) {
        --udp.holePunchActive;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the hole punch: %s", e.what());
    }
}

bool ViewerController::acceptedSource(const sockaddr_in& from) const {
    if (!udp.hostMediaAddrKnown || sameEndpoint(from, udp.hostMediaAddr)) return true;
    for (const auto& a : udp.announced) {
        if (sameEndpoint(from, a)) return true;
    }
    return false;
}

void ViewerController::udpReceiveLoop() {
    try {
        const int fd = udp.socket;
        int64_t windowStart = nowMs();
        int datagrams = 0;
        uint8_t buffer[quorvin::kMaxMediaDatagramBytes];
        while (udp.running.load()) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            timeval timeout{0, kSelectTimeoutUs};
            if (::select(fd + 1, &readable, nullptr, nullptr, &timeout) <= 0) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                const ssize_t n =
                    ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n <= 0) break;
                const size_t length = static_cast<size_t>(n);
                // Only what goes on to the media path counts: relay control packets and probe
                // datagrams are 32 bytes or more too, but carry no media.
                const bool relayControl = length == quorvin::kRelayControlBytes &&
                                          quorvin::parseRelayControl({buffer, length}).has_value();
                if (routeDatagram(buffer, length, from) && length >= quorvin::kMediaHeaderBytes &&
                    buffer[0] != quorvin::kProbeMagic && !relayControl) {
                    ++datagrams;
                }
            }
            checkNackTimeouts();
            runProbeTimers();
            const int64_t now = nowMs();
            if (now - windowStart >= 5000) {
                const double seconds = static_cast<double>(now - windowStart) / 1000.0;
                Logger::log(LogLevel::Verbose, kTag,
                            "UDP stats: %d pkts in %.1fs (%.0f pkt/s) | fec: ok=%d rec=%d fail=%d | late=%d/%d drops=%u",
                            datagrams, seconds, datagrams / seconds, media.framesOK.load(), media.fecRecovers.load(),
                            media.fecFails.load(), media.latePackets.load(), media.totalPackets.load(),
                            media.framesDropped.load());
                datagrams = 0;
                windowStart = now;
            }
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "UDP receiver failed: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "UDP receiver failed");
    }
}

bool ViewerController::routeDatagram(const uint8_t* data, size_t length, const sockaddr_in& from) {
    if (handleRelayControlPacket(data, length, from)) return true;
    bool fromRelay = false;
    {
        std::lock_guard<std::mutex> lock(udp.relayMutex);
        fromRelay = udp.relayArmed && sameEndpoint(from, udp.relayEndpoint);
    }
    udp.viaRelay = fromRelay;
    if (length == quorvin::kHolePunchBytes && data[0] == 'Q' && data[1] == 'V') return true;
    if (length < quorvin::kMediaHeaderBytes) return true;
    if (!fromRelay && !acceptedSource(from)) {
        const uint64_t dropped = ++media.strangerDatagrams;
        if (dropped == 1 || dropped % 1000 == 0) {
            Logger::log(LogLevel::Verbose, kTag, "UDP datagram from stranger %s:%u dropped (total %llu)",
                        endpointText(from).c_str(), ntohs(from.sin_port), static_cast<unsigned long long>(dropped));
        }
        return false;
    }
    if (!udp.hostMediaAddrKnown) {
        udp.hostMediaAddr = from;
        udp.hostMediaAddrKnown = true;
        Logger::log(LogLevel::Verbose, kTag, "Learned host UDP address: %s:%u (RTT echo target)",
                    endpointText(from).c_str(), ntohs(from.sin_port));
    }
    if (data[0] == quorvin::kProbeMagic) {
        processProbePacket(data, static_cast<int>(length));
    } else {
        processPacket(data, static_cast<int>(length));
    }
    return true;
}

void ViewerController::processPacket(const uint8_t* data, int length) {
    if (length < static_cast<int>(quorvin::kMediaHeaderBytes)) return;
    const uint8_t flags = data[0];
    if ((flags & quorvin::kMediaFlagAudio) != 0) {
        // Dropped unless a player exists and the payload fits the datagram.
        audio.feedDatagram({data, static_cast<size_t>(length)});
        return;
    }
    if (flags >= 64) {
        const auto logicalId = static_cast<uint8_t>(flags >> quorvin::kMediaFlagDisplayShift);
        // One count for the whole process: it only thins out the line below.
        static std::atomic<uint32_t> subPktCount{0};
        const uint32_t before = subPktCount.fetch_add(1, std::memory_order_relaxed);
        if (before < 5 || (before + 1) % 300 == 0) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay pkt #%u: logicalId=%d physical=%d rawFlags=0x%02X len=%d",
                        before + 1, logicalId, resolveLogicalToPhysical(logicalId), flags, length);
        }
        processSubDisplayPacket(logicalId, data, length);
        return;
    }
    std::lock_guard<std::mutex> lock(fec.mutex);
    fec.primary.feedPacket(data, static_cast<size_t>(length));
}

void ViewerController::processSubDisplayPacket(uint8_t logicalId, const uint8_t* data, int length) {
    if (length < static_cast<int>(quorvin::kMediaHeaderBytes)) return;
    std::lock_guard<std::mutex> lock(fec.mutex);
    auto it = fec.byDisplay.find(logicalId);
    if (it == fec.byDisplay.end()) {
        const double rtt = smoothedRttMs.load();
        Logger::log(LogLevel::Verbose, kTag, "SubDisplay: creating FecDecoder for logicalId=%d smoothRtt=%.1f",
                    logicalId, rtt);
        quorvin::FecDecoder::Config config = subDisplayFecConfig(logicalId);
        config.rttMs = rtt;
        auto decoder = std::make_unique<quorvin::FecDecoder>(std::move(config));
        it = fec.byDisplay.emplace(logicalId, std::move(decoder)).first;
    }
    it->second->feedPacket(data, static_cast<size_t>(length));
    it->second->tick();
}

quorvin::FecDecoder::Config ViewerController::subDisplayFecConfig(uint8_t logicalId) {
    quorvin::FecDecoder::Config config;
    config.displayIndex = logicalId;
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
            {
                std::lock_guard<std::mutex> topologyLock(topology.mutex);
                pendingTopologyKeyframes |= static_cast<uint8_t>(1u << (logicalId & 3u));
            }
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
        quorvin::FecDecoder& self = *fec.byDisplay.at(logicalId);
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

void ViewerController::requestPendingTopologyKeyframes() {
    std::vector<std::pair<int, int32_t>> resolved;
    {
        std::lock_guard<std::mutex> lock(topology.mutex);
        for (int id = 0; id < 4; ++id) {
            const auto bit = static_cast<uint8_t>(1u << id);
            if ((pendingTopologyKeyframes & bit) == 0) continue;
            const auto it = topology.logicalToPhysical.find(static_cast<uint8_t>(id));
            if (it == topology.logicalToPhysical.end() || it->second < 0) continue;
            pendingTopologyKeyframes = static_cast<uint8_t>(pendingTopologyKeyframes & ~bit);
            resolved.emplace_back(id, it->second);
        }
    }
    for (const auto& [id, physical] : resolved) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay topology mapping resolved: logicalId=%d physical=%d requesting keyframe",
                    id, physical);
        requestKeyframe(physical, "topology");
    }
}

int ViewerController::resolveLogicalToPhysical(uint8_t logicalId) const {
    std::lock_guard<std::mutex> lock(const_cast<DisplayTopology&>(topology).mutex);
    const auto it = topology.logicalToPhysical.find(logicalId);
    return it == topology.logicalToPhysical.end() ? -1 : it->second;
}

void ViewerController::checkNackTimeouts() {
    std::lock_guard<std::mutex> lock(fec.mutex);
    fec.primary.tick();
    for (auto& [id, decoder] : fec.byDisplay) decoder->tick();
}

// ---- FEC wiring ----------------------------------------------------------------------------

void ViewerController::setupFecCallbacks() {
    std::lock_guard<std::mutex> lock(fec.mutex);
    // A new connection: nothing waits for a topology keyframe from the last one.
    std::lock_guard<std::mutex> topologyLock(topology.mutex);
    pendingTopologyKeyframes = 0;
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
        awaitKeyframe.awaiting = true;
        awaitKeyframe.startMs = nowMs();
        awaitKeyframe.skippedP = 0;
        awaitKeyframe.reason = kAwaitReasonFec;
        // Should the keyframe asked for below be lost as well, nothing else would ask again and
        // the picture would stay frozen: the report thread's no-frame retry takes over (after
        // 1 s, 1 s later, then every 1.5 s).
        if (awaitKeyframe.noFrameRetryDueMs.load() == 0) {
            awaitKeyframe.noFrameRetryDueMs = awaitKeyframe.startMs.load() + 1000;
            awaitKeyframe.noFrameRetryCount = 0;
        }
        // The decoder lock is held here; the primary decoder is fec.primary.
        fec.primary.setKeyframeAwaited(true);
        if (fec.primary.checkRecoveryIdrSuppression("fec-on-idr")) return;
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
    pushFrame(std::move(frame.data), frame.isKeyframe, frame.width, frame.height, frame.frameSeq, frame.encodeTimeMs);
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
    // Receive thread only: the socket is open while it runs.
    if (udp.hostMediaAddrKnown && udp.socket >= 0) {
        const auto echo = quorvin::buildTimeEcho(hostWallMs, quorvin::platform::clock().wallMs());
        (void)::sendto(udp.socket, echo.data(), echo.size(), 0, reinterpret_cast<const sockaddr*>(&udp.hostMediaAddr),
                       sizeof(udp.hostMediaAddr));
    }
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
    std::lock_guard<std::mutex> lock(fec.mutex);
    if (displayIndex < 0) return fec.primary.checkRecoveryIdrSuppression(reason);
    for (auto& [id, decoder] : fec.byDisplay) {
        if (resolveLogicalToPhysical(id) == displayIndex) return decoder->checkRecoveryIdrSuppression(reason);
    }
    return false;
}

// ---- bandwidth probe answer ----------------------------------------------------------------

void ViewerController::processProbePacket(const uint8_t* data, int length) {
    const auto header = quorvin::parseProbeDatagram({data, static_cast<size_t>(std::max(length, 0))});
    if (!header) return;
    const double now = nowMsF();
    if (!probe.active || header->index == 0) {
        probe.active = true;
        probe.expected = header->total;
        probe.burstExpected = header->burstCount;
        probe.received = 0;
        probe.burstCount = probe.sustainedCount = 0;
        probe.burstBytes = probe.sustainedBytes = 0;
        probe.firstMs = probe.burstLastMs = now;
        probe.sustainedFirstMs = probe.sustainedLastMs = 0;
        Logger::log(LogLevel::Verbose, kTag, "Probe started: expecting %d packets (burst=%d)", probe.expected,
                    probe.burstExpected);
    }
    ++probe.received;
    if (header->phase == quorvin::kProbePhaseSustained) {
        if (probe.sustainedCount == 0) probe.sustainedFirstMs = now;
        ++probe.sustainedCount;
        probe.sustainedBytes += length;
        probe.sustainedLastMs = now;
    } else if (header->phase == quorvin::kProbePhaseBurst) {
        ++probe.burstCount;
        probe.burstBytes += length;
        probe.burstLastMs = now;
    }
    if (probe.received < probe.expected && static_cast<int>(header->index) < static_cast<int>(header->total) - 1) return;
    Logger::log(LogLevel::Verbose, kTag, "Probe complete: %d/%d pkts | burst=%.1fMbps | sustained=%.1fMbps",
                probe.received, probe.expected, rateBps(probe.burstBytes, probe.firstMs, probe.burstLastMs) / 1e6,
                rateBps(probe.sustainedBytes, probe.sustainedFirstMs, probe.sustainedLastMs) / 1e6);
    answerProbe(now);
}

void ViewerController::answerProbe(double now) {
    probe.active = false;
    if (!hostChannelReady()) return;
    const double designed =
        kProbeSustainedMs > 0
            ? (kProbePayloadBytes + 32.0) * std::max(0, probe.expected - probe.burstExpected) * 8.0 * 1000.0 /
                  kProbeSustainedMs
            : 0.0;
    probe.answerBurstBps = static_cast<int64_t>(rateBps(probe.burstBytes, probe.firstMs, probe.burstLastMs));
    probe.answerSustainedBps =
        static_cast<int64_t>(rateBps(probe.sustainedBytes, probe.sustainedFirstMs, probe.sustainedLastMs));
    probe.answerPackets = probe.received;
    probe.answerDesignedBps = designed;
    probe.resendsLeft = kProbeResends;
    probe.nextResendNs = static_cast<int64_t>(now * 1e6) + kProbeResendNs;
    probe.acked = false;
    sendProbeAnswer();
}

void ViewerController::sendProbeAnswer() {
    sendToHost({{"type", "probe-response"},
                {"burstBps", probe.answerBurstBps},
                {"sustainedBps", probe.answerSustainedBps},
                {"packets", probe.answerPackets},
                {"designedSustainedBps", probe.answerDesignedBps}});
}

void ViewerController::runProbeTimers() {
    const double now = nowMsF();
    if (probe.active && probe.received > 0 && now - std::max(probe.burstLastMs, probe.sustainedLastMs) > kProbeTimeoutMs) {
        Logger::log(LogLevel::Verbose, kTag, "Probe partial: burst=%.1fMbps sustained=%.1fMbps",
                    rateBps(probe.burstBytes, probe.firstMs, probe.burstLastMs) / 1e6,
                    rateBps(probe.sustainedBytes, probe.sustainedFirstMs, probe.sustainedLastMs) / 1e6);
        answerProbe(now);
    }
    const int64_t nowNs = quorvin::platform::clock().steadyNs();
    if (!probe.acked.load() && probe.resendsLeft > 0 && nowNs >= probe.nextResendNs) {
        if (hostChannelReady()) sendProbeAnswer();
        --probe.resendsLeft;
        probe.nextResendNs = nowNs + kProbeResendNs;
    }
}

// ---- congestion feedback -------------------------------------------------------------------

void ViewerController::startCongestionFeedback() {
    stopCongestionFeedback();
    media.framesOK = 0;
    media.fecRecovers = 0;
    media.fecFails = 0;
    media.latePackets = 0;
    media.totalPackets = 0;
    media.framesDropped = 0;
    media.decodeQueueDepth = 0;
    media.jitterMs = 0.0;
    media.lastWallClockArrivalMs = 0.0;
    media.lastWallClockGapMs = 0.0;
    feedback.startMs = nowMs();
    feedback.worker.running = true;
    try {
        feedback.worker.thread = std::thread([this] { congestionFeedbackLoop(); });
    } catch (const std::system_error& e) {
        feedback.worker.running = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the congestion feedback: %s", e.what());
        return;
    }
    Logger::log(LogLevel::Verbose, kTag, "Congestion feedback started");
}

void ViewerController::congestionFeedbackLoop() {
    try {
        while (feedback.worker.running.load()) {
            {
                std::unique_lock<std::mutex> lock(feedback.mutex);
                feedback.cv.wait_for(lock, std::chrono::milliseconds(kFeedbackPeriodMs),
                                     [this] { return !feedback.worker.running.load(); });
            }
            if (!feedback.worker.running.load()) break;
            congestionFeedbackCycle();
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Congestion feedback failed: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Congestion feedback failed");
    }
}

void ViewerController::congestionFeedbackCycle() {
    static std::atomic<uint32_t> diagCounter{0};
    if (!hostChannelReady()) return;
    if (!feedback.active.load()) {
        media.framesOK = 0;
        media.fecRecovers = 0;
        media.fecFails = 0;
        media.latePackets = 0;
        media.totalPackets = 0;
        return;
    }
    const auto take = [](std::atomic<int32_t>& c) { return static_cast<uint32_t>(std::max(c.exchange(0), 0)); };
    uint32_t framesOK = take(media.framesOK);
    const uint32_t fecRecovers = take(media.fecRecovers);
    const uint32_t fecFails = take(media.fecFails);
    const uint32_t latePackets = take(media.latePackets);
    const uint32_t totalPackets = take(media.totalPackets);
    const uint32_t frameDrops = media.framesDropped.exchange(0);
    const uint32_t queueDepth = media.decodeQueueDepth.load();
    const int64_t now = nowMs();
    // In the first seconds the host reads a cycle without frames as a slow start, not a loss.
    if (now - feedback.startMs.load() < kEarlyPhaseMs && framesOK == 0) framesOK = 1;
    const double jitter = std::round(media.jitterMs.load() * 10.0) / 10.0;
    const uint32_t nacks = media.nackCount.exchange(0);

    if (diagCounter.fetch_add(1) >= 5) {
        diagCounter = 0;
        quorvin::FecDecoderStatistics stats;
        {
            std::lock_guard<std::mutex> lock(fec.mutex);
            stats = fec.primary.takeStatistics();
        }
        const uint32_t frames = fecRecovers + fecFails + framesOK;
        const double loss = (fecFails != 0 && totalPackets != 0 && frames != 0) ? 100.0 * fecFails / frames : 0.0;
        Logger::log(LogLevel::Verbose, kTag,
                    "[Diag] decoded=%u (%ufps) fecRecover=%u fecFail=%u loss=%.1f%% nack=%u late=%u/%u drops=%u "
                    "qDepth=%u jitter=%.1fms",
                    framesOK, framesOK * 2, fecRecovers, fecFails, loss, nacks, latePackets, totalPackets, frameDrops,
                    queueDepth, jitter);
        if (stats.gaps != 0 || stats.holeEvents != 0 || stats.incomplete != 0) {
            Logger::log(LogLevel::Verbose, kTag,
                        "[FEC] gaps=%u gapFrames=%u holes=%u/%u maxHoles=%u incomplete=%u nackOK=%u", stats.gaps,
                        stats.gapFrames, stats.holes, stats.holeEvents, stats.maxHoles, stats.incomplete, stats.nackOk);
        }
    }

    if (!awaitKeyframe.awaiting.load()) {
        awaitKeyframe.noFrameRetryDueMs = 0;
        awaitKeyframe.noFrameRetryCount = 0;
    } else if (awaitKeyframe.startMs.load() > 0 && awaitKeyframe.noFrameRetryDueMs.load() > 0 &&
               now >= awaitKeyframe.noFrameRetryDueMs) {
        int32_t reason = awaitKeyframe.reason.load();
        if (reason == 0) reason = kAwaitReasonBoundedNoProgress;
        const char* name = awaitKeyframeReasonName(reason);
        const int32_t previous = awaitKeyframe.noFrameRetryCount++;
        bool suppressed = false;
        {
            std::lock_guard<std::mutex> lock(fec.mutex);
            suppressed = fec.primary.checkRecoveryIdrSuppression(name);
        }
        const long long waitMs = static_cast<long long>(now - awaitKeyframe.startMs.load());
        if (suppressed) {
            Logger::log(LogLevel::Verbose, kTag, "PRIMARY-AWAIT-NO-FRAME-SUPPRESS reason=%s retry=%d waitMs=%lld qDepth=%u",
                        name, previous + 1, waitMs, queueDepth);
        } else {
            requestKeyframe(-1, name);
            Logger::log(LogLevel::Verbose, kTag, "PRIMARY-AWAIT-NO-FRAME-RETRY reason=%s retry=%d waitMs=%lld qDepth=%u",
                        name, previous + 1, waitMs, queueDepth);
        }
        awaitKeyframe.noFrameRetryDueMs = now + (previous == 0 ? 1000 : 1500);
    }

    json report = {{"type", "congestion-feedback"}, {"fecFails", fecFails},         {"fecRecovers", fecRecovers},
                   {"framesOK", framesOK},          {"jitter", jitter},             {"latePackets", latePackets},
                   {"totalPackets", totalPackets},  {"frameDrops", frameDrops},     {"decodeQueueDepth", queueDepth}};
    if (quorvin::viewer_presentation::localPressureFeedbackEnabled()) {
        if (auto provider = slot(&Callbacks::presentationReportProvider)) {
            try {
                json presentation = provider();
                if (presentation.is_array() && !presentation.empty()) report["displayPresentation"] = std::move(presentation);
            } catch (...) {
                Logger::log(LogLevel::Verbose, kTag, "Presentation report failed; sent without it");
            }
        }
    }
    sendToHost(report);
}
