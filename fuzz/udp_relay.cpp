// Fuzzes the server's UDP relay with a sequence of datagrams from three senders. Each step is
// one command byte, then (for raw datagrams) a length byte and the bytes: the low two bits pick
// the sender (host, viewer, stranger); 0x80 sends a valid hello of the sender's role (so the
// fuzzer gets past the secret tokens), 0x40 activates the allocation, 0x20 releases it, else
// the raw datagram. Whatever comes in, an answer only ever goes to the sender of a hello, and a
// forwarded datagram only to an address that bound itself with a valid token.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "server/udp_relay.h"
#include "transport/media_datagram.h"

namespace {

sockaddr_in sender(int i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(4000 + i));
    a.sin_addr.s_addr = htonl(0x0a000001u + static_cast<uint32_t>(i));
    return a;
}

void writeSeeds(const std::filesystem::path& folder) {
    const std::vector<std::vector<uint8_t>> seeds = {
        {0x80, 0x81, 0x40, 0x00, 4, 1, 2, 3, 4, 0x01, 3, 9, 9, 9},
        {0x80, 0x02, 40, 'Q', 'V', 'R', 'Y', 1, 1, 1, 0},
        {0x81, 0x40, 0x20, 0x00, 1, 0},
    };
    for (size_t i = 0; i < seeds.size(); ++i) quorvin::fuzz::writeSeedFile(folder, i, seeds[i].data(), seeds[i].size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvin::server::RelayCore core;
    const auto a = core.allocate("host", "viewer", 5, 0);
    if (!a) __builtin_trap();
    bool validFrom[3] = {false, false, false};
    std::vector<quorvin::server::RelayCore::Outgoing> out;
    size_t i = 0;
    int64_t now = 0;
    while (i < size) {
        const uint8_t cmd = data[i++];
        const int who = cmd & 3;
        if (who == 3) continue;
        const sockaddr_in from = sender(who);
        std::vector<uint8_t> datagram;
        if (cmd & 0x80) {
            if (who == 2) continue;
            const auto role = who == 0 ? quorvin::RelayRole::Host : quorvin::RelayRole::Viewer;
            const auto p = quorvin::makeRelayControlPacket(quorvin::RelayPacketType::Hello, role, a->epoch, a->id,
                                                           who == 0 ? a->hostToken : a->viewerToken);
            const auto bytes = quorvin::serializeRelayControl(p);
            datagram.assign(bytes.begin(), bytes.end());
            validFrom[who] = true;
        } else if (cmd & 0x40) {
            (void)core.activate(a->id, a->epoch, "host", nullptr);
            continue;
        } else if (cmd & 0x20) {
            core.release(a->id);
            validFrom[0] = validFrom[1] = false;
            continue;
        } else {
            if (i >= size) break;
            const size_t n = data[i++];
            const size_t take = n < size - i ? n : size - i;
            datagram.assign(data + i, data + i + take);
            i += take;
        }
        out.clear();
        core.handleDatagram(datagram.data(), datagram.size(), from, now++, out);
        for (const auto& o : out) {
            int to = -1;
            for (int k = 0; k < 3; ++k)
                if (o.to.sin_addr.s_addr == sender(k).sin_addr.s_addr && o.to.sin_port == sender(k).sin_port) to = k;
            if (to < 0) __builtin_trap();
            // An acknowledgement answers its sender; anything else goes to a validly bound end.
            if (to != who && !validFrom[to]) __builtin_trap();
            if (to == 2) __builtin_trap();  // the stranger never holds a token
        }
    }
    return 0;
}
