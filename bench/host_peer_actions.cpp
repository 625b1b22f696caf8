// A hostile viewer's flood of the requests whose work is costly, at the pacing's seam: one second
// of the flood's clock time (a manual clock, advanced a millisecond at a time) with 32,000
// messages, the rate a viewer reached alternating two of them over a link. Each row is one
// host action: the cursor sent again ("toggle-cursor" / "viewer-capabilities"), the extra
// displays started and stopped ("request-" / "cancel-multimonitor"), the host's input grabbed
// ("block-input"), its monitors' power switched ("blank-screen").
//
// "unpaced" is the stand-in for the old policy: every message runs its action at once. "paced"
// hands each message to the host's PeerActionPacer in the action's lane. The action itself is a
// stand-in too: a counter, so the rows count how often the host would act (actions_per_s, per
// second of the flood's time) beside the rate at which the messages went through the pacing
// (messages_per_s, per second of real time) and the share of messages that ran their action.
//
//   bench_host_peer_actions
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "host/peer_action_pacer.h"
#include "tests/host/test_pacer_driver_support.h"

namespace {

using quorvin::host::PeerAction;
using quorvin::host::PeerActionPacer;

constexpr int kMessagesPerMs = 32;
constexpr int kFloodMs = 1000;

using quorvin::host::pacer_test::ManualDriver;

const PeerAction kActions[] = {PeerAction::CursorResync, PeerAction::MultiMonitor, PeerAction::InputBlock,
                               PeerAction::ScreenBlank};

void BM_HostPeerActionFlood(benchmark::State& state) {
    const PeerAction action = kActions[state.range(0)];
    const bool paced = state.range(1) != 0;
    state.SetLabel(std::string(quorvin::host::actionTraits(action).name) +
                   (paced ? " paced" : " unpaced (stand-in: every message acts)"));
    uint64_t actions = 0;
    uint64_t messages = 0;
    for (auto _ : state) {
        PeerActionPacer pacer;
        ManualDriver time;
        uint64_t ran = 0;
        const auto work = [&ran] { benchmark::DoNotOptimize(++ran); };
        const int64_t start = time.now();
        for (int ms = 0; ms < kFloodMs; ++ms) {
            for (int i = 0; i < kMessagesPerMs; ++i) {
                if (paced) {
                    pacer.submit("viewer", action, work, time.driver());
                } else {
                    work();
                }
            }
            time.advanceTo(start + ms + 1);
        }
        // What waits when the flood ends still runs.
        time.advanceTo(time.now() + 2 * quorvin::host::laneTraits(quorvin::host::actionTraits(action).lane).intervalMs);
        actions += ran;
        messages += static_cast<uint64_t>(kFloodMs) * kMessagesPerMs;
    }
    const double floods = static_cast<double>(state.iterations());
    state.counters["actions_per_s"] = static_cast<double>(actions) / floods / (kFloodMs / 1000.0);
    state.counters["acted_share"] = static_cast<double>(actions) / static_cast<double>(messages);
    state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_HostPeerActionFlood)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
