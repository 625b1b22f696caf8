// The WebRTC layer on GStreamer webrtcbin (libnice ICE, its own DTLS and SCTP). This is the
// only file of the program that includes GStreamer: everything above it sees the classes of
// peer_connection.h.
//
// Threading: webrtcbin emits every signal of one connection on that connection's own task
// thread; the SCTP probe runs on the receiving streaming thread. Every C callback below
// reaches its C++ owner through a weak reference and swallows every exception.
#include "signaling/peer_connection.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "base/swallowed_exception.h"

namespace quorvin::rtc {

namespace {

constexpr const char* kTag = "WebRTC";

// How long shutdown waits for the engine to take up the channel closes; it normally does
// within a millisecond, a wedged engine must not hold the closing thread for long.
constexpr auto kChannelCloseGrace = std::chrono::milliseconds(100);
// Time for the reset packets to leave through DTLS and ICE before the transport stops.
constexpr auto kResetFlight = std::chrono::milliseconds(10);
// Upper bound on waiting for the peer to acknowledge the first channel's reset at close.
constexpr auto kFirstResetGrace = std::chrono::milliseconds(400);
// Upper bound on waiting at close for messages already sent to reach the SCTP stack. On a
// loaded machine the engine's streaming threads can lag the sender by tens of milliseconds;
// stopping the engine meanwhile loses the last message a caller sent before closing.
constexpr auto kSendDrainGrace = std::chrono::milliseconds(1000);
// How long a caller waits for the engine to apply a remote description. Only a wedged
// engine takes this long; waiting forever would hang the signaling thread.
constexpr auto kDescriptionTimeout = std::chrono::seconds(10);
// Stream ids libnice hands out start at 1; a data-only bundled session uses one, a few
// more are probed in case the engine created extra streams during negotiation.
constexpr guint kMaxNiceStreamProbe = 8;

std::atomic<int> gLiveEngines{0};

// The connection whose engine callback the current thread is running, if any. Blocking on
// that engine from here (waiting for a promise, stopping the pipeline) would deadlock.
thread_local const void* tlsEngineThreadOf = nullptr;

class EngineThreadScope {
public:
    explicit EngineThreadScope(const void* owner) : previous_(tlsEngineThreadOf) { tlsEngineThreadOf = owner; }
    ~EngineThreadScope() { tlsEngineThreadOf = previous_; }
    EngineThreadScope(const EngineThreadScope&) = delete;
    EngineThreadScope& operator=(const EngineThreadScope&) = delete;

private:
    const void* previous_;
};

void ensureGstInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// A user callback slot. The function runs under the slot's recursive mutex, so replacing or
// detaching it from another thread waits for a running call to return (the contract owners
// rely on to free what the callback touches); from the same thread it does not deadlock.
template <class... Args>
class Slot {
public:
    void set(std::function<void(Args...)> fn) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!disabled_) fn_ = std::move(fn);
    }
    // Detaches for good: later set() calls are ignored.
    void disable() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        disabled_ = true;
        fn_ = nullptr;
    }
    void reset() { set(nullptr); }
    // True when a function was installed and called.
    bool call(Args... args) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (disabled_ || !fn_) return false;
        auto fn = fn_;  // keeps the captures alive should the callback replace itself
        try {
            fn(std::forward<Args>(args)...);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Verbose, kTag, "callback threw: %s", e.what());
        } catch (...) {
            Logger::log(LogLevel::Verbose, kTag, "callback threw");
        }
        return true;
    }

private:
    std::recursive_mutex mutex_;
    std::function<void(Args...)> fn_;
    bool disabled_ = false;
};

// Heap box handed to GLib as signal or probe user data; freed by GLib's destroy notify.
// GLib hands it between its threads under its own locks and reference counts, which a race
// detector cannot see (GLib is not built with one); `reads` says the same in the open: the box
// is complete before its release, every read of it acquires that first and releases its read
// after, and the free acquires the last of those.
template <class T>
struct WeakBox {
    std::weak_ptr<T> ref;
    std::atomic<unsigned> reads{0};
};

template <class T>
gpointer makeBox(const std::shared_ptr<T>& target) {
    auto box = std::make_unique<WeakBox<T>>();
    box->ref = target;
    box->reads.store(0, std::memory_order_release);
    return box.release();  // owned by GLib from here on, see freeBox
}

template <class T>
void freeBoxPlain(gpointer data) {
    std::unique_ptr<WeakBox<T>> owned(static_cast<WeakBox<T>*>(data));
    if (owned) (void)owned->reads.load(std::memory_order_acquire);
}

template <class T>
void freeBox(gpointer data, GClosure*) {
    freeBoxPlain<T>(data);
}

template <class T>
std::shared_ptr<T> unbox(gpointer data) {
    if (!data) return nullptr;
    auto* box = static_cast<WeakBox<T>*>(data);
    (void)box->reads.load(std::memory_order_acquire);
    std::shared_ptr<T> target = box->ref.lock();
    box->reads.fetch_add(1, std::memory_order_release);
    return target;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string hexOnly(const std::string& s) {
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Fingerprint {
    std::string algorithm;  // lower case, e.g. "sha-256"
    std::string hex;        // lower-case hex digits without colons
};

struct ParsedSdp {
    std::vector<std::string> mids;  // by m-line index
    std::vector<Fingerprint> fingerprints;
};

ParsedSdp parseSdpFacts(const GstSDPMessage* msg) {
    ParsedSdp out;
    auto addFingerprint = [&out](const char* value) {
        if (!value) return;
        std::istringstream in(value);
        std::string algorithm, hex;
        in >> algorithm >> hex;
        if (!algorithm.empty() && !hex.empty()) out.fingerprints.push_back({lower(algorithm), hexOnly(hex)});
    };
    for (guint i = 0; i < gst_sdp_message_attributes_len(msg); ++i) {
        const GstSDPAttribute* a = gst_sdp_message_get_attribute(msg, i);
        if (a && a->key && std::string(a->key) == "fingerprint") addFingerprint(a->value);
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(msg); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(msg, m);
        const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
        out.mids.emplace_back(mid ? mid : "");
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
            if (a && a->key && std::string(a->key) == "fingerprint") addFingerprint(a->value);
        }
    }
    return out;
}

const EVP_MD* digestFor(const std::string& algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

// Digest of the PEM certificate under `algorithm`, as lower-case hex; empty on failure.
std::string certificateDigest(const std::string& pem, const std::string& algorithm) {
    const EVP_MD* md = digestFor(algorithm);
    if (!md) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return {};
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert.get(), md, digest, &len) != 1) return {};
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string niceAddressText(const NiceCandidate* c) {
    char buf[NICE_ADDRESS_STRING_LEN] = {0};
    nice_address_to_string(&c->addr, buf);
    return std::string(buf) + ":" + std::to_string(nice_address_get_port(&c->addr));
}

std::string stunUriFor(const std::string& url) {
    // "stun:host:port" (the WebRTC URL form) -> "stun://host:port" (the engine's form).
    if (url.rfind("stun://", 0) == 0) return url;
    if (url.rfind("stun:", 0) == 0) return "stun://" + url.substr(5);
    return {};
}

}  // namespace

bool warmUpPeerConnectionEngine(std::string* failure) {
    ensureGstInitialised();
    // webrtcbin's transports are built from these; creating each loads its plugin, and the first
    // DTLS decoder of the process generates the RSA certificate every later one shares.
    bool ok = true;
    for (const char* name : {"webrtcbin", "dtlsdec", "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink", "sctpenc",
                             "sctpdec"}) {
        GstElement* element = gst_element_factory_make(name, nullptr);
        if (!element) {
            if (ok && failure) *failure = std::string("no ") + name + " element";
            ok = false;
            continue;
        }
        gst_object_unref(gst_object_ref_sink(element));
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Description and Candidate

std::string Description::typeString() const {
    switch (type_) {
        case Type::Offer: return "offer";
        case Type::Answer: return "answer";
        default: return "unspec";
    }
}

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
    candidate = trim(candidate);
    if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
    candidate_ = std::move(candidate);
}

std::string Candidate::candidate() const { return "a=" + candidate_; }

// ---------------------------------------------------------------------------------------------
// Cores

namespace {

// One reference to the engine element, dropped when the call that took it is done.
class EngineRef {
public:
    explicit EngineRef(GstElement* element) : element_(element) {}
    ~EngineRef() {
        if (element_) gst_object_unref(element_);
    }
    EngineRef(EngineRef&& other) noexcept : element_(std::exchange(other.element_, nullptr)) {}
    EngineRef(const EngineRef&) = delete;
    EngineRef& operator=(const EngineRef&) = delete;
    EngineRef& operator=(EngineRef&&) = delete;
    GstElement* get() const { return element_; }
    explicit operator bool() const { return element_ != nullptr; }
    void reset() {
        if (element_) gst_object_unref(std::exchange(element_, nullptr));
    }

private:
    GstElement* element_;
};

}  // namespace

struct DataChannel::Core : std::enable_shared_from_this<DataChannel::Core> {
    mutable std::mutex channelMutex;          // guards `channel` (cleared at shutdown)
    GstWebRTCDataChannel* channel = nullptr;  // owned reference
    std::string label;
    const void* engineOwner = nullptr;  // the PeerConnection::Core, for the engine-thread check
    std::function<void()> onEngineClose;  // tells the connection a close arrived (shutdown waits)

    std::atomic<bool> ended{false};  // closed, or the engine is gone: sends refused
    // Set by the connection's close(): the engine keeps running for a moment to finish the
    // closes, but nothing more reaches the owner.
    std::atomic<bool> silenced{false};
    std::atomic<bool> openDelivered{false};
    std::atomic<bool> closedDelivered{false};
    Slot<> open;
    Slot<> closed;
    Slot<std::string> error;
    Slot<message_variant> message;
    Slot<> bufferedLow;

    // The engine's signal handlers stay connected for the channel object's life and go with it:
    // a handler disconnected on one thread while the engine emits it on another can trip GLib
    // (2.74) itself, and the boxes' weak references and `silenced` already keep a late emission
    // from reaching anyone.
    ~Core() {
        if (channel) g_object_unref(channel);
    }

    // A new reference to the engine's channel, or null once the engine is gone.
    GstWebRTCDataChannel* acquire() const {
        std::lock_guard<std::mutex> lock(channelMutex);
        return channel ? GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)) : nullptr;
    }
    // Drops our reference at engine shutdown: the channel holds the engine alive.
    void releaseEngineChannel() {
        GstWebRTCDataChannel* old;
        {
            std::lock_guard<std::mutex> lock(channelMutex);
            old = channel;
            channel = nullptr;
        }
        if (old) g_object_unref(old);
    }

    void connectSignals();

    int readyState() const {
        GstWebRTCDataChannel* ch = acquire();
        if (!ch) return GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(ch, "ready-state", &state, nullptr);
        g_object_unref(ch);
        return state;
    }

    void fireOpen() {
        if (ended.load() || silenced.load()) return;
        if (readyState() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
        // The engine may report an incoming channel open twice; the owner hears it once.
        if (openDelivered.exchange(true)) return;
        if (!open.call()) openDelivered.store(false);
    }

    void fireClosed() {
        ended.store(true);
        if (onEngineClose) onEngineClose();
        if (silenced.load()) return;
        if (!closedDelivered.exchange(true)) closed.call();
    }

    void markEnded() { ended.store(true); }
};

struct PeerConnection::Core : std::enable_shared_from_this<PeerConnection::Core> {
    Configuration config;
    GstElement* pipeline = nullptr;  // owned; set by start(), then touched by shutdownEngine() alone
    GObject* ice = nullptr;          // owned reference; `mutex` once the engine runs
    NiceAgent* agent = nullptr;      // owned reference; `mutex` once the engine runs

    // Guards everything below up to the slots.
    mutable std::mutex mutex;
    // Owned by the pipeline. Cleared (under `mutex`) as the engine's shutdown begins; every call
    // into the element goes through engine(), whose reference keeps the element alive while the
    // shutdown on another thread lets the pipeline go.
    GstElement* webrtc = nullptr;
    std::condition_variable channelsCv;
    std::vector<std::weak_ptr<DataChannel::Core>> channels;
    std::vector<GstElement*> dtlsDecoders;  // owned references
    std::vector<GstPad*> sctpInputs;        // owned references to the SCTP decoders' sink pads
    // The SCTP decoders and encoders (owned references) and the id of our "pad-added" handler
    // on each: their stream pads are flushed while the engine stops.
    struct SctpElement {
        GstElement* element;
        gulong padAdded;
        bool decoder;
    };
    std::vector<SctpElement> sctpElements;
    std::vector<std::pair<gpointer, gulong>> handlers;
    std::vector<std::string> localMids;
    std::vector<std::string> remoteMids;
    std::vector<Fingerprint> remoteFingerprints;
    bool hasRemoteDescription = false;
    bool remoteIsOffer = false;
    bool offerStarted = false;
    bool createdChannel = false;  // only the side that made channels offers
    enum class Verify { Pending, Accepted, Rejected } verify = Verify::Pending;

    std::atomic<bool> closed{false};
    std::atomic<bool> shutdownStarted{false};
    std::atomic<bool> associationUp{false};
    // Set just before the engine is taken down: SCTP input stops there. The decoder tears its
    // stream pads down while stopping, and a peer's stream reset arriving at that moment would
    // remove a pad that is already gone.
    std::atomic<bool> engineStopping{false};
    std::atomic<bool> dropOutgoing{false};  // tests: a peer that froze
    std::atomic<bool> dropIncoming{false};  // tests: a peer that stopped reading
    std::atomic<bool> engineLive{false};
    std::atomic<int> state{static_cast<int>(PeerState::New)};
    std::atomic<int> gathering{static_cast<int>(GatheringState::New)};

    Slot<Description> localDescription;
    Slot<Candidate> localCandidate;
    Slot<PeerState> stateChange;
    Slot<GatheringState> gatheringChange;
    Slot<std::shared_ptr<DataChannel>> dataChannel;

    ~Core() { shutdownEngine(); }

    using TestHook = std::function<void(PeerConnection&)>;
    static std::mutex& hookMutex() {
        static std::mutex m;
        return m;
    }
    static TestHook& hookSlot() {
        static TestHook hook;
        return hook;
    }
    static TestHook channelCreationHook() {
        std::lock_guard<std::mutex> lock(hookMutex());
        return hookSlot();
    }

    void silenceChannels() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& w : channels)
            if (auto c = w.lock()) c->silenced.store(true);
    }

    // A reference to the engine element for one call, or none once the shutdown has begun.
    EngineRef engine() const {
        std::lock_guard<std::mutex> lock(mutex);
        return EngineRef(webrtc ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr);
    }

    void start();
    void connectSignal(gpointer instance, const char* signal, GCallback cb);
    void shutdownEngine();
    void drainPendingSends(const std::vector<std::shared_ptr<DataChannel::Core>>& live);
    bool onEngineThread() const { return tlsEngineThreadOf == this; }

    void reportState(PeerState s) {
        if (closed.load()) return;
        if (state.exchange(static_cast<int>(s)) == static_cast<int>(s)) return;
        stateChange.call(s);
    }
    void reportGathering(GatheringState g) {
        if (closed.load()) return;
        if (gathering.exchange(static_cast<int>(g)) == static_cast<int>(g)) return;
        gatheringChange.call(g);
    }

    std::shared_ptr<DataChannel::Core> adoptChannel(GstWebRTCDataChannel* ch);  // takes the reference
    void startOffer();
    bool offerIfNeeded();  // the engine asked for negotiation; true when an offer was started
    void deliverLocal(GstWebRTCSessionDescription* desc, Description::Type type);
    bool verifyRemoteCertificate();
    void rejectPeer();
    void disableSlots() {
        localDescription.disable();
        localCandidate.disable();
        stateChange.disable();
        gatheringChange.disable();
        dataChannel.disable();
    }

    // C entry points.
    static void onNegotiationNeeded(GstElement*, gpointer data);
    static void onLocalIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
    static void onConnectionStateNotify(GObject*, GParamSpec*, gpointer data);
    static void onGatheringStateNotify(GObject*, GParamSpec*, gpointer data);
    static void onIncomingChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
    static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
    static void onOfferCreated(GstPromise* promise, gpointer data);
    static void onAnswerCreated(GstPromise* promise, gpointer data);
    static GstPadProbeReturn onSctpInput(GstPad*, GstPadProbeInfo*, gpointer data);
    static GstPadProbeReturn onSctpFlushEvent(GstPad*, GstPadProbeInfo* info, gpointer);
    static void onSctpStreamPadAdded(GstElement*, GstPad* pad, gpointer data);
    void watchSctpStreamPads(GstElement* element, bool decoder, const char* transportPad);
    static GstPadProbeReturn onNetworkOutput(GstPad*, GstPadProbeInfo*, gpointer data);
    static void onAssociationEstablished(GstElement*, gboolean established, gpointer data);
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer);
};

// ---------------------------------------------------------------------------------------------
// DataChannel signal handlers

namespace {

using ChannelCore = DataChannel::Core;

void channelOnOpen(GstWebRTCDataChannel*, gpointer data) {
    try {
        if (auto core = unbox<ChannelCore>(data)) {
            EngineThreadScope scope(core->engineOwner);
            core->fireOpen();
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "channelOnOpen");
    }
}

void channelOnClose(GstWebRTCDataChannel*, gpointer data) {
    try {
        if (auto core = unbox<ChannelCore>(data)) {
            EngineThreadScope scope(core->engineOwner);
            core->fireClosed();
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "channelOnClose");
    }
}

void channelOnError(GstWebRTCDataChannel*, GError* error, gpointer data) {
    try {
        if (auto core = unbox<ChannelCore>(data)) {
            if (core->silenced.load()) return;
            EngineThreadScope scope(core->engineOwner);
            core->error.call(error && error->message ? error->message : "data channel error");
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "channelOnError");
    }
}

void channelOnString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    try {
        if (auto core = unbox<ChannelCore>(data)) {
            if (core->ended.load() || core->silenced.load()) return;
            EngineThreadScope scope(core->engineOwner);
            core->message.call(message_variant(std::string(text ? text : "")));
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "channelOnString");
    }
}

void channelOnData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    try {
        if (auto core = unbox<ChannelCore>(data)) {
            if (core->ended.load() || core->silenced.load()) return;
            EngineThreadScope scope(core->engineOwner);
            gsize size = 0;
            const auto* p = static_cast<const std::byte*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
            binary payload(p, p + size);
            core->message.call(message_variant(std::move(payload)));
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "channelOnData");
    }
}

void channelOnBufferedLow(GstWebRTCDataChannel*, gpointer data) {
    try {
        if (auto core = unbox<ChannelCore>(data)) {
            if (core->ended.load() || core->silenced.load()) return;
            EngineThreadScope scope(core->engineOwner);
            core->bufferedLow.call();
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "channelOnBufferedLow");
    }
}

}  // namespace

void DataChannel::Core::connectSignals() {
    auto self = shared_from_this();
    auto add = [&](const char* signal, GCallback cb) {
        g_signal_connect_data(channel, signal, cb, makeBox(self), &freeBox<ChannelCore>, GConnectFlags(0));
    };
    add("on-open", G_CALLBACK(channelOnOpen));
    add("on-close", G_CALLBACK(channelOnClose));
    add("on-error", G_CALLBACK(channelOnError));
    add("on-message-string", G_CALLBACK(channelOnString));
    add("on-message-data", G_CALLBACK(channelOnData));
    add("on-buffered-amount-low", G_CALLBACK(channelOnBufferedLow));
}

// ---------------------------------------------------------------------------------------------
// DataChannel

DataChannel::DataChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Nothing more reaches the owner once its wrapper is gone; the close handshake of the
// connection's shutdown still hears the engine's close.
DataChannel::~DataChannel() {
    if (core_) core_->silenced.store(true);
}

std::string DataChannel::label() const { return core_->label; }

bool DataChannel::isOpen() const {
    return !core_->ended.load() && core_->readyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool DataChannel::isClosed() const {
    return core_->ended.load() || core_->readyState() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

Reliability DataChannel::reliability() const {
    Reliability r;
    gboolean ordered = TRUE;
    gint maxRetransmits = -1, maxLifetime = -1;
    GstWebRTCDataChannel* ch = core_->acquire();
    if (!ch) return r;
    g_object_get(ch, "ordered", &ordered, "max-retransmits", &maxRetransmits, "max-packet-lifetime", &maxLifetime,
                 nullptr);
    g_object_unref(ch);
    r.unordered = !ordered;
    if (maxRetransmits >= 0) r.maxRetransmits = static_cast<unsigned>(maxRetransmits);
    if (maxLifetime >= 0) r.maxPacketLifeTimeMs = static_cast<unsigned>(maxLifetime);
    return r;
}

namespace {

std::mutex& lossFilterMutex() {
    static std::mutex m;
    return m;
}
std::function<bool(const std::string&, const std::string&)>& lossFilterSlot() {
    static std::function<bool(const std::string&, const std::string&)> filter;
    return filter;
}

}  // namespace

bool DataChannel::send(const std::string& text) {
    if (!isOpen()) return false;
    std::function<bool(const std::string&, const std::string&)> lose;
    {
        std::lock_guard<std::mutex> lock(lossFilterMutex());
        lose = lossFilterSlot();
    }
    // Only a channel that may lose messages loses one on the way (tests of a lossy start).
    if (lose && lose(core_->label, text)) {
        const Reliability r = reliability();
        if (r.maxRetransmits || r.maxPacketLifeTimeMs) return true;
    }
    GstWebRTCDataChannel* ch = core_->acquire();
    if (!ch) return false;
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(ch, text.c_str(), &error);
    g_object_unref(ch);
    if (!ok) {
        Logger::log(LogLevel::Verbose, kTag, "send refused on %s: %s", core_->label.c_str(), error ? error->message : "?");
    }
    if (error) g_error_free(error);
    return ok == TRUE;
}

bool DataChannel::send(const std::byte* data, size_t size) {
    if (!isOpen()) return false;
    GstWebRTCDataChannel* ch = core_->acquire();
    if (!ch) return false;
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch, bytes, &error);
    g_object_unref(ch);
    g_bytes_unref(bytes);
    if (!ok) {
        Logger::log(LogLevel::Verbose, kTag, "send refused on %s: %s", core_->label.c_str(), error ? error->message : "?");
    }
    if (error) g_error_free(error);
    return ok == TRUE;
}

size_t DataChannel::bufferedAmount() const {
    if (core_->ended.load()) return 0;
    guint64 amount = 0;
    GstWebRTCDataChannel* ch = core_->acquire();
    if (!ch) return 0;
    g_object_get(ch, "buffered-amount", &amount, nullptr);
    g_object_unref(ch);
    return static_cast<size_t>(amount);
}

void DataChannel::setBufferedAmountLowThreshold(size_t bytes) {
    GstWebRTCDataChannel* ch = core_->acquire();
    if (!ch) return;
    g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
    g_object_unref(ch);
}

void DataChannel::close() {
    if (core_->ended.load()) return;
    GstWebRTCDataChannel* ch = core_->acquire();
    if (!ch) return;
    gst_webrtc_data_channel_close(ch);
    g_object_unref(ch);
}

void DataChannel::onOpen(std::function<void()> callback) { core_->open.set(std::move(callback)); }
void DataChannel::onClosed(std::function<void()> callback) { core_->closed.set(std::move(callback)); }
void DataChannel::onError(std::function<void(std::string)> callback) { core_->error.set(std::move(callback)); }
void DataChannel::onMessage(std::function<void(message_variant)> callback) { core_->message.set(std::move(callback)); }
void DataChannel::onBufferedAmountLow(std::function<void()> callback) { core_->bufferedLow.set(std::move(callback)); }

void DataChannel::resetCallbacks() {
    core_->open.reset();
    core_->closed.reset();
    core_->error.reset();
    core_->message.reset();
    core_->bufferedLow.reset();
}

// ---------------------------------------------------------------------------------------------
// PeerConnection::Core

void PeerConnection::Core::connectSignal(gpointer instance, const char* signal, GCallback cb) {
    gulong id = g_signal_connect_data(instance, signal, cb, makeBox(shared_from_this()), &freeBox<Core>, GConnectFlags(0));
    handlers.emplace_back(instance, id);
}

void PeerConnection::Core::start() {
    ensureGstInitialised();
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (webrtc) gst_object_unref(webrtc);
        if (pipeline) gst_object_unref(pipeline);
        pipeline = webrtc = nullptr;
        throw std::runtime_error("webrtcbin is not available");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    // The engine takes one STUN server; the others of the list are not used.
    for (const auto& url : config.iceServers) {
        std::string uri = stunUriFor(url);
        if (uri.empty()) continue;
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        break;
    }

    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            g_object_get(ice, "agent", &agent, nullptr);
        }
        if (agent) {
            // UPnP discovery stalls gathering for seconds on most networks; TCP candidates
            // are useless to a data-only session; keepalive checks keep NAT bindings alive.
            g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE, nullptr);
        }
        for (const auto& address : config.localAddresses) {
            gboolean added = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
            if (!added) Logger::log(LogLevel::Basic, kTag, "Local address %s not accepted by ICE", address.c_str());
        }
    }

    // Every bus message would otherwise pile up on a bus nobody pops.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, &Core::onBusMessage, nullptr, nullptr);
    gst_object_unref(bus);

    connectSignal(webrtc, "on-negotiation-needed", G_CALLBACK(&Core::onNegotiationNeeded));
    connectSignal(webrtc, "on-ice-candidate", G_CALLBACK(&Core::onLocalIceCandidate));
    connectSignal(webrtc, "notify::connection-state", G_CALLBACK(&Core::onConnectionStateNotify));
    connectSignal(webrtc, "notify::ice-gathering-state", G_CALLBACK(&Core::onGatheringStateNotify));
    connectSignal(webrtc, "on-data-channel", G_CALLBACK(&Core::onIncomingChannel));
    connectSignal(pipeline, "deep-element-added", G_CALLBACK(&Core::onDeepElementAdded));

    // Channels and descriptions are only accepted once the element runs.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Logger::log(LogLevel::Basic, kTag, "webrtcbin refused to start");
    }
    engineLive.store(true);
    gLiveEngines.fetch_add(1);
}

// Waits (bounded) until every open channel has handed what it was given to the SCTP stack, so
// the stream resets that follow queue behind the data instead of the engine stopping under it.
// The engine raises no event when the amount reaches zero unless a threshold was armed, and the
// wait is short, so it polls.
void PeerConnection::Core::drainPendingSends(const std::vector<std::shared_ptr<DataChannel::Core>>& live) {
    const auto deadline = std::chrono::steady_clock::now() + kSendDrainGrace;
    auto pending = [&live] {
        for (const auto& c : live) {
            if (c->ended.load() || c->readyState() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) continue;
            GstWebRTCDataChannel* ch = c->acquire();
            if (!ch) continue;
            guint64 amount = 0;
            g_object_get(ch, "buffered-amount", &amount, nullptr);
            g_object_unref(ch);
            if (amount > 0) return true;
        }
        return false;
    };
    while (pending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// Sets one of the SCTP elements' stream pads flushing: the decoder's queue lets go of the
// streaming thread waiting on it, and the encoder stops retrying a send the stack has no room
// for, so the pad can be deactivated.
void flushStreamPad(GstPad* pad) {
    if (pad) gst_pad_send_event(pad, gst_event_new_flush_start());
}

gboolean flushStreamPadOf(GstElement*, GstPad* pad, gpointer) {
    flushStreamPad(pad);
    return TRUE;
}

}  // namespace

void PeerConnection::Core::shutdownEngine() {
    if (shutdownStarted.exchange(true)) return;
    if (!pipeline) return;
    {
        // From here on no call enters the engine; one already inside holds its own reference.
        std::lock_guard<std::mutex> lock(mutex);
        webrtc = nullptr;
    }

    // 1. Close every open channel so the peer hears of it, and give the closes a moment to
    //    leave before the transport goes away.
    std::vector<std::shared_ptr<DataChannel::Core>> live;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& w : channels)
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    // The SCTP stack keeps one stream reset outstanding and folds the closes queued behind
    // it into one request that the engine on the far side does not announce: only the first
    // close reaches the peer's owner at once (the rest end with the transport). Callers that
    // care which one close it themselves first. Wait until the engine has taken up every
    // close, so the resets are on the wire before the transport stops.
    drainPendingSends(live);
    for (auto& c : live) {
        int rs = c->readyState();
        if (!c->ended.load() && (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || rs == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING))
            if (GstWebRTCDataChannel* ch = c->acquire()) {
                gst_webrtc_data_channel_close(ch);
                g_object_unref(ch);
            }
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        channelsCv.wait_for(lock, kChannelCloseGrace, [&] {
            return std::all_of(live.begin(), live.end(), [](const auto& c) {
                return c->ended.load() || c->readyState() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
            });
        });
    }
    // The first close is the one the peer hears at once: on a busy machine its stream reset can
    // still be queued after the short flight time, so wait (bounded) until it is acknowledged.
    if (!live.empty()) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto& first = live.front();
        channelsCv.wait_for(lock, kFirstResetGrace, [&] {
            return first->ended.load() || first->readyState() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        });
    }
    std::this_thread::sleep_for(kResetFlight);
    for (auto& c : live) c->markEnded();

    // 2. Stop the engine, then drop what we hold of it. SCTP input stops first; taking each
    //    decoder's stream lock waits for a buffer already past the probe.
    engineStopping.store(true);
    std::vector<GstPad*> sctpPads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sctpPads.swap(sctpInputs);
    }
    for (GstPad* pad : sctpPads) {
        GST_PAD_STREAM_LOCK(pad);
        GST_PAD_STREAM_UNLOCK(pad);
    }
    // Each decoder stops its stream pads' threads before it deactivates its pads, but its
    // association keeps running until after that, and a message or stream reset in between
    // (taken up by the SCTP stack's own thread, or by the engine's close of a channel) opens a
    // new stream pad whose thread waits on an unflushed queue: deactivating that pad would
    // wait for it forever. A stopped pad is not safe either: a reconfigure from downstream
    // unflushes its queue and restarts its thread. So every stream pad is set flushing now (a
    // flushing pad refuses the reconfigure), and each one opened from here on as it is added
    // (engineStopping, above, turns that on).
    // The encoder's stream pads likewise: with the peer's acknowledgements dropped above, a
    // send waiting for room in the stack's buffer would retry forever, holding its pad.
    std::vector<SctpElement> sctp;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sctp.swap(sctpElements);
    }
    for (auto& e : sctp) {
        if (e.decoder)
            gst_element_foreach_src_pad(e.element, &flushStreamPadOf, nullptr);
        else
            gst_element_foreach_sink_pad(e.element, &flushStreamPadOf, nullptr);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (auto& e : sctp) {
        if (g_signal_handler_is_connected(e.element, e.padAdded)) g_signal_handler_disconnect(e.element, e.padAdded);
        gst_object_unref(e.element);
    }
    // Our references to the channels go only now: a channel's sending thread can still push what
    // it queued until the engine has stopped, and the engine's own hook on it reaches the
    // channel object without holding it, so a channel freed while the engine runs can be read
    // after it is gone.
    for (auto& c : live) c->releaseEngineChannel();
    live.clear();
    for (GstPad* pad : sctpPads) gst_object_unref(pad);
    std::vector<std::pair<gpointer, gulong>> toDisconnect;
    std::vector<GstElement*> decoders;
    NiceAgent* oldAgent = nullptr;
    GObject* oldIce = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        toDisconnect.swap(handlers);
        decoders.swap(dtlsDecoders);
        oldAgent = agent;
        agent = nullptr;
        oldIce = ice;
        ice = nullptr;
    }
    for (auto& [instance, id] : toDisconnect)
        if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
    for (GstElement* d : decoders) gst_object_unref(d);
    if (oldAgent) g_object_unref(oldAgent);
    if (oldIce) g_object_unref(oldIce);
    gst_object_unref(pipeline);
    pipeline = nullptr;
    if (engineLive.exchange(false)) gLiveEngines.fetch_sub(1);
}

std::shared_ptr<DataChannel::Core> PeerConnection::Core::adoptChannel(GstWebRTCDataChannel* ch) {
    auto core = std::make_shared<DataChannel::Core>();
    core->channel = ch;
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    core->label = label ? label : "";
    g_free(label);
    core->engineOwner = this;
    std::weak_ptr<Core> weakSelf = shared_from_this();
    core->onEngineClose = [weakSelf] {
        if (auto self = weakSelf.lock()) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->channelsCv.notify_all();
        }
    };
    core->connectSignals();
    std::lock_guard<std::mutex> lock(mutex);
    channels.erase(std::remove_if(channels.begin(), channels.end(), [](const auto& w) { return w.expired(); }),
                   channels.end());
    channels.push_back(core);
    return core;
}

void PeerConnection::Core::startOffer() {
    EngineRef element = engine();
    if (!element) return;
    GstPromise* promise = gst_promise_new_with_change_func(&Core::onOfferCreated, makeBox(shared_from_this()),
                                                           &freeBoxPlain<Core>);
    g_signal_emit_by_name(element.get(), "create-offer", nullptr, promise);
}

void PeerConnection::Core::deliverLocal(GstWebRTCSessionDescription* desc, Description::Type type) {
    EngineRef element = engine();
    if (!element) return;
    g_signal_emit_by_name(element.get(), "set-local-description", desc, nullptr);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    {
        std::lock_guard<std::mutex> lock(mutex);
        localMids = parseSdpFacts(desc->sdp).mids;
    }
    if (!closed.load()) localDescription.call(Description(std::move(sdp), type));
}

bool PeerConnection::Core::verifyRemoteCertificate() {
    std::vector<GstElement*> decoders;
    std::vector<Fingerprint> expected;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (verify != Verify::Pending) return verify == Verify::Accepted;
        for (GstElement* d : dtlsDecoders) decoders.push_back(GST_ELEMENT(gst_object_ref(d)));
        expected = remoteFingerprints;
    }
    bool sawCertificate = false;
    bool allMatch = true;
    for (GstElement* d : decoders) {
        gchar* pem = nullptr;
        g_object_get(d, "peer-pem", &pem, nullptr);
        if (pem) {
            sawCertificate = true;
            std::string text(pem);
            bool match = std::any_of(expected.begin(), expected.end(), [&](const Fingerprint& fp) {
                std::string got = certificateDigest(text, fp.algorithm);
                return !got.empty() && got == fp.hex;
            });
            allMatch = allMatch && match;
            g_free(pem);
        }
        gst_object_unref(d);
    }
    if (!sawCertificate) return false;  // no handshake finished yet: hold the data back
    std::lock_guard<std::mutex> lock(mutex);
    if (verify == Verify::Pending) verify = allMatch ? Verify::Accepted : Verify::Rejected;
    return verify == Verify::Accepted;
}

void PeerConnection::Core::rejectPeer() {
    Logger::log(LogLevel::Basic, kTag, "Remote DTLS certificate does not match the SDP fingerprint — closing");
    // Off the streaming thread: the owner hears "failed", then the engine stops.
    std::thread([self = shared_from_this()] {
        try {
            self->reportState(PeerState::Failed);
            self->shutdownEngine();
        } catch (...) {
            quorvin::logSwallowed(kTag, "rejectPeer thread");
        }
    }).detach();
}

// --- C entry points ---------------------------------------------------------------------------

void PeerConnection::Core::onNegotiationNeeded(GstElement*, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self) return;
        EngineThreadScope scope(self.get());
        self->offerIfNeeded();
    } catch (...) {
        quorvin::logSwallowed(kTag, "onNegotiationNeeded");
    }
}

bool PeerConnection::Core::offerIfNeeded() {
    if (closed.load()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One offer per connection, from the side that made channels, once the engine holds
        // one: later channels ride on the same SCTP association, and the engine also asks on
        // start-up, when there is nothing to offer yet.
        if (offerStarted || hasRemoteDescription || !createdChannel) return false;
        offerStarted = true;
    }
    startOffer();
    return true;
}

void PeerConnection::Core::onOfferCreated(GstPromise* promise, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        GstWebRTCSessionDescription* offer = nullptr;
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (self && offer && !self->closed.load()) {
            EngineThreadScope scope(self.get());
            self->deliverLocal(offer, Description::Type::Offer);
        } else if (self && !offer) {
            Logger::log(LogLevel::Basic, kTag, "Offer creation failed");
        }
        if (offer) gst_webrtc_session_description_free(offer);
    } catch (...) {
        quorvin::logSwallowed(kTag, "onOfferCreated");
    }
    gst_promise_unref(promise);
}

void PeerConnection::Core::onAnswerCreated(GstPromise* promise, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        GstWebRTCSessionDescription* answer = nullptr;
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (self && answer && !self->closed.load()) {
            EngineThreadScope scope(self.get());
            self->deliverLocal(answer, Description::Type::Answer);
        } else if (self && !answer) {
            Logger::log(LogLevel::Basic, kTag, "Answer creation failed");
        }
        if (answer) gst_webrtc_session_description_free(answer);
    } catch (...) {
        quorvin::logSwallowed(kTag, "onAnswerCreated");
    }
    gst_promise_unref(promise);
}

void PeerConnection::Core::onLocalIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self || self->closed.load() || !candidate || !*candidate) return;
        EngineThreadScope scope(self.get());
        std::string mid;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (mline < self->localMids.size()) mid = self->localMids[mline];
        }
        if (mid.empty()) mid = std::to_string(mline);
        self->localCandidate.call(Candidate(candidate, mid));
    } catch (...) {
        quorvin::logSwallowed(kTag, "onIceCandidate");
    }
}

void PeerConnection::Core::onConnectionStateNotify(GObject* object, GParamSpec*, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self) return;
        EngineThreadScope scope(self.get());
        GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(object, "connection-state", &s, nullptr);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->verify == Verify::Rejected) return;  // the rejection already said "failed"
        }
        self->reportState(static_cast<PeerState>(s));
    } catch (...) {
        quorvin::logSwallowed(kTag, "onConnectionStateNotify");
    }
}

void PeerConnection::Core::onGatheringStateNotify(GObject* object, GParamSpec*, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self) return;
        EngineThreadScope scope(self.get());
        GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(object, "ice-gathering-state", &g, nullptr);
        GatheringState mapped = g == GST_WEBRTC_ICE_GATHERING_STATE_NEW         ? GatheringState::New
                                : g == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? GatheringState::InProgress
                                                                                : GatheringState::Complete;
        self->reportGathering(mapped);
    } catch (...) {
        quorvin::logSwallowed(kTag, "onGatheringStateNotify");
    }
}

void PeerConnection::Core::onIncomingChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self || self->closed.load() || !ch) return;
        EngineThreadScope scope(self.get());
        auto core = self->adoptChannel(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
        auto wrapper = std::make_shared<DataChannel>(core);
        self->dataChannel.call(wrapper);
        // An incoming channel usually arrives already open; its owner has just installed its
        // callbacks, so tell it now (fireOpen delivers once however often the engine says so).
        core->fireOpen();
    } catch (...) {
        quorvin::logSwallowed(kTag, "onIncomingChannel");
    }
}

void PeerConnection::Core::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self || !element) return;
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory) return;
        std::string name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
        if (name == "dtlsdec") {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->dtlsDecoders.push_back(GST_ELEMENT(gst_object_ref(element)));
        } else if (name == "sctpdec") {
            // Nothing reaches SCTP before the peer's certificate has been checked against the
            // fingerprint it signalled, so a peer with a forged certificate never gets an
            // association, let alone an open channel.
            GstPad* sink = gst_element_get_static_pad(element, "sink");
            if (sink) {
                gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  &Core::onSctpInput, makeBox(self), &freeBoxPlain<Core>);
                std::lock_guard<std::mutex> lock(self->mutex);
                self->sctpInputs.push_back(sink);  // takes the reference
            }
            self->watchSctpStreamPads(element, true, "sink");
        } else if (name == "sctpenc") {
            // A peer that ends its connection (SCTP SHUTDOWN or ABORT) takes the association
            // down; without this the owner would hear of it only when ICE fails, ~45 s later.
            // Not kept in `handlers`: the box's weak reference makes a late call harmless, and
            // GLib frees the box with the element.
            g_signal_connect_data(element, "sctp-association-established", G_CALLBACK(&Core::onAssociationEstablished),
                                  makeBox(self), &freeBox<Core>, GConnectFlags(0));
            self->watchSctpStreamPads(element, false, "src");
        } else if (name == "nicesink") {
            GstPad* sink = gst_element_get_static_pad(element, "sink");
            if (sink) {
                gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                  &Core::onNetworkOutput, makeBox(self), &freeBoxPlain<Core>);
                gst_object_unref(sink);
            }
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "onDeepElementAdded");
    }
}

GstPadProbeReturn PeerConnection::Core::onNetworkOutput(GstPad*, GstPadProbeInfo*, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (self && self->dropOutgoing.load()) return GST_PAD_PROBE_DROP;
    } catch (...) {
        quorvin::logSwallowed(kTag, "onNetworkOutput");
    }
    return GST_PAD_PROBE_OK;
}

void PeerConnection::Core::onAssociationEstablished(GstElement*, gboolean established, gpointer data) {
    try {
        auto self = unbox<Core>(data);
        if (!self) return;
        if (established) {
            self->associationUp.store(true);
            return;
        }
        if (!self->associationUp.exchange(false) || self->closed.load() || self->shutdownStarted.load()) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->verify == Verify::Rejected) return;  // our own refusal, already "failed"
        }
        // Raised on the SCTP stack's thread: marked as an engine thread so that an owner
        // closing from here hands the shutdown off instead of waiting for this very thread.
        EngineThreadScope scope(self.get());
        Logger::log(LogLevel::Basic, kTag, "SCTP association ended by the peer");
        self->reportState(PeerState::Disconnected);
    } catch (...) {
        quorvin::logSwallowed(kTag, "onAssociationEstablished");
    }
}

void PeerConnection::Core::watchSctpStreamPads(GstElement* element, bool decoder, const char* transportPad) {
    // An element hands a flush on a stream pad on through its transport pad; the flushes sent
    // to the stream pads while stopping are for the element's own queues and waits alone.
    if (GstPad* pad = gst_element_get_static_pad(element, transportPad)) {
        gst_pad_add_probe(pad,
                          GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_FLUSH | (decoder ? GST_PAD_PROBE_TYPE_EVENT_UPSTREAM
                                                                                    : GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)),
                          &Core::onSctpFlushEvent, nullptr, nullptr);
        gst_object_unref(pad);
    }
    // The Core itself, not a box: the handler runs while the engine stops, from the Core's
    // destructor too, when no strong reference can be had any more; it is disconnected before
    // the Core can go.
    gulong id = g_signal_connect(element, "pad-added", G_CALLBACK(&Core::onSctpStreamPadAdded), this);
    std::lock_guard<std::mutex> lock(mutex);
    sctpElements.push_back({GST_ELEMENT(gst_object_ref(element)), id, decoder});
}

GstPadProbeReturn PeerConnection::Core::onSctpFlushEvent(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START || GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP))
        return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
}

void PeerConnection::Core::onSctpStreamPadAdded(GstElement*, GstPad* pad, gpointer data) {
    try {
        // While stopping, the association still runs until the decoder has deactivated its
        // pads, and a late message or stream reset opens a new stream pad with its thread
        // waiting on a queue nobody will flush: flush it as it comes (and a stream pad the
        // engine asks of the encoder that late).
        auto* self = static_cast<Core*>(data);
        if (self && self->engineStopping.load()) flushStreamPad(pad);
    } catch (...) {
        quorvin::logSwallowed(kTag, "onSctpStreamPadAdded");
    }
}

GstPadProbeReturn PeerConnection::Core::onSctpInput(GstPad*, GstPadProbeInfo*, gpointer data) {
    try {
        // Input keeps flowing after close(): the closing side needs the peer's acknowledgements
        // of its stream resets, and the peer's own resets, until the engine is taken down.
        // Delivery to the owner is stopped per channel instead (DataChannel::Core::silenced).
        auto self = unbox<Core>(data);
        if (!self || self->engineStopping.load()) return GST_PAD_PROBE_DROP;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->verify == Verify::Accepted) return self->dropIncoming.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            if (self->verify == Verify::Rejected) return GST_PAD_PROBE_DROP;
        }
        EngineThreadScope scope(self.get());
        if (self->verifyRemoteCertificate()) return GST_PAD_PROBE_OK;
        bool rejected;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            rejected = self->verify == Verify::Rejected;
        }
        if (rejected) self->rejectPeer();
        return GST_PAD_PROBE_DROP;
    } catch (...) {
        return GST_PAD_PROBE_DROP;
    }
}

GstBusSyncReply PeerConnection::Core::onBusMessage(GstBus*, GstMessage* message, gpointer) {
    try {
        if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            Logger::log(LogLevel::Verbose, kTag, "engine error: %s", error && error->message ? error->message : "?");
            if (error) g_error_free(error);
        }
    } catch (...) {
        quorvin::logSwallowed(kTag, "onBusMessage");
    }
    // With GST_BUS_DROP the message is ours to release; a message kept alive holds a
    // reference on its source element, and through it the whole pipeline.
    if (message) gst_message_unref(message);
    return GST_BUS_DROP;
}

// ---------------------------------------------------------------------------------------------
// PeerConnection

PeerConnection::PeerConnection(const Configuration& config) : core_(std::make_shared<Core>()) {
    core_->config = config;
    core_->start();
}

PeerConnection::~PeerConnection() {
    try {
        close();
    } catch (...) {
        quorvin::logSwallowed(kTag, "~PeerConnection");
    }
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label, const DataChannelInit& init) {
    if (core_->closed.load()) throw std::runtime_error("peer connection is closed");
    EngineRef element = core_->engine();
    if (!element) throw std::runtime_error("peer connection is closed");
    GstStructure* options = gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN,
                                              init.reliability.unordered ? FALSE : TRUE, "protocol", G_TYPE_STRING,
                                              init.protocol.c_str(), "negotiated", G_TYPE_BOOLEAN,
                                              init.negotiated ? TRUE : FALSE, nullptr);
    if (init.reliability.maxRetransmits)
        gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<gint>(*init.reliability.maxRetransmits), nullptr);
    if (init.reliability.maxPacketLifeTimeMs)
        gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT,
                          static_cast<gint>(*init.reliability.maxPacketLifeTimeMs), nullptr);
    if (init.id) gst_structure_set(options, "id", G_TYPE_INT, static_cast<gint>(*init.id), nullptr);
    {
        Core::TestHook hook = Core::channelCreationHook();
        if (hook) hook(*this);
    }
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(element.get(), "create-data-channel", label.c_str(), options, &ch);
    gst_structure_free(options);
    if (!ch) throw std::runtime_error("data channel refused: " + label);
    auto channel = std::make_shared<DataChannel>(core_->adoptChannel(ch));
    // Only now does the engine hold a channel, so only now may an offer be made: the engine's
    // start-up request for negotiation can arrive at any moment, and an offer made before the
    // channel exists has no media section and is the only one this connection ever makes.
    // Whichever of the two paths gets here first under the mutex makes the offer.
    bool offer = false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->createdChannel = true;
        if (!core_->offerStarted && !core_->hasRemoteDescription) offer = core_->offerStarted = true;
    }
    if (offer) core_->startOffer();
    return channel;
}

namespace {

struct PromiseWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string error;
};

void onPromiseDone(GstPromise* promise, gpointer data) {
    try {
        auto waiter = unbox<PromiseWaiter>(data);
        if (!waiter) return;
        std::string error;
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply && gst_structure_has_field(reply, "error")) {
            GError* e = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
            error = e && e->message ? e->message : "refused";
            if (e) g_error_free(e);
        }
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->error = std::move(error);
        waiter->done = true;
        waiter->cv.notify_all();
    } catch (...) {
        quorvin::logSwallowed(kTag, "onPromiseDone");
    }
}

}  // namespace

void PeerConnection::setRemoteDescription(const Description& description) {
    if (core_->closed.load()) throw std::runtime_error("peer connection is closed");
    EngineRef element = core_->engine();
    if (!element) throw std::runtime_error("peer connection is closed");
    if (description.type() != Description::Type::Offer && description.type() != Description::Type::Answer)
        throw std::invalid_argument("remote description needs the type offer or answer");
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp().c_str(), &sdp) != GST_SDP_OK || !sdp)
        throw std::invalid_argument("unparsable SDP");
    if (gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        throw std::invalid_argument("SDP without a media section");
    }
    ParsedSdp facts = parseSdpFacts(sdp);

    struct Saved {
        std::vector<std::string> mids;
        std::vector<Fingerprint> fingerprints;
        bool has, isOffer;
    } saved;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        saved = {core_->remoteMids, core_->remoteFingerprints, core_->hasRemoteDescription, core_->remoteIsOffer};
        core_->remoteMids = facts.mids;
        core_->remoteFingerprints = facts.fingerprints;
        core_->hasRemoteDescription = true;
        core_->remoteIsOffer = description.type() == Description::Type::Offer;
    }

    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
        description.type() == Description::Type::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    auto waiter = std::make_shared<PromiseWaiter>();
    GstPromise* promise = gst_promise_new_with_change_func(&onPromiseDone, makeBox(waiter), &freeBoxPlain<PromiseWaiter>);
    g_signal_emit_by_name(element.get(), "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    element.reset();  // the wait below must not keep a stopped engine's element alive

    if (core_->onEngineThread()) return;  // waiting here would block the engine that answers
    std::unique_lock<std::mutex> lock(waiter->mutex);
    if (!waiter->cv.wait_for(lock, kDescriptionTimeout, [&] { return waiter->done; })) {
        Logger::log(LogLevel::Basic, kTag, "Remote description not confirmed in time");
        return;
    }
    if (!waiter->error.empty()) {
        std::string error = waiter->error;
        lock.unlock();
        std::lock_guard<std::mutex> coreLock(core_->mutex);
        core_->remoteMids = saved.mids;
        core_->remoteFingerprints = saved.fingerprints;
        core_->hasRemoteDescription = saved.has;
        core_->remoteIsOffer = saved.isOffer;
        throw std::runtime_error("remote description refused: " + error);
    }
}

void PeerConnection::setLocalDescription(Description::Type type) {
    if (core_->closed.load()) throw std::runtime_error("peer connection is closed");
    EngineRef element = core_->engine();
    if (!element) throw std::runtime_error("peer connection is closed");
    bool answer;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        answer = type == Description::Type::Answer || (type == Description::Type::Unspec && core_->remoteIsOffer);
        if (answer && !core_->remoteIsOffer) throw std::logic_error("no remote offer to answer");
        if (!answer) {
            if (core_->offerStarted) return;
            core_->offerStarted = true;
        }
    }
    if (!answer) {
        core_->startOffer();
        return;
    }
    GstPromise* promise = gst_promise_new_with_change_func(&Core::onAnswerCreated, makeBox(core_), &freeBoxPlain<Core>);
    g_signal_emit_by_name(element.get(), "create-answer", nullptr, promise);
}

void PeerConnection::addRemoteCandidate(const Candidate& candidate) {
    if (core_->closed.load()) throw std::runtime_error("peer connection is closed");
    std::string line = candidate.candidate().substr(2);
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;) tokens.push_back(t);
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
    if (line.rfind("candidate:", 0) != 0 || tokens.size() < 8 || tokens[6] != "typ")
        throw std::invalid_argument("not an ICE candidate: " + line);
    guint mline = 0;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->hasRemoteDescription) throw std::logic_error("no remote description yet");
        auto it = std::find(core_->remoteMids.begin(), core_->remoteMids.end(), candidate.mid());
        if (it != core_->remoteMids.end()) mline = static_cast<guint>(it - core_->remoteMids.begin());
    }
    EngineRef element = core_->engine();
    if (!element) throw std::runtime_error("peer connection is closed");
    g_signal_emit_by_name(element.get(), "add-ice-candidate", mline, line.c_str());
}

namespace {

std::optional<std::string> selectedSide(PeerConnection::Core& core, bool local) {
    NiceAgent* agent = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        if (core.agent) agent = NICE_AGENT(g_object_ref(core.agent));
    }
    if (!agent) return std::nullopt;
    std::optional<std::string> out;
    for (guint stream = 1; stream <= kMaxNiceStreamProbe && !out; ++stream) {
        NiceCandidate* l = nullptr;
        NiceCandidate* r = nullptr;
        if (nice_agent_get_selected_pair(agent, stream, 1, &l, &r) && l && r) out = niceAddressText(local ? l : r);
    }
    g_object_unref(agent);
    return out;
}

}  // namespace

std::optional<std::string> PeerConnection::localAddress() const { return selectedSide(*core_, true); }
std::optional<std::string> PeerConnection::remoteAddress() const { return selectedSide(*core_, false); }

PeerState PeerConnection::state() const { return static_cast<PeerState>(core_->state.load()); }
GatheringState PeerConnection::gatheringState() const { return static_cast<GatheringState>(core_->gathering.load()); }

void PeerConnection::close() {
    if (core_->closed.exchange(true)) return;
    core_->silenceChannels();
    if (core_->state.exchange(static_cast<int>(PeerState::Closed)) != static_cast<int>(PeerState::Closed))
        core_->stateChange.call(PeerState::Closed);
    core_->disableSlots();
    if (core_->onEngineThread()) {
        // Stopping the pipeline from its own thread would wait for itself.
        std::thread([core = core_] {
            try {
                core->shutdownEngine();
            } catch (...) {
                quorvin::logSwallowed(kTag, "close thread");
            }
        }).detach();
        return;
    }
    core_->shutdownEngine();
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    core_->localDescription.set(std::move(callback));
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    core_->localCandidate.set(std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(PeerState)> callback) { core_->stateChange.set(std::move(callback)); }
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    core_->gatheringChange.set(std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    core_->dataChannel.set(std::move(callback));
}

void PeerConnection::resetCallbacks() {
    core_->localDescription.reset();
    core_->localCandidate.reset();
    core_->stateChange.reset();
    core_->gatheringChange.reset();
    core_->dataChannel.reset();
}

int PeerConnection::liveEngineCount() { return gLiveEngines.load(); }

void PeerConnection::setChannelCreationHookForTesting(std::function<void(PeerConnection&)> hook) {
    std::lock_guard<std::mutex> lock(Core::hookMutex());
    Core::hookSlot() = std::move(hook);
}

bool PeerConnection::deliverNegotiationNeededForTesting() {
    EngineThreadScope scope(core_.get());
    return core_->offerIfNeeded();
}

void PeerConnection::dropOutgoingForTesting(bool drop) { core_->dropOutgoing.store(drop); }
void PeerConnection::dropIncomingForTesting(bool drop) { core_->dropIncoming.store(drop); }

void PeerConnection::setUnreliableLossForTesting(std::function<bool(const std::string&, const std::string&)> lose) {
    std::lock_guard<std::mutex> lock(lossFilterMutex());
    lossFilterSlot() = std::move(lose);
}

}  // namespace quorvin::rtc
