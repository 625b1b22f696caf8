// One-shot STUN Binding client: one request, one receive, no retransmission.
#include "signaling/stun_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;

// Reads two bytes in network order, highest first, without needing p to be aligned or the host to
// have a certain byte order. The caller makes sure that both bytes exist.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ok, ip and port keep their defaults, so a failed result carries nothing but the error text.
StunResult failure(std::string error) {
    StunResult r;
    r.error = std::move(error);
    return r;
}

// The four bytes are in network order, as inet_ntop expects. INET_ADDRSTRLEN has room for the
// longest dotted address and its terminator.
std::string dotted(const uint8_t a[4]) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, a, buf, sizeof buf);
    return buf;
}

}  // namespace

StunClient::TransactionId StunClient::newTransactionId() {
    // The id is what ties a response to our request: an off-path sender that can predict it
    // can feed us any public address, so it comes from the kernel's CSPRNG.
    TransactionId id{};
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled.
    while (filled < id.size()) {
        ssize_t n = getrandom(id.data() + filled, id.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No getrandom (very old kernel): random_device is the next best source.
            std::random_device rd;
            // Only the bytes still missing are filled, which also brings filled to the end and
            // stops the outer loop.
            for (; filled < id.size(); ++filled) id[filled] = static_cast<uint8_t>(rd());
        }
    }
    return id;
}

std::array<uint8_t, StunClient::kHeaderSize> StunClient::buildBindingRequest(const TransactionId& id) {
    std::array<uint8_t, kHeaderSize> req{};
    req[0] = kBindingRequest >> 8;
    req[1] = kBindingRequest & 0xFF;
    req[2] = req[3] = 0;  // no attributes
    req[4] = (kMagicCookie >> 24) & 0xFF;
    req[5] = (kMagicCookie >> 16) & 0xFF;
    req[6] = (kMagicCookie >> 8) & 0xFF;
    req[7] = kMagicCookie & 0xFF;
    // The id takes bytes 8 to 19, which completes the 20-byte header.
    std::memcpy(req.data() + 8, id.data(), id.size());
    return req;
}

StunResult StunClient::parseBindingResponse(const uint8_t* data, size_t size, const TransactionId& id) {
    // The size test must come first: the type, length and id reads below rely on a complete
    // header.
    if (!data || size < kHeaderSize) return failure("STUN response timeout or too short");
    if (read16(data) != kBindingSuccess) return failure("Unexpected STUN response type");
    // The cookie is not checked: servers that predate RFC 5389 answer without one.
    if (std::memcmp(data + 8, id.data(), id.size()) != 0) return failure("STUN transaction ID mismatch");

    // The smaller of the announced and the received length bounds the walk. A header announcing 12
    // bytes gives end = 32, but a datagram of 28 bytes limits it to 28.
    const size_t end = std::min(kHeaderSize + read16(data + 2), size);
    size_t offset = kHeaderSize;
    while (offset + 4 <= end) {
        const uint16_t type = read16(data + offset);
        const size_t len = read16(data + offset + 2);
        // An attribute that claims more bytes than remain ends the search before its value is
        // read.
        if (offset + 4 + len > end) break;
        const uint8_t* value = data + offset + 4;
        // The value holds a reserved byte, the family, two port bytes and four address bytes, 8 in
        // all. Testing len first guards the read of value[1]; IPv6 entries are stepped over.
        const bool ipv4 = len >= 8 && value[1] == kFamilyIPv4;
        if (ipv4 && (type == kAttrXorMappedAddress || type == kAttrMappedAddress)) {
            uint8_t addr[4];
            uint16_t port = read16(value + 2);
            std::memcpy(addr, value + 4, 4);
            if (type == kAttrXorMappedAddress) {
                // The port is XORed with the upper half of the cookie: 0x3112 on the wire becomes
                // 0x3112 ^ 0x2112 = 0x1000, port 4096.
                port ^= static_cast<uint16_t>(kMagicCookie >> 16);
                // These are the bytes of kMagicCookie, highest first, because addr stays in
                // network order. E1 12 A6 43 becomes C0 00 02 01, which is 192.0.2.1.
                const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
                for (int i = 0; i < 4; ++i) addr[i] ^= cookie[i];
            }
            StunResult r;
            r.ok = true;
            r.ip = dotted(addr);
            r.port = port;
            return r;
        }
        // Values are padded to a multiple of 4, but len excludes the padding. A length of 5 takes
        // 8 bytes, so with its header the step is 12.
        offset += 4 + ((len + 3) & ~size_t{3});
    }
    return failure("No XOR-MAPPED-ADDRESS or MAPPED-ADDRESS in STUN response");
}

StunResult StunClient::discover(int socket, const std::string& host, uint16_t port, int timeoutMs) {
    addrinfo hints{};
    // The socket is IPv4 and the parser accepts only IPv4 answers, so no other addresses are asked
    // for.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return failure("Failed to resolve STUN server: " + host);
    // The address list is now released on each way out, including an exception.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resolved(found, &freeaddrinfo);

    const TransactionId id = newTransactionId();
    const auto request = buildBindingRequest(id);
    // The request goes to the first resolved address; the others are not tried.
    ssize_t sent = sendto(socket, request.data(), request.size(), 0, resolved->ai_addr, resolved->ai_addrlen);
    resolved.reset();
    if (sent != static_cast<ssize_t>(request.size())) return failure("Failed to send STUN request");

    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500000 µs. timeoutMs should
    // be above zero, since SO_RCVTIMEO takes a zero time as no limit.
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    uint8_t buf[kMaxResponse];
    ssize_t got;
    do {
        got = recvfrom(socket, buf, sizeof buf, 0, nullptr, nullptr);
    } while (got < 0 && errno == EINTR);
    // A time-out leaves got at -1. The cast keeps the comparison signed; against a size_t, -1
    // would count as a huge length and pass.
    if (got < static_cast<ssize_t>(kHeaderSize)) return failure("STUN response timeout or too short");
    return parseBindingResponse(buf, static_cast<size_t>(got), id);
}
