// The WebRTC layer: a peer connection with SCTP data channels, shaped like the classes of a
// JavaScript-style WebRTC library so that the data-channel manager reads as designed. Only
// peer_connection.cpp knows the engine underneath (GStreamer webrtcbin with libnice ICE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvin::rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

struct Configuration {
    // "stun:host:port" URLs. The engine uses only the first entry; the rest are ignored.
    std::vector<std::string> iceServers;
    // Extra local addresses for ICE to gather on. When non-empty they are the only ones used.
    // Production leaves it empty; loopback tests add "127.0.0.1", which ICE never gathers
    // by itself.
    std::vector<std::string> localAddresses;
};

struct Reliability {
    bool unordered = false;
    std::optional<unsigned> maxRetransmits;       // unset: fully reliable
    std::optional<unsigned> maxPacketLifeTimeMs;  // unset: no lifetime limit
};

struct DataChannelInit {
    Reliability reliability;
    bool negotiated = false;          // in-band DCEP when false
    std::optional<uint16_t> id;       // unset: the stack picks the stream id
    std::string protocol;
};

class Description {
public:
    enum class Type { Unspec, Offer, Answer };
    Description(std::string sdp, Type type) : sdp_(std::move(sdp)), type_(type) {}
    const std::string& sdp() const { return sdp_; }
    Type type() const { return type_; }
    std::string typeString() const;
    operator std::string() const { return sdp_; }

private:
    std::string sdp_;
    Type type_;
};

class Candidate {
public:
    // `candidate` as an SDP attribute line, with or without the "a=" prefix.
    Candidate(std::string candidate, std::string mid);
    // With its "a=" prefix and without a line end.
    std::string candidate() const;
    const std::string& mid() const { return mid_; }
    operator std::string() const { return candidate(); }

private:
    std::string candidate_;  // without "a="
    std::string mid_;
};

enum class PeerState : int { New = 0, Connecting, Connected, Disconnected, Failed, Closed };
enum class GatheringState : int { New = 0, InProgress, Complete };

class PeerConnection;

// One SCTP data channel. Thread-safe: sends and accessors may be called from any thread.
// Callbacks run on the connection's own thread. Setting a callback (an empty function
// detaches it) waits until a call of that channel's callbacks running on another thread
// has returned, so after detaching nothing of the old function runs any more.
class DataChannel {
public:
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    bool isOpen() const;
    bool isClosed() const;
    Reliability reliability() const;
    // Both return false when the channel is not open or the stack refuses the message
    // (above 65536 bytes, or the association is gone); true means handed to the stack.
    bool send(const std::string& text);
    bool send(const std::byte* data, size_t size);
    bool send(const binary& data) { return send(data.data(), data.size()); }
    // What was handed to the stack and has not left for the peer yet.
    size_t bufferedAmount() const;
    // onBufferedAmountLow is raised each time bufferedAmount() falls below `bytes` from at or
    // above it (0, the default: when it empties).
    void setBufferedAmountLowThreshold(size_t bytes);
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant)> callback);
    void onBufferedAmountLow(std::function<void()> callback);
    // Detaches every callback at once.
    void resetCallbacks();

    struct Core;
    explicit DataChannel(std::shared_ptr<Core> core);

private:
    std::shared_ptr<Core> core_;
};

// One peer connection. The engine is started at construction; the first createDataChannel
// starts negotiation, whose offer leaves through onLocalDescription. Thread-safe; every
// callback of one connection arrives on that connection's own thread, never with a lock of
// this class held. Callbacks follow the same detach rule as DataChannel's.
class PeerConnection {
public:
    explicit PeerConnection(const Configuration& config = {});
    ~PeerConnection();  // close()
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Throws std::runtime_error when the engine refuses the channel or the connection is closed.
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init = {});

    // Throws std::invalid_argument for a text that is not an SDP with a media section, and
    // std::runtime_error when the engine refuses the description (for example an answer
    // that does not fit the signaling state). Does not wait when called on this connection's
    // own callback thread; a refusal is then only logged.
    void setRemoteDescription(const Description& description);
    // Answer: creates the answer to the remote offer; it leaves through onLocalDescription.
    // Offer: starts an offer if none was made yet.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Throws std::invalid_argument for a text that is not a candidate line and
    // std::logic_error when no remote description has been set.
    void addRemoteCandidate(const Candidate& candidate);

    // "address:port" of the selected ICE pair's sides (IPv6 without brackets).
    std::optional<std::string> localAddress() const;
    std::optional<std::string> remoteAddress() const;
    // Disconnected also when the peer ended the SCTP association (it closed its connection).
    PeerState state() const;
    GatheringState gatheringState() const;

    // Closes every channel (the peer sees the closes), then stops the engine. Idempotent.
    // Once it has reported Closed nothing more reaches the owner: no state, channel event or
    // message.
    // Called on one of this connection's callback threads it hands the engine shutdown to a
    // detached thread instead of waiting.
    void close();

    void onLocalDescription(std::function<void(Description)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onStateChange(std::function<void(PeerState)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);
    void resetCallbacks();

    // Engines not yet shut down in this process (sessions still tearing down included).
    static int liveEngineCount();

    // Test seams. The hook runs inside every createDataChannel of the process just before the
    // engine creates the channel (an empty function removes it); together with
    // deliverNegotiationNeededForTesting() it reproduces the engine asking for negotiation at
    // that moment (true when that started an offer). dropOutgoingForTesting(true) keeps
    // everything this connection sends off the network, as if its process had frozen.
    static void setChannelCreationHookForTesting(std::function<void(PeerConnection&)> hook);
    // Every text message this process sends on a channel that may lose messages (a limit on
    // retransmissions or lifetime) for which `lose(label, text)` is true is lost on the way,
    // as such a channel may lose any; the send still reports success. Empty: none.
    static void setUnreliableLossForTesting(std::function<bool(const std::string& label, const std::string& text)> lose);
    bool deliverNegotiationNeededForTesting();
    void dropOutgoingForTesting(bool drop);
    // dropIncomingForTesting(true) keeps everything the peer sends from this connection's
    // transport: nothing is read or acknowledged, as by a peer that stopped reading, while what
    // this connection sends still leaves.
    void dropIncomingForTesting(bool drop);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// Does once per process what the first peer connection would otherwise do on its way to the
// first picture: initialises the engine, loads the plugins a connection uses and has the DTLS
// layer create the process's certificate (every later connection reuses it). Blocks for as long
// as that takes (a few hundred ms, seconds on a first run that builds the plugin registry); safe
// from any thread, and a connection started meanwhile just waits for the part it needs. False
// with `failure` set when an element is missing (the connection would then fail the same way).
bool warmUpPeerConnectionEngine(std::string* failure = nullptr);

}  // namespace quorvin::rtc
