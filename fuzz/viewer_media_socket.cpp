// Fuzzes the viewer's media socket as datagrams reach it: the routing of each datagram by its
// source (the host's announced endpoint, the armed relay, a stranger), the opening of what the
// host sealed, the answer to the host's punch challenge, and the decoders, probe and audio
// handlers behind them. A receiver runs on a loopback socket; the fuzzer's datagrams come from
// plain sockets on loopback addresses of their own, sealed under the route's key or as they are.
// Every input gets a fresh socket, key and sealer, as every "udp-endpoint" makes them, so it
// replays exactly. Whatever arrives: nothing the receiver sends goes to anyone but the host's
// announced endpoint, and what it sends there is the sealed answer to a challenge the host sent.
//
// Input: a list of steps, each a command byte, a length byte and that many bytes. The command's
// low two bits pick the sender (0: the host's endpoint, 1: the armed relay, 2: a stranger, 3: the
// host's endpoint again); bit 2 seals the bytes under the route's key; bit 3 makes them the
// host's punch challenge (its 16 bytes from the input) instead.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "transport/fec_codec.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"
#include "viewer/media_receiver.h"

namespace {

using quorvin::viewer::MediaReceiver;

// The route's key for one input: a key of its own each time, as a new route's, so that no input
// meets the counters and replay windows the receiver keeps for a key it was given before (its
// sentinel, sealed from sequence 1 again, would be refused as a replay).
quorvin::MediaKey routeKey(uint64_t input) {
    quorvin::MediaKey key;
    key.epoch = 5;
    for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(0x31 + 3 * i);
    for (size_t i = 0; i < sizeof(input); ++i) key.key[i] ^= static_cast<uint8_t>(input >> (8 * i));
    for (size_t i = 0; i < key.salt.size(); ++i) key.salt[i] = static_cast<uint8_t>(0x77 + i);
    return key;
}

struct Peer {
    explicit Peer(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        socklen_t len = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
            std::abort();
    }
    void send(uint16_t port, const uint8_t* data, size_t n) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Everything waiting, as datagrams.
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> out;
        std::array<uint8_t, 2048> buffer{};
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) return out;
            out.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }
    int fd = -1;
    sockaddr_in address{};
};

bool same(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Harness {
    Peer host{"127.0.0.1"};
    Peer relay{"127.0.0.2"};
    Peer stranger{"127.0.0.3"};
    quorvin::viewer::MediaCounters counters;
    std::atomic<uint64_t> sentinelSeen{0};
    std::atomic<uint64_t> frames{0};
    MediaReceiver receiver{counters, handlers(), decoderConfig()};

    static quorvin::FecDecoder::Config decoderConfig() {
        quorvin::FecDecoder::Config config;
        config.onFrame = [](quorvin::FinalizedFrame&& frame) { (void)frame.data.size(); };
        return config;
    }
    MediaReceiver::Handlers handlers() {
        MediaReceiver::Handlers h;
        h.fromRelay = [this](const sockaddr_in& from) { return same(from, relay.address); };
        h.probe = [this](const uint8_t* data, int length) {
            // The input's last datagram: a probe whose bytes carry the input's number.
            if (length >= 10 && data[1] == 0xEE) {
                uint64_t n = 0;
                std::memcpy(&n, data + 2, sizeof(n));
                sentinelSeen.store(n);
            }
        };
        h.audio = [](std::span<const uint8_t> datagram) { (void)datagram.size(); };
        h.physicalOf = [](uint8_t logicalId) { return logicalId < 2 ? int{logicalId} : -1; };
        h.subDisplayDecoder = [](uint8_t) { return decoderConfig(); };
        return h;
    }
};

Harness& harness() {
    static Harness h;
    return h;
}

void writeSeeds(const std::filesystem::path& folder) {
    std::vector<std::vector<uint8_t>> seeds;
    auto step = [](std::vector<uint8_t>& seed, uint8_t cmd, const std::vector<uint8_t>& bytes) {
        seed.push_back(cmd);
        seed.push_back(static_cast<uint8_t>(bytes.size()));
        seed.insert(seed.end(), bytes.begin(), bytes.end());
    };
    // A one-shard keyframe of display 0 and of display 1, sealed, from the host.
    quorvin::MediaPacketHeader h;
    h.flags = quorvin::videoFlags(true, false, false, 0);
    h.k = 1;
    h.width = 64;
    h.height = 32;
    h.frameSeq = 1;
    h.lastShardLen = 100;
    std::vector<uint8_t> payload(100, 0x11);
    const std::vector<uint8_t> frame(payload);
    h.hashOrStamp = quorvin::fec::fnv1a64(frame);
    std::vector<uint8_t> datagram(quorvin::kMediaHeaderBytes + payload.size());
    quorvin::writeMediaHeader(h, datagram);
    std::memcpy(datagram.data() + quorvin::kMediaHeaderBytes, payload.data(), payload.size());
    std::vector<uint8_t> seed;
    step(seed, 4, datagram);
    h.flags = quorvin::videoFlags(true, false, false, 1);
    quorvin::writeMediaHeader(h, datagram);
    step(seed, 5, datagram);  // through the relay
    step(seed, 6, datagram);  // a stranger's, sealed
    seeds.push_back(seed);
    // The host's punch challenge, a stranger's, the host's plain keepalive and a plain datagram.
    seed.clear();
    std::vector<uint8_t> challenge(16);
    for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0xC0 + i);
    step(seed, 8, challenge);
    step(seed, 10, challenge);
    step(seed, 0, {'Q', 'V', 'H', 'P'});
    step(seed, 3, datagram);
    seeds.push_back(seed);
    // Audio and a probe datagram, sealed.
    seed.clear();
    const uint8_t opus[] = {0xFC, 1, 2, 3, 4};
    step(seed, 4, quorvin::buildAudioDatagram(3, 20.0, opus));
    std::vector<uint8_t> probe(48, quorvin::kProbeFiller);
    probe[0] = quorvin::kProbeMagic;
    probe[1] = quorvin::kProbePhaseBurst;
    probe[4] = 2;
    probe[6] = 1;
    step(seed, 4, probe);
    seeds.push_back(seed);
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    (void)harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t inputs = 0;
    const uint64_t input = ++inputs;
    Harness& h = harness();
    const quorvin::MediaKey key = routeKey(input);

    // A fresh socket accepting from the host's endpoint, as every "udp-endpoint" makes one.
    h.receiver.requestStop();
    h.receiver.joinReceiveThread();
    h.receiver.closeSocket();
    const auto endpoint = h.receiver.open({});
    if (!endpoint) std::abort();
    h.receiver.acceptFrom({h.host.address});
    h.receiver.useKey(key);
    if (!h.receiver.start()) std::abort();
    const uint16_t port = endpoint->localPort;

    quorvin::MediaSealer sealer(key, quorvin::SealDirection::HostToViewer, quorvin::SealStream::Video);
    std::set<quorvin::PunchChallenge> challenges;
    const Peer* senders[4] = {&h.host, &h.relay, &h.stranger, &h.host};
    size_t i = 0;
    int sent = 0;
    // A bounded number per input, so the socket's buffer never overflows and the sentinel arrives.
    while (i + 1 < size && sent < 48) {
        const uint8_t cmd = data[i++];
        const size_t want = data[i++];
        const size_t n = std::min(want, size - i);
        const uint8_t* bytes = data + i;
        i += n;
        const Peer& from = *senders[cmd & 3];
        std::vector<uint8_t> datagram(bytes, bytes + n);
        if (cmd & 8) {
            quorvin::PunchChallenge challenge{};
            std::memcpy(challenge.data(), bytes, std::min(n, challenge.size()));
            if (&from == &h.host) challenges.insert(challenge);
            const auto built = quorvin::buildPunchChallenge(challenge);
            datagram.assign(built.begin(), built.end());
        } else if (cmd & 4) {
            std::vector<uint8_t> sealed(datagram.size() + quorvin::kSealOverheadBytes);
            sealed.resize(sealer.seal(datagram, sealed, std::min<size_t>(datagram.size(), 8)));
            datagram = std::move(sealed);
        }
        from.send(port, datagram.data(), datagram.size());
        ++sent;
    }
    // The sentinel: a sealed probe datagram carrying the input's number, after everything else.
    std::vector<uint8_t> sentinel(quorvin::kMediaHeaderBytes, 0);
    sentinel[0] = quorvin::kProbeMagic;
    sentinel[1] = 0xEE;
    std::memcpy(sentinel.data() + 2, &input, sizeof(input));
    quorvin::MediaSealer probeSealer(key, quorvin::SealDirection::HostToViewer, quorvin::SealStream::Probe);
    std::vector<uint8_t> sealed(sentinel.size() + quorvin::kSealOverheadBytes);
    sealed.resize(probeSealer.seal(sentinel, sealed, 0));
    h.host.send(port, sealed.data(), sealed.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.sentinelSeen.load() != input && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // What the receiver sent: only the host heard anything, and only sealed answers to its own
    // challenges.
    if (!h.relay.drain().empty() || !h.stranger.drain().empty()) __builtin_trap();
    quorvin::MediaOpener answers(key, quorvin::SealDirection::ViewerToHost);
    for (const auto& d : h.host.drain()) {
        const auto challenge = quorvin::openPunchAnswer(answers, d);
        if (!challenge || challenges.count(*challenge) == 0) __builtin_trap();
    }
    return 0;
}
