// The viewer's media socket and its receive thread: binds the UDP socket, drains it in batches,
// drops datagrams from strangers, and feeds video to one FEC decoder per logical display, whose
// callbacks hand out the complete frames. Relay control, probe and audio datagrams go to the
// handlers the owner gives at construction.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "signaling/stun_client.h"
#include "transport/fec_decoder.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"
#include "viewer/lifeline.h"
#include "viewer/media_counters.h"

namespace quorvin::viewer {

// Called from several threads: the owner starts and stops it (dispatch thread, disconnect's
// worker), the receive thread runs the loop, the hole-punch sender and the relay-bind thread
// send on the socket. socketMutex_ guards every change of the descriptor and its generation, and
// every send from outside the receive thread; the receive thread is handed its descriptor at
// start() and is joined before that descriptor closes. The decoders' mutex guards every FEC
// decoder; the accepted sources belong to the receive thread.
class MediaReceiver {
public:
    // The clock the receiver reads, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();

    struct Handlers {
        // A relay control packet, on the receive thread; true when the datagram was one.
        std::function<bool(const uint8_t* data, size_t length, const sockaddr_in& from)> relayControl;
        // Whether a datagram came from the armed relay.
        std::function<bool(const sockaddr_in& from)> fromRelay;
        // A bandwidth probe datagram from an accepted source.
        std::function<void(const uint8_t* data, int length)> probe;
        // An audio datagram from an accepted source.
        std::function<void(std::span<const uint8_t> datagram)> audio;
        // After each drained batch, once the decoders have ticked (the probe's timers).
        std::function<void()> afterBatch;
        // The host display a logical display maps to, -1 while unmapped (log records).
        std::function<int(uint8_t logicalId)> physicalOf;
        // The configuration of an extra display's decoder, made at its first datagram, called
        // with the decoders' mutex held.
        std::function<FecDecoder::Config(uint8_t logicalId)> subDisplayDecoder;
        // True: the host's datagrams have not opened for kUnopenableNoticeMs (its sealing and
        // this end's key disagree), once per stretch; false: one opened again after that. On the
        // receive thread.
        std::function<void(bool unopenable)> unopenable;
    };

    // How long the datagrams of the route left keep opening after the first one of the new key
    // opened (until then the host has not moved, and the old route is still the route).
    static constexpr int64_t kKeyOverlapMs = 1500;
    // How long the host's datagrams may fail to open before the owner hears of it.
    static constexpr int64_t kUnopenableNoticeMs = 3000;

    // The FEC decoders: the primary display's and one per extra logical display, all under
    // `mutex`.
    struct Decoders {
        std::mutex mutex;
        FecDecoder primary;
        std::map<uint8_t, std::unique_ptr<FecDecoder>> byDisplay;
    };

    // What open() found: the bound port and, when a STUN server answered, the public address.
    struct Endpoint {
        uint16_t localPort = 0;
        std::string publicAddress;
        uint16_t publicPort = 0;
    };

    MediaReceiver(MediaCounters& counters, Handlers handlers, FecDecoder::Config primary,
                  ClockSource clock = &platform::clock);
    ~MediaReceiver();
    MediaReceiver(const MediaReceiver&) = delete;
    MediaReceiver& operator=(const MediaReceiver&) = delete;

    // Binds a fresh non-blocking socket on every interface and, when `stun` names a host, asks
    // it for the socket's public address. nullopt when no socket could be bound.
    std::optional<Endpoint> open(const StunServer& stun);
    // Media is accepted from a fresh set of sources: these announced endpoints of the host and
    // the armed relay, nobody else. The first of them heard from becomes the learned host
    // source, the time echo's target. Before start().
    void acceptFrom(std::vector<sockaddr_in> announced);
    // The media key of the route the host announced (nullopt: it sent none, and nothing it
    // sends can open), taken up as rekey takes one. Before start(); the receive thread owns
    // what is made of it.
    void useKey(const std::optional<MediaKey>& key);
    // A new key for the running route (the one a move to the relay brings), from any thread:
    // the receive thread takes it up before the next datagram it reads, so from then on only
    // what was sealed under `key` opens; what the earlier route sealed still opens for
    // kKeyOverlapMs after the new key's first datagram (what was in flight at the switch), then
    // is dropped and counted apart. The key already in use changes nothing; a key given
    // before takes up the state it had (its counters go on, its replay windows still refuse
    // what opened), and a retired one is refused (see KeyState). A later useKey replaces it.
    void rekey(const MediaKey& key);
    // A new session, from any thread: the keys of the last one are forgotten before the next
    // key is taken up.
    void beginSession();
    // Keys refused since the receiver was made (retired, or too many in one session).
    uint64_t refusedKeys() const { return refusedKeys_.load(); }
    // Starts the receive thread on the open socket, which it is handed here; false when no
    // socket is open, a receive thread is still to be joined, or the thread could not start.
    bool start();
    // Sends the hole-punch bursts to `endpoints` from a detached sender, which stops at once
    // when the socket it was started for is gone or `owner` has ended.
    void startHolePunch(const std::vector<sockaddr_in>& endpoints, std::weak_ptr<Lifeline> owner);

    // The stop in three steps, so the owner can join its own users of the socket in between:
    // clear the run flag; join the receive thread (true when there was one); close the socket
    // (true when one was open).
    void requestStop() { running_ = false; }
    bool joinReceiveThread();
    bool closeSocket();

    // The receive thread's echo of the host's wall clock to the learned host source.
    void echoTime(uint64_t hostWallMs);
    // Ticks every decoder under the decoders' mutex.
    void tickDecoders();

    bool running() const { return running_.load(); }
    // The open socket, -1 when none: whether one is open (the number may be closed by the time
    // the caller looks at it; sendTo is the way to send on it).
    int descriptor() const { return socket_.load(); }
    // Sends one datagram on the open socket, under the socket lock so that the number is never
    // one already closed (and perhaps reused); -1 with errno EBADF when no socket is open.
    ssize_t sendTo(const uint8_t* data, size_t length, const sockaddr_in& to);
    uint16_t localPort() const { return localPort_.load(); }
    // Whether the last accepted datagram came through the relay.
    bool viaRelay() const { return viaRelay_.load(); }
    void clearViaRelay() { viaRelay_ = false; }
    // Hole-punch senders still running (diagnostics and tests).
    int holePunchActive() const { return holePunchActive_.load(); }
    Decoders& decoders() { return decoders_; }
    std::thread& receiveThread() { return receiveThread_; }

    // Tests of the teardown order: takes `fd` as the open socket and runs `loop` as the receive
    // thread; the loop ends once running() is false.
    void adoptForTests(int fd, std::function<void()> loop);

private:
    void receiveLoop(int fd);
    bool acceptedSource(const sockaddr_in& from) const;
    // One received datagram, sorted; false when it came from a stranger and was dropped.
    bool routeDatagram(const uint8_t* data, size_t length, const sockaddr_in& from);
    // Opens a datagram of an accepted source; false (counted, logged once per route) when it
    // does not open. `plain` then is the datagram as the host wrote it.
    bool openFromHost(std::span<const uint8_t> sealed, std::span<const uint8_t>& plain);
    // Answers a host's punch challenge from an accepted source with the sealed answer to it
    // (receive thread).
    void answerHolePunch(std::span<const uint8_t> datagram, const sockaddr_in& from);
    static constexpr int kMaxPunchAnswersPerSecond = 50;
    void processPacket(const uint8_t* data, int length);
    void processSubDisplayPacket(uint8_t logicalId, const uint8_t* data, int length);
    int64_t nowMs() const { return clock_().steadyMs(); }

    MediaCounters& counters_;
    const Handlers handlers_;
    const ClockSource clock_;
    Decoders decoders_;

    std::mutex socketMutex_;
    // Changed only under socketMutex_; read without it only to see whether one is open.
    std::atomic<int> socket_{-1};
    // The receive thread's descriptor, handed over at start(): the receive thread only, which is
    // joined before it closes.
    int loopFd_ = -1;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> running_{false};
    std::thread receiveThread_;
    std::atomic<uint16_t> localPort_{0};
    std::atomic<bool> viaRelay_{false};
    std::atomic<int> holePunchActive_{0};

    // The announced sources media is accepted from and the one learned among them or the relay
    // (receive thread only, set before it starts).
    bool hostMediaAddrKnown_ = false;
    sockaddr_in hostMediaAddr_{};
    std::vector<sockaddr_in> announced_;
    int64_t punchAnswerWindowMs_ = 0;
    int punchAnswersInWindow_ = 0;
    // What this end holds of one media key: the sending side its punch answers and time echoes
    // draw their sequences from, and the opener (with its replay windows) of what the host
    // seals. One per key for the session: a key given again gets back the same state, so no
    // nonce is sealed twice and no replay window is cleared. Beyond kKeptKeys keys the oldest
    // one not in use is retired: its opener and sealers go, its sending side (a few counters)
    // stays for the session, and the key is refused from then on, since its replay windows are
    // gone. Only a key never given before starts from sequence 1. Made and used on the receive
    // thread (useKey before it starts).
    struct KeyState {
        MediaKey key;
        std::shared_ptr<SealingKey> sending;
        std::unique_ptr<MediaSealer> answerSealer;
        std::unique_ptr<MediaSealer> echoSealer;
        std::unique_ptr<MediaOpener> opener;  // null once retired
    };
    // Keys with an opener: a route has one, a relay switch brings one more; a host that re-keys
    // more often than that retires its oldest ones.
    static constexpr size_t kKeptKeys = 8;
    // Keys of one session at most (a few hundred bytes each once retired): a host that draws
    // more gets the rest refused, and the key in force stays.
    static constexpr size_t kMaxSessionKeys = 1024;
    // Every key this session gave, in the order given.
    std::vector<std::shared_ptr<KeyState>> keys_;
    std::shared_ptr<KeyState> current_;
    // The route just left: what it sealed still opens until previousUntilMs_ (the datagrams in
    // flight at a relay switch), and is counted apart from forgeries after. The overlap is
    // open-ended until the new key's first datagram opens: a host that never moved (its ack
    // lost) keeps its picture.
    std::shared_ptr<KeyState> previous_;
    int64_t previousUntilMs_ = 0;
    bool currentHeard_ = false;
    // The state of `key`: the one it had, or a new one; refused when the key was retired or the
    // session has too many, and no state without refusal when its cipher could not be made.
    struct KeyLookup {
        std::shared_ptr<KeyState> state;
        bool refused = false;
    };
    KeyLookup stateFor(const MediaKey& key);
    void retireBeyondKept(const std::shared_ptr<KeyState>& fresh);
    void forgetKeys();
    std::atomic<uint64_t> refusedKeys_{0};
    std::array<uint8_t, kMaxMediaDatagramBytes> openBuffer_{};
    bool unopenedLogged_ = false;  // one line per route
    bool earlierLogged_ = false;   // one line per route
    // Since when datagrams of the host arrive that do not open (0: the last one opened), and
    // whether the owner was told of it for this stretch.
    int64_t unopenableSinceMs_ = 0;
    bool unopenableReported_ = false;
    void noteUnopenable();
    // A key handed over by rekey (and a new session's forgetting of the last one's keys),
    // waiting for the receive thread.
    void installKey(const std::optional<MediaKey>& key);
    void takeWaitingKey();
    std::mutex waitingKeyMutex_;
    std::optional<MediaKey> waitingKey_;
    bool forgetWaiting_ = false;
    std::atomic<bool> keyWaiting_{false};
    bool routedMedia_ = false;     // the last datagram routed went to the media path
};

}  // namespace quorvin::viewer
