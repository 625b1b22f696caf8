// The UDP socket helper on real sockets: what open sets, binding to loopback and the port it
// reports, and the bounded drain (a flood is read 32 at a time, a truncated datagram and a
// failing read are counted, never handed on).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/loopback_udp.h"
#include "transport/udp_socket.h"

namespace quorvin {
namespace {

using quorvin::test::loopback;

// Waits (bounded) until `fd` has a datagram to read, without reading it.
bool readable(int fd) {
    // poll gives 0 on a timeout and -1 on failure, and both come out as false. A lost datagram
    // thus fails the caller's assertion after 20 seconds instead of hanging the test.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20'000) == 1;
}

// A receiver bound to 127.0.0.1 and a sender aimed at it.
struct UdpSocketLoopback : ::testing::Test {
    void SetUp() override {
        // The larger buffer is asked for so that a burst can wait in the kernel while the test is
        // still sending.
        receiver = UdpSocket::open({.receiveBufferBytes = 1024 * 1024});
        ASSERT_TRUE(receiver.valid());
        // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. The
        // number exists only after the bind, which is why localPort comes next and the target
        // address last.
        ASSERT_TRUE(receiver.bindIpv4("127.0.0.1", 0));
        const auto port = receiver.localPort();
        ASSERT_TRUE(port && *port != 0);
        to = loopback(*port);
        sender = UdpSocket::open();
        ASSERT_TRUE(sender.valid());
        // Binding the sender as well fixes its source address to loopback, which the flood test
        // checks on every datagram.
        ASSERT_TRUE(sender.bindIpv4("127.0.0.1", 0));
    }
    void send(const void* data, size_t size) {
        // A failed assertion here leaves only this helper, not the test that called it; the test
        // then goes on and fails at its next wait for data.
        ASSERT_EQ(::sendto(sender.fd(), data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(size));
    }

    UdpSocket receiver, sender;
    sockaddr_in to{};
};

}  // namespace

TEST(UdpSocket, OpenSetsCloseOnExecAndNonBlockingAndReportsItsBuffers) {
    struct Case {
        const char* what;
        UdpSocketOptions options;
        bool nonBlocking;
    };
    const Case cases[] = {
        {"defaults", {}, true},
        {"blocking on request", {.nonBlocking = false}, false},
        {"buffers and traffic class",
         {.receiveBufferBytes = 256 * 1024, .forceReceiveBuffer = true, .sendBufferBytes = 256 * 1024,
          .interactiveTrafficClass = true},
         true},
        {"IPv6", {.family = AF_INET6}, true},
    };
    for (const auto& c : cases) {
        const UdpSocket socket = UdpSocket::open(c.options);
        // Only a missing address family is let pass; any other failure still reaches the assertion
        // below. errno has to be read before another call can overwrite it.
        if (c.options.family == AF_INET6 && !socket.valid() && errno == EAFNOSUPPORT) continue;  // no IPv6 here
        ASSERT_TRUE(socket.valid()) << c.what;
        EXPECT_NE(::fcntl(socket.fd(), F_GETFD) & FD_CLOEXEC, 0) << c.what;
        EXPECT_EQ((::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking) << c.what;
        int type = 0;
        // getsockopt reads this as the room available and writes back the size used, so it is set
        // again before the second query.
        socklen_t length = sizeof(type);
        ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
        EXPECT_EQ(type, SOCK_DGRAM) << c.what;
        // The kernel reports twice what it set, and sets at least half of what was asked
        // whether or not the forcing option was allowed (256 KiB is over no default cap by much).
        EXPECT_GT(socket.setup().receiveBufferBytes, 0) << c.what;
        EXPECT_GT(socket.setup().sendBufferBytes, 0) << c.what;
        if (c.options.interactiveTrafficClass) {
            EXPECT_TRUE(socket.setup().trafficClassSet);
            int tos = 0;
            length = sizeof(tos);
            ASSERT_EQ(::getsockopt(socket.fd(), IPPROTO_IP, IP_TOS, &tos, &length), 0);
            EXPECT_EQ(tos, kInteractiveVideoTos);
        }
    }
}

TEST(UdpSocket, BindsToLoopbackReportsThePortAndClosesItsDescriptorOnce) {
    UdpSocket socket = UdpSocket::open();
    ASSERT_TRUE(socket.bindIpv4("127.0.0.1", 0));
    const auto port = socket.localPort();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    // Asks the kernel directly, so that localPort is checked against an independent answer. The
    // port comes back in network byte order and is converted before comparing.
    ASSERT_EQ(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), *port);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // Three parts are refused. The classic inet_aton would accept this short form, so parsing with
    // it would make this check fail.
    EXPECT_FALSE(UdpSocket::open().bindIpv4("127.0.0", 0)) << "not a dotted address";
    EXPECT_FALSE(UdpSocket().bindIpv4Any()) << "no socket";
    EXPECT_FALSE(UdpSocket().localPort());

    // Moving hands the descriptor over; only the last owner closes it.
    const int fd = socket.fd();
    UdpSocket moved = std::move(socket);
    EXPECT_FALSE(socket.valid());
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(moved.localPort(), port);
    // Assigning an empty socket must close the descriptor held until then. fcntl on the old number
    // then fails, which shows that it was neither leaked nor left open by the first move.
    moved = UdpSocket();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed with its owner";
}

TEST(UdpSocket, ResolvedBindTakesTheFirstAddressThatBinds) {
    for (const char* host : {"127.0.0.1", ""}) {  // "": every local address, IPv6 or IPv4
        const UdpSocket socket = UdpSocket::openBoundResolved(host, 0, {.nonBlocking = false});
        ASSERT_TRUE(socket.valid()) << host;
        // value_or turns a missing port into 0, so an unbound socket fails this check in the same
        // way as a port that was never assigned.
        EXPECT_NE(socket.localPort().value_or(0), 0) << host;
        EXPECT_EQ(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0) << host;
        EXPECT_NE(::fcntl(socket.fd(), F_GETFD) & FD_CLOEXEC, 0) << host;
    }
}

TEST_F(UdpSocketLoopback, AFloodIsDrainedAtMostThirtyTwoAtATimeInOrder) {
    constexpr uint32_t kSent = 100;
    for (uint32_t i = 0; i < kSent; ++i) send(&i, sizeof(i));

    std::vector<uint32_t> seen;
    uint8_t buffer[64];
    // How the 100 datagrams split over the drains is not fixed, so the loop counts what has
    // arrived. Waiting before each drain keeps it from spinning on an empty socket.
    while (seen.size() < kSent) {
        ASSERT_TRUE(readable(receiver.fd())) << seen.size() << " of " << kSent;
        const DrainResult r = receiver.drain(buffer, [&](const ReceivedDatagram& d) {
            // Inside the callback a failed assertion returns from the callback only, so a datagram
            // of the wrong size is not added to the list.
            ASSERT_EQ(d.bytes.size(), sizeof(uint32_t));
            ASSERT_TRUE(d.fromIpv4());
            EXPECT_EQ(d.fromIpv4()->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
            uint32_t index = 0;
            std::memcpy(&index, d.bytes.data(), sizeof(index));
            seen.push_back(index);
        });
        ASSERT_LE(r.delivered, kDrainBatch);
        // full means that the batch limit ended the drain and more may be waiting. It is also true
        // when exactly 32 were queued and nothing is left.
        EXPECT_EQ(r.full, r.delivered == kDrainBatch);
        EXPECT_EQ(r.truncated + r.errors, 0u);
    }
    for (uint32_t i = 0; i < kSent; ++i) ASSERT_EQ(seen[i], i);
    // Running into an empty socket is the normal end of a drain: it must not show up as an error,
    // and the callback must not run.
    const DrainResult after = receiver.drain(buffer, [](const ReceivedDatagram&) { FAIL(); });
    EXPECT_EQ(after.delivered + after.truncated + after.errors, 0u);
    EXPECT_FALSE(after.full);
}

TEST(UdpSocket, ADrainStopsAtTheBatchAndTheNextCallsTakeTheRest) {
    // Datagram sockets of the local family queue a datagram before send returns, so exactly
    // this many wait; the drain reads them as it reads a UDP socket.
    int pair[2];
    // The pair is made without SOCK_NONBLOCK, so the passes that run dry also show that the drain
    // returns by itself and does not depend on the descriptor's mode.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const UdpSocket readEnd(pair[0]), writeEnd(pair[1]);
    for (uint8_t i = 0; i < 70; ++i) ASSERT_EQ(::send(writeEnd.fd(), &i, 1, 0), 1);
    uint8_t buffer[16];
    std::vector<uint8_t> handled;
    const auto keep = [&](const ReceivedDatagram& d) { handled.push_back(d.bytes[0]); };
    struct Pass {
        size_t delivered;
        bool full;
    };
    // 70 datagrams split into 32, 32 and 6. The third pass ends because the queue is empty, so
    // full is false, and a fourth finds nothing.
    for (const Pass& pass : {Pass{32, true}, Pass{32, true}, Pass{6, false}, Pass{0, false}}) {
        const DrainResult r = drainDatagrams(readEnd.fd(), buffer, keep);
        EXPECT_EQ(r.delivered, pass.delivered);
        EXPECT_EQ(r.full, pass.full);
    }
    ASSERT_EQ(handled.size(), 70u);
    for (uint8_t i = 0; i < 70; ++i) EXPECT_EQ(handled[i], i);
    ASSERT_EQ(::send(writeEnd.fd(), "ab", 2, 0), 2);
    ASSERT_EQ(::send(writeEnd.fd(), "cd", 2, 0), 2);
    // With a limit of 1 the first call reports full and must leave "cd" queued; the second call
    // picks it up, so stopping early loses nothing.
    EXPECT_TRUE(drainDatagrams(readEnd.fd(), buffer, keep, 1).full) << "a smaller limit holds too";
    EXPECT_EQ(drainDatagrams(readEnd.fd(), buffer, keep, 1).delivered, 1u);
}

TEST_F(UdpSocketLoopback, ATruncatedDatagramIsCountedAndDroppedAndTheNextOneStillArrives) {
    const std::vector<uint8_t> big(100, 0xAB);
    send(big.data(), big.size());
    ASSERT_TRUE(readable(receiver.fd()));
    uint8_t small[16];
    size_t handed = 0;
    // The 100-byte datagram does not fit the 16-byte buffer. The kernel throws away the rest of a
    // datagram that was read in part, so the next read starts at a new one.
    DrainResult r = receiver.drain(small, [&](const ReceivedDatagram&) { ++handed; });
    EXPECT_EQ(r.truncated, 1u);
    EXPECT_EQ(r.delivered, 0u);
    EXPECT_EQ(handed, 0u) << "a cut datagram is never handed on";

    const uint8_t fits[4] = {'Q', 'V', 'H', 'P'};
    send(fits, sizeof(fits));
    ASSERT_TRUE(readable(receiver.fd()));
    r = receiver.drain(small, [&](const ReceivedDatagram& d) {
        ++handed;
        EXPECT_EQ(d.bytes.size(), sizeof(fits));
        EXPECT_EQ(std::memcmp(d.bytes.data(), fits, sizeof(fits)), 0);
    });
    EXPECT_EQ(r.delivered, 1u);
    EXPECT_EQ(r.truncated, 0u);
    // The counter runs across both drains, so 1 confirms that only the second datagram reached a
    // callback.
    EXPECT_EQ(handed, 1u);
}

TEST(UdpSocket, AFailingReadIsCountedAndEndsTheDrain) {
    uint8_t buffer[16];
    const DrainResult r = drainDatagrams(-1, buffer, [](const ReceivedDatagram&) { FAIL(); });
    // One error and not 32: the drain stops at the first failed read instead of trying the bad
    // descriptor again for the rest of the batch.
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(r.lastError, EBADF);
    EXPECT_FALSE(r.full);
}

}  // namespace quorvin
