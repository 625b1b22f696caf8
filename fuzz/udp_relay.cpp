// Fuzzes the server's UDP relay with a sequence of datagrams from four senders: the host, the
// viewer, a stranger and (as a forged source) the relay's own address. Each step is one command
// byte, then (for raw datagrams and clock steps) a length or step byte and the bytes. The low two
// bits pick the sender. 0x80 sends a hello with a valid token (so the fuzzer gets past the
// secret tokens), of the viewer's role when 0x08 is set, else the host's; with 0x10 it is the
// echo of the last nonce the relay sent that sender for that role instead (zeros when none came).
// 0x40 activates the allocation, 0x20 releases it, 0x10 moves the clock on by the next byte
// times 256 ms and expires idle allocations; anything else is the raw datagram. Whatever comes
// in: an answer to a hello goes only to its sender, nothing ever goes to the relay's own address
// or comes of a datagram from it, and a forwarded datagram goes only to an address that was
// acknowledged as an end (by a bind, a keepalive or an echoed nonce), never back to its sender.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "server/server_log.h"
#include "server/udp_relay.h"
#include "transport/media_datagram.h"

namespace {

constexpr int kSenders = 4;
constexpr int kSelf = 3;  // the relay's own address
constexpr uint16_t kRelayPort = 3478;

sockaddr_in sender(int i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (i == kSelf) {
        a.sin_port = htons(kRelayPort);
        a.sin_addr.s_addr = htonl(0x0a000009u);
    } else {
        a.sin_port = htons(static_cast<uint16_t>(4000 + i));
        a.sin_addr.s_addr = htonl(0x0a000001u + static_cast<uint32_t>(i));
    }
    return a;
}

int senderOf(const sockaddr_in& a) {
    for (int k = 0; k < kSenders; ++k)
        if (a.sin_addr.s_addr == sender(k).sin_addr.s_addr && a.sin_port == sender(k).sin_port) return k;
    return -1;
}

void writeSeeds(const std::filesystem::path& folder) {
    const std::vector<std::vector<uint8_t>> seeds = {
        // host and viewer bind, activate, media both ways
        {0x80, 0x89, 0x40, 0x00, 4, 1, 2, 3, 4, 0x01, 3, 9, 9, 9},
        // the viewer's hello from the stranger, its echo, media from the host
        {0x80, 0x89, 0x40, 0x8a, 0x9a, 0x00, 2, 7, 7},
        // hellos from the relay's own address, activate, media from there
        {0x83, 0x8b, 0x40, 0x03, 2, 5, 5},
        // a raw hello-shaped datagram, release, a clock step past the idle time-out
        {0x80, 0x02, 40, 'Q', 'V', 'R', 'Y', 1, 1, 1, 0, 0x81, 0x40, 0x20, 0x10, 255},
    };
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::server::serverLogEnabled().store(false);
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvin::server::RelayCore core;
    core.setOwnEndpoint(kRelayPort, {sender(kSelf).sin_addr.s_addr});
    const auto a = core.allocate("host", "viewer", 5, 0, "198.51.100.1");
    if (!a) __builtin_trap();
    bool acknowledged[kSenders] = {};
    std::array<uint8_t, 16> nonces[kSenders][2] = {};  // per sender, per role (host, viewer)
    std::vector<quorvin::server::RelayCore::Outgoing> out;
    size_t i = 0;
    int64_t now = 0;
    while (i < size) {
        const uint8_t cmd = data[i++];
        const int who = cmd & 3;
        const sockaddr_in from = sender(who);
        std::vector<uint8_t> datagram;
        if (cmd & 0x80) {
            const bool viewer = (cmd & 0x08) != 0;
            const auto role = viewer ? quorvin::RelayRole::Viewer : quorvin::RelayRole::Host;
            const bool echo = (cmd & 0x10) != 0;
            const auto& token = echo ? nonces[who][viewer] : viewer ? a->viewerToken : a->hostToken;
            const auto p = quorvin::makeRelayControlPacket(quorvin::RelayPacketType::Hello, role, a->epoch, a->id,
                                                           token, echo ? quorvin::kRelayStatusEcho : 0);
            const auto bytes = quorvin::serializeRelayControl(p);
            datagram.assign(bytes.begin(), bytes.end());
        } else if (cmd & 0x40) {
            (void)core.activate(a->id, a->epoch, "host", nullptr);
            continue;
        } else if (cmd & 0x20) {
            core.release(a->id);
            for (bool& k : acknowledged) k = false;
            continue;
        } else if (cmd & 0x10) {
            if (i >= size) break;
            now += static_cast<int64_t>(data[i++]) * 256;
            core.expireIdle(now);
            if (core.allocationCount() == 0)
                for (bool& k : acknowledged) k = false;
            continue;
        } else {
            if (i >= size) break;
            const size_t n = data[i++];
            const size_t take = n < size - i ? n : size - i;
            datagram.assign(data + i, data + i + take);
            i += take;
        }
        // The relay's own rule for what is control and what is forwarded.
        const bool control =
            datagram.size() == quorvin::kRelayControlBytes && datagram[0] == 'Q' && datagram[1] == 'V' && datagram[2] == 'R';
        out.clear();
        core.handleDatagram(datagram.data(), datagram.size(), from, now++, out);
        if (who == kSelf && !out.empty()) __builtin_trap();  // what comes from the relay itself goes nowhere
        for (const auto& o : out) {
            const int to = senderOf(o.to);
            if (to < 0 || to == kSelf) __builtin_trap();
            if (control) {
                // An answer to a hello, to its sender only: an acknowledgement or a nonce.
                if (to != who) __builtin_trap();
                const auto answer = quorvin::parseRelayControl(o.bytes);
                if (!answer || answer->type != static_cast<uint8_t>(quorvin::RelayPacketType::Ack)) __builtin_trap();
                const bool viewer = answer->role == static_cast<uint8_t>(quorvin::RelayRole::Viewer);
                if (answer->status == quorvin::kRelayStatusEcho) {
                    nonces[who][viewer] = answer->token;
                } else {
                    if (answer->token != (viewer ? a->viewerToken : a->hostToken)) __builtin_trap();
                    acknowledged[who] = true;
                }
            } else {
                // Forwarded: only to an acknowledged end, never back to where it came from.
                if (to == who || !acknowledged[to]) __builtin_trap();
            }
        }
    }
    return 0;
}
