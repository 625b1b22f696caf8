// The emulated link on real sockets: a "host" and a "viewer" socket on 127.0.0.1 talk through it
// in both directions, each direction with its own conditions, and a STUN question is answered
// with the link's own endpoint.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/loopback_udp.h"
#include "tools/link/link_emulator.h"

using quorvin::link::LinkConditions;
using quorvin::link::LinkEmulator;
using quorvin::link::LinkSchedule;
using quorvin::link::ScheduleStep;
using quorvin::link::msUs;

namespace {

// Waits for `done`, bounded generously for a loaded machine.
bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Endpoint {
    Endpoint() { fd = quorvin::test::openLoopbackSocket(port); }
    ~Endpoint() {
        if (fd >= 0) ::close(fd);
    }
    void sendTo(uint16_t to, uint32_t seq) const {
        const sockaddr_in a = quorvin::test::loopback(to);
        const uint8_t bytes[8] = {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                                  static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0};
        (void)::sendto(fd, bytes, sizeof(bytes), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    // Reads what has arrived without waiting.
    void drain() {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            uint8_t bytes[2048];
            const ssize_t n = ::recv(fd, bytes, sizeof(bytes), 0);
            if (n <= 0) return;
            last.assign(bytes, bytes + n);
            if (n >= 4) seqs.push_back(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                                       static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
        }
    }
    int fd = -1;
    uint16_t port = 0;
    std::vector<uint32_t> seqs;
    std::vector<uint8_t> last;
};

}  // namespace

// Each direction carries what its conditions let through: the host's datagrams reach the
// viewer whole and in order, while the way back loses all of them, and the counters agree.
TEST(LinkEmulator, CarriesEachDirectionUnderItsOwnConditions) {
    LinkEmulator link(5);
    ASSERT_TRUE(link.ok());
    Endpoint host, viewer;
    link.setViewerPort(viewer.port);
    LinkConditions forward;
    forward.delayUs = msUs(5);
    LinkConditions back;
    back.lossRate = 1.0;
    link.setForward(forward);
    link.setBack(back);
    for (uint32_t i = 0; i < 200; ++i) host.sendTo(link.port(), i);
    for (uint32_t i = 0; i < 50; ++i) viewer.sendTo(link.port(), 1000 + i);
    ASSERT_TRUE(waitFor([&] {
        viewer.drain();
        return viewer.seqs.size() >= 200 && link.back().offered >= 50;
    })) << "viewer got " << viewer.seqs.size() << ", back offered " << link.back().offered;
    std::vector<uint32_t> expected(200);
    for (uint32_t i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(viewer.seqs, expected);
    EXPECT_EQ(link.forward().delivered, 200u);
    EXPECT_EQ(link.forward().delayed, 200u);
    EXPECT_EQ(link.back().droppedRandom, 50u);
    host.drain();
    EXPECT_TRUE(host.seqs.empty());

    // The way back opens: the viewer's datagrams now reach the host it learned.
    link.setBack(LinkConditions{});
    for (uint32_t i = 0; i < 20; ++i) viewer.sendTo(link.port(), 2000 + i);
    ASSERT_TRUE(waitFor([&] {
        host.drain();
        return host.seqs.size() >= 20;
    }));
    EXPECT_EQ(host.seqs.front(), 2000u);
}

// What a datagram from the host sent now would take to reach the viewer counts the queue at a
// capped bottleneck as well as the delay: the ping answers the tests carry outside the link
// take this, so a standing queue shows in their round trip.
TEST(LinkEmulator, TheForwardPathDelayCountsTheQueueAheadOfADatagram) {
    LinkEmulator link(9);
    ASSERT_TRUE(link.ok());
    Endpoint host, viewer;
    link.setViewerPort(viewer.port);
    LinkConditions forward;
    forward.delayUs = msUs(20);
    forward.rateBps = 640;  // an 8-byte datagram takes 100 ms
    forward.queueUs = msUs(10000);
    link.setForward(forward);
    EXPECT_EQ(link.forwardPathDelayUs(), msUs(20)) << "an empty queue: the delay alone";
    for (uint32_t i = 0; i < 50; ++i) host.sendTo(link.port(), i);  // 5 s of queue
    ASSERT_TRUE(waitFor([&] { return link.forward().offered >= 50; }));
    // The queue drains as the test runs; a few seconds of it are still there.
    EXPECT_GE(link.forwardPathDelayUs(), msUs(20) + msUs(1000));
    EXPECT_LE(link.forwardPathDelayUs(), msUs(20) + msUs(5000));
    EXPECT_EQ(link.forwardDelayUs(), msUs(20));
}

// A schedule started on the emulator applies its steps in order, each named to the observer.
TEST(LinkEmulator, RunsAScheduleAndNamesEachStep) {
    LinkEmulator link(6);
    ASSERT_TRUE(link.ok());
    std::mutex mutex;
    std::vector<std::string> steps;
    link.setStepObserver([&](const std::string& label) {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(label);
    });
    LinkConditions lossy;
    lossy.lossRate = 1.0;
    link.startSchedule(LinkSchedule({{0, ScheduleStep::Direction::Both, {}, "clean"},
                                     {msUs(20), ScheduleStep::Direction::Forward, lossy, "lossy"}}));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return steps.size() == 2;
    }));
    EXPECT_EQ(steps, (std::vector<std::string>{"clean", "lossy"}));
    Endpoint host, viewer;
    link.setViewerPort(viewer.port);
    for (uint32_t i = 0; i < 10; ++i) host.sendTo(link.port(), i);
    ASSERT_TRUE(waitFor([&] { return link.forward().droppedRandom == 10; }));
}

// A STUN Binding Request is answered with the emulator's endpoint on loopback, so a host that
// asks it for its public address announces the emulator.
TEST(LinkEmulator, AnswersStunWithItsOwnEndpoint) {
    LinkEmulator link(7);
    ASSERT_TRUE(link.ok());
    Endpoint asker;
    std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (uint8_t i = 0; i < 12; ++i) request.push_back(i);
    const sockaddr_in to = quorvin::test::loopback(link.port());
    ASSERT_EQ(::sendto(asker.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(waitFor([&] {
        asker.drain();
        return !asker.last.empty();
    }));
    const std::vector<uint8_t>& r = asker.last;
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r[0], 0x01);
    EXPECT_EQ(r[1], 0x01);
    EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), r.begin() + 4));  // cookie, transaction
    const uint16_t port = static_cast<uint16_t>((r[26] << 8 | r[27]) ^ 0x2112);
    EXPECT_EQ(port, link.port());
    EXPECT_EQ(r[28] ^ 0x21, 127);
    EXPECT_EQ(link.stunAnswered(), 1u);
    EXPECT_EQ(link.forward().offered, 0u);  // a STUN question is not media
}
