// Fuzzes what the host reads from the network on a session's UDP route: the datagrams that
// reach its media socket while a HolePunchRunner runs its rounds (from the viewer's local and
// public endpoints, another port of the viewer's public address, a stranger), the relay's control
// datagrams it hands to the route first, and the text of the server's relay messages and of
// "rtt-pong". The runner works on real loopback sockets, one address per sender, on a manual
// clock; its challenges reach the viewer's two endpoints, and the fuzzer answers them, sealed
// under the session's key, replays them, forges them, or sends what it likes. Every input is a
// run of its own with a fresh key's opener.
//
// Each step is a command byte, a length byte and the bytes. The command's low three bits pick
// the sender (% 5; 4: a text for the readers), bits 3-4 what it sends: 0 the bytes as they are,
// 1 the sealed answer to the last challenge the viewer got (the local endpoint's for the local
// endpoint, the other port of the public address's own once it got one, the public one's for
// everybody else), 2 an answer to a challenge made of the bytes, 3 a relay acknowledgement for
// the session's allocation; 0x80 ends the round after it.
// Whatever arrives: a settled route points only at the local endpoint, the public one or the
// other port of the public address, and only at one that sent a true answer to a challenge sent
// to it (a copy of another port's answer wins nothing); the relay state binds only to its own
// allocation's datagrams.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/checked_json.h"
#include "base/clock.h"
#include "fuzz/fuzz_seeds.h"
#include "host/hole_punch.h"
#include "host/media_route.h"
#include "host/rtt_probe.h"
#include "host/session_table.h"
#include "platform/dispatch.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"

using quorvin::host::HolePunchDecision;
using quorvin::host::HolePunchRunner;
using quorvin::host::SessionMediaRoute;
using quorvin::host::UdpEndpoint;

namespace {

const std::array<uint8_t, 16> kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

quorvin::MediaKey sessionKey() {
    quorvin::MediaKey key;
    key.epoch = 1;
    for (size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<uint8_t>(0x11 * (i + 1));
    for (size_t i = 0; i < key.salt.size(); ++i) key.salt[i] = static_cast<uint8_t>(0x90 + i);
    return key;
}

// A UDP socket on a loopback address of its own, non-blocking.
struct Socket {
    explicit Socket(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        socklen_t len = sizeof(a);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        endpoint = quorvin::host::endpointOf(a);
        address = a;
    }
    void sendTo(const sockaddr_in& to, const uint8_t* data, size_t n) const {
        (void)::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Reads everything waiting; the last punch challenge among it is kept.
    void drain() {
        std::array<uint8_t, 2048> buffer{};
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) return;
            if (auto c = quorvin::parsePunchChallenge({buffer.data(), static_cast<size_t>(n)})) {
                lastChallenge = c;
                challenges.insert(*c);
            }
        }
    }
    int fd = -1;
    UdpEndpoint endpoint;
    sockaddr_in address{};
    std::optional<quorvin::PunchChallenge> lastChallenge;
    std::set<quorvin::PunchChallenge> challenges;  // every one this run sent here
};

// The route at its seam: one session in a table of its own; timers and server messages go nowhere.
struct Route {
    quorvin::host::SessionTable sessions;
    SessionMediaRoute route{sessions,
                            {[](const std::function<void()>& work) {
                                 work();
                                 return true;
                             },
                             [](int64_t, std::function<void()>) {}, [](const nlohmann::json&) { return false; },
                             [](const std::string&, const std::string&) {}, [](ViewerSession&) {}}};
    Socket host{"127.0.0.1"};
    Socket local{"127.0.0.2"};
    Socket pub{"127.0.0.3"};
    Socket natMoved{"127.0.0.3"};  // another port of the viewer's public address
    Socket stranger{"127.0.0.4"};
    Route() {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = "s";
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.byId["s"] = std::move(session);
    }
};

quorvin::platform::ManualClock& runClock() {
    static quorvin::platform::ManualClock clock;
    return clock;
}

Route& controller() {
    static Route route;
    return route;
}

void writeSeeds(const std::filesystem::path& folder) {
    const auto ack = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
        quorvin::RelayPacketType::Ack, quorvin::RelayRole::Host, 1, 77, kToken, 1));
    std::vector<std::vector<uint8_t>> seeds = {
        // The public endpoint's true answer; the local one's after a stranger's plain punch.
        {0x09, 0, 0x80, 0},
        {0x03, 4, 'Q', 'V', 'H', 'P', 0x83, 0, 0x08, 0, 0x80, 0},
        // Answers from the wrong places, a replay and a forged one, then the rounds run on.
        {0x0a, 0, 0x0b, 0, 0x11, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x80, 0, 0x81, 0, 0x09, 0,
         0x09, 0, 0x80, 0},
        // The relay's acknowledgement, then the same by the bytes.
        {0x19, 0, 0x80, 0},
    };
    std::vector<uint8_t> relay = {0x01, static_cast<uint8_t>(ack.size())};
    relay.insert(relay.end(), ack.begin(), ack.end());
    seeds.push_back(relay);
    const std::string text = R"({"allocationId":"0012","hostTime":5,"hostTokenHex":"00112233445566778899aabbccddeeff"})";
    std::vector<uint8_t> json = {0x04, static_cast<uint8_t>(text.size())};
    json.insert(json.end(), text.begin(), text.end());
    seeds.push_back(json);
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    quorvin::platform::setClock(&runClock());
    (void)controller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Route& host = controller();
    {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        auto& relay = host.sessions.byId.at("s")->relay;
        relay.reset();
        relay.allocated = true;
        relay.allocationId = 77;
        relay.transportEpoch = 1;
        relay.hostToken = kToken;
    }
    const quorvin::MediaKey key = sessionKey();
    for (Socket* s : {&host.local, &host.pub, &host.natMoved}) {
        s->lastChallenge.reset();
        s->challenges.clear();
    }
    const uint32_t lanIp = ntohl(host.local.address.sin_addr.s_addr);
    HolePunchDecision decision(size % 2 ? quorvin::host::kRouteCandidateLan : quorvin::host::kRouteCandidateWan,
                               host.local.endpoint, host.pub.endpoint, [lanIp](uint32_t ip) { return ip == lanIp; });

    auto wanted = std::make_shared<std::atomic<bool>>(true);
    std::optional<HolePunchDecision::Outcome> outcome;
    HolePunchRunner::Hooks hooks;
    hooks.relayControl = [&host](const uint8_t* bytes, size_t n) { return host.route.handleRelayControlPacket("s", bytes, n); };
    hooks.stillWanted = [wanted] { return wanted->load(); };
    hooks.done = [&outcome](const HolePunchDecision::Outcome& o) { outcome = o; };
    uint32_t challengeSeed = 1;
    hooks.random = [&challengeSeed](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>((challengeSeed = challengeSeed * 1103515245u + 12345u) >> 16);
    };
    auto runner = HolePunchRunner::start("s", host.host.fd, std::move(decision), key, std::move(hooks),
                                         quorvin::platform::inlineQueue());

    quorvin::MediaSealer viewer(key, quorvin::SealDirection::ViewerToHost, quorvin::SealStream::PunchAnswer);
    quorvin::MediaSealer other(quorvin::drawMediaKey(1, [](std::span<uint8_t> out) {
                                   for (auto& b : out) b = 0x5C;
                               }),
                               quorvin::SealDirection::ViewerToHost, quorvin::SealStream::PunchAnswer);
    Socket* senders[4] = {&host.local, &host.pub, &host.natMoved, &host.stranger};
    // Which endpoints sent the answer to a challenge of this run that was sent to them.
    bool answered[4] = {false, false, false, false};
    size_t i = 0;
    while (i + 1 < size && !outcome) {
        const uint8_t cmd = data[i++];
        const size_t want = data[i++];
        const size_t n = std::min(want, size - i);
        const uint8_t* bytes = data + i;
        i += n;
        const int who = (cmd & 7) % 5;
        if (who == 4) {
            // Server and viewer texts.
            const auto message = quorvin::checked::parseBounded(std::string_view(reinterpret_cast<const char*>(bytes), n));
            (void)SessionMediaRoute::parseAllocationId(message);
            (void)quorvin::host::rttFromPong(message, 1000000);
            if (message.is_object()) (void)SessionMediaRoute::decodeToken(quorvin::checked::textOr(message, "hostTokenHex", ""));
        } else {
            host.local.drain();
            host.pub.drain();
            host.natMoved.drain();
            Socket& from = *senders[who];
            switch ((cmd >> 3) & 3) {
                case 0:
                    from.sendTo(host.host.address, bytes, n);
                    break;
                case 1: {
                    const Socket& reached = who == 0                                 ? host.local
                                            : who == 2 && host.natMoved.lastChallenge ? host.natMoved
                                                                                      : host.pub;
                    const auto& challenge = reached.lastChallenge;
                    if (!challenge) break;
                    const auto answer = quorvin::sealPunchAnswer(viewer, *challenge);
                    if (!answer) break;
                    from.sendTo(host.host.address, answer->data(), answer->size());
                    if (&reached == &from) answered[who] = true;
                    break;
                }
                case 2: {
                    quorvin::PunchChallenge made{};
                    std::memcpy(made.data(), bytes, std::min(n, made.size()));
                    const bool trueKey = n % 2 == 0;
                    const auto answer = quorvin::sealPunchAnswer(trueKey ? viewer : other, made);
                    if (!answer) break;
                    from.sendTo(host.host.address, answer->data(), answer->size());
                    // Bytes that happen to be one of the challenges sent to the sender make a true
                    // answer.
                    if (trueKey && who < 3 && from.challenges.count(made) != 0) answered[who] = true;
                    break;
                }
                default: {
                    const auto ack = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
                        quorvin::RelayPacketType::Ack, quorvin::RelayRole::Host, 1, 77, kToken, n % 3));
                    from.sendTo(host.host.address, ack.data(), ack.size());
                    break;
                }
            }
        }
        if (cmd & 0x80) runClock().advanceMs(200);
    }
    // The run ends here: no more rounds, and nothing it sent is left for the next input.
    wanted->store(false);
    runClock().advanceMs(200);
    runner.reset();
    host.local.drain();
    host.pub.drain();
    host.natMoved.drain();
    host.stranger.drain();
    {
        std::array<uint8_t, 2048> buffer{};
        while (::recv(host.host.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
        }
    }

    if (outcome && outcome->answered) {
        // A settled route goes to exactly an endpoint that answered a challenge of this run sent
        // to it (another port of the viewer's address among them), never a stranger.
        const bool toLocal = outcome->target == host.local.endpoint && answered[0];
        const bool toPublic = outcome->target == host.pub.endpoint && answered[1];
        const bool toMoved = outcome->target == host.natMoved.endpoint && answered[2];
        if (!toLocal && !toPublic && !toMoved) __builtin_trap();
    }
    if (outcome && !(outcome->target == host.local.endpoint || outcome->target == host.pub.endpoint ||
                     outcome->target == host.natMoved.endpoint))
        __builtin_trap();
    {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        const auto& relay = host.sessions.byId.at("s")->relay;
        if (relay.viewerBound && !relay.hostBound) __builtin_trap();
    }
    return 0;
}
