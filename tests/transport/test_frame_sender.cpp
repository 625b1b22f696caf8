// The frame sender on real loopback sockets: wire order and header of every datagram, the
// wall-clock stamp, pacing, NACK replays, audio and repair ordering, probes, keepalive and stop;
// plus the sender's pure decisions (budget, pacing plan, pre-drain, switches, destinations) and
// its per-frame bookkeeping (byte window, error bursts).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/loopback_udp.h"
#include "support/media_seal_support.h"
#include "support/numbered.h"
#include "support/wait_for.h"
#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "transport/sent_frame_cache.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

int64_t realUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A receiving socket on 127.0.0.1 with its own reader thread, so a burst never overflows the
// kernel buffer while the test thread is busy. It opens what arrives under the test key, as the
// viewer does, and keeps the datagrams as the sender wrote them (the 4-byte keepalive goes
// plain); what does not open is only counted.
class Receiver {
public:
    struct Packet {
        std::vector<uint8_t> bytes;
        int64_t atUs = 0;  // kernel arrival time (wall clock, µs); only differences matter
    };

    Receiver() {
        fd_ = test::openStampedLoopbackSocket(port_, 8 * 1024 * 1024);
        thread_ = std::thread([this] { loop(); });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    uint64_t unopened() const { return unopened_.load(); }

    // Waits (for the datagrams, not for a timer) until `n` have arrived in all.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
    }
    // Waits until `done(packets)` holds.
    template <typename Pred>
    bool waitUntil(Pred done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(packets_); });
    }
    std::vector<Packet> packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.clear();
    }

private:
    void loop() {
        std::vector<uint8_t> buf(2048);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            for (;;) {
                iovec iov{buf.data(), buf.size()};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof(control);
                ssize_t r = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
                if (r < 0) break;
                int64_t atUs = wallUs();
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                        atUs = static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
                    }
                }
                const std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(r));
                std::optional<std::vector<uint8_t>> plain;
                if (wire.size() == kHolePunchBytes) {
                    plain.emplace(wire.begin(), wire.end());
                } else {
                    plain = opener_.open(wire);
                }
                if (!plain) {
                    ++unopened_;
                    continue;
                }
                Packet pk{std::move(*plain), atUs};
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    packets_.push_back(std::move(pk));
                }
                cv_.notify_all();
            }
        }
    }

    test::Opener opener_{test::testMediaKey()};  // reader thread
    std::atomic<uint64_t> unopened_{0};
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Packet> packets_;
};

// One viewer target: state, sender and socket. The sender is declared after the state, so it
// stops before the state goes.
struct Target {
    explicit Target(const FrameSenderSwitches& switches = FrameSenderSwitches{}, bool keyed = true) : sender(switches) {
        uint16_t port = 0;
        state.socket = openMediaSocket(&port);
        if (keyed) state.setSealing(test::testHostSealing());
    }
    ~Target() {
        sender.stop();
        if (state.socket >= 0) ::close(state.socket);
    }
    void aimAt(const Receiver& r) { ASSERT_TRUE(state.setDestination("127.0.0.1", r.port())); }
    void start() { sender.start(&state); }

    UdpFecState state;
    AsyncFrameSender sender;
};

std::vector<uint8_t> frameBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

MediaPacketHeader headerOf(const std::vector<uint8_t>& d) {
    auto h = parseMediaHeader(d);
    EXPECT_TRUE(h.has_value());
    return h.value_or(MediaPacketHeader{});
}

std::string shardName(const MediaPacketHeader& h) {
    return std::string(h.isParity() ? "P" : "D") + std::to_string(h.index);
}

std::string joinOrder(const std::vector<Receiver::Packet>& packets, size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < from + count && i < packets.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += shardName(headerOf(packets[i].bytes));
    }
    return out;
}

void queue(AsyncFrameSender& s, const std::vector<uint8_t>& f, bool key, bool priority = false) {
    s.queueFrame(f.data(), f.size(), key, 1920, 1080, 1234.5, 0, priority);
}

// ---- Pure decisions -----------------------------------------------------------------------

TEST(FrameSenderDecisions, FrameBudgetFollowsModeRatioAndFps) {
    FrameSenderSwitches plain;
    FrameSenderSwitches strict;
    strict.strictWanDeadlinePacing = true;
    strict.strictWanDeadlineRatioPercent = 70;
    struct Case {
        int32_t mode;
        uint32_t ratio;
        uint32_t fps;
        const FrameSenderSwitches* sw;
        uint32_t expect;
    };
    const Case cases[] = {
        {1, 0, 60, &plain, 16666 * 85 / 100},   // ratio 0 takes the switch's ratio (85)
        {1, 40, 60, &plain, 16666 * 50 / 100},  // below 50 counts as 50
        {1, 90, 60, &plain, 16666 * 85 / 100},  // above 85 counts as 85
        {1, 60, 0, &plain, 16666 * 60 / 100},   // fps 0 counts as 60
        {1, 75, 30, &plain, 33333 * 75 / 100},
        {0, 75, 30, &strict, 0},                // off
        {-1, 75, 30, &plain, 0},                // unset, strict switch off
        {-1, 75, 30, &strict, 33333 * 70 / 100},  // unset, strict switch on: the switch's ratio
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameBudgetUs(c.mode, c.ratio, c.fps, *c.sw), c.expect) << "mode=" << c.mode << " ratio=" << c.ratio;
    }
}

TEST(FrameSenderDecisions, PacingPlanSpreadsOverTheSmallerOfWireTimeAndBudget) {
    const FecPacingConfig single = planPacing(1, 20'000'000, 0);
    EXPECT_EQ(single.interPacketUs, 0.0);

    const FecPacingConfig open = planPacing(14, 20'000'000, 0);
    EXPECT_NEAR(open.wireBudgetUs, 14 * 1432 * 8 / 20.0, 0.01);
    EXPECT_NEAR(open.interPacketUs, open.wireBudgetUs / 13, 0.01);
    EXPECT_FALSE(open.capped);

    const FecPacingConfig capped = planPacing(14, 1'000'000, 8000);
    EXPECT_TRUE(capped.capped);
    EXPECT_NEAR(capped.interPacketUs, 8000.0 / 13, 0.01);

    // A budget larger than the wire time changes nothing.
    EXPECT_FALSE(planPacing(14, 20'000'000, 1'000'000).capped);

    // A zero grant is treated as the 1 kbit/s floor, never a division by zero.
    const FecPacingConfig zero = planPacing(2, 0, 0);
    EXPECT_NEAR(zero.wireBudgetUs, 2 * 1432 * 8 / 1000.0 * 1e6, 1.0);
    UdpFecState st;
    st.setLinkBitrate(0);
    EXPECT_EQ(st.linkBitrateBps.load(), kMinLinkBitrateBps);
    st.setLinkBitrate(5'000'000);
    EXPECT_EQ(st.linkBitrateBps.load(), 5'000'000u);
}

TEST(FrameSenderDecisions, PreDrainBudgets) {
    struct Case {
        bool blocked, frontKey, v2;
        size_t prio, retx;
        int repair, nack;
        bool trickle;
    };
    const Case cases[] = {
        {true, false, true, 5, 5, 0, 0, false},     // blocked: nothing
        {false, true, true, 3, 0, 8, 0, false},     // repair before a keyframe: 8
        {false, false, true, 3, 0, 16, 0, false},   // repair before a P-frame: 16
        {false, false, false, 3, 0, 0, 0, false},   // no priority transport without the switch
        {false, true, true, 0, 4, 0, 1, true},      // one NACK datagram ahead of a keyframe, doubled
        {false, true, false, 0, 40, 0, 0, false},   // keyframe first without the switch
        {false, false, true, 0, 8, 0, 20, false},   // a backlog: 20
        {false, false, false, 0, 8, 0, 20, false},
        {false, false, true, 0, 7, 0, 2, true},     // a few: 2, doubled
        {false, false, false, 0, 7, 0, 0, false},
    };
    for (const auto& c : cases) {
        const PreDrainPlan p = planPreDrain(c.blocked, c.frontKey, c.v2, c.prio, c.retx);
        EXPECT_EQ(p.repairBudget, c.repair);
        EXPECT_EQ(p.nackBudget, c.nack);
        EXPECT_EQ(p.trickle, c.trickle);
    }
}

TEST(FrameSenderDecisions, SwitchParsing) {
    auto parseWith = [](std::map<std::string, std::string> env) {
        return FrameSenderSwitches::parse([env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    const FrameSenderSwitches defaults = parseWith({});
    EXPECT_FALSE(defaults.strictWanDeadlinePacing);
    EXPECT_EQ(defaults.strictWanDeadlineRatioPercent, 85u);
    EXPECT_FALSE(defaults.legacyLargePFrameFullFec);
    EXPECT_TRUE(defaults.nackPrecacheLargePFrame);
    EXPECT_TRUE(defaults.transportV2);
    EXPECT_EQ(defaults.debugStartFrameSeq, 0);

    const char* ratioKey = "QUORVIN_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT";
    const std::pair<const char*, uint32_t> ratios[] = {{"", 85}, {"abc", 85}, {"70x", 85}, {"49", 85},
                                                       {"86", 85}, {"50", 50}, {"72", 72}, {"85", 85}};
    for (const auto& [text, expect] : ratios) {
        EXPECT_EQ(parseWith({{ratioKey, text}}).strictWanDeadlineRatioPercent, expect) << text;
    }
    const std::pair<const char*, bool> v2[] = {{"0", false}, {"false", false}, {"off", false}, {"", true},
                                               {"FALSE", true}, {"00", true},   {"1", true}};
    for (const auto& [text, expect] : v2) {
        EXPECT_EQ(parseWith({{"QUORVIN_RECOVERY_IDR_TRANSPORT_V2", text}}).transportV2, expect) << text;
    }
    EXPECT_FALSE(parseWith({{"QUORVIN_NACK_PRECACHE_LARGE_PFRAME", "0no"}}).nackPrecacheLargePFrame);
    EXPECT_TRUE(parseWith({{"QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING", "yes"}}).strictWanDeadlinePacing);
    EXPECT_FALSE(parseWith({{"QUORVIN_STRICT_WAN_FRAME_DEADLINE_PACING", "0"}}).strictWanDeadlinePacing);
    EXPECT_FALSE(parseWith({{"QUORVIN_LEGACY_LARGE_PFRAME_FULL_FEC", ""}}).legacyLargePFrameFullFec);
    EXPECT_EQ(parseWith({{"QUORVIN_DEBUG_START_FRAMESEQ", "65535"}}).debugStartFrameSeq, 65535);
    EXPECT_EQ(parseWith({{"QUORVIN_DEBUG_START_FRAMESEQ", "65536"}}).debugStartFrameSeq, 0);
    EXPECT_EQ(parseWith({{"QUORVIN_DEBUG_START_FRAMESEQ", "0"}}).debugStartFrameSeq, 0);
}

// ---- Per-frame bookkeeping ----------------------------------------------------------------

TEST(FrameSenderBookkeeping, ByteWindowClosesAfterOneSecondAndKeepsTheLargestAsPeak) {
    struct Step {
        int64_t doneMs;
        uint64_t bytes;
        int64_t windowStart;
        uint64_t windowBytes, peak;
    };
    const Step steps[] = {
        {5000, 100, 5000, 100, 0},  // the first frame opens the window
        {5999, 50, 5000, 150, 0},   // still inside it
        {6000, 30, 6000, 30, 150},  // 1000 ms on: closed, its total is the peak, the frame opens the next
        {7500, 10, 7500, 10, 150},  // a smaller window leaves the peak alone
        {8499, 5, 7500, 15, 150},
        {9499, 400, 9499, 400, 150},
        {10499, 1, 10499, 1, 400},  // a larger one raises it
    };
    UdpFecState st;
    for (const auto& s : steps) {
        rollSendWindow(st, s.doneMs, s.bytes);
        EXPECT_EQ(st.windowStartMs.load(), s.windowStart) << "at " << s.doneMs;
        EXPECT_EQ(st.windowBytes.load(), s.windowBytes) << "at " << s.doneMs;
        EXPECT_EQ(st.peakWindowBytes.load(), s.peak) << "at " << s.doneMs;
    }
}

TEST(FrameSenderBookkeeping, ErrorBurstAsksForAKeyframeFromHalfTheFrameAndEndsOnACleanFrame) {
    struct Step {
        uint32_t errors, packets;
        int64_t doneMs;
        bool keyframe;
        uint32_t consecutive;
        int64_t burstStart;
    };
    const Step steps[] = {
        {1, 4, 1000, false, 1, 1000},  // under half: counted, no keyframe
        {2, 4, 1016, true, 2, 1000},   // half: keyframe; the burst keeps its start
        {1, 3, 1032, true, 3, 1000},   // half of an odd count rounds down
        {0, 4, 1048, false, 0, 0},     // a clean frame ends the burst
        {0, 4, 1064, false, 0, 0},
        {3, 10, 2000, false, 1, 2000},  // the next burst starts afresh
    };
    UdpFecState st;
    for (const auto& s : steps) {
        st.keyframeNeeded.store(false);
        trackSendErrorBurst(st, s.errors, s.packets, s.doneMs);
        EXPECT_EQ(st.keyframeNeeded.load(), s.keyframe) << "at " << s.doneMs;
        EXPECT_EQ(st.consecutiveErrorFrames, s.consecutive) << "at " << s.doneMs;
        EXPECT_EQ(st.errorBurstStartMs, s.burstStart) << "at " << s.doneMs;
    }
}

TEST(FrameSenderDestination, RefusesAddressesThatAreNotOneUnicastPeer) {
    UdpFecState st;
    ASSERT_TRUE(st.setDestination("127.0.0.1", 5004));
    const uint16_t goodPort = st.destinationPortNetworkOrder();
    EXPECT_EQ(goodPort, htons(5004));

    const std::pair<const char*, uint16_t> refused[] = {
        {"not-an-address", 5004}, {"", 5004},         {"127.0.0.1", 0},  {"0.0.0.0", 5004},
        {"255.255.255.255", 5004}, {"224.0.0.1", 5004}, {"239.1.2.3", 5004}, {"1.2.3.4.5", 5004},
    };
    for (const auto& [text, port] : refused) {
        EXPECT_FALSE(st.setDestination(text, port)) << text << ":" << port;
    }
    EXPECT_FALSE(st.setDestination(nullptr, 5004));
    // A refused address leaves the previous one in force.
    EXPECT_TRUE(st.hasDestination.load());
    EXPECT_EQ(st.destinationPortNetworkOrder(), goodPort);
    char text[INET_ADDRSTRLEN];
    const sockaddr_in d = st.destination();
    inet_ntop(AF_INET, &d.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "127.0.0.1");

    st.clearDestination();
    EXPECT_FALSE(st.hasDestination.load());
    EXPECT_EQ(st.destinationPortNetworkOrder(), 0);
}

TEST(FrameSenderDestination, OnlyUnicastAddressesWithAPortAreUsable) {
    struct Case {
        const char* address;
        uint16_t port;
        bool usable;
    };
    const Case cases[] = {
        {"127.0.0.1", 5004, true},        {"10.1.2.3", 5004, true},         {"1.0.0.0", 5004, true},
        {"223.255.255.255", 5004, true},  {"127.0.0.1", 0, false},          {"0.0.0.0", 5004, false},
        {"0.0.0.1", 5004, false},         {"0.1.2.3", 5004, false},         {"0.255.255.255", 5004, false},
        {"224.0.0.1", 5004, false},       {"239.255.255.255", 5004, false}, {"240.0.0.1", 5004, false},
        {"250.1.2.3", 5004, false},       {"255.255.255.254", 5004, false}, {"255.255.255.255", 5004, false},
    };
    for (const auto& c : cases) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(c.port);
        ASSERT_EQ(inet_pton(AF_INET, c.address, &a.sin_addr), 1) << c.address;
        EXPECT_EQ(isUsableMediaDestination(a), c.usable) << c.address << ":" << c.port;
        UdpFecState st;
        EXPECT_EQ(st.setDestination(a), c.usable) << c.address << ":" << c.port;
        EXPECT_EQ(st.hasDestination.load(), c.usable) << c.address << ":" << c.port;
    }
    sockaddr_in v6{};
    v6.sin_family = AF_INET6;
    v6.sin_port = htons(5004);
    v6.sin_addr.s_addr = htonl(0x7F000001u);
    EXPECT_FALSE(isUsableMediaDestination(v6));
}

// ---- Loopback -----------------------------------------------------------------------------

// On the wire every datagram of a frame is sealed: another key opens none of them, and no byte
// of the frame is readable. A target that was never keyed sends nothing at all (no plain
// fallback), and counts what it held back.
TEST(FrameSenderLoopback, FramesGoOutSealedAndAnUnkeyedTargetSendsNothing) {
    uint16_t port = 0;
    const int raw = test::openStampedLoopbackSocket(port, 1 << 22);
    ASSERT_GE(raw, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeRaw{raw};
    const auto frame = frameBytes(4200, 7);

    Target unkeyed(FrameSenderSwitches{}, /*keyed=*/false);
    ASSERT_TRUE(unkeyed.state.setDestination("127.0.0.1", port));
    unkeyed.start();
    queue(unkeyed.sender, frame, true);
    ASSERT_TRUE(test::waitFor([&] { return unkeyed.state.unsealedDrops.load() >= 6; }));
    unkeyed.sender.stop();

    Target keyed;
    ASSERT_TRUE(keyed.state.setDestination("127.0.0.1", port));
    keyed.start();
    queue(keyed.sender, frame, true);
    test::Opener stranger(test::testMediaKey(2));
    test::Opener viewer(test::testMediaKey());
    std::vector<uint8_t> buf(2048);
    int opened = 0;
    for (int i = 0; i < 6; ++i) {
        pollfd p{raw, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << i;
        const ssize_t n = ::recv(raw, buf.data(), buf.size(), 0);
        ASSERT_EQ(n, static_cast<ssize_t>(kVideoDatagramBytes + kSealOverheadBytes)) << "only the keyed target's";
        const std::span<const uint8_t> wire(buf.data(), static_cast<size_t>(n));
        EXPECT_FALSE(stranger.open(wire)) << i;
        EXPECT_EQ(std::search(wire.begin(), wire.end(), frame.begin() + 100, frame.begin() + 116), wire.end());
        opened += viewer.open(wire).has_value();
    }
    EXPECT_EQ(opened, 6);
    EXPECT_EQ(keyed.state.unsealedDrops.load(), 0u);
}

TEST(FrameSenderLoopback, WireOrderHeadersPayloadAndHash) {
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.state.displayId = 2;
    t.state.fecPercent = 33;  // parity ratio 3
    t.start();

    struct Case {
        bool keyframe;
        size_t bytes;
        const char* order;
    };
    const Case cases[] = {
        {false, 13500, "D0 D1 D2 P0 D3 D4 D5 P1 D6 D7 D8 P2 D9 P3"},  // k 10, m 4
        {true, 4200, "D0 P0 D1 P1 D2 P2"},                           // keyframe: m = k
        {false, 3000, "D0 D1 P0 D2 P1"},                             // k 3, m raised to 2
        {false, 1, "D0 P0"},                                         // k 1, m 1
    };
    // An empty frame has no datagram and takes no sequence number.
    t.sender.queueFrame(nullptr, 0, false, 1920, 1080, 1.0);

    size_t expectTotal = 0;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < std::size(cases); ++i) {
        frames.push_back(frameBytes(cases[i].bytes, static_cast<uint32_t>(i)));
        const size_t k = fec::dataShardCount(cases[i].bytes);
        const int m = fec::parityCount(static_cast<int>(k), 33, cases[i].keyframe);
        expectTotal += k + static_cast<size_t>(m);
        queue(t.sender, frames.back(), cases[i].keyframe);
    }
    ASSERT_TRUE(rx.waitFor(expectTotal));
    const auto packets = rx.packets();

    size_t at = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& f = frames[i];
        const size_t k = fec::dataShardCount(f.size());
        const int m = fec::parityCount(static_cast<int>(k), 33, cases[i].keyframe);
        const auto parity = fec::encodeFrameParity(f, m);
        EXPECT_EQ(joinOrder(packets, at, k + m), cases[i].order) << "case " << i;
        for (size_t j = 0; j < k + static_cast<size_t>(m); ++j) {
            const auto& d = packets[at + j].bytes;
            ASSERT_EQ(d.size(), kVideoDatagramBytes);
            const MediaPacketHeader h = headerOf(d);
            EXPECT_EQ(h.isKeyframe(), cases[i].keyframe);
            EXPECT_EQ(h.displayIndex(), 2);
            EXPECT_FALSE(h.isAudio());
            EXPECT_FALSE(h.hasWallClock());
            EXPECT_EQ(h.flags & 0x12, 0);  // bits 1 and 4 are never set
            EXPECT_EQ(h.scheme, 0);
            EXPECT_EQ(h.k, k);
            EXPECT_EQ(h.m, m);
            EXPECT_EQ(h.width, 1920);
            EXPECT_EQ(h.height, 1080);
            EXPECT_EQ(h.encodeTimeMs, 1234.5);
            EXPECT_EQ(h.frameSeq, i);
            EXPECT_EQ(h.lastShardLen, fec::lastShardLength(f.size()));
            EXPECT_EQ(h.hashOrStamp, fec::fnv1a64(f));
            std::vector<uint8_t> expectPayload(fec::kShardBytes, 0);
            if (h.isParity()) {
                std::memcpy(expectPayload.data(), parity.data() + h.index * fec::kShardBytes, fec::kShardBytes);
            } else {
                const size_t off = h.index * fec::kShardBytes;
                std::memcpy(expectPayload.data(), f.data() + off, std::min(fec::kShardBytes, f.size() - off));
            }
            EXPECT_TRUE(std::equal(expectPayload.begin(), expectPayload.end(), d.begin() + kMediaHeaderBytes))
                << "case " << i << " " << shardName(h);
        }
        at += k + static_cast<size_t>(m);
    }
    t.sender.stop();  // the last frame's bookkeeping follows its last datagram
    const SenderSnapshot s = t.sender.snapshotNonDestructive();
    EXPECT_EQ(s.framesSent, std::size(cases));
    EXPECT_EQ(s.keyframesSent, 1u);
    EXPECT_EQ(s.framesQueued, std::size(cases) + 1);
    EXPECT_EQ(s.bytesSent, expectTotal * kVideoDatagramBytes);
    EXPECT_EQ(s.sendErrors, 0u);
    EXPECT_EQ(t.state.cache.size(), std::size(cases));
}

TEST(FrameSenderLoopback, SwitchesSeedTheSequenceAndWidenParityOfLargePFrames) {
    FrameSenderSwitches legacy;
    legacy.legacyLargePFrameFullFec = true;
    legacy.debugStartFrameSeq = 65535;
    FrameSenderSwitches plain;
    struct Case {
        const FrameSenderSwitches* sw;
        size_t bytes;
        uint16_t firstSeq;
        int m;
        uint32_t largeCount;
    };
    const Case cases[] = {
        {&legacy, 50001, 65535, 36, 0},  // 36 shards at ratio 1; not counted as adaptive
        {&plain, 50001, 0, 12, 2},       // ratio 3 from FEC 33; both frames counted
        {&plain, 50000, 0, 12, 0},       // exactly 50000 bytes is not large
    };
    for (const auto& c : cases) {
        Receiver rx;
        Target t(*c.sw);
        t.aimAt(rx);
        t.state.fecPercent = 33;
        t.start();
        const auto f = frameBytes(c.bytes, 21);
        queue(t.sender, f, false);
        queue(t.sender, f, false);
        const size_t k = fec::dataShardCount(c.bytes);
        ASSERT_TRUE(rx.waitFor(2 * (k + static_cast<size_t>(c.m))));
        t.sender.stop();
        const auto packets = rx.packets();
        const MediaPacketHeader first = headerOf(packets.front().bytes);
        const MediaPacketHeader last = headerOf(packets.back().bytes);
        EXPECT_EQ(first.m, c.m);
        EXPECT_EQ(first.frameSeq, c.firstSeq);
        EXPECT_EQ(last.frameSeq, static_cast<uint16_t>(c.firstSeq + 1));  // 65535 is followed by 0
        EXPECT_EQ(t.state.largePFrameCount.load(), c.largeCount);
        EXPECT_TRUE(t.state.cache.contains(c.firstSeq));
        EXPECT_TRUE(t.state.cache.contains(static_cast<uint16_t>(c.firstSeq + 1)));

        // The destructive snapshot hands over the window peaks once.
        EXPECT_GT(t.sender.snapshotNonDestructive().sendUsPeak, 0u);
        EXPECT_GT(t.sender.snapshot().sendUsPeak, 0u);
        EXPECT_EQ(t.sender.snapshot().sendUsPeak, 0u);
        EXPECT_EQ(t.sender.snapshot().framesSent, 2u);
    }
}

TEST(FrameSenderLoopback, EveryHundredthDataDatagramCarriesTheWallClock) {
    platform::ScopedManualClock clock;
    const uint64_t wall = static_cast<uint64_t>(clock->wallMs());
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.state.fecPercent = 33;
    t.start();

    // 99 data shards, then a one-shard frame whose only data datagram is the 100th, then 100
    // more whose last data datagram is the 200th. Parity datagrams are not counted.
    const std::vector<size_t> sizes = {99 * 1400, 700, 100 * 1400};
    size_t total = 0;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < sizes.size(); ++i) {
        frames.push_back(frameBytes(sizes[i], 100 + static_cast<uint32_t>(i)));
        const size_t k = fec::dataShardCount(sizes[i]);
        total += k + static_cast<size_t>(fec::parityCount(static_cast<int>(k), 33, false));
        queue(t.sender, frames.back(), false);
    }
    ASSERT_TRUE(rx.waitFor(total));
    std::vector<std::string> stamped;
    size_t dataSeen = 0;
    for (const auto& p : rx.packets()) {
        const MediaPacketHeader h = headerOf(p.bytes);
        if (!h.isParity()) ++dataSeen;
        if (h.hasWallClock()) {
            stamped.push_back(std::to_string(h.frameSeq) + ":" + shardName(h));
            EXPECT_EQ(h.hashOrStamp, wall);
            EXPECT_FALSE(h.isParity());
            EXPECT_EQ(dataSeen % 100, 0u);
        } else {
            EXPECT_EQ(h.hashOrStamp, fec::fnv1a64(frames[h.frameSeq]));
        }
    }
    EXPECT_EQ(stamped, (std::vector<std::string>{"1:D0", "2:D99"}));
}

TEST(FrameSenderLoopback, PacingSpreadsTheFrameOverItsPlannedSpan) {
    struct Case {
        const char* name;
        size_t bytes;         // P-frame, FEC 33
        uint32_t linkBps;
        int32_t deadlineMode;
        uint32_t deadlineRatio;
        uint32_t fps;
    };
    const Case cases[] = {
        {"wire-time", 45 * 1400, 34'400'000, 0, 0, 60},  // 60 datagrams, about 20 ms on the wire
        {"deadline-capped", 11 * 1400, 1'000'000, 1, 50, 30},  // 14 datagrams; wire 160 ms, budget 16.7 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx;
        Target t;
        t.aimAt(rx);
        t.state.fecPercent = 33;
        t.state.setLinkBitrate(c.linkBps);
        t.state.deadlinePacingMode = c.deadlineMode;
        t.state.deadlinePacingRatioPercent = c.deadlineRatio;
        t.state.fps = c.fps;
        t.start();
        const size_t k = fec::dataShardCount(c.bytes);
        const uint32_t n = static_cast<uint32_t>(k) + static_cast<uint32_t>(fec::parityCount(static_cast<int>(k), 33, false));
        const FecPacingConfig plan =
            planPacing(n, c.linkBps, frameBudgetUs(c.deadlineMode, c.deadlineRatio, c.fps, t.sender.switches()));
        const double spanUs = plan.interPacketUs * (n - 1);
        ASSERT_GT(spanUs, 5000.0);

        const auto f = frameBytes(c.bytes, 7);
        const int64_t queuedAtUs = wallUs();
        queue(t.sender, f, false);
        ASSERT_TRUE(rx.waitFor(n));
        // No datagram leaves before its slot, so the last one cannot arrive before the span has
        // passed since queueing, however the machine schedules; the upper bound is loose.
        const auto packets = rx.packets();
        const double lastAfterQueueUs = static_cast<double>(packets.back().atUs - queuedAtUs);
        EXPECT_GE(lastAfterQueueUs, spanUs);
        EXPECT_LE(lastAfterQueueUs, spanUs + 2'000'000.0);
        t.sender.stop();
        const SenderSnapshot s = t.sender.snapshotNonDestructive();
        EXPECT_GE(static_cast<double>(s.lastSendUs), 0.95 * spanUs);
        // The budget, not the 160 ms of wire time at 1 Mbit/s, set the capped frame's span.
        if (plan.capped) {
            EXPECT_LT(static_cast<double>(s.lastSendUs), 0.75 * plan.wireBudgetUs);
        }
    }
}

TEST(FrameSenderLoopback, NackReplaysCachedShardsByteForByte) {
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.state.fecPercent = 33;
    t.start();
    const auto f = frameBytes(13500, 3);  // k 10, m 4, sent first, cached before its last datagram
    queue(t.sender, f, false);
    ASSERT_TRUE(rx.waitFor(14));
    // A receiver holding every datagram may ask at once: the frame must be in the cache by then.
    EXPECT_TRUE(t.state.cache.contains(0));
    std::map<std::string, std::vector<uint8_t>> original;
    for (const auto& p : rx.packets()) original[shardName(headerOf(p.bytes))] = p.bytes;
    rx.clear();

    const int data[] = {1, 7, 99, -3, 10};  // 99, -3 and 10 (= k) name no shard of this frame
    const int fec[] = {0, 4};               // 4 (= m) neither
    const NackServeResult r = serveNackFromCache(t.state, t.sender, 0, data, 5, fec, 2);
    EXPECT_EQ(r.queued, 3u);
    EXPECT_FALSE(r.callback);  // not a recovery keyframe
    ASSERT_TRUE(rx.waitUntil([](const std::vector<Receiver::Packet>& ps) {
        std::set<std::string> got;
        for (const auto& p : ps) got.insert(shardName(headerOf(p.bytes)));
        return got.count("D1") && got.count("D7") && got.count("P0");
    }));
    std::map<std::string, int> seen;
    for (const auto& p : rx.packets()) {
        const std::string name = shardName(headerOf(p.bytes));
        ++seen[name];
        ASSERT_TRUE(original.count(name)) << name;
        EXPECT_EQ(p.bytes, original[name]) << name;
    }
    EXPECT_TRUE(seen.count("D1") && seen.count("D7") && seen.count("P0"));
    for (const auto& [name, n] : seen) EXPECT_TRUE(name == "D1" || name == "D7" || name == "P0") << name;

    // An unknown frame is a miss: nothing queued, no callback.
    const NackServeResult miss = serveNackFromCache(t.state, t.sender, 999, data, 1, fec, 1);
    EXPECT_EQ(miss.queued, 0u);
    EXPECT_FALSE(miss.callback);
}

TEST(FrameSenderLoopback, PinnedRecoveryKeyframeIsReplayedWholeThroughThePriorityQueue) {
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.start();
    const auto f = frameBytes(20 * 1400 - 11, 9);  // keyframe: k 20, m 20
    queue(t.sender, f, true, /*priority=*/true);
    ASSERT_TRUE(rx.waitFor(40));
    std::map<std::string, std::vector<uint8_t>> original;
    for (const auto& p : rx.packets()) original[shardName(headerOf(p.bytes))] = p.bytes;
    rx.clear();

    EXPECT_TRUE(t.state.cache.isPinned(0, platform::clock().steadyMs()));
    EXPECT_EQ(t.state.lastRecoveryKeyframeSeq(), 0);
    EXPECT_GT(t.state.lastRecoveryKeyframeMs(), 0);
    EXPECT_EQ(t.state.cache.recoveryFramesSent.load(), 1u);

    const int whole[] = {-1};
    const NackServeResult r = serveNackFromCache(t.state, t.sender, 0, whole, 1, whole, 1);
    EXPECT_TRUE(r.callback);
    EXPECT_TRUE(r.served);
    EXPECT_EQ(r.queued, 40u);
    ASSERT_TRUE(rx.waitFor(40));
    const auto packets = rx.packets();
    std::string expectOrder;
    for (int i = 0; i < 20; ++i) expectOrder += (i ? " D" : "D") + std::to_string(i);
    for (int i = 0; i < 20; ++i) expectOrder += " P" + std::to_string(i);
    EXPECT_EQ(joinOrder(packets, 0, 40), expectOrder);
    for (const auto& p : packets) EXPECT_EQ(p.bytes, original[shardName(headerOf(p.bytes))]);
    EXPECT_EQ(t.state.cache.recoveryNackHits.load(), 1u);
    EXPECT_EQ(t.state.cache.recoveryNackDatagrams.load(), 40u);
    t.sender.stop();
    EXPECT_GE(t.sender.snapshotNonDestructive().preDrainEvents, 1u);
}

TEST(FrameSenderLoopback, AudioAndRepairsGoOutAheadOfTheNextFrameOnlyWithAPreDrain) {
    struct Case {
        const char* name;
        bool keyframe;
        int retransmits;
        const char* order;  // A audio, R retransmission, F frame datagrams
    };
    const Case cases[] = {
        {"no-repairs", false, 0, "F A2 A3 A4 A5 A6"},  // the frame, then audio after the pass
        {"one-repair-trickled", false, 1, "A2 A3 A4 A5 A6 R0 R0 F"},
        {"backlog", false, 8, "A2 A3 A4 A5 A6 R0 R1 R2 R3 R4 R5 R6 R7 F"},
        // Budget 1 ahead of a keyframe; the rest follow the frame.
        {"before-keyframe", true, 3, "A2 A3 A4 A5 A6 R0 R0 F R1 R2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx;
        Target t;
        t.aimAt(rx);
        t.state.probeActive = true;  // holds everything until the queues are set up
        t.start();
        const auto f = frameBytes(1000, 5);  // k 1, m 1
        queue(t.sender, f, c.keyframe);
        // A few datagrams, each with its name. A list, not a map keyed by the bytes: GCC 12
        // misreads the ordering of byte vectors (-Wstringop-overread) in an optimised build.
        std::vector<std::pair<SentDatagram, std::string>> names;
        for (uint16_t a = 1; a <= 6; ++a) {
            const std::vector<uint8_t> opus(40, static_cast<uint8_t>(a));
            auto d = buildAudioDatagram(a, 10.0 * a, opus);
            names.emplace_back(d, test::numbered("A", a));
            t.sender.enqueueAudio(std::move(d));
        }
        std::vector<SentDatagram> repairs;
        for (int i = 0; i < c.retransmits; ++i) {
            SentDatagram d(64, static_cast<uint8_t>(0xE0 + i));
            names.emplace_back(d, test::numbered("R", i));
            repairs.push_back(std::move(d));
        }
        if (!repairs.empty()) t.sender.enqueueRetransmit(std::move(repairs), false);
        const SenderSnapshot held = t.sender.snapshotNonDestructive();
        EXPECT_EQ(held.pendingAudio, 5u);  // six queued, the oldest dropped
        EXPECT_EQ(held.pendingFrames, 1u);

        t.state.probeActive = false;
        t.sender.onProbeFinish(ProbeExitMode::Drain);
        std::string expect = c.order;
        size_t expectCount = 0;
        for (char ch : expect) expectCount += (ch == ' ');
        expectCount += 1 + 1;  // the frame is two datagrams
        ASSERT_TRUE(rx.waitFor(expectCount));
        std::string got;
        bool frameNamed = false;
        for (const auto& p : rx.packets()) {
            std::string name;
            auto it = std::find_if(names.begin(), names.end(), [&p](const auto& n) { return n.first == p.bytes; });
            if (it != names.end()) {
                name = it->second;
            } else if (p.bytes.size() == kVideoDatagramBytes) {
                if (frameNamed) continue;  // the frame's second datagram
                frameNamed = true;
                name = "F";
            } else {
                name = "?";
            }
            got += (got.empty() ? "" : " ") + name;
        }
        EXPECT_EQ(got, expect);
    }
}

TEST(FrameSenderProbe, ProbeExitModesFlushTheQueue) {
    struct Case {
        ProbeExitMode mode;
        std::vector<bool> keyframes;  // pending frames, oldest first
        uint32_t pendingAfter;
        uint32_t dropped;
        bool keyframeNeeded;
    };
    const Case cases[] = {
        {ProbeExitMode::KeepLatest, {false, false, false}, 1, 2, true},
        {ProbeExitMode::KeepLatest, {false, false, true}, 1, 2, false},  // a keyframe survives
        {ProbeExitMode::KeepLatest, {false}, 1, 0, false},
        {ProbeExitMode::Drain, {false, false}, 2, 0, false},
        {ProbeExitMode::ForceRecovery, {true, false}, 0, 2, true},
    };
    for (const auto& c : cases) {
        Receiver rx;
        Target t;
        t.aimAt(rx);
        t.state.probeActive = true;
        t.start();
        const auto f = frameBytes(500, 1);
        for (bool key : c.keyframes) queue(t.sender, f, key);
        t.sender.onProbeFinish(c.mode);
        const SenderSnapshot s = t.sender.snapshotNonDestructive();
        EXPECT_EQ(s.pendingFrames, c.pendingAfter);
        EXPECT_EQ(s.droppedFrames, c.dropped);
        EXPECT_EQ(t.state.keyframeNeeded.load(), c.keyframeNeeded);
        t.sender.stop();
        EXPECT_EQ(rx.count(), 0u);  // nothing left while the probe owned the link
    }
}

TEST(FrameSenderProbe, AProbeStartingMidFrameEndsThePacingWaits) {
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.state.fecPercent = 33;
    t.state.setLinkBitrate(1'000'000);  // 60 datagrams over about 690 ms
    t.start();
    const auto f = frameBytes(45 * 1400, 11);
    queue(t.sender, f, false);
    ASSERT_TRUE(rx.waitFor(1));
    t.state.probeActive = true;
    ASSERT_TRUE(rx.waitFor(60));
    t.sender.stop();
    const SenderSnapshot s = t.sender.snapshotNonDestructive();
    EXPECT_EQ(s.framesSent, 1u);
    EXPECT_LT(s.lastSendUs, 400'000u);
}

TEST(FrameSenderLoopback, ADestinationClearedMidFrameGetsNoMoreOfIt) {
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.state.fecPercent = 33;
    t.state.setLinkBitrate(1'000'000);  // 60 datagrams over about 690 ms
    t.start();
    queue(t.sender, frameBytes(45 * 1400, 12), false);
    ASSERT_TRUE(rx.waitFor(1));
    t.state.clearDestination();
    // The sender gives the frame up; only then may the next destination be set, or the rest of
    // the frame would rightly go there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (t.sender.snapshotNonDestructive().framesSent == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(t.sender.snapshotNonDestructive().framesSent, 1u);

    // A one-datagram marker frame to the restored destination: loopback keeps the order, so once
    // it is in, everything sent of the first frame is too.
    t.aimAt(rx);
    queue(t.sender, frameBytes(100, 13), false);
    ASSERT_TRUE(rx.waitUntil([](const std::vector<Receiver::Packet>& ps) {
        return std::any_of(ps.begin(), ps.end(), [](const Receiver::Packet& p) { return headerOf(p.bytes).frameSeq == 1; });
    }, 30s));
    size_t ofFirst = 0;
    for (const auto& p : rx.packets()) ofFirst += headerOf(p.bytes).frameSeq == 0 ? 1 : 0;
    EXPECT_GE(ofFirst, 1u);
    EXPECT_LT(ofFirst, 60u);
}

TEST(FrameSenderLifecycle, StopsPromptlyWhileAFrameIsBeingPaced) {
    Receiver rx;
    auto t = std::make_unique<Target>();
    t->aimAt(rx);
    t->state.setLinkBitrate(0);  // the floor: one datagram every 11 s
    t->start();
    const auto f = frameBytes(254 * 1400, 13);
    queue(t->sender, f, false);
    // Other threads keep feeding the sender while it is stopped and destroyed.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const auto small = frameBytes(300, 2);
        uint16_t seq = 0;
        while (feeding) {
            queue(t->sender, small, false);
            t->sender.enqueueAudio(buildAudioDatagram(seq++, 1.0, std::vector<uint8_t>(20, 1)));
            t->sender.enqueueRetransmit({SentDatagram(100, 1)}, seq % 2 == 0);
            (void)t->sender.snapshot();
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(rx.waitFor(1));
    const int64_t before = realUs();
    t->sender.stop();
    EXPECT_LT(realUs() - before, 3'000'000);
    feeding = false;
    feeder.join();
    t.reset();
}

TEST(FrameSenderLifecycle, KeepaliveAfterFifteenSecondsWithoutVideo) {
    platform::ScopedManualClock clock;
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.start();
    auto isPunch = [](const std::vector<uint8_t>& d) {
        return d == std::vector<uint8_t>(kHolePunchDatagram.begin(), kHolePunchDatagram.end());
    };
    clock->advanceMs(15'000);
    ASSERT_TRUE(rx.waitFor(1));
    EXPECT_TRUE(isPunch(rx.packets()[0].bytes));

    // 14.999 s later: nothing due. An audio datagram fences the check: it goes out in the same
    // pass that would have sent a second punch.
    clock->advanceMs(14'999);
    const auto marker = buildAudioDatagram(1, 1.0, std::vector<uint8_t>(10, 9));
    t.sender.enqueueAudio(marker);
    ASSERT_TRUE(rx.waitFor(2));
    EXPECT_EQ(rx.packets()[1].bytes, marker);

    clock->advanceMs(1);
    ASSERT_TRUE(rx.waitFor(3));
    EXPECT_TRUE(isPunch(rx.packets()[2].bytes));
    t.sender.stop();
    EXPECT_EQ(rx.count(), 3u);
}

TEST(FrameSenderErrors, AFrameLosingHalfItsDatagramsAsksForAKeyframe) {
    Receiver rx;
    Target t;
    t.aimAt(rx);
    ::close(t.state.socket);
    t.state.socket = -1;  // every send fails
    t.start();
    const auto f = frameBytes(2800, 4);  // k 2, m 2
    queue(t.sender, f, false);
    for (int i = 0; i < 5000 && t.sender.snapshotNonDestructive().framesSent == 0; ++i) std::this_thread::sleep_for(1ms);
    const SenderSnapshot s = t.sender.snapshotNonDestructive();
    EXPECT_EQ(s.framesSent, 1u);
    EXPECT_EQ(s.sendErrors, 4u);
    EXPECT_TRUE(t.state.keyframeNeeded.load());
}

TEST(FrameSenderLoopback, FramesSurviveLossAndAreReassembledByTheViewerDecoder) {
    platform::ScopedManualClock clock;
    Receiver rx;
    Target t;
    t.aimAt(rx);
    t.state.fecPercent = 33;
    t.start();
    std::vector<std::vector<uint8_t>> frames;
    size_t total = 0;
    for (int i = 0; i < 6; ++i) {
        const bool key = (i == 0);
        frames.push_back(frameBytes(static_cast<size_t>(6000 + i * 4321), 50 + static_cast<uint32_t>(i)));
        const size_t k = fec::dataShardCount(frames.back().size());
        total += k + static_cast<size_t>(fec::parityCount(static_cast<int>(k), 33, key));
        queue(t.sender, frames.back(), key);
    }
    ASSERT_TRUE(rx.waitFor(total));

    FecDecoder decoder;
    std::vector<FinalizedFrame> delivered;
    std::vector<NackRequest> nacks;
    decoder.setCallbacks([&](FinalizedFrame&& f) { delivered.push_back(std::move(f)); },
                         [&](NackRequest&& n) { nacks.push_back(std::move(n)); }, [] {});
    // Lose the second data datagram of every frame; each has parity to spare.
    for (const auto& p : rx.packets()) {
        const MediaPacketHeader h = headerOf(p.bytes);
        if (!h.isParity() && h.index == 1) continue;
        decoder.feedPacket(p.bytes.data(), p.bytes.size());
    }
    for (int i = 0; i < 20 && delivered.size() < frames.size(); ++i) {
        clock->advanceMs(50);
        decoder.tick();
    }
    ASSERT_EQ(delivered.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(delivered[i].frameSeq, i);
        EXPECT_EQ(delivered[i].data, frames[i]) << "frame " << i;
        EXPECT_EQ(delivered[i].isKeyframe, i == 0);
    }
}

}  // namespace
}  // namespace quorvin
