// The STUN binding client against the server's responder and against scripted fakes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "server/stun_responder.h"
#include "signaling/stun_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one IPv4 UDP descriptor for the length of a test; the destructor skips the -1 of a failed
// socket().
struct Socket {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. The result is in host byte order, ready to compare with what the client reports.
    uint16_t bind() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

// A fake server on loopback that answers the first datagram with whatever `reply` builds
// from the request (an empty reply sends nothing).
class FakeServer {
public:
    // The socket is bound before the thread starts, so port() is valid once the constructor
    // returns, and a request that arrives before the thread reaches recvfrom waits in the socket's
    // queue. The thread serves one datagram and ends.
    explicit FakeServer(std::function<Bytes(const Bytes& request)> reply) : reply_(std::move(reply)) {
        port_ = sock_.bind();
        thread_ = std::thread([this] {
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            timeval tv{5, 0};
            // Bounds the wait to 5 s, so a test whose client never sends cannot hang the join in
            // the destructor.
            setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) return;
            Bytes out = reply_(Bytes(buf, buf + n));
            if (!out.empty()) sendto(sock_.fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        });
    }
    // The thread uses sock_ and reply_, so it must have ended before those members are destroyed.
    ~FakeServer() { thread_.join(); }
    uint16_t port() const { return port_; }

private:
    Socket sock_;
    uint16_t port_ = 0;
    std::function<Bytes(const Bytes&)> reply_;
    std::thread thread_;
};

// Appends in network byte order: 0x2112 becomes 0x21, 0x12.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A response header for `request` with the given type and body; the length field says
// `claimedLength` (the body's real length when negative).
Bytes response(const Bytes& request, uint16_t type, const Bytes& body, int claimedLength = -1, bool cookie = true) {
    Bytes b;
    put16(b, type);
    put16(b, static_cast<uint16_t>(claimedLength < 0 ? body.size() : static_cast<size_t>(claimedLength)));
    if (cookie) {
        // Bytes 4 to 7 of a request are the cookie and 8 to 19 the transaction ID, so `request`
        // must hold at least 20 bytes.
        b.insert(b.end(), request.begin() + 4, request.begin() + 8);
    } else {
        b.insert(b.end(), {0xde, 0xad, 0xbe, 0xef});
    }
    b.insert(b.end(), request.begin() + 8, request.begin() + 20);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A MAPPED-ADDRESS attribute of 12 bytes: type, length 8, a zero byte, family 0x01 for IPv4, then
// port and address in the clear.
Bytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Bytes out;
    put16(out, 0x0001);
    put16(out, 8);
    out.insert(out.end(), {0, 0x01});
    put16(out, port);
    out.insert(out.end(), {a, b, c, d});
    return out;
}

Bytes xorMapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Bytes out;
    put16(out, 0x0020);
    put16(out, 8);
    out.insert(out.end(), {0, 0x01});
    put16(out, port ^ 0x2112);
    out.insert(out.end(), {static_cast<uint8_t>(a ^ 0x21), static_cast<uint8_t>(b ^ 0x12),
                           static_cast<uint8_t>(c ^ 0xA4), static_cast<uint8_t>(d ^ 0x42)});
    return out;
}

// Family 0x02 with a 20-byte value: 4 bytes of family and port, then 16 of address. The port and
// address are arbitrary, because the case that uses this expects the attribute to be skipped.
Bytes xorMappedV6() {
    Bytes out;
    put16(out, 0x0020);
    put16(out, 20);
    out.insert(out.end(), {0, 0x02});
    put16(out, 1234);
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(i));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(StunClient, LearnsTheLoopbackAddressFromTheServerResponder) {
    quorvin::server::StunResponder responder;
    ASSERT_TRUE(responder.start("127.0.0.1", 0));
    // Port 0 was asked for, so port() has to report the one the system assigned.
    ASSERT_NE(responder.port(), 0);
    Socket client;
    uint16_t localPort = client.bind();
    StunResult r = StunClient::discover(client.fd, "127.0.0.1", responder.port(), 3000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.ip, "127.0.0.1");
    // Loopback translates no addresses, so the port reported must be the socket's own. This shows
    // that the query left through the caller's descriptor and not through another socket.
    EXPECT_EQ(r.port, localPort);
    EXPECT_EQ(r.error, "");

    // The time-out stays on the socket: 3000 ms is 3 s and 0 us.
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 0);

    // Restoring non-blocking mode makes receives return at once again.
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    uint8_t buf[16];
    // discover has already read the only answer, so the queue is empty and a non-blocking receive
    // must fail.
    EXPECT_LT(recv(client.fd, buf, sizeof buf, 0), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    // Stopping twice must be harmless, and a stopped responder reports port 0.
    responder.stop();
    responder.stop();
    EXPECT_EQ(responder.port(), 0);
}

TEST(StunClient, TimeOutSplitsIntoSecondsAndMicroseconds) {
    quorvin::server::StunResponder responder;
    ASSERT_TRUE(responder.start("127.0.0.1", 0));
    Socket client;
    client.bind();
    // A host name instead of a dotted address, so this call also covers name resolution. 1500 ms
    // must become 1 s and 500000 us; a conversion that dropped the remainder would leave 0 us.
    ASSERT_TRUE(StunClient::discover(client.fd, "localhost", responder.port(), 1500).ok);
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
}

// Each row scripts one reply and lists the whole result; a failure must leave the address empty
// and the port 0. The short and the long foreign datagrams differ in the check that stops them: 4
// bytes fail on size, while 40 bytes of 0x55 get past it and fail on the type.
TEST(StunClient, ReadsScriptedResponses) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> reply;
        bool ok;
        std::string ip;
        uint16_t port;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"XOR-MAPPED-ADDRESS", [](const Bytes& q) { return response(q, 0x0101, xorMapped(203, 0, 113, 7, 40000)); },
         true, "203.0.113.7", 40000, ""},
        {"MAPPED before XOR wins",
         [](const Bytes& q) {
             return response(q, 0x0101, concat({mapped(198, 51, 100, 1, 1111), xorMapped(203, 0, 113, 7, 2222)}));
         },
         true, "198.51.100.1", 1111, ""},
        {"IPv6 XOR skipped for IPv4 MAPPED",
         [](const Bytes& q) { return response(q, 0x0101, concat({xorMappedV6(), mapped(192, 0, 2, 9, 3333)})); }, true,
         "192.0.2.9", 3333, ""},
        {"unknown attribute skipped with padding",
         [](const Bytes& q) {
             Bytes software;
             put16(software, 0x8022);
             // The length counts the 3 bytes of value without the padding byte. The parser has to
             // step 4 + 4 = 8 bytes to reach the next attribute; stepping 7 would read its type
             // one byte early.
             put16(software, 3);
             software.insert(software.end(), {'a', 'b', 'c', 0});
             return response(q, 0x0101, concat({software, xorMapped(10, 1, 2, 3, 4444)}));
         },
         true, "10.1.2.3", 4444, ""},
        {"wrong cookie accepted", [](const Bytes& q) { return response(q, 0x0101, mapped(1, 2, 3, 4, 5), -1, false); },
         true, "1.2.3.4", 5, ""},
        {"length claims more than arrived, attribute cut short",
         [](const Bytes& q) {
             Bytes attr = xorMapped(9, 9, 9, 9, 9);
             attr.resize(8);  // header and half the value
             // The header claims 12 bytes but 8 arrive, and the attribute claims 8 bytes of value
             // with 4 present. The parser must go by what was received, not by either length
             // field.
             return response(q, 0x0101, attr, 12);
         },
         false, "", 0, "No XOR-MAPPED-ADDRESS or MAPPED-ADDRESS in STUN response"},
        {"no address attribute", [](const Bytes& q) { return response(q, 0x0101, {}); }, false, "", 0,
         "No XOR-MAPPED-ADDRESS or MAPPED-ADDRESS in STUN response"},
        {"error response", [](const Bytes& q) { return response(q, 0x0111, mapped(1, 2, 3, 4, 5)); }, false, "", 0,
         "Unexpected STUN response type"},
        {"other transaction",
         [](const Bytes& q) {
             Bytes r = response(q, 0x0101, mapped(1, 2, 3, 4, 5));
             // Byte 19 is the last of the transaction ID, and XOR with 0xFF is certain to change
             // it. Everything else in the reply stays valid, so only the ID check can refuse it.
             r[19] ^= 0xFF;
             return r;
         },
         false, "", 0, "STUN transaction ID mismatch"},
        {"four-byte datagram", [](const Bytes&) { return Bytes{1, 2, 3, 4}; }, false, "", 0,
         "STUN response timeout or too short"},
        {"longer foreign datagram", [](const Bytes&) { return Bytes(40, 0x55); }, false, "", 0,
         "Unexpected STUN response type"},
        {"silence", [](const Bytes&) { return Bytes{}; }, false, "", 0, "STUN response timeout or too short"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, since one answers a single datagram. Its destructor joins
        // the thread at the end of each pass.
        FakeServer server(c.reply);
        Socket client;
        client.bind();
        // Short: only the silent case waits for it.
        StunResult r = StunClient::discover(client.fd, "127.0.0.1", server.port(), 200);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.ip, c.ip) << c.name;
        EXPECT_EQ(r.port, c.port) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(StunClient, RequestsAreTwentyBytesWithTheCookieAndUnpredictableIds) {
    auto a = StunClient::newTransactionId();
    auto b = StunClient::newTransactionId();
    EXPECT_NE(a, b);
    auto req = StunClient::buildBindingRequest(a);
    EXPECT_EQ(req.size(), 20u);
    EXPECT_EQ(req[0], 0x00);
    EXPECT_EQ(req[1], 0x01);
    // A length of 0: the request is the 20-byte header alone, without attributes.
    EXPECT_EQ(req[2], 0x00);
    EXPECT_EQ(req[3], 0x00);
    EXPECT_EQ(req[4], 0x21);
    EXPECT_EQ(req[5], 0x12);
    EXPECT_EQ(req[6], 0xA4);
    EXPECT_EQ(req[7], 0x42);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), req.begin() + 8));
}

TEST(StunClient, UnresolvableHostFails) {
    Socket client;
    // The .invalid domain is reserved and never resolves, so the call fails before the port or the
    // time-out matters.
    StunResult r = StunClient::discover(client.fd, "no-such-host.invalid", 19302, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to resolve STUN server: no-such-host.invalid");
}

TEST(StunResponder, IgnoresWhatIsNotABindingRequestAndRefusesABusyPort) {
    quorvin::server::StunResponder responder;
    ASSERT_TRUE(responder.start("127.0.0.1", 0));
    EXPECT_FALSE(responder.start("127.0.0.1", 0));  // already running
    quorvin::server::StunResponder second;
    // The first responder still holds this port, so the bind must fail.
    EXPECT_FALSE(second.start("127.0.0.1", responder.port()));
    EXPECT_FALSE(second.start("not-an-address", 0));

    Socket client;
    client.bind();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(responder.port());
    // As long as a real request, so size alone does not rule it out. The first byte sets a bit
    // that is zero in every STUN message, and bytes 4 to 7 are not the cookie.
    const uint8_t junk[] = {0x80, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sendto(client.fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The junk gets no answer, so the first datagram back is the answer to the real request.
    StunResult r = StunClient::discover(client.fd, "127.0.0.1", responder.port(), 3000);
    EXPECT_TRUE(r.ok) << r.error;
}
