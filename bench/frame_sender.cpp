// Pacing accuracy and cost of the frame sender on loopback: how late each datagram leaves
// against its slot in the pacing plan (p50 / p99 µs), and the sender's CPU time per frame, for
// frames of 14, 60 and 254 datagrams at 20 Mbit/s, 100 Mbit/s and 1 Gbit/s.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "transport/fec_codec.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"

namespace {

using quorvin::AsyncFrameSender;
using quorvin::FrameSenderSwitches;
using quorvin::UdpFecState;

double cpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The receiving end: kernel arrival stamps, which on loopback are taken inside the sender's
// own sendto, so they time the send rather than this thread's wake-up.
class StampedReceiver {
public:
    StampedReceiver() { fd_ = quorvin::test::openStampedLoopbackSocket(port_, 16 * 1024 * 1024); }
    ~StampedReceiver() { ::close(fd_); }
    uint16_t port() const { return port_; }

    // Arrival times (ns) of the next `n` datagrams; fewer if 5 s pass without one.
    std::vector<int64_t> receive(size_t n) {
        std::vector<int64_t> stamps;
        stamps.reserve(n);
        char buf[2048];
        while (stamps.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            for (;;) {
                iovec iov{buf, sizeof(buf)};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof(control);
                if (::recvmsg(fd_, &msg, MSG_DONTWAIT) < 0) break;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                        stamps.push_back(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
                    }
                }
            }
        }
        return stamps;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// P-frames at FEC 33 (one parity shard per three data shards): 10, 45 and 190 data shards
// make 14, 60 and 254 datagrams.
size_t dataShardsFor(int64_t datagrams) {
    switch (datagrams) {
        case 14: return 10;
        case 60: return 45;
        default: return 190;
    }
}

void BM_FrameSenderPacing(benchmark::State& state) {
    const int64_t datagrams = state.range(0);
    const uint32_t linkBps = static_cast<uint32_t>(state.range(1));
    const size_t k = dataShardsFor(datagrams);
    const size_t n = k + static_cast<size_t>(quorvin::fec::parityCount(static_cast<int>(k), 33, false));

    StampedReceiver rx;
    UdpFecState st;
    uint16_t localPort = 0;
    st.socket = quorvin::openMediaSocket(&localPort);
    // Keyed as a session's target is: every datagram is sealed on the sender thread.
    st.setSealing(std::make_shared<quorvin::SealingKey>(quorvin::drawMediaKey(1, quorvin::systemRandom()),
                                                        quorvin::SealDirection::HostToViewer));
    st.setDestination("127.0.0.1", rx.port());
    st.fecPercent = 33;
    st.setLinkBitrate(linkBps);
    AsyncFrameSender sender{FrameSenderSwitches{}};
    sender.start(&st);

    const quorvin::FecPacingConfig plan = quorvin::planPacing(static_cast<uint32_t>(n), linkBps, 0);
    std::vector<uint8_t> frame(k * 1400 - 321);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);

    std::vector<double> lateUs;
    double senderCpu = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        sender.queueFrame(frame.data(), frame.size(), false, 1920, 1080, 0.0);
        const std::vector<int64_t> stamps = rx.receive(n);
        const double cpu1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        if (stamps.size() != n) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }
        // Lateness of datagram i against slot i of the plan. The schedule's origin is not seen
        // from here; since no datagram leaves before its slot, the latest origin consistent with
        // the stamps is min(stamp_i - i * gap), and lateness is measured from it (so the most
        // punctual datagram of each frame counts as 0 and the figures are lower bounds).
        double originUs = 1e300;
        for (size_t i = 0; i < n; ++i) {
            const double atUs = static_cast<double>(stamps[i] - stamps[0]) / 1000.0;
            originUs = std::min(originUs, atUs - static_cast<double>(i) * plan.interPacketUs);
        }
        for (size_t i = 0; i < n; ++i) {
            const double atUs = static_cast<double>(stamps[i] - stamps[0]) / 1000.0;
            lateUs.push_back(atUs - originUs - static_cast<double>(i) * plan.interPacketUs);
        }
        senderCpu += cpu1 - cpu0;
        ++frames;
    }
    sender.stop();
    ::close(st.socket);

    state.counters["late_p50_us"] = percentile(lateUs, 0.50);
    state.counters["late_p99_us"] = percentile(lateUs, 0.99);
    state.counters["gap_us"] = plan.interPacketUs;
    state.counters["cpu_us_per_frame"] = frames ? senderCpu / static_cast<double>(frames) * 1e6 : 0;
    state.counters["wire_ms_per_frame"] = plan.wireBudgetUs / 1000.0;
}

void pacingArgs(benchmark::internal::Benchmark* b) {
    for (int64_t rate : {20'000'000LL, 100'000'000LL, 1'000'000'000LL}) {
        for (int64_t n : {14, 60, 254}) b->Args({n, rate});
    }
    b->ArgNames({"datagrams", "bps"});
    b->Iterations(60);
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}
BENCHMARK(BM_FrameSenderPacing)->Apply(pacingArgs);

}  // namespace

BENCHMARK_MAIN();
