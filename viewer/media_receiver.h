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
#include "viewer/media_key_book.h"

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
    // what is made of it. False when the key is refused (the key in force stays) or unusable
    // (nothing opens until the next one).
    bool useKey(const std::optional<MediaKey>& key);
    // A new key for the running route (the one a move to the relay brings), from any thread.
    // Whether it is taken up is decided here: true when it is (or is the key in use already),
    // false when it is refused or no cipher could be made for it, and the key in force stays.
    // The receive thread takes a key taken up before the next datagram it reads, so from then
    // on only what was sealed under `key` opens; what the earlier route sealed still opens for
    // kKeyOverlapMs after the new key's first datagram (what was in flight at the switch), then
    // is dropped and counted apart. A key given before takes up the state it had (its counters
    // go on, its replay windows still refuse what opened) while the receiver still holds it in
    // full, and is refused once it was let go of (see MediaKeyBook). A later useKey replaces it.
    bool rekey(const MediaKey& key);
    // A new session, from any thread: the keys of the last one are forgotten before the next
    // key is taken up.
    void beginSession();
    // Keys refused since the receiver was made (let go of, of an epoch left, or too many in one
    // epoch).
    uint64_t refusedKeys() const { return refusedKeys_.load(); }
    // What the receiver's key book holds now: keys in full and fingerprints of keys let go of.
    struct HeldKeys {
        size_t full = 0;
        size_t fingerprints = 0;
    };
    HeldKeys heldKeys();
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
    // The key the receive thread seals and opens under (made by the book, see MediaKeyBook),
    // and the one of the route just left: what it sealed still opens until previousUntilMs_
    // (the datagrams in flight at a relay switch), and is counted apart from forgeries after.
    // The overlap is open-ended until the new key's first datagram opens: a host that never
    // moved (its ack lost) keeps its picture. Receive thread only (useKey before it starts).
    std::shared_ptr<HeldMediaKey> current_;
    std::shared_ptr<HeldMediaKey> previous_;
    int64_t previousUntilMs_ = 0;
    bool currentHeard_ = false;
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
    // The keys of the session, and a key taken up by rekey (and a new session's forgetting of
    // the last one's keys) waiting for the receive thread, under keyBookMutex_.
    std::mutex keyBookMutex_;
    MediaKeyBook book_;
    std::shared_ptr<HeldMediaKey> waitingKey_;
    bool forgetWaiting_ = false;
    std::atomic<bool> keyWaiting_{false};
    // The book's verdict on `key`, counted and logged when it is not taken. keyBookMutex_ held.
    MediaKeyBook::Lookup lookUpLocked(const MediaKey& key);
    // On the receive thread (or before it starts): `state` becomes the key in force (null: the
    // route's key is unusable, and nothing opens); the key in force already changes nothing.
    void installKey(std::shared_ptr<HeldMediaKey> state);
    void takeWaitingKey();
    bool routedMedia_ = false;     // the last datagram routed went to the media path
};

}  // namespace quorvin::viewer
