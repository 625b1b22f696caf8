// The viewer's media socket and its receive thread: the socket's set-up and STUN question, the
// loop that drains it in batches and sorts every datagram (relay control, hole punch, probe,
// audio, video per logical display), the source filter and the FEC decoders it feeds.
#include "viewer/media_receiver.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "base/thread_join.h"
#include "signaling/stun_client.h"
#include "transport/media_datagram.h"
#include "transport/udp_socket.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
constexpr int kSelectTimeoutUs = 10'000;
// Batches of 32 read per wake before the decoders' timers run: 256 datagrams hold a large
// keyframe, far more than arrives between two wakes of a healthy stream.
constexpr int kDrainBatchesPerWake = 8;
constexpr int kStunTimeoutMs = 3000;
constexpr int kHolePunchBursts = 25;
constexpr int64_t kHolePunchSpacingMs = 200;

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string endpointText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

}  // namespace

MediaReceiver::MediaReceiver(MediaCounters& counters, Handlers handlers, FecDecoder::Config primary, ClockSource clock)
    : counters_(counters), handlers_(std::move(handlers)), clock_(clock) {
    decoders_.primary = FecDecoder(std::move(primary));
}

MediaReceiver::~MediaReceiver() {
    requestStop();
    (void)joinReceiveThread();
    (void)closeSocket();
}

// ---- the socket ----------------------------------------------------------------------------

std::optional<MediaReceiver::Endpoint> MediaReceiver::open(const StunServer& stun) {
    // The plain receive buffer is capped by the system's limit (often 208 KiB, a few frames at
    // 1080p); the forcing option lifts it where the process may, the plain one is the fallback.
    // Interactive video: the DSCP class the host's sender uses too (AF41).
    UdpSocket socket = UdpSocket::open(
        {.receiveBufferBytes = kReceiveBufferBytes, .forceReceiveBuffer = true, .interactiveTrafficClass = true});
    if (!socket.valid()) {
        Logger::log(LogLevel::Basic, kTag, "Failed to create UDP socket");
        return std::nullopt;
    }
    if (!socket.bindIpv4Any()) {
        Logger::log(LogLevel::Basic, kTag, "UDP bind failed");
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.localPort = socket.localPort().value_or(0);
    localPort_ = endpoint.localPort;
    Logger::log(LogLevel::Verbose, kTag, "UDP socket bound to port %u", endpoint.localPort);

    if (!stun.host.empty()) {
        (void)socket.setNonBlocking(false);
        const StunResult found = StunClient::discover(socket.fd(), stun.host, stun.port, kStunTimeoutMs);
        (void)socket.setNonBlocking(true);
        if (found.ok) {
            endpoint.publicAddress = found.ip;
            endpoint.publicPort = found.port;
            Logger::log(LogLevel::Verbose, kTag, "STUN discovered: %s:%u", endpoint.publicAddress.c_str(),
                        endpoint.publicPort);
        } else {
            Logger::log(LogLevel::Verbose, kTag, "STUN failed: %s — LAN-only fallback", found.error.c_str());
        }
    } else {
        Logger::log(LogLevel::Verbose, kTag, "STUN failed: no STUN server — LAN-only fallback");
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = socket.release();
        ++generation_;
    }
    return endpoint;
}

void MediaReceiver::acceptFrom(std::vector<sockaddr_in> announced) {
    hostMediaAddrKnown_ = false;
    hostMediaAddr_ = {};
    announced_ = std::move(announced);
}

bool MediaReceiver::useKey(const std::optional<MediaKey>& key) {
    bool forget = false;
    MediaKeyBook::Lookup found;
    {
        std::lock_guard<std::mutex> lock(keyBookMutex_);
        waitingKey_.reset();
        forget = std::exchange(forgetWaiting_, false);
        keyWaiting_.store(false, std::memory_order_release);
        if (key) found = lookUpLocked(*key);
    }
    if (forget) forgetKeys();
    if (!key) {
        current_.reset();
        previous_.reset();
        unopenedLogged_ = false;
        earlierLogged_ = false;
        return false;
    }
    // Refused: the key in force stays, so nothing is sealed from a counter that starts again,
    // and no replay window comes back empty.
    if (found.verdict == MediaKeyBook::Verdict::Refused) return false;
    installKey(std::move(found.state));
    return found.verdict == MediaKeyBook::Verdict::Taken;
}

bool MediaReceiver::rekey(const MediaKey& key) {
    std::lock_guard<std::mutex> lock(keyBookMutex_);
    auto found = lookUpLocked(key);
    if (found.verdict != MediaKeyBook::Verdict::Taken) return false;
    waitingKey_ = std::move(found.state);
    keyWaiting_.store(true, std::memory_order_release);
    return true;
}

void MediaReceiver::beginSession() {
    std::lock_guard<std::mutex> lock(keyBookMutex_);
    // A new session: its host draws keys of its own, and none of the last session's comes back.
    book_.clear();
    waitingKey_.reset();
    forgetWaiting_ = true;
    keyWaiting_.store(true, std::memory_order_release);
}

MediaReceiver::HeldKeys MediaReceiver::heldKeys() {
    std::lock_guard<std::mutex> lock(keyBookMutex_);
    return {book_.keptKeys(), book_.fingerprints()};
}

MediaKeyBook::Lookup MediaReceiver::lookUpLocked(const MediaKey& key) {
    auto found = book_.take(key);
    if (found.verdict == MediaKeyBook::Verdict::Refused) {
        ++refusedKeys_;
        Logger::log(LogLevel::Basic, kTag, "Media key of epoch %u refused: %s", key.epoch, found.why);
    } else if (found.verdict == MediaKeyBook::Verdict::Unusable) {
        Logger::log(LogLevel::Basic, kTag, "Media key of epoch %u unusable: %s", key.epoch, found.why);
    }
    return found;
}

void MediaReceiver::takeWaitingKey() {
    std::shared_ptr<HeldMediaKey> state;
    bool forget = false;
    {
        std::lock_guard<std::mutex> lock(keyBookMutex_);
        state = std::exchange(waitingKey_, nullptr);
        forget = std::exchange(forgetWaiting_, false);
        keyWaiting_.store(false, std::memory_order_release);
    }
    if (forget) forgetKeys();
    if (state) installKey(std::move(state));
}

void MediaReceiver::forgetKeys() {
    current_.reset();
    previous_.reset();
    currentHeard_ = false;
    unopenedLogged_ = false;
    earlierLogged_ = false;
    unopenableSinceMs_ = 0;
    unopenableReported_ = false;
}

void MediaReceiver::installKey(std::shared_ptr<HeldMediaKey> state) {
    // The key in use already: its counters, replay windows and opener stay as they are.
    if (state && current_ == state) return;
    if (current_) {
        previous_ = std::move(current_);
        previousUntilMs_ = INT64_MAX;
    }
    current_ = std::move(state);
    currentHeard_ = false;
    if (previous_ == current_) previous_.reset();
    unopenedLogged_ = false;
    earlierLogged_ = false;
    unopenableSinceMs_ = 0;
}

bool MediaReceiver::start() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        fd = socket_.load();
    }
    if (fd < 0 || receiveThread_.joinable()) {
        Logger::log(LogLevel::Basic, kTag, "Cannot start the UDP receiver: %s",
                    fd < 0 ? "no socket is open" : "the last receive thread was not joined");
        return false;
    }
    // Handed over before the thread exists, so the loop never reads the shared number, which a
    // stop may close and the process reuse.
    loopFd_ = fd;
    running_ = true;
    try {
        receiveThread_ = std::thread([this, fd] { receiveLoop(fd); });
    } catch (const std::system_error& e) {
        running_ = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the UDP receiver: %s", e.what());
        return false;
    }
    return true;
}

void MediaReceiver::adoptForTests(int fd, std::function<void()> loop) {
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = fd;
        ++generation_;
    }
    loopFd_ = fd;
    running_ = true;
    receiveThread_ = std::thread(std::move(loop));
}

bool MediaReceiver::joinReceiveThread() {
    // The receive loop may be inside select() or recvfrom() on the socket right now. It sees
    // the cleared flag within one 10 ms select and ends; only then is the descriptor closed, so
    // the loop never reads a closed descriptor, or one the process has meanwhile reused.
    if (!receiveThread_.joinable()) return false;
    JoinThreadSafely(receiveThread_, "udpThread");
    return true;
}

bool MediaReceiver::closeSocket() {
    // Under the socket lock, with the generation moved on: a hole-punch sender still running
    // for this socket sees the change before it could touch the number again.
    std::lock_guard<std::mutex> lock(socketMutex_);
    ++generation_;
    const int fd = socket_.exchange(-1);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ssize_t MediaReceiver::sendTo(const uint8_t* data, size_t length, const sockaddr_in& to) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    const int fd = socket_.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void MediaReceiver::startHolePunch(const std::vector<sockaddr_in>& endpoints, std::weak_ptr<Lifeline> weak) {
    if (endpoints.empty()) return;
    for (const auto& e : endpoints) {
        Logger::log(LogLevel::Verbose, kTag, "Sent hole-punch to %s:%d", endpointText(e).c_str(), ntohs(e.sin_port));
    }
    const uint64_t generation = generation_.load();
    ++holePunchActive_;
    try {
        std::thread([this, weak, generation, endpoints] {
            const auto finish = [&] {
                if (auto pass = Lifeline::enter(weak)) --holePunchActive_;
            };
            for (int burst = 0; burst < kHolePunchBursts; ++burst) {
                {
                    auto pass = Lifeline::enter(weak);
                    if (!pass) return;
                    // The descriptor is used only while it is the one this sender was started
                    // for: a restarted or stopped receiver has moved the generation on.
                    std::unique_lock<std::mutex> lock(socketMutex_);
                    if (!running_.load() || generation_.load() != generation || socket_ < 0) {
                        lock.unlock();
                        --holePunchActive_;
                        return;
                    }
                    const int fd = socket_.load();
                    for (const auto& e : endpoints) {
                        (void)::sendto(fd, kHolePunchDatagram.data(), kHolePunchDatagram.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&e), sizeof(e));
                    }
                }
                if (burst + 1 < kHolePunchBursts) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHolePunchSpacingMs));
                }
            }
            finish();
        }).detach();
    } catch (const std::system_error& e) {
        --holePunchActive_;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the hole punch: %s", e.what());
    }
}

void MediaReceiver::echoTime(uint64_t hostWallMs) {
    // Receive thread only: the socket is open while it runs.
    if (hostMediaAddrKnown_ && loopFd_ >= 0 && current_ && current_->echoSealer) {
        const auto echo = buildTimeEcho(hostWallMs, clock_().wallMs());
        std::array<uint8_t, kTimeEchoBytes + kSealOverheadBytes> sealed{};
        if (current_->echoSealer->seal(echo, sealed) != sealed.size()) return;
        (void)::sendto(loopFd_, sealed.data(), sealed.size(), 0, reinterpret_cast<const sockaddr*>(&hostMediaAddr_),
                       sizeof(hostMediaAddr_));
    }
}

// ---- the receive loop ----------------------------------------------------------------------

bool MediaReceiver::acceptedSource(const sockaddr_in& from) const {
    // Only what the host announced: a stranger who sends first must not become the source the
    // time echo goes to, nor feed the decoders.
    for (const auto& a : announced_) {
        if (sameEndpoint(from, a)) return true;
    }
    return false;
}

void MediaReceiver::receiveLoop(int fd) {
    try {
        int64_t windowStart = nowMs();
        int datagrams = 0;
        uint8_t buffer[kMaxMediaDatagramBytes + kSealOverheadBytes];
        while (running_.load()) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            timeval timeout{0, kSelectTimeoutUs};
            const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
            if (ready < 0) continue;
            // What is waiting is read before the decoders judge their deadlines below, so a
            // frame whose last shards sit in the socket buffer is not given up while they wait;
            // the bound on batches still lets those timers run while a flood keeps it readable.
            // A silent socket runs them too: a probe whose last datagrams were lost is answered
            // on its time-out, and a frame cut off by the silence is asked for again, without
            // waiting for the next datagram (which a stalled host may not send for seconds).
            for (int batch = 0; ready > 0 && batch < kDrainBatchesPerWake; ++batch) {
                const DrainResult drained = drainDatagrams(fd, buffer, [&](const ReceivedDatagram& d) {
                    const sockaddr_in* from = d.fromIpv4();
                    const size_t length = d.bytes.size();
                    if (!from || length == 0) return;
                    const uint8_t* data = d.bytes.data();
                    // Only what goes on to the media path counts: relay control packets and probe
                    // datagrams are 32 bytes or more too, but carry no media.
                    (void)routeDatagram(data, length, *from);
                    if (routedMedia_) ++datagrams;
                });
                if (!drained.full) break;
            }
            tickDecoders();
            if (handlers_.afterBatch) handlers_.afterBatch();
            const int64_t now = nowMs();
            if (now - windowStart >= 5000) {
                const double seconds = static_cast<double>(now - windowStart) / 1000.0;
                Logger::log(LogLevel::Verbose, kTag,
                            "UDP stats: %d pkts in %.1fs (%.0f pkt/s) | fec: ok=%d rec=%d fail=%d | late=%d/%d drops=%u",
                            datagrams, seconds, datagrams / seconds, counters_.framesOK.load(),
                            counters_.fecRecovers.load(), counters_.fecFails.load(), counters_.latePackets.load(),
                            counters_.totalPackets.load(), counters_.framesDropped.load());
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

bool MediaReceiver::routeDatagram(const uint8_t* data, size_t length, const sockaddr_in& from) {
    routedMedia_ = false;
    if (keyWaiting_.load(std::memory_order_acquire)) takeWaitingKey();
    if (handlers_.relayControl && handlers_.relayControl(data, length, from)) return true;
    const bool fromRelay = handlers_.fromRelay && handlers_.fromRelay(from);
    viaRelay_ = fromRelay;
    // The host's plain keepalive, and its punch challenge, which only a direct route answers.
    if (length == kHolePunchBytes && data[0] == 'Q' && data[1] == 'V') return true;
    if (length == kPunchChallengeDatagramBytes && data[0] == 'Q' && data[1] == 'V') {
        if (!fromRelay && acceptedSource(from)) answerHolePunch({data, length}, from);
        return true;
    }
    if (length < kMediaHeaderBytes) return true;
    if (!fromRelay && !acceptedSource(from)) {
        const uint64_t dropped = ++counters_.strangerDatagrams;
        if (dropped == 1 || dropped % 1000 == 0) {
            Logger::log(LogLevel::Verbose, kTag, "UDP datagram from stranger %s:%u dropped (total %llu)",
                        endpointText(from).c_str(), ntohs(from.sin_port), static_cast<unsigned long long>(dropped));
        }
        return false;
    }
    // Nothing below reads a byte that did not open under the route's key.
    std::span<const uint8_t> plain;
    if (!openFromHost({data, length}, plain)) return true;
    data = plain.data();
    length = plain.size();
    if (length < kMediaHeaderBytes) return true;
    if (!hostMediaAddrKnown_) {
        hostMediaAddr_ = from;
        hostMediaAddrKnown_ = true;
        Logger::log(LogLevel::Verbose, kTag, "Learned host UDP address: %s:%u (RTT echo target)",
                    endpointText(from).c_str(), ntohs(from.sin_port));
    }
    if (data[0] == kProbeMagic) {
        if (handlers_.probe) handlers_.probe(data, static_cast<int>(length));
    } else {
        routedMedia_ = true;
        processPacket(data, static_cast<int>(length));
    }
    return true;
}

bool MediaReceiver::openFromHost(std::span<const uint8_t> sealed, std::span<const uint8_t>& plain) {
    OpenResult result = OpenResult::NotSealed;
    if (current_ && current_->opener) {
        result = current_->opener->open(sealed, openBuffer_, plain);
        if (result == OpenResult::Opened) {
            if (!currentHeard_) {
                // The host seals under the new key now: what the old route had in flight may
                // still come for a moment, no longer.
                currentHeard_ = true;
                if (previous_) previousUntilMs_ = nowMs() + kKeyOverlapMs;
            }
            unopenableSinceMs_ = 0;
            if (std::exchange(unopenableReported_, false)) {
                Logger::log(LogLevel::Basic, kTag, "UDP datagrams of the host open again");
                if (handlers_.unopenable) handlers_.unopenable(false);
            }
            return true;
        }
    }
    // Not this key's: perhaps the route just left (a relay switch seals under a new key, and
    // what the old route had in flight still arrives).
    if (previous_ && previous_->opener && (result == OpenResult::Forged || result == OpenResult::Foreign)) {
        const OpenResult earlier = previous_->opener->open(sealed, openBuffer_, plain);
        if (earlier == OpenResult::Opened && nowMs() < previousUntilMs_) {
            unopenableSinceMs_ = 0;
            return true;
        }
        if (earlier == OpenResult::Opened) {
            const uint64_t late = ++counters_.earlierRouteDatagrams;
            if (!earlierLogged_) {
                earlierLogged_ = true;
                Logger::log(LogLevel::Basic, kTag,
                            "UDP datagram of the route left dropped (further ones counted, total %llu)",
                            static_cast<unsigned long long>(late));
            }
            return false;
        }
    }
    if (result == OpenResult::Foreign) {
        ++counters_.foreignDatagrams;
    } else if (result == OpenResult::Forged) {
        ++counters_.forgedDatagrams;
    }
    const uint64_t dropped = ++counters_.unopenedDatagrams;
    if (result == OpenResult::Forged || result == OpenResult::Foreign || !current_) noteUnopenable();
    if (!unopenedLogged_) {
        unopenedLogged_ = true;
        Logger::log(LogLevel::Basic, kTag, "UDP datagram of the host dropped: %s (further ones counted, total %llu)",
                    current_ ? openResultName(result) : "no media key for this route",
                    static_cast<unsigned long long>(dropped));
    }
    return false;
}

void MediaReceiver::noteUnopenable() {
    const int64_t now = nowMs();
    if (unopenableSinceMs_ == 0) {
        unopenableSinceMs_ = now;
        return;
    }
    if (unopenableReported_ || now - unopenableSinceMs_ < kUnopenableNoticeMs) return;
    unopenableReported_ = true;
    Logger::log(LogLevel::Basic, kTag,
                "UDP datagrams of the host have not opened for %lld ms: its sealing and this route's key disagree",
                static_cast<long long>(now - unopenableSinceMs_));
    if (handlers_.unopenable) handlers_.unopenable(true);
}

void MediaReceiver::answerHolePunch(std::span<const uint8_t> datagram, const sockaddr_in& from) {
    // The host's punch shows which of this socket's endpoints reach it; the answer is what lets
    // it stream here at all (it sends to no port that has not answered), also when its punch
    // comes long after this side's own bursts ended (a lost report sent again). One answer per
    // challenge, sealed under the route's key so that nobody else can write it, to the host's
    // own announced endpoints only, and a bounded number per second.
    const auto challenge = parsePunchChallenge(datagram);
    if (!challenge || !current_ || !current_->answerSealer) return;
    const int64_t now = nowMs();
    if (now - punchAnswerWindowMs_ >= 1000) {
        punchAnswerWindowMs_ = now;
        punchAnswersInWindow_ = 0;
    }
    if (++punchAnswersInWindow_ > kMaxPunchAnswersPerSecond) return;
    const auto answer = sealPunchAnswer(*current_->answerSealer, *challenge);
    if (!answer) return;
    (void)::sendto(loopFd_, answer->data(), answer->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
                   sizeof(from));
}

void MediaReceiver::processPacket(const uint8_t* data, int length) {
    if (length < static_cast<int>(kMediaHeaderBytes)) return;
    const uint8_t flags = data[0];
    if ((flags & kMediaFlagAudio) != 0) {
        // Dropped unless a player exists and the payload fits the datagram.
        if (handlers_.audio) handlers_.audio({data, static_cast<size_t>(length)});
        return;
    }
    if (flags >= 64) {
        const auto logicalId = static_cast<uint8_t>(flags >> kMediaFlagDisplayShift);
        // One count for the whole process: it only thins out the line below.
        static std::atomic<uint32_t> subPktCount{0};
        const uint32_t before = subPktCount.fetch_add(1, std::memory_order_relaxed);
        if (before < 5 || (before + 1) % 300 == 0) {
            const int physical = handlers_.physicalOf ? handlers_.physicalOf(logicalId) : -1;
            Logger::log(LogLevel::Basic, kTag, "SubDisplay pkt #%u: logicalId=%d physical=%d rawFlags=0x%02X len=%d",
                        before + 1, logicalId, physical, flags, length);
        }
        processSubDisplayPacket(logicalId, data, length);
        return;
    }
    std::lock_guard<std::mutex> lock(decoders_.mutex);
    decoders_.primary.feedPacket(data, static_cast<size_t>(length));
}

void MediaReceiver::processSubDisplayPacket(uint8_t logicalId, const uint8_t* data, int length) {
    if (length < static_cast<int>(kMediaHeaderBytes)) return;
    std::lock_guard<std::mutex> lock(decoders_.mutex);
    auto it = decoders_.byDisplay.find(logicalId);
    if (it == decoders_.byDisplay.end()) {
        FecDecoder::Config config = handlers_.subDisplayDecoder ? handlers_.subDisplayDecoder(logicalId)
                                                                : FecDecoder::Config{};
        config.displayIndex = logicalId;
        it = decoders_.byDisplay.emplace(logicalId, std::make_unique<FecDecoder>(std::move(config))).first;
    }
    it->second->feedPacket(data, static_cast<size_t>(length));
    it->second->tick();
}

void MediaReceiver::tickDecoders() {
    std::lock_guard<std::mutex> lock(decoders_.mutex);
    decoders_.primary.tick();
    for (auto& [id, decoder] : decoders_.byDisplay) decoder->tick();
}

}  // namespace quorvin::viewer
