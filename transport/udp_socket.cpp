// Opening, binding and reading UDP sockets for the media path and the server; see udp_socket.h.
// Every option is best effort and reported back, so each caller keeps its own log lines.
#include "transport/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>

namespace quorvin {

// Wraps UDP sockets: creating them with options applied, binding them, and reading single
// datagrams without blocking. The open functions go through create, which applies the options
// before a bind can happen and records what the kernel granted. Failures come back as an invalid
// socket, false or an empty optional, so callers check the result before going on. A socket object
// owns its descriptor, with -1 meaning none, and a move hands it over.
ReceiveStatus receiveDatagram(int fd, std::span<uint8_t> buffer, ReceivedDatagram& out, int* error) {
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &out.from;
    message.msg_namelen = sizeof(out.from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps this call from blocking even on a socket left in blocking mode. A
        // signal can interrupt it before data arrives, so EINTR just tries again.
        n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveStatus::Empty;
        if (error) *error = errno;
        return ReceiveStatus::Error;
    }
    // The kernel discards the part that did not fit, so the datagram is reported as truncated and
    // `out.bytes` is left unset.
    if (message.msg_flags & MSG_TRUNC) return ReceiveStatus::Truncated;
    // This is a view into the caller's buffer and lasts only until that buffer is reused. A
    // zero-length datagram is valid in UDP and arrives here as an empty span, not as Empty.
    out.bytes = std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n));
    out.fromLength = message.msg_namelen;
    return ReceiveStatus::Datagram;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()), setup_(other.setup_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before it is overwritten, or it would leak. The self-check
        // above keeps a self-move from closing the very descriptor it should keep.
        close();
        setup_ = other.setup_;
        fd_ = other.release();
    }
    return *this;
}

int UdpSocket::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UdpSocket::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close harmless; otherwise it could close an unrelated
    // descriptor that had been given the same number.
    fd_ = -1;
}

UdpSocket UdpSocket::create(int family, int protocol, const UdpSocketOptions& options) {
    // Setting both flags at creation leaves no gap in which another thread's fork and exec could
    // inherit the descriptor.
    const int type = SOCK_DGRAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    UdpSocket socket(::socket(family, type, protocol));
    if (socket.valid()) socket.applyOptions(family, options);
    return socket;
}

UdpSocket UdpSocket::open(const UdpSocketOptions& options) { return create(options.family, 0, options); }

UdpSocket UdpSocket::openBoundResolved(const std::string& host, uint16_t port, const UdpSocketOptions& options) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // With AI_PASSIVE, a null host yields the wildcard address, so an empty `host` listens on all
    // interfaces.
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return {};
    UdpSocket bound;
    // Tries the resolved addresses in order and stops at the first that binds. The list is freed
    // after the loop because `ai_addr` points into it.
    for (const addrinfo* ai = found; ai && !bound.valid(); ai = ai->ai_next) {
        UdpSocket candidate = create(ai->ai_family, ai->ai_protocol, options);
        if (candidate.valid() && candidate.bind(ai->ai_addr, ai->ai_addrlen)) bound = std::move(candidate);
    }
    ::freeaddrinfo(found);
    return bound;
}

void UdpSocket::applyOptions(int family, const UdpSocketOptions& options) {
    setup_ = {};
    if (options.receiveBufferBytes > 0) {
        const int bytes = options.receiveBufferBytes;
        // The forced variant can exceed the system's maximum but needs privilege, so a refusal
        // falls back to the ordinary, capped request below.
        setup_.receiveBufferForced =
            options.forceReceiveBuffer && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0;
        if (!setup_.receiveBufferForced) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    if (options.sendBufferBytes > 0) {
        const int bytes = options.sendBufferBytes;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
    if (options.interactiveTrafficClass && family == AF_INET) {
        const int tos = kInteractiveVideoTos;
        setup_.trafficClassSet = ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0;
    }
    // Read back because the kernel may cap the request, and Linux doubles it for bookkeeping: an
    // uncapped 65536 is reported as 131072.
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0) setup_.receiveBufferBytes = value;
    // getsockopt overwrites `length` with the size it returned, so it is reset before the second
    // call.
    length = sizeof(value);
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0) setup_.sendBufferBytes = value;
}

bool UdpSocket::bind(const sockaddr* address, socklen_t length) {
    return valid() && ::bind(fd_, address, length) == 0;
}

bool UdpSocket::bindIpv4(const std::string& dottedAddress, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only a return of 1 means a parsed address. Names are not resolved here, so "localhost" gives
    // false.
    if (::inet_pton(AF_INET, dottedAddress.c_str(), &address.sin_addr) != 1) return false;
    return bind(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

bool UdpSocket::bindIpv4Any(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return bind(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

std::optional<uint16_t> UdpSocket::localPort() const {
    // Large enough for either address family; the family the kernel fills in decides how the port
    // is read. After binding to port 0 this returns the port the kernel picked.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (!valid() || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return std::nullopt;
}

bool UdpSocket::setNonBlocking(bool on) {
    const int flags = valid() ? ::fcntl(fd_, F_GETFL, 0) : -1;
    if (flags < 0) return false;
    // Changes just the one bit and writes the other status flags back as they were read.
    return ::fcntl(fd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace quorvin
