// Fuzzes the STUN Binding response parser with any datagram. The first 12 bytes of the input
// are the transaction id the parser expects; the datagram follows, so the fuzzer can reach
// past the id check. A successful parse must give a dotted IPv4 address.
//
// Run with an empty corpus folder, the target first writes a few seeds into it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "signaling/stun_client.h"

namespace {

// Id, then a Binding success response with the same id and the given attributes.
std::vector<uint8_t> seed(const std::vector<uint8_t>& attributes) {
    const StunClient::TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t header[8] = {0x01, 0x01, static_cast<uint8_t>(attributes.size() >> 8),
                               static_cast<uint8_t>(attributes.size() & 0xFF), 0x21, 0x12, 0xA4, 0x42};
    // Made at its final size: GCC 12 misreads inserts at the end of the id as writing past it.
    std::vector<uint8_t> out(id.size() + sizeof header + id.size() + attributes.size());
    auto at = std::copy(id.begin(), id.end(), out.begin());
    at = std::copy(header, header + sizeof header, at);
    at = std::copy(id.begin(), id.end(), at);
    std::copy(attributes.begin(), attributes.end(), at);
    return out;
}

void writeSeeds(const std::filesystem::path& folder) {
    const std::vector<std::vector<uint8_t>> seeds = {
        // XOR-MAPPED-ADDRESS of 192.0.2.1:54321
        seed({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xF5, 0x23, 0xE1, 0x12, 0xA6, 0x43}),
        // an unknown attribute with padding, then MAPPED-ADDRESS
        seed({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x04, 0xD2, 10, 0, 0, 1}),
        // an attribute longer than the message
        seed({0x00, 0x20, 0x00, 0xFF, 0x00, 0x01}),
    };
    for (size_t i = 0; i < seeds.size(); ++i) {
        quorvin::fuzz::writeSeedFile(folder, i, seeds[i].data(), seeds[i].size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StunClient::TransactionId id{};
    const size_t idBytes = size < id.size() ? size : id.size();
    std::memcpy(id.data(), data, idBytes);
    const StunResult r = StunClient::parseBindingResponse(data + idBytes, size - idBytes, id);
    // Also the degenerate call the receive path can never make.
    (void)StunClient::parseBindingResponse(nullptr, 0, id);
    if (r.ok) {
        in_addr addr{};
        if (inet_pton(AF_INET, r.ip.c_str(), &addr) != 1) __builtin_trap();
        if (!r.error.empty()) __builtin_trap();
    } else if (r.error.empty() || !r.ip.empty() || r.port != 0) {
        __builtin_trap();
    }
    return 0;
}
