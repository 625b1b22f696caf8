// Fuzzes the viewer's readers of the relay and the host's bandwidth probe: the server's
// "udp-relay-offer", the relay's control datagrams on the media socket (from the armed relay's
// address or another one, raw or built with the armed offer's allocation, epoch and token so the
// checks behind the parser are reached), and the probe datagrams with the probe answer's timers on
// a manual clock. The binding never starts its thread here (the socket is never "ready"), so
// nothing is sent anywhere. Whatever arrives: the server hears "udp-relay-bound" at most once per
// offer and only after the armed relay acknowledged it, and the probe answer is a
// "probe-response" with finite rates.
//
// Input: a list of steps, each a command byte then its operands:
//   % 6 == 0  n, n bytes    an offer text (a relay address that is not dotted IPv4 becomes 127.0.0.1)
//   % 6 == 1  n, n bytes    a raw control datagram; bit 3 of the command: from a stranger
//   % 6 == 2  t, s, f       a control datagram of type t, status s for the armed offer; f bit 0:
//                           wrong token, bit 1: viewer role swapped for the host's, bit 2: a stranger
//   % 6 == 3  n, n bytes    a probe datagram
//   % 6 == 4  ms            the clock moves on by 4 * ms, then the probe's timers run
//   % 6 == 5                the host's "probe-ack"
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/checked_json.h"
#include "base/clock.h"
#include "fuzz/fuzz_relay_offer.h"
#include "fuzz/fuzz_seeds.h"
#include "transport/media_datagram.h"
#include "viewer/probe_answer.h"
#include "viewer/relay_binding.h"

using nlohmann::json;

namespace {

quorvin::platform::ManualClock& runClock() {
    static quorvin::platform::ManualClock clock;
    return clock;
}
quorvin::platform::Clock& clockSource() { return runClock(); }

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

void writeSeeds(const std::filesystem::path& folder) {
    const std::string offer =
        R"({"type":"udp-relay-offer","allocationId":"77","transportEpoch":3,"relayAddress":"127.0.0.9","relayPort":3478,)"
        R"("viewerTokenHex":"000102030405060708090a0b0c0d0e0f","keepaliveIntervalMs":500})";
    std::vector<std::vector<uint8_t>> seeds;
    std::vector<uint8_t> s = {0, static_cast<uint8_t>(offer.size())};
    s.insert(s.end(), offer.begin(), offer.end());
    std::vector<uint8_t> bind = s;
    // The relay's ack, an echo request, an error, a stranger's ack.
    for (const uint8_t step : {2, 2, 0, 0, 2, 2, 2, 0, 2, 3, 0, 0, 2, 2, 0, 4}) bind.push_back(step);
    seeds.push_back(bind);
    // A probe run: a burst of two, a sustained datagram, the lost tail, the resends, the ack.
    std::vector<uint8_t> probe;
    for (uint16_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> d(64, quorvin::kProbeFiller);
        d[0] = quorvin::kProbeMagic;
        d[1] = i < 2 ? quorvin::kProbePhaseBurst : quorvin::kProbePhaseSustained;
        d[2] = static_cast<uint8_t>(i);
        d[4] = 4;
        d[6] = 2;
        probe.push_back(3);
        probe.push_back(static_cast<uint8_t>(d.size()));
        probe.insert(probe.end(), d.begin(), d.end());
        probe.push_back(4);
        probe.push_back(5);
    }
    for (const uint8_t step : {4, 200, 4, 60, 4, 60, 5, 4, 60}) probe.push_back(step);
    seeds.push_back(probe);
    const std::string bad = R"({"allocationId":"18446744073709551616","transportEpoch":-1,"relayAddress":"relay.example","relayPort":1e300})";
    s = {0, static_cast<uint8_t>(bad.size())};
    s.insert(s.end(), bad.begin(), bad.end());
    seeds.push_back(s);
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int boundReports = 0;
    const quorvin::viewer::RelayBinding* binding = nullptr;
    quorvin::viewer::RelayBinding::Hooks relayHooks;
    relayHooks.ready = [] { return false; };
    relayHooks.stopping = [] { return true; };
    relayHooks.send = [](const uint8_t*, size_t length, const sockaddr_in&) { return static_cast<ssize_t>(length); };
    relayHooks.bound = [&](const json& message) {
        // Hooks run outside the binding's lock, so its state can be read here.
        if (!binding || !binding->state().bound || ++boundReports > 1) __builtin_trap();
        if (quorvin::checked::textOr(message, "type", "") != "udp-relay-bound") __builtin_trap();
    };
    quorvin::viewer::RelayBinding relay(std::move(relayHooks));
    binding = &relay;

    quorvin::viewer::ProbeAnswer::Hooks probeHooks;
    probeHooks.hostReady = [] { return true; };
    probeHooks.send = [](const json& message) {
        if (quorvin::checked::textOr(message, "type", "") != "probe-response") __builtin_trap();
        for (const auto& [key, value] : message.items()) {
            if (value.is_number_float() && !std::isfinite(value.get<double>())) __builtin_trap();
        }
        (void)message.dump();
    };
    quorvin::viewer::ProbeAnswer probe(std::move(probeHooks), &clockSource);
    const sockaddr_in stranger = address("198.51.100.4", 3478);

    size_t i = 0;
    auto take = [&](uint8_t& out) {
        if (i >= size) return false;
        out = data[i++];
        return true;
    };
    uint8_t cmd = 0;
    while (take(cmd)) {
        switch (cmd % 6) {
            case 0:
            case 1:
            case 3: {
                uint8_t want = 0;
                if (!take(want)) return 0;
                const size_t n = std::min<size_t>(want, size - i);
                const uint8_t* bytes = data + i;
                i += n;
                if (cmd % 6 == 0) {
                    json offer = quorvin::checked::parseBounded(std::string(reinterpret_cast<const char*>(bytes), n));
                    if (offer.is_discarded()) break;
                    quorvin::fuzz::confineRelayOffer(offer);
                    boundReports = 0;
                    relay.onOffer(offer);
                } else if (cmd % 6 == 1) {
                    const auto state = relay.state();
                    const sockaddr_in from = (cmd & 8) || !state.armed ? stranger : state.endpoint;
                    relay.handleControlPacket(bytes, n, from);
                } else {
                    probe.onDatagram(bytes, static_cast<int>(n));
                }
                break;
            }
            case 2: {
                uint8_t type = 0, status = 0, flags = 0;
                if (!take(type) || !take(status) || !take(flags)) return 0;
                const auto state = relay.state();
                auto token = state.token;
                if (flags & 1) token[0] ^= 0xFF;
                const auto role = (flags & 2) ? quorvin::RelayRole::Host : quorvin::RelayRole::Viewer;
                const auto packet = quorvin::makeRelayControlPacket(static_cast<quorvin::RelayPacketType>(1 + type % 3), role,
                                                                    state.epoch, state.allocationId, token, status);
                const auto bytes = quorvin::serializeRelayControl(packet);
                const sockaddr_in from = (flags & 4) || !state.armed ? stranger : state.endpoint;
                relay.handleControlPacket(bytes.data(), bytes.size(), from);
                break;
            }
            case 4: {
                uint8_t ms = 0;
                if (!take(ms)) return 0;
                runClock().advanceMs(4 * int64_t{ms});
                probe.runTimers();
                break;
            }
            default:
                probe.onAck();
                break;
        }
        (void)relay.fromRelay(stranger);
    }
    return 0;
}
