// Fuzzes what the host reads from the network on a session's UDP route: the datagrams that
// reach its media socket during hole punching (each from one of three senders: the viewer's
// local endpoint, its public address on another port, a stranger) and the relay's control
// datagrams, then the text of the server's relay messages and of "rtt-pong". Each step is a
// command byte (low two bits: the sender; 0x80: end the round), a length byte and the bytes.
// Whatever arrives, a settled route points only at the local endpoint or at the public address,
// never at a stranger; the relay state binds only to its own allocation's datagrams.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/checked_json.h"
#include "fuzz/fuzz_seeds.h"
#include "host/hole_punch.h"
#include "host/rtt_probe.h"
#include "host/media_route.h"
#include "host/session_table.h"
#include "transport/media_datagram.h"

using quorvin::host::SessionMediaRoute;

namespace {

const quorvin::host::UdpEndpoint kLocal{"192.168.1.20", 50000};
const quorvin::host::UdpEndpoint kPublic{"203.0.113.7", 40000};
const quorvin::host::UdpEndpoint kSenders[3] = {kLocal, {"203.0.113.7", 41000}, {"198.51.100.1", 40000}};
const std::array<uint8_t, 16> kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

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
    Route() {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = "s";
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.byId["s"] = std::move(session);
    }
};

Route& controller() {
    static Route route;
    return route;
}

void writeSeeds(const std::filesystem::path& folder) {
    const auto ack = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
        quorvin::RelayPacketType::Ack, quorvin::RelayRole::Host, 1, 77, kToken, 1));
    std::vector<std::vector<uint8_t>> seeds = {
        {0x02, 4, 'Q', 'V', 'H', 'P', 0x81, 4, 'Q', 'V', 'H', 'P', 0x80, 0},
        {0x00, 5, 'Q', 'V', 'H', 'P', 0, 0x80, 0},
    };
    std::vector<uint8_t> relay = {0x01, static_cast<uint8_t>(ack.size())};
    relay.insert(relay.end(), ack.begin(), ack.end());
    seeds.push_back(relay);
    const std::string text = R"({"allocationId":"0012","hostTime":5,"hostTokenHex":"00112233445566778899aabbccddeeff"})";
    std::vector<uint8_t> json = {0x03, static_cast<uint8_t>(text.size())};
    json.insert(json.end(), text.begin(), text.end());
    seeds.push_back(json);
    for (size_t i = 0; i < seeds.size(); ++i) quorvin::fuzz::writeSeedFile(folder, i, seeds[i].data(), seeds[i].size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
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
    quorvin::host::HolePunchDecision decision(size % 2 ? quorvin::host::kRouteCandidateLan
                                                       : quorvin::host::kRouteCandidateWan,
                                              kLocal, kPublic, [](uint32_t ip) { return (ip >> 24) == 192; });
    size_t i = 0;
    while (i + 1 < size) {
        const uint8_t cmd = data[i++];
        const size_t want = data[i++];
        const size_t n = std::min(want, size - i);
        const uint8_t* bytes = data + i;
        i += n;
        const int who = cmd & 3;
        if (who == 3) {
            // Server and viewer texts.
            const auto message = quorvin::checked::parseBounded(std::string_view(reinterpret_cast<const char*>(bytes), n));
            (void)SessionMediaRoute::parseAllocationId(message);
            (void)quorvin::host::rttFromPong(message, 1000000);
            if (message.is_object()) (void)SessionMediaRoute::decodeToken(quorvin::checked::textOr(message, "hostTokenHex", ""));
        } else if (!host.route.handleRelayControlPacket("s", bytes, n) &&
                   quorvin::host::isHolePunchDatagram(bytes, n)) {
            const bool accepted = decision.noteResponse(kSenders[who]);
            if (accepted && who == 2) __builtin_trap();  // a stranger was taken as the viewer
        }
        if (cmd & 0x80) decision.endRound();
        if (decision.exhausted()) break;
    }
    const auto outcome = decision.outcome();
    if (!(outcome.target == kLocal || outcome.target.ip == kPublic.ip)) __builtin_trap();
    {
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        const auto& relay = host.sessions.byId.at("s")->relay;
        if (relay.viewerBound && !relay.hostBound) __builtin_trap();
    }
    return 0;
}
