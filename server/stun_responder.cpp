// A STUN Binding responder over UDP: every Binding Request gets a success response that
// carries the sender's address as XOR-MAPPED-ADDRESS (and MAPPED-ADDRESS for requests
// without the RFC 5389 cookie, which come from older clients).
#include "server/stun_responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/udp_socket.h"

namespace quorvin::server {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr size_t kHeaderSize = 20;
// Requests without attributes are 20 bytes; clients add a few (SOFTWARE, FINGERPRINT,
// credentials). Anything bigger than one Ethernet frame is not a request we answer.
constexpr size_t kMaxDatagram = 1500;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Appends one address attribute; `xorKey` is the cookie followed by the transaction id
// (XOR-MAPPED-ADDRESS) or null (MAPPED-ADDRESS).
void appendAddress(std::vector<uint8_t>& out, uint16_t type, const sockaddr_storage& from, const uint8_t* xorKey) {
    uint16_t port;
    std::vector<uint8_t> addr;
    uint8_t family;
    if (from.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(from);
        port = ntohs(a6.sin6_port);
        addr.assign(a6.sin6_addr.s6_addr, a6.sin6_addr.s6_addr + 16);
        family = 0x02;
    } else {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(from);
        port = ntohs(a4.sin_port);
        const auto* b = reinterpret_cast<const uint8_t*>(&a4.sin_addr.s_addr);
        addr.assign(b, b + 4);
        family = 0x01;
    }
    if (xorKey) {
        port ^= static_cast<uint16_t>(kMagicCookie >> 16);
        for (size_t i = 0; i < addr.size(); ++i) addr[i] ^= xorKey[i];
    }
    put16(out, type);
    put16(out, static_cast<uint16_t>(4 + addr.size()));
    out.push_back(0);
    out.push_back(family);
    put16(out, port);
    out.insert(out.end(), addr.begin(), addr.end());
}

}  // namespace

std::vector<uint8_t> stunAnswer(const uint8_t* data, size_t size, const sockaddr_storage& from) {
    if (size < kHeaderSize) return {};
    if ((data[0] & 0xC0) != 0) return {};  // not STUN (RTP, DTLS, ...)
    if (read16(data) != kBindingRequest) return {};
    const size_t length = read16(data + 2);
    if (length % 4 != 0 || kHeaderSize + length > size) return {};
    const bool rfc5389 = read32(data + 4) == kMagicCookie;

    std::vector<uint8_t> out;
    out.reserve(64);
    put16(out, kBindingSuccess);
    put16(out, 0);  // length, filled below
    out.insert(out.end(), data + 4, data + kHeaderSize);  // cookie (or old id part) and id
    if (rfc5389) {
        appendAddress(out, kAttrXorMappedAddress, from, data + 4);
    } else {
        appendAddress(out, kAttrMappedAddress, from, nullptr);
    }
    const size_t bodyLength = out.size() - kHeaderSize;
    out[2] = static_cast<uint8_t>(bodyLength >> 8);
    out[3] = static_cast<uint8_t>(bodyLength);
    return out;
}

struct StunResponder::Impl {
    std::mutex mutex;  // guards start/stop against each other
    UdpSocket socket;
    int wakeFd = -1;
    std::atomic<uint16_t> port{0};
    std::thread worker;

    void run() {
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        uint8_t buf[kMaxDatagram];
        for (;;) {
            int n = poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            // A batch per wake-up, then the stop descriptor is looked at again.
            (void)socket.drain(buf, [this](const ReceivedDatagram& datagram) {
                auto reply = stunAnswer(datagram.bytes.data(), datagram.bytes.size(), datagram.from);
                if (!reply.empty())
                    sendto(socket.fd(), reply.data(), reply.size(), MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&datagram.from), datagram.fromLength);
            });
        }
    }

    void stopLocked() {
        if (worker.joinable()) {
            uint64_t one = 1;
            ssize_t ignored = write(wakeFd, &one, sizeof one);
            (void)ignored;
            worker.join();
        }
        socket.close();
        if (wakeFd >= 0) ::close(wakeFd);
        wakeFd = -1;
        port.store(0);
    }
};

StunResponder::StunResponder() : impl_(std::make_unique<Impl>()) {}

StunResponder::~StunResponder() { stop(); }

bool StunResponder::start(const std::string& host, uint16_t port) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->worker.joinable()) return false;

    // The resolver's first address that binds, IPv6 or IPv4. Reads and answers never wait,
    // so the socket keeps the blocking mode it always had.
    UdpSocket socket = UdpSocket::openBoundResolved(host, port, {.nonBlocking = false});
    if (!socket.valid()) return false;
    const uint16_t boundPort = socket.localPort().value_or(0);
    int wakeFd = eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0) return false;
    impl_->socket = std::move(socket);
    impl_->wakeFd = wakeFd;
    impl_->port.store(boundPort);
    try {
        impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (...) {
        impl_->stopLocked();
        return false;
    }
    return true;
}

uint16_t StunResponder::port() const { return impl_->port.load(); }

void StunResponder::stop() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopLocked();
}

}  // namespace quorvin::server
