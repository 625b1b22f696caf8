// How fast a whole session's quality tier follows its link, on 127.0.0.1: a real quorvin-server,
// a real HostController streaming a synthetic screen and a real ViewerController, with a lossy
// UDP shim between the host's media socket and the viewer's (tests/viewer/lossy_link_support.h).
//
//   clean start   from the session's first tier until it reaches the top one ("WAN-10")
//   heavy loss    from the moment half the host's datagrams are lost (5 % of the rest reordered)
//                 until the tier moves below the one the loss met
//   loss over     from the moment the link is clean again until the tier climbs back
//
// Each phase prints how long the move took beside the rates the session achieved meanwhile: the
// frames the viewer completed per second and the bitrate the host granted its display. A phase
// that does not move within its bound says so and prints what it reached. The unit test
// (MediaUnderLoss.HeavyLossMovesTheTierDownAndACleanLinkBringsItBack) checks only that the moves
// happen; the figures live here because they depend on the machine.
//
// Stand-ins: the display is a synthetic 640x360 screen, the bad link is the shim on loopback
// (random loss and hold-back, no bandwidth limit, no added delay), signaling and relay are the
// local quorvin-server.
//
// Run from the build folder (Release build, tests enabled): bench/bench_tier_moves
// (pinned: taskset -c 0,1 bench/bench_tier_moves). Needs server/quorvin-server built.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/host_controller_bench_peer.h"
#include "tests/viewer/lossy_link_support.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/datachannel_manager.h"
#include "support/server_process.h"
#include "tests/viewer/viewer_test_support.h"

using Clock = std::chrono::steady_clock;
using quorvin::test::HostSide;
using quorvin::test::LossyShim;
using quorvin::test::StreamLog;
using quorvin::test::ViewerHarness;

namespace {

// Every phase gets this long to move; a loaded machine may need most of it.
constexpr auto kPhaseBound = std::chrono::seconds(300);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_tier_moves: %s\n", what.c_str());
    std::exit(1);
}

// The tier in force as its number ("WAN-7" is 7; higher is better) and the primary display's
// granted bitrate; tier 0 without one.
struct Reading {
    int tier = 0;
    uint32_t bitrate = 0;
};

Reading readSession(HostController& host, const std::string& sid) {
    Reading r;
    std::lock_guard<std::recursive_mutex> lock(HostControllerBenchPeer::sessions(host).mutex);
    const auto it = HostControllerBenchPeer::sessions(host).byId.find(sid);
    if (it == HostControllerBenchPeer::sessions(host).byId.end()) return r;
    const std::string name = it->second->congestion.currentTierName();
    r.tier = name.rfind("WAN-", 0) == 0 ? std::atoi(name.c_str() + 4) : 0;
    r.bitrate = it->second->target.lastDisplayGrant.bitrate;
    return r;
}

// What one phase measured.
struct Phase {
    bool moved = false;
    double seconds = 0;
    Reading from, to;
    double framesPerSecond = 0;
    double meanGrantMbps = 0;
};

// Runs the main queue until `reached(tier)` or the bound, sampling the grant as it goes.
Phase measure(HostController& host, const std::string& sid, StreamLog& log, const std::function<bool(int)>& reached) {
    Phase p;
    p.from = readSession(host, sid);
    const auto start = Clock::now();
    const uint64_t framesBefore = log.frames.load();
    double grantSum = 0;
    uint64_t samples = 0;
    for (;;) {
        quorvin::platform::pumpMainQueue();
        p.to = readSession(host, sid);
        grantSum += p.to.bitrate;
        ++samples;
        if (reached(p.to.tier)) {
            p.moved = true;
            break;
        }
        if (Clock::now() - start > kPhaseBound) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    p.framesPerSecond = p.seconds > 0 ? static_cast<double>(log.frames.load() - framesBefore) / p.seconds : 0;
    p.meanGrantMbps = samples ? grantSum / static_cast<double>(samples) / 1e6 : 0;
    return p;
}

void print(const char* what, const Phase& p) {
    if (p.moved) {
        std::printf("  %-12s WAN-%d -> WAN-%d in %.1f s | %.1f frames/s delivered, grant mean %.2f Mbit/s (now %.2f)\n",
                    what, p.from.tier, p.to.tier, p.seconds, p.framesPerSecond, p.meanGrantMbps, p.to.bitrate / 1e6);
    } else {
        std::printf("  %-12s WAN-%d: no move within %.0f s (stayed WAN-%d) | %.1f frames/s delivered, grant mean %.2f "
                    "Mbit/s\n",
                    what, p.from.tier, p.seconds, p.to.tier, p.framesPerSecond, p.meanGrantMbps);
    }
}

}  // namespace

int main() {
    quorvin::test::ScopedEnv direct{"QUORVIN_UDP_RELAY_MODE", nullptr};
    quorvin::test::ViewerFolders folders;
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    auto displays = std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    displays->set({quorvin::platform::headless::makeDisplay(101, 640, 360, true)});
    quorvin::platform::installDisplayInventory(displays);
    auto synthetic = std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    synthetic->setScript({});
    quorvin::platform::installScreenSource(synthetic);
    quorvin::test::ServerProcess server;
    quorvin::test::ServerProcess::Options options;
    options.relay = true;
    if (!server.start(options)) fail("quorvin-server did not start");

    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 0;
    std::printf("tier moves on loopback, %d cores usable (quorvin-server, HostController, ViewerController)\n", cores);
    std::printf("  stand-ins: synthetic 640x360 screen, lossy UDP shim on 127.0.0.1 (no bandwidth limit, no delay)\n");
    {
        LossyShim shim(20240612u);
        StreamLog log;
        HostSide host(server.url(), "tier-bench-host");
        ViewerHarness v;
        int surface = 0, device = 0;
        const std::string sid =
            quorvin::test::connectThroughShim(server.url(), host, v, log, &shim, &surface, &device);
        if (sid.empty()) fail("no session route was announced");
        const Phase first = measure(*host.host, sid, log, [](int t) { return t > 0; });
        if (!first.moved) fail("the session never got a tier");

        const Phase clean = measure(*host.host, sid, log, [](int t) { return t == 10; });
        print("clean start", clean);
        shim.setLoss(50, 5);
        const int met = readSession(*host.host, sid).tier;
        const Phase lossy = measure(*host.host, sid, log, [met](int t) { return t > 0 && t < met; });
        print("heavy loss", lossy);
        shim.setLoss(0, 0);
        const int low = readSession(*host.host, sid).tier;
        const Phase back = measure(*host.host, sid, log, [low](int t) { return t > low; });
        print("loss over", back);
        std::printf("  shim: %llu datagrams from the host, %llu dropped\n",
                    static_cast<unsigned long long>(shim.fromHost()), static_cast<unsigned long long>(shim.dropped()));
        v.viewer->disconnect();
    }
    quorvin::platform::installScreenSource(nullptr);
    quorvin::platform::installDisplayInventory(nullptr);
    DataChannelManager::overrideIceConfiguration(std::nullopt);
    return 0;
}
