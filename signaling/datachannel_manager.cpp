// One session's peer connection with its six labelled data channels: set-up on both sides,
// routing by label, the local SDP and candidates, the non-blocking close and the sends.
#include "signaling/datachannel_manager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "base/checked_json.h"
#include "base/clock.h"
#include "base/switches.h"
#include "signaling/clipboard_pieces.h"
#include "transport/local_address.h"

namespace rtc = quorvin::rtc;
namespace pieces = quorvin::signaling::clipboard_pieces;

namespace {

constexpr const char* kTag = "WebRTC";
constexpr const char* kQuietLine = "Peer unheard: sends held, other input messages dropped, until it is heard again";

// The lines of a peer's silences and returns: a peer may say it hears nothing as often as it
// likes, so they are budgeted, per process.
quorvin::LogRateLimiter& quietLogBudget() {
    static quorvin::LogRateLimiter limiter(quorvin::LogRateLimiter::Budget{5000, 10, 20},
                                           quorvin::LogRateLimiter::logUnder(kTag));
    return limiter;
}

template <typename... Args>
void logQuiet(const char* format, Args... args) {
    static constexpr const char* kGroup = "peer-unheard";
    const bool admitted = quietLogBudget().admit(kGroup, "quiet");
    if (admitted) Logger::log(LogLevel::Basic, kTag, format, args...);
    quietLogBudget().account(kGroup, "quiet", admitted, 1);
}

// The lines of a channel found full and drained again: the peer decides how often that happens,
// so they are budgeted, per process, like those of its silences.
template <typename... Args>
void logSendBound(const char* format, Args... args) {
    static constexpr const char* kGroup = "send-ceiling";
    const bool admitted = quietLogBudget().admit(kGroup, "full");
    if (admitted) Logger::log(LogLevel::Basic, kTag, format, args...);
    quietLogBudget().account(kGroup, "full", admitted, 1);
}

struct ChannelInfo {
    const char* label;
    bool unreliable;  // unordered, no retransmission
    const char* openLine;
    const char* closedLine;
};

// In the offering side's creation order.
constexpr std::array<ChannelInfo, 6> kChannels = {{
    {"input", true, "Input DataChannel opened", "Input DataChannel closed"},
    {"encoded-video", true, "Video DataChannel opened", "Video DataChannel closed"},
    {"file-transfer", false, "File DataChannel opened", "File DataChannel closed"},
    {"control-recovery", false, "Control-Recovery DataChannel opened (reliable)", "Control-Recovery DataChannel closed"},
    {"cursor-shape", false, "Cursor-Shape DataChannel opened (reliable+ordered)", "Cursor-Shape DataChannel closed"},
    {"clipboard", false, "Clipboard DataChannel opened (reliable+ordered)", "Clipboard DataChannel closed"},
}};

std::mutex gConfigMutex;
std::optional<quorvin::rtc::Configuration> gConfigOverride;

std::string messageType(const nlohmann::json& message) {
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end() && it->is_string()) return it->get<std::string>();
    }
    return "?";
}

}  // namespace

// State of the peer's heartbeats, shared with the timer. A tick enters before it touches the
// manager; retire() (from close()) stops later entries and waits for the ones inside, except
// those of its own thread (an owner closing from inside its state callback).
struct DataChannelManager::Liveness {
    std::mutex mutex;
    std::condition_variable cv;
    bool retired = false;
    std::vector<std::thread::id> inside;
    bool peerSendsHeartbeats = false;
    bool peerMissesUs = false;  // its last heartbeat said it does not hear this side
    bool toldUnheard = false;   // this side's last heartbeat said it does not hear the peer
    uint64_t peerHeartbeatSeq = 0;  // the newest numbered heartbeat heard (0: none yet)
    int64_t lastHeardMs = 0;
    // Live: heard within the time-out. Held: silent, "reconnecting" raised, waiting out the
    // grace from heldSinceMs. Gone: "disconnected" raised (closed, or the grace ran out); final.
    enum class Phase { Live, Held, Gone } phase = Phase::Live;
    int64_t heldSinceMs = 0;
    uint64_t epoch = 0;         // counts the phase changes, for publishLiveness
    bool closedByPeer = false;  // it said so (closing heartbeat, input channel's end): no way back

    bool enter() {
        std::lock_guard<std::mutex> lock(mutex);
        if (retired) return false;
        inside.push_back(std::this_thread::get_id());
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::find(inside.begin(), inside.end(), std::this_thread::get_id());
        if (it != inside.end()) inside.erase(it);
        cv.notify_all();
    }
    void retire() {
        std::unique_lock<std::mutex> lock(mutex);
        retired = true;
        const auto self = std::this_thread::get_id();
        cv.wait(lock, [&] { return std::all_of(inside.begin(), inside.end(), [&](auto id) { return id == self; }); });
    }
};

DataChannelManager::DataChannelManager(bool isOfferer)
    : isOfferer_(isOfferer), liveness_(std::make_shared<Liveness>()) {}

DataChannelManager::~DataChannelManager() { close(); }

const char* DataChannelManager::primaryStunHost() { return "stun.l.google.com"; }
const char* DataChannelManager::secondaryStunHost() { return "stun1.l.google.com"; }

void DataChannelManager::overrideIceConfiguration(std::optional<rtc::Configuration> configuration) {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    gConfigOverride = std::move(configuration);
}

std::optional<StunServer> DataChannelManager::parseStunServer(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    if (host.find_first_of(": \t") != std::string_view::npos) return std::nullopt;
    // The port: digits only (no sign, no blanks), 1..65535; five digits at most cannot overflow.
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number < 1 || number > 65535) return std::nullopt;
    return StunServer{std::string(host), static_cast<uint16_t>(number)};
}

namespace {

// The reading of QUORVIN_STUN_SERVER: the server it names, nullopt when unset, empty or refused.
std::optional<StunServer> readStunServerSwitch() {
    const char* value = quorvin::switches::read({}, "QUORVIN_STUN_SERVER");
    if (!value || !*value) return std::nullopt;
    auto server = DataChannelManager::parseStunServer(value);
    if (!server) {
        Logger::log(LogLevel::Basic, kTag, "QUORVIN_STUN_SERVER \"%s\" refused (wanted host:port, port 1..65535): using %s:%u",
                    value, DataChannelManager::primaryStunHost(), static_cast<unsigned>(DataChannelManager::kStunPort));
    }
    return server;
}

// Read once (and again after a test changed an override), so a refused value is logged once
// rather than at every connection.
const std::optional<StunServer>& configuredStunServer() {
    static const quorvin::switches::CachedSnapshot<std::optional<StunServer>> reading(&readStunServerSwitch);
    return reading.get();
}

std::string stunUrl(const std::string& host, uint16_t port) { return "stun:" + host + ":" + std::to_string(port); }

}  // namespace

StunServer DataChannelManager::stunServer() {
    if (const auto& configured = configuredStunServer()) return *configured;
    return {primaryStunHost(), kStunPort};
}

rtc::Configuration DataChannelManager::iceConfiguration() {
    {
        std::lock_guard<std::mutex> lock(gConfigMutex);
        if (gConfigOverride) return *gConfigOverride;
    }
    rtc::Configuration config;
    if (const auto& configured = configuredStunServer()) {
        // A configured server stands alone: a local deployment must not reach out to the
        // public servers at all.
        config.iceServers.push_back(stunUrl(configured->host, configured->port));
    } else {
        config.iceServers.push_back(stunUrl(primaryStunHost(), kStunPort));
        config.iceServers.push_back(stunUrl(secondaryStunHost(), kStunPort));
    }
    for (uint32_t address : quorvin::pinnedLocalAddresses()) config.localAddresses.push_back(quorvin::formatIpv4(address));
    return config;
}

std::string DataChannelManager::stateName(rtc::PeerState state) {
    switch (state) {
        case rtc::PeerState::New: return "new";
        case rtc::PeerState::Connecting: return "connecting";
        case rtc::PeerState::Connected: return "connected";
        case rtc::PeerState::Disconnected: return "disconnected";
        case rtc::PeerState::Failed: return "failed";
        case rtc::PeerState::Closed: return "closed";
    }
    return "";
}

std::string DataChannelManager::stripBandwidthFromSdp(const std::string& sdp) {
    std::string out;
    out.reserve(sdp.size() + 64);
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t lf = sdp.find('\n', pos);
        std::string line = sdp.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        pos = lf == std::string::npos ? sdp.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 4, "b=AS") == 0 || line.compare(0, 4, "b=CT") == 0 || line.compare(0, 6, "b=TIAS") == 0)
            continue;
        out += line;
        out += "\r\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Set-up

void DataChannelManager::init() {
    std::shared_ptr<rtc::PeerConnection> pc;
    try {
        pc = std::make_shared<rtc::PeerConnection>(iceConfiguration());
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Peer connection could not be created: %s", e.what());
        if (onConnectionStateChanged) onConnectionStateChanged("failed");
        return;
    }
    std::shared_ptr<rtc::PeerConnection> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            pc->close();
            return;
        }
        previous = std::exchange(peerConnection_, pc);
    }
    if (previous) {
        previous->resetCallbacks();
        previous->close();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_ && !heartbeatTimer_.running()) {
            std::weak_ptr<Liveness> weak = liveness_;
            heartbeatTimer_.start(kHeartbeatIntervalMs, quorvin::platform::globalQueue(), [this, weak] {
                auto life = weak.lock();
                if (!life || !life->enter()) return;
                try {
                    heartbeatTick();
                } catch (...) {
                    quorvin::logSwallowed(kTag, "heartbeat timer");
                }
                life->leave();
            });
        }
    }

    pc->onLocalDescription([this](rtc::Description description) {
        std::string sdp = stripBandwidthFromSdp(description.sdp());
        Logger::log(LogLevel::Basic, kTag, "Local SDP generated (type=%s, len=%zu)",
                    description.type() == rtc::Description::Type::Offer ? "offer" : "answer", sdp.size());
        if (onLocalSdp) onLocalSdp(sdp);
    });
    pc->onLocalCandidate([this](rtc::Candidate candidate) {
        if (!onLocalIceCandidate) return;
        json message = {{"candidate", candidate.candidate()}, {"sdpMid", candidate.mid()}};
        onLocalIceCandidate(message.dump());
    });
    pc->onGatheringStateChange([](rtc::GatheringState state) {
        Logger::log(LogLevel::Verbose, kTag, "ICE gathering: %s",
                    state == rtc::GatheringState::New          ? "new"
                    : state == rtc::GatheringState::InProgress ? "gathering"
                                                               : "complete");
    });
    pc->onStateChange([this](rtc::PeerState state) { onStateChange(state); });

    if (!isOfferer_) {
        pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { onIncomingChannel(std::move(channel)); });
        return;
    }
    for (size_t i = 0; i < kChannels.size(); ++i) {
        rtc::DataChannelInit options;
        if (kChannels[i].unreliable) {
            options.reliability.unordered = true;
            options.reliability.maxRetransmits = 0;
        }
        ChannelPtr channel;
        try {
            channel = pc->createDataChannel(kChannels[i].label, options);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, kTag, "DataChannel %s could not be created: %s", kChannels[i].label, e.what());
            if (onConnectionStateChanged) onConnectionStateChanged("failed");
            return;
        }
        setupChannel(static_cast<Label>(i), std::move(channel));
    }
}

DataChannelManager::ChannelPtr& DataChannelManager::handleFor(Label label) {
    switch (label) {
        case Label::Input: return inputChannel_;
        case Label::Video: return videoChannel_;
        case Label::File: return fileChannel_;
        case Label::Control: return controlChannel_;
        case Label::CursorShape: return cursorShapeChannel_;
        case Label::Clipboard: return clipboardChannel_;
    }
    return inputChannel_;
}

void DataChannelManager::setupChannel(Label label, ChannelPtr channel) {
    // A second channel with a label already in use replaces the first only once the first
    // can no longer call back: otherwise its close would end the session and its messages
    // would be delivered twice. Detaching waits for running callbacks, so it happens
    // without the mutex, which those callbacks may be waiting for.
    ChannelPtr previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        previous = std::move(handleFor(label));
    }
    if (previous) {
        Logger::log(LogLevel::Basic, kTag, "Replacing DataChannel %s", kChannels[static_cast<size_t>(label)].label);
        previous->resetCallbacks();
        previous->close();
    }
    // Installed without the mutex too: installing takes the channel's callback lock, which a
    // running callback holds while it takes the mutex, so the two locks would be taken in both
    // orders. The channel cannot call back before it is stored below: an outgoing one opens only
    // after the answer, an incoming one is reported open, and its messages delivered, on the
    // engine thread that is running this set-up.
    installChannelCallbacks(label, channel);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
            handleFor(label) = channel;
            return;
        }
    }
    // Closed meanwhile: the close never saw this channel, so it is detached here.
    channel->resetCallbacks();
}

void DataChannelManager::installChannelCallbacks(Label label, const ChannelPtr& channel) {
    const ChannelInfo& info = kChannels[static_cast<size_t>(label)];
    channel->onOpen([this, label, &info] {
        Logger::log(LogLevel::Basic, kTag, "%s", info.openLine);
        // The peer learns at once that this side speaks the heartbeat, not a tick later: a
        // side that stalls right after the channel opened (a loaded machine, a laptop lid
        // closed on connecting) would otherwise never be timed out for silence, and the
        // other end would sit on a frozen picture until the engine gives up, most of a
        // minute later.
        if (label == Label::Input) sendHeartbeat({{"type", kHeartbeatType}});
        // What waited for the reliable channel goes first, in its order, before anything
        // the owner sends from its open callback.
        if (label == Label::Control) flushPendingControl(/*toInput=*/false);
        const std::function<void()>* cb = nullptr;
        switch (label) {
            case Label::Input: cb = &onInputOpen; break;
            case Label::Video: cb = &onVideoOpen; break;
            case Label::File: cb = &onFileOpen; break;
            case Label::Control: cb = &onControlOpen; break;
            case Label::CursorShape: cb = &onCursorShapeOpen; break;
            case Label::Clipboard: cb = &onClipboardOpen; break;
        }
        if (cb && *cb) (*cb)();
    });
    channel->onClosed([this, label, &info] {
        Logger::log(LogLevel::Basic, kTag, "%s", info.closedLine);
        // Only the input channel's end tells the owner the session is over. The peer closed it
        // (this side's own close detaches first), so the connection is reported gone too.
        if (label != Label::Input) return;
        if (onInputClosed) onInputClosed();
        reportPeerGone(true, "Peer closed the input channel");
    });
    channel->onMessage([this, label](rtc::message_variant message) { onChannelMessage(label, std::move(message)); });
    channel->setBufferedAmountLowThreshold(kSendResumeBytes);
    channel->onBufferedAmountLow([this, label] { onChannelDrained(label); });
}

void DataChannelManager::onChannelMessage(Label label, rtc::message_variant message) {
    if (!admitFromPeer()) return;
    if (auto* text = std::get_if<std::string>(&message)) {
        const std::function<void(const json&)>* cb = nullptr;
        switch (label) {
            case Label::Input: cb = &onInputMessage; break;
            case Label::File: cb = &onFileMessage; break;
            case Label::Control: cb = &onControlMessage; break;
            case Label::CursorShape: cb = &onCursorShapeMessage; break;
            case Label::Clipboard: cb = &onClipboardMessage; break;
            case Label::Video: return;
        }
        try {
            json value = quorvin::checked::parseBounded(*text);
            if (value.is_discarded()) return;
            if (label == Label::Input && consumeHeartbeat(value)) return;
            if (label == Label::Clipboard && takeClipboardPiece(value)) return;
            if (*cb) (*cb)(value);
        } catch (...) {
            // Not JSON, or the handler failed: this one message is dropped.
            quorvin::logSwallowed(kTag, "onChannelMessage");
        }
        return;
    }
    auto& data = std::get<rtc::binary>(message);
    const std::function<void(const bytes&)>* cb = nullptr;
    switch (label) {
        case Label::Video: cb = &onVideoData; break;
        case Label::File: cb = &onFileData; break;
        case Label::CursorShape: cb = &onCursorShapeData; break;
        default: return;
    }
    if (*cb) (*cb)(data);
}

void DataChannelManager::onIncomingChannel(ChannelPtr channel) {
    std::string label = channel->label();
    Logger::log(LogLevel::Basic, kTag, "Received DataChannel: %s", label.c_str());
    for (size_t i = 0; i < kChannels.size(); ++i) {
        if (label == kChannels[i].label) {
            setupChannel(static_cast<Label>(i), std::move(channel));
            return;
        }
    }
    // Unknown label: dropped; releasing the handle detaches it from the connection.
}

void DataChannelManager::reportState(const std::string& name) {
    Logger::log(LogLevel::Basic, kTag, "State: %s", name.c_str());
    connected_.store(name == "connected");
    if (onConnectionStateChanged) onConnectionStateChanged(name);
}

bool DataChannelManager::closedByPeer() const {
    std::lock_guard<std::mutex> lock(liveness_->mutex);
    return liveness_->closedByPeer;
}

namespace {

using Phase = DataChannelManager::Liveness::Phase;

const char* phaseState(Phase phase) {
    switch (phase) {
        case Phase::Live: return "connected";
        case Phase::Held: return "reconnecting";
        case Phase::Gone: return "disconnected";
    }
    return "disconnected";
}

int32_t readSilenceGrace() {
    const char* value = quorvin::switches::read({}, "QUORVIN_PEER_SILENCE_GRACE_MS");
    return static_cast<int32_t>(quorvin::switches::leadingInteger(value, DataChannelManager::kDefaultSilenceGraceMs, 0,
                                                                  DataChannelManager::kMaxSilenceGraceMs,
                                                                  quorvin::switches::Garbage::Fallback));
}

}  // namespace

int64_t DataChannelManager::silenceGraceMs() {
    static const quorvin::switches::CachedReading<int32_t> reading(&readSilenceGrace);
    return reading.get();
}

bool DataChannelManager::isPeerSilent() const {
    std::lock_guard<std::mutex> lock(liveness_->mutex);
    return liveness_->phase == Liveness::Phase::Held;
}

void DataChannelManager::publishLiveness(uint64_t epoch, const std::string& state) {
    reportState(state);
    for (;;) {
        std::string newest;
        {
            std::lock_guard<std::mutex> lock(liveness_->mutex);
            if (liveness_->retired || liveness_->epoch == epoch) return;
            epoch = liveness_->epoch;
            newest = phaseState(liveness_->phase);
        }
        reportState(newest);
    }
}

void DataChannelManager::reportPeerGone(bool closed, const char* why) {
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(liveness_->mutex);
        if (liveness_->retired) return;
        // The first verdict stands: an input channel ending after a peer's "lost" (or after this
        // side gave the peer up) does not turn a lost connection into a close.
        if (liveness_->phase == Liveness::Phase::Gone) return;
        if (closed) liveness_->closedByPeer = true;
        liveness_->phase = Liveness::Phase::Gone;
        epoch = ++liveness_->epoch;
    }
    Logger::log(LogLevel::Basic, kTag, "%s", why);
    publishLiveness(epoch, "disconnected");
}

bool DataChannelManager::admitFromPeer() {
    uint64_t lost = 0;
    uint64_t resumed = 0;
    bool tellHeard = false;
    bool endsQuiet = false;
    const int64_t grace = silenceGraceMs();
    {
        std::lock_guard<std::mutex> lock(liveness_->mutex);
        // Closing (the owner's close, or the verdict's): nothing more reaches the owner, also
        // from a callback that was already running when the close began.
        if (liveness_->retired || liveness_->phase == Liveness::Phase::Gone) return false;
        const int64_t now = quorvin::platform::clock().steadyMs();
        if (silenceOutlastedGrace(*liveness_, now, grace)) {
            // Heard only after a silence past the time-out and the whole grace (this process
            // was stopped, or its machine slept): old news out of a buffer. The peer, which
            // heard nothing from this side for as long, has given the connection up by now.
            liveness_->phase = Liveness::Phase::Gone;
            lost = ++liveness_->epoch;
        } else {
            // Any message of any channel shows the peer is there: a held peer is back.
            endsQuiet = liveness_->peerSendsHeartbeats && (liveness_->phase != Liveness::Phase::Live ||
                                                           now - liveness_->lastHeardMs >= kQuietAfterMs);
            liveness_->lastHeardMs = now;
            tellHeard = std::exchange(liveness_->toldUnheard, false);
            if (liveness_->phase == Liveness::Phase::Held) {
                liveness_->phase = Liveness::Phase::Live;
                resumed = ++liveness_->epoch;
            }
        }
    }
    // The peer keeps quiet for as long as its last word from this side was "unheard": say at
    // once that it is heard again rather than at the next tick, so both ends leave a quiet
    // spell as soon as either hears the other. ("heard" marks it as no tick of its own.)
    if (tellHeard) sendHeartbeat({{"type", kHeartbeatType}, {"heard", true}});
    if (resumed != 0) {
        Logger::log(LogLevel::Basic, kTag, "Peer heard again after a silence");
        publishLiveness(resumed, "connected");
    }
    if (lost == 0) {
        // The arrival that ends a quiet spell always takes the send lock: a send that judged
        // the peer unheard a moment ago may be holding its message under it right now, and
        // would otherwise wait for a later arrival that may not come soon.
        if (endsQuiet || holding_.load()) releaseHeld();
        return true;
    }
    Logger::log(LogLevel::Basic, kTag,
                "Peer heard only after a silence past the heartbeat time-out and %lld ms of grace — connection lost",
                static_cast<long long>(grace));
    publishLiveness(lost, "disconnected");
    // Not from inside the channel's own callback, whose detaching would wait for itself: on
    // the global queue, entered as a heartbeat tick is, so close() waits for it or it runs
    // not at all.
    std::weak_ptr<Liveness> weak = liveness_;
    (void)quorvin::platform::globalQueue().async([this, weak] {
        auto life = weak.lock();
        if (!life || !life->enter()) return;
        try {
            closeAsLost();
        } catch (...) {
            quorvin::logSwallowed(kTag, "close after an overdue silence");
        }
        life->leave();
    });
    return false;
}

bool DataChannelManager::consumeHeartbeat(const json& message) {
    if (quorvin::checked::textOr(message, "type", "") != kHeartbeatType) return false;
    if (quorvin::checked::flagOr(message, "closing", false)) {
        reportPeerGone(true, "Peer announced its close");
        return true;
    }
    if (quorvin::checked::flagOr(message, "lost", false)) {
        reportPeerGone(false, "Peer gave this connection up as lost");
        return true;
    }
    const bool missesUs = quorvin::checked::flagOr(message, "unheard", false);
    // A peer that numbers its heartbeats (one without, or with a number out of range, is taken
    // as it comes): "input" may deliver an older one after a newer one, whose word stands.
    const std::optional<uint64_t> seq = quorvin::checked::numberIn<uint64_t>(message, "seq", 1, kMaxHeartbeatSeq);
    bool heardAgain = false;
    {
        std::lock_guard<std::mutex> lock(liveness_->mutex);
        if (liveness_->retired) return true;
        liveness_->peerSendsHeartbeats = true;
        liveness_->lastHeardMs = quorvin::platform::clock().steadyMs();
        if (seq) {
            // Stale: it still shows the peer is there, but says nothing of how it hears now.
            if (*seq <= liveness_->peerHeartbeatSeq) {
                heartbeatsHeard_.fetch_add(1);
                return true;
            }
            liveness_->peerHeartbeatSeq = *seq;
        }
        heardAgain = liveness_->peerMissesUs && !missesUs;
        liveness_->peerMissesUs = missesUs;
    }
    // The peer hears this side again: what was held for it goes now (under the send lock
    // whatever `holding_` says, as for the arrival that ends a silence).
    if (heardAgain) releaseHeld();
    heartbeatsHeard_.fetch_add(1);
    return true;
}

void DataChannelManager::heartbeatTick() {
    enum class Step { None, Hold, GiveUp, GiveUpAtOnce, GiveUpOverdue } step = Step::None;
    uint64_t epoch = 0;
    const int64_t grace = silenceGraceMs();
    {
        std::lock_guard<std::mutex> lock(liveness_->mutex);
        const int64_t now = quorvin::platform::clock().steadyMs();
        if (grace > 0 && liveness_->phase == Liveness::Phase::Live && silenceOutlastedGrace(*liveness_, now, grace)) {
            // The silence outlasted the time-out and the grace before this side could judge it
            // (this process was stopped, or its machine slept): no hold, the verdict is now.
            step = Step::GiveUpOverdue;
            liveness_->phase = Liveness::Phase::Gone;
            epoch = ++liveness_->epoch;
        } else if (liveness_->phase == Liveness::Phase::Live && liveness_->peerSendsHeartbeats &&
            now - liveness_->lastHeardMs >= kSilenceTimeoutMs) {
            step = grace > 0 ? Step::Hold : Step::GiveUpAtOnce;
            liveness_->phase = grace > 0 ? Liveness::Phase::Held : Liveness::Phase::Gone;
            liveness_->heldSinceMs = now;
            epoch = ++liveness_->epoch;
        } else if (liveness_->phase == Liveness::Phase::Held && now - liveness_->heldSinceMs >= grace) {
            step = Step::GiveUp;
            liveness_->phase = Liveness::Phase::Gone;
            epoch = ++liveness_->epoch;
        }
    }
    switch (step) {
        case Step::None: break;
        case Step::Hold:
            Logger::log(LogLevel::Basic, kTag, "Peer silent past the heartbeat time-out");
            Logger::log(LogLevel::Basic, kTag, "Holding the connection for %lld ms until the peer is heard again",
                        static_cast<long long>(grace));
            publishLiveness(epoch, "reconnecting");
            iceRestart();
            break;
        case Step::GiveUp:
            Logger::log(LogLevel::Basic, kTag, "Peer still silent after %lld ms of grace — connection lost",
                        static_cast<long long>(grace));
            publishLiveness(epoch, "disconnected");
            break;
        case Step::GiveUpAtOnce:
            Logger::log(LogLevel::Basic, kTag, "Peer silent past the heartbeat time-out");
            publishLiveness(epoch, "disconnected");
            break;
        case Step::GiveUpOverdue:
            Logger::log(LogLevel::Basic, kTag, "Peer silent past the heartbeat time-out and %lld ms of grace — connection lost",
                        static_cast<long long>(grace));
            publishLiveness(epoch, "disconnected");
            break;
    }
    const bool givenUp = step == Step::GiveUp || step == Step::GiveUpAtOnce || step == Step::GiveUpOverdue;
    if (!givenUp) checkSendStall();
    sendTickHeartbeat();
    heartbeatTicks_.fetch_add(1);
    if (givenUp) {
        closeAsLost();
        return;
    }
    expirePendingControl();
}

bool DataChannelManager::silenceOutlastedGrace(bool peerSendsHeartbeats, bool held, int64_t lastHeardMs,
                                               int64_t heldSinceMs, int64_t nowMs, int64_t graceMs) {
    if (!peerSendsHeartbeats) return false;
    if (held) return nowMs - heldSinceMs >= graceMs;
    return nowMs - lastHeardMs >= kSilenceTimeoutMs + graceMs;
}

bool DataChannelManager::silenceOutlastedGrace(const Liveness& l, int64_t nowMs, int64_t graceMs) {
    return silenceOutlastedGrace(l.peerSendsHeartbeats, l.phase == Liveness::Phase::Held, l.lastHeardMs,
                                 l.heldSinceMs, nowMs, graceMs);
}


void DataChannelManager::closeAsLost() {
    Logger::log(LogLevel::Basic, kTag, "Closing the connection given up as lost");
    sendHeartbeat({{"type", kHeartbeatType}, {"lost", true}});
    shutDown(/*announce=*/false);
}

void DataChannelManager::onStateChange(rtc::PeerState state) {
    std::string name = stateName(state);
    {
        std::lock_guard<std::mutex> lock(liveness_->mutex);
        if (liveness_->phase == Liveness::Phase::Gone && !liveness_->retired) {
            // The verdict is given: what the engine makes of the path now changes nothing.
            Logger::log(LogLevel::Basic, kTag, "State: %s (after the connection was given up)", name.c_str());
            return;
        }
        if (liveness_->phase == Liveness::Phase::Held && !liveness_->retired) {
            // The engine may give up on a path that is only paused; a peer heard again within
            // the grace brings the session back, and the grace's end gives it up.
            Logger::log(LogLevel::Basic, kTag, "State: %s (held while the peer is silent)", name.c_str());
            return;
        }
    }
    reportState(name);
    if (name == "failed" && isOfferer_) {
        Logger::log(LogLevel::Basic, kTag, "ICE failed — attempting restart");
        iceRestart();
    }
}

// ---------------------------------------------------------------------------------------------
// Negotiation

std::string DataChannelManager::handleOffer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pc = peerConnection_;
    }
    if (!pc) return {};
    pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Offer));
    pc->setLocalDescription(rtc::Description::Type::Answer);
    return {};
}

void DataChannelManager::handleAnswer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pc = peerConnection_;
    }
    if (!pc) return;
    pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
}

void DataChannelManager::addIceCandidate(const std::string& candidate, const std::string& mid) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pc = peerConnection_;
    }
    if (!pc) return;
    try {
        pc->addRemoteCandidate(rtc::Candidate(candidate, mid));
    } catch (const std::exception& e) {
        // The peer decides how many unusable candidates come: their lines count against the
        // owner's budget for the peer (or the process's own, before the owner set one).
        std::shared_ptr<quorvin::LogRateLimiter> budget;
        std::string group;
        {
            std::lock_guard<std::mutex> lock(clipboardPiecesMutex_);
            budget = pieceLogBudget_;
            group = pieceLogGroup_;
        }
        quorvin::LogBudgetScope lines(budget ? *budget : quietLogBudget(), budget ? group : "peer-candidates",
                                      "ice-candidate-error");
        Logger::log(LogLevel::Basic, kTag, "ICE candidate add error: %s", e.what());
    }
}

std::string DataChannelManager::createOffer() {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pc = peerConnection_;
    }
    if (pc) pc->setLocalDescription(rtc::Description::Type::Offer);
    return {};
}

void DataChannelManager::iceRestart() {
    bool havePc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        havePc = peerConnection_ != nullptr;
    }
    // Nothing to do but say so: webrtcbin (1.22 and every release since) ignores the options of
    // "create-offer", "ice-restart" included, and offers the ICE credentials of its last offer
    // again, so a second offer would not restart ICE. The held session relies on the path
    // that is already there coming back.
    if (havePc && isOfferer_) Logger::log(LogLevel::Basic, kTag, "ICE restart requested (not yet implemented in libdatachannel)");
}

void DataChannelManager::close() { shutDown(/*announce=*/true); }

void DataChannelManager::shutDown(bool announce) {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::array<ChannelPtr, 6> channels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heartbeatTimer_.stop();
    }
    // No tick runs past this line (but one of this thread's own, when closing from inside it).
    liveness_->retire();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tells a peer of this program at once; the input channel's close that follows is what
        // a peer of any kind hears.
        if (announce && !closed_ && inputChannel_ && inputChannel_->isOpen())
            sendText(inputChannel_, json{{"type", kHeartbeatType}, {"closing", true}});
        closed_ = true;
        pendingControl_.clear();
        held_.clear();
        heldBytes_ = 0;
        heldFileBytes_ = 0;
        for (Waiting& w : waiting_) w = Waiting{};
        holding_.store(false);
        connected_.store(false);
        pc = std::move(peerConnection_);
        channels = {std::move(inputChannel_),   std::move(videoChannel_),     std::move(fileChannel_),
                    std::move(controlChannel_), std::move(clipboardChannel_), std::move(cursorShapeChannel_)};
    }
    // Without the mutex: a callback that is running may be waiting for it, and detaching
    // waits for running callbacks. Afterwards nothing of this manager is called any more.
    bool any = pc != nullptr;
    if (pc) pc->resetCallbacks();
    for (auto& channel : channels) {
        if (!channel) continue;
        any = true;
        channel->resetCallbacks();
    }
    if (!any) return;
    std::thread([pc = std::move(pc), channels = std::move(channels), announce]() mutable {
        try {
            // The input channel first: its close is the one the peer's owner acts on, and the
            // engine announces at most one close of a shutdown to the peer at once. Without the
            // announcement (a connection given up as lost) what the peer acts on is the "lost"
            // just sent, which the connection's close lets out before it closes the channels.
            if (announce && channels[0] && channels[0]->isOpen()) channels[0]->close();
            if (pc) pc->close();
        } catch (...) {
            quorvin::logSwallowed(kTag, "close thread");
        }
        pc.reset();
        for (auto& channel : channels) channel.reset();
    }).detach();
}

// ---------------------------------------------------------------------------------------------
// Sends

bool DataChannelManager::sendText(const ChannelPtr& channel, const json& message) {
    // Strict UTF-8: a text that is not is a failed send, never an exception in the caller's
    // thread (whoever builds the message decides whether to send a replaced form instead).
    std::string text;
    try {
        text = message.dump();
    } catch (const json::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Send refused on %s: %s", channel->label().c_str(), e.what());
        return false;
    }
    bool ok = false;
    try {
        ok = channel->send(text);
    } catch (...) {
        ok = false;
    }
    if (!ok) Logger::log(LogLevel::Verbose, kTag, "Send refused on %s (%zu bytes)", channel->label().c_str(), text.size());
    return ok;
}

bool DataChannelManager::sendBinary(const ChannelPtr& channel, const std::byte* data, size_t length) {
    bool ok = false;
    try {
        ok = channel->send(data, length);
    } catch (...) {
        ok = false;
    }
    if (!ok) Logger::log(LogLevel::Verbose, kTag, "Send refused on %s (%zu bytes)", channel->label().c_str(), length);
    return ok;
}

namespace {

// State messages: a newer one of the same type says all an older one said, so only the newest
// of each waits while the peer is unheard.
bool supersedesEarlier(const std::string& type) {
    static constexpr std::array<std::string_view, 13> kTypes = {
        "profile-info",  "cursor-state-sync", "display-list",  "resolution-state",         "input-control",
        "view-paused",   "toggle-cursor",     "quality-mode",  "viewer-screen",            "file-transfer-permission",
        "clipboard-sync", "clipboard-state",  "remote-cursor"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

constexpr const char* kPointerMove = "mousemove";
// The messages of a cursor shape's run on its channel.
constexpr const char* kCursorShapeBegin = "cursor-shape-begin";
constexpr const char* kCursorShapePiece = "cursor-shape-chunk";

// What a held state message stands for: its type, and the display it is about when it names one
// (one display's cursor does not replace another's).
std::string stateKey(const nlohmann::json& message) {
    std::string key = messageType(message);
    if (message.is_object()) {
        auto it = message.find("displayIndex");
        if (it != message.end()) key += "#" + it->dump();
    }
    return key;
}

}  // namespace

bool DataChannelManager::sendOnInput(const json& message) {
    if (!inputChannel_ || !inputChannel_->isOpen()) return false;
    return sendText(inputChannel_, message);
}

// ---------------------------------------------------------------------------------------------
// Sending bounds

bool DataChannelManager::transmitLocked(Label label, const json& message) {
    const ChannelPtr& channel = handleFor(label);
    if (!channel || !channel->isOpen()) return false;
    if (deferLocked(label, message)) return true;
    return sendText(channel, message);
}

bool DataChannelManager::deferLocked(Label label, const json& message) {
    Waiting& w = waiting_[static_cast<size_t>(label)];
    const ChannelPtr& channel = handleFor(label);
    if (!channel) return false;
    // Behind what already waits, whatever the channel holds now: nothing overtakes it.
    if (w.newest.empty() && channel->bufferedAmount() < kSendCeilingBytes) return false;
    if (w.fullSinceMs < 0) w.fullSinceMs = quorvin::platform::clock().steadyMs();
    const std::string type = messageType(message);
    const char* name = kChannels[static_cast<size_t>(label)].label;
    if (!w.logged) {
        w.logged = true;
        logSendBound("%s channel holds %zu bytes unsent: sends wait as the newest of their type until it drains", name,
                     channel->bufferedAmount());
    }
    if (label == Label::Input && !supersedesEarlier(type)) {
        ++w.dropped;  // lost on the way, as anything on this channel may be
        return true;
    }
    size_t size = 0;
    try {
        size = message.dump().size();
    } catch (const json::exception&) {
        ++w.dropped;  // the send would refuse it too
        return true;
    }
    const std::string key = stateKey(message);
    auto it = std::find_if(w.newest.begin(), w.newest.end(), [&](const WaitingSend& e) { return e.key == key; });
    if (it != w.newest.end() && w.bytes - it->size + size <= kMaxWaitingBytes) {
        w.bytes = w.bytes - it->size + size;
        it->message = message;
        it->size = size;
        ++w.replaced;
    } else if (it == w.newest.end() && w.newest.size() < kMaxWaitingKinds && w.bytes + size <= kMaxWaitingBytes) {
        w.bytes += size;
        w.newest.push_back({key, message, size});
    } else {
        ++w.dropped;
    }
    // The channel may have drained between the look above and now, its signal already gone.
    if (channel->bufferedAmount() < kSendResumeBytes) flushWaitingLocked(label);
    return true;
}

bool DataChannelManager::overCeilingLocked(Label label) {
    const ChannelPtr& channel = handleFor(label);
    if (!channel) return false;
    const size_t amount = channel->bufferedAmount();
    if (amount < kSendCeilingBytes) return false;
    Waiting& w = waiting_[static_cast<size_t>(label)];
    if (w.fullSinceMs < 0) w.fullSinceMs = quorvin::platform::clock().steadyMs();
    ++w.dropped;
    if (!w.logged) {
        w.logged = true;
        logSendBound("%s channel holds %zu bytes unsent: sends refused until it drains",
                     kChannels[static_cast<size_t>(label)].label, amount);
    }
    return true;
}

void DataChannelManager::onChannelDrained(Label label) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    flushWaitingLocked(label);
}

void DataChannelManager::flushWaitingLocked(Label label) {
    Waiting& w = waiting_[static_cast<size_t>(label)];
    std::vector<WaitingSend> pending = std::move(w.newest);
    w.newest.clear();
    w.bytes = 0;
    w.fullSinceMs = -1;
    const uint64_t dropped = std::exchange(w.dropped, 0);
    const uint64_t replaced = std::exchange(w.replaced, 0);
    if (std::exchange(w.logged, false))
        logSendBound("%s channel drained: %zu waiting sends go, %llu replaced by newer ones, %llu dropped",
                     kChannels[static_cast<size_t>(label)].label, pending.size(),
                     static_cast<unsigned long long>(replaced), static_cast<unsigned long long>(dropped));
    // Each through its own send again: should the channel fill up on the way, the rest waits.
    for (const WaitingSend& e : pending) {
        if (label == Label::Clipboard) {
            (void)sendClipboardLocked(e.message);
        } else {
            (void)transmitLocked(label, e.message);
        }
    }
}

void DataChannelManager::checkSendStall() {
    std::string label;
    size_t amount = 0;
    int64_t fullForMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || stallReported_) return;
        const bool quiet = quietNow();
        const int64_t now = quorvin::platform::clock().steadyMs();
        for (size_t i = 0; i < waiting_.size(); ++i) {
            Waiting& w = waiting_[i];
            if (w.fullSinceMs < 0) continue;
            const ChannelPtr& channel = handleFor(static_cast<Label>(i));
            const size_t unsent = channel ? channel->bufferedAmount() : 0;
            if (unsent < kSendResumeBytes) {
                // Drained without a word from the engine (or the channel is gone).
                flushWaitingLocked(static_cast<Label>(i));
                continue;
            }
            if (kChannels[i].unreliable) continue;
            if (quiet) {
                // The peer is unheard: the heartbeat rule judges that, and may hold the session.
                w.fullSinceMs = now;
                continue;
            }
            if (now - w.fullSinceMs < kSendStallMs) continue;
            stallReported_ = true;
            label = kChannels[i].label;
            amount = unsent;
            fullForMs = now - w.fullSinceMs;
            break;
        }
    }
    if (label.empty()) return;
    Logger::log(LogLevel::Basic, kTag,
                "Peer takes nothing on the %s channel: %zu bytes unsent for %lld ms — ending the session", label.c_str(),
                amount, static_cast<long long>(fullForMs));
    if (onSendStalled) onSendStalled(label);
}

size_t DataChannelManager::unsentBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = heldBytes_;
    for (const ChannelPtr* channel :
         {&inputChannel_, &videoChannel_, &fileChannel_, &controlChannel_, &cursorShapeChannel_, &clipboardChannel_})
        if (*channel) total += (*channel)->bufferedAmount();
    for (const Waiting& w : waiting_) total += w.bytes;
    return total;
}

void DataChannelManager::sendMessage(const json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputChannel_ || !inputChannel_->isOpen()) return;
    if (supersedesEarlier(messageType(message))) {
        // A state (where the host's cursor is): its newest waits like a reliable send.
        if (holdLocked(Label::Input, &message, nullptr, 0)) return;
    } else if (quietNow()) {
        // Lost on the way, as the unreliable channel may lose anything: kept off an
        // association whose other way may be gone (see kQuietAfterMs).
        ++quietDropped_;
        holding_.store(true);
        if (!quietLogged_) {
            quietLogged_ = true;
            logQuiet("%s", kQuietLine);
        }
        return;
    }
    if (!held_.empty()) releaseHeldLocked(/*force=*/false);
    transmitLocked(Label::Input, message);
}

void DataChannelManager::sendHeartbeat(const json& heartbeat) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendOnInput(numberedLocked(heartbeat));
}

DataChannelManager::json DataChannelManager::numberedLocked(json heartbeat) {
    // Numbered in the order they leave (under the send lock), so the peer can tell which word
    // is the newest when its channel delivers them out of order.
    if (heartbeatSeq_ < kMaxHeartbeatSeq) ++heartbeatSeq_;
    heartbeat["seq"] = heartbeatSeq_;
    return heartbeat;
}

void DataChannelManager::sendTickHeartbeat() {
    // Judged and sent under the send lock, so a peer heard meanwhile is told so after this
    // heartbeat, never before it.
    std::lock_guard<std::mutex> lock(mutex_);
    bool unheard = false;
    {
        std::lock_guard<std::mutex> liveLock(liveness_->mutex);
        const int64_t now = quorvin::platform::clock().steadyMs();
        // Only what this side itself hears: a peer that says it is not heard is not told so back.
        unheard = liveness_->peerSendsHeartbeats &&
                  (liveness_->phase != Liveness::Phase::Live || now - liveness_->lastHeardMs >= kQuietAfterMs);
        liveness_->toldUnheard = unheard;
    }
    sendOnInput(numberedLocked(unheard ? json{{"type", kHeartbeatType}, {"unheard", true}} : json{{"type", kHeartbeatType}}));
}

bool DataChannelManager::isQuiet() const { return quietNow(); }

void DataChannelManager::setBeforeHoldForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeHoldForTesting_ = std::move(hook);
}

bool DataChannelManager::quietNow() const {
    std::lock_guard<std::mutex> lock(liveness_->mutex);
    const Liveness& l = *liveness_;
    if (l.retired || !l.peerSendsHeartbeats) return false;
    if (l.phase != Liveness::Phase::Live) return true;
    return l.peerMissesUs || quorvin::platform::clock().steadyMs() - l.lastHeardMs >= kQuietAfterMs;
}


bool DataChannelManager::holdLocked(Label label, const json* message, const std::byte* data, size_t length) {
    if (closed_ || releasing_) return false;
    if (!quietNow()) {
        // Heard again, and the release has not run yet: what was held goes first.
        if (!held_.empty()) releaseHeldLocked(/*force=*/false);
        return false;
    }
    if (beforeHoldForTesting_) beforeHoldForTesting_();
    HeldSend entry;
    entry.label = label;
    if (message) {
        try {
            entry.size = message->dump().size();
        } catch (const json::exception&) {
            return false;  // the send itself refuses it, with its line
        }
        entry.message = *message;
        const std::string type = messageType(*message);
        if (label == Label::Input && type == kPointerMove) {
            // Only a move right after a move: the pointer's path around a press stays.
            if (!held_.empty() && held_.back().label == Label::Input && !held_.back().binary &&
                messageType(held_.back().message) == kPointerMove) {
                heldBytes_ -= held_.back().size;
                held_.pop_back();
            }
        } else if (supersedesEarlier(type)) {
            const std::string key = stateKey(*message);
            for (auto it = held_.begin(); it != held_.end();) {
                if (!it->binary && it->label == label && stateKey(it->message) == key) {
                    heldBytes_ -= it->size;
                    if (label == Label::File) heldFileBytes_ -= it->size;
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    } else {
        entry.binary = true;
        entry.data.assign(data, data + length);
        entry.size = length;
    }
    if (held_.size() + 1 > kMaxHeldMessages || heldBytes_ + entry.size > kMaxHeldBytes) {
        logQuiet("Peer unheard: %zu held sends (%zu bytes) past the limit go out now", held_.size(), heldBytes_);
        releaseHeldLocked(/*force=*/true);
        return false;
    }
    heldBytes_ += entry.size;
    if (label == Label::File) heldFileBytes_ += entry.size;
    held_.push_back(std::move(entry));
    holding_.store(true);
    if (!quietLogged_) {
        quietLogged_ = true;
        logQuiet("%s", kQuietLine);
    }
    return true;
}

void DataChannelManager::releaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseHeldLocked(/*force=*/false);
}

void DataChannelManager::releaseHeldLocked(bool force) {
    if (releasing_) return;
    if (!force && quietNow()) return;
    std::deque<HeldSend> pending = std::move(held_);
    held_.clear();
    heldBytes_ = 0;
    heldFileBytes_ = 0;
    holding_.store(false);
    const size_t dropped = std::exchange(quietDropped_, 0);
    if (std::exchange(quietLogged_, false) && !force)
        logQuiet("Peer heard again: %zu held sends go out, %zu input messages were dropped meanwhile", pending.size(),
                 dropped);
    releasing_ = true;
    for (const HeldSend& h : pending) {
        switch (h.label) {
            case Label::Control: sendControlLocked(h.message); break;
            case Label::Clipboard: (void)sendClipboardLocked(h.message); break;
            case Label::File:
                if (!fileChannel_ || !fileChannel_->isOpen()) break;
                if (h.binary) {
                    sendBinary(fileChannel_, h.data.data(), h.data.size());
                } else {
                    transmitLocked(Label::File, h.message);
                }
                break;
            case Label::CursorShape:
                if (h.binary) {
                    (void)sendCursorShapeLocked(nullptr, h.data.data(), h.data.size());
                } else {
                    (void)sendCursorShapeLocked(&h.message, nullptr, 0);
                }
                break;
            case Label::Input: transmitLocked(Label::Input, h.message); break;
            case Label::Video: break;
        }
    }
    releasing_ = false;
}

void DataChannelManager::sendInputEvent(const json& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputChannel_ || !inputChannel_->isOpen()) return;
    // The user's input waits in its order (a key's release after its press), so nothing stays
    // pressed on the peer; a run of pointer moves waits as its last.
    if (holdLocked(Label::Input, &event, nullptr, 0)) return;
    transmitLocked(Label::Input, event);
}

void DataChannelManager::sendControlMessage(const json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendControlLocked(message);
}

void DataChannelManager::sendControlLocked(const json& message) {
    if (controlChannel_ && controlChannel_->isOpen()) {
        flushPendingControlLocked(/*toInput=*/false);
        if (holdLocked(Label::Control, &message, nullptr, 0)) return;
        transmitLocked(Label::Control, message);
        return;
    }
    // The reliable channel is there but not open yet (the first moments of a session, when the
    // input channel has opened first): the message waits for it rather than take the channel
    // that may lose it. Bounded in count and in time (the heartbeat tick sends what waited too
    // long on the input channel after all).
    if (controlChannel_ && !closed_ && pendingControl_.size() < kMaxPendingControl) {
        if (pendingControl_.empty()) pendingControlSinceMs_ = quorvin::platform::clock().steadyMs();
        pendingControl_.push_back(message);
        return;
    }
    flushPendingControlLocked(/*toInput=*/true);
    if (inputChannel_ && inputChannel_->isOpen()) {
        if (Logger::instance().enabled(1))
            Logger::log(LogLevel::Basic, kTag, "Control fallback to unreliable input: %s", messageType(message).c_str());
        transmitLocked(Label::Input, message);
    }
}

void DataChannelManager::flushPendingControl(bool toInput) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushPendingControlLocked(toInput);
}

void DataChannelManager::flushPendingControlLocked(bool toInput) {
    if (pendingControl_.empty()) return;
    std::deque<json> pending = std::move(pendingControl_);
    pendingControl_.clear();
    if (!toInput && controlChannel_ && controlChannel_->isOpen()) {
        for (const auto& m : pending) {
            if (!holdLocked(Label::Control, &m, nullptr, 0)) transmitLocked(Label::Control, m);
        }
        return;
    }
    if (!inputChannel_ || !inputChannel_->isOpen()) return;
    Logger::log(LogLevel::Basic, kTag, "Control channel not open: %zu waiting messages go on the unreliable input",
                pending.size());
    for (const auto& m : pending) transmitLocked(Label::Input, m);
}

void DataChannelManager::expirePendingControl() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingControl_.empty()) return;
    if (controlChannel_ && controlChannel_->isOpen()) {
        flushPendingControlLocked(false);
    } else if (quorvin::platform::clock().steadyMs() - pendingControlSinceMs_ >= kPendingControlWaitMs) {
        flushPendingControlLocked(true);
    }
}

bool DataChannelManager::sendClipboardMessage(const json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendClipboardLocked(message);
}

bool DataChannelManager::sendClipboardLocked(const json& message) {
    if (!clipboardChannel_ || !clipboardChannel_->isOpen()) {
        if (Logger::instance().enabled(1))
            Logger::log(LogLevel::Basic, kTag, "Clipboard channel not open — skipping %s", messageType(message).c_str());
        return false;
    }
    if (holdLocked(Label::Clipboard, &message, nullptr, 0)) return true;
    if (deferLocked(Label::Clipboard, message)) return true;
    std::string text;
    try {
        text = message.dump();
    } catch (const json::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Send refused on clipboard: %s", e.what());
        return false;
    }
    if (text.size() <= pieces::kMaxChannelMessageBytes) return sendText(clipboardChannel_, message);
    return sendClipboardInPieces(message);
}

bool DataChannelManager::sendClipboardInPieces(const json& message) {
    // Only a text travels in pieces; the mutex held throughout keeps the run of pieces whole on
    // the ordered channel.
    const auto content = message.find("content");
    if (messageType(message) != pieces::kSyncType || content == message.end() || !content->is_string()) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard message refused — %s too long for one message",
                    messageType(message).c_str());
        return false;
    }
    const std::vector<json> parts = pieces::partMessages(++clipboardTextId_, content->get_ref<const std::string&>());
    if (parts.empty()) {
        Logger::log(LogLevel::Basic, kTag, "Clipboard text refused — %zu bytes, above the %zu the channel carries",
                    content->get_ref<const std::string&>().size(), pieces::kMaxTextBytes);
        return false;
    }
    for (const json& part : parts) {
        if (!sendText(clipboardChannel_, part)) {
            Logger::log(LogLevel::Basic, kTag, "Clipboard text of %zu bytes: piece %zu of %zu refused",
                        content->get_ref<const std::string&>().size(), size_t(part["index"].get<uint32_t>()) + 1,
                        parts.size());
            return false;
        }
    }
    Logger::log(LogLevel::Basic, kTag, "Clipboard text of %zu bytes sent in %zu pieces",
                content->get_ref<const std::string&>().size(), parts.size());
    return true;
}

void DataChannelManager::setLogBudget(std::shared_ptr<quorvin::LogRateLimiter> budget, std::string group) {
    std::lock_guard<std::mutex> lock(clipboardPiecesMutex_);
    pieceLogBudget_ = std::move(budget);
    pieceLogGroup_ = std::move(group);
}

bool DataChannelManager::takeClipboardPiece(const json& message) {
    std::string text;
    bool refusal = false;
    std::shared_ptr<quorvin::LogRateLimiter> budget;
    std::string group;
    {
        std::lock_guard<std::mutex> lock(clipboardPiecesMutex_);
        switch (clipboardPieces_.take(message)) {
            case pieces::Assembler::Result::NotPart: return false;
            case pieces::Assembler::Result::Accepted: return true;
            case pieces::Assembler::Result::Rejected:
                // One line, then quiet until a text is put together again: a peer sending
                // nothing but broken pieces does not fill the log.
                if (clipboardPieceRefused_) return true;
                clipboardPieceRefused_ = true;
                refusal = true;
                break;
            case pieces::Assembler::Result::Complete:
                clipboardPieceRefused_ = false;
                text = clipboardPieces_.takeText();
                break;
        }
        budget = pieceLogBudget_;
        group = pieceLogGroup_;
    }
    {
        // The peer decides how often texts (or broken pieces) come: their lines count against
        // the owner's budget for the peer, the text itself is handed on regardless.
        std::optional<quorvin::LogBudgetScope> lines;
        if (budget) lines.emplace(*budget, group, refusal ? "clipboard-piece-refused" : "clipboard-pieces");
        if (refusal) {
            Logger::log(LogLevel::Basic, kTag, "Clipboard piece out of order or oversize — text dropped");
        } else {
            Logger::log(LogLevel::Basic, kTag, "Clipboard text of %zu bytes put together from its pieces", text.size());
        }
    }
    if (refusal) return true;
    if (onClipboardMessage) onClipboardMessage(json{{"type", pieces::kSyncType}, {"content", std::move(text)}});
    return true;
}

void DataChannelManager::sendFileMessage(const json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fileChannel_ || !fileChannel_->isOpen()) return;
    if (holdLocked(Label::File, &message, nullptr, 0)) return;
    transmitLocked(Label::File, message);
}

void DataChannelManager::sendFileData(const std::byte* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fileChannel_ || !fileChannel_->isOpen()) return;
    if (holdLocked(Label::File, nullptr, data, length)) return;
    sendBinary(fileChannel_, data, length);
}

bool DataChannelManager::sendCursorShapeMessage(const json& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cursorShapeChannel_ || !cursorShapeChannel_->isOpen()) return false;
    if (holdLocked(Label::CursorShape, &message, nullptr, 0)) return true;
    return sendCursorShapeLocked(&message, nullptr, 0);
}

bool DataChannelManager::sendCursorShapeData(const std::byte* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cursorShapeChannel_ || !cursorShapeChannel_->isOpen()) return false;
    if (holdLocked(Label::CursorShape, nullptr, data, length)) return true;
    return sendCursorShapeLocked(nullptr, data, length);
}

bool DataChannelManager::sendCursorShapeLocked(const json* message, const std::byte* data, size_t length) {
    if (!cursorShapeChannel_ || !cursorShapeChannel_->isOpen()) return false;
    // A shape goes as a run (its beginning, then each piece's header and data): past the
    // ceiling a new run is refused, while one already going is finished, so the peer never
    // gets half a shape from this bound (at most one shape more than the ceiling).
    if (!message) {
        if (!cursorRunOpen_ && overCeilingLocked(Label::CursorShape)) return false;
        return sendBinary(cursorShapeChannel_, data, length);
    }
    const std::string type = messageType(*message);
    const bool piece = type == kCursorShapePiece;
    if (!(piece && cursorRunOpen_) && overCeilingLocked(Label::CursorShape)) {
        cursorRunOpen_ = false;
        return false;
    }
    const bool sent = sendText(cursorShapeChannel_, *message);
    cursorRunOpen_ = sent && (piece ? cursorRunOpen_ : type == kCursorShapeBegin);
    return sent;
}

void DataChannelManager::sendVideoData(const std::byte* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoChannel_ || !videoChannel_->isOpen()) return;
    if (overCeilingLocked(Label::Video)) return;
    sendBinary(videoChannel_, data, length);
}

// ---------------------------------------------------------------------------------------------
// Accessors

size_t DataChannelManager::fileBufferedAmount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the peer's silence holds back counts, so a sender pacing on this pauses through it.
    return (fileChannel_ ? fileChannel_->bufferedAmount() : 0) + heldFileBytes_;
}

size_t DataChannelManager::videoBufferedAmount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoChannel_ ? videoChannel_->bufferedAmount() : 0;
}

size_t DataChannelManager::clipboardBufferedAmount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clipboardChannel_ ? clipboardChannel_->bufferedAmount() : 0;
}

size_t DataChannelManager::cursorShapeBufferedAmount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursorShapeChannel_ ? cursorShapeChannel_->bufferedAmount() : 0;
}

bool DataChannelManager::isCursorShapeChannelOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursorShapeChannel_ && cursorShapeChannel_->isOpen();
}

std::string DataChannelManager::remoteAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peerConnection_) return {};
    return peerConnection_->remoteAddress().value_or("");
}

std::string DataChannelManager::localAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peerConnection_) return {};
    return peerConnection_->localAddress().value_or("");
}
